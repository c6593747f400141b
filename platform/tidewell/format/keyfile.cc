// The key file: generation, validation, private save and load.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

#include "base/files/files.h"
#include "platform/tidewell/format/format.h"

namespace vemra::format {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

constexpr size_t kSignHexSize = 2 * kEd25519SigningKeySize;
constexpr size_t kWrapHexSize = 2 * kX25519KeySize;

void cleanse(std::string& s) { Cleanse(s.data(), s.size()); }

}  // namespace

KeyFile::~KeyFile() {
  cleanse(sign_priv);
  cleanse(wrap_priv);
}

Result<std::string> X25519PublicKey(std::string_view private_key) {
  if (private_key.size() != kX25519KeySize) return Fail(kErrX25519);
  // OpenSSL clamps the scalar itself (RFC 7748) and clears its copy on free.
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, U8(private_key), private_key.size()));
  std::string pub(kX25519KeySize, '\0');
  size_t n = pub.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<uint8_t*>(pub.data()), &n) != 1 ||
      n != kX25519KeySize) {
    return Fail(kErrX25519);
  }
  return pub;
}

GeneratedKeys GenerateKeys(const Entropy& entropy) {
  GeneratedKeys out;
  if (!entropy) return out;
  SecretArray<kEd25519SigningKeySize> sign;  // seed || public half
  SecretArray<kX25519KeySize> wrap;
  auto seed = sign.span().first<kEd25519SeedSize>();
  if (!entropy(seed) || !entropy(wrap.span())) return out;
  Result<std::string> sign_pub = Ed25519PublicKey(AsView(seed));
  Result<std::string> wrap_pub = X25519PublicKey(wrap.view());
  if (!sign_pub || !wrap_pub) return out;
  std::copy(sign_pub->begin(), sign_pub->end(), sign.data() + kEd25519SeedSize);
  out.key_file.version = 1;
  out.key_file.sign_priv = HexEncode(sign.view());
  out.key_file.wrap_priv = HexEncode(wrap.view());
  out.public_keys.sign = HexEncode(*sign_pub);
  out.public_keys.wrap = HexEncode(*wrap_pub);
  return out;
}

Status ValidateKeyFile(const KeyFile& keys) {
  if (keys.version != 1) return Fail(kErrKeyVersion);
  SecretArray<kEd25519SigningKeySize> sign;
  // Strict decoding refuses upper case, so the text is the lowercase form.
  if (keys.sign_priv.size() != kSignHexSize || !HexDecodeInto(keys.sign_priv, sign.span())) {
    return Fail(kErrSignKey);
  }
  Result<std::string> derived = Ed25519PublicKey(sign.view().substr(0, kEd25519SeedSize));
  if (!derived) return Fail(kErrSignKey);
  if (CRYPTO_memcmp(derived->data(), sign.data() + kEd25519SeedSize, kEd25519PublicKeySize) != 0) {
    return Fail(kErrSignKeyPublicHalf);
  }
  SecretArray<kX25519KeySize> wrap;
  if (keys.wrap_priv.size() != kWrapHexSize || !HexDecodeInto(keys.wrap_priv, wrap.span())) {
    return Fail(kErrWrapKey);
  }
  VEMRA_TRY(X25519PublicKey(wrap.view()));
  return Ok();
}

Result<PublicKeys> PublicKeysOf(const KeyFile& keys) {
  VEMRA_TRY(ValidateKeyFile(keys));
  SecretArray<kX25519KeySize> wrap;
  HexDecodeInto(keys.wrap_priv, wrap.span());
  VEMRA_ASSIGN(std::string wrap_pub, X25519PublicKey(wrap.view()));
  // The stored half is the seed's public key: validation proved it.
  return PublicKeys{keys.sign_priv.substr(2 * kEd25519SeedSize), HexEncode(wrap_pub)};
}

Status SaveKeyFile(const KeyFile& keys, std::string_view path, bool replace) {
  VEMRA_TRY(ValidateKeyFile(keys));
  // The canonical form of a valid key file, built in a buffer of its final
  // size so that no unzeroed copy of the keys is left in freed memory (the
  // tests hold it to Canonical(keys) byte for byte).
  std::string bytes;
  bytes.reserve(235);
  bytes.append(R"({"sign_priv":")").append(keys.sign_priv).append(R"(","version":1,"wrap_priv":")");
  bytes.append(keys.wrap_priv).append(R"("})");
  Status saved = files::PublishPrivateFile(path, bytes, {.replace = replace});
  cleanse(bytes);
  return saved;
}

Result<KeyFile> LoadKeyFile(std::string_view path) {
  Result<std::string> bytes = files::ReadPrivateFile(path, kMaxKeyFileBytes);
  if (!bytes) return Fail(bytes.error().Is(files::kErrFileSize) ? Error(kErrKeyFileSize) : bytes.error());
  KeyFile keys;
  Status decoded = Decode(*bytes, &keys);
  cleanse(*bytes);
  VEMRA_TRY(decoded);
  VEMRA_TRY(ValidateKeyFile(keys));
  return keys;
}

}  // namespace vemra::format
