// Internal to format: the identifier and digest shapes that the statement,
// catalog and predicate rules share.
#ifndef VEMRA_PLATFORM_TIDEWELL_FORMAT_SHAPES_H_
#define VEMRA_PLATFORM_TIDEWELL_FORMAT_SHAPES_H_

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "base/base.h"

namespace vemra::format::detail {

inline bool isDigitOrLower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }


// Every text of the list is a hex digest.
inline bool hashes(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts)
    if (!IsHexDigest(t)) return false;
  return true;
}

// An upload or deal id: [0-9a-z]{26}.
inline bool isID26(std::string_view s) {
  if (s.size() != 26) return false;
  for (char c : s)
    if (!isDigitOrLower(c)) return false;
  return true;
}

// A dataset id: [a-z0-9][a-z0-9-]{0,63}.
inline bool isDatasetID(std::string_view s) {
  if (s.empty() || s.size() > 64 || !isDigitOrLower(s[0])) return false;
  for (char c : s)
    if (!isDigitOrLower(c) && c != '-') return false;
  return true;
}

// Basis points: 0..10000.
inline bool isBP(int64_t v) { return v >= 0 && v <= 10000; }

// `s` is one of `options`, compared exactly.
inline bool oneOf(std::string_view s, std::initializer_list<std::string_view> options) {
  for (std::string_view o : options)
    if (s == o) return true;
  return false;
}

}  // namespace vemra::format::detail

#endif  // VEMRA_PLATFORM_TIDEWELL_FORMAT_SHAPES_H_
