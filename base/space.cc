#include "base/base.h"

namespace vemra {

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimRunes(std::string_view s, bool (*is_space)(char32_t)) {
  size_t start = 0;
  while (start < s.size()) {
    size_t next = start;
    char32_t r = DecodeRune(s, next);
    if (!is_space(r)) break;
    start = next;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the first byte of the last character (at most 4 bytes).
    size_t begin = end - 1;
    while (begin > start && end - begin < 4 && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) --begin;
    size_t at = begin;
    char32_t r = DecodeRune(s, at);
    if (at != end || !is_space(r)) break;
    end = begin;
  }
  return s.substr(start, end - start);
}

// DecodeRune maps a bad byte to U+FFFD, which is not white space.
std::string_view TrimSpace(std::string_view s) { return TrimRunes(s, IsSpaceRune); }

}  // namespace vemra
