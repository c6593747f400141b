// The record reader: streams the records of one file through a 64 KiB
// buffer, keeping at most one line or element (about 1 MiB) besides it.
#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "platform/tidewell/inventory/internal.h"

namespace vemra::inventory {

void Add(ReadStats& to, const ReadStats& from) {
  to.Records += from.Records;
  to.Oversize += from.Oversize;
  to.Malformed += from.Malformed;
}

namespace detail {
namespace {

inline constexpr size_t kBufferBytes = 65536;

// A buffered byte source that tests the context before every read and
// keeps its first failure.
struct Source {
  const Context& ctx;
  const Reader& reader;
  std::string buf;
  size_t pos = 0, len = 0;
  bool eof = false;
  std::optional<Error> err;

  bool fill() {
    if (pos < len) return true;
    if (eof || err) return false;
    if (auto s = ctx.Err(); !s) {
      err = s.error();
      return false;
    }
    auto n = reader(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
    if (!n) {
      err = n.error();
      return false;
    }
    if (*n == 0) {
      eof = true;
      return false;
    }
    pos = 0;
    len = *n;
    return true;
  }
  int peek() { return fill() ? static_cast<unsigned char>(buf[pos]) : -1; }
  int get() { return fill() ? static_cast<unsigned char>(buf[pos++]) : -1; }
  // The failure behind a -1: the read error, else `at_end`.
  Error failure(const ErrorCode& at_end) const { return err ? *err : Error(at_end); }
};

enum class LineEnd : uint8_t { kNewline, kEof, kError };

struct Line {
  std::string bytes;  // at most kMaxLineBytes kept
  bool oversized = false;
};

// One line with its line end. With quote tracking a line feed inside double
// quotes does not end the line.
LineEnd readLine(Source& src, bool quotes, Line& line) {
  line.bytes.clear();
  line.oversized = false;
  int64_t count = 0;
  bool inside = false;
  while (true) {
    if (!src.fill()) return src.err ? LineEnd::kError : LineEnd::kEof;
    const char* p = src.buf.data() + src.pos;
    const size_t avail = src.len - src.pos;
    size_t n = avail;
    bool newline = false;
    if (!quotes) {
      const void* nl = memchr(p, '\n', avail);
      if (nl != nullptr) {
        n = static_cast<size_t>(static_cast<const char*>(nl) - p) + 1;
        newline = true;
      }
    } else {
      // Jump from quote to quote; outside quotes the line ends at the
      // first line feed.
      size_t i = 0;
      while (i < avail) {
        if (inside) {
          const void* q = memchr(p + i, '"', avail - i);
          if (q == nullptr) break;
          i = static_cast<size_t>(static_cast<const char*>(q) - p) + 1;
          inside = false;
          continue;
        }
        const char* seg = p + i;
        const void* nl = memchr(seg, '\n', avail - i);
        const size_t seg_len = nl ? static_cast<size_t>(static_cast<const char*>(nl) - seg) : avail - i;
        const void* q = memchr(seg, '"', seg_len);
        if (q != nullptr) {
          i = static_cast<size_t>(static_cast<const char*>(q) - p) + 1;
          inside = true;
          continue;
        }
        if (nl != nullptr) {
          n = i + seg_len + 1;
          newline = true;
        }
        break;
      }
    }
    const int64_t room = kMaxLineBytes - static_cast<int64_t>(line.bytes.size());
    if (!line.oversized) line.bytes.append(p, std::min<size_t>(n, static_cast<size_t>(std::max<int64_t>(room, 0))));
    count += static_cast<int64_t>(n);
    if (count > kMaxLineBytes) line.oversized = true;
    src.pos += n;
    if (newline) return LineEnd::kNewline;
  }
}

struct Emitter {
  const Context& ctx;
  const RecordFunc& fn;
  ReadStats& stats;

