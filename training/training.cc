#include "training/training.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <cstring>
#include <unordered_set>
#include <vector>

namespace vemra::training {
namespace {

// The value tree of the strict reader, flat in document order: a container
// is followed by its children (an object by key, value, key, value ...), and
// `end` is the index just past its subtree. Strings live unescaped in one
// side buffer; numbers keep their value and the span of their text.
enum class Kind : uint8_t { kNull, kTrue, kFalse, kNumber, kString, kArray, kObject };

struct Node {
  Kind kind;
  // A string without escapes is its input bytes, and they are already its
  // canonical form (no quote, backslash or control character can stand raw
  // in a string): such a string points into the input and is copied out
  // whole. Others are unescaped into the side buffer.
  bool raw = false;
  bool plain = false;  // number: written without '.', 'e' or 'E'
  uint32_t off = 0;  // string: in the input (raw) or the side buffer; number: in the input
  uint32_t len = 0;
  uint32_t count = 0;  // array elements, object members
  uint32_t end = 0;
  double number = 0;
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Byte classes for the two hot loops: bytes that end a plain run inside a
// string (quote, backslash, controls), and bytes that the encoding pass must
// look at (quote, backslash, non-ASCII).
struct ByteTables {
  bool stringStop[256] = {};
  bool scanStop[256] = {};
  constexpr ByteTables() {
    for (int c = 0; c < 256; ++c) {
      stringStop[c] = c < 0x20 || c == '"' || c == '\\';
      scanStop[c] = c >= 0x80 || c == '"' || c == '\\';
    }
  }
};
constexpr ByteTables kBytes;
inline bool stringStop(char c) { return kBytes.stringStop[static_cast<unsigned char>(c)]; }
inline bool scanStop(char c) { return kBytes.scanStop[static_cast<unsigned char>(c)]; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool hex4(std::string_view in, size_t at, uint32_t* out) {
  if (at + 4 > in.size()) return false;
  uint32_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int h = hexValue(static_cast<unsigned char>(in[at + k]));
    if (h < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(h);
  }
  *out = v;
  return true;
}

// The length of the well-formed UTF-8 sequence at in[i] (a byte >= 0x80), or
// 0: no overlongs, no surrogates, nothing above U+10FFFF.
size_t utf8Length(std::string_view in, size_t i) {
  const auto b = [&](size_t k) -> unsigned { return k < in.size() ? static_cast<unsigned char>(in[k]) : 0; };
  const auto cont = [](unsigned c) { return (c & 0xC0) == 0x80; };
  unsigned c = b(i);
  if (c >= 0xC2 && c <= 0xDF) return cont(b(i + 1)) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned c1 = b(i + 1);
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return c1 >= lo && c1 <= hi && cont(b(i + 2)) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned c1 = b(i + 1);
    unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return c1 >= lo && c1 <= hi && cont(b(i + 2)) && cont(b(i + 3)) ? 4 : 0;
  }
  return 0;
}

// Steps 1 and 2 of the reader share one error, so one pass does both: UTF-8
// well-formedness everywhere, and the \u escape rules inside strings.
bool encodingOk(std::string_view in) {
  const size_t n = in.size();
  bool inString = false;
  size_t i = 0;
  while (i < n) {
    while (i < n && !scanStop(in[i])) ++i;
    if (i >= n) break;
    auto c = static_cast<unsigned char>(in[i]);
    if (c >= 0x80) {
      size_t len = utf8Length(in, i);
      if (len == 0) return false;
      i += len;
      continue;
    }
    if (!inString) {
      inString = c == '"';
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      ++i;
      continue;
    }
    if (c != '\\') {
      ++i;
      continue;
    }
    if (i + 1 >= n) return false;  // a backslash as the last byte
    if (in[i + 1] != 'u') {
      // The backslash takes the next byte with it; a byte >= 0x80 is left
      // for the UTF-8 check, which is the same as taking it here.
      i += static_cast<unsigned char>(in[i + 1]) >= 0x80 ? 1 : 2;
      continue;
    }
    uint32_t u;
    if (!hex4(in, i + 2, &u)) return false;
    i += 6;
    if (u >= 0xDC00 && u <= 0xDFFF) return false;
    if (u >= 0xD800 && u <= 0xDBFF) {
      uint32_t lo;
      if (i + 1 >= n || in[i] != '\\' || in[i + 1] != 'u' || !hex4(in, i + 2, &lo) || lo < 0xDC00 ||
          lo > 0xDFFF) {
        return false;
      }
      i += 6;
    }
  }
  return true;
}

struct KeyRef {
  uint32_t off, len;
  bool raw;
};

// Step 3 and 4: a tokenizer that follows a pull tokenizer's rules (a value
// is read only while "more" follows: the next byte is not a closing bracket)
// and raises the Part's codes where each token is read.
// The reader's verdict: null, or the code it failed with. Errors are built
// once at the top, so that the hot path returns a pointer, not an Error.
using Code = const ErrorCode*;

struct Reader {
  std::string_view in;
  size_t pos = 0;
  std::vector<Node> nodes;
  std::string strings;
  std::vector<KeyRef> keys;  // the keys of the open objects, innermost last

