// recovery: the encrypted backup of a seller's historical keys and the
// checks of the publication history that a restore is held against.
//
// A seller who loses an old key can no longer open or release what was
// sealed to it. EncryptBackup keeps every historical key version, with the
// artifacts each version published, in one file under a password
// (scrypt N=32768 r=8 p=1, AES-256-GCM); RestoreBackup opens it only when
// the content matches, entry for entry, a RestorePolicy that the seller got
// from an independent, current source (account, origin, minimum epoch, the
// public identity of every key version, every artifact binding):
//
//   VEMRA_ASSIGN(std::string file, EncryptBackup(ctx, password, state));
//   VEMRA_ASSIGN(BackupState back, RestoreBackup(ctx, file, password, policy));
//   RestoreBackup(ctx, file, "wrong password", policy)   -> kErrBackupRefused
//
// Before a restore, the caller checks that the artifacts of the backup are
// exactly the ones published: a publication log is an append-only chain of
// signed receipts, each linked to the one before by a SHA-256, ending at a
// trusted checkpoint:
//
//   VEMRA_TRY(VerifyPublishedArtifacts(history, artifact_bytes, trust));
//
// Every refusal of the backup operations is the one error kErrBackupRefused:
// no caller learns which rule failed (a wrong password and a changed file
// look alike). The key derivation, the one slow step, looks at the context:
// once it is cancelled the operation ends with the context's error. The
// publication checks name their rule and, where the rule is about one
// receipt, its index.
//
// Secrets: the password is taken as bytes, as given; the derived key and
// the decrypted plaintext are zeroed inside the operation on every way out.
// A restored BackupState holds private keys as hex text (KeyFile zeroes its
// texts when destroyed); it belongs to the caller.
#ifndef VEMRA_PLATFORM_TIDEWELL_RECOVERY_RECOVERY_H_
#define VEMRA_PLATFORM_TIDEWELL_RECOVERY_RECOVERY_H_

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "base/json/json.h"
#include "platform/tidewell/format/format.h"

