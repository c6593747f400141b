/*
 * Turns JSON text into a tree of Value nodes, and trees or single values back into text. Parser
 * goes through the input once by recursive descent, its methods sharing one position, and stores
 * in a node the byte range it came from, which readRaw later uses to cut out the original text.
 * Numbers stay text in the tree until a read function converts them under a range check. The
 * writers append to one string; where a value cannot be written they put null and keep the first
 * error in WriteState, so that error has to be looked at once writing is done. Compact and Indent
 * work on text, not on a tree.
 */
#include "base/json/json.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cstring>

namespace vemra::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for a byte that is no hex digit, which hex4 takes as failure.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The platform reader: RFC 8259 syntax, decoding as Go's encoding/json does
// (invalid UTF-8 and lone surrogates become U+FFFD).
struct Parser {
  // A view, so the caller's bytes must outlive the parse.
  std::string_view in;
  // The next unread byte. A method that succeeds leaves it just past what it took; after a failure
  // it may stand anywhere in the broken part.
  size_t pos = 0;
  size_t maxValues = SIZE_MAX;
  // Member keys count as well as values: {"a":1} costs three, for the object, the key and the
  // number.
  size_t values = 0;

  // Tests before it adds, so exactly maxValues are accepted and the next one fails, before a
  // node's content is read.
  Status count() {
    if (values >= maxValues) return Fail(kErrTooMany);
    ++values;
    return Ok();
  }

  void skipSpace() {
    while (pos < in.size() && isSpace(in[pos])) ++pos;
  }

  // Reads one value of any kind at pos; object and array call back into it for what they hold.
  // depth is the number of containers around this value, 0 at the top.
  Status value(Value& v, int depth) {
    skipSpace();
    if (pos >= in.size()) return Fail(kErrSyntax);
    VEMRA_TRY(count());
    // Set after the leading space is skipped, and end is set before trailing space is, so the
    // range holds the bare value: for " [1, 2] " it is 1 to 7.
    v.begin = pos;
    char c = in[pos];
    switch (c) {
      case '{':
        VEMRA_TRY(object(v, depth));
        break;
      case '[':
        VEMRA_TRY(array(v, depth));
        break;
      case '"':
        v.kind = Value::Kind::kString;
        VEMRA_TRY(string(v.text));
        break;
      case 't':
        VEMRA_TRY(literal("true"));
        v.kind = Value::Kind::kBool;
        v.boolean = true;
        break;
      case 'f':
        // Leaves v.boolean as it stands, so v has to be a newly made node, as those passed in here
        // are.
        VEMRA_TRY(literal("false"));
        v.kind = Value::Kind::kBool;
        break;
      case 'n':
        VEMRA_TRY(literal("null"));
        v.kind = Value::Kind::kNull;
        break;
      default:
        if (c == '-' || isDigit(c)) {
          v.kind = Value::Kind::kNumber;
          VEMRA_TRY(number(v.text));
          break;
        }
        return Fail(kErrSyntax);
    }
    v.end = pos;
    return Ok();
  }

  // Matches a prefix and does not look at what follows: "truex" passes here, and Parse then fails
  // on the x, which is neither a separator nor the end.
  Status literal(std::string_view word) {
    if (in.substr(pos, word.size()) != word) return Fail(kErrSyntax);
    pos += word.size();
    return Ok();
  }

  // Checks the grammar and keeps the characters as written, so "1.50" stays "1.50" and no
  // precision is lost. The caller has made sure that a '-' or a digit stands at pos.
  Status number(std::string& text) {
    size_t start = pos;
    if (in[pos] == '-') ++pos;
    if (pos >= in.size() || !isDigit(in[pos])) return Fail(kErrSyntax);
    // A leading zero ends the integer part: "01" gives the number 0 and leaves the 1, which the
    // caller then refuses.
    if (in[pos] == '0') {
      ++pos;
    } else {
      while (pos < in.size() && isDigit(in[pos])) ++pos;
    }
    if (pos < in.size() && in[pos] == '.') {
      ++pos;
      if (pos >= in.size() || !isDigit(in[pos])) return Fail(kErrSyntax);
      while (pos < in.size() && isDigit(in[pos])) ++pos;
    }
    if (pos < in.size() && (in[pos] == 'e' || in[pos] == 'E')) {
      ++pos;
      if (pos < in.size() && (in[pos] == '+' || in[pos] == '-')) ++pos;
      if (pos >= in.size() || !isDigit(in[pos])) return Fail(kErrSyntax);
      while (pos < in.size() && isDigit(in[pos])) ++pos;
    }
    text.assign(in.substr(start, pos - start));
    return Ok();
  }

