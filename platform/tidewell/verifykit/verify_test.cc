/*
 * Runs package and delivery verification on folders built on disk by the fixture and compares the
 * ids of the failed checks with exact sets. After a sound run in both modes, the tests change
 * files, keys, the deal id, the sealed bundle or the context, so a check that fails needlessly
 * shows up as clearly as one that passes wrongly. The two tampering tests rebuild their folder
 * before each row; several others build on what earlier steps left on disk, so the order of their
 * statements matters. The last test calls the bounded file reader directly instead of the
 * verifier.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "platform/tidewell/verifykit/fixture_test.h"
#include "platform/tidewell/verifykit/internal.h"

namespace vemra::verifykit::testing {
namespace {

// Order counts here: the tests compare this list with the ids of a report as a vector, not as a
// set. A new check has to be entered at its place in the report.
const std::vector<std::string> kPackageChecks = {
    "seller_signature", "consent_binding", "ciphertext_digest", "unwrap",         "key_commit",     "decrypt",
    "bundle_header",    "dataset_roots",   "top_root",          "dataset_counts", "samples_in_data"};

// Offset 2 puts the extra id between "consent_binding" and "ciphertext_digest", which makes twelve
// ids out of eleven. It is right only while those two neighbours keep their places in
// kPackageChecks.
std::vector<std::string> deliveryChecks() {
  std::vector<std::string> v = kPackageChecks;
  v.insert(v.begin() + 2, "release_signature");
  return v;
}

// Drops the order, so that "every check failed" can be compared with the set of failed ids.
std::set<std::string> all(const std::vector<std::string>& ids) { return {ids.begin(), ids.end()}; }

// A directory iterator gives names in no specified order; sorting them lets callers compare the
// result with a fixed list.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(VerifyTest, SoundPackageAndDeliveryPassEveryCheckInOrder) {
  MakePackage("pkg");
  Report r;
  Status s = VerifyPackage(Context::Background(), Path("pkg"), seller_, "", &r);
  ASSERT_TRUE(s.has_value()) << json::Write(r);
  EXPECT_EQ(r.Result, "verified");
  EXPECT_EQ(Ids(r), kPackageChecks);
  EXPECT_TRUE(Failed(r).empty());
  format::CatalogPredicate p = Predicate("pkg");
  EXPECT_EQ(r.ComputedTopRoot, p.commitment.top_root);
  // Fatal on a mismatch, because the loop below indexes both lists with the same counter.
  ASSERT_EQ(r.Datasets.size(), p.commitment.datasets.size());
  for (size_t i = 0; i < r.Datasets.size(); ++i) {
    EXPECT_EQ(r.Datasets[i].ID, p.commitment.datasets[i].dataset_id);
    EXPECT_EQ(r.Datasets[i].Count, p.commitment.datasets[i].count);
    EXPECT_EQ(r.Datasets[i].Root, p.commitment.datasets[i].root);
  }
  EXPECT_EQ(r.UploadID(), p.upload_id);
  EXPECT_EQ(r.CatalogSHA256(), p.catalog_sha256);
  // A package run is given no deal id, so the report has none; the delivery run below must hand
  // back the one it was given.
  EXPECT_EQ(r.DealID(), "");

  // The delivery is made from the same package, so the top root computed from it must equal the
  // one in the predicate read above.
  MakeDelivery("pkg", "dlv");
  Report d;
  s = VerifyDelivery(Context::Background(), Path("dlv"), buyer_, SignPublic(seller_), kDeal, "", &d);
  ASSERT_TRUE(s.has_value()) << json::Write(d);
  EXPECT_EQ(Ids(d), deliveryChecks());
  EXPECT_EQ(d.ComputedTopRoot, p.commitment.top_root);
  EXPECT_EQ(d.DealID(), kDeal);
}

// Each row changes one file of a sound package and names exactly the checks
// that must fail; every other check must still run and pass.
struct Tamper {
  const char* name;
  // This alone makes the change; `name` and `why` only label a failing row in the trace. The
  // fixture comes in as an argument, so the rows need no captures.
  std::function<void(VerifyTest*)> apply;
  std::set<std::string> fails;
  const char* why;
};

TEST_F(VerifyTest, TamperedPackageFailsExactlyTheChecksThatNeedTheFile) {
  // The checks that need the decrypted bundle. They fail together whenever data.sealed cannot be
  // decrypted to its end.
  const std::set<std::string> kData = {"decrypt",      "bundle_header",  "dataset_roots",
                                       "top_root",     "dataset_counts", "samples_in_data"};
  // Both sets are taken by value, so the union is built in a copy and the constants stay as they
  // are for later rows.
  auto with = [](std::set<std::string> a, std::set<std::string> b) {
    a.insert(b.begin(), b.end());
    return a;
  };
  // What fails when no data key is obtained: the two key checks and the six on the data.
  // "ciphertext_digest" is left out on purpose, since hashing the sealed file needs no key.
  const std::set<std::string> kUnwrapOn = with({"unwrap", "key_commit"}, kData);
  const std::vector<Tamper> rows = {
      {"catalog.json", [](VerifyTest* t) { t->Write("pkg/catalog.json", t->Content("pkg/catalog.json") + " "); },
       {"seller_signature", "consent_binding"}, "a byte more: the digest no longer matches, the records still agree"},
      {"catalog.json", [](VerifyTest* t) { t->Write("pkg/catalog.json", t->Content("pkg/catalog.json").substr(0, 100)); },
       {"seller_signature", "consent_binding", "dataset_counts", "samples_in_data"},
       "truncated: no catalog, so no counts and no sample datasets"},
      {"catalog.json", [](VerifyTest* t) { std::filesystem::remove(t->Path("pkg/catalog.json")); },
       {"seller_signature", "consent_binding", "dataset_counts", "samples_in_data"}, "removed: as truncated"},
      {"catalog.json", [](VerifyTest* t) { t->Write("pkg/catalog.json", t->Content("other/catalog.json")); },
       {"seller_signature", "consent_binding", "dataset_counts", "samples_in_data"},
       "another package's: other dataset ids"},
      {"catalog.json",
       [](VerifyTest* t) {
         // The file must go first, because create_symlink throws when the name already exists. The
         // link's target holds the same bytes, so only the link itself can explain the failures.
         std::filesystem::remove(t->Path("pkg/catalog.json"));
         std::filesystem::create_symlink(t->Path("pkg-copy/catalog.json"), t->Path("pkg/catalog.json"));
       },
       {"seller_signature", "consent_binding", "dataset_counts", "samples_in_data"},
       "a link to identical bytes counts as missing"},
      {"catalog.dsse.json",
       [](VerifyTest* t) {
         std::string b = t->Content("pkg/catalog.dsse.json");
         // The marker is 7 characters long, so adding 8 lands on the second character of the
         // signature. An 'A' becomes 'B' and anything else becomes 'A', so the character always
         // changes and stays within the base64 alphabet.
         size_t at = b.find("\"sig\":\"") + 8;
         b[at] = b[at] == 'A' ? 'B' : 'A';
         t->Write("pkg/catalog.dsse.json", b);
       },
       with({"seller_signature", "consent_binding", "ciphertext_digest"}, kUnwrapOn),
       "a bad signature: nothing signed is known, so every check fails"},
      {"catalog.dsse.json", [](VerifyTest* t) { std::filesystem::remove(t->Path("pkg/catalog.dsse.json")); },
       with({"seller_signature", "consent_binding", "ciphertext_digest"}, kUnwrapOn), "removed: as a bad signature"},
      {"catalog.dsse.json",
       [](VerifyTest* t) { t->Write("pkg/catalog.dsse.json", t->Content("other/catalog.dsse.json")); },
       with({"seller_signature", "consent_binding", "ciphertext_digest"}, kUnwrapOn),
       "another package's, same seller: signed, but binds nothing of this folder"},
      {"consent.txt", [](VerifyTest* t) { t->Write("pkg/consent.txt", std::string(kConsentText) + "!"); },
       {"consent_binding"}, "changed text"},
      {"consent.txt", [](VerifyTest* t) { std::filesystem::remove(t->Path("pkg/consent.txt")); }, {"consent_binding"},
       "removed"},
      {"consent.dsse.json",
       [](VerifyTest* t) { t->Write("pkg/consent.dsse.json", t->Content("pkg/consent.dsse.json").substr(0, 40)); },
       {"consent_binding"}, "truncated"},
      {"consent.dsse.json",
       [](VerifyTest* t) { t->Write("pkg/consent.dsse.json", t->Content("other/consent.dsse.json")); },
       {"consent_binding"}, "another package's: another upload id"},
      {"wrapped-self.json",
       [](VerifyTest* t) {
         std::string b = t->Content("pkg/wrapped-self.json");
         // Here the marker has 6 characters, so this is the first character of the value. The
         // replacement is valid in hex as well as in base64, so the text stays well formed and
         // only the value differs.
         size_t at = b.find("\"ct\":\"") + 6;
         b[at] = b[at] == 'a' ? 'b' : 'a';
         t->Write("pkg/wrapped-self.json", b);
       },
       kUnwrapOn, "a changed wrapped key does not open; the digest pass still runs"},
      {"wrapped-self.json", [](VerifyTest* t) { std::filesystem::remove(t->Path("pkg/wrapped-self.json")); }, kUnwrapOn,
       "removed"},
      {"wrapped-self.json",
       [](VerifyTest* t) { t->Write("pkg/wrapped-self.json", t->Content("other/wrapped-self.json")); }, kUnwrapOn,
       "another package's: bound to another upload"},
      {"samples.jsonl",
       [](VerifyTest* t) {
         std::string b = t->Content("pkg/samples.jsonl");
         t->Write("pkg/samples.jsonl", b.substr(0, b.size() - 1));
       },
       {"samples_in_data"}, "the last line feed dropped: same lines, another digest"},
      {"samples.jsonl", [](VerifyTest* t) { std::filesystem::remove(t->Path("pkg/samples.jsonl")); },
       {"samples_in_data"}, "removed"},
      {"samples.jsonl", [](VerifyTest* t) { t->Write("pkg/samples.jsonl", t->Content("other/samples.jsonl")); },
       {"samples_in_data"}, "another package's: not under this top root"},
      {"data.sealed",
       [](VerifyTest* t) {
         std::string b = t->Content("pkg/data.sealed");
         // Flips the lowest bit of the middle byte. The size stays the same, so it is the hash and
         // not the length that gives the change away.
         b[b.size() / 2] ^= 1;
         t->Write("pkg/data.sealed", b);
       },
       with({"ciphertext_digest"}, kData), "one bit: the one chunk does not authenticate"},
      {"data.sealed",
       [](VerifyTest* t) {
         std::string b = t->Content("pkg/data.sealed");
         t->Write("pkg/data.sealed", b.substr(0, b.size() - 1));
       },
       with({"ciphertext_digest"}, kData), "truncated"},
      {"data.sealed", [](VerifyTest* t) { std::filesystem::remove(t->Path("pkg/data.sealed")); },
       with({"ciphertext_digest"}, kData), "removed: no decryption"},
      {"data.sealed",
       [](VerifyTest* t) {
         std::filesystem::remove(t->Path("pkg/data.sealed"));
         std::filesystem::create_directory(t->Path("pkg/data.sealed"));
       },
       with({"ciphertext_digest"}, kData), "a folder in its place"},
      {"data.sealed", [](VerifyTest* t) { t->Write("pkg/data.sealed", t->Content("other/data.sealed")); },
       with({"ciphertext_digest"}, kData), "another package's: another data key"},
  };
  // "pkg-copy" is the untouched original from which each row is restored, and "other" is the donor
  // for the swapped files. Making them after the table is fine, since the row functions read files
  // only when the loop calls them.
  MakePackage("pkg-copy");
  MakePackage("other", 2);
  for (const Tamper& row : rows) {
    SCOPED_TRACE(std::string(row.name) + ": " + row.why);
    // Starts from an empty folder rather than overwriting files, because an earlier row may have
    // left a link or a folder under one of the names. remove_all deletes a link itself and not its
    // target, so "pkg-copy" stays intact.
    std::filesystem::remove_all(Path("pkg"));
    std::filesystem::create_directory(Path("pkg"));
    for (const char* f : {"catalog.json", "catalog.dsse.json", "consent.txt", "consent.dsse.json",
                          "wrapped-self.json", "samples.jsonl", "data.sealed"})
      Write(std::string("pkg/") + f, Content(std::string("pkg-copy/") + f));
    row.apply(this);
    Report r;
    Status s = VerifyPackage(Context::Background(), Path("pkg"), seller_, "", &r);
    EXPECT_FALSE(s.has_value());
    // The expectation above does not stop the test when it fails, so has_value() is asked first to
    // keep error() from being called on a success.
    EXPECT_TRUE(s.has_value() || s.error().Is(kErrVerificationFailed));
    EXPECT_EQ(r.Result, "failed");
    // The full list must be there even when nearly all checks fail: a failing check is recorded,
    // and the ones after it are too.
    EXPECT_EQ(Ids(r), kPackageChecks);
    EXPECT_EQ(Failed(r), row.fails);
  }
}

TEST_F(VerifyTest, TamperedDeliveryFailsExactlyTheChecksThatNeedTheFile) {
  MakePackage("pkg");
  MakeDelivery("pkg", "good");
  const std::set<std::string> kUnwrapOn = {"unwrap",        "key_commit", "decrypt",        "bundle_header",
                                           "dataset_roots", "top_root",   "dataset_counts", "samples_in_data"};
  struct Row {
    const char* file;
    std::function<void(VerifyTest*)> apply;
    // Handed to the verifier as the trusted deal id, so a row can test a wrong or empty deal
    // without touching a file.
    std::string deal;
    std::set<std::string> fails;
    const char* why;
  };
  // `skip` counts from the start of the marker: 8 after the 7-character signature marker hits the
  // second character of the value, 6 after the 6-character one hits the first. The marker must
  // occur in the file, as the search result is used unchecked.
  auto flip = [](VerifyTest* t, const std::string& rel, const std::string& marker, size_t skip) {
    std::string b = t->Content(rel);
    size_t at = b.find(marker) + skip;
    b[at] = b[at] == 'a' ? 'b' : 'a';
    t->Write(rel, b);
  };
  const std::vector<Row> rows = {
      {"key-release.dsse.json", [&](VerifyTest* t) { flip(t, "dlv/key-release.dsse.json", "\"sig\":\"", 8); }, kDeal,
       {"release_signature"}, "a bad signature: the data key still unwraps and every other check passes"},
      {"key-release.dsse.json", [](VerifyTest* t) { std::filesystem::remove(t->Path("dlv/key-release.dsse.json")); },
       kDeal, {"release_signature"}, "removed"},
      {"wrapped-key.json", [&](VerifyTest* t) { flip(t, "dlv/wrapped-key.json", "\"ct\":\"", 6); }, kDeal,
       [&] {
         // Copies the eight shared ids and adds one, so nine of the twelve checks are expected to
         // fail. "seller_signature", "consent_binding" and "ciphertext_digest" still pass, since
         // they do not depend on the wrapped key or the deal.
         auto s = kUnwrapOn;
         s.insert("release_signature");
         return s;
       }(),
       "changed: its digest is not the released one and it does not open"},
      {"wrapped-key.json",
       [](VerifyTest* t) { t->Write("dlv/wrapped-key.json", t->Content("dlv/wrapped-key.json") + "\n"); }, kDeal,
       {"release_signature"}, "a line feed more: the same key opens, but the release names other bytes"},
      {"(deal id)", [](VerifyTest*) {}, "deal0000000000000000000002", [&] {
         auto s = kUnwrapOn;
         s.insert("release_signature");
         return s;
       }(),
       "another deal: released for another one, and wrapped for it"},
      {"(deal id)", [](VerifyTest*) {}, "", [&] {
         auto s = kUnwrapOn;
         s.insert("release_signature");
         return s;
       }(),
       "no deal id"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.file) + ": " + row.why);
    // The copy below refuses to overwrite existing files, so the folder changed by the previous
    // row has to be gone first.
    std::filesystem::remove_all(Path("dlv"));
    std::filesystem::copy(Path("good"), Path("dlv"));
    row.apply(this);
    Report r;
    Status s = VerifyDelivery(Context::Background(), Path("dlv"), buyer_, SignPublic(seller_), row.deal, "", &r);
    EXPECT_FALSE(s.has_value());
    EXPECT_EQ(Ids(r), deliveryChecks());
    EXPECT_EQ(Failed(r), row.fails);
  }
  // The stranger's key file cannot open the buyer's key, nor is it the buyer.
  Report r;
  EXPECT_FALSE(VerifyDelivery(Context::Background(), Path("good"), stranger_, SignPublic(seller_), kDeal, "", &r));
  auto want = kUnwrapOn;
  want.insert("release_signature");
  EXPECT_EQ(Failed(r), want);
  // A delivery checked against another seller's key proves nothing.
  EXPECT_FALSE(VerifyDelivery(Context::Background(), Path("good"), buyer_, SignPublic(stranger_), kDeal, "", &r));
  // All twelve fail and not just the signature checks, because the other checks are measured
  // against values from the signed catalog statement, which is not accepted under this key.
  EXPECT_EQ(Failed(r), all(deliveryChecks()));
}

TEST_F(VerifyTest, AnotherKeyFileFailsTheSellerAndTheUnwrap) {
  MakePackage("pkg");
  Report r;
  // The seller's signing key with another wrapping key: the statement
  // verifies but names another wrapping key, and the key does not open.
  format::KeyFile other_wrap = KeysFrom(7);
  other_wrap.wrap_priv = stranger_.wrap_priv;
  EXPECT_FALSE(VerifyPackage(Context::Background(), Path("pkg"), other_wrap, "", &r));
  // Ten of the eleven. Only "ciphertext_digest" passes: the statement's signature holds, so its
  // signed digest is known, and comparing it takes no wrapping key.
  EXPECT_EQ(Failed(r), (std::set<std::string>{"seller_signature", "consent_binding", "unwrap", "key_commit",
                                                "decrypt", "bundle_header", "dataset_roots", "top_root",
                                                "dataset_counts", "samples_in_data"}));
  EXPECT_FALSE(VerifyPackage(Context::Background(), Path("pkg"), stranger_, "", &r));
  // The stranger's own signing key is trusted, so nothing signed verifies.
  EXPECT_EQ(Failed(r), all(kPackageChecks));
  format::KeyFile broken = KeysFrom(7);
  // The key bytes are unchanged, but a key file that is not sound yields no trusted signing key,
  // so the outcome is the same as with a stranger's key.
  broken.version = 2;
  EXPECT_FALSE(VerifyPackage(Context::Background(), Path("pkg"), broken, "", &r));
  EXPECT_EQ(Failed(r), all(kPackageChecks));
}

TEST_F(VerifyTest, MissingCatalogStatementFailsAllWithNoRows) {
  MakePackage("pkg");
  MakeDelivery("pkg", "dlv");
  std::filesystem::remove(Path("pkg/catalog.dsse.json"));
  std::filesystem::remove(Path("dlv/catalog.dsse.json"));
  Report r;
  EXPECT_FALSE(VerifyPackage(Context::Background(), Path("pkg"), seller_, "", &r));
  EXPECT_EQ(Failed(r), all(kPackageChecks));
  // The rows come from the signed commitment, so without a verified statement there is nothing to
  // list, not even datasets with a zero count.
  EXPECT_TRUE(r.Datasets.empty());
  EXPECT_EQ(r.ComputedTopRoot, "");
  EXPECT_EQ(r.UploadID(), "");
  EXPECT_EQ(json::Write(r).find("\"datasets\":[]") != std::string::npos, true) << json::Write(r);
  EXPECT_FALSE(VerifyDelivery(Context::Background(), Path("dlv"), buyer_, SignPublic(seller_), kDeal, "", &r));
  // The eleven package checks and "release_signature": with no verified catalog statement the
  // release has no upload to be bound to.
  EXPECT_EQ(Failed(r).size(), 12u);
}

TEST_F(VerifyTest, BundleFaultsFailOnlyTheBundleChecks) {
  MakePackage("pkg");
  const std::string bundle = Plaintext("pkg");
  std::vector<std::string> lines;
  // Cuts the bundle at its line feeds and leaves them out of the pieces. The bundle must end with
  // a line feed: the search has to succeed each time for `at` to move forward.
  for (size_t at = 0; at < bundle.size();) {
    size_t nl = bundle.find('\n', at);
    lines.push_back(bundle.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), 11u);  // header, 3 events and 7 people (in id order)
  // Puts line feeds between the lines and `end` only after the last one, so a caller chooses
  // whether the bundle has a final line feed.
  auto joined = [&](std::vector<std::string> v, const std::string& end) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) out += v[i] + (i + 1 < v.size() ? "\n" : end);
    return out;
  };
  format::CatalogPredicate p = Predicate("pkg");
  const std::string second = p.commitment.datasets[1].dataset_id;
  struct Row {
    std::string bundle;
    std::set<std::string> fails;
    const char* why;
  };
  std::vector<std::string> skip = lines;
  // Element 0 is the header and element 1 the record with index 0, so erasing element 2 leaves a
  // gap after the first record.
  skip.erase(skip.begin() + 2);  // index 1 of the first dataset
  // Keeps the lines that do not mention the second dataset's id. The row using it expects
  // "bundle_header" to pass, so the header must be among the lines kept.
  std::vector<std::string> without_second;
  for (const std::string& l : lines)
    if (l.find(second) == std::string::npos) without_second.push_back(l);
  const std::vector<Row> rows = {
      {joined(lines, "\n"), {}, "resealed unchanged: sound"},
      {joined(lines, ""), {}, "no final line feed"},
      {joined(skip, "\n"), {"dataset_roots", "top_root", "dataset_counts", "samples_in_data"},
       "indexes 0, 2: fails at that line"},
      {joined(without_second, "\n"), {"dataset_roots", "top_root", "dataset_counts", "samples_in_data"},
       "a committed dataset without records"},
      {joined(lines, "\n") + "\n", {"dataset_roots", "top_root", "dataset_counts", "samples_in_data"},
       "an empty line is an invalid record"},
      {"{}\n" + joined(std::vector(lines.begin() + 1, lines.end()), "\n"),
       {"bundle_header", "dataset_roots", "top_root", "dataset_counts", "samples_in_data"}, "no header"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    // No row lists "ciphertext_digest", "key_commit" or "decrypt", so the resealed folder must
    // pass these for whatever bundle it is given. That leaves the bundle's content as the only
    // fault.
    Reseal("pkg", row.bundle);
    Report r;
    Status s = VerifyPackage(Context::Background(), Path("pkg"), seller_, "", &r);
    EXPECT_EQ(s.has_value(), row.fails.empty());
    EXPECT_EQ(Failed(r), row.fails) << json::Write(r);
  }
  // CR LF line ends read as the same lines.
  std::string crlf_bundle;
  for (const std::string& l : lines) crlf_bundle += l + "\r\n";
  Reseal("pkg", crlf_bundle);
  Report r;
  EXPECT_TRUE(VerifyPackage(Context::Background(), Path("pkg"), seller_, "", &r).has_value()) << json::Write(r);
  // The skipped index stops its dataset at one record.
  Reseal("pkg", joined(skip, "\n"));
  EXPECT_FALSE(VerifyPackage(Context::Background(), Path("pkg"), seller_, "", &r));
  // Index 0 was taken, then index 2 came where 1 was due. The scan did not reach the end without a
  // fault, so no top root is reported either.
  EXPECT_EQ(r.Datasets[0].Count, 1);
  EXPECT_EQ(r.ComputedTopRoot, "");
  // Without the second dataset its row has no records and a zero root.
  Reseal("pkg", joined(without_second, "\n"));
  EXPECT_FALSE(VerifyPackage(Context::Background(), Path("pkg"), seller_, "", &r));
  // Rows follow the commitment and not the data, so the missing dataset still has its place at
  // position 1.
  EXPECT_EQ(r.Datasets[1].Count, 0);
  EXPECT_EQ(r.Datasets[1].Root, std::string(64, '0'));
}

TEST_F(VerifyTest, KeyCommitMismatchStillDecrypts) {
  MakePackage("pkg");
  format::CatalogPredicate p = Predicate("pkg");
  // 64 lowercase hex digits have the form of a real commitment, so the statement can still be
  // signed and read, and only the comparison with the data key fails.
  p.seal.key_commit = std::string(64, 'a');
  // Signed again with the seller's own key over the unchanged catalog digest, so
  // "seller_signature" keeps passing and the altered commitment is the single difference.
  auto env = format::SignStatement(*HexDecode(seller_.sign_priv), "catalog.json", p.catalog_sha256,
                                   format::kCatalogPredicateType, p);
  ASSERT_TRUE(env.has_value());
  Write("pkg/catalog.dsse.json", *env);
  Report r;
  EXPECT_FALSE(VerifyPackage(Context::Background(), Path("pkg"), seller_, "", &r));
  EXPECT_EQ(Failed(r), std::set<std::string>{"key_commit"});
}

TEST_F(VerifyTest, OutputIsPublishedOnlyForAVerifiedRun) {
  MakePackage("pkg");
  Report r;
  ASSERT_TRUE(VerifyPackage(Context::Background(), Path("pkg"), seller_, Path("records"), &r).has_value());
  format::CatalogPredicate p = Predicate("pkg");
  // Filled in commitment order but compared with sorted names, so the test relies on the
  // commitment listing its datasets in id order and on each of them having records.
  std::vector<std::string> want;
  for (const auto& dc : p.commitment.datasets) want.push_back(dc.dataset_id + ".jsonl");
  EXPECT_EQ(entries(Path("records")), want);
  struct stat st;
  ASSERT_EQ(::stat(Path("records").c_str(), &st), 0);
  // The mask drops the file type bits. What remains must be access for the owner alone, since the
  // folder holds decrypted records.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Each line is the canonical record of the bundle, in index order.
  std::string bundle = Plaintext("pkg");
  std::string first = Content("records/" + want[0]);
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), p.commitment.datasets[0].count);
  // Looks up the first published line in the decrypted bundle, so the record must have been
  // written byte for byte as it stood there.
  EXPECT_NE(bundle.find(first.substr(0, first.find('\n'))), std::string::npos);
  // rfind with position 0 can match only at the start, so this is a prefix test. It looks in the
  // parent folder of the output, where a leftover staging folder would show.
  for (const std::string& e : entries(root_)) EXPECT_EQ(e.rfind(".verifykit-", 0), std::string::npos) << e;

  // An existing destination: every check passes, the run fails, nothing
  // is written and no staging folder is left.
  Write("taken/keep.txt", "mine");
  EXPECT_FALSE(VerifyPackage(Context::Background(), Path("pkg"), seller_, Path("taken"), &r));
  EXPECT_TRUE(Failed(r).empty());
  EXPECT_EQ(r.Result, "failed");
  EXPECT_EQ(entries(Path("taken")), std::vector<std::string>{"keep.txt"});
  // A failing run leaves no destination and no staging folder.
  Write("pkg/consent.txt", "changed");
  EXPECT_FALSE(VerifyPackage(Context::Background(), Path("pkg"), seller_, Path("fresh"), &r));
  EXPECT_FALSE(Exists("fresh"));
  for (const std::string& e : entries(root_)) EXPECT_EQ(e.rfind(".verifykit-", 0), std::string::npos) << e;
}

// A cancelled run of a sound folder fails, publishes nothing and reports
// only the checks it finished, on the small files: none of the checks it
// could not finish on the data is told failed.
TEST_F(VerifyTest, CancelledRunFailsWithoutFailingTheChecksItCutShort) {
  MakePackage("pkg");
  MakeDelivery("pkg", "dlv");
  Context ctx = Context::Background().WithCancel();
  // Cancelled before the run starts, so the result does not depend on how far a run gets before it
  // notices.
  ctx.Cancel();
  Report r;
  EXPECT_FALSE(VerifyPackage(ctx, Path("pkg"), seller_, Path("records"), &r));
  EXPECT_EQ(r.Result, "failed");
  // Seven of the eleven are left out, and not simply the tail: "ciphertext_digest" belongs between
  // "consent_binding" and "unwrap" but needs data.sealed, so it is missing from the middle.
  EXPECT_EQ(Ids(r), (std::vector<std::string>{"seller_signature", "consent_binding", "unwrap", "key_commit"}));
  EXPECT_TRUE(Failed(r).empty());
  EXPECT_FALSE(Exists("records"));

  EXPECT_FALSE(VerifyDelivery(ctx, Path("dlv"), buyer_, SignPublic(seller_), kDeal, Path("records"), &r));
  EXPECT_EQ(Ids(r), (std::vector<std::string>{"seller_signature", "consent_binding", "release_signature", "unwrap",
                                              "key_commit"}));
  EXPECT_TRUE(Failed(r).empty());
  EXPECT_FALSE(Exists("records"));

  // A check that fails on a small file is finished, and told so.
  Write("pkg/consent.txt", "changed");
  EXPECT_FALSE(VerifyPackage(ctx, Path("pkg"), seller_, "", &r));
  EXPECT_EQ(Failed(r), std::set<std::string>{"consent_binding"});
}

TEST_F(VerifyTest, FileLimitsAreExact) {
  MakePackage("pkg");
  // consent.txt of exactly 262,144 bytes is read (and fails only its
  // digest); one more byte makes it unreadable. Both fail the same check,
  // so the limit shows in the reader itself.
  int dir = ::open(Path("pkg").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  // 4194304 is 4 * 1024 * 1024, the limit passed to the reader. A file of just that size must be
  // read, and the one with a byte more must be refused, not cut short.
  Write("pkg/big", std::string(4194304, 'x'));
  EXPECT_TRUE(detail::readFile(dir, "big", 4194304).has_value());
  Write("pkg/big", std::string(4194305, 'x'));
  EXPECT_FALSE(detail::readFile(dir, "big", 4194304).has_value());
  ::mkfifo(Path("pkg/fifo").c_str(), 0600);
  // An ordinary blocking open of a FIFO without a writer would wait forever, so this line also
  // requires the reader to return at once.
  EXPECT_FALSE(detail::readFile(dir, "fifo", 10).has_value());
  // The target is a regular file that can be read, so a refusal can only come from the link at the
  // name itself.
  std::filesystem::create_symlink(Path("pkg/catalog.json"), Path("pkg/link"));
  auto linked = detail::readFile(dir, "link", 4194304);
  // Fatal, because the next line calls error(), which needs a failed result.
  ASSERT_FALSE(linked.has_value());
  EXPECT_TRUE(linked.error().Is(kErrLinkOrDirectory));
  ::close(dir);
}

}  // namespace
}  // namespace vemra::verifykit::testing
