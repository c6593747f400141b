// The 64-bit hash of the distinct-count sketch: the first 8 bytes of a
// value's SHA-256, read big-endian.
#include "platform/tidewell/inventory/internal.h"

namespace vemra::inventory::detail {

uint64_t digestPrefix64(const Digest& d) {
  uint64_t x = 0;
  for (size_t i = 0; i < 8; ++i) x = (x << 8) | d[i];
  return x;
}

uint64_t hash64(std::string_view bytes) {
  const Sha256Message m{nullptr, {bytes}};
  Digest d;
  Sha256Many(std::span(&m, 1), std::span(&d, 1));
  return digestPrefix64(d);
}

}  // namespace vemra::inventory::detail
