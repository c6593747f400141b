/*
 * Checks the commitment code against digests written out in the tests and against a plain
 * recursive oracle that shares only Sha256, HexEncode and AsView with it. Tree tests feed the same
 * leaves to Builder, TopRoot, TopPath and Proofs and expect one shape from them. The Package
 * fixture then runs the whole chain, from salt to leaf, leaf file, dataset leaf and top root, and
 * hands out proofs that the VerifyRecord tests accept or break one field at a time. The remaining
 * tests pin down the I/O rules: which failures LeafFile keeps, and when and how Proofs reads its
 * source.
 */
#include "platform/tidewell/commit/commit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vemra::commit {
namespace {

// RFC 6962 leaf hash SHA-256(0x00 || d), the input form of the reference
// data of the Certificate Transparency tests.
Digest rfcLeaf(std::string_view d) { return Sha256(std::string(1, '\0') + std::string(d)); }

// Entries differ in length from 0 to 16 bytes. The second one needs its explicit length of 1,
// because a string made from the bare literal would end at the zero byte and equal the first
// entry.
const std::vector<std::string>& referenceData() {
  static const std::vector<std::string> kData = {
      std::string(""),
      std::string("\x00", 1),
      std::string("\x10"),
      std::string("\x20\x21"),
      std::string("\x30\x31"),
      std::string("\x40\x41\x42\x43"),
      std::string("\x50\x51\x52\x53\x54\x55\x56\x57"),
      std::string("\x60\x61\x62\x63\x64\x65\x66\x67\x68\x69\x6a\x6b\x6c\x6d\x6e\x6f"),
  };
  return kData;
}

// Indexes the reference data unchecked, so n must not exceed 8.
std::vector<Digest> referenceLeaves(size_t n) {
  std::vector<Digest> out;
  for (size_t i = 0; i < n; ++i) out.push_back(rfcLeaf(referenceData()[i]));
  return out;
}

// The oracle: RFC 6962 section 2.1 written out recursively over a whole list.
Digest nodeOf(const Digest& l, const Digest& r) {
  // Hashes one joined string in a single call, so a mistake in the prefix states that the real
  // code copies for each node cannot also hide here.
  return Sha256(std::string(1, '\x01') + std::string(AsView(l)) + std::string(AsView(r)));
}
// Gives the largest power of two strictly below n, for n of at least 2. For n = 5, k goes 1, 2, 4
// and stops because 8 is not below 5; for n = 8 it also stops at 4, so a full tree splits into
// equal halves.
size_t splitOf(size_t n) {
  size_t k = 1;
  while (k * 2 < n) k *= 2;
  return k;
}
// Needs at least one leaf: an empty span would reach first(1), which is out of bounds.
Digest oracleRoot(std::span<const Digest> l) {
  if (l.size() == 1) return l[0];
  size_t k = splitOf(l.size());
  return nodeOf(oracleRoot(l.first(k)), oracleRoot(l.subspan(k)));
}
// Precondition: m is below l.size(). The sibling is appended after the recursive call returns,
// which puts the deepest one first. For m = 4 of 5 leaves, k is 4 and the right half is a single
// leaf with an empty path, so the result is one entry, the root of leaves 0 to 3.
Path oraclePath(std::span<const Digest> l, size_t m) {
  if (l.size() == 1) return {};
  size_t k = splitOf(l.size());
  Path p = m < k ? oraclePath(l.first(k), m) : oraclePath(l.subspan(k), m - k);
  // The sibling is the root of the half that does not hold m.
  p.push_back(HexEncode(m < k ? oracleRoot(l.subspan(k)) : oracleRoot(l.first(k))));
  return p;
}

// Lays the digests end to end, 32 bytes each with no header or separator, which is the layout that
// Proofs reads by offset.
std::string leafFileOf(std::span<const Digest> leaves) {
  std::string out;
  for (const Digest& l : leaves) out.append(AsView(l));
  return out;
}

// Uses the one-leaf Add throughout, so it also serves as the reference for the span overload. The
// list must not be empty, since Root then returns an error instead of a digest.
Digest builderRoot(std::span<const Digest> leaves) {
  Builder b;
  for (const Digest& l : leaves) b.Add(l);
  EXPECT_EQ(b.Count(), leaves.size());
  return b.Root().value();
}

TEST(TreeTest, ReferenceRootsForOneToEightLeaves) {
  // Roots of the RFC 6962 reference data (Certificate Transparency's
  // merkle tree tests), trees of the first n entries.
  const char* kRoots[] = {
      "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d",
      "fac54203e7cc696cf0dfcb42c92a1d9dbaf70ad9e621f4bd8d98662f00e3c125",
      "aeb6bcfe274b70a14fb067a5e5578264db0fa9b51af5e0ba159158f329e06e77",
      "d37ee418976dd95753c1c73862b9398fa2a2cf9b4ff0fdfe8b30cd95209614b7",
      "4e3bbb1f7b478dcfe71fb631631519a3bca12c9aefca1612bfce4c13a86264d4",
      "76e67dadbcdf1e10e1b74ddc608abd2f98dfb16fbce75277b5232a127f2087ef",
      "ddb89be403809e325750d3d263cd78929c2942b7942a34b77e122c9594a74c8c",
      "5dc9da79a70659a9ad559cb701ded9a2ab9d823aad2f4960cfe370eff4604328",
  };
  // For n = 1 the expected root is the leaf hash itself, as no node hash is made for a lone leaf.
  for (size_t n = 1; n <= 8; ++n) {
    auto leaves = referenceLeaves(n);
    EXPECT_EQ(HexEncode(builderRoot(leaves)), kRoots[n - 1]) << n;
    EXPECT_EQ(HexEncode(TopRoot(leaves)), kRoots[n - 1]) << n;
  }
}

TEST(TreeTest, ReferenceAuditPaths) {
  // The expected siblings can be cross-checked with the roots of the test above: the only sibling
  // for leaf 2 of 3 is the two-leaf root fac54203, and the last sibling for leaf 5 of 8 is the
  // four-leaf root d37ee418.
  struct Case {
    uint64_t index, size;
    Path path;
  } cases[] = {
      {0, 1, {}},
      {2, 3, {"fac54203e7cc696cf0dfcb42c92a1d9dbaf70ad9e621f4bd8d98662f00e3c125"}},
      {1, 5,
       {"6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d",
        "5f083f0a1a33ca076a95279832580db3e0ef4584bdff1f54c8a360f50de3031e",
        "bc1a0643b12e4d2d7c77918f44e0f4f79a838b6cf9ec5b5c283e1f4d88599e6b"}},
      {0, 8,
       {"96a296d224f285c67bee93c30f8a309157f0daa35dc5b87e410b78630a09cfc7",
        "5f083f0a1a33ca076a95279832580db3e0ef4584bdff1f54c8a360f50de3031e",
        "6b47aaf29ee3c2af9af889bc1fb9254dabd31177f16232dd6aab035ca39bf6e4"}},
      {5, 8,
       {"bc1a0643b12e4d2d7c77918f44e0f4f79a838b6cf9ec5b5c283e1f4d88599e6b",
        "ca854ea128ed050b41b35ffc1b87b8eb2bde461e9e3b5596ece6b9d5975a0ae0",
        "d37ee418976dd95753c1c73862b9398fa2a2cf9b4ff0fdfe8b30cd95209614b7"}},
  };
  for (const Case& c : cases) {
    auto leaves = referenceLeaves(c.size);
    std::string file = leafFileOf(leaves);
    uint64_t idx[] = {c.index};
    // Proofs streams the leaf file once while TopPath recomputes sibling roots from memory, so the
    // two paths compared below come from separate implementations.
    auto paths = Proofs(StringReaderAt(file), c.size, idx);
    ASSERT_TRUE(paths) << paths.error().text();
    EXPECT_EQ((*paths)[0], c.path) << c.index << " of " << c.size;
    EXPECT_EQ(TopPath(leaves, static_cast<int64_t>(c.index)).value(), c.path);
  }
}

TEST(TreeTest, AgreesWithTheOracleUpToAFewHundredLeaves) {
  std::vector<Digest> leaves;
  // The list grows by one leaf per round, so every count from 1 to 300 is tried, including each
  // power of two up to 256 and its neighbours.
  for (size_t n = 1; n <= 300; ++n) {
    leaves.push_back(Sha256(std::to_string(n)));
    Digest want = oracleRoot(leaves);
    ASSERT_EQ(builderRoot(leaves), want) << n;
    ASSERT_EQ(TopRoot(leaves), want) << n;
  }
  // Every path of a few awkward sizes, all requested at once and in reverse.
  for (size_t n : {1, 2, 3, 5, 7, 8, 9, 31, 64, 65, 129}) {
    std::span<const Digest> l(leaves.data(), n);
    std::string file = leafFileOf(l);
    std::vector<uint64_t> idx;
    // Counts down without letting the unsigned i wrap: for n = 3 it pushes 2, 1, 0. Proofs sorts
    // its targets by index, so the descending request shows that results are put back in request
    // order. With each leaf requested, no subtree lacks a target and the recursion goes down to
    // single leaves.
    for (size_t i = n; i-- > 0;) idx.push_back(i);
    auto paths = Proofs(StringReaderAt(file), n, idx);
    ASSERT_TRUE(paths);
    for (size_t j = 0; j < n; ++j) {
      Path want = oraclePath(l, idx[j]);
      ASSERT_EQ((*paths)[j], want) << idx[j] << " of " << n;
      ASSERT_EQ(TopPath(l, static_cast<int64_t>(idx[j])).value(), want);
    }
  }
}

TEST(TreeTest, SmallShapes) {
  Digest l0 = Sha256("0"), l1 = Sha256("1"), l2 = Sha256("2"), l3 = Sha256("3"), l4 = Sha256("4");
  std::vector<Digest> three = {l0, l1, l2};
  // Three leaves split as 2 + 1, and the lone right leaf enters the root node unhashed. That is
  // why leaf 2 has one sibling below while leaf 0 has two.
  EXPECT_EQ(TopRoot(three), nodeOf(nodeOf(l0, l1), l2));
  EXPECT_EQ(TopPath(three, 2).value(), Path{HexEncode(nodeOf(l0, l1))});
  EXPECT_EQ(TopPath(three, 0).value(), (Path{HexEncode(l1), HexEncode(l2)}));
  std::vector<Digest> five = {l0, l1, l2, l3, l4};
  Digest left = nodeOf(nodeOf(l0, l1), nodeOf(l2, l3));
  EXPECT_EQ(TopRoot(five), nodeOf(left, l4));
  EXPECT_EQ(TopPath(five, 4).value(), Path{HexEncode(left)});
  // Degenerate trees.
  EXPECT_EQ(HexEncode(TopRoot({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(TopRoot(std::span(&l3, 1)), l3);
  Builder one;
  one.Add(l4);
  EXPECT_EQ(one.Root().value(), l4);
  // An empty Builder reports an error, whereas TopRoot of no leaves returns the SHA-256 of empty
  // input. Callers that may have no leaves get different results from the two.
  auto empty = Builder{}.Root();
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Is(kErrEmptyDataset));
  EXPECT_EQ(empty.error().text(), "commit: empty dataset");
}

// Leaves added a run at a time give the tree of adding them one by one,
// whatever the count before the run (aligned or not to the runs' whole
// subtrees) and whatever is added after it.
TEST(TreeTest, RunsOfLeavesGiveTheTreeOfSingleAdds) {
  std::vector<Digest> leaves;
  // The longest case uses 256 + 1000 + 3 = 1259 leaves, so 1400 covers every combination; larger
  // values in the loops below need a longer list.
  for (size_t i = 0; i < 1400; ++i) leaves.push_back(Sha256("leaf " + std::to_string(i)));
  // The span overload hashes whole subtrees only where the count is a multiple of 16 and at least
  // 16 leaves remain; otherwise it adds one leaf. From 17, fifteen single adds reach 32 before a
  // subtree can start. From 16, a run of 64 is taken as subtrees of 16, 32 and 16. From 256, a run
  // of 1000 starts with a full 256, which merges with the subtree already on the stack.
  for (size_t before : {0, 1, 5, 16, 17, 255, 256}) {
    for (size_t run : {1, 15, 16, 17, 64, 300, 1000}) {
      Builder singly, runs;
      for (size_t i = 0; i < before; ++i) singly.Add(leaves[i]), runs.Add(leaves[i]);
      for (size_t i = before; i < before + run; ++i) singly.Add(leaves[i]);
      runs.Add(std::span<const Digest>(leaves).subspan(before, run));
      ASSERT_EQ(runs.Count(), singly.Count()) << before << "+" << run;
      ASSERT_EQ(runs.Root().value(), singly.Root().value()) << before << "+" << run;
      // Three more single adds check the stack slots that the run left behind, not just the root
      // computed from them.
      for (size_t i = before + run; i < before + run + 3; ++i) singly.Add(leaves[i]), runs.Add(leaves[i]);
      ASSERT_EQ(runs.Root().value(), singly.Root().value()) << before << "+" << run << "+3";
    }
  }
}

TEST(HashInputTest, SaltsAndLeavesOfARunAreThoseOfOne) {
  const std::array<uint8_t, 32> salt_key{1, 2, 3};
  const HmacSha256Key key(salt_key);
  std::vector<std::string> records;
  // 300 records exceed the 256 handled per run, so a second, partial run of 44 is covered too.
  // Lengths go from 0 to 169, which makes leaf inputs of 33 to 202 bytes and so spans one to four
  // SHA-256 blocks.
  for (size_t i = 0; i < 300; ++i) records.push_back(std::string(i % 170, static_cast<char>('a' + i % 26)));
  // The views point into the strings of records, so that vector must stay unchanged while they are
  // in use.
  std::vector<std::string_view> views(records.begin(), records.end());
  std::vector<Digest> salts(records.size()), leaves(records.size());
  // Starting at 1000 rather than 0 shows that the first index is added to the position within the
  // output, in the second run as well.
  Salts(key, "csv-1", 1000, salts);
  Leaves(salts, views, leaves);
  for (size_t i = 0; i < records.size(); ++i) {
    // Passes the raw key, so this also checks that the overload taking key bytes agrees with the
    // prepared HmacSha256Key.
    ASSERT_EQ(salts[i], Salt(salt_key, "csv-1", 1000 + i)) << i;
    ASSERT_EQ(leaves[i], Leaf(salts[i], records[i])) << i;
  }
}

TEST(TreeDeathTest, BuilderStopsAtItsBound) {
  Builder full;
  // The count is set by hand because the bound cannot be reached by adding leaves. Add tests it
  // before touching the stack, so the empty stack does not matter.
  full.count = UINT64_MAX;
  EXPECT_DEATH(full.Add(Sha256("x")), "commit: leaf count overflow");
}

TEST(TreeTest, TopPathRefusesIndexesOutsideTheList) {
  std::vector<Digest> two = {Sha256("a"), Sha256("b")};
  // The negative values are caught by the sign test, before the cast to unsigned, and 2 by the
  // comparison with the size.
  for (int64_t bad : {int64_t{-1}, int64_t{2}, INT64_MIN}) {
    auto r = TopPath(two, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "commit: top index out of range");
  }
  // An empty list has no valid index, so even 0 is refused.
  EXPECT_FALSE(TopPath({}, 0));
}

TEST(HashInputTest, ExactBytes) {
  // Recomputed independently with Python's hmac and hashlib from the byte
  // layouts: tag, zero byte, id, zero byte, big-endian count or index.
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  Digest salt = Salt(key, "ds-1", 5);
  EXPECT_EQ(HexEncode(salt), "2ba86ed94ab344adbfdd3be74a732f4307254b9d182bce420750ae319d6d6de0");
  Digest leaf = Leaf(salt, R"({"a":"1"})");
  EXPECT_EQ(HexEncode(leaf), "129c76ac7126f1d0d8113575c9e428bcf436c524bca4642dd79ed19bfb84cc87");
  // Any 32-byte digest can stand as the root here, so the record leaf is reused to fix the layout
  // without building a tree.
  EXPECT_EQ(HexEncode(DatasetLeaf("ds-1", 6, leaf)),
            "ff736b7c3d8d49b1a25beff82bee45746d59bc6bcd94bc07a6d6e2c56a6c49d3");
  // Any key length is accepted, and the index and id both separate salts.
  EXPECT_NE(Salt(std::span(key).first(3), "ds-1", 5), salt);
  EXPECT_NE(Salt(key, "ds-1", 6), salt);
  EXPECT_NE(Salt(key, "ds-2", 5), salt);
}

// A small package of two datasets, built the way the package builder does.
struct Package {
  std::array<uint8_t, 32> key{};
  std::vector<std::string> ids = {"alpha", "b-2"};
  // Five records give paths of unequal length (three siblings for records 0 to 3, one for record
  // 4), and the single record gives an empty path.
  std::vector<std::vector<std::string>> records = {{"r0", "r1", "r2", "r3", "r4"}, {"only"}};
  std::vector<std::string> leafFiles;
  std::vector<Digest> datasetLeaves;
  Digest top{};

  Package() {
    key.fill(7);
    for (size_t d = 0; d < ids.size(); ++d) {
      Builder b;
      std::string file;
      LeafFile lf = NewLeafFile(StringWriter(&file));
      for (size_t i = 0; i < records[d].size(); ++i) {
        Digest leaf = Leaf(Salt(key, ids[d], i), records[d][i]);
        // The same digest goes to the builder and to the leaf file, in the same order. Paths read
        // back from the file later lead to this root only because of that.
        b.Add(leaf);
        EXPECT_TRUE(lf.Add(leaf));
      }
      EXPECT_EQ(lf.written, records[d].size());
      // Copies the string, so it has to come after the last Add or the stored file would lack
      // leaves.
      leafFiles.push_back(file);
      datasetLeaves.push_back(DatasetLeaf(ids[d], b.Count(), b.Root().value()));
    }
    top = TopRoot(datasetLeaves);
  }

  // Both d and i must name an existing record. The record path comes from the leaf file and the
  // dataset path from the in-memory dataset leaves, the two sources a proof combines.
  RecordProof proof(size_t d, uint64_t i) const {
    uint64_t idx[] = {i};
    RecordProof p;
    p.dataset_id = ids[d];
    p.index = static_cast<int64_t>(i);
    p.size = static_cast<int64_t>(records[d].size());
    p.salt = HexEncode(Salt(key, ids[d], i));
    p.path = Proofs(StringReaderAt(leafFiles[d]), records[d].size(), idx).value()[0];
    p.dataset_index = static_cast<int64_t>(d);
    p.dataset_count = static_cast<int64_t>(ids.size());
    p.dataset_path = TopPath(datasetLeaves, static_cast<int64_t>(d)).value();
    return p;
  }
};

TEST(VerifyRecordTest, EveryRecordOfAPackageVerifies) {
  Package pkg;
  for (size_t d = 0; d < pkg.ids.size(); ++d)
    for (size_t i = 0; i < pkg.records[d].size(); ++i) {
      Status s = VerifyRecord(pkg.records[d][i], pkg.top, pkg.proof(d, i));
      EXPECT_TRUE(s) << d << "/" << i << ": " << s.error().text();
    }
  // One record in its dataset: the path is empty.
  EXPECT_TRUE(pkg.proof(1, 0).path.empty());
}

TEST(VerifyRecordTest, RefusalsInOrder) {
  Package pkg;
  // Record 3 of 5 has three siblings: leaf 2, the node over leaves 0 and 1, and leaf 4. The
  // mutations below rely on there being at least two.
  const RecordProof good = pkg.proof(0, 3);
  std::string hex63 = good.salt.substr(1);
  std::string upper = good.salt;
  // A and B are valid hex digits in value, so the refusal can only be due to their case.
  upper[0] = 'A';
  upper[1] = 'B';
  struct Case {
    const char* why;
    std::function<void(RecordProof&, std::string&)> mutate;
    const ErrorCode& want;
  } cases[] = {
      {"empty dataset id", [](RecordProof& p, std::string&) { p.dataset_id = ""; }, kErrDatasetID},
      {"leading hyphen", [](RecordProof& p, std::string&) { p.dataset_id = "-a"; }, kErrDatasetID},
      {"upper case id", [](RecordProof& p, std::string&) { p.dataset_id = "A"; }, kErrDatasetID},
      {"65-character id", [](RecordProof& p, std::string&) { p.dataset_id = std::string(65, 'a'); },
       kErrDatasetID},
      {"id checked before the salt",
       [](RecordProof& p, std::string&) {
         // Both fields are bad at once; getting the id error shows which check runs first.
         p.dataset_id = "x y";
         p.salt = "";
       },
       kErrDatasetID},
      {"63-character salt", [&](RecordProof& p, std::string&) { p.salt = hex63; }, kErrHashLength},
      {"upper-case salt", [&](RecordProof& p, std::string&) { p.salt = upper; }, kErrLowercaseHex},
      {"non-hex salt", [](RecordProof& p, std::string&) { p.salt[5] = 'g'; }, kErrLowercaseHex},
      {"one sibling too many", [](RecordProof& p, std::string&) { p.path.push_back(p.path[0]); },
       kErrExtraSiblings},
      {"one sibling too few", [](RecordProof& p, std::string&) { p.path.pop_back(); }, kErrMissingSibling},
      {"bad sibling hex", [](RecordProof& p, std::string&) { p.path[1] = p.path[1].substr(2); }, kErrHashLength},
      {"65 siblings",
       [](RecordProof& p, std::string&) { p.path.resize(65, std::string(64, '0')); },
       kErrTreePosition},
      {"index equal to size", [](RecordProof& p, std::string&) { p.index = p.size; }, kErrTreePosition},
      {"negative index", [](RecordProof& p, std::string&) { p.index = -1; }, kErrTreePosition},
      {"size zero",
       [](RecordProof& p, std::string&) {
         p.size = 0;
         p.index = 0;
       },
       kErrTreePosition},
      {"dataset index equal to count", [](RecordProof& p, std::string&) { p.dataset_index = 2; },
       kErrTreePosition},
      {"extra dataset sibling", [](RecordProof& p, std::string&) { p.dataset_path.push_back(p.dataset_path[0]); },
       kErrExtraSiblings},
      {"missing dataset sibling", [](RecordProof& p, std::string&) { p.dataset_path.clear(); },
       kErrMissingSibling},
      {"another record's bytes", [](RecordProof&, std::string& rec) { rec = "r2"; }, kErrTopRootMismatch},
      {"another index", [](RecordProof& p, std::string&) { p.index = 2; }, kErrTopRootMismatch},
      {"another size", [](RecordProof& p, std::string&) { p.size = 6; }, kErrTopRootMismatch},
      {"another dataset id", [](RecordProof& p, std::string&) { p.dataset_id = "b-2"; }, kErrTopRootMismatch},
      {"swapped path entries", [](RecordProof& p, std::string&) { std::swap(p.path[0], p.path[1]); },
       kErrTopRootMismatch},
  };
  // Some mismatches are subtle. With size 6 instead of 5, record 3 still lies left of the split at
  // 4 and uses the same three siblings, so the dataset root comes out unchanged; only the count
  // hashed into the dataset leaf exposes the change. With index 2 the path length also fits, but
  // the deepest pair is hashed in the opposite order.
  for (const Case& c : cases) {
    RecordProof p = good;
    std::string record = "r3";
    c.mutate(p, record);
    Status s = VerifyRecord(record, pkg.top, p);
    ASSERT_FALSE(s) << c.why;
    EXPECT_TRUE(s.error().Is(c.want)) << c.why << ": " << s.error().text();
    EXPECT_EQ(s.error().text(), c.want.text) << c.why;
  }
  // The untouched proof still passes, so the refusals above come from the mutations and not from
  // the fixture.
  EXPECT_TRUE(VerifyRecord("r3", pkg.top, good));
  Digest other = pkg.top;
  // Flips one bit of the last byte, which shows that the comparison reaches the end of the digest.
  other[31] ^= 1;
  EXPECT_EQ(VerifyRecord("r3", other, good).error().text(), "commit: top root mismatch");
}

TEST(VerifyRecordTest, DatasetIDsAccepted) {
  // Ids of the allowed shape reach the root comparison (a mismatch here,
  // since the proof is for another id), never the id refusal.
  Package pkg;
  // Covers the edges of the id rule: a trailing hyphen, a leading digit, the full 64 characters
  // and several hyphens.
  for (const std::string& id : std::vector<std::string>{"a-", "0", std::string(64, 'z'), "a-b-0"}) {
    RecordProof p = pkg.proof(0, 0);
    p.dataset_id = id;
    EXPECT_TRUE(VerifyRecord("r0", pkg.top, p).error().Is(kErrTopRootMismatch)) << id;
  }
}

TEST(LeafFileTest, WritesRawLeavesAndKeepsTheFirstFailure) {
  std::string out;
  LeafFile lf = NewLeafFile(StringWriter(&out));
  Digest a = Sha256("a"), b = Sha256("b");
  ASSERT_TRUE(lf.Add(a));
  ASSERT_TRUE(lf.Add(b));
  EXPECT_EQ(out, std::string(AsView(a)) + std::string(AsView(b)));

  int writes = 0;
  // Refuses the first write and would accept later ones. The second Add can therefore fail only
  // because the failure was kept, not because the writer refused again.
  LeafFile failing = NewLeafFile([&](std::string_view) { return ++writes > 1 ? Ok() : Fail(kErrShortWrite); });
  Status first = failing.Add(a);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Is(kErrShortWrite));
  Status again = failing.Add(a);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), first.error());
  EXPECT_EQ(writes, 1) << "a failed leaf file writes nothing more";
  // The counter moves only after a successful write.
  EXPECT_EQ(failing.written, 0u);

  LeafFile none = NewLeafFile(nullptr);
  EXPECT_EQ(none.Add(a).error().text(), "commit: nil leaf writer");
  EXPECT_TRUE(none.Add(a).error().Is(kErrNilLeafWriter));

  LeafFile full = NewLeafFile(DiscardWriter());
  full.written = UINT64_MAX;
  EXPECT_EQ(full.Add(a).error().text(), "commit: leaf count overflow");
  // Lowering the count by hand makes Add work again, as overflow is derived from the count and
  // never stored in failure. This is the last count at which a leaf is still written.
  full.written = UINT64_MAX - 1;
  EXPECT_TRUE(full.Add(a)) << "the overflow is not kept";
}

TEST(ProofsTest, RepeatedAndUnorderedIndexes) {
  std::vector<Digest> leaves;
  for (int i = 0; i < 8; ++i) leaves.push_back(Sha256(std::to_string(i)));
  std::string file = leafFileOf(leaves);
  // Sorted by index these become 0, 5, 5, each carrying its slot in the request, which is how
  // duplicates get their own copy and the order is restored.
  uint64_t idx[] = {5, 0, 5};
  auto paths = Proofs(StringReaderAt(file), 8, idx).value();
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(paths[0], paths[2]);
  EXPECT_EQ(paths[0].size(), 3u);
  EXPECT_EQ(paths[1], oraclePath(leaves, 0));
  EXPECT_TRUE(Proofs(StringReaderAt(file), 8, {}).value().empty());
}

TEST(ProofsTest, SourceRules) {
  std::vector<Digest> leaves;
  for (int i = 0; i < 5; ++i) leaves.push_back(Sha256(std::to_string(i)));
  std::string file = leafFileOf(leaves);
  int reads = 0;
  std::vector<uint64_t> offsets;
  ReaderAt counting{[&](std::span<uint8_t> out, uint64_t off) {
    ++reads;
    offsets.push_back(off);
    return StringReaderAt(file).ReadAt(out, off);
  }};
  uint64_t one[] = {2};
  // The valid index comes first, so zero reads shows that the whole list is checked before any
  // reading starts.
  uint64_t atCount[] = {1, 5};

  auto r = Proofs(counting, 5, atCount);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "commit: record index out of range");
  EXPECT_EQ(reads, 0) << "a bad index is refused before the source is read";
  EXPECT_TRUE(Proofs(counting, 5, {}).value().empty());
  EXPECT_EQ(reads, 0) << "no indexes, no reading";

