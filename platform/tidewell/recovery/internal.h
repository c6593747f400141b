// Helpers of the recovery component that its tests and benchmark reach.
#ifndef VEMRA_PLATFORM_TIDEWELL_RECOVERY_INTERNAL_H_
#define VEMRA_PLATFORM_TIDEWELL_RECOVERY_INTERNAL_H_

#include <cstdint>
#include <span>
#include <string_view>

#include "base/base.h"

namespace vemra::recovery::detail {

inline constexpr ErrorCode kErrScrypt{"recovery: scrypt failed"};

// The memory scrypt needs (OpenSSL's count): the block of 128 * r * p bytes
// and the table of 128 * r * (N + 2). 0 when it does not fit 64 bits.
uint64_t ScryptMemory(uint64_t n, uint32_t r, uint32_t p);

// scrypt (RFC 7914) of `password` and `salt` into all of `out`, with the
// memory limit set to exactly what the parameters need: OpenSSL's default
// limit of 32 MiB is a few KiB short of N = 32768, r = 8. kErrScrypt for
// parameters OpenSSL refuses or a failed derivation (`out` is then zeroed).
Status Scrypt(std::string_view password, std::string_view salt, uint64_t n, uint32_t r, uint32_t p,
              std::span<uint8_t> out);

// Exactly 64 lowercase hex digits (a SHA-256 as the records carry it).
bool CanonicalDigest(std::string_view s);

// The origin rule of a BackupState.
bool ValidOrigin(std::string_view origin);

}  // namespace vemra::recovery::detail

#endif  // VEMRA_PLATFORM_TIDEWELL_RECOVERY_INTERNAL_H_
