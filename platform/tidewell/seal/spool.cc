// The sealed spool: scratch files whose chunks are sealed under a key held
// in memory only.
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "platform/tidewell/seal/seal.h"

namespace vemra::seal {
namespace {

uint32_t getU32(const char* p) {
  auto b = reinterpret_cast<const uint8_t*>(p);
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

}  // namespace

// The caller leaves kSpoolPrefix bytes free in front of the plaintext. The chunk becomes length
// (4) || nonce || ciphertext || tag, and the ciphertext overwrites the plaintext in place.
Status SealSpoolChunk(Gcm& gcm, std::span<const uint8_t, kNonceSize> nonce, std::string* chunk) {
  const size_t body = chunk->size() - kSpoolPrefix;
  chunk->resize(chunk->size() + kTagSize);
  // Taken after the resize, which may move the string's storage.
  auto* p = reinterpret_cast<uint8_t*>(chunk->data());
  std::copy(nonce.begin(), nonce.end(), p + 4);
  VEMRA_TRY(gcm.Seal(std::span<const uint8_t, kNonceSize>(p + 4, kNonceSize), "",
                     std::span<const uint8_t>(p + kSpoolPrefix, body), p + kSpoolPrefix));
  // The length leaves out its own 4 bytes: a 100-byte body gives 12 + 100 + 16 = 128, stored as 80
  // 00 00 00.
  const uint32_t n = static_cast<uint32_t>(chunk->size() - 4);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(n >> (8 * i));
  return Ok();
}

Status OpenSpoolChunk(Gcm& gcm, std::string_view sealed, std::string* plain) {
  // Wipe the previous plaintext before the resize, which could otherwise release the old storage
  // with it still inside.
  Cleanse(plain->data(), plain->size());
  // This also keeps the subtractions below from wrapping; exactly 28 bytes is a chunk with an
  // empty body.
  if (sealed.size() < kNonceSize + kTagSize) return Fail(kErrAuthentication);
  const auto* nonce = reinterpret_cast<const uint8_t*>(sealed.data());
  const size_t body = sealed.size() - kNonceSize;
  plain->resize(body - kTagSize);
  return gcm.Open(std::span<const uint8_t, kNonceSize>(nonce, kNonceSize), "",
                  std::span<const uint8_t>(nonce + kNonceSize, body), reinterpret_cast<uint8_t*>(plain->data()));
}

// The view points into buf_, so it holds until the next call, whose fill may erase or move those
// bytes.
Result<bool> SpoolReader::Next(std::string_view* sealed) {
  VEMRA_ASSIGN(bool any, fill(4));
  if (!any) return false;
  const uint32_t n = getU32(buf_.data() + pos_);
  if (n < kNonceSize + kTagSize) return Fail(*truncated_);
  VEMRA_ASSIGN(bool whole, fill(size_t{4} + n));
  if (!whole) return Fail(*truncated_);
  *sealed = std::string_view(buf_).substr(pos_ + 4, n);
  pos_ += size_t{4} + n;
  return true;
}

// At least `want` unread bytes buffered: false at a clean end, the
// truncation error when the file ends inside them.
Result<bool> SpoolReader::fill(size_t want) {
  if (buf_.size() - pos_ >= want) return true;
  buf_.erase(0, pos_);
  pos_ = 0;
  while (buf_.size() < want) {
    const size_t have = buf_.size();
    buf_.resize(std::max(want, have + (size_t{1} << 16)));
    const ssize_t got = ::read(fd_, buf_.data() + have, buf_.size() - have);
    if (got < 0 && errno == EINTR) {
      // Drop the unfilled tail before retrying, or the loop condition would count it as data.
      buf_.resize(have);
      continue;
    }
    if (got < 0) {
      const int e = errno;
      buf_.resize(have);
      return Fail(SysError("read", e));
    }
    buf_.resize(have + static_cast<size_t>(got));
    if (got == 0) {
      // Nothing left over means the file ended between chunks; leftover bytes mean it ended inside
      // one.
      if (buf_.empty()) return false;
      return Fail(*truncated_);
    }
  }
  return true;
}

}  // namespace vemra::seal