  Status string(std::string& out) {
    // ReadString appends, so old content has to go first.
    out.clear();
    if (!ReadString(in, &pos, &out)) return Fail(kErrSyntax);
    return Ok();
  }

  Status array(Value& v, int depth) {
    // Bounds the recursion, and with it the stack, on deeply nested input. The outermost container
    // has depth 0, so kMaxDepth nested containers pass and one more fails.
    if (depth >= kMaxDepth) return Fail(kErrTooDeep);
    v.kind = Value::Kind::kArray;
    ++pos;
    skipSpace();
    if (pos < in.size() && in[pos] == ']') {
      ++pos;
      return Ok();
    }
    for (;;) {
      // The item is filled in place. The reference to it stays good because the nested call grows
      // the vectors of the item, never this one. After a comma the loop demands another value, so
      // "[1,]" fails.
      v.items.emplace_back();
      VEMRA_TRY(value(v.items.back(), depth + 1));
      skipSpace();
      if (pos >= in.size()) return Fail(kErrSyntax);
      if (in[pos] == ',') {
        ++pos;
        continue;
      }
      if (in[pos] == ']') {
        ++pos;
        return Ok();
      }
      return Fail(kErrSyntax);
    }
  }

  Status object(Value& v, int depth) {
    if (depth >= kMaxDepth) return Fail(kErrTooDeep);
    v.kind = Value::Kind::kObject;
    ++pos;
    skipSpace();
    if (pos < in.size() && in[pos] == '}') {
      ++pos;
      return Ok();
    }
    // Records have a handful of members: grow once, not four times.
    v.members.reserve(8);
    for (;;) {
      skipSpace();
      // Also reached after a comma, which is why "{"a":1,}" fails here.
      if (pos >= in.size() || in[pos] != '"') return Fail(kErrSyntax);
      VEMRA_TRY(count());
      // Members are appended without a search for the same key, so duplicates stay in the tree in
      // input order.
      v.members.emplace_back();
      Member& m = v.members.back();
      VEMRA_TRY(string(m.key));
      skipSpace();
      if (pos >= in.size() || in[pos] != ':') return Fail(kErrSyntax);
      ++pos;
      VEMRA_TRY(value(m.value, depth + 1));
      skipSpace();
      if (pos >= in.size()) return Fail(kErrSyntax);
      if (in[pos] == ',') {
        ++pos;
        continue;
      }
      if (in[pos] == '}') {
        ++pos;
        return Ok();
      }
      return Fail(kErrSyntax);
    }
  }
};

// depth must not be negative, as the cast would make a huge count of it.
void appendIndent(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

// Upper(lower(r)) as Go's key folding does; ASCII handled by the caller.
char32_t foldRune(char32_t r) {
  // Lowering before raising brings together letters that share a form: the Kelvin sign U+212A
  // lowers to k and then rises to K, so it equals an ASCII k that FoldEqual has raised.
  return static_cast<char32_t>(u_toupper(u_tolower(static_cast<UChar32>(r))));
}

}  // namespace

