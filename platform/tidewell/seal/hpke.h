// HPKE (RFC 9180) in base mode with DHKEM(X25519, HKDF-SHA256) and
// HKDF-SHA256, over AES-128-GCM or AES-256-GCM, built on OpenSSL 3.0's
// primitives (3.0 has no HPKE of its own). Internal to seal: the wrapping of
// data keys uses only AES-256-GCM; AES-128-GCM is here because the RFC's own
// vector for this KEM and KDF uses it and checks the whole key schedule.
//
// Every secret it derives (DH output, PRKs, shared secret, key, exporter
// secret) sits in a SecretArray/SecretBytes and is zeroed when dropped.
#ifndef VEMRA_PLATFORM_TIDEWELL_SEAL_HPKE_H_
#define VEMRA_PLATFORM_TIDEWELL_SEAL_HPKE_H_

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/base.h"
#include "platform/tidewell/seal/seal.h"

namespace vemra::seal::detail {

inline constexpr ErrorCode kErrHkdf{"seal: HKDF failure"};
inline constexpr ErrorCode kErrHkdfLength{"seal: HKDF output too long"};
inline constexpr ErrorCode kErrSequence{"seal: HPKE sequence number exhausted"};

using PublicKey = std::array<uint8_t, 32>;
using PrivateKey = SecretArray<32>;

// ---- X25519 (RFC 7748) -----------------------------------------------------

// The public key of a private scalar (clamped as RFC 7748 says).
Result<PublicKey> X25519Public(std::span<const uint8_t, 32> private_key);
// X25519(private, peer). kErrZeroSharedSecret for an all-zero result (a
// low-order peer key): such a secret carries no contribution of ours.
Result<SecretArray<32>> X25519(std::span<const uint8_t, 32> private_key, std::span<const uint8_t, 32> peer);

// ---- HKDF-SHA256 (RFC 5869) ------------------------------------------------

// PRK = HMAC-SHA256(salt, ikm); an empty salt is 32 zero bytes.
Result<SecretArray<32>> HkdfExtract(std::string_view salt, std::string_view ikm);
// OKM = T(1) || T(2) || ... truncated to `length`; kErrHkdfLength above
// 255 * 32 bytes.
Result<SecretBytes> HkdfExpand(std::string_view prk, std::string_view info, size_t length);

// ---- HPKE ------------------------------------------------------------------

enum class Aead : uint16_t { kAes128Gcm = 1, kAes256Gcm = 2 };

// The key schedule's outputs, kept for the vector checks.
struct KeySchedule {
  SecretArray<32> shared_secret;
  std::string key_schedule_context;
  SecretArray<32> secret;
  SecretBytes key;
  std::array<uint8_t, kNonceSize> base_nonce{};
  SecretArray<32> exporter_secret;
};

// An HPKE context of one direction: Seal on the sender's, Open on the
// recipient's. The sequence number advances on every success.
struct Context {
  KeySchedule schedule;
  Gcm gcm;
  uint64_t seq = 0;
  Aead aead = Aead::kAes256Gcm;
};

struct SenderSetup {
  std::string enc;  // the encapsulated key: the ephemeral public key
  Context context;
};

// DeriveKeyPair(ikm) of DHKEM(X25519): the private key (all zero only if
// the KDF itself fails).
PrivateKey DeriveKeyPair(std::string_view ikm);

// SetupBaseS(pkR, info) with an ephemeral key from the system random source.
Result<SenderSetup> SetupBaseS(std::span<const uint8_t, 32> recipient, std::string_view info, Aead aead);
// The same with a given ephemeral private key, so published vectors replay.
Result<SenderSetup> SetupBaseSWithEphemeralForTesting(std::span<const uint8_t, 32> recipient, std::string_view info,
                                                      Aead aead, std::span<const uint8_t, 32> ephemeral);
// SetupBaseR(enc, skR, info). kErrInvalidPublicKey for an enc that is not
// 32 bytes.
Result<Context> SetupBaseR(std::string_view enc, std::span<const uint8_t, 32> private_key, std::string_view info,
                           Aead aead);

// Seal / Open of the context with nonce base_nonce XOR u96be(seq).
Result<std::string> ContextSeal(Context& ctx, std::string_view aad, std::string_view plaintext);
// Fails with kErrAuthentication; the sequence number then stays.
Result<SecretBytes> ContextOpen(Context& ctx, std::string_view aad, std::string_view ciphertext);
// Export(exporter_context, L) = LabeledExpand(exporter_secret, "sec", ctx, L).
Result<SecretBytes> ContextExport(const Context& ctx, std::string_view exporter_context, size_t length);

}  // namespace vemra::seal::detail

#endif  // VEMRA_PLATFORM_TIDEWELL_SEAL_HPKE_H_