  std::string_view text(uint32_t off, uint32_t len, bool raw) const {
    return (raw ? in : std::string_view(strings)).substr(off, len);
  }
  std::string_view text(const Node& n) const { return text(n.off, n.len, n.raw); }
  std::string_view key(const KeyRef& k) const { return text(k.off, k.len, k.raw); }

  void skipSpace() {
    while (pos < in.size() && isSpace(in[pos])) ++pos;
  }
  // Whether the tokenizer would say another element or member follows.
  bool more() {
    skipSpace();
    return pos < in.size() && in[pos] != ']' && in[pos] != '}';
  }

  Code value(int depth) {
    if (depth > kMaxDepth) return &kErrDepth;
    skipSpace();
    if (pos >= in.size()) return &kErrSyntax;
    switch (in[pos]) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': {
        Node node{Kind::kString};
        if (!string(&node)) return &kErrSyntax;
        nodes.push_back(node);
        return nullptr;
      }
      case 't': return literal("true", Kind::kTrue);
      case 'f': return literal("false", Kind::kFalse);
      case 'n': return literal("null", Kind::kNull);
      default: return number();
    }
  }

  Code literal(std::string_view word, Kind kind) {
    if (in.substr(pos, word.size()) != word) return &kErrSyntax;
    pos += word.size();
    nodes.push_back(Node{kind});
    return nullptr;
  }

  Code number() {
    const size_t start = pos;
    if (pos < in.size() && in[pos] == '-') ++pos;
    if (pos >= in.size() || !isDigit(in[pos])) return &kErrSyntax;
    if (in[pos] == '0') {
      ++pos;
    } else {
      while (pos < in.size() && isDigit(in[pos])) ++pos;
    }
    bool plain = true;  // no '.', 'e' or 'E'
    if (pos < in.size() && in[pos] == '.') {
      plain = false;
      ++pos;
      if (pos >= in.size() || !isDigit(in[pos])) return &kErrSyntax;
      while (pos < in.size() && isDigit(in[pos])) ++pos;
    }
    if (pos < in.size() && (in[pos] == 'e' || in[pos] == 'E')) {
      plain = false;
      ++pos;
      if (pos < in.size() && (in[pos] == '+' || in[pos] == '-')) ++pos;
      if (pos >= in.size() || !isDigit(in[pos])) return &kErrSyntax;
      while (pos < in.size() && isDigit(in[pos])) ++pos;
    }
    std::string_view text = in.substr(start, pos - start);
    double x;
    if (!json::ParseDouble(text, &x)) return &kErrNumber;
    double a = x < 0 ? -x : x;
    // Above 2^53 - 1 and below 10^21 no double is an exact integer that all
    // readers agree on; at 10^21 and above only a fraction or exponent form
    // says that the writer meant a float.
    if (a > static_cast<double>(kMaxSafeInteger) && a < 1e21) return &kErrUnsafeInteger;
    if (a >= 1e21 && plain) return &kErrUnsafeInteger;
    Node node{Kind::kNumber};
    node.off = static_cast<uint32_t>(start);
    node.len = static_cast<uint32_t>(text.size());
    node.number = x;
    node.plain = plain;
    nodes.push_back(node);
    return nullptr;
  }

