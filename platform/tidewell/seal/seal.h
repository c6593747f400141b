// seal: the sealed data stream of an upload package and the wrapping of its
// data key.
//
// Encrypt turns any byte stream into the sealed form under a 32-byte data
// key, and Decrypt turns it back, one 64 KiB chunk at a time (neither side
// ever holds more than one chunk):
//
//   "VEMRA-QX-SEAL-1\n"                                        16 bytes
//   {"chunk":65536,"prefix":"<14 hex>","scheme":"vemra-qx-seal-v1"}\n   70
//   chunk 0 || chunk 1 || ... || final chunk     AES-256-GCM, 16-byte tags
//
// Every chunk is bound to the preamble (the additional data is its SHA-256),
// numbered and marked final through its nonce (7-byte prefix || u32be(index)
// || final flag), so a reordered, dropped, truncated, extended or re-headed
// stream fails authentication. Only a successful return of Decrypt says the
// plaintext is complete: on failure the destination holds the chunks that
// authenticated before it, and they must not be taken as the whole.
//
// The data key never travels in the clear: Wrap seals it with HPKE (RFC
// 9180 base mode, DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, AES-256-GCM) to
// an X25519 public key, bound through the HPKE info to the upload id, the
// sealed file's SHA-256, the deal id and the recipient. Unwrap opens it,
// Rewrap moves a seller's own copy to a buyer after checking the key against
// its published commitment KeyCommit.
//
// Keys come in as raw bytes (the key file is decoded elsewhere). Keys and
// plaintext that these operations derive or decrypt are zeroed on every way
// out; a key an operation returns (SecretArray) belongs to its caller.
#ifndef VEMRA_PLATFORM_TIDEWELL_SEAL_SEAL_H_
#define VEMRA_PLATFORM_TIDEWELL_SEAL_SEAL_H_

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/base.h"
#include "base/json/json.h"
#include "platform/tidewell/format/format.h"

namespace vemra::seal {

// ---------------------------------------------------------------------------
// AES-GCM
// ---------------------------------------------------------------------------

inline constexpr ErrorCode kErrAuthentication{"seal: message authentication failed"};
inline constexpr ErrorCode kErrCipher{"seal: cipher failure"};

inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

// AES-GCM with a 12-byte nonce and a 16-byte tag: AES-128 or AES-256 by the
// key's length. The key schedule is made once and kept (and cleared when the
// value is destroyed); each Seal/Open is one whole message. Also the cipher
// for other components that need AES-256-GCM on its own.
class Gcm {
 public:
  // kErrCipher for a key that is not 16 or 32 bytes.
  static Result<Gcm> New(std::span<const uint8_t> key);
  Gcm(Gcm&& o) noexcept;
  Gcm& operator=(Gcm&& o) noexcept;
  Gcm(const Gcm&) = delete;
  Gcm& operator=(const Gcm&) = delete;
  ~Gcm();

  // Writes plaintext.size() + kTagSize bytes (ciphertext, then tag) to
  // `out`, which may be plaintext.data() itself (in place).
  Status Seal(std::span<const uint8_t, kNonceSize> nonce, std::string_view aad, std::span<const uint8_t> plaintext,
              uint8_t* out);
  // Opens ciphertext || tag into `out` (ciphertext.size() - kTagSize bytes;
  // may be ciphertext.data()). kErrAuthentication when it does not
  // authenticate (also for fewer than kTagSize bytes); `out` is then zeroed.
  Status Open(std::span<const uint8_t, kNonceSize> nonce, std::string_view aad, std::span<const uint8_t> ciphertext,
              uint8_t* out);

