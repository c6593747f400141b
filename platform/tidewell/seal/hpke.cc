/*
 * Sets up HPKE base-mode contexts and seals, opens and exports with them. Sender and recipient
 * share one path: a Diffie-Hellman result and both public keys go through extractAndExpand, then
 * keySchedule turns the shared secret into the AES-GCM key, base nonce and exporter secret kept in
 * a Context. The labeled steps run through HkdfExtract and HkdfExpand, which both rest on hkdf.
 * ContextSeal and ContextOpen take the nonce from ctx.seq, so both sides must handle messages in
 * the same order, and one Context must not be used by two threads at once.
 */
#include "platform/tidewell/seal/hpke.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <memory>

namespace vemra::seal::detail {
namespace {

constexpr uint16_t kKemX25519 = 0x0020;
constexpr uint16_t kKdfHkdfSha256 = 0x0001;
constexpr std::string_view kVersionLabel = "HPKE-v1";
constexpr size_t kHashSize = 32;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Big-endian, high byte first: 0x0020 becomes the bytes 00 20. The string is built from a list of
// characters, so a zero byte counts like any other.
std::string i2osp2(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }

// suite_id of the KEM: "KEM" || I2OSP(kem_id, 2).
std::string kemSuite() { return "KEM" + i2osp2(kKemX25519); }
// suite_id of the rest: "HPKE" || I2OSP(kem_id, 2) || I2OSP(kdf_id, 2) || I2OSP(aead_id, 2).
std::string hpkeSuite(Aead aead) {
  // The numeric value of the Aead enumerator goes into the derivation, so changing it changes
  // every key: kAes256Gcm adds 00 02, for 10 bytes in total.
  return "HPKE" + i2osp2(kKemX25519) + i2osp2(kKdfHkdfSha256) + i2osp2(static_cast<uint16_t>(aead));
}

// Any value other than kAes128Gcm gets 32 bytes, so a further cipher with another key length needs
// its own case here.
size_t keySize(Aead aead) { return aead == Aead::kAes128Gcm ? 16 : 32; }

Result<Pkey> privateKey(std::span<const uint8_t, 32> sk) {
  Pkey p(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, sk.data(), sk.size()));
  if (!p) return Fail(kErrPrivateKeyRequired);
  return p;
}

// HKDF-SHA256 in one of its two modes; the KDF is fetched once.
Status hkdf(int mode, std::string_view key, std::string_view salt, std::string_view info, std::span<uint8_t> out) {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return Fail(kErrHkdf);
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf));
  if (!ctx) return Fail(kErrHkdf);
  char digest[] = "SHA256";
  // Room for mode, digest, key, salt, info and the end marker. The entries hold pointers, not
  // copies, so mode, digest and the views must live until EVP_KDF_derive returns.
  OSSL_PARAM params[6];
  size_t i = 0;
  params[i++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  // OpenSSL refuses an empty key; HMAC pads any key to the block with zeros,
  // so one zero byte gives the same PRK as an empty input key material.
  static const char kZero = 0;
  // Only direct callers of HkdfExtract or HkdfExpand can get here with an empty key from outside;
  // labeledExtract always puts kVersionLabel in front of its input.
  std::string_view k = key.empty() ? std::string_view(&kZero, 1) : key;
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(k.data()), k.size());
  if (!salt.empty()) {
    params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size());
  }
  if (!info.empty()) {
    params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
  }
  params[i] = OSSL_PARAM_construct_end();
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return Fail(kErrHkdf);
  return Ok();
}

// LabeledExtract(salt, label, ikm) = Extract(salt, "HPKE-v1" || suite_id || label || ikm)
Result<SecretArray<32>> labeledExtract(std::string_view suite, std::string_view salt, std::string_view label,
                                       std::string_view ikm) {
  // The buffer is a SecretBytes because ikm may be a secret such as the DH result. For the eae_prk
  // step its size is 7 + 5 + 7 + 32 = 51 bytes.
  SecretBytes labeled(kVersionLabel.size() + suite.size() + label.size() + ikm.size());
  uint8_t* p = labeled.data();
  for (std::string_view part : {kVersionLabel, suite, label, ikm}) p = std::copy(part.begin(), part.end(), p);
  return HkdfExtract(salt, labeled.view());
}

