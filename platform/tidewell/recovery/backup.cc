// The password-protected backup of historical key versions.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <bit>
#include <cstring>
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
// schedule, so the derived key goes before this returns. A cancelled
// context ends the derivation with its error.
Result<seal::Gcm> backupCipher(const Context& ctx, std::string_view password, std::string_view salt) {
  if (password.size() < kMinPassword || password.size() > kMaxPassword || salt.size() != kSaltSize) {
    return Fail(kErrBackupRefused);
  }
  SecretArray<kKeySize> key;
  if (Status derived = detail::Scrypt(ctx, password, salt, kScryptN, kScryptR, kScryptP, key.span()); !derived) {
    return Fail(derived.error().Is(detail::kErrScrypt) ? Error(kErrBackupRefused) : derived.error());
  }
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

namespace {

uint32_t loadLe32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void storeLe32(uint8_t* p, uint32_t w) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(w >> (8 * i));
}

// Steps of ROMix between two looks at the context: a few milliseconds of
// work on a loaded machine, a negligible cost beside it.
constexpr uint64_t kStepsPerCheck = 256;

// The Salsa20/8 core (RFC 7914, section 3) on one 64-byte block of 16
// little-endian words, in place: B = B + rounds(B).
void salsa208(uint32_t block[16]) {
  uint32_t x[16];
  std::memcpy(x, block, sizeof x);
  auto quarter = [&x](int a, int b, int c, int d) {
    x[b] ^= std::rotl(x[a] + x[d], 7);
    x[c] ^= std::rotl(x[b] + x[a], 9);
    x[d] ^= std::rotl(x[c] + x[b], 13);
    x[a] ^= std::rotl(x[d] + x[c], 18);
  };
  for (int i = 0; i < 8; i += 2) {
    // Columns, then rows.
    quarter(0, 4, 8, 12);
    quarter(5, 9, 13, 1);
    quarter(10, 14, 2, 6);
    quarter(15, 3, 7, 11);
    quarter(0, 1, 2, 3);
    quarter(5, 6, 7, 4);
    quarter(10, 11, 8, 9);
    quarter(15, 12, 13, 14);
  }
  for (int i = 0; i < 16; ++i) block[i] += x[i];
  Cleanse(x, sizeof x);
}

// scryptBlockMix (RFC 7914, section 4) of the 2r blocks of `in` into `out`:
//   X = B[2r-1]; for i in 0..2r-1: X = Salsa20/8(X xor B[i]), Y[i] = X
//   out = Y[0], Y[2], ..., Y[2r-2], Y[1], Y[3], ..., Y[2r-1]
void blockMix(const uint32_t* in, uint32_t* out, uint32_t r) {
  uint32_t x[16];
  std::memcpy(x, in + (2 * r - 1) * 16, sizeof x);
  for (uint32_t i = 0; i < 2 * r; ++i) {
    for (int k = 0; k < 16; ++k) x[k] ^= in[i * 16 + k];
    salsa208(x);
    std::memcpy(out + ((i % 2) * r + i / 2) * 16, x, sizeof x);
  }
  Cleanse(x, sizeof x);
}

// scryptROMix (RFC 7914, section 5) of one 128r-byte block `b`, in place,
// with the table `v` of N * 32r words and the scratch `xy` of 64r words:
//   X = B; for i in 0..N-1: V[i] = X, X = BlockMix(X)
//   for i in 0..N-1: j = Integerify(X) mod N, X = BlockMix(X xor V[j])
//   B = X
// The context is looked at every kStepsPerCheck steps of both loops;
// *filled counts the blocks of V ever written.
Status roMix(const Context& ctx, uint8_t* b, uint64_t n, uint32_t r, uint32_t* v, uint32_t* xy, uint64_t* filled) {
  const size_t words = size_t{32} * r;
  uint32_t* x = xy;
  uint32_t* y = xy + words;
  for (size_t k = 0; k < words; ++k) x[k] = loadLe32(b + 4 * k);
  for (uint64_t i = 0; i < n; ++i) {
    if (i % kStepsPerCheck == 0) VEMRA_TRY(ctx.Err());
    std::memcpy(v + i * words, x, words * sizeof(uint32_t));
    *filled = std::max(*filled, i + 1);
    blockMix(x, y, r);
    std::swap(x, y);
  }
  for (uint64_t i = 0; i < n; ++i) {
    if (i % kStepsPerCheck == 0) VEMRA_TRY(ctx.Err());
    // Integerify: the first 64 bits of the last block, little-endian.
    const uint32_t* last = x + (2 * r - 1) * 16;
    const uint64_t j = (uint64_t{last[0]} | uint64_t{last[1]} << 32) & (n - 1);
    for (size_t k = 0; k < words; ++k) x[k] ^= v[j * words + k];
    blockMix(x, y, r);
    std::swap(x, y);
  }
  for (size_t k = 0; k < words; ++k) storeLe32(b + 4 * k, x[k]);
  return Ok();
}

// PBKDF2-HMAC-SHA256 with one iteration, as scrypt uses it.
bool pbkdf2(std::string_view password, std::span<const uint8_t> salt, std::span<uint8_t> out) {
  // An empty octet string needs a valid pointer.
  static const char kEmpty = 0;
  static const uint8_t kNoSalt = 0;
  return PKCS5_PBKDF2_HMAC(password.empty() ? &kEmpty : password.data(), static_cast<int>(password.size()),
                           salt.empty() ? &kNoSalt : salt.data(), static_cast<int>(salt.size()), 1, EVP_sha256(),
                           static_cast<int>(out.size()), out.data()) == 1;
}

}  // namespace