namespace {

// The bytes that end a plain run of a string literal.
struct StringStop {
  // Indexed by the byte as unsigned char; a plain char may be negative and would point before the
  // table.
  bool stop[256] = {};
  constexpr StringStop() {
    for (int c = 0; c < 256; ++c) stop[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\';
  }
};
constexpr StringStop kStringStop;

// Reads four hex digits at `at`, high digit first: "00e9" gives 0xE9. On failure, too few bytes
// included, *out is left alone.
bool hex4(std::string_view in, size_t at, char32_t* out) {
  if (at + 4 > in.size()) return false;
  char32_t r = 0;
  for (size_t k = 0; k < 4; ++k) {
    int h = hexValue(in[at + k]);
    if (h < 0) return false;
    r = (r << 4) | static_cast<char32_t>(h);
  }
  *out = r;
  return true;
}

}  // namespace

// Expects the opening quote at *at and appends the decoded text to *out. *at moves past the
// closing quote on success alone, while *out may already hold a part of the string on failure.
bool ReadString(std::string_view in, size_t* at, std::string* out) {
  size_t pos = *at;
  if (pos >= in.size() || in[pos] != '"') return false;
  ++pos;
  for (;;) {
    size_t run = pos;
    while (pos < in.size() && !kStringStop.stop[static_cast<unsigned char>(in[pos])]) ++pos;
    // Plain bytes are copied as one run; the byte that ended it is then handled on its own, and
    // the loop starts a new run behind it.
    out->append(in.substr(run, pos - run));
    if (pos >= in.size()) return false;
    auto c = static_cast<unsigned char>(in[pos]);
    if (c == '"') {
      *at = pos + 1;
      return true;
    }
    // Control bytes must be written as escapes in JSON, so a raw line feed inside a string is an
    // error.
    if (c < 0x20) return false;
    if (c >= 0x80) {
      size_t start = pos;
      char32_t r = DecodeRune(in, pos);
      // DecodeRune moves pos on. A malformed sequence yields U+FFFD and is replaced by that
      // character's encoding; a well-formed one is copied byte for byte.
      if (r == 0xFFFD) {
        AppendRune(*out, r);
      } else {
        out->append(in.substr(start, pos - start));
      }
      continue;
    }
    // A backslash escape.
    if (pos + 1 >= in.size()) return false;
    char e = in[pos + 1];
    pos += 2;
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
        char32_t r;
        if (!hex4(in, pos, &r)) return false;
        pos += 4;
        if (r >= 0xD800 && r < 0xDC00) {
          char32_t lo;
          if (pos + 1 < in.size() && in[pos] == '\\' && in[pos + 1] == 'u' && hex4(in, pos + 2, &lo) &&
              lo >= 0xDC00 && lo < 0xE000) {
            pos += 6;
            r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
          } else {
            r = 0xFFFD;
          }
        } else if (r >= 0xDC00 && r < 0xE000) {
          r = 0xFFFD;
        }
        AppendRune(*out, r);
        break;
      }
      default:
        return false;
    }
  }
}

// Stops right after the first value and leaves the rest unread, so several values can be taken
// from one text. *consumed includes leading space but no trailing space, and is set on success
// alone. No count limit applies here; the depth limit does.
Result<Value> ParseFirst(std::string_view input, size_t* consumed) {
  Parser p{input};
  Value v;
  VEMRA_TRY(p.value(v, 0));
  *consumed = p.pos;
  return v;
}

Result<Value> Parse(std::string_view input) { return Parse(input, ParseLimits{}); }

Result<Value> Parse(std::string_view input, const ParseLimits& limits) {
  Parser p{input};
  p.maxValues = limits.max_values;
  Value v;
  VEMRA_TRY(p.value(v, 0));
  p.skipSpace();
  // Space may follow the value; anything else makes the whole text invalid.
  if (p.pos != input.size()) return Fail(kErrSyntax);
  return v;
}

