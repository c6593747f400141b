// The tokenizer: it streams tokens over text held in memory and skips
// values without recursion, so deeply nested input costs no stack.
#include <cctype>
#include <string>
#include <vector>

#include "base/json/json.h"

namespace vemra::json {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Tests the length before indexing, so an escape cut off by the end of input is refused. The cast
// matters because isxdigit is undefined for negative char values.
bool hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return false;
  for (size_t k = 0; k < 4; ++k) {
    if (!isxdigit(static_cast<unsigned char>(s[i + k]))) return false;
  }
  return true;
}

}  // namespace

// Skips blanks, then sets start, so a token's text lies between start and pos. pos moves past a
// token only once it is complete; on kError it still equals start.
Tok Lexer::Next() {
  while (pos < in.size() && (in[pos] == ' ' || in[pos] == '\t' || in[pos] == '\n' || in[pos] == '\r')) ++pos;
  start = pos;
  if (pos >= in.size()) return Tok::kEnd;
  const char c = in[pos];
  switch (c) {
    case '{': ++pos; return Tok::kBeginObject;
    case '}': ++pos; return Tok::kEndObject;
    case '[': ++pos; return Tok::kBeginArray;
    case ']': ++pos; return Tok::kEndArray;
    case ':': ++pos; return Tok::kColon;
    case ',': ++pos; return Tok::kComma;
    case '"': {
      size_t i = pos + 1;
      while (i < in.size()) {
        const unsigned char b = static_cast<unsigned char>(in[i]);
        if (b == '"') {
          pos = i + 1;
          return Tok::kString;
        }
        if (b < 0x20) return Tok::kError;
        if (b == '\\') {
          if (i + 1 >= in.size()) return Tok::kError;
          const char e = in[i + 1];
          if (e == 'u') {
            if (!hex4(in, i + 2)) return Tok::kError;
            // Steps over the backslash, the u and four digits. Surrogates are not paired here.
            i += 6;
            continue;
          }
          if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
            return Tok::kError;
          }
          // Taking both characters at once keeps an escaped quote from ending the string.
          i += 2;
          continue;
        }
        ++i;
      }
      return Tok::kError;
    }
    case 't':
      if (in.substr(pos, 4) == "true") { pos += 4; return Tok::kTrue; }
      return Tok::kError;
    case 'f':
      if (in.substr(pos, 5) == "false") { pos += 5; return Tok::kFalse; }
      return Tok::kError;
    case 'n':
      if (in.substr(pos, 4) == "null") { pos += 4; return Tok::kNull; }
      return Tok::kError;
    default:
      break;
  }
  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  size_t i = pos;
  if (in[i] == '-') ++i;
  if (i >= in.size() || !isDigit(in[i])) return Tok::kError;
  // A leading zero stands alone: 01 yields the number 0 and then 1, which the caller's grammar
  // rejects for want of a comma.
  if (in[i] == '0') {
    ++i;
  } else {
    while (i < in.size() && isDigit(in[i])) ++i;
  }
  if (i < in.size() && in[i] == '.') {
    ++i;
    if (i >= in.size() || !isDigit(in[i])) return Tok::kError;
    while (i < in.size() && isDigit(in[i])) ++i;
  }
  if (i < in.size() && (in[i] == 'e' || in[i] == 'E')) {
    ++i;
    if (i < in.size() && (in[i] == '+' || in[i] == '-')) ++i;
    if (i >= in.size() || !isDigit(in[i])) return Tok::kError;
    while (i < in.size() && isDigit(in[i])) ++i;
  }
  pos = i;
  return Tok::kNumber;
}

bool Unquote(std::string_view quoted, std::string* out) {
  out->clear();
  size_t pos = 0;
  // The literal must fill the whole input, so text after the closing quote makes this fail.
  return ReadString(quoted, &pos, out) && pos == quoted.size();
}

// first must already have been read from lx. On success lx stands just past the value. A negative
// max_depth means no limit, and too_deep tells a depth refusal from bad syntax.
bool SkipValue(Lexer& lx, Tok first, int max_depth, bool* too_deep) {
  *too_deep = false;
  if (first != Tok::kBeginObject && first != Tok::kBeginArray) {
    return first == Tok::kString || first == Tok::kNumber || first == Tok::kTrue || first == Tok::kFalse ||
           first == Tok::kNull;
  }
  // One entry per open container: true for an object.
  std::vector<bool> open{first == Tok::kBeginObject};
  if (max_depth >= 0 && static_cast<int>(open.size()) > max_depth) {
    *too_deep = true;
    return false;
  }
  // Permits a close only directly after an opening. After a comma a value must follow, so [1,]
  // fails.
  bool expect_value_or_close = true;  // just after '[' or '{'
  while (!open.empty()) {
    Tok t = lx.Next();
    const bool obj = open.back();
    if (expect_value_or_close) {
      if (t == (obj ? Tok::kEndObject : Tok::kEndArray)) {
        open.pop_back();
        // The closed container is now a complete value in its parent, which next needs a comma or
        // its own close.
        expect_value_or_close = false;
        continue;
      }
    } else {
      // After a complete value inside a container: ',' or the close.
      if (t == (obj ? Tok::kEndObject : Tok::kEndArray)) {
        open.pop_back();
        continue;
      }
      if (t != Tok::kComma) return false;
      t = lx.Next();
    }
    if (obj) {
      // The key is checked before the colon is read, as || evaluates left to right.
      if (t != Tok::kString || lx.Next() != Tok::kColon) return false;
      t = lx.Next();
    }
    expect_value_or_close = false;
    if (t == Tok::kBeginObject || t == Tok::kBeginArray) {
      open.push_back(t == Tok::kBeginObject);
      // With max_depth 1, [[1]] is refused at the second bracket, where open grows to 2.
      if (max_depth >= 0 && static_cast<int>(open.size()) > max_depth) {
        *too_deep = true;
        return false;
      }
      expect_value_or_close = true;
      continue;
    }
    if (t != Tok::kString && t != Tok::kNumber && t != Tok::kTrue && t != Tok::kFalse && t != Tok::kNull) {
      return false;
    }
  }
  return true;
}

}  // namespace vemra::json