Status Scrypt(const Context& ctx, std::string_view password, std::string_view salt, uint64_t n, uint32_t r,
              uint32_t p, std::span<uint8_t> out) {
  Cleanup clear_out([out] { Cleanse(out.data(), out.size()); });
  constexpr uint64_t kInt = static_cast<uint64_t>(std::numeric_limits<int>::max());
  // RFC 7914's bounds, with every length within what PBKDF2 takes (an int):
  // N a power of two above 1 and below 2^(128 r / 8), r and p above 0.
  const uint64_t block = 128 * static_cast<uint64_t>(r);
  static_assert(sizeof(size_t) >= sizeof(uint64_t), "the table's size is a 64-bit count");
  const size_t bytes = ScryptMemory(n, r, p);
  if (n < 2 || (n & (n - 1)) != 0 || r == 0 || p == 0 || (16 * uint64_t{r} < 64 && n >> (16 * r) != 0) ||
      block * p > kInt || password.size() > kInt || salt.size() > kInt || out.empty() || out.size() > kInt ||
      bytes == 0) {
    return Fail(kErrScrypt);
  }
  VEMRA_TRY(ctx.Err());
  // OpenSSL's allocator, so its memory accounting sees the table as it did
  // when OpenSSL derived the key.
  auto* table = static_cast<uint8_t*>(OPENSSL_malloc(bytes));
  if (table == nullptr) return Fail(kErrScrypt);
  // The table holds B (p blocks), then V (N blocks), then X and Y (2 blocks).
  uint8_t* b = table;
  auto* v = reinterpret_cast<uint32_t*>(table + block * p);
  auto* xy = reinterpret_cast<uint32_t*>(table + block * p + block * n);
  // Only what was written holds secrets: B, X and Y, and V as far as it was
  // filled. Clearing the rest would first have to map it, which makes an
  // interrupted derivation slow to end.
  uint64_t filled = 0;
  Cleanup free_table([&] {
    Cleanse(table, block * p + block * filled);
    Cleanse(xy, 2 * block);
    OPENSSL_free(table);
  });
  const std::span<uint8_t> bspan(b, block * p);
  // B = PBKDF2-HMAC-SHA256(password, salt, 1, p * 128 r)
  if (!pbkdf2(password, AsBytes(salt), bspan)) return Fail(kErrScrypt);
  // B[i] = ROMix(B[i], N) for each of the p blocks
  for (uint32_t i = 0; i < p; ++i) VEMRA_TRY(roMix(ctx, b + i * block, n, r, v, xy, &filled));
  // key = PBKDF2-HMAC-SHA256(password, B, 1, dkLen)
  if (!pbkdf2(password, bspan, out)) return Fail(kErrScrypt);
  clear_out.Cancel();
  return Ok();
}

}  // namespace detail

Result<std::string> EncryptBackup(const Context& ctx, std::string_view password, const BackupState& state,
                                  const Entropy& entropy) {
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

  VEMRA_ASSIGN(seal::Gcm gcm, backupCipher(ctx, password, file.salt.data));
  file.ciphertext.data.resize(plaintext.size() + seal::kTagSize);
  if (!gcm.Seal(nonce, kBackupSchema, AsBytes(plaintext), reinterpret_cast<uint8_t*>(file.ciphertext.data.data()))) {
    return Fail(kErrBackupRefused);
  }
  return json::Write(file);
}

Result<BackupState> RestoreBackup(const Context& ctx, std::string_view backup, std::string_view password,
                                  const RestorePolicy& policy) {
  backupEnvelope file;
  VEMRA_TRY(DecodeRecord(backup, &file));
  if (file.schema != kBackupSchema || file.nonce.data.size() != seal::kNonceSize ||
      file.ciphertext.data.size() < seal::kTagSize) {
    return Fail(kErrBackupRefused);
  }
  VEMRA_ASSIGN(seal::Gcm gcm, backupCipher(ctx, password, file.salt.data));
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


}  // namespace vemra::recovery
