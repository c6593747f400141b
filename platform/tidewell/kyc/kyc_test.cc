/*
 * Signs declarations with fixed keys and checks both the envelope that comes out and the refusals.
 * Each case starts from good(), a declaration that passes every rule, and changes one thing, so a
 * refusal can be traced to that change. The envelope is taken apart layer by layer, from signature
 * to statement to predicate, using the format and training primitives rather than kyc code.
 */
#include "platform/tidewell/kyc/kyc.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/tidewell/format/format.h"
#include "training/training.h"

namespace vemra::kyc {
namespace {

// Builds the 64-byte private form: a seed of 32 equal bytes, then the public half derived from it.
// The same fill gives the same key on each call, and another fill gives an unrelated pair.
std::string signingKey(char fill = 7) {
  std::string seed(format::kEd25519SeedSize, fill);
  return seed + *format::Ed25519PublicKey(seed);
}

// The use case has 22 code points, just above the minimum of 20, so shortening it by three or more
// breaks the cases that expect success.
Declaration good() {
  return {.party = "p-1",
          .legal_name = "Ada Buyer",
          .entity_type = "business",
          .country = "US",
          .subdivision = "",
          .use_case = "fraud model evaluation",
          .doj = AllAffirmed(),
          .text_version = "v1",
          .text_sha256 = Sha256Hex(kDeclarationText),
          .declared_at = 1700000000};
}

// Here n counts units, not bytes: "é" taken 20 times is 40 bytes but 20 code points.
std::string repeat(std::string_view unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(KycTest, BuiltInText) {
  EXPECT_EQ(kDeclarationText.size(), 366u);
  // An edit that kept the length at 366 would still change this digest.
  EXPECT_EQ(Sha256Hex(kDeclarationText), "078a6e81ce2e6f7003f44286e86dc8706308eeb1f217ed349bc2c89d5512617a");
  EXPECT_EQ(kDeclarationPredicateType, "https://fernhollow.example/tidewell/kyc/buyer-declaration/v1");
}

// The envelope verifies over PAE with the buyer's public key and carries the
// statement as specified; format's registry-bound verifier refuses the type.
TEST(KycTest, SignedStatementVerifies) {
  std::string key = signingKey();
  std::string pub = key.substr(32);
  auto env = SignDeclaration(key, kDeclarationText, good());
  ASSERT_TRUE(env.has_value()) << env.error().text();
  // Canonicalising the envelope again changes nothing, so it was already in canonical form.
  EXPECT_EQ(*training::Canonical(*env), *env);

  format::Envelope e;
  ASSERT_TRUE(format::Decode(*env, &e).has_value());
  EXPECT_EQ(e.payloadType, "application/vnd.in-toto+json");
  ASSERT_EQ(e.signatures.size(), 1u);
  EXPECT_EQ(e.signatures[0].keyid, format::KeyID(pub));
  std::string payload = *Base64Decode(e.payload);
  std::string sig = *Base64Decode(e.signatures[0].sig);
  // The signature covers the pre-authentication encoding, which binds the payload type, and not
  // the bare payload.
  EXPECT_TRUE(format::Ed25519Verify(pub, training::PAE(e.payloadType, payload), sig));
  // Another key's public half must fail, which shows that the check above does not pass for just
  // any key.
  EXPECT_FALSE(format::Ed25519Verify(signingKey(8).substr(32), training::PAE(e.payloadType, payload), sig));

  format::Statement st;
  ASSERT_TRUE(format::Decode(payload, &st).has_value());
  EXPECT_EQ(st._type, "https://in-toto.io/Statement/v1");
  ASSERT_EQ(st.subject.size(), 1u);
  EXPECT_EQ(st.subject[0].name, "declaration.txt");
  EXPECT_EQ(st.subject[0].digest.at("sha256"), Sha256Hex(kDeclarationText));
  EXPECT_EQ(st.predicateType, kDeclarationPredicateType);
  Declaration back;
  ASSERT_TRUE(format::Decode(st.predicate.text, &back).has_value());
  // Compared as bytes, so field order and the empty subdivision are covered too, not just the
  // fields read back below.
  EXPECT_EQ(st.predicate.text, *format::Canonical(good()));
  EXPECT_EQ(back.legal_name, "Ada Buyer");
  EXPECT_TRUE(back.doj.acknowledge_28cfr202);

  // Key, signature and expected type all match here, so the refusal comes from the type's absence
  // from the registry.
  EXPECT_FALSE(format::VerifyStatement<Declaration>(*env, pub, kDeclarationPredicateType, &back).has_value());
  // Deterministic: the same inputs give the same bytes.
  EXPECT_EQ(*SignDeclaration(key, kDeclarationText, good()), *env);
}

TEST(KycTest, Rules) {
  struct Case {
    const char* why;
    // Edits the declaration, the text, or neither, in place before signing.
    std::function<void(Declaration&, std::string&)> change;
    bool ok;
  };
  // The length cases sit on both sides of each bound and tell code points from bytes: 2000 of "€"
  // are 6000 bytes and pass, while 10 of "é" are 20 bytes and fail. Cases that change the text
  // leave text_sha256 as it was, so they break the digest rule as well.
  const Case cases[] = {
      {"as filled", [](Declaration&, std::string&) {}, true},
      {"trailing newline on the text", [](Declaration&, std::string& t) { t += "\n"; }, false},
      {"CRLF line ends",
       [](Declaration&, std::string& t) {
         std::string crlf;
         for (char c : t) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
         t = crlf;
       },
       false},
      {"upper-case digest",
       [](Declaration& d, std::string&) {
         // The digest is compared as a string with lowercase hex, so the same value in capitals is
         // refused. The cast matters because toupper is undefined for negative char values.
         for (char& c : d.text_sha256) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
       },
       false},
      {"other version", [](Declaration& d, std::string&) { d.text_version = "v2"; }, false},
      {"use of 19 code points", [](Declaration& d, std::string&) { d.use_case = repeat("a", 19); }, false},
      {"use of 20 code points", [](Declaration& d, std::string&) { d.use_case = repeat("a", 20); }, true},
      {"use of 20 two-byte code points (40 bytes)", [](Declaration& d, std::string&) { d.use_case = repeat("é", 20); },
       true},
      {"use of 10 two-byte code points (20 bytes)", [](Declaration& d, std::string&) { d.use_case = repeat("é", 10); },
       false},
      {"use of 2000 three-byte code points", [](Declaration& d, std::string&) { d.use_case = repeat("€", 2000); },
       true},
      {"use of 2001 code points", [](Declaration& d, std::string&) { d.use_case = repeat("a", 2001); }, false},
      {"invalid UTF-8 bytes count one each",
       [](Declaration& d, std::string&) { d.use_case = repeat("\xff", 19); }, false},
      {"country lower case", [](Declaration& d, std::string&) { d.country = "us"; }, false},
      {"country of three letters", [](Declaration& d, std::string&) { d.country = "USA"; }, false},
      {"country with a digit", [](Declaration& d, std::string&) { d.country = "U1"; }, false},
      {"entity type capitalised", [](Declaration& d, std::string&) { d.entity_type = "Business"; }, false},
      {"individual", [](Declaration& d, std::string&) { d.entity_type = "individual"; }, true},
      {"party of blanks", [](Declaration& d, std::string&) { d.party = "   "; }, false},
      {"legal name of Unicode blanks", [](Declaration& d, std::string&) { d.legal_name = "\u3000\u00a0"; }, false},
      {"not_covered_person false", [](Declaration& d, std::string&) { d.doj.not_covered_person = false; }, false},
      {"not_country_of_concern false", [](Declaration& d, std::string&) { d.doj.not_country_of_concern = false; },
       false},
      {"no_onward_transfer false", [](Declaration& d, std::string&) { d.doj.no_onward_transfer = false; }, false},
      {"acknowledge false", [](Declaration& d, std::string&) { d.doj.acknowledge_28cfr202 = false; }, false},
      {"declared_at 0", [](Declaration& d, std::string&) { d.declared_at = 0; }, false},
      {"declared_at negative", [](Declaration& d, std::string&) { d.declared_at = -5; }, false},
      {"subdivision given", [](Declaration& d, std::string&) { d.subdivision = "CA"; }, true},
  };
  for (const Case& c : cases) {
    // Fresh copies for each row, so one row's change cannot reach the next.
    Declaration d = good();
    std::string text(kDeclarationText);
    c.change(d, text);
    auto got = SignDeclaration(signingKey(), text, d);
    EXPECT_EQ(got.has_value(), c.ok) << c.why;
    // Reads the error only when there is one; an unexpected success has already been reported
    // above.
    if (!c.ok && !got) {
      EXPECT_TRUE(got.error().Is(kErrInvalid)) << c.why;
      // The same text for each broken rule, so a caller cannot learn which one failed.
      EXPECT_EQ(got.error().text(), "kyc: invalid") << c.why;
    }
  }
}

// The first two keys fail the length check before the declaration is judged. The third has the
// right 64 bytes and gets as far as Ed25519Sign, which finds that the public half does not belong
// to the seed; that error is turned into kErrInvalid too.
TEST(KycTest, KeyRefused) {
  std::string key = signingKey();
  const struct {
    const char* why;
    std::string key;
  } cases[] = {
      {"32-byte key", key.substr(0, 32)},
      {"65-byte key", key + "x"},
      {"public half of another seed", key.substr(0, 32) + signingKey(9).substr(32)},
  };
  for (const auto& c : cases) {
    auto got = SignDeclaration(c.key, kDeclarationText, good());
    ASSERT_FALSE(got.has_value()) << c.why;
    EXPECT_TRUE(got.error().Is(kErrInvalid)) << c.why;
  }
}

}  // namespace
}  // namespace vemra::kyc