// LabeledExpand(prk, label, info, L) =
//   Expand(prk, I2OSP(L, 2) || "HPKE-v1" || suite_id || label || info, L)
Result<SecretBytes> labeledExpand(std::string_view suite, std::string_view prk, std::string_view label,
                                  std::string_view info, size_t length) {
  // The length is written in two bytes, so 65536 would be encoded as 0. HkdfExpand sets the
  // tighter limit of 8160 bytes.
  if (length > 0xffff) return Fail(kErrHkdfLength);
  // Because the length is part of the input, asking for 16 and for 32 bytes gives unrelated
  // outputs, not one as a prefix of the other.
  std::string labeled = i2osp2(static_cast<uint16_t>(length));
  labeled.append(kVersionLabel).append(suite).append(label).append(info);
  return HkdfExpand(prk, labeled, length);
}

// ExtractAndExpand(dh, kem_context):
//   eae_prk = LabeledExtract("", "eae_prk", dh)
//   shared_secret = LabeledExpand(eae_prk, "shared_secret", kem_context, 32)
Result<SecretArray<32>> extractAndExpand(const SecretArray<32>& dh, std::string_view kem_context) {
  std::string suite = kemSuite();
  VEMRA_ASSIGN(SecretArray<32> eae_prk, labeledExtract(suite, "", "eae_prk", dh.view()));
  VEMRA_ASSIGN(SecretBytes out, labeledExpand(suite, eae_prk.view(), "shared_secret", kem_context, 32));
  SecretArray<32> shared;
  std::copy_n(out.data(), 32, shared.data());
  return shared;
}

// KeySchedule(mode_base = 0, shared_secret, info, psk = "", psk_id = "").
Result<Context> keySchedule(SecretArray<32> shared_secret, std::string_view info, Aead aead) {
  std::string suite = hpkeSuite(aead);
  KeySchedule ks;
  // Stored before the derivations because ks.shared_secret serves as the salt of the secret step
  // below.
  ks.shared_secret = std::move(shared_secret);
  // psk_id_hash = LabeledExtract("", "psk_id_hash", psk_id)
  VEMRA_ASSIGN(SecretArray<32> psk_id_hash, labeledExtract(suite, "", "psk_id_hash", ""));
  // info_hash = LabeledExtract("", "info_hash", info)
  VEMRA_ASSIGN(SecretArray<32> info_hash, labeledExtract(suite, "", "info_hash", info));
  // key_schedule_context = mode || psk_id_hash || info_hash
  ks.key_schedule_context = std::string(1, '\0');
  // 1 + 32 + 32 = 65 bytes. Both hashes depend on the suite, and info_hash is what ties the key,
  // nonce and exporter secret to the caller's info.
  ks.key_schedule_context.append(psk_id_hash.view()).append(info_hash.view());
  // secret = LabeledExtract(shared_secret, "secret", psk)
  VEMRA_ASSIGN(ks.secret, labeledExtract(suite, ks.shared_secret.view(), "secret", ""));
  // key = LabeledExpand(secret, "key", key_schedule_context, Nk)
  VEMRA_ASSIGN(ks.key, labeledExpand(suite, ks.secret.view(), "key", ks.key_schedule_context, keySize(aead)));
  // base_nonce = LabeledExpand(secret, "base_nonce", key_schedule_context, Nn)
  VEMRA_ASSIGN(SecretBytes nonce,
               labeledExpand(suite, ks.secret.view(), "base_nonce", ks.key_schedule_context, kNonceSize));
  std::copy_n(nonce.data(), kNonceSize, ks.base_nonce.data());
  // exporter_secret = LabeledExpand(secret, "exp", key_schedule_context, Nh)
  VEMRA_ASSIGN(SecretBytes exp, labeledExpand(suite, ks.secret.view(), "exp", ks.key_schedule_context, kHashSize));
  std::copy_n(exp.data(), kHashSize, ks.exporter_secret.data());
  // The cipher must be built while ks still holds the key, since the next line moves ks away.
  VEMRA_ASSIGN(Gcm gcm, Gcm::New(ks.key.span()));
  return Context{std::move(ks), std::move(gcm), 0, aead};
}