namespace vemra::recovery {

// ===========================================================================
// Key backup
// ===========================================================================

inline constexpr ErrorCode kErrBackupRefused{"seller backup refused"};

inline constexpr std::string_view kBackupSchema = "vemra-seller-backup-v1";

// scrypt of the password (RFC 7914): 128 * r * N bytes of memory (32 MiB).
inline constexpr uint64_t kScryptN = 32768;
inline constexpr uint32_t kScryptR = 8;
inline constexpr uint32_t kScryptP = 1;

inline constexpr size_t kSaltSize = 32;
inline constexpr size_t kMinPassword = 12;
inline constexpr size_t kMaxPassword = 4096;
// The compact JSON of a BackupState, before sealing.
inline constexpr size_t kMaxPlaintext = 4194304;
// A backup file, and any record read with DecodeRecord.
inline constexpr size_t kMaxRecordBytes = 8388608;
inline constexpr size_t kMaxKeyVersions = 1024;
inline constexpr size_t kMaxArtifacts = 10000;
// Bytes of an account and of an artifact id.
inline constexpr size_t kMaxIdBytes = 1024;

// One historical key version: the key file as keys.json holds it.
struct KeyVersion {
  uint64_t version = 0;
  format::KeyFile keys;
};
VEMRA_JSON_FIELDS(KeyVersion, VEMRA_F(version), VEMRA_F(keys))

// The public identity of a key version, as a restore policy names it.
struct KeyIdentity {
  uint64_t version = 0;
  format::PublicKeys public_keys;
};
VEMRA_JSON_FIELDS(KeyIdentity, VEMRA_F(version), VEMRA_FK(public_keys, "public"))

// An artifact that a key version published, by its SHA-256.
struct ArtifactBinding {
  std::string id;
  uint64_t key_version = 0;
  std::string sha256;  // 64 lowercase hex digits
  friend bool operator==(const ArtifactBinding&, const ArtifactBinding&) = default;
};
VEMRA_JSON_FIELDS(ArtifactBinding, VEMRA_F(id), VEMRA_F(key_version), VEMRA_F(sha256))

// The plaintext of a backup (and the --state input of `recover backup`).
// Valid when all hold:
//   - account: 1 to kMaxIdBytes bytes;
//   - origin: "https://" host [":" port] and nothing else (no user
//     information, path, not even "/", query or fragment); the scheme is
//     compared case-insensitively, the host is a name, an IPv4 address or a
//     bracketed IPv6 address, the port one or more digits;
//   - epoch above 0;
//   - keys: 1 to kMaxKeyVersions entries, versions above 0 and strictly
//     increasing, each a valid version-1 key file (format::ValidateKeyFile),
//     no two with the same pair of public keys;
//   - artifacts: 1 to kMaxArtifacts entries, ids of 1 to kMaxIdBytes bytes
//     strictly increasing in byte order, each key_version one of the keys'
//     versions, each sha256 64 lowercase hex digits.
struct BackupState {
  std::string account;
  std::string origin;
  uint64_t epoch = 0;
  std::vector<KeyVersion> keys;
  std::vector<ArtifactBinding> artifacts;
};
VEMRA_JSON_FIELDS(BackupState, VEMRA_F(account), VEMRA_F(origin), VEMRA_F(epoch), VEMRA_F(keys),
                  VEMRA_F(artifacts))

// What a restore must match, obtained independently of the backup.
struct RestorePolicy {
  std::string account;  // non-empty
  std::string origin;   // non-empty
  uint64_t min_epoch = 0;  // above 0
  std::vector<KeyIdentity> keys;
  std::vector<ArtifactBinding> artifacts;
};
VEMRA_JSON_FIELDS(RestorePolicy, VEMRA_F(account), VEMRA_F(origin), VEMRA_F(min_epoch), VEMRA_F(keys),
                  VEMRA_F(artifacts))

// The backup file: the compact standard JSON of
//   {"schema":kBackupSchema,"salt":b64(32 bytes),"nonce":b64(12 bytes),
//    "ciphertext":b64(AES-256-GCM(plaintext) || 16-byte tag)}
// with no newline at the end, where
//   key        = scrypt(password, salt, kScryptN, kScryptR, kScryptP, 32)
//   additional = the 22 bytes of kBackupSchema
//   plaintext  = the compact standard JSON of the BackupState.
//
// Validates the state, refuses a plaintext above kMaxPlaintext, draws the
// salt and then the nonce from `entropy`, and seals. A password outside
// kMinPassword..kMaxPassword bytes, an invalid state, a failing random
// source: kErrBackupRefused; a context cancelled before or while the key is
// derived: its error. Returns the whole file or nothing; two calls on one
// state give two different files (new salt and nonce).
Result<std::string> EncryptBackup(const Context& ctx, std::string_view password, const BackupState& state,
                                  const Entropy& entropy = SystemEntropy());

// Opens a backup file and returns its state when, in this order: the file is
// one JSON object of the four members above (undeclared members, trailing
// data, another schema, a nonce not of 12 bytes refused); the password and
// salt give the key; the ciphertext authenticates (a wrong password or any
// changed byte fails here); the plaintext is a valid BackupState; the
// policy's account and origin are non-empty and its min_epoch above 0; the
// state's account and origin equal the policy's byte for byte; its epoch is
// at least min_epoch; the policy lists the same key versions in the same
// order with exactly the public keys of each key file; and the same
// artifact bindings in the same order. Any failure: kErrBackupRefused and no
// state; a context cancelled before or while the key is derived: its error.
Result<BackupState> RestoreBackup(const Context& ctx, std::string_view backup, std::string_view password,
                                  const RestorePolicy& policy);

// Reads `bytes` (1 to kMaxRecordBytes) as one JSON value into `*out` with
// the platform reader: undeclared keys refused, byte strings from padded
// standard base64, nothing but white space after the value. The reader's
// value tree is zeroed before it goes, since the bytes may hold private
// keys. Any failure: kErrBackupRefused, and `*out` is to be discarded.
template <class T>
Status DecodeRecord(std::string_view bytes, T* out);

// ===========================================================================
// Publication history
// ===========================================================================

inline constexpr ErrorCode kErrCheckpoint{"publication current checkpoint/length mismatch"};
// Text: "publication binding/history mismatch at %d" (the receipt's index).
inline constexpr ErrorCode kErrHistoryBinding{"publication binding/history mismatch"};
// Text: "publication signature/key mismatch at %d".
inline constexpr ErrorCode kErrHistorySignature{"publication signature/key mismatch"};
inline constexpr ErrorCode kErrHead{"publication substituted/replayed head"};
inline constexpr ErrorCode kErrArtifactSet{"publication artifact set mismatch"};
// Text: "publication artifact bytes mismatch for %q" (the artifact id).
inline constexpr ErrorCode kErrArtifactBytes{"publication artifact bytes mismatch"};

// The first bytes of what a receipt's signature covers; a zero byte follows.
inline constexpr std::string_view kPublicationTag = "vemra-seller-publication-v1";

// The trusted end of a log.
struct PublicationCheckpoint {
  std::string account;
  std::string origin;
  uint64_t sequence = 0;  // receipts in the log
  std::string head;       // chain link of the last receipt
};
VEMRA_JSON_FIELDS(PublicationCheckpoint, VEMRA_F(account), VEMRA_F(origin), VEMRA_F(sequence), VEMRA_F(head))

// The trust a history is checked against. `keys` maps a key version in
// decimal to its 32-byte Ed25519 public key (base64 in JSON).
struct PublicationTrust {
  std::string account;
  std::string origin;
  std::map<std::string, json::Bytes> keys;
  PublicationCheckpoint current;
};
VEMRA_JSON_FIELDS(PublicationTrust, VEMRA_F(account), VEMRA_F(origin), VEMRA_F(keys), VEMRA_F(current))

// One entry of a log: the publication of one artifact, signed by the key
// version `key_version` and linked to the receipt before it.
struct PublicationReceipt {
  int64_t version = 0;          // 1
  std::string account;
  std::string origin;
  std::string key_version;      // names a key of the trust
  uint64_t sequence = 0;        // position in the log, from 1
  std::string previous;         // link of the receipt before; "" for the first
  std::string artifact_id;
  std::string artifact_root;    // the artifact's SHA-256, 64 lowercase hex
  std::string signature;        // Ed25519, 128 lowercase hex
};
VEMRA_JSON_FIELDS(PublicationReceipt, VEMRA_F(version), VEMRA_F(account), VEMRA_F(origin), VEMRA_F(key_version),
                  VEMRA_F(sequence), VEMRA_F(previous), VEMRA_F(artifact_id), VEMRA_F(artifact_root),
                  VEMRA_F(signature))

// The bytes a receipt's signature covers: kPublicationTag, one zero byte,
// then the compact standard JSON of the receipt with an empty signature
// (all nine members, <, > and & escaped as \u003c \u003e \u0026).
std::string PublicationBytes(const PublicationReceipt& receipt);

// A receipt's chain link: the lowercase hex SHA-256 of its compact standard
// JSON, signature included.
std::string PublicationHash(const PublicationReceipt& receipt);

// Checks a whole log, in order, stopping at the first failure:
//   - the trust's account and origin non-empty, the checkpoint's equal to
//     them, its sequence above 0 and its head 64 lowercase hex digits, and
//     exactly `sequence` receipts: kErrCheckpoint;
//   - per receipt i: version 1, the trust's account and origin, sequence
//     i + 1, previous the link of receipt i - 1 ("" for the first), a
//     non-empty artifact id and key version, a 64-hex artifact root:
//     kErrHistoryBinding "... at i";
//   - its key version names a 32-byte key of the trust and its signature is
//     128 lowercase hex digits of a valid Ed25519 signature over
//     PublicationBytes: kErrHistorySignature "... at i";
//   - the last link equals the checkpoint's head: kErrHead.
Status VerifyPublicationHistory(std::span<const PublicationReceipt> history, const PublicationTrust& trust);

// VerifyPublicationHistory (its error unchanged), then the artifact files:
// the latest receipt of each artifact id counts; `artifacts` (id -> bytes)
// must hold exactly one entry per distinct id (kErrArtifactSet) whose
// SHA-256 is that receipt's root (kErrArtifactBytes "... for %q", naming one
// failing id).
Status VerifyPublishedArtifacts(std::span<const PublicationReceipt> history,
                                const std::map<std::string, std::string>& artifacts, const PublicationTrust& trust);

// ===========================================================================
// Implementation
// ===========================================================================

template <class T>
Status DecodeRecord(std::string_view bytes, T* out) {
  if (bytes.empty() || bytes.size() > kMaxRecordBytes || out == nullptr) return Fail(kErrBackupRefused);
  // json::Parse refuses anything but white space after the value.
  Result<json::Value> tree = json::Parse(bytes);
  if (!tree) return Fail(kErrBackupRefused);
  Status filled = json::Fill(*tree, bytes, out, json::ReadOptions{.refuse_unknown = true});
  json::Wipe(*tree);
  if (!filled) return Fail(kErrBackupRefused);
  return Ok();
}

}  // namespace vemra::recovery

#endif  // VEMRA_PLATFORM_TIDEWELL_RECOVERY_RECOVERY_H_
