/*
 * Drives sealing from a scanned source folder through to the files it leaves in the output folder,
 * then reopens those files to check them. Most tests scan a source, call Seal or sealWithBoundary
 * and compare the files on disk with the returned predicate; the boundary callback lets a test
 * record the steps or fail at a chosen one. Others call Samples, FindRecordLines, LoadPrivateState
 * and PublishPrivateState directly on a sealed package, often after damaging it. A folder can be
 * sealed only once, because data.sealed is created exclusively, so a test that needs several
 * sealings scans into a new output folder for each.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/tidewell/commit/commit.h"
#include "platform/tidewell/pack/fixture_test.h"
#include "platform/tidewell/pack/folders_test.h"
#include "platform/tidewell/seal/seal.h"
#include "scanning/scanning.h"

namespace vemra::pack {
namespace {

using testing::PackTest;

// Returned only by a boundary callback in these tests, so finding it in the result shows that
// sealing stopped there and passed the callback's own error up.
inline constexpr ErrorCode kInjected{"injected failure"};

class SealTest : public PackTest {
 protected:
  // Looks only at the folder itself, not below it, for names with the prefixes of temporary files.
  // The folder must exist, since directory_iterator throws otherwise. An empty set means that
  // publishing has cleaned up after itself.
  std::set<std::string> TempNames(const std::string& rel) const {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(Path(rel))) {
      std::string n = e.path().filename();
      if (n.starts_with(".state-") || n.starts_with(".consent-")) out.insert(n);
    }
    return out;
  }
};

TEST_F(SealTest, SealedPackageRoundTrips) {
  pack::ScanResult scanned = ScanMixed();
  auto sealed = Seal(Context::Background(), &scanned, keys_);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().text();
  // Sealing leaves the consent digest empty for a later step. The predicate is otherwise complete:
  // a copy with a well-formed digest filled in passes Validate.
  EXPECT_TRUE(sealed->Predicate.consent_sha256.empty());
  EXPECT_TRUE(format::Validate([&] {
                format::CatalogPredicate p = sealed->Predicate;
                p.consent_sha256 = Sha256Hex("");
                return p;
              }())
                  .has_value());
  // The catalog names the detector version of the engine that ran.
  auto engine = scanning::New(scanning::DefaultPolicy());
  ASSERT_TRUE(engine.has_value());
  EXPECT_EQ(sealed->Predicate.sanitizer.detector_version, engine->Versions().detector);

  // The private state reloads and authenticates with the package's key.
  Bundle reload;
  // Only the folder and the predicate are filled in, so the state compared below can only have
  // come from the files on disk.
  reload.Dir = Path("out");
  reload.Predicate = sealed->Predicate;
  ASSERT_TRUE(LoadPrivateState(&reload).has_value());
  EXPECT_EQ(*format::Canonical(reload.state), *format::Canonical(scanned.state));

  // data.sealed opens with the unwrapped key to the bundle, byte for byte.
  format::WrappedKey wrapped;
  ASSERT_TRUE(format::Decode(Content("out/wrapped-self.json"), &wrapped).has_value());
  std::string wrap_priv = *HexDecode(keys_.wrap_priv);
  // Unwrap gets the purpose, upload id, ciphertext digest and empty last argument that sealing
  // passed to Wrap, so the wrapped key is opened in the context it was made for.
  auto dek = seal::Unwrap(std::span(U8(wrap_priv), 32), "seller-self", testing::kUploadID,
                          sealed->Predicate.seal.ciphertext_sha256, "", wrapped);
  ASSERT_TRUE(dek.has_value()) << dek.error().text();
  // Ties the unwrapped key to the commitment in the predicate, before the decryption below uses
  // it.
  EXPECT_EQ(HexEncode(seal::KeyCommit(dek->span())), sealed->Predicate.seal.key_commit);
  std::string ciphertext = Content("out/data.sealed");
  EXPECT_EQ(Sha256Hex(ciphertext), sealed->Predicate.seal.ciphertext_sha256);
  EXPECT_EQ(static_cast<int64_t>(ciphertext.size()), sealed->Predicate.seal.ciphertext_size);
  std::string plain;
  ASSERT_TRUE(seal::Decrypt(StringWriter(&plain), StringReader(ciphertext), dek->span()).has_value());
  // The bundle: its header line, then the work folder's records as they stand.
  format::BundleHeader want_header{"vemra-qx-bundle-v1", testing::kUploadID, std::string(64, '1'),
                                   Sha256Hex(Content("out/catalog.json"))};
  // Encrypt's input is the canonical header, one line feed, then records.jsonl unchanged;
  // comparing the whole plaintext also catches a lost or doubled byte where the header reader
  // hands over to the file reader.
  EXPECT_EQ(plain, *format::Canonical(want_header) + "\n" + Content("out/work/records.jsonl"));
  EXPECT_FALSE(Exists("out/work/bundle.jsonl")) << "no second plaintext copy of the records";
  std::string header_line = plain.substr(0, plain.find('\n') + 1);
  EXPECT_EQ(plain.substr(header_line.size()), Content("out/work/records.jsonl"));
  format::BundleHeader header;
  ASSERT_TRUE(format::Decode(header_line, &header).has_value());
  EXPECT_EQ(header.bundle, "vemra-qx-bundle-v1");
  EXPECT_EQ(header.salt_key, std::string(64, '1'));
  EXPECT_EQ(header.catalog_sha256, Sha256Hex(Content("out/catalog.json")));
  // The comparison above runs Canonical on both sides and would not notice a change in how it
  // writes. This literal start pins the key order in the sealed bytes.
  EXPECT_THAT(header_line, ::testing::StartsWith("{\"bundle\":\"vemra-qx-bundle-v1\",\"catalog_sha256\":"));

  // Every sample's proof verifies against the top root.
  Digest top{};
  // The samples are checked from the public side: the top root comes from the predicate, and
  // nothing from the private state is used.
  ASSERT_TRUE(HexDecodeInto(sealed->Predicate.commitment.top_root, top));
  std::istringstream lines(Content("out/samples.jsonl"));
  std::string line;
  int samples = 0;
  while (std::getline(lines, line)) {
    format::Sample s;
    ASSERT_TRUE(format::Decode(line, &s).has_value());
    EXPECT_EQ(s.kind, "showcase");
    EXPECT_TRUE(commit::VerifyRecord(*format::Canonical(s.record), top, s.proof).has_value());
    EXPECT_TRUE(VerifySample(sealed->Predicate.commitment, s).has_value());
    ++samples;
  }
  // Sealing writes one line for each index in the datasets' showcase lists, so the total is the
  // sum of their lengths, 15 here.
  EXPECT_EQ(samples, 5 + 3 + 4 + 2 + 1);
  EXPECT_EQ(Sha256Hex(Content("out/samples.jsonl")), sealed->Predicate.samples_sha256);

  // Private files stay private.
  for (const char* f : {"out/data.sealed", "out/wrapped-self.json", "out/samples.jsonl", "out/work/state.json",
                        "out/.pack-local.json", "out/.pack-sealed.json"}) {
    // lstat looks at the name itself, so a link standing in for the file would not pass on its
    // target's mode. The mask 077 covers the group and other bits: 0600 gives 0, while 0640 gives
    // 040 and fails.
    struct stat st;
    ASSERT_EQ(::lstat(Path(f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 077, 0u) << f;
  }
  EXPECT_TRUE(TempNames("out/work").empty());
}

// One scan serves all the cases because the keys are checked before data.sealed is created. A case
// that got further would leave that file behind and make the later ones fail for another reason.
TEST_F(SealTest, KeyFileRefusals) {
  pack::ScanResult scanned = ScanMixed();
  struct Case {
    const char* reason;
    std::function<void(format::KeyFile&)> change;
    const ErrorCode* want;
  };
  const Case cases[] = {
      {"version 2", [](format::KeyFile& k) { k.version = 2; }, &kErrInvalidSigningKey},
      {"public half not of its seed",
       [this](format::KeyFile& k) { k.sign_priv = keys_.sign_priv.substr(0, 64) + other_keys_.sign_priv.substr(64); },
       &kErrInvalidSigningKey},
      {"sign_priv not hex", [](format::KeyFile& k) { k.sign_priv[0] = 'x'; }, &kErrInvalidSigningKey},
      {"wrap_priv upper case", [](format::KeyFile& k) {
         for (char& c : k.wrap_priv) c = static_cast<char>(std::toupper(c));
         // A key made of digits alone is not changed by upper-casing and would be accepted, so one
         // 'A' is put in to keep the case meaningful.
         if (k.wrap_priv.find_first_of("ABCDEF") == std::string::npos) k.wrap_priv[0] = 'A';
       },
       &kErrInvalidHashKey},
      {"wrap_priv short", [](format::KeyFile& k) { k.wrap_priv.pop_back(); }, &kErrInvalidHashKey},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that one case's damage does not carry into the next.
    format::KeyFile k = keys_;
    c.change(k);
    auto b = Seal(Context::Background(), &scanned, k);
    ASSERT_FALSE(b.has_value()) << c.reason;
    EXPECT_TRUE(b.error().Is(*c.want)) << c.reason << ": " << b.error().text();
  }
  EXPECT_FALSE(Exists("out/data.sealed")) << "key checks come before any file";
  // The null check is the first thing sealing does, ahead of the keys and the output folder.
  auto none = Seal(Context::Background(), nullptr, keys_);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(kErrNilScanResult));
}

TEST_F(SealTest, CatalogChangedAfterScan) {
  pack::ScanResult scanned = ScanMixed();
  std::string catalog = Content("out/catalog.json");
  // A trailing space leaves the JSON's meaning alone. Sealing compares the file's bytes with the
  // canonical form of the scanned catalog, because catalog_sha256 is taken over those bytes, so
  // even this must be refused.
  Write("out/catalog.json", catalog + " ");
  auto b = Seal(Context::Background(), &scanned, keys_);
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(b.error().Is(kErrCatalogChanged));
}

// The second run only reads until it tries to create data.sealed, and the exclusive create fails
// there. The outputs that come later are never opened, which is why their bytes can be compared
// with the first run's.
TEST_F(SealTest, SecondSealFailsAtTheSealedFileAndLeavesTheFirstPackage) {
  pack::ScanResult scanned = ScanMixed();
  ASSERT_TRUE(Seal(Context::Background(), &scanned, keys_).has_value());
  std::map<std::string, std::string> before;
  for (const char* f : {"out/data.sealed", "out/samples.jsonl", "out/work/state.json", "out/.pack-sealed.json"})
    before[f] = Content(f);
  auto again = Seal(Context::Background(), &scanned, keys_);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(kErrExist)) << again.error().text();
  for (const auto& [f, bytes] : before) EXPECT_EQ(Content(f), bytes) << f;
}

TEST_F(SealTest, TestDEKMustBe32Bytes) {
  MakeMixedSource();
  Options o = BaseOptions();
  // Scan accepts the short key, as the assertion below shows. The length is checked only when
  // sealing takes the data key, just before data.sealed is created, so the refusal does not use up
  // the folder's one sealing.
  o.TestDEK = std::string(16, 'k');
  auto scanned = Scan(Context::Background(), Path("src"), o);
  ASSERT_TRUE(scanned.has_value());
  auto b = Seal(Context::Background(), &*scanned, keys_);
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(b.error().Is(kErrTestKeyLength));
  EXPECT_FALSE(Exists("out/data.sealed"));
}

// A cancelled context stops sealing while the records are read, with the
// context's error: nothing after the ciphertext is written, and the
// package does not open.
TEST_F(SealTest, CancelledContextStopsAtTheRecords) {
  pack::ScanResult scanned = ScanMixed();
  Context ctx = Context::Background().WithCancel();
  // Cancelled before the call, yet the steps before encryption take no context. The first to
  // notice is the reader over records.jsonl, once the header line has been handed out from memory.
  ctx.Cancel();
  std::vector<std::string> seen;
  auto b = sealWithBoundary(ctx, &scanned, keys_, [&](std::string_view step) -> Status {
    seen.emplace_back(step);
    return Ok();
  });
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(b.error().Is(kErrCanceled)) << b.error().text();
  // The first boundary, "ciphertext", comes after encryption has finished, so the callback is not
  // reached.
  EXPECT_THAT(seen, ::testing::IsEmpty());
  // data.sealed is not in this list, since it is created before the first read of the records.
  for (const char* f : {"out/wrapped-self.json", "out/samples.jsonl", "out/work/state.json", "out/.pack-local.json",
                        "out/.pack-sealed.json"})
    EXPECT_FALSE(Exists(f)) << f;
  EXPECT_FALSE(OpenForConsent(Path("out"), keys_).has_value());
}

// A failure injected after each durable step leaves no half-written file
// under a final name, and a package that later steps refuse cleanly.
TEST_F(SealTest, FailureAtEveryBoundary) {
  MakeMixedSource();
  // The order here does not matter, as each name gets a run of its own; BoundaryStepsComeInOrder
  // checks the sequence. "created", "written", "synced", "published" and "durable" come from
  // PublishPrivateState, which is given the same callback, and the others from sealWithBoundary
  // itself.
  const std::vector<std::string> steps = {"ciphertext", "wrapped", "published", "created",  "written",
                                          "synced",     "samples", "durable",   "locator", "sealed"};
  for (const std::string& at : steps) {
    std::string out = "out-" + at;
    auto scanned = Scan(Context::Background(), Path("src"), BaseOptions(out));
    ASSERT_TRUE(scanned.has_value());
    std::vector<std::string> seen;
    auto b = sealWithBoundary(Context::Background(), &*scanned, keys_, [&](std::string_view step) -> Status {
      seen.emplace_back(step);
      if (step == at) return Fail(kInjected);
      return Ok();
    });
    ASSERT_FALSE(b.has_value()) << at;
    EXPECT_TRUE(b.error().Is(kInjected)) << at;
    // No step may run after the one that failed.
    EXPECT_EQ(seen.back(), at);
    EXPECT_TRUE(TempNames(out + "/work").empty()) << at << ": temporary state file left";

    // state.json is absent or whole.
    std::string state = *format::Canonical(scanned->state);
    // A step's name is recorded before the callback fails it, so the failing step counts as
    // reached. Stopped at "synced", seen lacks "published" and state.json must be absent; stopped
    // at "published", the file must be there and whole. The two branches together require the file
    // exactly when that step was reached.
    bool published = std::find(seen.begin(), seen.end(), "published") != seen.end();
    if (Exists(out + "/work/state.json")) {
      EXPECT_TRUE(published) << at;
      EXPECT_EQ(Content(out + "/work/state.json"), state) << at;
    } else {
      EXPECT_FALSE(published) << at;
    }
    // The boundary is called after the locator is written, so the file exists from a failure at
    // "locator" onwards.
    bool after_locator = std::find(seen.begin(), seen.end(), "locator") != seen.end();
    EXPECT_EQ(Exists(out + "/.pack-local.json"), after_locator) << at;
    // "sealed" is the last step, so only the run that fails there has written the signed record.
    // That run returns an error although its files are complete, which is why the package still
    // opens below.
    EXPECT_EQ(Exists(out + "/.pack-sealed.json"), at == "sealed") << at;

    // Opening refuses every interrupted package but the one stopped after
    // its last write.
    auto opened = OpenForConsent(Path(out), keys_);
    EXPECT_EQ(opened.has_value(), at == "sealed") << at << ": " << (opened ? "" : opened.error().text());
  }
}

TEST_F(SealTest, BoundaryStepsComeInOrder) {
  pack::ScanResult scanned = ScanMixed();
  std::vector<std::string> seen;
  auto b = sealWithBoundary(Context::Background(), &scanned, keys_, [&](std::string_view s) -> Status {
    seen.emplace_back(s);
    return Ok();
  });
  ASSERT_TRUE(b.has_value());
  // The order carries the guarantee: the state is durable before the locator names its folder, and
  // the signed record comes last, so its presence means that the earlier steps are done.
  EXPECT_THAT(seen, ::testing::ElementsAre("ciphertext", "wrapped", "samples", "created", "written", "synced",
                                           "published", "durable", "locator", "sealed"));
}

TEST_F(SealTest, SamplesIndexes) {
  Bundle b = SealMixed();
  const size_t n = b.state.datasets.size();
  // Samples wants exactly one list per dataset, in the state's order, and refuses any other number
  // with the same kErrSampleIndex. The right size here makes sure that the index itself is what
  // gets refused.
  std::vector<std::vector<int64_t>> lists(n);
  // Valid indexes run from 0 to count - 1, so count is the first one past the end.
  lists[0] = {b.state.datasets[0].count};
  auto out = Samples(b, lists, "challenge");
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().Is(kErrSampleIndex));
  lists[0] = {-1};
  out = Samples(b, lists, "challenge");
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().Is(kErrSampleIndex));

  // Asking for nothing is no error: with no wanted record, records.jsonl is not even opened. The
  // assign also clears the -1 left from the case above.
  lists.assign(n, {});
  out = Samples(b, lists, "challenge");
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->empty());

  // The lookup collects indexes in a set and finds record 0 once, while the output loop walks the
  // list as given and so emits two samples.
  lists[0] = {0, 0};
  out = Samples(b, lists, "challenge");
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[0], (*out)[1]) << "a repeated index gives the same sample twice";
  EXPECT_EQ((*out)[0].kind, "challenge");
}

// Records found by bisection are those of reading records.jsonl whole, at
// the first and last line of every dataset and between. Out of the scan's
// order the search may miss a record but never gives another, and Samples
// answers as before; a record the file lost is missing either way.
TEST_F(SealTest, RecordLinesByBisectionAreThoseOfTheWholeFile) {
  testing::MakeGeneratedSource([this](const std::string& rel, const std::string& bytes) { Write(rel, bytes); });
  auto scanned = Scan(Context::Background(), Path("src"), BaseOptions());
  ASSERT_TRUE(scanned.has_value()) << scanned.error().text();
  auto b = Seal(Context::Background(), &*scanned, keys_);
  ASSERT_TRUE(b.has_value()) << b.error().text();
  const LocalState& state = b->state;
  ASSERT_GE(state.datasets.size(), 3u);

  const std::string records = Content("out/work/records.jsonl");
  std::vector<std::string> lines;
  // The reference result, decoded from the whole file without any of the search code.
  detail::Kept whole;
  for (size_t at = 0; at < records.size();) {
    size_t nl = records.find('\n', at);
    // A last line without its line feed would leave nl at npos and spoil the arithmetic below.
    ASSERT_NE(nl, std::string::npos);
    lines.push_back(records.substr(at, nl - at));
    auto bl = json::Read<format::BundleLine>(lines.back());
    ASSERT_TRUE(bl.has_value());
    whole[{bl->d, bl->i}] = bl->r;
    at = nl + 1;
  }
  detail::Wanted wanted;
  std::vector<std::vector<int64_t>> lists;
  size_t count = 0;
  for (const DatasetState& ds : state.datasets) {
    std::vector<int64_t> list;
    // Takes a spread of indexes and stops short of the last, which is added once after the loop.
    // With 100 records the step is 1 + 100 / 40 = 3, giving 0, 3, ... 96 and then 99; with 39 or
    // fewer every index is taken; with one record the loop adds nothing and only 0 is wanted.
    for (int64_t i = 0; i < ds.count - 1; i += 1 + ds.count / 40) list.push_back(i);
    list.push_back(ds.count - 1);
    wanted[ds.id].insert(list.begin(), list.end());
    count += wanted[ds.id].size();
    lists.push_back(std::move(list));
  }
  auto find = [&](detail::Kept* kept) {
    // Opened anew on each call, so the search sees what rewrite last put there.
    UniqueFd fd(::open(Path("out/work/records.jsonl").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_GE(fd.get(), 0);
    return detail::FindRecordLines(fd.get(), state, wanted, kept);
  };
  // The lines were stored without their line feeds, which are put back here.
  auto rewrite = [&](const std::vector<std::string>& with) {
    std::string bytes;
    for (const std::string& l : with) bytes += l + "\n";
    Write("out/work/records.jsonl", bytes);  // stays owner-only
  };

  detail::Kept found;
  // Called directly, because Samples falls back to reading the whole file when the search fails
  // and would hide a bisection that never works.
  ASSERT_TRUE(find(&found));
  ASSERT_EQ(found.size(), count);
  for (const auto& [key, record] : found) EXPECT_EQ(record, whole.at(key)) << key.first << " " << key.second;
  auto samples = Samples(*b, lists, "challenge");
  ASSERT_TRUE(samples.has_value()) << samples.error().text();

  std::vector<std::string> reversed(lines.rbegin(), lines.rend());
  rewrite(reversed);
  detail::Kept unordered;
  // Either outcome is allowed on a file out of order. A failed search may already have stored the
  // records it found before the miss, so the loop below checks those too.
  if (find(&unordered)) {
    EXPECT_EQ(unordered.size(), count);
  }
  for (const auto& [key, record] : unordered) EXPECT_EQ(record, whole.at(key)) << key.first << " " << key.second;
  auto again = Samples(*b, lists, "challenge");
  ASSERT_TRUE(again.has_value()) << again.error().text();
  // The proofs are built from the leaves files and the state, which the rewrite leaves alone, so
  // only the way a record is found differs, and the samples must be equal.
  EXPECT_EQ(*again, *samples);

  // Back in the scan's order but without the last line. That record is surely wanted, because
  // every list ends with its dataset's last index. The search runs to the end of the file, the
  // full read does not find it either, and Samples reports it missing.
  lines.pop_back();
  rewrite(lines);
  detail::Kept lost;
  EXPECT_FALSE(find(&lost));
  auto missing = Samples(*b, lists, "challenge");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(kErrMissingLocalRecord)) << missing.error().text();
}

TEST_F(SealTest, SmallDatasetShowsAllThreeRecords) {
  // The first line holds the column names, which leaves three records with indexes 0 to 2.
  Write("src/a.tsv", "x\ty\n1\t2\n3\t4\n5\t6\n");
  auto scanned = Scan(Context::Background(), Path("src"), BaseOptions());
  ASSERT_TRUE(scanned.has_value());
  auto b = Seal(Context::Background(), &*scanned, keys_);
  ASSERT_TRUE(b.has_value());
  std::istringstream lines(Content("out/samples.jsonl"));
  std::string line;
  std::vector<int64_t> indexes;
  while (std::getline(lines, line)) {
    format::Sample s;
    ASSERT_TRUE(format::Decode(line, &s).has_value());
    indexes.push_back(s.proof.index);
  }
  // Samples are written in the order of the showcase list, so this checks their sequence as well
  // as their number.
  EXPECT_EQ(indexes, (std::vector<int64_t>{0, 1, 2}));
}

class StateTest : public SealTest {
 protected:
  // Seals the mixed source into out and returns a bundle that has only the folder and predicate,
  // as a caller would before LoadPrivateState. Some tests call it just for the files it leaves.
  Bundle Reloadable() {
    Bundle sealed = SealMixed();
    Bundle b;
    b.Dir = Path("out");
    b.Predicate = sealed.Predicate;
    return b;
  }
  // Rewrites state.json and re-signs .pack-sealed.json with `signer`.
  void Resign(const std::string& state_bytes, const format::KeyFile& signer) {
    // Signed with the package's own key, an altered state passes authentication and reaches the
    // checks behind it; signed with another key, the signature itself must be refused. The file
    // ends up owner-only because loading rejects a state.json that is open to others.
    std::filesystem::remove(Path("out/work/state.json"));
    Write("out/work/state.json", state_bytes);
    ::chmod(Path("out/work/state.json").c_str(), 0600);
    SealedLocal sealed;
    ASSERT_TRUE(format::Decode(Content("out/.pack-sealed.json"), &sealed).has_value());
    // The signed record holds the predicate and the state's digest. Only the digest changes here,
    // and the signature has to be made again after it.
    sealed.state_sha256 = Sha256Hex(state_bytes);
    std::string sign = *HexDecode(signer.sign_priv);
    sealed.signature = HexEncode(*format::Ed25519Sign(sign, *SigningBytes(sealed)));
    Write("out/.pack-sealed.json", *format::Canonical(sealed));
  }
};

TEST_F(StateTest, Refusals) {
  Bundle b = Reloadable();
  const std::string state = Content("out/work/state.json");
  LocalState decoded;
  ASSERT_TRUE(format::Decode(state, &decoded).has_value());
  // Some cases below change datasets[1].
  ASSERT_GE(decoded.datasets.size(), 2u);

  struct Case {
    const char* reason;
    std::function<void()> change;
    const ErrorCode* want;
  };
  const Case cases[] = {
      {"one byte of state.json changed",
       [&] {
         std::string s = state;
         // Flips one bit and does not sign again, so the digest in the signed record no longer
         // fits the file.
         s[s.size() / 2] ^= 1;
         Write("out/work/state.json", s);
       },
       &kErrStateAuth},
      {"sealing record signed by another key", [&] { Resign(state, other_keys_); }, &kErrStateAuth},
      {"two datasets share a pseudonym key",
       [&] {
         LocalState s;
         ASSERT_TRUE(format::Decode(state, &s).has_value());
         s.datasets[1].pseudonym_key = s.datasets[0].pseudonym_key;
         Resign(*format::Canonical(s), keys_);
       },
       &kErrPseudonymKey},
      {"pseudonym key equal to the salt key",
       [&] {
         LocalState s;
         ASSERT_TRUE(format::Decode(state, &s).has_value());
         s.datasets[0].pseudonym_key = s.salt_key;
         Resign(*format::Canonical(s), keys_);
       },
       &kErrPseudonymKey},
      {"all-zero pseudonym key",
       [&] {
         LocalState s;
         ASSERT_TRUE(format::Decode(state, &s).has_value());
         s.datasets[0].pseudonym_key = std::string(64, '0');
         Resign(*format::Canonical(s), keys_);
       },
       &kErrPseudonymKey},
      {"dataset count differs from the state's",
       [&] {
         LocalState s;
         ASSERT_TRUE(format::Decode(state, &s).has_value());
         // The predicate's commitment still has the count that sealing copied from the unaltered
         // state, so the two disagree by one.
         s.datasets[1].count += 1;
         Resign(*format::Canonical(s), keys_);
       },
       &kErrLocalDatasetMismatch},
      {"state's work folder differs from the locator's",
       [&] {
         LocalState s;
         ASSERT_TRUE(format::Decode(state, &s).has_value());
         // The path with a trailing slash leads to the same folder, yet it is refused: the names
         // must agree, not just the place they lead to.
         s.work_dir += "/";
         Resign(*format::Canonical(s), keys_);
       },
       &kErrLocalStateMismatch},
      {"work folder named through a link, not as the state names it",
       [&] {
         std::filesystem::create_directory_symlink(Path("out/work"), Path("link"));
         // The signed record does not cover the locator, so it can be rewritten without signing
         // again. The link leads to the real work folder, but the state still names out/work.
         Write("out/.pack-local.json", *format::Canonical(Locator{Path("link")}));
       },
       &kErrLocalStateMismatch},
      {"state.json open to others", [&] { ::chmod(Path("out/work/state.json").c_str(), 0644); }, &kErrStateType},
  };
  const std::string locator = Content("out/.pack-local.json");
  const std::string sealed = Content("out/.pack-sealed.json");
  for (const Case& c : cases) {
    c.change();
    // Loading fills in the bundle it is given, so each case starts from an unloaded copy.
    Bundle copy = b;
    Status s = LoadPrivateState(&copy);
    ASSERT_FALSE(s.has_value()) << c.reason;
    EXPECT_TRUE(s.error().Is(*c.want)) << c.reason << ": " << s.error().text();
    // Restore the package.
    std::filesystem::remove(Path("link"));
    std::filesystem::remove(Path("out/work/state.json"));
    Write("out/work/state.json", state);
    ::chmod(Path("out/work/state.json").c_str(), 0600);
    Write("out/.pack-local.json", locator);
    Write("out/.pack-sealed.json", sealed);
  }
  // Loads the restored package once more. This shows that the files were put back intact, so the
  // refusals came from the cases and not from leftovers of an earlier one.
  Bundle fine = b;
  EXPECT_TRUE(LoadPrivateState(&fine).has_value());

  Bundle stale = b;
  // Nothing on disk is changed here; the caller's predicate differs from the signed one.
  stale.Predicate.created_at += 1;
  Status s = LoadPrivateState(&stale);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(kErrStaleState));

  Bundle consented = b;
  consented.Predicate.consent_sha256 = Sha256Hex("text");
  EXPECT_TRUE(LoadPrivateState(&consented).has_value()) << "consent changes only what loading ignores";
}

TEST_F(StateTest, PublishingNeverReplaces) {
  Reloadable();
  const std::string state = Content("out/work/state.json");
  Status s = PublishPrivateState(Path("out/work/state.json"), "other", nullptr);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(kErrExist));
  EXPECT_EQ(Content("out/work/state.json"), state);
  // The refused attempt must also remove its own temporary file.
  EXPECT_TRUE(TempNames("out/work").empty());
}

TEST_F(StateTest, PublishingNeedsAPrivateFolder) {
  // The state holds the salt key and the pseudonym keys, so a folder that others can list and
  // enter is refused, and nothing appears under the final name.
  std::filesystem::create_directory(Path("open"));
  ::chmod(Path("open").c_str(), 0755);
  Status s = PublishPrivateState(Path("open/state.json"), "x", nullptr);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(kErrStateType)) << s.error().text();
  EXPECT_FALSE(Exists("open/state.json"));
}

}  // namespace
}  // namespace vemra::pack