// The nonce of message seq: base_nonce XOR I2OSP(seq, Nn).
std::array<uint8_t, kNonceSize> nonceFor(const Context& ctx) {
  std::array<uint8_t, kNonceSize> n = ctx.schedule.base_nonce;
  uint64_t seq = ctx.seq;
  // Works from the last byte backwards: seq 258 (0x0102) changes n[11] by 02 and n[10] by 01. The
  // first four bytes always stay those of base_nonce.
  for (size_t i = 0; i < 8; ++i, seq >>= 8) n[kNonceSize - 1 - i] ^= static_cast<uint8_t>(seq);
  return n;
}

}  // namespace

// Deterministic: the same ikm gives the same private key, so ikm needs the same protection as the
// key itself.
PrivateKey DeriveKeyPair(std::string_view ikm) {
  std::string suite = kemSuite();
  // dkp_prk = LabeledExtract("", "dkp_prk", ikm); sk = LabeledExpand(dkp_prk, "sk", "", Nsk)
  PrivateKey out;
  auto dkp_prk = labeledExtract(suite, "", "dkp_prk", ikm);
  if (!dkp_prk) return out;
  auto sk = labeledExpand(suite, dkp_prk->view(), "sk", "", 32);
  if (sk) std::copy_n(sk->data(), 32, out.data());
  return out;
}

// With the ephemeral key, recipient, info and aead all repeated, the key and the nonces repeat as
// well, so outside of replayed vectors each setup needs a fresh ephemeral key.
Result<SenderSetup> SetupBaseSWithEphemeralForTesting(std::span<const uint8_t, 32> recipient, std::string_view info,
                                                      Aead aead, std::span<const uint8_t, 32> ephemeral) {
  // Encap(pkR): dh = DH(skE, pkR); enc = pkE; kem_context = enc || pkR
  VEMRA_ASSIGN(PublicKey pkE, X25519Public(ephemeral));
  VEMRA_ASSIGN(SecretArray<32> dh, X25519(ephemeral, recipient));
  std::string enc(AsView(pkE));
  // The 32-byte enc comes first, then the recipient's key. SetupBaseR must join them in the same
  // order or the two sides derive different secrets.
  std::string kem_context = enc + std::string(AsView(recipient));
  VEMRA_ASSIGN(SecretArray<32> shared, extractAndExpand(dh, kem_context));
  VEMRA_ASSIGN(Context ctx, keySchedule(std::move(shared), info, aead));
  return SenderSetup{std::move(enc), std::move(ctx)};
}

Result<SenderSetup> SetupBaseS(std::span<const uint8_t, 32> recipient, std::string_view info, Aead aead) {
  PrivateKey ephemeral;
  VEMRA_TRY(SystemRandom(ephemeral.span()));
  return SetupBaseSWithEphemeralForTesting(recipient, info, aead, ephemeral.span());
}

Result<Context> SetupBaseR(std::string_view enc, std::span<const uint8_t, 32> private_key, std::string_view info,
                           Aead aead) {
  // Must come before the span below, which covers 32 bytes whatever the real length of enc.
  if (enc.size() != 32) return Fail(kErrInvalidPublicKey);
  // Decap(enc, skR): dh = DH(skR, pkE); kem_context = enc || pk(skR)
  VEMRA_ASSIGN(PublicKey pkR, X25519Public(private_key));
  VEMRA_ASSIGN(SecretArray<32> dh, X25519(private_key, std::span<const uint8_t, 32>(U8(enc), 32)));
  std::string kem_context = std::string(enc) + std::string(AsView(pkR));
  VEMRA_ASSIGN(SecretArray<32> shared, extractAndExpand(dh, kem_context));
  // A wrong private key or a different info is not noticed here; it yields another key, and
  // ContextOpen then fails to authenticate.
  return keySchedule(std::move(shared), info, aead);
}

