// The primitives under the sealed stream and the key wrapping, against the
// shared RFC, NIST and Wycheproof vectors. Every vector file is read with
// unknown keys refused, so a changed file fails here rather than passing
// half-read.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/json/json.h"
#include "platform/tidewell/seal/hpke.h"
#include "platform/tidewell/seal/seal.h"

namespace vemra::seal::vectors {

// ---- vector file records -------------------------------------------------

struct HpkeEncryption {
  // The byte fields are hex text. A record's position in HpkeVector::encryptions is the sequence
  // number it was sealed under, so the order of the list matters.
  std::string aad, ct, nonce, pt;
};
// A key added to the vector file needs both a member in the struct and an entry in this list, or
// load refuses the file.
VEMRA_JSON_FIELDS(HpkeEncryption, VEMRA_F(aad), VEMRA_F(ct), VEMRA_F(nonce), VEMRA_F(pt))
struct HpkeExport {
  // The context is hex, while L is a plain count of bytes that goes to ContextExport as the output
  // length.
  std::string exporter_context;
  int64_t L = 0;
  std::string exported_value;
};
VEMRA_JSON_FIELDS(HpkeExport, VEMRA_F(exporter_context), VEMRA_F(L), VEMRA_F(exported_value))
struct HpkeVector {
  // The mode starts at -1 because 0 is the base mode that the test expects: a vector without a
  // mode must not pass that check by default.
  int64_t mode = -1, kem_id = 0, kdf_id = 0, aead_id = 0;
  // ikmE and ikmR are the seeds from which DeriveKeyPair must give skEm and skRm. The fields from
  // shared_secret to exporter_secret are the stages of the key schedule, compared one by one so
  // that a failure shows the first stage that went wrong.
  std::string info, ikmR, ikmE, skRm, skEm, pkRm, pkEm, enc, shared_secret, key_schedule_context, secret, key,
      base_nonce, exporter_secret;
  std::vector<HpkeEncryption> encryptions;
  std::vector<HpkeExport> exports;
};
VEMRA_JSON_FIELDS(HpkeVector, VEMRA_F(mode), VEMRA_F(kem_id), VEMRA_F(kdf_id), VEMRA_F(aead_id), VEMRA_F(info),
                  VEMRA_F(ikmR), VEMRA_F(ikmE), VEMRA_F(skRm), VEMRA_F(skEm), VEMRA_F(pkRm), VEMRA_F(pkEm),
                  VEMRA_F(enc), VEMRA_F(shared_secret), VEMRA_F(key_schedule_context), VEMRA_F(secret),
                  VEMRA_F(key), VEMRA_F(base_nonce), VEMRA_F(exporter_secret), VEMRA_F(encryptions),
                  VEMRA_F(exports))

struct ScalarMult {
  std::string scalar, u, output;
};
VEMRA_JSON_FIELDS(ScalarMult, VEMRA_F(scalar), VEMRA_F(u), VEMRA_F(output))
struct Iterated {
  // The tests here don't compare rule and after_1000000, but the keys are in the file and would be
  // refused if they were not declared.
  std::string initial_k, initial_u, rule, after_1, after_1000, after_1000000;
};
VEMRA_JSON_FIELDS(Iterated, VEMRA_F(initial_k), VEMRA_F(initial_u), VEMRA_F(rule), VEMRA_F(after_1),
                  VEMRA_F(after_1000), VEMRA_F(after_1000000))
struct DiffieHellman {
  // Both private keys are kept, so that the exchange can be computed from either side and must
  // meet in the same shared_secret.
  std::string alice_private, alice_public, bob_private, bob_public, shared_secret;
};
VEMRA_JSON_FIELDS(DiffieHellman, VEMRA_F(alice_private), VEMRA_F(alice_public), VEMRA_F(bob_private),
                  VEMRA_F(bob_public), VEMRA_F(shared_secret))
struct X25519File {
  std::vector<ScalarMult> scalar_mult;
  Iterated iterated;
  DiffieHellman diffie_hellman;
};
VEMRA_JSON_FIELDS(X25519File, VEMRA_F(scalar_mult), VEMRA_F(iterated), VEMRA_F(diffie_hellman))

struct HkdfVector {
  std::string name, hash, ikm, salt, info;
  int64_t L = 0;
  std::string prk, okm;
};
VEMRA_JSON_FIELDS(HkdfVector, VEMRA_F(name), VEMRA_F(hash), VEMRA_F(ikm), VEMRA_F(salt), VEMRA_F(info), VEMRA_F(L),
                  VEMRA_F(prk), VEMRA_F(okm))

struct CavpVector {
  // ct and tag are stored apart here, while Gcm takes them joined as one buffer; checkGcm does the
  // joining.
  std::string origin, key, iv, aad;
  // Optional, because a vector that must fail to open has no plaintext to compare. checkGcm asks
  // for it after a successful open.
  std::optional<std::string> pt;
  std::string ct, tag, result;
};
VEMRA_JSON_FIELDS(CavpVector, VEMRA_F(origin), VEMRA_F(key), VEMRA_F(iv), VEMRA_F(aad), VEMRA_F(pt), VEMRA_F(ct),
                  VEMRA_F(tag), VEMRA_F(result))
struct CavpFile {
  std::string description;
  std::vector<CavpVector> vectors;
};
VEMRA_JSON_FIELDS(CavpFile, VEMRA_F(description), VEMRA_F(vectors))

// One Wycheproof test of any of the three schemas used here.
struct WycheTest {
  // Traced with each test, so a failure can be looked up in the Wycheproof file by its id.
  int64_t tcId = 0;
  std::string comment;
  std::vector<std::string> flags;
  std::string result;
  // One struct declares the keys of all three schemas, since an undeclared key is refused. A given
  // file fills its own group of fields.
  std::string public_, private_, shared;                // xdh_comp
  std::string ikm, salt, info, okm;                     // hkdf
  int64_t size = 0;                                     //
  std::string key, iv, aad, msg, ct, tag;               // aead
};
// public and private are C++ keywords, so these two members carry an underscore and name their
// JSON key separately.
VEMRA_JSON_FIELDS(WycheTest, VEMRA_F(tcId), VEMRA_F(comment), VEMRA_F(flags), VEMRA_F(result),
                  VEMRA_FK(public_, "public"), VEMRA_FK(private_, "private"), VEMRA_F(shared), VEMRA_F(ikm),
                  VEMRA_F(salt), VEMRA_F(info), VEMRA_F(okm), VEMRA_F(size), VEMRA_F(key), VEMRA_F(iv),
                  VEMRA_F(aad), VEMRA_F(msg), VEMRA_F(ct), VEMRA_F(tag))
struct WycheGroup {
  std::string type;
  // Held as a raw JSON value: the tests don't read it, but the key has to be declared for the file
  // to load.
  json::Value source;
  std::string curve;
  // Sizes are in bits: the 96 that the GCM test asks of ivSize is a nonce of 12 bytes.
  int64_t keySize = 0, ivSize = 0, tagSize = 0;
  std::vector<WycheTest> tests;
};
VEMRA_JSON_FIELDS(WycheGroup, VEMRA_F(type), VEMRA_F(source), VEMRA_F(curve), VEMRA_F(keySize), VEMRA_F(ivSize),
                  VEMRA_F(tagSize), VEMRA_F(tests))
struct WycheFile {
  std::string algorithm, schema;
  // The count the file states for itself. The X25519 and HKDF tests compare it with the number of
  // tests that were really parsed.
  int64_t numberOfTests = 0;
  json::Value header, notes;
  std::vector<WycheGroup> testGroups;
};
VEMRA_JSON_FIELDS(WycheFile, VEMRA_F(algorithm), VEMRA_F(schema), VEMRA_F(numberOfTests), VEMRA_F(header),
                  VEMRA_F(notes), VEMRA_F(testGroups))

namespace {

// VEMRA_VECTORS_DIR has to be defined by the build. The check is an EXPECT because gtest's ASSERT
// macros return without a value and so can't be used in a function that returns one.
std::string readVectorFile(const std::string& name) {
  std::ifstream in(std::string(VEMRA_VECTORS_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A failed read is recorded as a test failure and gives an empty T. The caller's checks on sizes
// and counts then fail too, so a test can't pass by looping over nothing.
template <class T>
T load(const std::string& name) {
  auto r = json::Read<T>(readVectorFile(name), json::ReadOptions{.refuse_unknown = true});
  EXPECT_TRUE(r) << name << ": " << r.error().text();
  return r ? std::move(*r) : T{};
}

// Bad hex fails the test but still returns, with an empty string, so the caller runs on and may
// report further mismatches that follow from the first one.
std::string unhex(std::string_view h) {
  auto b = HexDecode(h);
  EXPECT_TRUE(b) << h;
  return b.value_or("");
}

std::array<uint8_t, 32> key32(std::string_view h) {
  // Zeroed first, so that a failed decode can't leave indeterminate bytes for the caller to
  // compute with.
  std::array<uint8_t, 32> k{};
  EXPECT_TRUE(HexDecodeInto(h, k)) << h;
  return k;
}

size_t testCount(const WycheFile& f) {
  size_t n = 0;
  for (const auto& g : f.testGroups) n += g.tests.size();
  return n;
}

bool hasFlag(const WycheTest& t, std::string_view flag) {
  return std::find(t.flags.begin(), t.flags.end(), flag) != t.flags.end();
}

// ---- X25519 ------------------------------------------------------------------

TEST(X25519Test, Rfc7748) {
  auto f = load<X25519File>("x25519_rfc7748.json");
  ASSERT_EQ(f.scalar_mult.size(), 2u);
  for (const auto& v : f.scalar_mult) {
    // The second u has its top bit set: it must be masked, not refused.
    auto out = detail::X25519(key32(v.scalar), key32(v.u));
    ASSERT_TRUE(out);
    EXPECT_EQ(HexEncode(out->span()), v.output);
  }
  // k = X25519(k, u), u = old k. The 1,000,000-step value is checked by the
  // seal benchmark binary, far too slow for a sanitized test.
  std::array<uint8_t, 32> k = key32(f.iterated.initial_k), u = key32(f.iterated.initial_u);
  // Each step feeds the last result back in as the scalar, so one wrong result spoils all that
  // follow. after_1 tells a fault in a single multiplication from one that shows up later in the
  // chain.
  for (int i = 1; i <= 1000; ++i) {
    auto next = detail::X25519(k, u);
    ASSERT_TRUE(next);
    // The old k must be saved into u before the next line overwrites it; in the other order u and
    // k would be equal after each step.
    u = k;
    std::copy_n(next->data(), 32, k.data());
    if (i == 1) {
      EXPECT_EQ(HexEncode(k), f.iterated.after_1);
    }
  }
  EXPECT_EQ(HexEncode(k), f.iterated.after_1000);

  const auto& dh = f.diffie_hellman;
  // Public keys come first, then the secret from both sides: Alice's private key with Bob's public
  // key and the reverse must agree.
  EXPECT_EQ(HexEncode(detail::X25519Public(key32(dh.alice_private)).value()), dh.alice_public);
  EXPECT_EQ(HexEncode(detail::X25519Public(key32(dh.bob_private)).value()), dh.bob_public);
  EXPECT_EQ(HexEncode(detail::X25519(key32(dh.alice_private), key32(dh.bob_public))->span()), dh.shared_secret);
  EXPECT_EQ(HexEncode(detail::X25519(key32(dh.bob_private), key32(dh.alice_public))->span()), dh.shared_secret);
}

TEST(X25519Test, Wycheproof) {
  auto f = load<WycheFile>("wycheproof/x25519_test.json");
  ASSERT_EQ(testCount(f), static_cast<size_t>(f.numberOfTests));
  // The fixed number guards against a file that is shorter yet consistent with itself, and against
  // the empty file that load returns on failure, where 0 equals 0 above.
  ASSERT_EQ(f.numberOfTests, 518);
  size_t refused = 0;
  for (const auto& g : f.testGroups) {
    ASSERT_EQ(g.curve, "curve25519");
    for (const auto& t : g.tests) {
      SCOPED_TRACE(t.tcId);
      // Wycheproof marks legal but unusual inputs as acceptable. Apart from the zero-secret cases
      // below, they must give the listed secret just as the valid ones do.
      ASSERT_TRUE(t.result == "valid" || t.result == "acceptable");
      auto out = detail::X25519(key32(t.private_), key32(t.public_));
      if (hasFlag(t, "ZeroSharedSecret")) {
        // Low-order public keys: an all-zero secret is refused.
        ASSERT_EQ(t.shared, std::string(64, '0'));
        ASSERT_FALSE(out);
        EXPECT_TRUE(out.error().Is(kErrZeroSharedSecret));
        ++refused;
        continue;
      }
      ASSERT_TRUE(out) << t.comment;
      EXPECT_EQ(HexEncode(out->span()), t.shared) << t.comment;
    }
  }
  // Counting the refusals shows that the branch above was taken. If the flag were renamed in the
  // file, these vectors would fall through to the success path and fail there.
  EXPECT_EQ(refused, 31u);
}

// ---- HKDF-SHA256 ---------------------------------------------------------------

TEST(HkdfTest, Rfc5869) {
  auto vs = load<std::vector<HkdfVector>>("hkdf_sha256_rfc5869.json");
  ASSERT_EQ(vs.size(), 3u);
  for (const auto& v : vs) {
    SCOPED_TRACE(v.name);
    ASSERT_EQ(v.hash, "SHA-256");
    // Extract and Expand are checked apart, so a wrong prk is seen before it can also spoil the
    // okm.
    auto prk = detail::HkdfExtract(unhex(v.salt), unhex(v.ikm));
    ASSERT_TRUE(prk);
    EXPECT_EQ(HexEncode(prk->span()), v.prk);
    auto okm = detail::HkdfExpand(prk->view(), unhex(v.info), static_cast<size_t>(v.L));
    ASSERT_TRUE(okm);
    EXPECT_EQ(HexEncode(okm->span()), v.okm);
  }
}

TEST(HkdfTest, Wycheproof) {
  auto f = load<WycheFile>("wycheproof/hkdf_sha256_test.json");
  ASSERT_EQ(testCount(f), static_cast<size_t>(f.numberOfTests));
  size_t invalid = 0;
  for (const auto& g : f.testGroups)
    for (const auto& t : g.tests) {
      SCOPED_TRACE(t.tcId);
      auto prk = detail::HkdfExtract(unhex(t.salt), unhex(t.ikm));
      ASSERT_TRUE(prk);
      // Expand numbers its blocks with one byte, so SHA-256 output ends at 255 * 32 = 8160 bytes
      // and a request for 8161 must fail. Extract doesn't know the length and has succeeded by
      // then.
      auto okm = detail::HkdfExpand(prk->view(), unhex(t.info), static_cast<size_t>(t.size));
      if (t.result == "invalid") {
        // Output beyond 255 blocks.
        ASSERT_FALSE(okm);
        EXPECT_TRUE(okm.error().Is(detail::kErrHkdfLength));
        ++invalid;
        continue;
      }
      ASSERT_EQ(t.result, "valid");
      ASSERT_TRUE(okm);
      EXPECT_EQ(HexEncode(okm->span()), t.okm);
    }
  EXPECT_EQ(invalid, 3u);
}

// ---- AES-256-GCM ---------------------------------------------------------------

// Seals and opens one vector both ways; `valid` says whether it must open.
void checkGcm(std::string_view key_hex, std::string_view iv_hex, std::string_view aad_hex,
              const std::optional<std::string>& pt_hex, std::string_view ct_hex, std::string_view tag_hex,
              bool valid) {
  std::string key = unhex(key_hex), iv = unhex(iv_hex), aad = unhex(aad_hex);
  // Gcm works on the ciphertext with its tag directly behind it.
  std::string sealed = unhex(ct_hex) + unhex(tag_hex);
  // This must stop the function: the fixed-size span on the next line has undefined behaviour if
  // iv holds another number of bytes.
  ASSERT_EQ(iv.size(), kNonceSize);
  std::span<const uint8_t, kNonceSize> nonce(U8(iv), kNonceSize);
  auto gcm = Gcm::New(std::span(U8(key), key.size()));
  ASSERT_TRUE(gcm);
  // The plaintext is as long as the sealed text without its tag, which needs at least kTagSize
  // bytes there. The buffer starts as 0x55 so that the check for zeros below proves that Open
  // wiped it; a zeroed buffer would pass even if Open had never touched it.
  std::string opened(sealed.size() - kTagSize, '\x55');
  Status s = gcm->Open(nonce, aad, std::span(U8(sealed), sealed.size()), reinterpret_cast<uint8_t*>(opened.data()));
  if (!valid) {
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(kErrAuthentication));
    EXPECT_EQ(opened, std::string(opened.size(), '\0')) << "unauthenticated plaintext must not remain";
    return;
  }
  ASSERT_TRUE(s);
  // Must come before the dereference below; a vector marked valid without a plaintext fails here.
  ASSERT_TRUE(pt_hex);
  std::string pt = unhex(*pt_hex);
  EXPECT_EQ(opened, pt);
  std::string out(pt.size() + kTagSize, '\0');
  ASSERT_TRUE(gcm->Seal(nonce, aad, std::span(U8(pt), pt.size()), reinterpret_cast<uint8_t*>(out.data())));
  // GCM is deterministic for a given key, nonce, aad and plaintext, so sealing must give back the
  // exact bytes of the vector, tag included.
  EXPECT_EQ(HexEncode(out), HexEncode(sealed));
}

TEST(GcmTest, NistCavp) {
  auto f = load<CavpFile>("aes256gcm_nist_cavp.json");
  ASSERT_EQ(f.vectors.size(), 75u);
  size_t invalid = 0;
  for (const auto& v : f.vectors) {
    SCOPED_TRACE(v.origin);
    ASSERT_TRUE(v.result == "valid" || v.result == "invalid");
    invalid += v.result == "invalid";
    // A failed ASSERT inside checkGcm ends that call alone, so the loop goes on and the remaining
    // vectors are still tried.
    checkGcm(v.key, v.iv, v.aad, v.pt, v.ct, v.tag, v.result == "valid");
  }
  EXPECT_EQ(invalid, 25u);
}

TEST(GcmTest, Wycheproof) {
  auto f = load<WycheFile>("wycheproof/aes_gcm_test_256key_96iv_128tag.json");
  ASSERT_EQ(testCount(f), 66u);
  for (const auto& g : f.testGroups) {
    ASSERT_EQ(g.keySize, 256);
    ASSERT_EQ(g.ivSize, 96);
    ASSERT_EQ(g.tagSize, 128);
    for (const auto& t : g.tests) {
      SCOPED_TRACE(t.tcId);
      ASSERT_TRUE(t.result == "valid" || t.result == "invalid");
      // msg is a plain string, so checkGcm gets an optional that holds a value even for an empty
      // message.
      checkGcm(t.key, t.iv, t.aad, t.msg, t.ct, t.tag, t.result == "valid");
    }
  }
}

TEST(GcmTest, InPlaceAndKeySizes) {
  std::array<uint8_t, 32> key{};
  key.fill(3);
  std::array<uint8_t, kNonceSize> nonce{};
  auto gcm = Gcm::New(key);
  ASSERT_TRUE(gcm);
  std::string buf = "in place, as the chunk buffer does";
  size_t n = buf.size();
  std::string plain = buf;
  // The tag needs room behind the text: 34 bytes grow to 50. The resize comes before p is taken,
  // because it may move the buffer and leave an earlier pointer dangling.
  buf.resize(n + kTagSize);
  uint8_t* p = reinterpret_cast<uint8_t*>(buf.data());
  ASSERT_TRUE(gcm->Seal(nonce, "ad", std::span(p, n), p));
  EXPECT_NE(buf.substr(0, n), plain);
  // Input and output start at the same address: Open reads n + kTagSize bytes and writes the n
  // bytes of plaintext over the ciphertext.
  ASSERT_TRUE(gcm->Open(nonce, "ad", std::span(p, buf.size()), p));
  EXPECT_EQ(buf.substr(0, n), plain);
  // Too short to hold a tag.
  EXPECT_TRUE(gcm->Open(nonce, "", std::span(p, kTagSize - 1), p).error().Is(kErrAuthentication));
  // 24 bytes would be a proper AES-192 key and is refused all the same; 33 is one byte more than
  // AES-256 takes.
  for (size_t bad : {0, 15, 24, 33}) {
    std::vector<uint8_t> k(bad, 1);
    EXPECT_TRUE(Gcm::New(k).error().Is(kErrCipher)) << bad;
  }
}

// ---- HPKE ----------------------------------------------------------------------

TEST(HpkeTest, Rfc9180BaseVectors) {
  auto entries = load<std::vector<HpkeVector>>("hpke_rfc9180_base_x25519_sha256_aesgcm.json");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].aead_id, 1);
  EXPECT_EQ(entries[1].aead_id, 2);
  for (const auto& v : entries) {
    SCOPED_TRACE(v.aead_id);
    ASSERT_EQ(v.mode, 0);
    // In the HPKE registry KEM 32 (0x0020) is DHKEM(X25519, HKDF-SHA256) and KDF 1 is HKDF-SHA256.
    // Vectors for another suite must not reach the calls below, where just the AEAD is chosen.
    ASSERT_EQ(v.kem_id, 32);
    ASSERT_EQ(v.kdf_id, 1);
    detail::Aead aead = v.aead_id == 1 ? detail::Aead::kAes128Gcm : detail::Aead::kAes256Gcm;
    std::string info = unhex(v.info);

    EXPECT_EQ(HexEncode(detail::DeriveKeyPair(unhex(v.ikmE)).span()), v.skEm);
    EXPECT_EQ(HexEncode(detail::DeriveKeyPair(unhex(v.ikmR)).span()), v.skRm);
    EXPECT_EQ(HexEncode(detail::X25519Public(key32(v.skRm)).value()), v.pkRm);

    // HPKE normally draws a fresh ephemeral key, which would make enc and all later values
    // unpredictable. Passing skEm fixes them to those of the vector.
    auto sender = detail::SetupBaseSWithEphemeralForTesting(key32(v.pkRm), info, aead, key32(v.skEm));
    ASSERT_TRUE(sender) << sender.error().text();
    EXPECT_EQ(HexEncode(sender->enc), v.enc);
    EXPECT_EQ(v.enc, v.pkEm);
    auto receiver = detail::SetupBaseR(unhex(v.enc), key32(v.skRm), info, aead);
    ASSERT_TRUE(receiver) << receiver.error().text();
    // The receiver derives its schedule from enc and its private key, the sender from the
    // ephemeral key and pkRm. Both are held against the vector and so against each other.
    for (const detail::KeySchedule* ks : {&sender->context.schedule, &receiver->schedule}) {
      EXPECT_EQ(HexEncode(ks->shared_secret.span()), v.shared_secret);
      EXPECT_EQ(HexEncode(ks->key_schedule_context), v.key_schedule_context);
      EXPECT_EQ(HexEncode(ks->secret.span()), v.secret);
      EXPECT_EQ(HexEncode(ks->key.span()), v.key);
      EXPECT_EQ(HexEncode(ks->base_nonce), v.base_nonce);
      EXPECT_EQ(HexEncode(ks->exporter_secret.span()), v.exporter_secret);
    }

    // With 257 messages the sequence runs from 0 to 256, far enough to carry into the second byte
    // of the counter.
    ASSERT_EQ(v.encryptions.size(), 257u);
    for (size_t seq = 0; seq < v.encryptions.size(); ++seq) {
      const auto& e = v.encryptions[seq];
      SCOPED_TRACE(seq);
      // The vector's nonce is base_nonce XOR the sequence number.
      std::string nonce = unhex(v.base_nonce);
      // The sequence is big-endian in the last 8 of the 12 nonce bytes. For seq 256 the low byte
      // is 0 and leaves nonce[11] alone, and the next byte, 1, is XORed into nonce[10].
      for (size_t i = 0; i < 8; ++i) nonce[11 - i] = static_cast<char>(nonce[11 - i] ^ ((seq >> (8 * i)) & 0xff));
      ASSERT_EQ(HexEncode(nonce), e.nonce);
      // The call takes no sequence number: the context counts its own messages. The vectors
      // therefore have to run in order, with one successful seal and one successful open for each.
      auto ct = detail::ContextSeal(sender->context, unhex(e.aad), unhex(e.pt));
      ASSERT_TRUE(ct);
      ASSERT_EQ(HexEncode(*ct), e.ct);
      // A wrong aad fails and leaves the sequence where it was.
      ASSERT_TRUE(detail::ContextOpen(*receiver, "not the aad", *ct).error().Is(kErrAuthentication));
      auto pt = detail::ContextOpen(*receiver, unhex(e.aad), *ct);
      ASSERT_TRUE(pt);
      ASSERT_EQ(HexEncode(pt->span()), e.pt);
    }
    ASSERT_EQ(v.exports.size(), 3u);
    for (const auto& x : v.exports) {
      // Exporting after 257 messages gives the same values on both sides, since the exporter
      // secret doesn't depend on the sequence.
      for (const detail::Context* c : {&sender->context, &*receiver}) {
        auto out = detail::ContextExport(*c, unhex(x.exporter_context), static_cast<size_t>(x.L));
        ASSERT_TRUE(out);
        EXPECT_EQ(HexEncode(out->span()), x.exported_value);
      }
    }
  }
}

TEST(HpkeTest, RefusesBadEncapsulations) {
  auto sk = detail::DeriveKeyPair("recipient");
  // The all-zero point and the other low-order points give a zero secret.
  std::array<uint8_t, 32> zero{};
  EXPECT_TRUE(detail::SetupBaseR(std::string(AsView(zero)), sk.span(), "", detail::Aead::kAes256Gcm)
                  .error()
                  .Is(kErrZeroSharedSecret));
  // The sender must refuse as well, or it would seal under a key schedule whose shared secret is
  // known to everyone.
  EXPECT_TRUE(detail::SetupBaseS(zero, "", detail::Aead::kAes256Gcm).error().Is(kErrZeroSharedSecret));
  // One byte short: this is an error of the key's form, reported apart from the zero secret that
  // takes a full 32-byte point.
  EXPECT_TRUE(detail::SetupBaseR(std::string(31, 'x'), sk.span(), "", detail::Aead::kAes256Gcm)
                  .error()
                  .Is(kErrInvalidPublicKey));
}

}  // namespace
}  // namespace vemra::seal::vectors