  for (auto [count, why] : {std::pair<uint64_t, const char*>{0, "count 0"},
                            {kMaxProofLeaves + 1, "count above 2^58 - 1"}}) {
    // An empty index list normally succeeds without reading, so an error here shows that the count
    // is checked before that early return.
    auto bad = Proofs(counting, count, {});
    ASSERT_FALSE(bad) << why;
    EXPECT_EQ(bad.error().text(), "commit: invalid leaf source or size") << why;
  }
  EXPECT_TRUE(Proofs(ReaderAt{}, 5, one).error().Is(kErrLeafSource));

  // Read front to back, once; bytes beyond 32 * count are ignored.
  std::string longer = file + "trailing bytes";
  auto ok = Proofs(StringReaderAt(longer), 5, one);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)[0], oraclePath(leaves, 2));
  ASSERT_TRUE(Proofs(counting, 5, one));
  // Five leaves take 160 bytes, which fit in one buffer, hence a single read at offset 0. The
  // earlier calls on this reader recorded no offsets.
  EXPECT_EQ(offsets, std::vector<uint64_t>{0});

  // A short leaf file ends in the reader's end-of-data error.
  std::string shorter = file.substr(0, file.size() - 1);
  auto eof = Proofs(StringReaderAt(shorter), 5, one);
  ASSERT_FALSE(eof);
  EXPECT_TRUE(eof.error().Is(kErrUnexpectedEof));

  // A read error is passed on as the source gives it.
  static constexpr ErrorCode kErrDisk{"disk on fire"};
  ReaderAt broken{[](std::span<uint8_t>, uint64_t) -> Result<size_t> { return Fail(kErrDisk); }};
  EXPECT_TRUE(Proofs(broken, 5, one).error().Is(kErrDisk));
}