  // Reads the string at pos: a view of the input when it has no escape,
  // else unescaped into the side buffer.
  bool string(Node* node) {
    ++pos;
    const size_t start = pos;
    while (pos < in.size() && !stringStop(in[pos])) ++pos;
    if (pos < in.size() && in[pos] == '"') {
      node->raw = true;
      node->off = static_cast<uint32_t>(start);
      node->len = static_cast<uint32_t>(pos - start);
      ++pos;
      return true;
    }
    // Escapes: the platform reader's literal decoding. The pre-scan has
    // checked every \u escape and the input's UTF-8, so it replaces nothing.
    pos = start - 1;
    node->off = static_cast<uint32_t>(strings.size());
    if (!json::ReadString(in, &pos, &strings)) return false;
    node->len = static_cast<uint32_t>(strings.size() - node->off);
    return true;
  }

  Code array(int depth) {
    const size_t self = nodes.size();
    nodes.push_back(Node{Kind::kArray});
    ++pos;
    uint32_t count = 0;
    while (more()) {
      // The depth check comes before the element's token, comma included.
      if (depth + 1 > kMaxDepth) return &kErrDepth;
      if (count > 0) {
        if (in[pos] != ',') return &kErrSyntax;
        ++pos;
      }
      if (Code c = value(depth + 1)) return c;
      ++count;
    }
    if (pos >= in.size() || in[pos] != ']') return &kErrSyntax;
    ++pos;
    nodes[self].count = count;
    nodes[self].end = static_cast<uint32_t>(nodes.size());
    return nullptr;
  }

  struct KeyHash {
    const Reader* r;
    size_t operator()(uint32_t i) const { return std::hash<std::string_view>{}(r->key(r->keys[i])); }
  };
  struct KeyEq {
    const Reader* r;
    bool operator()(uint32_t a, uint32_t b) const { return r->key(r->keys[a]) == r->key(r->keys[b]); }
  };

  Code object(int depth) {
    const size_t self = nodes.size();
    nodes.push_back(Node{Kind::kObject});
    ++pos;
    const size_t first = keys.size();
    // Small objects are searched; big ones get a hash set so that a
    // many-keyed object cannot make the duplicate check quadratic.
    constexpr size_t kSearchLimit = 16;
    std::optional<std::unordered_set<uint32_t, KeyHash, KeyEq>> seen;
    uint32_t count = 0;
    while (more()) {
      if (count > 0) {
        if (in[pos] != ',') return &kErrKey;
        ++pos;
        skipSpace();
      }
      if (pos >= in.size() || in[pos] != '"') return &kErrKey;
      Node keyNode{Kind::kString};
      if (!string(&keyNode)) return &kErrKey;
      KeyRef k{keyNode.off, keyNode.len, keyNode.raw};
      std::string_view kv = key(k);
      keys.push_back(k);
      const auto last = static_cast<uint32_t>(keys.size() - 1);
      if (count < kSearchLimit) {
        for (size_t j = first; j < last; ++j) {
          if (key(keys[j]) == kv) return &kErrDuplicate;
        }
        if (count + 1 == kSearchLimit) {
          seen.emplace(2 * kSearchLimit, KeyHash{this}, KeyEq{this});
          for (size_t j = first; j <= last; ++j) seen->insert(static_cast<uint32_t>(j));
        }
      } else if (!seen->insert(last).second) {
        return &kErrDuplicate;
      }
      nodes.push_back(keyNode);
      if (depth + 1 > kMaxDepth) return &kErrDepth;
      skipSpace();
      if (pos >= in.size() || in[pos] != ':') return &kErrSyntax;
      ++pos;
      if (Code c = value(depth + 1)) return c;
      ++count;
    }
    if (pos >= in.size() || in[pos] != '}') return &kErrSyntax;
    ++pos;
    keys.resize(first);
    nodes[self].count = count;
    nodes[self].end = static_cast<uint32_t>(nodes.size());
    return nullptr;
  }
};

Status parse(std::string_view input, Reader& r) {
  if (input.size() > kMaxInputBytes || !encodingOk(input)) return Fail(kErrEncodingLimit);
  r.in = input;
  r.nodes.reserve(input.size() / 6 + 4);
  r.keys.reserve(16);
  if (Code c = r.value(0)) return Fail(*c);
  r.skipSpace();
  if (r.pos != input.size()) return Fail(kErrTrailing);
  return Ok();
}

// Key order by UTF-16 code units. UTF-8 byte order is code point order,
// which differs from UTF-16 order only between a character above U+FFFF
// (a surrogate pair, 0xD800..) and one in U+E000..U+FFFF: their lead bytes
// are F0..F4 and EE..EF. Bytes before the first difference are equal, so
// both characters there start at the same place and the lead bytes decide.
bool keyLess(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  if (i == n) return a.size() < b.size();
  auto x = static_cast<unsigned char>(a[i]);
  auto y = static_cast<unsigned char>(b[i]);
  if (x >= 0xF0 && (y == 0xEE || y == 0xEF)) return true;
  if (y >= 0xF0 && (x == 0xEE || x == 0xEF)) return false;
  return x < y;
}

struct Emitter {
  const Reader& r;
  std::string& out;
  std::vector<std::pair<std::string_view, uint32_t>> order;  // shared stack of sorted members