Result<std::string> ContextSeal(Context& ctx, std::string_view aad, std::string_view plaintext) {
  // Stops before the counter can wrap to 0, which would use earlier nonces again under the same
  // key. The value UINT64_MAX itself is never used for a message.
  if (ctx.seq == UINT64_MAX) return Fail(kErrSequence);
  std::string out(plaintext.size() + kTagSize, '\0');
  auto nonce = nonceFor(ctx);
  VEMRA_TRY(ctx.gcm.Seal(nonce, aad, std::span(U8(plaintext), plaintext.size()), reinterpret_cast<uint8_t*>(out.data())));
  // Advances only after success, so each returned ciphertext has a nonce of its own.
  ++ctx.seq;
  return out;
}

Result<SecretBytes> ContextOpen(Context& ctx, std::string_view aad, std::string_view ciphertext) {
  if (ctx.seq == UINT64_MAX) return Fail(kErrSequence);
  // Guards the subtraction on the next line, which would wrap for a shorter input.
  if (ciphertext.size() < kTagSize) return Fail(kErrAuthentication);
  SecretBytes out(ciphertext.size() - kTagSize);
  auto nonce = nonceFor(ctx);
  VEMRA_TRY(ctx.gcm.Open(nonce, aad, std::span(U8(ciphertext), ciphertext.size()), out.data()));
  // A rejected message does not reach this line, so the genuine one for this position can still be
  // opened afterwards.
  ++ctx.seq;
  return out;
}

Result<SecretBytes> ContextExport(const Context& ctx, std::string_view exporter_context, size_t length) {
  // Leaves seq alone: the same exporter_context and length give the same bytes at any point in the
  // life of the context.
  return labeledExpand(hpkeSuite(ctx.aead),
                       ctx.schedule.exporter_secret.view(), "sec", exporter_context, length);
}

Result<PublicKey> X25519Public(std::span<const uint8_t, 32> private_key) {
  VEMRA_ASSIGN(Pkey p, privateKey(private_key));
  PublicKey pub{};
  // Goes in as the buffer's capacity and comes back as the number of bytes written, hence the
  // comparison after the call.
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(p.get(), pub.data(), &len) != 1 || len != pub.size()) {
    return Fail(kErrPrivateKeyRequired);
  }
  return pub;
}

Result<SecretArray<32>> X25519(std::span<const uint8_t, 32> private_key, std::span<const uint8_t, 32> peer) {
  VEMRA_ASSIGN(Pkey sk, privateKey(private_key));
  Pkey pk(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  if (!pk) return Fail(kErrInvalidPublicKey);
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, sk.get(), nullptr));
  SecretArray<32> out;
  size_t len = out.size();
  // OpenSSL itself refuses an all-zero result; the check below holds
  // whatever the library does.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), pk.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    return Fail(kErrZeroSharedSecret);
  }
  // ORs all the bytes together without an early exit, so the loop's length does not depend on the
  // secret; the result is 0 only when every byte is 0.
  uint8_t any = 0;
  for (uint8_t b : out.span()) any |= b;
  if (any == 0) return Fail(kErrZeroSharedSecret);
  return out;
}

Result<SecretArray<32>> HkdfExtract(std::string_view salt, std::string_view ikm) {
  SecretArray<32> prk;
  // hkdf takes the key before the salt, so ikm goes in as the key here, the reverse of this
  // function's own parameter order.
  VEMRA_TRY(hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, ikm, salt, "", prk.span()));
  return prk;
}

Result<SecretBytes> HkdfExpand(std::string_view prk, std::string_view info, size_t length) {
  // The block counter of HKDF is a single byte, so 255 blocks of 32 bytes are the most: 8160
  // passes and 8161 fails.
  if (length > 255 * kHashSize) return Fail(kErrHkdfLength);
  SecretBytes out(length);
  // A length of zero succeeds with an empty result without calling OpenSSL.
  Status s = length == 0 ? Ok() : hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, "", info, out.span());
  if (!s) return Fail(s.error());
  return out;
}

}  // namespace vemra::seal::detail