TEST(ProofsTest, ReaderHandingOutFewBytesAtATime) {
  // Positioned reads may return less than asked; leaves may straddle reads.
  std::vector<Digest> leaves;
  for (int i = 0; i < 70; ++i) leaves.push_back(Sha256(std::to_string(i)));
  std::string file = leafFileOf(leaves);
  // Seven does not divide 32, so leaves straddle reads: the first takes five reads (35 bytes), and
  // the 3 bytes left over must carry into the second.
  ReaderAt stingy{[&](std::span<uint8_t> out, uint64_t off) {
    return StringReaderAt(file).ReadAt(out.first(std::min<size_t>(out.size(), 7)), off);
  }};
  // The 70 leaves split at 64, with one target on each side. Leaves 0 to 31 hold no target, so
  // their root is built as a run instead of by descending to each leaf.
  uint64_t idx[] = {69, 33};
  auto paths = Proofs(stingy, 70, idx).value();
  EXPECT_EQ(paths[0], oraclePath(leaves, 69));
  EXPECT_EQ(paths[1], oraclePath(leaves, 33));
}

TEST(RecordProofTest, CanonicalAndStrictForms) {
  Package pkg;
  RecordProof one = pkg.proof(1, 0);
  auto canon = format::Canonical(one);
  ASSERT_TRUE(canon);
  // A tree of one leaf: the path is an empty array, never null or absent.
  EXPECT_EQ(*canon, R"({"dataset_count":2,"dataset_id":"b-2","dataset_index":1,"dataset_path":[")" +
                        one.dataset_path[0] + R"("],"index":0,"path":[],"salt":")" + one.salt + R"(","size":1})");
  RecordProof back;
  ASSERT_TRUE(format::Decode(*canon, &back));
  EXPECT_EQ(back, one);
  EXPECT_TRUE(VerifyRecord("only", pkg.top, back));
  // Negative integers pass the strict decoder and are refused here.
  RecordProof negative;
  // The fields left out do not matter to the outcome: -1 becomes 2^64 - 1 when taken as unsigned,
  // which is not below size 1, so the record path is refused before the dataset position is looked
  // at.
  ASSERT_TRUE(format::Decode(R"({"dataset_id":"b-2","index":-1,"size":1,"salt":")" + one.salt + R"("})", &negative));
  EXPECT_TRUE(VerifyRecord("only", pkg.top, negative).error().Is(kErrTreePosition));
}

}  // namespace
}  // namespace vemra::commit