namespace {

// Whether any of the eight bytes of `w` needs more than a copy: a control
// byte, '"', '\\', a byte of a multi-byte sequence, and in the standard
// form '<', '>' or '&'.
bool needsEscape(uint64_t w, bool standard) {
  // Times a byte, this repeats that byte in all eight places of the word.
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = kOnes * 0x80;
  // Taking 1 from a zero byte borrows and sets its high bit; ~v rules out bytes that had that bit
  // before. A borrow can mark a wrong byte only above a real zero, so the yes or no for the word
  // is right, and byte order does not matter.
  auto hasZero = [](uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
  // The same trick with 0x20 finds bytes below 0x20: 0x1F - 0x20 leaves the high bit set, 0x20 -
  // 0x20 does not. Bytes of 0x80 and up are caught by the first test.
  if ((w & kHigh) != 0 || ((w - kOnes * 0x20) & ~w & kHigh) != 0) return true;
  // The xor turns a byte equal to the sought one into zero.
  if (hasZero(w ^ (kOnes * '"')) || hasZero(w ^ (kOnes * '\\'))) return true;
  return standard && (hasZero(w ^ (kOnes * '<')) || hasZero(w ^ (kOnes * '>')) || hasZero(w ^ (kOnes * '&')));
}

}  // namespace

void AppendString(std::string& out, std::string_view s, Escape mode) {
  const bool standard = mode == Escape::kStandard;
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;
    // Eight plain bytes at a time; the word that holds the first byte to
    // escape is looked at byte by byte.
    while (i + 8 <= s.size()) {
      uint64_t w;
      // memcpy because the text may start at an address not aligned for a uint64_t.
      std::memcpy(&w, s.data() + i, 8);
      if (needsEscape(w, standard)) break;
      i += 8;
    }
    while (i < s.size()) {
      auto c = static_cast<unsigned char>(s[i]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      if (standard && (c == '<' || c == '>' || c == '&')) break;
      ++i;
    }
    out.append(s.substr(run, i - run));
    if (i >= s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t start = i;
      char32_t r = DecodeRune(s, i);
      // One byte used up means malformed input, which is written as an escape. A real U+FFFD in
      // the text takes three bytes and is copied below.
      if (r == 0xFFFD && i - start == 1) {
        out += "\\ufffd";
      } else if (standard && (r == 0x2028 || r == 0x2029)) {
        // Both are legal in JSON strings but were line ends in older JavaScript source, so the
        // standard form escapes them.
        out += r == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        out.append(s.substr(start, i - start));
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.push_back('"');
}

namespace {

// Shortest round-trip digits in exponent form ("-d.ddde-XX"), laid out
// again by the ECMAScript rule.
template <class F>
void appendShortest(std::string& out, F x) {
  // Minus zero compares equal to 0 too, so it is written without its sign.
  if (x == 0) {
    out.push_back('0');
    return;
  }
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[20];
  int k = 0;
  while (p < r.ptr && *p != 'e') {
    // Collects the digits without the point; the shortest form of a double has at most 17 of them,
    // so they fit.
    if (*p != '.') digits[k++] = *p;
    ++p;
  }
  ++p;  // 'e'
  bool negExp = *p == '-';
  ++p;
  int e = 0;
  while (p < r.ptr) e = e * 10 + (*p++ - '0');
  if (negExp) e = -e;
  // For 1234.5 the buffer holds 1.2345e+03: the digits are 12345, k is 5, e is 3 and n is 4, so
  // the point goes after the fourth digit.
  const int n = e + 1;  // x = 0.d1d2...dk * 10^n
  // An integer, padded with zeros: 1e20 has n = 21 and is written out in full, while 1e21 has n =
  // 22 and takes the exponent form.
  if (k <= n && n <= 21) {
    out.append(digits, static_cast<size_t>(k));
    out.append(static_cast<size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, static_cast<size_t>(n));
    out.push_back('.');
    out.append(digits + n, static_cast<size_t>(k - n));
  } else if (-6 < n && n <= 0) {
    // Small fractions down to 1e-6: there n is -5, which gives five zeros and then the 1. 1e-7 has
    // n = -6 and takes the exponent form.
    out += "0.";
    out.append(static_cast<size_t>(-n), '0');
    out.append(digits, static_cast<size_t>(k));
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<size_t>(k - 1));
    }
    out.push_back('e');
    out.push_back(n - 1 < 0 ? '-' : '+');
    char eb[8];
    // Writes the exponent again without the padding zero of to_chars: 1e-7, not 1e-07.
    auto er = std::to_chars(eb, eb + sizeof eb, n - 1 < 0 ? 1 - n : n - 1);
    out.append(eb, er.ptr);
  }
}

}  // namespace

// x must be finite, as the layout code expects digits and an exponent; writeDouble checks this
// before its call.
void AppendDouble(std::string& out, double x) { appendShortest(out, x); }

// Takes the whole text or fails. Too large a number is a failure, but one too small for a double
// becomes a zero with its sign; *out is set on success alone.
bool ParseDouble(std::string_view text, double* out) {
  double x = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), x);
  if (r.ec == std::errc() && r.ptr == text.data() + text.size()) {
    // from_chars also accepts words such as "inf" and "nan", which are refused here.
    if (!std::isfinite(x)) return false;
    *out = x;
    return true;
  }
  if (r.ec != std::errc::result_out_of_range || r.ptr != text.data() + text.size()) return false;
  // from_chars reports overflow and underflow alike: tell them apart by the
  // decimal magnitude, the place of the first non-zero digit plus the
  // exponent.
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && text[i] == '-') negative = true, ++i;
  // index counts digits without the point, so firstNonZero is a place among the digits. In
  // "0.001e-400" intDigits is 1 and firstNonZero is 3, so m = 1 - 3 - 1 - 400 = -403.
  int64_t intDigits = 0, firstNonZero = -1, index = 0;
  bool afterPoint = false;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    if (text[i] == '.') {
      afterPoint = true;
      continue;
    }
    if (!afterPoint) ++intDigits;
    if (firstNonZero < 0 && text[i] != '0') firstNonZero = index;
    ++index;
  }
  int64_t exp = 0;
  if (i < text.size()) {
    ++i;
    bool negExp = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negExp = text[i++] == '-';
    for (; i < text.size(); ++i) {
      // Further digits are dropped once exp reaches 100000000, so a very long exponent cannot
      // overflow it.
      if (exp < 100000000) exp = exp * 10 + (text[i] - '0');
    }
    if (negExp) exp = -exp;
  }
  // Without a non-zero digit the value is zero, whatever the exponent says.
  if (firstNonZero < 0) {
    *out = negative ? -0.0 : 0.0;
    return true;
  }
  // The value lies in [10^m, 10^(m+1)).
  int64_t m = intDigits - firstNonZero - 1 + exp;
  // from_chars has already found the value out of range, so the sign of m is enough: "1e400" has m
  // = 400 and is too large, a negative m means too small.
  if (m >= 0) return false;
  *out = negative ? -0.0 : 0.0;
  return true;
}