  // Writes the subtree at `i` and returns the index past it.
  uint32_t emit(uint32_t i) {
    const Node& n = r.nodes[i];
    switch (n.kind) {
      case Kind::kNull: out += "null"; return i + 1;
      case Kind::kTrue: out += "true"; return i + 1;
      case Kind::kFalse: out += "false"; return i + 1;
      case Kind::kNumber:
        // A number without point or exponent passed the safe-integer rule,
        // and JSON's grammar has no leading zeros: its text is its shortest
        // form already, but for negative zero.
        if (n.plain && n.number != 0) {
          out.append(r.in.substr(n.off, n.len));
        } else {
          json::AppendDouble(out, n.number);
        }
        return i + 1;
      case Kind::kString:
        string(n);
        return i + 1;
      case Kind::kArray: {
        out.push_back('[');
        uint32_t c = i + 1;
        for (uint32_t k = 0; k < n.count; ++k) {
          if (k > 0) out.push_back(',');
          c = emit(c);
        }
        out.push_back(']');
        return n.end;
      }
      case Kind::kObject: {
        const size_t base = order.size();
        uint32_t c = i + 1;
        for (uint32_t k = 0; k < n.count; ++k) {
          const Node& keyNode = r.nodes[c];
          order.emplace_back(r.text(keyNode), c + 1);
          c = skip(c + 1);
        }
        // Canonical input (a record line read back) is sorted already.
        const auto less = [](const auto& a, const auto& b) { return keyLess(a.first, b.first); };
        const auto from = order.begin() + static_cast<ptrdiff_t>(base);
        if (!std::is_sorted(from, order.end(), less)) std::sort(from, order.end(), less);
        out.push_back('{');
        for (size_t k = 0; k < n.count; ++k) {
          if (k > 0) out.push_back(',');
          string(r.nodes[order[base + k].second - 1]);
          out.push_back(':');
          emit(order[base + k].second);
        }
        out.push_back('}');
        order.resize(base);
        return n.end;
      }
    }
    return i + 1;
  }

  void string(const Node& n) {
    if (n.raw) {
      out.push_back('"');
      out.append(r.in.substr(n.off, n.len));
      out.push_back('"');
    } else {
      json::AppendString(out, r.text(n), json::Escape::kCanonical);
    }
  }

  uint32_t skip(uint32_t i) const {
    const Node& n = r.nodes[i];
    return n.kind == Kind::kArray || n.kind == Kind::kObject ? n.end : i + 1;
  }
};

// The exact-field check of DecodeProfileJSON.
struct ProfileChecker {
  const Reader& r;

