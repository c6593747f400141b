/*
 * Checks the signing functions against published vectors and against keys and signatures of wrong
 * length. Vector files are read from VEMRA_VECTORS_DIR, parsed into records with unknown fields
 * refused, and turned from hex into bytes before each call. The RFC set covers key derivation,
 * signing and verification, while the Wycheproof set covers verification alone. The number of
 * cases is pinned in both, so a shortened file cannot pass unnoticed.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/tidewell/format/format.h"

namespace vemra::format {
namespace {

// A file that cannot be opened gives an empty string and no error here; the caller's ASSERT on the
// parsed result has to catch it.
std::string readVector(const std::string& name) {
  std::ifstream in(std::string(VEMRA_VECTORS_DIR) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// EXPECT is used because ASSERT needs a function that returns void. Bad hex therefore marks the
// test as failed and carries on with empty bytes.
std::string unhex(std::string_view hex) {
  std::optional<std::string> b = HexDecode(hex);
  EXPECT_TRUE(b.has_value()) << "bad hex in vector";
  return b.value_or("");
}

// RFC 8032 section 7.1, as in ed25519_rfc8032.json.
struct RfcVector {
  // All but the name are hex text, and secret_key is the 32-byte seed, not the 64-byte signing
  // key.
  std::string name, secret_key, public_key, message, signature;
};
VEMRA_JSON_FIELDS(RfcVector, VEMRA_F(name), VEMRA_F(secret_key), VEMRA_F(public_key), VEMRA_F(message),
                  VEMRA_F(signature))

TEST(Ed25519, Rfc8032SignsDeterministically) {
  Result<std::vector<RfcVector>> vectors =
      json::Read<std::vector<RfcVector>>(readVector("ed25519_rfc8032.json"), {.refuse_unknown = true});
  ASSERT_TRUE(vectors) << vectors.error().text();
  ASSERT_EQ(vectors->size(), 5u);
  for (const RfcVector& v : *vectors) {
    const std::string seed = unhex(v.secret_key), pub = unhex(v.public_key), msg = unhex(v.message),
                      sig = unhex(v.signature);
    ASSERT_EQ(seed.size(), kEd25519SeedSize) << v.name;
    Result<std::string> derived = Ed25519PublicKey(seed);
    ASSERT_TRUE(derived) << v.name;
    EXPECT_EQ(*derived, pub) << v.name;
    // Ed25519Sign takes the seed followed by its public key, 32 + 32 = 64 bytes.
    Result<std::string> got = Ed25519Sign(seed + pub, msg);
    ASSERT_TRUE(got) << v.name;
    // Ed25519 signatures are deterministic, so the output can be compared with the vector exactly
    // and not just verified.
    EXPECT_EQ(HexEncode(*got), v.signature) << v.name;
    EXPECT_TRUE(Ed25519Verify(pub, msg, sig)) << v.name;
    EXPECT_FALSE(Ed25519Verify(pub, msg + "x", sig)) << v.name;
    EXPECT_EQ(KeyID(pub), Sha256Hex(pub)) << v.name;
    EXPECT_EQ(KeyID(pub).size(), 64u) << v.name;
  }
}

TEST(Ed25519, SigningKeyMustCarryItsOwnPublicHalf) {
  const std::string seed(32, '\x07');
  const std::string pub = Ed25519PublicKey(seed).value();
  std::string other = pub;
  // Flipping one bit keeps the key at 64 bytes, so the length check passes and only the comparison
  // with the derived public key can refuse it. The other rows fail on length.
  other[0] ^= 1;
  struct Row {
    std::string key;
    const char* why;
  } rows[] = {
      {seed + other, "stored half of another key"},
      {seed + pub.substr(1), "63 bytes"},
      {seed + pub + "x", "65 bytes"},
      {seed, "the seed alone"},
      {"", "empty"},
  };
  for (const Row& r : rows) {
    Result<std::string> got = Ed25519Sign(r.key, "m");
    ASSERT_FALSE(got) << r.why;
    EXPECT_TRUE(got.error().Is(kErrSigningInputs)) << r.why;
  }
  EXPECT_FALSE(Ed25519PublicKey(seed.substr(1))) << "31-byte seed";
}

TEST(Ed25519, VerifyRefusesWrongLengths) {
  const std::string seed(32, '\x09');
  const std::string pub = Ed25519PublicKey(seed).value();
  const std::string sig = Ed25519Sign(seed + pub, "m").value();
  EXPECT_TRUE(Ed25519Verify(pub, "m", sig));
  EXPECT_FALSE(Ed25519Verify(pub.substr(1), "m", sig)) << "31-byte key";
  EXPECT_FALSE(Ed25519Verify(pub, "m", sig.substr(1))) << "63-byte signature";
  // The added zero makes 65 bytes. The length travels with the string, so the zero is counted and
  // not taken as a terminator.
  EXPECT_FALSE(Ed25519Verify(pub, "m", sig + '\0')) << "signature with a trailing zero";
}

// Wycheproof ed25519_test.json, every field declared so that an unknown one
// fails the load.
struct WycheproofTest {
  // Member names double as the JSON keys, so they keep the spelling of the vector file.
  int64_t tcId = 0;
  std::string comment;
  std::vector<std::string> flags;
  std::string msg, sig, result;
};
VEMRA_JSON_FIELDS(WycheproofTest, VEMRA_F(tcId), VEMRA_F(comment), VEMRA_F(flags), VEMRA_F(msg), VEMRA_F(sig),
                  VEMRA_F(result))
struct WycheproofKey {
  std::string type, curve;
  int64_t keySize = 0;
  std::string pk;
};
VEMRA_JSON_FIELDS(WycheproofKey, VEMRA_F(type), VEMRA_F(curve), VEMRA_F(keySize), VEMRA_F(pk))
struct WycheproofGroup {
  std::string type;
  // Raw members take whatever JSON stands there. The test never reads them; they are declared so
  // that the load does not refuse their keys.
  json::Raw source;
  WycheproofKey publicKey;
  std::string publicKeyDer, publicKeyPem;
  json::Raw publicKeyJwk;
  std::vector<WycheproofTest> tests;
};
VEMRA_JSON_FIELDS(WycheproofGroup, VEMRA_F(type), VEMRA_F(source), VEMRA_F(publicKey), VEMRA_F(publicKeyDer),
                  VEMRA_F(publicKeyPem), VEMRA_F(publicKeyJwk), VEMRA_F(tests))
struct WycheproofFile {
  std::string algorithm, schema;
  int64_t numberOfTests = 0;
  std::vector<std::string> header;
  json::Raw notes;
  std::vector<WycheproofGroup> testGroups;
};
VEMRA_JSON_FIELDS(WycheproofFile, VEMRA_F(algorithm), VEMRA_F(schema), VEMRA_F(numberOfTests), VEMRA_F(header),
                  VEMRA_F(notes), VEMRA_F(testGroups))

TEST(Ed25519, WycheproofVerify) {
  Result<WycheproofFile> file =
      json::Read<WycheproofFile>(readVector("wycheproof/ed25519_test.json"), {.refuse_unknown = true});
  ASSERT_TRUE(file) << file.error().text();
  ASSERT_EQ(file->algorithm, "EDDSA");
  int total = 0, valid = 0;
  for (const WycheproofGroup& g : file->testGroups) {
    ASSERT_EQ(g.publicKey.curve, "edwards25519");
    const std::string pub = unhex(g.publicKey.pk);
    for (const WycheproofTest& t : g.tests) {
      ++total;
      // A third kind of result stops the test instead of being counted silently as invalid.
      ASSERT_TRUE(t.result == "valid" || t.result == "invalid") << t.tcId;
      const bool want = t.result == "valid";
      valid += want;
      // Both directions matter: a valid signature that is refused fails the test just like an
      // invalid one that is accepted.
      EXPECT_EQ(Ed25519Verify(pub, unhex(t.msg), unhex(t.sig)), want) << "tcId " << t.tcId << " " << t.comment;
    }
  }
  EXPECT_EQ(total, file->numberOfTests);
  // The file's own count could change together with its content, so fixed numbers are checked too:
  // 151 cases, of which 88 are valid and 63 are not.
  EXPECT_EQ(total, 151);
  EXPECT_EQ(valid, 88);
}

}  // namespace
}  // namespace vemra::format
