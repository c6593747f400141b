// The 64-bit hash of the distinct-count sketch: the first 8 bytes of a
// value's SHA-256, read big-endian.
//
// The profiler hashes every value of every record, mostly short ones, and
// OpenSSL's EVP layer costs more per call than the compression itself. The
// low-level SHA-256 functions are deprecated in OpenSSL 3 but still the
// same audited code; with them a value of up to 55 bytes is one padded block
// and one compression, and only the first two state words are read.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cstring>

#include "platform/tidewell/inventory/internal.h"

namespace vemra::inventory::detail {

uint64_t hash64(std::string_view bytes) {
  SHA256_CTX c;
  SHA256_Init(&c);
  if (bytes.size() <= 55) {
    unsigned char block[64] = {};
    memcpy(block, bytes.data(), bytes.size());
    block[bytes.size()] = 0x80;
    const uint64_t bits = static_cast<uint64_t>(bytes.size()) * 8;
    for (int i = 0; i < 8; ++i) block[63 - i] = static_cast<unsigned char>(bits >> (8 * i));
    SHA256_Transform(&c, block);
    return (static_cast<uint64_t>(c.h[0]) << 32) | c.h[1];
  }
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256_Update(&c, bytes.data(), bytes.size());
  SHA256_Final(d, &c);
  uint64_t x = 0;
  for (int i = 0; i < 8; ++i) x = (x << 8) | d[i];
  return x;
}

}  // namespace vemra::inventory::detail