// Compares rune by rune without regard to case. Each side has its own index, since equal runes may
// differ in length: k is one byte, the Kelvin sign three.
bool FoldEqual(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    auto ca = static_cast<unsigned char>(a[i]);
    auto cb = static_cast<unsigned char>(b[j]);
    if (ca < 0x80 && cb < 0x80) {
      if (ca >= 'a' && ca <= 'z') ca -= 'a' - 'A';
      if (cb >= 'a' && cb <= 'z') cb -= 'a' - 'A';
      if (ca != cb) return false;
      ++i, ++j;
      continue;
    }
    char32_t ra = DecodeRune(a, i);
    char32_t rb = DecodeRune(b, j);
    // One side may be ASCII while the other is not. ASCII letters go to upper case here because
    // foldRune ends in upper case as well.
    if (ra < 0x80 && ra >= 'a' && ra <= 'z') ra -= 'a' - 'A';
    if (rb < 0x80 && rb >= 'a' && rb <= 'z') rb -= 'a' - 'A';
    if (ra >= 0x80) ra = foldRune(ra);
    if (rb >= 0x80) rb = foldRune(rb);
    if (ra != rb) return false;
  }
  // Both must be used up, or one would be a mere prefix of the other.
  return i == a.size() && j == b.size();
}

Result<std::string> Compact(std::string_view raw) {
  // The tree is thrown away; the parse is there to prove the syntax, on which the loop below
  // relies for paired quotes and complete escapes.
  VEMRA_TRY(Parse(raw));
  std::string out;
  out.reserve(raw.size());
  bool inString = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (!inString) {
      if (isSpace(c)) continue;
      if (c == '"') inString = true;
      out.push_back(c);
      continue;
    }
    switch (c) {
      case '\\':
        out.push_back(c);
        // The byte after a backslash is copied unseen, so an escaped quote does not end the
        // string. It exists, since the parse refuses text that stops after a backslash.
        out.push_back(raw[++i]);
        break;
      case '"':
        inString = false;
        out.push_back(c);
        break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        // E2 80 A8 and E2 80 A9 are the UTF-8 forms of U+2028 and U+2029.
        if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < raw.size() &&
            static_cast<unsigned char>(raw[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(raw[i + 2]) == 0xA8 || static_cast<unsigned char>(raw[i + 2]) == 0xA9)) {
          out += static_cast<unsigned char>(raw[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out.push_back(c);
        }
    }
  }
  return out;
}

// Lays text out again without parsing it, so brackets must be paired: a stray closing one would
// take depth below zero. {"a":[]} becomes three lines, with "a": [] indented by two spaces in the
// middle.
std::string Indent(std::string_view in) {
  std::string out;
  out.reserve(in.size() * 2);
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (inString) {
      out.push_back(c);
      if (c == '\\' && i + 1 < in.size()) {
        out.push_back(in[++i]);
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        out.push_back(c);
        // Looks at the very next byte, so a container counts as empty only when no space stands
        // between its brackets.
        if (i + 1 < in.size() && (in[i + 1] == '}' || in[i + 1] == ']')) {
          out.push_back(in[++i]);  // empty stays compact
        } else {
          appendIndent(out, ++depth);
        }
        break;
      case '}':
      case ']':
        appendIndent(out, --depth);
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        appendIndent(out, depth);
        break;
      case ':':
        out += ": ";
        break;
      default:
        // Old spacing outside strings is dropped, so text that is already indented can be laid out
        // anew.
        if (!isSpace(c)) out.push_back(c);
    }
  }
  return out;
}

// Overwrites the text and keys held in the tree, down through its items and members. The input it
// was parsed from is not touched.
void Wipe(Value& tree) {
  Cleanse(tree.text.data(), tree.text.size());
  for (Value& item : tree.items) Wipe(item);
  for (Member& m : tree.members) {
    Cleanse(m.key.data(), m.key.size());
    Wipe(m.value);
  }
}

std::string WriteValue(const Value& value, Style style) {
  std::string out;
  detail::writeTree(out, value);
  detail::finishStyle(out, style);
  return out;
}

namespace detail {

// Numbers go out as their stored text, unchecked, so a tree built by hand must hold valid number
// text. Members keep their order, duplicates included.
void writeTree(std::string& out, const Value& v) {
  switch (v.kind) {
    case Value::Kind::kNull: out += "null"; break;
    case Value::Kind::kBool: out += v.boolean ? "true" : "false"; break;
    case Value::Kind::kNumber: out += v.text; break;
    case Value::Kind::kString: AppendString(out, v.text, Escape::kStandard); break;
    case Value::Kind::kArray:
      out.push_back('[');
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out.push_back(',');
        writeTree(out, v.items[i]);
      }
      out.push_back(']');
      break;
    case Value::Kind::kObject:
      out.push_back('{');
      for (size_t i = 0; i < v.members.size(); ++i) {
        if (i > 0) out.push_back(',');
        AppendString(out, v.members[i].key, Escape::kStandard);
        out.push_back(':');
        writeTree(out, v.members[i].value);
      }
      out.push_back('}');
      break;
  }
}

void finishStyle(std::string& out, Style style) {
  // Has to come before the line feed is added, since Indent drops space outside strings.
  if (style.indent) out = Indent(out);
  if (style.trailing_newline) out.push_back('\n');
}

void writeDouble(WriteState& w, double x) {
  if (!std::isfinite(x)) {
    // The first error is kept and later ones are ignored; null keeps the text valid JSON while
    // writing goes on.
    if (w.error == nullptr) w.error = &kErrUnsupportedValue;
    w.out += "null";
    return;
  }
  AppendDouble(w.out, x);
}

// Not passed on to writeDouble: 0.1f widened to double would come out as 0.10000000149011612
// instead of 0.1.
void writeFloat(WriteState& w, float x) {
  if (!std::isfinite(x)) {
    if (w.error == nullptr) w.error = &kErrUnsupportedValue;
    w.out += "null";
    return;
  }
  // The shortest digits of the float itself, as Go writes a float32.
  appendShortest(w.out, x);
}

// Empty input is written as null without an error; text that does not parse is also written as
// null but sets one.
void writeRaw(WriteState& w, std::string_view raw) {
  if (raw.empty()) {
    w.out += "null";
    return;
  }
  auto compact = Compact(raw);
  if (!compact) {
    if (w.error == nullptr) w.error = &kErrInvalidRaw;
    w.out += "null";
    return;
  }
  w.out += *compact;
}

// Base64 has no characters that need an escape, so the quotes are put around it directly.
void writeBytes(WriteState& w, std::string_view data) {
  w.out.push_back('"');
  w.out += Base64Encode(data);
  w.out.push_back('"');
}

void writeSigned(WriteState& w, int64_t v) {
  // The longest int64_t takes 20 characters with its sign, so to_chars cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  w.out.append(buf, r.ptr);
}

void writeUnsigned(WriteState& w, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  w.out.append(buf, r.ptr);
}

// Takes integer notation alone: "1.0" and "1e3" leave characters unread and give kErrRange, as do
// values outside min to max. *out is written on success alone.
Status readSigned(const Value& v, int64_t min, int64_t max, int64_t* out) {
  if (v.kind != Value::Kind::kNumber) return Fail(kErrKind);
  int64_t x = 0;
  auto r = std::from_chars(v.text.data(), v.text.data() + v.text.size(), x);
  if (r.ec != std::errc() || r.ptr != v.text.data() + v.text.size() || x < min || x > max) {
    return Fail(kErrRange);
  }
  *out = x;
  return Ok();
}

Status readUnsigned(const Value& v, uint64_t max, uint64_t* out) {
  if (v.kind != Value::Kind::kNumber) return Fail(kErrKind);
  uint64_t x = 0;
  auto r = std::from_chars(v.text.data(), v.text.data() + v.text.size(), x);
  // from_chars takes no minus sign for an unsigned type, so "-1" ends here as kErrRange.
  if (r.ec != std::errc() || r.ptr != v.text.data() + v.text.size() || x > max) return Fail(kErrRange);
  *out = x;
  return Ok();
}

Status readDouble(const Value& v, double* out) {
  if (v.kind != Value::Kind::kNumber) return Fail(kErrKind);
  if (!ParseDouble(v.text, out)) return Fail(kErrRange);
  return Ok();
}

Status readBytes(const Value& v, std::string* out) {
  if (v.kind == Value::Kind::kArray) {
    // A list of 8-bit numbers, as Go reads an array into a byte slice.
    std::string bytes;
    // Gathered in a local string, so a bad element leaves *out as it was.
    for (const Value& e : v.items) {
      uint64_t b = 0;
      VEMRA_TRY(readUnsigned(e, 255, &b));
      bytes.push_back(static_cast<char>(b));
    }
    *out = std::move(bytes);
    return Ok();
  }
  if (v.kind != Value::Kind::kString) return Fail(kErrKind);
  auto decoded = Base64Decode(v.text, /*skip_crlf=*/true);
  if (!decoded) return Fail(kErrBase64);
  *out = std::move(*decoded);
  return Ok();
}

// s.source must be the same text the tree was parsed from, because begin and end are offsets into
// it. The check stops offsets outside the source but cannot tell one text from another. Spacing
// inside the value is kept.
Status readRaw(const FillState& s, const Value& v, std::string* out) {
  if (v.end > s.source.size() || v.begin > v.end) return Fail(kErrSyntax);
  out->assign(s.source.substr(v.begin, v.end - v.begin));
  return Ok();
}

// Reads an object key as an integer: "+5" gives 5 and "007" gives 7. An empty key, a lone sign or
// a non-digit is kErrKind; digits that do not fit in 64 bits are kErrRange.
Status readIntKey(std::string_view key, int64_t* out) {
  std::string_view digits = key;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return Fail(kErrKind);
  for (char c : digits) {
    if (c < '0' || c > '9') return Fail(kErrKind);
  }
  // from_chars takes no '+'; the sign was checked above.
  std::string_view text = key[0] == '+' ? key.substr(1) : key;
  int64_t x = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), x);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return Fail(kErrRange);
  *out = x;
  return Ok();
}

}  // namespace detail
}  // namespace vemra::json