  Status operator()(Record&& record) {
    VEMRA_TRY(ctx.Err());
    int64_t bytes = 0;
    for (const auto& [name, value] : record) bytes += static_cast<int64_t>(name.size() + (value ? value->size() : 0));
    if (static_cast<int64_t>(record.size()) > kMaxRecordNames || bytes > kMaxRecordBytes) {
      ++stats.Oversize;
      return Ok();
    }
    VEMRA_TRY(fn(std::move(record)));
    ++stats.Records;
    return Ok();
  }
};

bool blankLine(std::string_view s) { return TrimSpace(s).empty(); }

// The header cells of a delimited file, in order, by the rules of
// readDelimited; nullopt for a file without any line.
Result<std::optional<std::vector<std::string>>> delimitedHeader(Source& src, char delim) {
  Line line;
  LineEnd end = readLine(src, true, line);
  if (end == LineEnd::kError) return Fail(*src.err);
  if (end == LineEnd::kEof && line.bytes.empty()) return std::optional<std::vector<std::string>>();
  if (line.oversized) return Fail(kErrOversizedHeader);
  std::vector<std::string> names;
  size_t pos = 0;
  VEMRA_ASSIGN(bool got, nextDelimited(line.bytes, &pos, delim, &names));
  if (!got) return Fail(kErrEndOfInput);
  if (static_cast<int64_t>(names.size()) > kMaxHeaderNames) return Fail(kErrTooManyHeaderNames);
  return std::optional<std::vector<std::string>>(std::move(names));
}

Status readDelimited(Source& src, char delim, Emitter& emit, ReadStats& stats) {
  VEMRA_ASSIGN(std::optional<std::vector<std::string>> header, delimitedHeader(src, delim));
  if (!header) return Ok();
  std::vector<std::string> names = std::move(*header);
  Line line;
  LineEnd end = src.eof && src.pos >= src.len ? LineEnd::kEof : LineEnd::kNewline;
  size_t pos = 0;
  // Field positions in ascending name order, so that each record is built
  // by appending to its map.
  std::vector<size_t> order(names.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return names[a] < names[b]; });
  for (size_t k = 1; k < order.size(); ++k) {
    if (names[order[k - 1]] == names[order[k]]) return Fail(kErrDuplicateHeader);
  }
  // Every record has the header's names; values are filled per line.
  Record shape;
  for (size_t k : order) shape.emplace_hint(shape.end(), names[k], std::string());
  std::vector<std::string> fields;
  while (end != LineEnd::kEof) {
    end = readLine(src, true, line);
    if (end == LineEnd::kError) return Fail(*src.err);
    if (end == LineEnd::kEof && line.bytes.empty()) break;
    if (line.oversized) {
      ++stats.Oversize;
      continue;
    }
    if (blankLine(line.bytes)) continue;
    pos = 0;
    auto r = nextDelimited(line.bytes, &pos, delim, &fields);
    if (!r || !*r || fields.size() != names.size() || !ValidUtf8(line.bytes)) {
      ++stats.Malformed;
      continue;
    }
    // Copying the shape clones the tree without comparing names.
    Record record = shape;
    auto slot = record.begin();
    for (size_t k : order) (slot++)->second = std::move(fields[k]);
    VEMRA_TRY(emit(std::move(record)));
  }
  return Ok();
}

Status readLines(Source& src, bool jsonl, Emitter& emit, ReadStats& stats) {
  Line line;
  LineEnd end = LineEnd::kNewline;
  while (end != LineEnd::kEof) {
    end = readLine(src, false, line);
    if (end == LineEnd::kError) return Fail(*src.err);
    if (end == LineEnd::kEof && line.bytes.empty()) break;
    std::string& b = line.bytes;
    if (!b.empty() && b.back() == '\n') b.pop_back();
    if (!b.empty() && b.back() == '\r') b.pop_back();
    if (line.oversized) {
      ++stats.Oversize;
    } else if (!ValidUtf8(b)) {
      ++stats.Malformed;
    } else if (!jsonl) {
      Record record;
      record.emplace("line", std::move(b));
      VEMRA_TRY(emit(std::move(record)));
    } else if (!blankLine(b)) {
      auto record = decodeObject(b);
      if (record) {
        VEMRA_TRY(emit(std::move(*record)));
      } else if (record.error().Is(kErrRecordLimit)) {
        ++stats.Oversize;
      } else {
        ++stats.Malformed;
      }
    }
  }
  return Ok();
}

// JSON documents: an array of records, or a wrapper object whose one
// array-valued member holds them. Elements are cut from the stream one at
// a time, so a document of any size is read in bounded memory.
struct DocumentReader {
  Source& src;
  Emitter& emit;
  ReadStats& stats;
  std::string element;
  bool oversized = false;

  static bool space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  void skipSpace() {
    while (space(src.peek())) ++src.pos;
  }

  Status keep(char c, int64_t& count) {
    ++count;
    if (count <= kMaxElementBytes) {
      element.push_back(c);
    } else {
      oversized = true;
    }
    if (count % 4096 == 0) VEMRA_TRY(src.ctx.Err());
    return Ok();
  }

  Status cut() {
    element.clear();
    oversized = false;
    skipSpace();
    int64_t count = 0;
    int c = src.peek();
    if (c < 0) return Fail(src.failure(kErrUnexpectedEof));
    if (c == '"' || c == '{' || c == '[') {
      bool text = false, escaped = false;
      int depth = 0;
      while (true) {
        c = src.get();
        if (c < 0) return Fail(src.failure(kErrUnexpectedEof));
        VEMRA_TRY(keep(static_cast<char>(c), count));
        if (text) {
          if (escaped) {
            escaped = false;
          } else if (c == '\\') {
            escaped = true;
          } else if (c == '"') {
            text = false;
            if (depth == 0) return Ok();
          }
        } else if (c == '"') {
          text = true;
        } else if (c == '[' || c == '{') {
          ++depth;
        } else if (c == ']' || c == '}') {
          if (--depth == 0) return Ok();
        }
      }
    }
    while (true) {
      c = src.peek();
      if (c < 0) return src.err ? Status(Fail(*src.err)) : Ok();
      if (c == ',' || c == '}' || c == ']' || space(c)) return Ok();
      ++src.pos;
      VEMRA_TRY(keep(static_cast<char>(c), count));
    }
  }

