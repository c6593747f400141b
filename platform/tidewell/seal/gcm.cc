/*
 * Encrypts and authenticates whole messages with AES-GCM through OpenSSL's EVP interface. Gcm::New
 * picks the cipher by key length and schedules the key into two contexts, one per direction; Seal
 * and Open then load only a nonce. Each call changes its context, so two threads must not seal, or
 * open, with one object at the same time.
 */
#include <openssl/evp.h>

#include <climits>

#include "platform/tidewell/seal/seal.h"

namespace vemra::seal {
namespace {

EVP_CIPHER_CTX* ctxOf(void* p) { return static_cast<EVP_CIPHER_CTX*>(p); }

const EVP_CIPHER* cipherFor(size_t key_size) {
  // Fetched once: an implicit fetch per message costs more than a small one.
  static EVP_CIPHER* aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  // A failed fetch leaves a null pointer for the life of the process, which New reports as
  // kErrCipher.
  static EVP_CIPHER* aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (key_size == 16) return aes128;
  if (key_size == 32) return aes256;
  return nullptr;
}

}  // namespace

Result<Gcm> Gcm::New(std::span<const uint8_t> key) {
  const EVP_CIPHER* cipher = cipherFor(key.size());
  if (cipher == nullptr) return Fail(kErrCipher);
  Gcm g;
  g.enc_ = EVP_CIPHER_CTX_new();
  g.dec_ = EVP_CIPHER_CTX_new();
  // On a partial failure the destructor of g frees whatever was allocated; freeing a null context
  // does nothing.
  if (g.enc_ == nullptr || g.dec_ == nullptr ||
      EVP_EncryptInit_ex2(ctxOf(g.enc_), cipher, key.data(), nullptr, nullptr) != 1 ||
      EVP_DecryptInit_ex2(ctxOf(g.dec_), cipher, key.data(), nullptr, nullptr) != 1) {
    return Fail(kErrCipher);
  }
  return g;
}

// The source is left with null contexts, so nothing is freed twice and its Seal and Open return
// kErrCipher.
Gcm::Gcm(Gcm&& o) noexcept : enc_(o.enc_), dec_(o.dec_) { o.enc_ = o.dec_ = nullptr; }

Gcm& Gcm::operator=(Gcm&& o) noexcept {
  // Without this test a self-move would free the contexts and then keep the dangling pointers.
  if (this != &o) {
    EVP_CIPHER_CTX_free(ctxOf(enc_));
    EVP_CIPHER_CTX_free(ctxOf(dec_));
    enc_ = o.enc_;
    dec_ = o.dec_;
    o.enc_ = o.dec_ = nullptr;
  }
  return *this;
}

// EVP_CIPHER_CTX_free clears the key schedule.
Gcm::~Gcm() {
  EVP_CIPHER_CTX_free(ctxOf(enc_));
  EVP_CIPHER_CTX_free(ctxOf(dec_));
}

Status Gcm::Seal(std::span<const uint8_t, kNonceSize> nonce, std::string_view aad, std::span<const uint8_t> plaintext,
                 uint8_t* out) {
  EVP_CIPHER_CTX* c = ctxOf(enc_);
  int n = 0;
  // EVP lengths are int, so a larger size would be cut by the casts below.
  if (c == nullptr || plaintext.size() > INT_MAX || aad.size() > INT_MAX) return Fail(kErrCipher);
  // A new IV restarts GCM under the key already scheduled.
  if (EVP_EncryptInit_ex2(c, nullptr, nullptr, nonce.data(), nullptr) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(c, nullptr, &n, U8(aad), static_cast<int>(aad.size())) != 1) ||
      EVP_EncryptUpdate(c, out, &n, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(c, out + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kTagSize, out + plaintext.size()) != 1) {
    return Fail(kErrCipher);
  }
  return Ok();
}

Status Gcm::Open(std::span<const uint8_t, kNonceSize> nonce, std::string_view aad, std::span<const uint8_t> ciphertext,
                 uint8_t* out) {
  EVP_CIPHER_CTX* c = ctxOf(dec_);
  if (c == nullptr || ciphertext.size() > INT_MAX || aad.size() > INT_MAX) return Fail(kErrCipher);
  // Must precede the subtraction: 20 bytes give a body of 4, but 15 would wrap around.
  if (ciphertext.size() < kTagSize) return Fail(kErrAuthentication);
  size_t body = ciphertext.size() - kTagSize;
  // The tag is copied out first: `out` may overwrite the ciphertext in place.
  std::array<uint8_t, kTagSize> tag{};
  std::copy_n(ciphertext.data() + body, kTagSize, tag.data());
  int n = 0;
  if (EVP_DecryptInit_ex2(c, nullptr, nullptr, nonce.data(), nullptr) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(c, nullptr, &n, U8(aad), static_cast<int>(aad.size())) != 1) ||
      EVP_DecryptUpdate(c, out, &n, ciphertext.data(), static_cast<int>(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1) {
    Cleanse(out, body);
    return Fail(kErrCipher);
  }
  // The final call compares the tag, so it has to be set before this point.
  if (EVP_DecryptFinal_ex(c, out + n, &n) != 1) {
    // Unauthenticated plaintext never leaves.
    Cleanse(out, body);
    return Fail(kErrAuthentication);
  }
  return Ok();
}

}  // namespace vemra::seal