  Status check(uint32_t i, const json::TypeInfo* type) const {
    while (type->kind == json::TypeKind::kReference) type = &type->elem();
    const Node& n = r.nodes[i];
    using TK = json::TypeKind;
    switch (type->kind) {
      case TK::kRaw:
      case TK::kAny:
        return Ok();
      case TK::kBool:
        if (n.kind != Kind::kTrue && n.kind != Kind::kFalse) return Fail(kErrSchemaBool);
        return Ok();
      case TK::kSigned: {
        if (n.kind != Kind::kNumber) return Fail(kErrSchemaInteger);
        std::string_view text = r.in.substr(n.off, n.len);
        int64_t v = 0;
        auto res = std::from_chars(text.data(), text.data() + text.size(), v);
        if (res.ec != std::errc() || res.ptr != text.data() + text.size() || v < 0 || v > kMaxSafeInteger) {
          return Fail(kErrSchemaInteger);
        }
        return Ok();
      }
      case TK::kString:
        if (n.kind != Kind::kString) return Fail(kErrSchemaString);
        return Ok();
      case TK::kBytes:
        if (n.kind != Kind::kNull && n.kind != Kind::kString) return Fail(kErrSchemaBytes);
        return Ok();
      case TK::kList:
        if (n.kind == Kind::kNull) return Ok();
        if (n.kind != Kind::kArray) return Fail(kErrSchemaArray);
        return children(i, &type->elem(), false);
      case TK::kMap:
        if (n.kind == Kind::kNull) return Ok();
        if (n.kind != Kind::kObject) return Fail(kErrSchemaMap);
        return children(i, &type->elem(), true);
      case TK::kRecord: {
        if (n.kind != Kind::kObject) return Fail(kErrSchemaObject);
        uint32_t c = i + 1;
        for (uint32_t k = 0; k < n.count; ++k) {
          const Node& keyNode = r.nodes[c];
          std::string_view key = r.text(keyNode);
          const json::FieldInfo* field = nullptr;
          for (const json::FieldInfo& f : type->fields) {
            if (f.key == key) {
              field = &f;
              break;
            }
          }
          if (field == nullptr) return Fail(kErrSchemaFields);
          VEMRA_TRY(check(c + 1, &field->type()));
          c = next(c + 1);
        }
        return Ok();
      }
      default:
        return Fail(kErrSchemaUnsupportedType);
    }
  }

  Status children(uint32_t i, const json::TypeInfo* elem, bool object) const {
    const Node& n = r.nodes[i];
    uint32_t c = i + 1;
    for (uint32_t k = 0; k < n.count; ++k) {
      if (object) ++c;  // the key
      VEMRA_TRY(check(c, elem));
      c = next(c);
    }
    return Ok();
  }

  uint32_t next(uint32_t i) const {
    const Node& n = r.nodes[i];
    return n.kind == Kind::kArray || n.kind == Kind::kObject ? n.end : i + 1;
  }
};

}  // namespace

Result<std::string> Canonical(std::string_view input) {
  Reader r;
  VEMRA_TRY(parse(input, r));
  std::string out;
  out.reserve(input.size());
  Emitter e{r, out, {}};
  e.order.reserve(16);
  e.emit(0);
  return out;
}

Status Check(std::string_view input) {
  // Writing cannot fail after a successful read, so the reader's verdict is
  // Canonical's.
  Reader r;
  return parse(input, r);
}

bool KeyLess(std::string_view a, std::string_view b) { return keyLess(a, b); }

std::string PAE(std::string_view payload_type, std::string_view payload) {
  std::string out = "DSSEv1 ";
  out += std::to_string(payload_type.size());
  out.push_back(' ');
  out.append(payload_type);
  out.push_back(' ');
  out += std::to_string(payload.size());
  out.push_back(' ');
  out.append(payload);
  return out;
}

namespace detail {

Status CheckProfile(std::string_view input, const json::TypeInfo& type) {
  Reader r;
  VEMRA_TRY(parse(input, r));
  return ProfileChecker{r}.check(0, &type);
}

}  // namespace detail
}  // namespace vemra::training
