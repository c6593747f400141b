// The bundle-line codec: the builder's writer and the two readings.
#include <string>

#include "platform/tidewell/format/format.h"
#include "training/training.h"

namespace vemra::format {
namespace {

// Bytes that end a run of plain string bytes: quote, backslash, controls
// and non-ASCII (checked as UTF-8 when the string ends).
struct stopTable {
  bool stop[256] = {};
  constexpr stopTable() {
    for (int c = 0; c < 256; ++c) stop[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  }
};
constexpr stopTable kStop;

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
int hexValue(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

struct scanner {
  const char* p;
  const char* end;

  bool take(std::string_view word) {
    if (static_cast<size_t>(end - p) < word.size() || std::string_view(p, word.size()) != word) return false;
    p += word.size();
    return true;
  }

  // A string at p in its canonical form; *text gets the bytes between the
  // quotes. Escapes are taken only where `escapes` and only in the one form
  // the canonical writer gives each character: the short escapes, else
  // \u00xx in lowercase for the other controls.
  bool string(bool escapes, std::string_view* text) {
    if (p == end || *p != '"') return false;
    const char* start = ++p;
    bool wide = false;
    for (;;) {
      while (p != end && !kStop.stop[static_cast<unsigned char>(*p)]) ++p;
      if (p == end) return false;
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') break;
      if (c >= 0x80) {
        wide = true;
        ++p;
        continue;
      }
      if (c != '\\' || !escapes || end - p < 2) return false;
      switch (p[1]) {
        case '"': case '\\': case 'b': case 'f': case 'n': case 'r': case 't':
          p += 2;
          continue;
        case 'u': {
          if (end - p < 6 || p[2] != '0' || p[3] != '0' || !isHex(p[4]) || !isHex(p[5])) return false;
          const int v = hexValue(p[4]) * 16 + hexValue(p[5]);
          if (v >= 0x20 || v == '\b' || v == '\f' || v == '\n' || v == '\r' || v == '\t') return false;
          p += 6;
          continue;
        }
        default:
          return false;
      }
    }
    *text = std::string_view(start, static_cast<size_t>(p - start));
    ++p;
    return !wide || ValidUtf8(*text);
  }

  // A non-negative integer in the safe range, without leading zeros.
  bool index(int64_t* out) {
    if (p == end || *p < '0' || *p > '9') return false;
    if (*p == '0') {
      ++p;
      *out = 0;
      return true;
    }
    int64_t v = 0;
    for (int digits = 0; p != end && *p >= '0' && *p <= '9'; ++digits, ++p) {
      if (digits == 16) return false;
      v = v * 10 + (*p - '0');
    }
    if (v > training::kMaxSafeInteger) return false;
    *out = v;
    return true;
  }

  // An object of texts and nulls, its keys in canonical order.
  bool record() {
    if (!take("{")) return false;
    if (take("}")) return true;
    std::string_view previous;
    for (bool first = true;; first = false) {
      std::string_view key, value;
      if (!string(false, &key)) return false;
      if (!first && !training::KeyLess(previous, key)) return false;
      previous = key;
      if (!take(":")) return false;
      if (!take("null") && !string(true, &value)) return false;
      if (take("}")) return true;
      if (!take(",")) return false;
    }
  }
};

// The line's dataset id and index as the writer gives them, up to the
// record.
bool head(scanner& s, std::string_view* d, int64_t* i) {
  return s.take(R"({"d":)") && s.string(false, d) && s.take(R"(,"i":)") && s.index(i) && s.take(R"(,"r":)");
}

}  // namespace

void AppendBundleLine(std::string& out, std::string_view dataset_id, int64_t index, std::string_view record) {
  // Keys already in order; the id needs no escape and the record is canonical.
  out += R"({"d":")";
  out += dataset_id;
  out += R"(","i":)";
  out += std::to_string(index);
  out += R"(,"r":)";
  out += record;
  out += "}\n";
}

bool StrictBundleLine(std::string_view line, RecordLine* out) {
  BundleLine bl;
  if (!Decode(line, &bl) || !bl.r) return false;
  auto canon = Canonical(*bl.r);
  if (!canon) return false;
  // The dataset id and the record share one buffer: the id first.
  out->storage = std::move(bl.d);
  const size_t id = out->storage.size();
  out->storage += *canon;
  out->d = std::string_view(out->storage).substr(0, id);
  out->i = bl.i;
  out->canon = std::string_view(out->storage).substr(id);
  return true;
}

bool QuickBundleLine(std::string_view line, RecordLine* out) {
  // The strict reading's own size limit.
  if (line.size() > detail::decodeLimit<BundleLine>()) return false;
  scanner s{line.data(), line.data() + line.size()};
  std::string_view d;
  int64_t i = 0;
  if (!head(s, &d, &i)) return false;
  const char* record = s.p;
  if (!s.record() || !s.take("}") || s.p != s.end) return false;
  out->d = d;
  out->i = i;
  out->canon = std::string_view(record, static_cast<size_t>(s.p - 1 - record));
  return true;
}

bool PeekBundleLine(std::string_view line, std::string_view* d, int64_t* i) {
  scanner s{line.data(), line.data() + line.size()};
  return head(s, d, i);
}

}  // namespace vemra::format
