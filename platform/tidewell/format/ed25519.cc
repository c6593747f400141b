// Pure Ed25519 over OpenSSL 3 and the key id of a public key.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

#include "platform/tidewell/format/format.h"

namespace vemra::format {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// OpenSSL keeps its own copy of the seed and clears it when the key is freed.
Pkey privateKey(std::string_view seed) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, U8(seed), seed.size()));
}

bool rawPublic(EVP_PKEY* key, std::string* out) {
  std::string pub(kEd25519PublicKeySize, '\0');
  size_t n = pub.size();
  if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<uint8_t*>(pub.data()), &n) != 1 ||
      n != kEd25519PublicKeySize) {
    return false;
  }
  *out = std::move(pub);
  return true;
}

}  // namespace

std::string KeyID(std::string_view public_key) { return Sha256Hex(public_key); }

Result<std::string> Ed25519PublicKey(std::string_view seed) {
  if (seed.size() != kEd25519SeedSize) return Fail(kErrSigningInputs);
  Pkey key = privateKey(seed);
  std::string pub;
  if (!key || !rawPublic(key.get(), &pub)) return Fail(kErrSigningInputs);
  return pub;
}

Result<std::string> Ed25519Sign(std::string_view signing_key, std::string_view message) {
  if (signing_key.size() != kEd25519SigningKeySize) return Fail(kErrSigningInputs);
  Pkey key = privateKey(signing_key.substr(0, kEd25519SeedSize));
  std::string derived;
  if (!key || !rawPublic(key.get(), &derived)) return Fail(kErrSigningInputs);
  // A stored half that is not the seed's public key would make the envelope
  // name one key while the signature belongs to another.
  std::string_view stored = signing_key.substr(kEd25519SeedSize);
  if (CRYPTO_memcmp(derived.data(), stored.data(), kEd25519PublicKeySize) != 0) return Fail(kErrSigningInputs);

  MdCtx ctx(EVP_MD_CTX_new());
  std::string sig(kEd25519SignatureSize, '\0');
  size_t n = sig.size();
  // Pure Ed25519: no digest, the whole message in one call.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<uint8_t*>(sig.data()), &n, U8(message), message.size()) != 1 ||
      n != kEd25519SignatureSize) {
    return Fail(kErrSigningInputs);
  }
  return sig;
}

bool Ed25519Verify(std::string_view public_key, std::string_view message, std::string_view sig) {
  if (public_key.size() != kEd25519PublicKeySize || sig.size() != kEd25519SignatureSize) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, U8(public_key), public_key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), U8(sig), sig.size(), U8(message), message.size()) == 1;
}

}  // namespace vemra::format
