// Helpers of the recovery component that its tests and benchmark reach.
#ifndef VEMRA_PLATFORM_TIDEWELL_RECOVERY_INTERNAL_H_
#define VEMRA_PLATFORM_TIDEWELL_RECOVERY_INTERNAL_H_

#include <cstdint>
#include <span>
#include <string_view>

#include "base/base.h"

namespace vemra::recovery::detail {

inline constexpr ErrorCode kErrScrypt{"recovery: scrypt failed"};

// The memory scrypt needs (OpenSSL's count, which Scrypt allocates): the block of 128 * r * p bytes
// and the table of 128 * r * (N + 2). 0 when it does not fit 64 bits.
uint64_t ScryptMemory(uint64_t n, uint32_t r, uint32_t p);

// scrypt (RFC 7914) of `password` and `salt` into all of `out`, in one
// allocation of ScryptMemory bytes from OpenSSL's allocator (what was
// written of it cleared before it is freed). The mixing is done here rather than by OpenSSL's KDF so that
// a cancelled `ctx` ends it within a few hundred of its 2N steps: the
// context's error. kErrScrypt for parameters outside RFC 7914's bounds (N a
// power of two above 1, r and p above 0), lengths beyond an int, a failed
// allocation or PBKDF2. On any failure `out` is zeroed.
Status Scrypt(const Context& ctx, std::string_view password, std::string_view salt, uint64_t n, uint32_t r,
              uint32_t p, std::span<uint8_t> out);

// Exactly 64 lowercase hex digits (a SHA-256 as the records carry it).
bool CanonicalDigest(std::string_view s);

// The origin rule of a BackupState.
bool ValidOrigin(std::string_view origin);

}  // namespace vemra::recovery::detail

#endif  // VEMRA_PLATFORM_TIDEWELL_RECOVERY_INTERNAL_H_
