// A small RFC 8259 tokenizer for sniffing and for flattening records. It
// streams tokens over text held in memory and skips values without
// recursion, so deeply nested input costs no stack.
#include <string>
#include <vector>

#include "platform/tidewell/inventory/internal.h"

namespace vemra::inventory::detail {
namespace {

// Splits JSON text into tokens, decodes quoted strings and steps over whole values. The lexer
// checks only the form of a string and leaves its raw text between start and pos; unquote turns
// such a slice, quotes included, into the real text. skipValue pulls from the same lexer, so its
// caller passes the value's first token, already read, and on success finds the lexer just past
// the value.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads four hex digits from i, highest first, so "00e9" gives 0xE9. `out` is written only on
// success.
bool hex4(std::string_view s, size_t i, uint32_t* out) {
  if (i + 4 > s.size()) return false;
  uint32_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int h = hexValue(s[i + k]);
    if (h < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(h);
  }
  *out = v;
  return true;
}

}  // namespace

// pos moves past a token only once the whole token has matched. After kError it still stands at
// the bad token, so a further call gives the same error.
Tok JsonLexer::next() {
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
        // Control bytes must be escaped inside a JSON string. The unsigned cast matters: with a
        // signed char, bytes from 0x80 up would compare as negative and be refused too.
        if (b < 0x20) return Tok::kError;
        if (b == '\\') {
          if (i + 1 >= in.size()) return Tok::kError;
          const char e = in[i + 1];
          if (e == 'u') {
            uint32_t v;
            if (!hex4(in, i + 2, &v)) return Tok::kError;
            // Passes the backslash, the u and four digits. Surrogate halves are not paired here;
            // unquote deals with them.
            i += 6;
            continue;
          }
          if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
            return Tok::kError;
          }
          i += 2;
          continue;
        }
        ++i;
      }
      return Tok::kError;
    }
    case 't':
      // substr stops at the end of the text, so a cut-off "tr" just compares unequal. What follows
      // the word is not checked: "truex" gives kTrue, then kError at the x.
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
  // Nothing but a fraction or exponent may follow a leading zero, so "012" comes out as two
  // numbers, "0" and "12", which skipValue refuses inside a container for want of a comma.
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

// The first and last bytes are dropped unseen, so the caller must pass a whole string token. On
// false, `out` may hold the part decoded so far.
bool unquote(std::string_view quoted, std::string* out) {
  out->clear();
  if (quoted.size() < 2) return false;
  std::string_view s = quoted.substr(1, quoted.size() - 2);
  out->reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c != '\\') {
      size_t j = s.find('\\', i);
      if (j == std::string_view::npos) j = s.size();
      out->append(s.substr(i, j - i));
      i = j;
      continue;
    }
    if (i + 1 >= s.size()) return false;
    const char e = s[i + 1];
    i += 2;
    switch (e) {
      case '"': out->push_back('"'); break;
      case '\\': out->push_back('\\'); break;
      case '/': out->push_back('/'); break;
      case 'b': out->push_back('\b'); break;
      case 'f': out->push_back('\f'); break;
      case 'n': out->push_back('\n'); break;
      case 'r': out->push_back('\r'); break;
      case 't': out->push_back('\t'); break;
      case 'u': {
        uint32_t v;
        if (!hex4(s, i, &v)) return false;
        i += 4;
        char32_t r = v;
        if (v >= 0xD800 && v <= 0xDBFF) {
          uint32_t lo;
          if (i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u' && hex4(s, i + 2, &lo) && lo >= 0xDC00 &&
              lo <= 0xDFFF) {
            // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            r = 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          } else {
            // Only the high half is used up; whatever follows it is decoded on its own in the next
            // round.
            r = 0xFFFD;
          }
        } else if (v >= 0xDC00 && v <= 0xDFFF) {
          r = 0xFFFD;
        }
        AppendRune(*out, r);
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

// A negative max_depth means no limit, 0 refuses any container, and 1 admits [1] but not [[1]].
// `too_deep` tells that refusal from malformed input.
bool skipValue(JsonLexer& lx, Tok first, int max_depth, bool* too_deep) {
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
  bool expect_value_or_close = true;  // just after '[' or '{'
  while (!open.empty()) {
    Tok t = lx.next();
    const bool obj = open.back();
    if (expect_value_or_close) {
      if (t == (obj ? Tok::kEndObject : Tok::kEndArray)) {
        open.pop_back();
        // The closed container is itself a complete value of its parent, so a comma or the
        // parent's close must come next.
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
      // The token after a comma must start a member or value; a close here fails below, which
      // refuses "[1,]".
      t = lx.next();
    }
    if (obj) {
      if (t != Tok::kString || lx.next() != Tok::kColon) return false;
      t = lx.next();
    }
    expect_value_or_close = false;
    if (t == Tok::kBeginObject || t == Tok::kBeginArray) {
      open.push_back(t == Tok::kBeginObject);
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

}  // namespace vemra::inventory::detail
