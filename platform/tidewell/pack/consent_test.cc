/*
 * Exercises sealed packages through consent, reopening, verification and challenge answers. Apart
 * from the pinned index test, the tests take a package the fixture builds under out/, alter its
 * files, its signed predicate or the call's arguments, and check which error comes back.
 * ConsentTest can sign an altered predicate again, which carries a test past the signature check
 * to the rule it is after, and ChallengeTest inherits that setup. Loops that alter files share one
 * package, so they must restore it before the next case.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/tidewell/commit/commit.h"
#include "platform/tidewell/pack/fixture_test.h"
#include "platform/tidewell/seal/seal.h"

namespace vemra::pack {
namespace {

using testing::PackTest;

// Raised only by the test's own publisher, so finding it in the result shows that
// ConsentWithPublisher handed the publisher's failure back unchanged.
inline constexpr ErrorCode kStop{"publisher stopped"};

class ConsentTest : public PackTest {
 protected:
  // Signs `p` as the package's catalog statement with the package's key.
  void ResignCatalog(const format::CatalogPredicate& p) {
    std::string sign = *HexDecode(keys_.sign_priv);
    auto env = format::SignStatement(sign, "catalog.json", p.catalog_sha256, format::kCatalogPredicateType, p);
    // A failed ASSERT leaves only this helper, not the test that called it; the caller would go on
    // with the old statement still in place.
    ASSERT_TRUE(env.has_value()) << env.error().text();
    std::filesystem::remove(Path("out/catalog.dsse.json"));
    Write("out/catalog.dsse.json", *env);
  }
  // Reads the predicate back from the catalog statement on disk. On failure it records a test
  // failure and returns a default predicate, so the caller keeps running.
  format::CatalogPredicate Signed() {
    auto p = SignedCatalog(Path("out"));
    EXPECT_TRUE(p.has_value());
    return p ? *p : format::CatalogPredicate{};
  }
};

TEST_F(ConsentTest, ConsentThenVerifyThenOpenForUploadAndRelease) {
  Bundle b = ConsentedMixed();
  EXPECT_EQ(Content("out/consent.txt"), testing::kConsentText);
  EXPECT_EQ(b.Predicate.consent_sha256, Sha256Hex(testing::kConsentText));
  ASSERT_TRUE(VerifyLocal(Path("out")).has_value()) << VerifyLocal(Path("out")).error().text();

  auto opened = Open(Context::Background(), Path("out"));
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  // Open takes no key file, so its bundle can be uploaded or answer challenges but cannot sign a
  // new consent.
  EXPECT_TRUE(opened->keys.sign_priv.empty());
  EXPECT_EQ(*format::Canonical(opened->Predicate), *format::Canonical(b.Predicate));
  EXPECT_EQ(opened->state.datasets.size(), b.state.datasets.size());

  // With a catalog statement present, OpenForConsent takes the predicate from it rather than from
  // the sealing record, so the earlier consent digest is still there until a new consent replaces
  // it.
  auto again = OpenForConsent(Path("out"), keys_);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(again->Predicate.consent_sha256, b.Predicate.consent_sha256);
}

// Every changed byte in a package file makes the local check or one of the
// openings refuse.
TEST_F(ConsentTest, EveryChangedByteIsRefused) {
  ConsentedMixed();
  const char* files[] = {"catalog.json",      "samples.jsonl",    "catalog.dsse.json", "consent.dsse.json",
                         "consent.txt",       "data.sealed",      "wrapped-self.json", "work/state.json",
                         ".pack-sealed.json", ".pack-local.json"};
  for (const char* name : files) {
    const std::string rel = std::string("out/") + name;
    const std::string original = Content(rel);
    // Up to 95 bytes the division gives at most 1, so every byte is tried; 1000 bytes give a
    // stride of 20 and 50 positions.
    ASSERT_FALSE(original.empty()) << name;
    // Every byte of the short files; a spread of positions in longer ones.
    const size_t stride = std::max<size_t>(1, original.size() / 48);
    for (size_t at = 0; at < original.size(); at += stride) {
      std::string changed = original;
      // Flipping the lowest bit is sure to change the byte and leaves the length alone, so a
      // refusal cannot come from the file's size.
      changed[at] ^= 0x01;
      Write(rel, changed);
      // The wrapped key's sealed bytes show only to the key: the opening
      // with the key file unwraps them.
      bool refused = !VerifyLocal(Path("out")).has_value() || !Open(Context::Background(), Path("out")).has_value() ||
                     !OpenForConsent(Path("out"), keys_).has_value();
      EXPECT_TRUE(refused) << name << " byte " << at;
    }
    // Put back before the next file is touched, so that each refusal is owed to a single changed
    // byte.
    Write(rel, original);
  }
  EXPECT_TRUE(Open(Context::Background(), Path("out")).has_value()) << "package restored";
}

// Verifying the bundle that Seal returned takes data.sealed's digest from
// Seal's read-back while the file under that name has its stamp; a change
// to the file or another file in its place is read and judged as
// VerifyLocal(dir) judges it, with the same error.
TEST_F(ConsentTest, VerifyingTheSealedBundleRereadsDataSealedOnlyWhenChanged) {
  Bundle b = ConsentedMixed();
  ASSERT_TRUE(b.sealed_read.valid());
  // get() waits until the read-back has finished. The future is a shared one, so the result stays
  // available to the VerifyLocal calls below.
  const std::optional<SealedReadBack> read_back = b.sealed_read.get();
  ASSERT_TRUE(read_back.has_value());
  const std::string sealed = Content("out/data.sealed");
  EXPECT_EQ(read_back->sha256, Sha256Hex(sealed));
  EXPECT_EQ(read_back->sha256, b.Predicate.seal.ciphertext_sha256);
  EXPECT_EQ(read_back->stamp.size, static_cast<int64_t>(sealed.size()));
  EXPECT_TRUE(VerifyLocal(b).has_value());
  // Copies the bundle and gives the copy a future that is already fulfilled with the chosen
  // read-back; b keeps the real one for the later checks.
  auto with = [&b](SealedReadBack rb) {
    Bundle forged = b;
    std::promise<std::optional<SealedReadBack>> given;
    given.set_value(std::move(rb));
    forged.sealed_read = given.get_future().share();
    return forged;
  };
  SealedReadBack other = *read_back;
  // A wrong digest under the true stamp: the file itself is intact, so reading it would pass. The
  // refusal shows that the digest came from the read-back.
  other.sha256 = std::string(64, '0');
  Status taken = VerifyLocal(with(other));
  ASSERT_FALSE(taken.has_value()) << "the read-back's digest is the one checked";
  EXPECT_TRUE(taken.error().Is(kErrCiphertextBinding)) << taken.error().text();
  // With the stamp off by one, the wrong digest must be dropped and the intact file read, so the
  // same forged digest now passes.
  other.stamp.changed_ns += 1;
  EXPECT_TRUE(VerifyLocal(with(other)).has_value()) << "another stamp: the file is read again";

  // Stamps whatever stands under the name now, or gives nothing if the name is free. lstat stamps
  // a link itself and not the file it points to.
  auto stamp = [&]() -> std::optional<FileStamp> {
    struct stat st;
    if (::lstat(Path("out/data.sealed").c_str(), &st) != 0) return std::nullopt;
    return detail::Stamp(st);
  };
  // Same length, different content: only the digest or the stamp can tell this version from the
  // sealed one.
  std::string changed = sealed;
  changed[changed.size() / 2] ^= 0x01;
  struct Case {
    const char* reason;
    std::function<void()> change;
    const ErrorCode* want;  // null: both pass
  };
  // Equal bytes pass whether they were rewritten or renamed into place, since a new stamp only
  // causes a fresh read. The link is refused although its target has equal bytes, because the kind
  // of file is judged too.
  const Case cases[] = {
      {"one byte changed in place", [&] { Write("out/data.sealed", changed); }, &kErrCiphertextBinding},
      {"one byte more", [&] { Write("out/data.sealed", sealed + "x"); }, &kErrCiphertextBinding},
      {"the same bytes written again", [&] { Write("out/data.sealed", sealed); }, nullptr},
      {"a changed copy renamed over it",
       [&] {
         // Written under another name first, so the rename puts a different file under data.sealed
         // instead of changing the old one. The mode is set to 0600 before the move, which leaves
         // the content as the only difference.
         Write("out/copy", changed);
         ::chmod(Path("out/copy").c_str(), 0600);
         std::filesystem::rename(Path("out/copy"), Path("out/data.sealed"));
       },
       &kErrCiphertextBinding},
      {"an equal copy renamed over it",
       [&] {
         Write("out/copy", sealed);
         ::chmod(Path("out/copy").c_str(), 0600);
         std::filesystem::rename(Path("out/copy"), Path("out/data.sealed"));
       },
       nullptr},
      {"removed", [&] { std::filesystem::remove(Path("out/data.sealed")); }, &kErrNotExist},
      {"a link to an equal copy",
       [&] {
         // The target lies outside out/, so the loop's cleanup has to remove it separately.
         Write("copy", sealed);
         std::filesystem::remove(Path("out/data.sealed"));
         std::filesystem::create_symlink(Path("copy"), Path("out/data.sealed"));
       },
       &files::kErrNotPrivate},
  };
  for (const Case& c : cases) {
    c.change();
    const ErrorCode* want = c.want;
    // A change in place within one tick of a coarse file clock keeps the
    // stamp and goes unseen (file systems with fine-grained times after a
    // query never keep it).
    if (std::optional<FileStamp> now = stamp(); now && *now == read_back->stamp) want = nullptr;
    Status by_dir = VerifyLocal(Path("out"));
    Status by_bundle = VerifyLocal(b);
    // Only the check by bundle is judged here. If a changed file kept its stamp, the check by
    // folder still reads the file and may rightly refuse it.
    if (want == nullptr) {
      EXPECT_TRUE(by_bundle.has_value()) << c.reason << ": " << by_bundle.error().text();
    } else {
      ASSERT_FALSE(by_dir.has_value()) << c.reason;
      ASSERT_FALSE(by_bundle.has_value()) << c.reason;
      EXPECT_TRUE(by_dir.error().Is(*want)) << c.reason << ": " << by_dir.error().text();
      // The whole error text is compared, not just the code, so the two ways of verifying must
      // fail at the same point with the same words.
      EXPECT_EQ(by_bundle.error().text(), by_dir.error().text()) << c.reason;
    }
    // The name is cleared before the write, so that after the link case data.sealed becomes a
    // regular file again and the bytes do not go through a leftover link.
    std::filesystem::remove(Path("out/data.sealed"));
    std::filesystem::remove(Path("copy"));
    Write("out/data.sealed", sealed);
    ::chmod(Path("out/data.sealed").c_str(), 0600);
  }
  // The restored file may carry a new stamp. It passes all the same, because a reread finds the
  // digest that was signed.
  EXPECT_TRUE(VerifyLocal(b).has_value());
}

TEST_F(ConsentTest, ReconsentReplacesInOrder) {
  Bundle b = ConsentedMixed();
  std::vector<std::string> order;
  bool statement_gone_first = false;
  Status s = ConsentWithPublisher(&b, "A new text.", testing::kCreatedAt + 120,
                                  [&](const std::string& path, std::string_view bytes) -> Status {
                                    // The first call to the publisher is the earliest moment a
                                    // test can look in from inside. The statement being gone by
                                    // then shows that it was removed before any new file was
                                    // written.
                                    if (order.empty()) statement_gone_first = !Exists("out/catalog.dsse.json");
                                    order.push_back(std::filesystem::path(path).filename());
                                    // Passes on to the real publisher, so the recorded order
                                    // belongs to a consent that truly completes and can be
                                    // verified below.
                                    return ReplaceConsentFile(path, bytes);
                                  });
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_TRUE(statement_gone_first);
  EXPECT_THAT(order, ::testing::ElementsAre("consent.txt", "consent.dsse.json", "catalog.dsse.json"));
  EXPECT_EQ(Content("out/consent.txt"), "A new text.");
  format::CatalogPredicate p = Signed();
  EXPECT_EQ(p.consent_sha256, Sha256Hex("A new text."));
  format::ConsentPredicate c;
  std::string pub = *HexDecode(p.seller_sign_key);
  // VerifyStatement returns the digest of the statement's subject and fills in the predicate. The
  // subject here is the consent text, so the digest must be that of the new text.
  auto digest = format::VerifyStatement(Content("out/consent.dsse.json"), pub, format::kConsentPredicateType, &c);
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(*digest, Sha256Hex("A new text."));
  EXPECT_EQ(c.accepted_at, testing::kCreatedAt + 120);
  EXPECT_TRUE(VerifyLocal(Path("out")).has_value());
  // Files are written under a temporary .consent- name and then renamed, so a name left with that
  // prefix would mean a publish that did not finish its rename.
  for (const auto& e : std::filesystem::directory_iterator(Path("out")))
    EXPECT_FALSE(e.path().filename().string().starts_with(".consent-"));
}

TEST_F(ConsentTest, InterruptedReconsentIsRefusedCleanlyThenRecovers) {
  ConsentedMixed();
  // Stops in turn before the first, second and third file. Stopping at 2 leaves both new consent
  // files in place with no catalog statement, the closest an interrupted consent comes to looking
  // complete.
  for (int stop_at = 0; stop_at < 3; ++stop_at) {
    // The first round opens through the catalog statement. That round leaves the statement
    // removed, so the later rounds open through the sealing record.
    auto opened = OpenForConsent(Path("out"), keys_);
    ASSERT_TRUE(opened.has_value()) << stop_at << ": " << opened.error().text();
    int calls = 0;
    Status s = ConsentWithPublisher(&*opened, "Interrupted text.", testing::kCreatedAt,
                                    [&](const std::string& path, std::string_view bytes) -> Status {
                                      // The count is compared before it goes up: with stop_at 1,
                                      // call 0 publishes consent.txt and call 1 fails in place of
                                      // consent.dsse.json.
                                      if (calls++ == stop_at) return Fail(kStop);
                                      return ReplaceConsentFile(path, bytes);
                                    });
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().Is(kStop));
    EXPECT_FALSE(Exists("out/catalog.dsse.json")) << stop_at;
    Status v = VerifyLocal(Path("out"));
    ASSERT_FALSE(v.has_value());
    // An interrupted package reads as one without a statement, not as one with a bad signature or
    // a mismatched consent.
    EXPECT_TRUE(v.error().Is(kErrNotExist)) << v.error().text();
    auto up = Open(Context::Background(), Path("out"));
    ASSERT_FALSE(up.has_value());
    EXPECT_TRUE(up.error().Is(kErrNotExist));
  }
  // The sealing record reopens it; a complete consent makes it sound again.
  auto opened = OpenForConsent(Path("out"), keys_);
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  // The sealing record may not hold a consent digest, so an empty one here shows that the
  // predicate came from that record and not from an older statement.
  EXPECT_TRUE(opened->Predicate.consent_sha256.empty());
  ASSERT_TRUE(Consent(&*opened, "Final text.", testing::kCreatedAt).has_value());
  EXPECT_TRUE(VerifyLocal(Path("out")).has_value());
  EXPECT_EQ(Content("out/consent.txt"), "Final text.");
}

TEST_F(ConsentTest, ConsentRefusals) {
  Bundle b = SealMixed();
  // The text is trimmed before the test for emptiness, so white space does not count as agreement.
  // The refusal comes before the key is decoded or a file is touched.
  Status s = Consent(&b, " \t\n", testing::kCreatedAt);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(kErrExplicitConsent));
  EXPECT_FALSE(Exists("out/consent.txt"));
  EXPECT_TRUE(Consent(nullptr, "text", 1).error().Is(kErrExplicitConsent));

  // The refused attempt has left the bundle as it was, so the same one can still consent.
  ASSERT_TRUE(Consent(&b, testing::kConsentText, testing::kCreatedAt).has_value());
  auto opened = Open(Context::Background(), Path("out"));
  ASSERT_TRUE(opened.has_value());
  // The bundle from Open has an empty signing key, which fails the length check before anything is
  // signed or removed.
  s = Consent(&*opened, "text", testing::kCreatedAt);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(kErrSigningKeyUnavailable));
}

TEST_F(ConsentTest, OpenForConsentRefusals) {
  Bundle b = SealMixed();
  // No catalog statement exists yet, so the sealing record is read and its signature checked with
  // the public key of the key file given. Another key file therefore fails at the signature.
  auto sealed_other = OpenForConsent(Path("out"), other_keys_);
  ASSERT_FALSE(sealed_other.has_value());
  EXPECT_TRUE(sealed_other.error().Is(kErrLocalSealedSignature)) << sealed_other.error().text();

  format::KeyFile bad = keys_;
  // An Ed25519 signing key is a 32-byte seed followed by its public key, so 64 hex digits are the
  // seed half. Joining halves of two keys gives the right length but a pair that does not match.
  bad.sign_priv = keys_.sign_priv.substr(0, 64) + other_keys_.sign_priv.substr(64);
  auto badkey = OpenForConsent(Path("nowhere"), bad);
  ASSERT_FALSE(badkey.has_value());
  EXPECT_TRUE(badkey.error().Is(kErrInvalidSigningKey)) << "before any file is read";

  auto not_consented = Open(Context::Background(), Path("out"));
  ASSERT_FALSE(not_consented.has_value());
  EXPECT_TRUE(not_consented.error().Is(kErrNotExist));

  ASSERT_TRUE(Consent(&b, testing::kConsentText, testing::kCreatedAt).has_value());
  // The same wrong keys now meet a different error. With a statement on disk the package is
  // verified first, and only then are the key file's public keys compared with those in the
  // predicate.
  auto consented_other = OpenForConsent(Path("out"), other_keys_);
  ASSERT_FALSE(consented_other.has_value());
  EXPECT_TRUE(consented_other.error().Is(kErrConsentKeyIdentity)) << consented_other.error().text();
}

TEST_F(ConsentTest, SealingRecordWithConsentDigestIsRefused) {
  SealMixed();
  SealedLocal sealed;
  ASSERT_TRUE(format::Decode(Content("out/.pack-sealed.json"), &sealed).has_value());
  sealed.predicate.consent_sha256 = Sha256Hex("x");
  std::string sign = *HexDecode(keys_.sign_priv);
  // Signed after the digest was put in, so the signature holds and the check behind it is reached.
  // In the other order the record would be refused for its signature.
  sealed.signature = HexEncode(*format::Ed25519Sign(sign, *SigningBytes(sealed)));
  Write("out/.pack-sealed.json", *format::Canonical(sealed));
  auto opened = OpenForConsent(Path("out"), keys_);
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().Is(kErrLocalSealedConsent));
}

// Where a change would also upset a digest or signature, the case updates the digest and signs
// again, so the binding it names is what refuses. The expected error is compared exactly, because
// another refusal would hide a check that no longer works.
TEST_F(ConsentTest, BindingRefusals) {
  ConsentedMixed();
  const format::CatalogPredicate good = Signed();
  struct Case {
    const char* reason;
    std::function<void()> change;
    const ErrorCode* want;
  };
  const std::string catalog = Content("out/catalog.json");
  const std::string samples = Content("out/samples.jsonl");
  const std::string wrapped = Content("out/wrapped-self.json");
  const std::string consent = Content("out/consent.txt");
  const Case cases[] = {
      {"same catalog, other layout (the digest covers the bytes)",
       [&] { Write("out/catalog.json", json::Indent(catalog)); }, &kErrCatalogBinding},
      // The catalog and predicate rules already refuse datasets out of id
      // order, so the pairing is shown through a count.
      {"committed count not the catalog's record count",
       [&] {
         format::CatalogPredicate p = good;
         p.commitment.datasets[0].count += 1;
         ResignCatalog(p);
       },
       &kErrCommitmentBinding},
      {"top root that the dataset roots do not give",
       [&] {
         format::CatalogPredicate p = good;
         // Well-formed hex of digest length, so it is refused for not following from the dataset
         // roots and not for its shape.
         p.commitment.top_root = std::string(64, 'a');
         ResignCatalog(p);
       },
       &kErrTopRootBinding},
      {"consent text of white space only",
       [&] {
         Write("out/consent.txt", "   ");
         format::CatalogPredicate p = good;
         // The predicate gets the digest of the blank text, so the two agree and a mismatch
         // between them cannot be the reason.
         p.consent_sha256 = Sha256Hex("   ");
         ResignCatalog(p);
       },
       &kErrConsentTextBinding},
      {"wrapped key carrying a deal id",
       [&] {
         format::WrappedKey w;
         ASSERT_TRUE(format::Decode(wrapped, &w).has_value());
         w.deal_id = "0123456789abcdefghijklmnop";
         Write("out/wrapped-self.json", *format::Canonical(w));
       },
       &kErrWrapBinding},
      {"last sample line without its line feed",
       [&] {
         // Drops only the final line feed. The JSON of the last line is still whole, so the reader
         // must insist on the line ending itself.
         std::string cut = samples.substr(0, samples.size() - 1);
         Write("out/samples.jsonl", cut);
         format::CatalogPredicate p = good;
         p.samples_sha256 = Sha256Hex(cut);
         ResignCatalog(p);
       },
       &kErrUnexpectedEof},
      {"a challenge sample among the showcase",
       [&] {
         std::string first = samples.substr(0, samples.find('\n'));
         format::Sample s;
         ASSERT_TRUE(format::Decode(first, &s).has_value());
         s.kind = "challenge";
         // Only the first line is replaced; the rest of the file follows byte for byte, and the
         // count of samples stays the same.
         std::string changed = *format::Canonical(s) + "\n" + samples.substr(samples.find('\n') + 1);
         Write("out/samples.jsonl", changed);
         format::CatalogPredicate p = good;
         p.samples_sha256 = Sha256Hex(changed);
         ResignCatalog(p);
       },
       &kErrExpectedShowcase},
      {"one showcase sample missing",
       [&] {
         std::string changed = samples.substr(samples.find('\n') + 1);
         Write("out/samples.jsonl", changed);
         format::CatalogPredicate p = good;
         p.samples_sha256 = Sha256Hex(changed);
         ResignCatalog(p);
       },
       &kErrShowcaseCount},
      {"a showcase sample repeated",
       [&] {
         // Puts the first line in front of the whole file, so lines a, b, c become a, a, b, c. The
         // repeat has to be reported as such and not as a wrong count.
         std::string changed = samples.substr(0, samples.find('\n') + 1) + samples;
         Write("out/samples.jsonl", changed);
         format::CatalogPredicate p = good;
         p.samples_sha256 = Sha256Hex(changed);
         ResignCatalog(p);
       },
       &kErrDuplicateShowcase},
  };
  // Taken before the loop runs any change. The cases only hold functions, so up to here the
  // package is still the consented one.
  const std::string env = Content("out/catalog.dsse.json");
  for (const Case& c : cases) {
    c.change();
    Status s = VerifyLocal(Path("out"));
    ASSERT_FALSE(s.has_value()) << c.reason;
    EXPECT_TRUE(s.error().Is(*c.want)) << c.reason << ": " << s.error().text();
    // Restores the five files whichever of them the case changed, so that no case inherits the
    // damage of another.
    Write("out/catalog.json", catalog);
    Write("out/samples.jsonl", samples);
    Write("out/wrapped-self.json", wrapped);
    Write("out/consent.txt", consent);
    Write("out/catalog.dsse.json", env);
  }
  EXPECT_TRUE(VerifyLocal(Path("out")).has_value());

  // Without consent required, a white-space consent text passes unnoticed.
  Write("out/consent.txt", "   ");
  // The predicate is passed in and the flag says consent is not required, as in OpenForConsent,
  // which has to work on packages that have no consent yet.
  EXPECT_TRUE(VerifyBindings(Path("out"), false, good).has_value());
}

TEST_F(ConsentTest, SampleChecks) {
  Bundle b = ConsentedMixed();
  std::string first = Content("out/samples.jsonl");
  first = first.substr(0, first.find('\n'));
  format::Sample s;
  ASSERT_TRUE(format::Decode(first, &s).has_value());
  // The untouched sample has to pass first; otherwise the refusals below would show nothing about
  // the changes.
  ASSERT_TRUE(VerifySample(b.Predicate.commitment, s).has_value());
  struct Case {
    const char* reason;
    std::function<void(format::Sample&)> change;
    const ErrorCode* want;
  };
  const Case cases[] = {
      {"unknown kind", [](format::Sample& x) { x.kind = "other"; }, &kErrSampleKind},
      {"dataset count of another package, before any hashing",
       [](format::Sample& x) {
         x.proof.dataset_count += 1;
         // The salt is spoiled as well. Getting the dataset index error and not one about the salt
         // shows which check runs first.
         x.proof.salt = "not hex";
       },
       &kErrSampleDatasetIndex},
      {"negative dataset index", [](format::Sample& x) { x.proof.dataset_index = -1; }, &kErrSampleDatasetIndex},
      {"size not the committed count", [](format::Sample& x) { x.proof.size += 1; }, &kErrSampleDatasetBinding},
      {"record changed", [](format::Sample& x) { x.record->begin()->second = "changed"; }, &commit::kErrTopRootMismatch},
  };
  for (const Case& c : cases) {
    format::Sample x = s;
    c.change(x);
    Status st = VerifySample(b.Predicate.commitment, x);
    ASSERT_FALSE(st.has_value()) << c.reason;
    EXPECT_TRUE(st.error().Is(*c.want)) << c.reason << ": " << st.error().text();
  }
}

// Indexes computed independently of this code for a fixed statement digest
// and nonce.
TEST(ChallengeIndexesTest, PinnedForAFixedNonce) {
  // The expected numbers are written out, so a change to the tag, the separators, the field order
  // or the byte order shows here, even if the challenger's and the answerer's side changed
  // together.
  Digest statement = Sha256("statement");
  std::array<uint8_t, 32> nonce{};
  for (int i = 0; i < 32; ++i) nonce[i] = static_cast<uint8_t>(i);
  // A count of 40 gives five draws, each from 0 to 39.
  EXPECT_EQ(ChallengeIndexes(statement, nonce, "csv-0123456789abcdef0123456789abcdef", 40),
            (std::vector<int64_t>{32, 9, 4, 39, 18}));
  // A dataset smaller than the showcase gets as many draws as it has records, here three, and they
  // need not cover every record: index 1 is missing.
  EXPECT_EQ(ChallengeIndexes(statement, nonce, "tsv-00000000000000000000000000000000", 3),
            (std::vector<int64_t>{0, 2, 2}))
      << "draws are independent: a repeat stays";
  // With one record there is one draw, and any number modulo 1 is 0.
  EXPECT_EQ(ChallengeIndexes(statement, nonce, "json-ffffffffffffffffffffffffffffffff", 1), (std::vector<int64_t>{0}));
}

// Adds nothing to ConsentTest; it gives the challenge tests a suite name of their own.
class ChallengeTest : public ConsentTest {};

TEST_F(ChallengeTest, AnswersVerifyAgainstTheTopRoot) {
  ConsentedMixed();
  auto b = Open(Context::Background(), Path("out"));
  ASSERT_TRUE(b.has_value()) << b.error().text();
  const std::string statement = Content("out/catalog.dsse.json");
  std::array<uint8_t, 32> nonce{};
  nonce.fill(7);
  auto answers = AnswerChallenge(Context::Background(), &*b, nonce, statement);
  ASSERT_TRUE(answers.has_value()) << answers.error().text();

  Digest top{};
  ASSERT_TRUE(HexDecodeInto(b->Predicate.commitment.top_root, top));
  // Walks the flat answer list, which runs dataset by dataset in state order and within each in
  // draw order. Datasets of 40 and 3 records would take positions 0 to 4 and 5 to 7.
  size_t at = 0;
  for (const DatasetState& ds : b->state.datasets) {
    std::vector<int64_t> want = ChallengeIndexes(Sha256(statement), nonce, ds.id, ds.count);
    ASSERT_EQ(want.size(), static_cast<size_t>(std::min<int64_t>(5, ds.count)));
    for (int64_t index : want) {
      ASSERT_LT(at, answers->size());
      const format::Sample& s = (*answers)[at++];
      EXPECT_EQ(s.kind, "challenge");
      EXPECT_EQ(s.proof.dataset_id, ds.id);
      EXPECT_EQ(s.proof.index, index);
      // Uses only the record, its proof and the top root from the predicate, so the check does not
      // rely on the private state of the bundle.
      EXPECT_TRUE(commit::VerifyRecord(*format::Canonical(s.record), top, s.proof).has_value());
    }
  }
  // Catches extra answers after the last expected one, which the loop would not notice.
  EXPECT_EQ(at, answers->size());

  // The same nonce gives the same answers.
  auto again = AnswerChallenge(Context::Background(), &*b, nonce, statement);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *answers);
}

// Builders before this one left the whole bundle in the work folder beside
// records.jsonl as well; nothing reads that copy, so such a package opens
// and answers as it did.
TEST_F(ChallengeTest, WorkFolderWithAnOlderBundleCopyAnswersTheSame) {
  ConsentedMixed();
  const std::string statement = Content("out/catalog.dsse.json");
  std::array<uint8_t, 32> nonce{};
  nonce.fill(9);
  auto b = Open(Context::Background(), Path("out"));
  ASSERT_TRUE(b.has_value()) << b.error().text();
  auto answers = AnswerChallenge(Context::Background(), &*b, nonce, statement);
  ASSERT_TRUE(answers.has_value()) << answers.error().text();

  std::string plain;
  // This must be the data key the fixture seals with, since Decrypt has to succeed for the copy to
  // be a real one.
  const std::string dek(32, '\x22');
  ASSERT_TRUE(seal::Decrypt(StringWriter(&plain), StringReader(Content("out/data.sealed")),
                            std::span<const uint8_t, 32>(U8(dek), 32))
                  .has_value());
  Write("out/work/bundle.jsonl", plain);
  ASSERT_EQ(::chmod(Path("out/work/bundle.jsonl").c_str(), 0600), 0);
  // Opened again after the copy was added, so the answers below come from a bundle that was loaded
  // with the extra file present.
  auto old = Open(Context::Background(), Path("out"));
  ASSERT_TRUE(old.has_value()) << old.error().text();
  EXPECT_TRUE(VerifyLocal(Path("out")).has_value());
  auto again = AnswerChallenge(Context::Background(), &*old, nonce, statement);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(*again, *answers);
}

TEST_F(ChallengeTest, Refusals) {
  ConsentedMixed();
  auto b = Open(Context::Background(), Path("out"));
  ASSERT_TRUE(b.has_value());
  const std::string statement = Content("out/catalog.dsse.json");
  // Lengths just below and just above 32, the only one accepted, and one good nonce for the
  // refusals that have another cause.
  std::vector<uint8_t> n31(31), n33(33), n32(32);
  EXPECT_TRUE(AnswerChallenge(Context::Background(), &*b, n31, statement).error().Is(kErrNonce));
  EXPECT_TRUE(AnswerChallenge(Context::Background(), &*b, n33, statement).error().Is(kErrNonce));
  // A null bundle is caught in the same condition as the nonce length, so it gives the nonce error
  // although this nonce is good.
  EXPECT_TRUE(AnswerChallenge(Context::Background(), nullptr, n32, statement).error().Is(kErrNonce));
  EXPECT_TRUE(AnswerChallenge(Context::Background(), &*b, n32, statement + "\n").error().Is(kErrStatementMismatch));

  // The bundle was opened before the folder went, so its state is still in memory. Answering has
  // to go back to the disk, and the loss shows as a missing file.
  std::filesystem::remove_all(Path("out/work"));
  auto gone = AnswerChallenge(Context::Background(), &*b, n32, statement);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Is(kErrNotExist)) << gone.error().text();
}

// Opening and answering read data.sealed whole; a cancelled context stops
// them with its error, and the package still opens and answers after.
TEST_F(ChallengeTest, CancelledContextStopsOpeningAndAnswering) {
  ConsentedMixed();
  const std::string statement = Content("out/catalog.dsse.json");
  std::vector<uint8_t> nonce(32, 5);
  Context cancelled = Context::Background().WithCancel();
  // Cancelled before the first call, so the outcome does not depend on timing.
  cancelled.Cancel();
  auto refused = Open(cancelled, Path("out"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(kErrCanceled)) << refused.error().text();

  auto b = Open(Context::Background(), Path("out"));
  ASSERT_TRUE(b.has_value()) << b.error().text();
  auto stopped = AnswerChallenge(cancelled, &*b, nonce, statement);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().Is(kErrCanceled)) << stopped.error().text();
  // The same bundle is used again: the stopped call must not have left anything behind in it that
  // spoils a later answer.
  EXPECT_TRUE(AnswerChallenge(Context::Background(), &*b, nonce, statement).has_value());
}

}  // namespace
}  // namespace vemra::pack