 private:
  Gcm() = default;
  void* enc_ = nullptr;
  void* dec_ = nullptr;
};

// ---------------------------------------------------------------------------
// Sealed spool
// ---------------------------------------------------------------------------
//
// Scratch files that must hold private bytes on disk hold them only sealed,
// under a key that lives in memory alone: whatever a killed process leaves
// is ciphertext nobody can open. A spool is a run of chunks, each the u32le
// size of what follows, a 12-byte nonce of its own and the sealed body
// (ciphertext and tag, no additional data), so that each chunk opens on its
// own.
//
//   std::string chunk(kSpoolPrefix, '\0');
//   chunk += plain_body;
//   VEMRA_TRY(SealSpoolChunk(gcm, fresh_nonce, &chunk));  // then write it whole
//   SpoolReader in(fd, kErrMyTruncation);
//   VEMRA_ASSIGN(bool more, in.Next(&sealed));            // false at the end
//   VEMRA_TRY(OpenSpoolChunk(gcm, sealed, &plain));

// The blank bytes a chunk's plain body follows until it is sealed.
inline constexpr size_t kSpoolPrefix = 4 + kNonceSize;

// Seals the plain body after the first kSpoolPrefix bytes of `chunk` in
// place (the buffer grows by the tag) and fills the prefix with the size
// and `nonce`, which must never be used again with the same key.
Status SealSpoolChunk(Gcm& gcm, std::span<const uint8_t, kNonceSize> nonce, std::string* chunk);

// Opens one chunk as SpoolReader gives it (its nonce and sealed body) into
// `plain`, whose earlier content is zeroed first. kErrAuthentication for
// a chunk that does not authenticate (`plain` is then zeroed).
Status OpenSpoolChunk(Gcm& gcm, std::string_view sealed, std::string* plain);

// The chunks of a spool open as `fd`, read sequentially, each as its nonce
// and sealed body (a view good until the next call). A spool that ends
// inside a chunk, or a chunk too short to hold a nonce and a tag, is the
// caller's `truncated`; a failed read is its SysError.
class SpoolReader {
 public:
  SpoolReader(int fd, const ErrorCode& truncated) : fd_(fd), truncated_(&truncated) {}
  // False at a clean end.
  Result<bool> Next(std::string_view* sealed);

