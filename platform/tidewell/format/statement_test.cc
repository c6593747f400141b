/*
 * Exercises signing and verification of statements and the registry of extension predicate types.
 * Positive tests sign with SignStatement and read back with VerifyStatement; refusal tests build
 * envelopes by hand, since SignStatement would not produce the broken ones. Rows are spoiled
 * either before or after signing, which decides whether the signature check or a later check must
 * catch them. The registry tests share one map that lives as long as the process and from which
 * nothing is removed, so each test needs type names of its own.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "platform/tidewell/format/fixtures_test.h"
#include "platform/tidewell/format/format.h"
#include "training/training.h"

namespace vemra::format {
namespace {

using testing::Hex64;

// The seed and the public key are 32 bytes each, which makes the signing key 64 bytes long.
struct Keys {
  std::string seed, pub, sign;  // sign = seed || pub
};
// A seed of one repeated byte gives the same key in every run, so a failure can be reproduced.
Keys keysFrom(char fill) {
  Keys k;
  k.seed = std::string(32, fill);
  k.pub = Ed25519PublicKey(k.seed).value();
  k.sign = k.seed + k.pub;
  return k;
}
// The usual signer. The static is built on first use, exactly once even if threads race to it.
const Keys& alice() {
  static const Keys k = keysFrom('\x11');
  return k;
}
// The second key, for cases where the signer and the expected key must differ.
const Keys& bob() {
  static const Keys k = keysFrom('\x22');
  return k;
}

std::string errorText(const Status& s) { return s ? std::string("ok") : s.error().text(); }
// Drops the value of a Result, so signing and verification can be compared with the same expected
// texts as a plain Status.
template <class T>
std::string errorText(const Result<T>& r) {
  return r ? std::string("ok") : r.error().text();
}

// An envelope written by hand around `payload`, signed by `k` over the PAE of
// `payload_type`; the pieces are left to the caller to spoil.
Envelope envelopeAround(std::string_view payload, const Keys& k,
                        std::string_view payload_type = kEnvelopePayloadType) {
  // The payload is taken as it comes, with no check of its JSON or its rules, so tests can put a
  // valid signature on text that SignStatement would refuse.
  Envelope e;
  e.payloadType = std::string(payload_type);
  e.payload = Base64Encode(payload);
  // The signature covers the raw payload bytes, not their base64 form, just as the verifier checks
  // them after decoding.
  e.signatures.push_back(
      Signature{KeyID(k.pub), Base64Encode(Ed25519Sign(k.sign, training::PAE(payload_type, payload)).value())});
  return e;
}

// A failure is recorded and the empty text returned, because gtest's ASSERT macros cannot be used
// in a function that returns a value. The error is read only when the expectation fails.
std::string canon(const auto& record) {
  Result<std::string> c = Canonical(record);
  EXPECT_TRUE(c) << c.error().text();
  return c.value_or("");
}

// A statement that passes every check, as the base for single edits. The subject name has to be
// "consent.txt", the name the built-in table fixes for this type.
Statement consentStatement() {
  Statement s;
  s._type = std::string(kStatementType);
  s.subject.push_back(Subject{"consent.txt", {{"sha256", Hex64('d')}}});
  s.predicateType = std::string(kConsentPredicateType);
  // The predicate is carried as JSON text, so tests can also edit it as text.
  s.predicate.text = canon(testing::ValidConsentPredicate());
  return s;
}

// ---------------------------------------------------------------------------
// Round trips
// ---------------------------------------------------------------------------

template <class T>
void roundTrip(std::string_view type, std::string_view subject, const T& predicate) {
  // Puts the predicate type into failure messages, as the same assertions run for several types.
  SCOPED_TRACE(std::string(type));
  const std::string digest = Hex64('e');
  Result<std::string> env = SignStatement(alice().sign, subject, digest, type, predicate);
  ASSERT_TRUE(env) << env.error().text();
  // The same inputs must give the same bytes, so neither the signature nor the JSON around it may
  // hold anything random or taken from the clock.
  Result<std::string> again = SignStatement(alice().sign, subject, digest, type, predicate);
  ASSERT_TRUE(again);
  EXPECT_EQ(*env, *again) << "Ed25519 signing is deterministic";
  EXPECT_EQ(training::Canonical(*env).value(), *env) << "the envelope is canonical";

  T got{};
  Result<std::string> sha = VerifyStatement(*env, alice().pub, type, &got);
  ASSERT_TRUE(sha) << sha.error().text();
  EXPECT_EQ(*sha, digest);
  // Compares what came out of the envelope with what went in, by canonical text.
  EXPECT_EQ(canon(got), canon(predicate));

  // The exact shape of the envelope and the statement.
  Envelope e;
  ASSERT_TRUE(Decode(*env, &e));
  // Canonical JSON sorts its keys, so payload comes before payloadType and signatures. The start
  // and the end are checked separately, with the long base64 text between them.
  EXPECT_TRUE(env->starts_with("{\"payload\":\""));
  EXPECT_TRUE(env->ends_with("\",\"payloadType\":\"application/vnd.in-toto+json\",\"signatures\":[{\"keyid\":\"" +
                             KeyID(alice().pub) + "\",\"sig\":\"" + e.signatures[0].sig + "\"}]}"));
  // 64 signature bytes fill 21 groups of three with one byte left over, so base64 needs 22 groups
  // of four characters: 88, padding included.
  EXPECT_EQ(e.signatures[0].sig.size(), 88u);
  const std::string statement = Base64Decode(e.payload).value();
  // The predicate sits in the statement as a JSON object, not as a quoted string. Keys are sorted
  // at each level, which puts _type first and digest before name.
  EXPECT_EQ(statement, "{\"_type\":\"https://in-toto.io/Statement/v1\",\"predicate\":" + canon(predicate) +
                           ",\"predicateType\":\"" + std::string(type) + "\",\"subject\":[{\"digest\":{\"sha256\":\"" +
                           digest + "\"},\"name\":\"" + std::string(subject) + "\"}]}");
}

// Catalog and verification share the subject name "catalog.json", so the name alone does not tell
// the types apart; the predicate type has to be checked as well.
TEST(Statement, RoundTripEveryBuiltInType) {
  roundTrip(kCatalogPredicateType, "catalog.json", testing::ValidCatalogPredicate());
  roundTrip(kConsentPredicateType, "consent.txt", testing::ValidConsentPredicate());
  roundTrip(kKeyReleasePredicateType, "wrapped-key.json", testing::ValidKeyReleasePredicate());
  roundTrip(kVerificationPredicateType, "catalog.json", testing::ValidVerificationPredicate());
}

// These texts are part of what is signed, and the verifier compares them exactly. Changing a
// constant would make statements signed under the old text fail their binding check.
TEST(Statement, PredicateTypesShareOneDomain) {
  EXPECT_EQ(kCatalogPredicateType, "https://" + std::string(kMarketplaceDomain) + "/tidewell/catalog/v1");
  EXPECT_EQ(kConsentPredicateType, "https://" + std::string(kMarketplaceDomain) + "/tidewell/consent/v1");
  EXPECT_EQ(kKeyReleasePredicateType, "https://" + std::string(kMarketplaceDomain) + "/tidewell/key-release/v1");
  EXPECT_EQ(kVerificationPredicateType, "https://" + std::string(kMarketplaceDomain) + "/tidewell/verification/v1");
  // The template puts its argument between "/tidewell/" and "/v1", so types without a constant of
  // their own get the same form.
  EXPECT_EQ(kPredicateType<"policy/rights-attestation">,
            "https://" + std::string(kMarketplaceDomain) + "/tidewell/policy/rights-attestation/v1");
}

TEST(Statement, SignsWithTheRfc8032Key) {
  // TEST 1 of RFC 8032: the envelope names the key and verifies under it.
  const std::string seed = HexDecode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60").value();
  const std::string pub = HexDecode("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a").value();
  const ConsentPredicate p = testing::ValidConsentPredicate();
  // Signing derives the public key from the seed and compares it with the second half, so this
  // call succeeds only if the derivation agrees with the published pair.
  Result<std::string> env = SignStatement(seed + pub, "consent.txt", Hex64('0'), kConsentPredicateType, p);
  ASSERT_TRUE(env) << env.error().text();
  EXPECT_EQ(*env, SignStatement(seed + pub, "consent.txt", Hex64('0'), kConsentPredicateType, p).value());
  Envelope e;
  ASSERT_TRUE(Decode(*env, &e));
  // The literal pins the key id independently of the code, while the next check shows how it comes
  // about: SHA-256 over the 32 raw key bytes, not over their hex text.
  EXPECT_EQ(e.signatures[0].keyid, "21fe31dfa154a261626bf854046fd2271b7bed4b6abe45aa58877ef47f9721b9");
  EXPECT_EQ(e.signatures[0].keyid, Sha256Hex(pub));
  ConsentPredicate got;
  EXPECT_EQ(errorText(VerifyStatement(*env, pub, kConsentPredicateType, &got)), "ok");
}

// ---------------------------------------------------------------------------
// Signing
// ---------------------------------------------------------------------------

TEST(Statement, SignRefusals) {
  const ConsentPredicate good = testing::ValidConsentPredicate();
  std::string wrong_half = alice().sign;
  // Byte 40 lies in the public half, which covers bytes 32 to 63. The seed and the length stay
  // right, so only the comparison with the derived key can refuse it.
  wrong_half[40] ^= 1;
  struct Row {
    const char* why;
    std::string key, subject, sha, type;
    ConsentPredicate predicate;
    const char* want;
  };
  const std::string t(kConsentPredicateType);
  ConsentPredicate bad_purpose = good;
  // Breaks a rule of the consent record and nothing else, so it decodes well and is refused by its
  // validator.
  bad_purpose.purpose = "marketplace-listing";
  const char* inputs = "tidewell: invalid signing inputs";
  // Signing gives one text for a bad key, subject, digest or type. The final row pairs a short key
  // with a refused predicate to show that the inputs are judged first.
  const Row rows[] = {
      {"63-byte key", alice().sign.substr(0, 63), "consent.txt", Hex64('1'), t, good, inputs},
      {"65-byte key", alice().sign + "x", "consent.txt", Hex64('1'), t, good, inputs},
      {"public half of another key", alice().seed + bob().pub, "consent.txt", Hex64('1'), t, good, inputs},
      {"public half one bit off", wrong_half, "consent.txt", Hex64('1'), t, good, inputs},
      {"subject of another type", alice().sign, "catalog.json", Hex64('1'), t, good, inputs},
      {"subject in another case", alice().sign, "Consent.txt", Hex64('1'), t, good, inputs},
      {"upper-case digest", alice().sign, "consent.txt", Hex64('A'), t, good, inputs},
      {"63-character digest", alice().sign, "consent.txt", Hex64('1').substr(1), t, good, inputs},
      {"unregistered type", alice().sign, "consent.txt", Hex64('1'), "https://example.org/none/v1", good, inputs},
      {"the buyer declaration is never registered", alice().sign, "declaration.txt", Hex64('1'),
       std::string(kPredicateType<"kyc/buyer-declaration">), good, inputs},
      {"predicate its own rules refuse", alice().sign, "consent.txt", Hex64('1'), t, bad_purpose,
       "tidewell: invalid consent"},
      {"inputs are judged before the predicate", alice().sign.substr(1), "consent.txt", Hex64('1'), t, bad_purpose,
       inputs},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(errorText(SignStatement(r.key, r.subject, r.sha, r.type, r.predicate)), r.want) << r.why;
  }
  // A record of another predicate type fails the type's strict decoding.
  EXPECT_EQ(errorText(SignStatement(alice().sign, "catalog.json", Hex64('1'), kCatalogPredicateType, good)),
            "tidewell: invalid unknown field accepted_at");
}

TEST(Statement, StatementSizeLimit) {
  // The detector version pads the statement to exactly the limit.
  CatalogPredicate p = testing::ValidCatalogPredicate();
  // Captures p by reference, so each call measures the record as it stands then. Zero stands for a
  // failed signing, which no real statement size can equal.
  auto statementSize = [&]() -> size_t {
    Result<std::string> env = SignStatement(alice().sign, "catalog.json", Hex64('1'), kCatalogPredicateType, p);
    if (!env) return 0;
    Envelope e;
    EXPECT_TRUE(Decode(*env, &e));
    // The limit applies to the statement itself, so the size is taken after undoing the base64,
    // which adds about a third.
    return Base64Decode(e.payload)->size();
  };
  const size_t base = statementSize();
  ASSERT_GT(base, 0u);
  // Each 'v' adds one byte to the JSON. If the base were 2,000 bytes, 260,144 of them would fill
  // the limit of 262,144.
  p.sanitizer.detector_version += std::string(kMaxStatementBytes - base, 'v');
  EXPECT_EQ(statementSize(), kMaxStatementBytes);
  // A single byte over the limit is refused, so the limit itself is the largest size allowed.
  p.sanitizer.detector_version += "v";
  EXPECT_EQ(errorText(SignStatement(alice().sign, "catalog.json", Hex64('1'), kCatalogPredicateType, p)),
            "tidewell: invalid statement size");
}

// ---------------------------------------------------------------------------
// Verification, in the order of its checks
// ---------------------------------------------------------------------------

TEST(Statement, VerifyRefusalsInOrder) {
  // The rows below start from this statement, which verifies as it stands; the last check of the
  // test proves that.
  const std::string good_statement = canon(consentStatement());
  const Envelope good = envelopeAround(good_statement, alice());
  const std::string type(kConsentPredicateType);

  // Edits the envelope after signing and leaves the signature as it was, so the edit must be
  // caught by the envelope checks or by the signature check.
  auto spoil = [&](const std::function<void(Envelope&)>& f) {
    Envelope e = good;
    f(e);
    return canon(e);
  };
  // Edits the statement before signing. The signature is therefore valid, and the refusal has to
  // come from the checks on the signed content.
  auto statementWith = [&](const std::function<void(Statement&)>& f) {
    Statement s = consentStatement();
    f(s);
    return canon(envelopeAround(canon(s), alice()));
  };
  std::string no_padding = good.payload;
  while (no_padding.ends_with("=")) no_padding.pop_back();
  // Also guards the next step: without an '=' the search below would find nothing and the index
  // would be far out of range.
  ASSERT_NE(no_padding, good.payload) << "the statement length must leave padding";
  // Unused low bits of the last character set: "A=" style payloads.
  std::string loose_bits = good.payload;
  {
    // The character just before the first '='. It carries fewer than six bits of data, and its
    // lowest bits are unused.
    size_t last = loose_bits.find('=') - 1;
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Sets the lowest unused bit: 'E', number 4 in the alphabet, becomes 'F', number 5. A lenient
    // decoder would return the same bytes and the signature would still hold, so only a strict
    // decoder refuses this.
    loose_bits[last] = alphabet[alphabet.find(loose_bits[last]) | 1];
  }
  std::string bad_sig = Base64Decode(good.signatures[0].sig).value();
  // The length stays at 64 bytes, so the encoding check passes and the signature check itself has
  // to refuse it.
  bad_sig[10] ^= 1;
  std::string consent_predicate_bad = canon(testing::ValidConsentPredicate());
  // 26 is the length of "marketplace-listing-review". Only one letter changes, so the text stays
  // valid JSON that decodes, and only the rule on purpose can refuse it.
  consent_predicate_bad.replace(consent_predicate_bad.find("marketplace-listing-review"), 26,
                                "marketplace-listing-rexiew");

  struct Row {
    const char* why;
    std::string envelope;
    std::string key;
    std::string type;
    const char* want;
  };
  // The rows follow the order of the verifier: inputs, envelope JSON, signature count and payload
  // type, key id, encodings, signature, statement JSON, binding, predicate. A row with two faults
  // expects the text of the earlier check.
  const Row rows[] = {
      {"31-byte key, before the envelope is read", "not json", alice().pub.substr(1), type,
       "tidewell: invalid verification inputs"},
      {"33-byte key", canon(good), alice().pub + "x", type, "tidewell: invalid verification inputs"},
      {"unregistered type, before the envelope is read", "not json", alice().pub, "https://example.org/x/v1",
       "tidewell: invalid verification inputs"},
      {"the buyer declaration type", canon(good), alice().pub, std::string(kPredicateType<"kyc/buyer-declaration">),
       "tidewell: invalid verification inputs"},
      {"not JSON", "not json", alice().pub, type, "json.syntax"},
      {"an extra key in the envelope", canon(good).insert(1, "\"extra\":1,"), alice().pub, type,
       "tidewell: invalid unknown field extra"},
      {"an extra key in the signature",
       [&] {
         std::string s = canon(good);
         // Inserts just after the brace that opens the signature object, where keyid is the first
         // key, so the new key lands in that object and not in the envelope.
         return s.insert(s.find("{\"keyid\"") + 1, "\"cert\":\"\",");
       }(),
       alice().pub, type, "tidewell: invalid unknown field cert"},
      {"two signatures", spoil([](Envelope& e) { e.signatures.push_back(e.signatures[0]); }), alice().pub, type,
       "tidewell: invalid signature count/type"},
      {"no signatures", spoil([](Envelope& e) { e.signatures.clear(); }), alice().pub, type,
       "tidewell: invalid signature count/type"},
      {"payload type application/json",
       canon(envelopeAround(good_statement, alice(), "application/json")), alice().pub, type,
       "tidewell: invalid signature count/type"},
      {"signed by another key", canon(envelopeAround(good_statement, bob())), alice().pub, type,
       "tidewell: invalid keyid"},
      {"the key id is compared before the signature",
       spoil([](Envelope& e) {
         // Both the key id and the signature are wrong here. The key id error shows that the
         // signature was not even decoded.
         e.signatures[0].keyid = KeyID(bob().pub);
         e.signatures[0].sig = "!!";
       }),
       alice().pub, type, "tidewell: invalid keyid"},
      {"upper-case key id", spoil([](Envelope& e) {
         // Key ids are compared as exact text, so the same digest in capitals does not match. The
         // cast is needed because toupper is undefined for negative char values.
         for (char& c : e.signatures[0].keyid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       }),
       alice().pub, type, "tidewell: invalid keyid"},
      {"payload without its padding", spoil([&](Envelope& e) { e.payload = no_padding; }), alice().pub, type,
       "tidewell: invalid payload encoding/size"},
      {"payload with non-zero padding bits", spoil([&](Envelope& e) { e.payload = loose_bits; }), alice().pub, type,
       "tidewell: invalid payload encoding/size"},
      {"payload in URL-safe base64", spoil([](Envelope& e) { e.payload += "-_=="; }), alice().pub, type,
       "tidewell: invalid payload encoding/size"},
      {"signature of 63 bytes",
       spoil([&](Envelope& e) { e.signatures[0].sig = Base64Encode(bad_sig.substr(0, 63)); }), alice().pub, type,
       "tidewell: invalid signature encoding"},
      {"signature without padding",
       spoil([&](Envelope& e) { e.signatures[0].sig.pop_back(); }), alice().pub, type,
       "tidewell: invalid signature encoding"},
      {"one bit of the signature flipped", spoil([&](Envelope& e) { e.signatures[0].sig = Base64Encode(bad_sig); }),
       alice().pub, type, "tidewell: invalid signature"},
      {"payload changed after signing",
       spoil([&](Envelope& e) {
         std::string s = good_statement;
         // Changes one letter of the signed text. The new payload is still proper base64 of valid
         // JSON, so nothing before the signature check can object.
         s[s.find("consent.txt")] = 'C';
         e.payload = Base64Encode(s);
       }),
       alice().pub, type, "tidewell: invalid signature"},
      {"a signed payload that is not JSON", canon(envelopeAround("hello", alice())), alice().pub, type,
       "json.syntax"},
      {"an extra key in the statement",
       canon(envelopeAround(std::string(good_statement).insert(1, "\"extra\":true,"), alice())), alice().pub, type,
       "tidewell: invalid unknown field extra"},
      {"an extra key in the subject",
       canon(envelopeAround(
           std::string(good_statement).insert(good_statement.find("\"name\""), "\"uri\":\"x\","), alice())),
       alice().pub, type, "tidewell: invalid unknown field uri"},
      {"a float inside the raw predicate",
       canon(envelopeAround(std::string(good_statement).replace(good_statement.find("\"accepted_at\":0"), 15,
                                                                "\"accepted_at\":0.0"),
                            alice())),
       alice().pub, type, "tidewell: invalid float"},
      {"subject catalog.json under the consent type",
       statementWith([](Statement& s) { s.subject[0].name = "catalog.json"; }), alice().pub, type,
       "tidewell: invalid statement binding"},
      {"sha512 beside sha256", statementWith([](Statement& s) { s.subject[0].digest["sha512"] = Hex64('f'); }),
       alice().pub, type, "tidewell: invalid statement binding"},
      {"sha512 instead of sha256",
       statementWith([](Statement& s) { s.subject[0].digest = {{"sha512", Hex64('f')}}; }), alice().pub, type,
       "tidewell: invalid statement binding"},
      {"upper-case subject digest",
       statementWith([](Statement& s) { s.subject[0].digest["sha256"] = Hex64('F'); }), alice().pub, type,
       "tidewell: invalid statement binding"},
      {"two subjects", statementWith([](Statement& s) { s.subject.push_back(s.subject[0]); }), alice().pub, type,
       "tidewell: invalid statement binding"},
      {"no subject", statementWith([](Statement& s) { s.subject.clear(); }), alice().pub, type,
       "tidewell: invalid statement binding"},
      {"statement type v0.1",
       statementWith([](Statement& s) { s._type = "https://in-toto.io/Statement/v0.1"; }), alice().pub, type,
       "tidewell: invalid statement binding"},
      {"another predicate type than expected",
       statementWith([](Statement& s) { s.predicateType = std::string(kCatalogPredicateType); }), alice().pub, type,
       "tidewell: invalid statement binding"},
      {"a predicate its rules refuse", statementWith([&](Statement& s) { s.predicate.text = consent_predicate_bad; }),
       alice().pub, type, "tidewell: invalid consent"},
      {"a predicate with an undeclared key",
       statementWith([](Statement& s) { s.predicate.text.insert(1, "\"note\":\"\","); }), alice().pub, type,
       "tidewell: invalid unknown field note"},
      {"a null predicate", statementWith([](Statement& s) { s.predicate.text.clear(); }), alice().pub, type,
       "tidewell: invalid object"},
  };
  for (const Row& r : rows) {
    ConsentPredicate out;
    // A marker that decoding would overwrite. If it survives, the refused call did not write to
    // the caller's record.
    out.purpose = "untouched";
    EXPECT_EQ(errorText(VerifyStatement(r.envelope, r.key, r.type, &out)), r.want) << r.why;
    EXPECT_EQ(out.purpose, "untouched") << r.why;
  }
  ConsentPredicate out;
  // The control for the table: the unedited envelope passes, so the refusals come from the edits.
  EXPECT_EQ(errorText(VerifyStatement(canon(good), alice().pub, type, &out)), "ok");
}

TEST(Statement, OutputTargetIsJudgedLast) {
  const std::string env = canon(envelopeAround(canon(consentStatement()), alice()));
  // The envelope is valid, so verification gets as far as the target. The cast supplies the record
  // type, which a bare nullptr could not.
  EXPECT_EQ(errorText(VerifyStatement(env, alice().pub, kConsentPredicateType, static_cast<ConsentPredicate*>(nullptr))),
            "tidewell: invalid output target");
  // Any earlier failure wins over the missing target.
  EXPECT_EQ(errorText(VerifyStatement(env, bob().pub, kConsentPredicateType, static_cast<ConsentPredicate*>(nullptr))),
            "tidewell: invalid keyid");
  // A target of another record type is refused by the strict decoder and
  // left as it was.
  CatalogPredicate other;
  other.upload_id = "untouched";
  // The predicate passes the consent rules first and is then decoded into a catalog record, where
  // accepted_at is unknown. The failure of that final step becomes the result of the whole call.
  EXPECT_EQ(errorText(VerifyStatement(env, alice().pub, kConsentPredicateType, &other)),
            "tidewell: invalid unknown field accepted_at");
  EXPECT_EQ(other.upload_id, "untouched");
}

TEST(Statement, NonCanonicalStatementOfAnotherSignerVerifies) {
  // Keys in another order, spaces and an escaped character: the signature
  // covers these bytes as received.
  const std::string predicate =
      "{ \"accepted_at\" : 5, \"upload_id\" : \"" + std::string(testing::kUploadID) +
      "\", \"scope\" : [\"samples\", \"ciphertext\", \"catalog\"], \"text_sha256\" : \"" + Hex64('c') +
      "\", \"purpose\" : \"marketplace-listing-review\" }";
  const std::string statement = "{\n  \"subject\": [ { \"name\": \"consent\\u002etxt\", \"digest\": { \"sha256\": \"" +
                                Hex64('9') + "\" } } ],\n  \"predicateType\": \"" +
                                std::string(kConsentPredicateType) +
                                "\",\n  \"predicate\": " + predicate +
                                ",\n  \"_type\": \"https://in-toto.io/Statement/v1\"\n}\n";
  // The signature is made over the spaced text. If the verifier put the payload into canonical
  // form before checking, the bytes would differ and verification would fail.
  const std::string env = "{ \"signatures\": [ { \"sig\": \"" + envelopeAround(statement, alice()).signatures[0].sig +
                          "\", \"keyid\": \"" + KeyID(alice().pub) + "\" } ], \"payloadType\": \"" +
                          std::string(kEnvelopePayloadType) + "\", \"payload\": \"" + Base64Encode(statement) + "\" }";
  ConsentPredicate got;
  Result<std::string> sha = VerifyStatement(env, alice().pub, kConsentPredicateType, &got);
  ASSERT_TRUE(sha) << sha.error().text();
  EXPECT_EQ(*sha, Hex64('9'));
  EXPECT_EQ(got.accepted_at, 5);
  // The scope comes back in the signer's order, since its rule accepts any order and decoding does
  // not sort it.
  EXPECT_EQ(got.scope, (std::vector<std::string>{"samples", "ciphertext", "catalog"}));
}

TEST(Statement, PayloadLineBreaksAreSkipped) {
  Envelope e = envelopeAround(canon(consentStatement()), alice());
  // Breaks the base64 after every 76 characters. Each insertion adds two, so the next break is 78
  // further on: 76, 154, 232. The signature still holds because it covers the decoded bytes.
  for (size_t i = 76; i < e.payload.size(); i += 78) e.payload.insert(i, "\r\n");
  ConsentPredicate got;
  EXPECT_EQ(errorText(VerifyStatement(canon(e), alice().pub, kConsentPredicateType, &got)), "ok");
}

TEST(Statement, EnvelopeAndPayloadSizeLimits) {
  // A payload of 262,145 bytes, in an envelope padded with white space to
  // 350,552 bytes (read) and 350,553 bytes (too long).
  const std::string big(kMaxStatementBytes + 1, ' ');
  std::string env = canon(envelopeAround(big, alice()));
  // 262,145 bytes become 349,528 base64 characters, which leaves 1,024 for the rest of the
  // envelope. If it were longer than 350,552, the subtraction below would wrap round to a huge
  // number.
  ASSERT_LT(env.size(), 350552u);
  env += std::string(350552 - env.size(), ' ');
  ConsentPredicate got;
  // The envelope is just short enough to be read, so the refusal comes from the payload limit,
  // although the signature over the blanks is valid.
  EXPECT_EQ(errorText(VerifyStatement(env, alice().pub, kConsentPredicateType, &got)),
            "tidewell: invalid payload encoding/size");
  env += " ";
  // One more space and the text is refused for its length, before the payload is looked at.
  EXPECT_EQ(errorText(VerifyStatement(env, alice().pub, kConsentPredicateType, &got)), "tidewell: invalid json size");
}

// ---------------------------------------------------------------------------
// Extension registry
// ---------------------------------------------------------------------------

// A small extension predicate for the registry tests.
struct NotePredicate {
  std::string note;
};
VEMRA_JSON_FIELDS(NotePredicate, VEMRA_F(note))

Status validateNote(std::string_view raw) {
  // The registry hands over raw text, so an extension validator has to decode it itself. Decode
  // refuses unknown keys, and the check after it refuses an empty note.
  NotePredicate n;
  VEMRA_TRY(Decode(raw, &n));
  if (n.note.empty()) return Fail(ErrorCode{"tidewell: invalid note"});
  return Ok();
}

TEST(Registry, Refusals) {
  // Used only in refused calls, so the check at the end of the test can show that the type is
  // still unknown.
  const std::string unique = "https://example.org/tidewell/registry-refusals/v1";
  struct Row {
    const char* why;
    std::string type, subject;
    // False leaves the validator empty, for the rows that register without one.
    bool validator;
    const char* want;
  };
  // The verification row also has an empty subject and no validator, yet expects the built-in
  // error, so that check comes first. The other rows share one text, whether the type, the subject
  // or the validator is at fault.
  const Row rows[] = {
      {"the catalog type", std::string(kCatalogPredicateType), "x.txt", true,
       "tidewell: built-in predicate cannot be registered"},
      {"the verification type, even with a bad subject", std::string(kVerificationPredicateType), "", false,
       "tidewell: built-in predicate cannot be registered"},
      {"a leading space", " " + unique, "note.txt", true, "tidewell: invalid extension registration"},
      {"a trailing tab", unique + "\t", "note.txt", true, "tidewell: invalid extension registration"},
      {"a trailing no-break space", unique + "\xc2\xa0", "note.txt", true, "tidewell: invalid extension registration"},
      {"a relative reference", "/tidewell/note/v1", "note.txt", true, "tidewell: invalid extension registration"},
      {"a bare word", "note", "note.txt", true, "tidewell: invalid extension registration"},
      {"an empty type", "", "note.txt", true, "tidewell: invalid extension registration"},
      {"a scheme starting with a digit", "1https://x/y", "note.txt", true, "tidewell: invalid extension registration"},
      {"a control character", unique + "\x01", "note.txt", true, "tidewell: invalid extension registration"},
      {"a bad percent escape", unique + "%zz", "note.txt", true, "tidewell: invalid extension registration"},
      {"a port that is not a number", "https://example.org:ab/x", "note.txt", true,
       "tidewell: invalid extension registration"},
      {"an empty subject", unique, "", true, "tidewell: invalid extension registration"},
      {"a subject with a trailing newline", unique, "note.txt\n", true, "tidewell: invalid extension registration"},
      {"no validator", unique, "note.txt", false, "tidewell: invalid extension registration"},
  };
  for (const Row& r : rows) {
    // A default-constructed validator is empty, which is what registration tests for.
    PredicateValidator v;
    if (r.validator) v = validateNote;
    EXPECT_EQ(errorText(RegisterExtensionPredicate(r.type, r.subject, v)), r.want) << r.why;
  }
  // None of the refusals registered the type.
  EXPECT_EQ(errorText(SignStatement(alice().sign, "note.txt", Hex64('1'), unique, NotePredicate{"n"})),
            "tidewell: invalid signing inputs");
}

TEST(Registry, ExtensionRoundTripAndSecondRegistration) {
  const std::string type = "https://example.org/tidewell/note/v1";
  NotePredicate none;
  // "{}" is no usable envelope, but the type is looked up before the envelope is decoded, so the
  // error is about the inputs.
  EXPECT_EQ(errorText(VerifyStatement("{}", alice().pub, type, &none)), "tidewell: invalid verification inputs")
      << "an extension type exists only once it is registered";
  ASSERT_EQ(errorText(RegisterExtensionPredicate(type, "note.txt", validateNote)), "ok");
  // Differs from the first in subject and validator, so the checks below can tell which of the two
  // is in force.
  EXPECT_EQ(errorText(RegisterExtensionPredicate(type, "other.txt", [](std::string_view) { return Ok(); })),
            "tidewell: predicate already registered");

  Result<std::string> env = SignStatement(alice().sign, "note.txt", Hex64('1'), type, NotePredicate{"hello"});
  ASSERT_TRUE(env) << env.error().text();
  NotePredicate got;
  // A failed verification becomes the empty text and shows as a mismatch, instead of reading a
  // value that is not there.
  EXPECT_EQ(VerifyStatement(*env, alice().pub, type, &got).value_or(""), Hex64('1'));
  EXPECT_EQ(got.note, "hello");
  // The first registration stays: its subject and its validator.
  EXPECT_EQ(errorText(SignStatement(alice().sign, "other.txt", Hex64('1'), type, NotePredicate{"hello"})),
            "tidewell: invalid signing inputs");
  // The rejected second validator accepts anything, so this refusal can only come from the first.
  EXPECT_EQ(errorText(SignStatement(alice().sign, "note.txt", Hex64('1'), type, NotePredicate{""})),
            "tidewell: invalid note");
}

TEST(Registry, OtherAbsoluteURLsRegister) {
  // With no "//" after the scheme there is no host or port to judge, so a URN passes on its scheme
  // alone.
  EXPECT_EQ(errorText(RegisterExtensionPredicate("urn:example:note", "n.txt", validateNote)), "ok");
  // The colons inside the brackets are part of the address. Only what follows the closing bracket,
  // ":8443", is judged as a port.
  EXPECT_EQ(errorText(RegisterExtensionPredicate("https://[::1]:8443/tidewell/n/v1", "n.txt", validateNote)), "ok");
  // "%20" is a complete escape of two hex digits, unlike the "%zz" refused in the table above.
  EXPECT_EQ(errorText(RegisterExtensionPredicate("https://example.org/a%20b/v1", "n.txt", validateNote)), "ok");
}

TEST(Registry, ValidatorRunsWithoutTheLock) {
  // A validator that itself registers (write lock) would deadlock if the
  // read lock were still held when it is called.
  const std::string type = "https://example.org/tidewell/reentrant/v1";
  std::atomic<int> calls{0};
  ASSERT_TRUE(RegisterExtensionPredicate(type, "r.txt", [&calls](std::string_view raw) -> Status {
    const int n = ++calls;
    // The number gives each call a new name, reentrant-1 and then reentrant-2. A repeated name
    // would be refused as already registered, and the validator would fail with it.
    VEMRA_TRY(RegisterExtensionPredicate(Format("https://example.org/tidewell/reentrant-%d/v1", n), "r.txt",
                                         validateNote));
    return validateNote(raw);
  }));
  Result<std::string> env = SignStatement(alice().sign, "r.txt", Hex64('1'), type, NotePredicate{"x"});
  ASSERT_TRUE(env) << env.error().text();
  NotePredicate got;
  EXPECT_TRUE(VerifyStatement(*env, alice().pub, type, &got));
  // The validator runs once when signing and once when verifying.
  EXPECT_EQ(calls.load(), 2);
}

TEST(Registry, ConcurrentRegistrationAndVerification) {
  // Built before the threads start, so they share one envelope that is only read.
  const std::string env = canon(envelopeAround(canon(consentStatement()), alice()));
  std::atomic<int> registered{0}, verified{0};
  std::vector<std::thread> threads;
  // Four threads with 50 rounds each make 200 registration attempts and 200 verifications.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Every thread tries the same names: exactly one wins each.
        if (RegisterExtensionPredicate(Format("https://example.org/tidewell/race-%d/v1", i), "r.txt", validateNote)) {
          ++registered;
        }
        ConsentPredicate got;
        // The consent type is built in and found in a constant table before the locked map is
        // consulted, so registrations under way must not disturb the result.
        if (VerifyStatement(env, alice().pub, kConsentPredicateType, &got)) ++verified;
      }
      (void)t;
    });
  }
  // The threads refer to local variables of this test, so they must all have ended before the
  // counters are read and the variables go away.
  for (std::thread& th : threads) th.join();
  // Of the four attempts at each of the 50 names one succeeds. A higher count would mean that the
  // lookup and the insertion were not done under one lock.
  EXPECT_EQ(registered.load(), 50);
  EXPECT_EQ(verified.load(), 200);
}

}  // namespace
}  // namespace vemra::format
