// The password-protected backup of historical key versions.
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "platform/tidewell/recovery/internal.h"
#include "platform/tidewell/recovery/recovery.h"
#include "platform/tidewell/seal/seal.h"

namespace vemra::recovery {
namespace {

// The backup file's record, members in file order.
struct backupEnvelope {
  std::string schema;
  json::Bytes salt;
  json::Bytes nonce;
  json::Bytes ciphertext;
};
VEMRA_JSON_FIELDS(backupEnvelope, VEMRA_F(schema), VEMRA_F(salt), VEMRA_F(nonce), VEMRA_F(ciphertext))

constexpr size_t kKeySize = 32;

// key = scrypt(password, salt, N, r, p, 32); the cipher keeps its own key
// schedule, so the derived key goes before this returns.
Result<seal::Gcm> backupCipher(std::string_view password, std::string_view salt) {
  if (password.size() < kMinPassword || password.size() > kMaxPassword || salt.size() != kSaltSize) {
    return Fail(kErrBackupRefused);
  }
  SecretArray<kKeySize> key;
  if (!detail::Scrypt(password, salt, kScryptN, kScryptR, kScryptP, key.span())) return Fail(kErrBackupRefused);
  Result<seal::Gcm> gcm = seal::Gcm::New(key.span());
  if (!gcm) return Fail(kErrBackupRefused);
  return gcm;
}

// The public keys of a version-1 key file whose halves agree; the key file
// rules are format's, so a backup holds only what keys.json may hold.
Result<format::PublicKeys> publicIdentity(const format::KeyFile& keys) {
  Result<format::PublicKeys> pub = format::PublicKeysOf(keys);
  if (!pub) return Fail(kErrBackupRefused);
  return pub;
}

Status validBackupState(const BackupState& s) {
  if (s.account.empty() || s.account.size() > kMaxIdBytes || !detail::ValidOrigin(s.origin) || s.epoch == 0 ||
      s.keys.empty() || s.keys.size() > kMaxKeyVersions || s.artifacts.empty() || s.artifacts.size() > kMaxArtifacts) {
    return Fail(kErrBackupRefused);
  }
  uint64_t previous = 0;
  std::set<std::pair<std::string, std::string>> identities;
  for (const KeyVersion& k : s.keys) {
    if (k.version <= previous) return Fail(kErrBackupRefused);  // also refuses version 0
    previous = k.version;
    VEMRA_ASSIGN(format::PublicKeys pub, publicIdentity(k.keys));
    if (!identities.emplace(pub.sign, pub.wrap).second) return Fail(kErrBackupRefused);
  }
  for (size_t i = 0; i < s.artifacts.size(); ++i) {
    const ArtifactBinding& a = s.artifacts[i];
    if (a.id.empty() || a.id.size() > kMaxIdBytes || (i > 0 && !(s.artifacts[i - 1].id < a.id)) ||
        !detail::CanonicalDigest(a.sha256)) {
      return Fail(kErrBackupRefused);
    }
    // The versions are strictly increasing, so a binary search finds them.
    bool known = std::ranges::binary_search(s.keys, a.key_version, {}, &KeyVersion::version);
    if (!known) return Fail(kErrBackupRefused);
  }
  return Ok();
}

// The length of the state's compact form, found without writing a private
// key: a valid key file's texts are fixed-length lowercase hex, which the
// writer never escapes, so placeholders of the same length give the same
// length. This lets the plaintext be refused before any secret is written,
// and be written into a buffer that never grows.
size_t plaintextSize(const BackupState& s) {
  BackupState shape{s.account, s.origin, s.epoch, {}, s.artifacts};
  shape.keys.resize(s.keys.size());
  for (size_t i = 0; i < s.keys.size(); ++i) {
    shape.keys[i].version = s.keys[i].version;
    shape.keys[i].keys.version = s.keys[i].keys.version;
    shape.keys[i].keys.sign_priv.assign(s.keys[i].keys.sign_priv.size(), '0');
    shape.keys[i].keys.wrap_priv.assign(s.keys[i].keys.wrap_priv.size(), '0');
  }
  return json::Write(shape).size();
}

}  // namespace

namespace detail {

uint64_t ScryptMemory(uint64_t n, uint32_t r, uint32_t p) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  if (r == 0 || n > kMax - 2 || n + 2 > kMax / (128 * static_cast<uint64_t>(r))) return 0;
  uint64_t table = 128 * static_cast<uint64_t>(r) * (n + 2);
  uint64_t block = 128 * static_cast<uint64_t>(r) * p;
  if (block / p != 128 * static_cast<uint64_t>(r) || table > kMax - block) return 0;
  return table + block;
}

Status Scrypt(std::string_view password, std::string_view salt, uint64_t n, uint32_t r, uint32_t p,
              std::span<uint8_t> out) {
  uint64_t maxmem = ScryptMemory(n, r, p);
  if (maxmem == 0 || out.empty()) return Fail(kErrScrypt);
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "SCRYPT", nullptr);
  EVP_KDF_CTX* ctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return Fail(kErrScrypt);
  // OpenSSL copies the password into its context and clears that copy when
  // the context is freed. An empty octet string needs a valid pointer.
  char empty = 0;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD,
                                        password.empty() ? &empty : const_cast<char*>(password.data()),
                                        password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.empty() ? &empty : const_cast<char*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxmem),
      OSSL_PARAM_construct_end(),
  };
  int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) {
    Cleanse(out.data(), out.size());
    return Fail(kErrScrypt);
  }
  return Ok();
}

}  // namespace detail