 private:
  Result<bool> fill(size_t want);
  int fd_;
  const ErrorCode* truncated_;  // a code's identity is its address
  std::string buf_;
  size_t pos_ = 0;
};

// ---------------------------------------------------------------------------
// Sealed data stream
// ---------------------------------------------------------------------------

inline constexpr ErrorCode kErrMissingEntropy{"seal: missing entropy reader"};
inline constexpr ErrorCode kErrMissingSource{"seal: missing source reader"};
inline constexpr ErrorCode kErrChunkCounter{"seal: chunk counter exhausted"};
inline constexpr ErrorCode kErrBadMagic{"seal: bad magic"};
inline constexpr ErrorCode kErrBadHeader{"seal: bad header"};
inline constexpr ErrorCode kErrUnsupportedHeader{"seal: unsupported header"};
inline constexpr ErrorCode kErrBadPrefix{"seal: bad prefix"};
inline constexpr ErrorCode kErrMissingFinalChunk{"seal: missing or empty final chunk"};

inline constexpr std::string_view kMagic = "VEMRA-QX-SEAL-1\n";
inline constexpr std::string_view kScheme = "vemra-qx-seal-v1";
inline constexpr size_t kChunkSize = 65536;
inline constexpr size_t kSealedChunkSize = kChunkSize + kTagSize;
inline constexpr size_t kPreambleSize = 86;

// What Encrypt wrote: the byte count and SHA-256 of the whole sealed output
// (the package's ciphertext_size and ciphertext_sha256).
struct Sealed {
  int64_t size = 0;
  Digest sha256{};
};

// Seals all of `source` into `destination` under `key`. The 7-byte nonce
// prefix is the only thing drawn from `entropy`. Each sealed chunk is one
// write. Errors: kErrMissingEntropy, kErrMissingSource; the entropy
// source's error; the destination's error when it refuses bytes
// (kErrShortWrite when there is none); the source's error;
// kErrChunkCounter past 2^32 chunks. On failure the destination holds a
// partial stream, to be discarded.
Result<Sealed> Encrypt(const Writer& destination, const Reader& source, const Entropy& entropy,
                       std::span<const uint8_t, 32> key);

// Checks the preamble, then authenticates and writes the plaintext chunk by
// chunk (each chunk one write, only after it authenticated). Errors:
// kErrMissingSource, kErrBadMagic (first line not the magic line, or unreadable within 1,024
// bytes), kErrBadHeader (second line unreadable within 1,024 bytes or
// refused by the strict reader), kErrUnsupportedHeader (not in canonical
// form, another scheme or chunk size), kErrBadPrefix, kErrMissingFinalChunk
// (no chunk, a chunk under 16 bytes, an empty chunk after the first),
// kErrAuthentication for a chunk that does not authenticate, kErrChunkCounter,
// the destination's error when it refuses bytes (kErrShortWrite when there
// is none), and the source's own errors as it reports them (a read error
// while reading the preamble is reported as kErrBadMagic / kErrBadHeader
// and keeps the source's identity).
Status Decrypt(const Writer& destination, const Reader& source, std::span<const uint8_t, 32> key);

// ---------------------------------------------------------------------------
// Data-key wrapping and key commitment
// ---------------------------------------------------------------------------

inline constexpr ErrorCode kErrInvalidUploadID{"seal: invalid upload id"};
inline constexpr ErrorCode kErrInvalidHex{"seal: invalid hex"};
inline constexpr ErrorCode kErrHexDigit{"seal: invalid hex digit"};
inline constexpr ErrorCode kErrPurposeDeal{"seal: invalid purpose/deal"};
inline constexpr ErrorCode kErrInvalidPublicKey{"seal: invalid X25519 public key"};
inline constexpr ErrorCode kErrZeroSharedSecret{"seal: X25519 shared secret is zero"};
inline constexpr ErrorCode kErrPrivateKeyRequired{"seal: X25519 private key required"};
inline constexpr ErrorCode kErrWrappedMismatch{"seal: wrapped metadata mismatch"};
inline constexpr ErrorCode kErrHpkeOpen{"seal: HPKE open failed"};
inline constexpr ErrorCode kErrDEKLength{"seal: invalid DEK length"};
inline constexpr ErrorCode kErrSellerSelfRequired{"seal: seller-self wrap required"};
inline constexpr ErrorCode kErrKeyCommitMismatch{"seal: key commitment mismatch"};

inline constexpr std::string_view kPurposeSellerSelf = "seller-self";
inline constexpr std::string_view kPurposeBuyerRelease = "buyer-release";

// One wrapped data key (wrapped-self.json, wrapped-key.json).
using WrappedKey = format::WrappedKey;

// What a wrapping is bound to besides its recipient.
struct WrapInfo {
  std::string purpose;
  std::string upload_id;
  std::string ciphertext_sha256;  // 64 lowercase hex, as Encrypt returned it
  std::string deal_id;            // empty for seller-self
};
VEMRA_JSON_FIELDS(WrapInfo, VEMRA_F(purpose), VEMRA_F(upload_id), VEMRA_F(ciphertext_sha256), VEMRA_F(deal_id))

// SHA-256("vemra-qx-dek-commit-v1" 0x00 || key): published as key_commit.
Digest KeyCommit(std::span<const uint8_t, 32> key);

// Wraps `key` with HPKE to `recipient` (a raw 32-byte X25519 public key),
// bound to purpose, upload id, ciphertext digest and deal id. `entropy` is
// not read: the ephemeral key always comes from the system random source.
// Errors: kErrInvalidPublicKey (not 32 bytes), kErrZeroSharedSecret (a
// low-order key), kErrInvalidUploadID, kErrInvalidHex / kErrHexDigit (digest),
// kErrPurposeDeal ("seller-self" with a deal id, "buyer-release" without a
// valid one, any other purpose). No record on failure.
Result<WrappedKey> Wrap(std::span<const uint8_t> recipient, const Entropy& entropy, std::span<const uint8_t, 32> key,
                        std::string_view purpose, std::string_view upload_id, std::string_view ciphertext_sha256,
                        std::string_view deal_id);

// Opens `wrapped` with the raw 32-byte X25519 private key after checking
// that it was made for these expectations and for this key's public half.
// Errors, in order: kErrPrivateKeyRequired (not 32 bytes),
// kErrWrappedMismatch (purpose, upload id, deal id or recipient differ, byte
// for byte), the info errors of Wrap, kErrInvalidHex / kErrHexDigit (enc,
// ct), kErrZeroSharedSecret, kErrHpkeOpen (wrong key or binding, for
// instance another ciphertext digest, or a changed enc or ct),
// kErrDEKLength. The key is the caller's to clear; nothing else survives.
Result<SecretArray<32>> Unwrap(std::span<const uint8_t> private_key, std::string_view purpose,
                               std::string_view upload_id, std::string_view ciphertext_sha256,
                               std::string_view deal_id, const WrappedKey& wrapped);

// Unwraps the seller's own copy `seller_wrapped` (bound by `info`, which
// must be a seller-self one), checks the key against `commitment` in
// constant time and wraps it to `buyer` for `deal_id` as "buyer-release".
// Errors: kErrSellerSelfRequired, Unwrap's, kErrKeyCommitMismatch, Wrap's
// (an unusable buyer key included). No record on failure; the key copy is
// cleared on every way out.
Result<WrappedKey> Rewrap(std::span<const uint8_t> private_key, std::span<const uint8_t> buyer,
                          std::string_view deal_id, const WrappedKey& seller_wrapped, const WrapInfo& info,
                          const Digest& commitment);

}  // namespace vemra::seal

#endif  // VEMRA_PLATFORM_TIDEWELL_SEAL_SEAL_H_