  Status array() {
    skipSpace();
    if (src.peek() == ']') {
      ++src.pos;
      return Ok();
    }
    while (true) {
      VEMRA_TRY(cut());
      if (oversized) {
        ++stats.Oversize;
      } else if (auto record = decodeObject(element); record) {
        VEMRA_TRY(emit(std::move(*record)));
      } else if (record.error().Is(kErrRecordLimit)) {
        ++stats.Oversize;
      } else {
        ++stats.Malformed;
      }
      skipSpace();
      int c = src.get();
      if (c == ']') return Ok();
      if (c == ',') continue;
      if (c < 0 && src.err) return Fail(*src.err);
      return Fail(kErrArraySeparator);
    }
  }

  static bool validJson(std::string_view text, bool string_only) {
    JsonLexer lx{text};
    Tok t = lx.next();
    if (string_only && t != Tok::kString) return false;
    bool deep;
    return skipValue(lx, t, -1, &deep) && lx.next() == Tok::kEnd;
  }

  Status wrapper() {
    bool have_array = false;
    while (true) {
      skipSpace();
      if (src.peek() == '}') {
        ++src.pos;
        break;
      }
      if (!cut() || oversized) return Fail(kErrWrapperKeyLimit);
      if (!validJson(element, true)) return Fail(kErrWrapperKey);
      skipSpace();
      int c = src.get();
      if (c != ':') {
        if (c < 0 && src.err) return Fail(*src.err);
        return Fail(Error(kErrExpected, "inventory: expected ':'"));
      }
      skipSpace();
      if (src.peek() == '[') {
        if (have_array) return Fail(kErrMultipleWrapperArrays);
        ++src.pos;
        have_array = true;
        VEMRA_TRY(array());
      } else {
        VEMRA_TRY(cut());
        if (!oversized && !validJson(element, false)) return Fail(kErrWrapperValue);
      }
      skipSpace();
      c = src.get();
      if (c == '}') break;
      if (c == ',') continue;
      if (c < 0 && src.err) return Fail(*src.err);
      return Fail(kErrWrapperSeparator);
    }
    if (!have_array) return Fail(kErrWrapperArrayMissing);
    return Ok();
  }

  Status document() {
    VEMRA_TRY(src.ctx.Err());
    skipSpace();
    int c = src.get();
    if (c < 0) return Fail(src.failure(kErrEndOfInput));
    if (c == '[') {
      VEMRA_TRY(array());
    } else if (c == '{') {
      VEMRA_TRY(wrapper());
    } else {
      return Fail(kErrExpectedArray);
    }
    skipSpace();
    if (src.peek() >= 0 || src.err) return Fail(kErrTrailingDocument);
    return Ok();
  }
};

}  // namespace

ReadResult readFrom(const Context& ctx, const Reader& source, std::string_view kind, const RecordFunc& fn) {
  ReadResult out;
  Source src{ctx, source, std::string(kBufferBytes, '\0'), 0, 0, false, std::nullopt};
  Emitter emit{ctx, fn, out.stats};
  if (kind == kKindCsv || kind == kKindTsv) {
    out.status = readDelimited(src, kind == kKindCsv ? ',' : '\t', emit, out.stats);
  } else if (kind == kKindJsonl || kind == kKindText) {
    out.status = readLines(src, kind == kKindJsonl, emit, out.stats);
  } else if (kind == kKindJson) {
    DocumentReader doc{src, emit, out.stats, {}, false};
    out.status = doc.document();
  } else if (kind == kKindParquet) {
    out.status = Fail(kErrExternalReader);
  } else {
    out.status = Fail(Error(kErrUnsupportedKind, "inventory: unsupported kind " + Quote(kind)));
  }
  return out;
}

}  // namespace detail

Result<std::vector<std::string>> ReadHeader(const Context& ctx, std::string_view path, std::string_view kind) {
  if (kind != kKindCsv && kind != kKindTsv) {
    return Fail(Error(kErrUnsupportedKind, "inventory: unsupported kind " + Quote(kind)));
  }
  VEMRA_ASSIGN(UniqueFd fd, OpenRegular(path));
  Reader source = FdReader(fd.get());
  detail::Source src{ctx, source, std::string(detail::kBufferBytes, '\0'), 0, 0, false, std::nullopt};
  VEMRA_ASSIGN(std::optional<std::vector<std::string>> header,
               detail::delimitedHeader(src, kind == kKindCsv ? ',' : '\t'));
  if (!header) return Fail(kErrEndOfInput);
  return std::move(*header);
}

ReadResult Read(const Context& ctx, std::string_view path, std::string_view kind, const RecordFunc& fn) {
  if (kind == kKindParquet) return {{}, Fail(kErrExternalReader)};
  auto fd = OpenRegular(path);
  if (!fd) return {{}, Fail(fd.error())};
  return detail::readFrom(ctx, FdReader(fd->get()), kind, fn);
}

}  // namespace vemra::inventory