Result<std::string> EncryptBackup(std::string_view password, const BackupState& state, const Entropy& entropy) {
  VEMRA_TRY(validBackupState(state));
  const size_t size = plaintextSize(state);
  if (size > kMaxPlaintext || !entropy) return Fail(kErrBackupRefused);

  std::string plaintext;
  plaintext.reserve(size);
  Cleanup clear([&plaintext] { Cleanse(plaintext.data(), plaintext.size()); });
  if (!json::AppendWrite(&plaintext, state) || plaintext.size() != size) return Fail(kErrBackupRefused);

  backupEnvelope file;
  file.schema = kBackupSchema;
  std::array<uint8_t, kSaltSize> salt;
  std::array<uint8_t, seal::kNonceSize> nonce;
  if (!entropy(salt) || !entropy(nonce)) return Fail(kErrBackupRefused);
  file.salt.data.assign(AsView(salt));
  file.nonce.data.assign(AsView(nonce));

  VEMRA_ASSIGN(seal::Gcm gcm, backupCipher(password, file.salt.data));
  file.ciphertext.data.resize(plaintext.size() + seal::kTagSize);
  if (!gcm.Seal(nonce, kBackupSchema, AsBytes(plaintext), reinterpret_cast<uint8_t*>(file.ciphertext.data.data()))) {
    return Fail(kErrBackupRefused);
  }
  return json::Write(file);
}

Result<BackupState> RestoreBackup(std::string_view backup, std::string_view password, const RestorePolicy& policy) {
  backupEnvelope file;
  VEMRA_TRY(DecodeRecord(backup, &file));
  if (file.schema != kBackupSchema || file.nonce.data.size() != seal::kNonceSize ||
      file.ciphertext.data.size() < seal::kTagSize) {
    return Fail(kErrBackupRefused);
  }
  VEMRA_ASSIGN(seal::Gcm gcm, backupCipher(password, file.salt.data));
  std::span<const uint8_t, seal::kNonceSize> nonce(U8(file.nonce.data), seal::kNonceSize);
  SecretBytes plaintext(file.ciphertext.data.size() - seal::kTagSize);
  if (!gcm.Open(nonce, kBackupSchema, AsBytes(file.ciphertext.data), plaintext.data())) {
    return Fail(kErrBackupRefused);
  }

  BackupState state;
  VEMRA_TRY(DecodeRecord(plaintext.view(), &state));
  VEMRA_TRY(validBackupState(state));

  if (policy.account.empty() || policy.origin.empty() || policy.min_epoch == 0 || state.account != policy.account ||
      state.origin != policy.origin || state.epoch < policy.min_epoch || state.keys.size() != policy.keys.size() ||
      state.artifacts.size() != policy.artifacts.size()) {
    return Fail(kErrBackupRefused);
  }
  for (size_t i = 0; i < state.keys.size(); ++i) {
    const KeyIdentity& want = policy.keys[i];
    if (state.keys[i].version != want.version) return Fail(kErrBackupRefused);
    VEMRA_ASSIGN(format::PublicKeys pub, publicIdentity(state.keys[i].keys));
    if (pub.sign != want.public_keys.sign || pub.wrap != want.public_keys.wrap) return Fail(kErrBackupRefused);
  }
  if (state.artifacts != policy.artifacts) return Fail(kErrBackupRefused);
  return state;
}

namespace detail {

void ClearTree(json::Value& tree) {
  Cleanse(tree.text.data(), tree.text.size());
  for (json::Value& item : tree.items) ClearTree(item);
  for (json::Member& m : tree.members) {
    Cleanse(m.key.data(), m.key.size());
    ClearTree(m.value);
  }
}

}  // namespace detail

}  // namespace vemra::recovery
