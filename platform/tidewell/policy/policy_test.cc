/*
 * Tests the attestation's exact text, its rules one at a time, its registration with format, and
 * the round trip from signing to verifying. Most cases start from the valid record made by good()
 * and change a copy. Registration is process-wide state that cannot be undone, so the tests that
 * need an unregistered type do their work in a child process and report through its exit code.
 */
#include "platform/tidewell/policy/policy.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/tidewell/format/format.h"

namespace vemra::policy {
namespace {

// Layout of the 64-byte key: the 32-byte seed, then the public key derived from it. That is why
// the tests take substr(32) as the public half. Another fill byte gives an unrelated key pair.
std::string signingKey(char fill = 7) {
  std::string seed(format::kEd25519SeedSize, fill);
  return seed + *format::Ed25519PublicKey(seed);
}

// A record that passes every rule; the upload id is ten digits plus the sixteen letters a to p,
// the required 26 characters.
Predicate good() {
  Predicate p{.upload_id = "0123456789abcdefghijklmnop",
              .catalog_sha256 = std::string(64, 'a'),
              .policy_version = std::string(kPolicyVersion),
              .category = "marketing",
              .sensitive = {},
              .exclusivity = "non_exclusive",
              .brokerage_requested = false,
              .statements = RequiredStatements(),
              .text_sha256 = "",
              .attested_at = 1700000000};
  // The digest can be filled in last because the text does not contain it. A test that later edits
  // a rendered field has to compute it again before Validate can pass.
  p.text_sha256 = Sha256Hex(AttestationText(p));
  return p;
}

TEST(PolicyTest, TextOfPlainRecord) {
  // The whole text is compared byte for byte because its digest is what gets signed; even the
  // space left after "Sensitive:" by an empty list counts.
  EXPECT_EQ(AttestationText(good()),
            "Fernhollow seller rights attestation (vemra-qx-policy-v1)\n"
            "1. I hold the rights to license this data.\n"
            "2. The people in this data consented or another lawful basis exists for this sale.\n"
            "3. This data contains no children's data.\n"
            "4. This data contains no government IDs.\n"
            "5. This data contains no credentials or secrets.\n"
            "6. This data contains no financial account data.\n"
            "7. Every health, biometric or geolocation element is disclosed below.\n"
            "Category: marketing\n"
            "Sensitive: \n"
            "Non-exclusive: may be sold to several buyers; a buyer may bid for exclusivity\n"
            "Brokerage requested: false\n");
  // AttestationText checks nothing, so this record may keep the digest of the plain text; only the
  // rendering is looked at here.
  Predicate p = good();
  p.exclusivity = "exclusive";
  p.brokerage_requested = true;
  p.category = "health";
  p.sensitive = {"biometric", "health"};
  std::string t = AttestationText(p);
  // The leading newline pins the match to the start of a line, and the single search string also
  // fixes the order of the three lines.
  EXPECT_NE(t.find("\nSensitive: biometric, health\nExclusive: delisted after the first sale\n"
                   "Brokerage requested: true\n"),
            std::string::npos);
  EXPECT_EQ(kPredicateType, "https://fernhollow.example/tidewell/policy/rights-attestation/v1");
}

TEST(PolicyTest, ValidationRules) {
  struct Case {
    const char* why;
    std::function<void(Predicate&)> edit;
    bool ok;
  };
  // Rows sit on both sides of a rule where they can: time 0 passes and -1 fails, 'a' is a hex
  // digit and 'g' is not. The refused categories fail simply by being absent from the allowed
  // table, and "Marketing" fails because the comparison is case-sensitive.
  std::vector<Case> cases = {
      {"the plain record", [](Predicate&) {}, true},
      {"health listed as sensitive", [](Predicate& p) { p.category = "health"; p.sensitive = {"health"}; }, true},
      {"health category not disclosed", [](Predicate& p) { p.category = "health"; }, false},
      {"geolocation category disclosed among others",
       [](Predicate& p) { p.category = "geolocation"; p.sensitive = {"biometric", "geolocation"}; }, true},
      {"sensitive not ascending", [](Predicate& p) { p.sensitive = {"health", "biometric"}; }, false},
      {"sensitive ascending", [](Predicate& p) { p.sensitive = {"biometric", "health"}; }, true},
      {"sensitive repeated", [](Predicate& p) { p.sensitive = {"health", "health"}; }, false},
      {"unknown sensitive kind", [](Predicate& p) { p.sensitive = {"finance"}; }, false},
      {"children refused", [](Predicate& p) { p.category = "children"; }, false},
      {"government ids refused", [](Predicate& p) { p.category = "government_id"; }, false},
      {"credentials refused", [](Predicate& p) { p.category = "credentials_secrets"; }, false},
      {"financial accounts refused", [](Predicate& p) { p.category = "financial_account"; }, false},
      {"category outside the table", [](Predicate& p) { p.category = "Marketing"; }, false},
      {"codes reordered", [](Predicate& p) { std::swap(p.statements[0], p.statements[1]); }, false},
      {"six codes", [](Predicate& p) { p.statements.pop_back(); }, false},
      {"codes absent", [](Predicate& p) { p.statements.clear(); }, false},
      {"exclusivity shared", [](Predicate& p) { p.exclusivity = "shared"; }, false},
      {"exclusive", [](Predicate& p) { p.exclusivity = "exclusive"; }, true},
      {"upload id 25 characters", [](Predicate& p) { p.upload_id.pop_back(); }, false},
      {"upload id upper case", [](Predicate& p) { p.upload_id[0] = 'A'; }, false},
      {"catalog digest upper hex", [](Predicate& p) { p.catalog_sha256[3] = 'A'; }, false},
      {"catalog digest beyond hex", [](Predicate& p) { p.catalog_sha256[3] = 'g'; }, false},
      {"another policy version", [](Predicate& p) { p.policy_version = "vemra-qx-policy-v2"; }, false},
      {"negative time", [](Predicate& p) { p.attested_at = -1; }, false},
      {"time zero", [](Predicate& p) { p.attested_at = 0; }, true},
      {"text digest of another text", [](Predicate& p) { p.text_sha256 = std::string(64, '0'); }, false},
  };
  for (const Case& c : cases) {
    // A fresh record for each row keeps one edit from leaking into the next.
    Predicate p = good();
    c.edit(p);
    // Rules are judged on a record whose digest matches its own text, so
    // each row tests its one rule; the digest row keeps its mismatch.
    if (p.text_sha256 != std::string(64, '0')) p.text_sha256 = Sha256Hex(AttestationText(p));
    Status s = Validate(p);
    EXPECT_EQ(s.has_value(), c.ok) << c.why;
    // A refusal must carry the one shared error, whichever rule was broken.
    if (!s) {
      EXPECT_TRUE(s.error().Is(kErrInvalid)) << c.why;
    }
  }
}

// Registration lasts for the process, so these run in a fresh child (death
// test suites run first, before any other test registers the type).
TEST(PolicyDeathTest, TypeTakenBeforeFirstRegister) {
  // The child first takes the type with a validator that accepts everything, so the single attempt
  // inside Register fails. Signing twice shows that the stored error comes back on later calls
  // too, unchanged from format's own. Exit code 0 needs both the early registration and the two
  // refusals.
  EXPECT_EXIT(
      {
        auto ok = [](std::string_view) -> Status { return Ok(); };
        bool taken = format::RegisterExtensionPredicate(kPredicateType, kSubjectName, ok).has_value();
        auto a = SignAttestation(signingKey(), good());
        auto b = SignAttestation(signingKey(), good());
        bool refused = !a && a.error().Is(format::kErrPredicateRegistered) && !b &&
                       b.error().Is(format::kErrPredicateRegistered);
        std::exit(taken && refused ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Signing through format directly must fail while the type is unknown; SignAttestation then
// registers it, and the same process can verify. The exit code tells which half broke: 2 when the
// early signing was accepted, 4 when the later verification failed, 6 for both.
TEST(PolicyDeathTest, UnregisteredTypeRefusedUntilFirstUse) {
  EXPECT_EXIT(
      {
        std::string key = signingKey();
        // A statement of the type signed by format directly, before Register.
        Predicate p = good();
        auto raw = format::SignStatement(key, kSubjectName, p.text_sha256, kPredicateType, p);
        bool before = !raw;
        auto a = SignAttestation(key, p);
        Predicate got;
        auto v = a ? format::VerifyStatement(a->envelope, key.substr(32), kPredicateType, &got)
                   : Result<std::string>(Fail(a.error()));
        if (!v) std::fprintf(stderr, "%s\n", std::string(v.error().text()).c_str());
        bool after = v.has_value();
        std::exit((before ? 0 : 2) + (after ? 0 : 4));
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(PolicyTest, SignedStatementVerifies) {
  std::string key = signingKey();
  std::string pub = key.substr(32);
  Predicate caller = good();
  // A digest that matches nothing shows that signing computes its own, and the check after signing
  // shows that the caller's record is left as it was.
  caller.text_sha256 = "stale";
  auto a = SignAttestation(key, caller);
  ASSERT_TRUE(a.has_value()) << a.error().text();
  EXPECT_EQ(caller.text_sha256, "stale");
  EXPECT_EQ(a->text, AttestationText(caller));

  Predicate got;
  auto digest = format::VerifyStatement(a->envelope, pub, kPredicateType, &got);
  ASSERT_TRUE(digest.has_value()) << digest.error().text();
  // The verified subject digest, the digest inside the decoded record and the hash of the returned
  // text must all agree.
  EXPECT_EQ(*digest, Sha256Hex(a->text));
  EXPECT_EQ(got.text_sha256, Sha256Hex(a->text));
  EXPECT_EQ(got.upload_id, caller.upload_id);
  // The public half of a different seed must not verify this envelope.
  EXPECT_FALSE(format::VerifyStatement(a->envelope, signingKey(8).substr(32), kPredicateType, &got).has_value());

  // A second signing does not register again and gives the same bytes.
  auto again = SignAttestation(key, caller);
  ASSERT_TRUE(again.has_value());
  // Ed25519 signatures are deterministic and the record takes its time from the caller, so equal
  // input gives an equal envelope.
  EXPECT_EQ(again->envelope, a->envelope);
  EXPECT_TRUE(Register().has_value());

  // A rule broken yields no envelope.
  Predicate bad = good();
  // The text renders without trouble for this category; the refusal comes from the rules applied
  // during signing.
  bad.category = "children";
  auto refused = SignAttestation(key, bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(kErrInvalid));
}

TEST(PolicyTest, ConcurrentRegisterAgree) {
  std::vector<std::thread> threads;
  // One int per thread: each writes its own element, so no lock is needed. Elements of
  // vector<bool> may share a byte, and writing them at once would be a data race.
  std::vector<int> ok(8, 0);
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { ok[i] = Register().has_value(); });
  // Joining before the reads makes every thread's write visible here.
  for (auto& t : threads) t.join();
  for (int v : ok) EXPECT_EQ(v, 1);
}

}  // namespace
}  // namespace vemra::policy
