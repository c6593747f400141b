/*
 * Seals a 32-byte data key to an X25519 public key with HPKE and opens it again. Wrap and Unwrap
 * both build the HPKE info through infoBytes, so a different purpose, id, digest or recipient
 * leads to another key schedule and the open fails. Rewrap chains Unwrap, KeyCommit and Wrap to
 * carry a key from the seller to a buyer, and stops before wrapping if the commitment differs.
 * Nothing is kept between calls.
 */
#include <openssl/crypto.h>

#include <algorithm>

#include "platform/tidewell/format/format.h"
#include "platform/tidewell/seal/hpke.h"
#include "platform/tidewell/seal/seal.h"

namespace vemra::seal {
namespace {

// The length is explicit because the tag ends in a NUL, at which a string_view built from the bare
// literal would stop: 16 characters and the NUL make 17.
constexpr std::string_view kWrapTag{"vemra-qx-wrap-v1\0", 17};
constexpr std::string_view kCommitTag{"vemra-qx-dek-commit-v1\0", 23};
constexpr detail::Aead kWrapAead = detail::Aead::kAes256Gcm;
constexpr size_t kKeySize = 32;

// The record whose canonical form, after the tag, is the HPKE info.
struct infoRecord {
  std::string purpose;
  std::string upload_id;
  std::string ciphertext_sha256;
  std::string deal_id;
  std::string recipient;
};
VEMRA_JSON_FIELDS(infoRecord, VEMRA_F(purpose), VEMRA_F(upload_id), VEMRA_F(ciphertext_sha256), VEMRA_F(deal_id),
                  VEMRA_F(recipient))

// Upload and deal ids: exactly 26 of 0-9 and a-z.
bool token(std::string_view s) {
  return s.size() == 26 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
}

// n counts bytes, so 32 asks for 64 characters. Upper case is refused to leave one spelling for
// each value, since the text itself is compared and bound into the info.
Result<std::string> decodeHex(std::string_view text, size_t n) {
  if (text.size() != 2 * n || std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    return Fail(kErrInvalidHex);
  }
  auto bytes = HexDecode(text);
  if (!bytes) return Fail(kErrHexDigit);
  return *bytes;
}

Result<std::string> infoBytes(std::string_view purpose, std::string_view upload_id,
                              std::string_view ciphertext_sha256, std::string_view deal_id,
                              std::string_view recipient) {
  if (!token(upload_id)) return Fail(kErrInvalidUploadID);
  // Decoded just to check the form; the info carries the hex text.
  VEMRA_TRY(decodeHex(ciphertext_sha256, 32));
  VEMRA_TRY(decodeHex(recipient, 32));
  // A seller-self wrap must have no deal id and a buyer-release must have a well-formed one; any
  // other purpose fails both tests.
  bool self = purpose == kPurposeSellerSelf && deal_id.empty();
  bool release = purpose == kPurposeBuyerRelease && token(deal_id);
  if (!self && !release) return Fail(kErrPurposeDeal);
  // info = "vemra-qx-wrap-v1" 0x00 || canonical JSON of the five fields
  VEMRA_ASSIGN(std::string canon, format::Canonical(infoRecord{std::string(purpose), std::string(upload_id),
                                                               std::string(ciphertext_sha256), std::string(deal_id),
                                                               std::string(recipient)}));
  return std::string(kWrapTag) + canon;
}

}  // namespace

Digest KeyCommit(std::span<const uint8_t, 32> key) {
  Sha256Stream h;  // its context is cleared when it goes
  h.Update(kCommitTag);
  h.Update(AsView(key));
  return h.Finish();
}

Result<WrappedKey> Wrap(std::span<const uint8_t> recipient, const Entropy& /*entropy*/,
                        std::span<const uint8_t, 32> key, std::string_view purpose, std::string_view upload_id,
                        std::string_view ciphertext_sha256, std::string_view deal_id) {
  // first<32>() below is undefined on a shorter span, so the length is checked before it.
  if (recipient.size() != 32) return Fail(kErrInvalidPublicKey);
  std::string recipient_hex = HexEncode(recipient);
  VEMRA_ASSIGN(std::string info, infoBytes(purpose, upload_id, ciphertext_sha256, deal_id, recipient_hex));
  VEMRA_ASSIGN(detail::SenderSetup setup, detail::SetupBaseS(recipient.first<32>(), info, kWrapAead));
  // The aad is empty because the binding is already in the info.
  VEMRA_ASSIGN(std::string ct, detail::ContextSeal(setup.context, "", AsView(key)));
  return WrappedKey{std::string(purpose), std::string(upload_id), std::string(deal_id), std::move(recipient_hex),
                    HexEncode(setup.enc), HexEncode(ct)};
}

Result<SecretArray<32>> Unwrap(std::span<const uint8_t> private_key, std::string_view purpose,
                               std::string_view upload_id, std::string_view ciphertext_sha256,
                               std::string_view deal_id, const WrappedKey& wrapped) {
  if (private_key.size() != 32) return Fail(kErrPrivateKeyRequired);
  auto sk = private_key.first<32>();
  // The record's own claims are compared with what the caller expects before any decryption.
  if (wrapped.purpose != purpose || wrapped.upload_id != upload_id || wrapped.deal_id != deal_id) {
    return Fail(kErrWrappedMismatch);
  }
  VEMRA_ASSIGN(detail::PublicKey own, detail::X25519Public(sk));
  if (wrapped.recipient != HexEncode(own)) return Fail(kErrWrappedMismatch);
  VEMRA_ASSIGN(std::string info, infoBytes(purpose, upload_id, ciphertext_sha256, deal_id, wrapped.recipient));
  VEMRA_ASSIGN(std::string enc, decodeHex(wrapped.enc, 32));
  // 32 bytes of key and 16 of tag.
  VEMRA_ASSIGN(std::string ct, decodeHex(wrapped.ct, 48));
  VEMRA_ASSIGN(detail::Context ctx, detail::SetupBaseR(enc, sk, info, kWrapAead));
  auto plain = detail::ContextOpen(ctx, "", ct);
  if (!plain) return Fail(plain.error().Under(kErrHpkeOpen));
  // Guards the copy below, which reads kKeySize bytes.
  if (plain->size() != kKeySize) return Fail(kErrDEKLength);
  SecretArray<32> key;
  std::copy_n(plain->data(), kKeySize, key.data());
  return key;
}

Result<WrappedKey> Rewrap(std::span<const uint8_t> private_key, std::span<const uint8_t> buyer,
                          std::string_view deal_id, const WrappedKey& seller_wrapped, const WrapInfo& info,
                          const Digest& commitment) {
  if (info.purpose != kPurposeSellerSelf || !info.deal_id.empty()) return Fail(kErrSellerSelfRequired);
  // The expected purpose and the empty deal id are fixed here, so a buyer's copy can't be
  // rewrapped.
  VEMRA_ASSIGN(SecretArray<32> key, Unwrap(private_key, kPurposeSellerSelf, info.upload_id, info.ciphertext_sha256,
                                           "", seller_wrapped));
  Digest got = KeyCommit(key.span());
  // Compares in constant time, and before Wrap, so a key that doesn't match the commitment is
  // never sealed to the buyer.
  if (CRYPTO_memcmp(got.data(), commitment.data(), got.size()) != 0) return Fail(kErrKeyCommitMismatch);
  // Wrap checks the buyer key and deal id, so errors in those surface after the seller's copy was
  // opened.
  return Wrap(buyer, SystemEntropy(), key.span(), kPurposeBuyerRelease, info.upload_id, info.ciphertext_sha256,
              deal_id);
}

}  // namespace vemra::seal
