// JSON text for the sidecar programs, which stand outside the system and
// link nothing of it: a string literal with the short escapes and \u00XX
// for other control characters (the bytes are passed on as they are).
#ifndef VEMRA_TOOLS_COMMON_JSON_TEXT_H_
#define VEMRA_TOOLS_COMMON_JSON_TEXT_H_

#include <cstdio>
#include <string>
#include <string_view>

namespace sidecar {

inline void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

inline std::string JsonString(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

}  // namespace sidecar

#endif  // VEMRA_TOOLS_COMMON_JSON_TEXT_H_
