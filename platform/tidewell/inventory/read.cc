// The record reader: streams the records of one file through a 64 KiB
// buffer, keeping at most one line or element (about 1 MiB) besides it.
#include <unicode/uchar.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "platform/tidewell/inventory/internal.h"

namespace vemra::inventory {

void Add(ReadStats& to, const ReadStats& from) {
  to.Records += from.Records;
  to.Oversize += from.Oversize;
  to.Malformed += from.Malformed;
  to.Clashed += from.Clashed;
}

std::string_view HeaderSkip(const Error& e) {
  if (e.Is(kErrDuplicateHeader)) return kSkipDuplicateHeader;
  if (e.Is(kErrTooManyHeaderNames) || e.Is(kErrOversizedHeader)) return kSkipHeaderTooLarge;
  return {};
}

std::string_view SkipNote(std::string_view reason) {
  static constexpr std::pair<std::string_view, std::string_view> kNotes[] = {
      {kSkipDuplicateHeader,
       "duplicate_header: a file whose header names a column twice (also when two names differ only by invisible "
       "characters) was left out: give each column its own name"},
      {kSkipHeaderTooLarge,
       "header_too_large: a file whose header holds more than 4096 names or 1 MiB was left out: split its columns "
       "over several files"},
      {kSkipTooManyNames,
       "too_many_names: a file whose records use more than 4096 names together was left out: split its records over "
       "several files that use fewer names each"},
      {kSkipTableBelowText,
       "table_below_text: a file with a table below its first line was left out: the table's header names a column "
       "that is dropped or de-identified; make that header the file's first line"},
      {kSkipCrLineEnds,
       "cr_line_ends: a table whose lines end in a carriage return alone was left out: save it with line feeds or CR "
       "LF line ends"},
      {kSkipUnsplitTable,
       "unsplit_table: a file named .csv or .tsv was left out: its first line is not the header of its columns; make "
       "it the header line, or rename the file if it is not a table"},
  };
  for (const auto& [r, note] : kNotes) {
    if (r == reason) return note;
  }
  return {};
}

void StripFormat(std::string& name) {
  size_t i = 0;
  while (i < name.size() && static_cast<unsigned char>(name[i]) < 0x80) ++i;
  size_t kept = i;
  while (i < name.size()) {
    const size_t start = i;
    const char32_t r = DecodeRune(name, i);
    // An invalid byte decodes as U+FFFD of one byte; it is kept as it is.
    const bool invalid = r == 0xFFFD && i - start == 1;
    if (invalid || u_charType(static_cast<UChar32>(r)) != U_FORMAT_CHAR) {
      std::copy(name.begin() + static_cast<std::ptrdiff_t>(start), name.begin() + static_cast<std::ptrdiff_t>(i),
                name.begin() + static_cast<std::ptrdiff_t>(kept));
      kept += i - start;
    }
  }
  name.resize(kept);
}

namespace detail {

namespace {

inline constexpr size_t kBufferBytes = 65536;

// A line of a csv, tsv, jsonl or text file: oversized lines are consumed
// and counted.
LineEnd readLine(ByteSource& src, bool quotes, FramedLine& line) {
  return FrameLine(src, LineFrame{quotes, kMaxLineBytes, false}, line);
}

Error unsupportedKind(std::string_view kind) {
  return Error(kErrUnsupportedKind, "inventory: unsupported kind " + Quote(kind));
}

char delimiterOf(std::string_view kind, char delim = 0) {
  if (delim != 0) return delim;
  return kind == kKindCsv ? ',' : '\t';
}
// Files of rows under a header, and files of one record a line.
bool delimitedKind(std::string_view kind) { return kind == kKindCsv || kind == kKindTsv; }
bool lineKind(std::string_view kind) { return kind == kKindJsonl || kind == kKindText; }

// Hands on a record of `names` names and `bytes` bytes of names and present
// values through `hand`, counted, or counts it oversized; the context's
// error comes first.
template <typename Hand>
Status emitWithinLimits(const Context& ctx, ReadStats& stats, size_t names, int64_t bytes, Hand&& hand) {
  VEMRA_TRY(ctx.Err());
  if (static_cast<int64_t>(names) > kMaxRecordNames || bytes > kMaxRecordBytes) {
    ++stats.Oversize;
    return Ok();
  }
  VEMRA_TRY(hand());
  ++stats.Records;
  return Ok();
}

struct Emitter {
  const Context& ctx;
  const RecordFunc& fn;
  ReadStats& stats;

  Status operator()(Record&& record) {
    int64_t bytes = 0;
    for (const auto& [name, value] : record) bytes += static_cast<int64_t>(name.size() + (value ? value->size() : 0));
    return emitWithinLimits(ctx, stats, record.size(), bytes, [&] { return fn(std::move(record)); });
  }
};

bool blankLine(std::string_view s) { return TrimSpace(s).empty(); }

// The header cells of a delimited file, in order, by the rules of
// readDelimited; nullopt for a file without any line but a separator line.
Result<std::optional<std::vector<std::string>>> delimitedHeader(ByteSource& src, char delim) {
  FramedLine line;
  LineEnd end = readLine(src, true, line);
  // The "sep=" line a spreadsheet saves names the separator: the header is
  // the line after it. Only one naming the file's own is passed over, so a
  // file read by another separator keeps the line as its header.
  if (end != LineEnd::kError && !line.oversized && separatorLine(line.bytes) == delim) {
    if (end == LineEnd::kEof) return std::optional<std::vector<std::string>>();
    end = readLine(src, true, line);
  }
  if (end == LineEnd::kError) return Fail(*src.err);
  if (end == LineEnd::kEof && line.bytes.empty()) return std::optional<std::vector<std::string>>();
  if (line.oversized) return Fail(kErrOversizedHeader);
  std::vector<std::string> names;
  size_t pos = 0;
  VEMRA_ASSIGN(bool got, nextDelimited(line.bytes, &pos, delim, &names));
  if (!got) return Fail(kErrEndOfInput);
  for (std::string& name : names) StripFormat(name);
  if (static_cast<int64_t>(names.size()) > kMaxHeaderNames) return Fail(kErrTooManyHeaderNames);
  return std::optional<std::vector<std::string>>(std::move(names));
}

// The positions of `names` in ascending byte order of the names.
std::vector<size_t> nameOrder(const std::vector<std::string>& names) {
  std::vector<size_t> order(names.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return names[a] < names[b]; });
  return order;
}

Status distinctInOrder(const std::vector<std::string>& names, const std::vector<size_t>& order) {
  for (size_t k = 1; k < order.size(); ++k) {
    if (names[order[k - 1]] == names[order[k]]) return Fail(kErrDuplicateHeader);
  }
  return Ok();
}

Status distinctNames(const std::vector<std::string>& names) { return distinctInOrder(names, nameOrder(names)); }

// The shape of a delimited file from its header line; nullopt for a file
// without any line.
Result<std::optional<DelimitedShape>> delimitedShape(ByteSource& src, char delim, bool trailing) {
  VEMRA_ASSIGN(std::optional<std::vector<std::string>> header, delimitedHeader(src, delim));
  if (!header) return std::optional<DelimitedShape>();
  const std::vector<std::string>& names = *header;
  DelimitedShape shape;
  shape.delimiter = delim;
  shape.trailing = trailing;
  shape.order = nameOrder(names);
  VEMRA_TRY(distinctInOrder(names, shape.order));
  for (size_t k : shape.order) shape.names.push_back(names[k]);
  return std::optional<DelimitedShape>(std::move(shape));
}

// Frames the lines after the header (quoted line feeds kept in their line
// when `quotes`) and hands each to `sink`.
template <typename LineSink>
Status frameDataLines(ByteSource& src, bool quotes, LineSink&& sink) {
  FramedLine line;
  LineEnd end = src.eof && src.pos >= src.len ? LineEnd::kEof : LineEnd::kNewline;
  while (end != LineEnd::kEof) {
    end = readLine(src, quotes, line);
    if (end == LineEnd::kError) return Fail(*src.err);
    if (end == LineEnd::kEof && line.bytes.empty()) break;
    VEMRA_TRY(sink(line));
  }
  return Ok();
}

// Makes a row of one framed line, or counts why not: an oversized line, a
// line that does not split into the header's count of fields (and, in a
// file whose rows end with a separator, one empty field more), or one that
// is not UTF-8. A blank line is no row and not counted. `fields` and
// `values` are scratch kept between lines; `values` may be taken apart by
// `row`.
template <typename RowSink>
Status parseLine(const DelimitedShape& shape, std::string_view bytes, bool oversized, ReadStats& stats,
                 std::vector<std::string>& fields, std::vector<std::string>& values, RowSink&& row) {
  if (oversized) {
    ++stats.Oversize;
    return Ok();
  }
  if (blankLine(bytes)) return Ok();
  size_t pos = 0;
  auto r = nextDelimited(bytes, &pos, shape.delimiter, &fields);
  const size_t width = shape.names.size() + (shape.trailing ? 1 : 0);
  if (!r || !*r || fields.size() != width || (shape.trailing && !fields.back().empty()) || !ValidUtf8(bytes)) {
    ++stats.Malformed;
    return Ok();
  }
  if (shape.trailing) fields.pop_back();
  // Swapped, not copied: each side keeps reusing the other's buffers.
  values.resize(shape.names.size());
  for (size_t k = 0; k < shape.order.size(); ++k) values[k].swap(fields[shape.order[k]]);
  return row(shape.names, values);
}

// The rows of a delimited file, each handed to `row` as the header's names
// and the row's fields, both in ascending name order.
template <typename RowSink>
Status readDelimitedRows(ByteSource& src, char delim, bool trailing, ReadStats& stats, RowSink&& row) {
  VEMRA_ASSIGN(std::optional<DelimitedShape> shape, delimitedShape(src, delim, trailing));
  if (!shape) return Ok();
  std::vector<std::string> fields, values;
  return frameDataLines(src, true, [&](const FramedLine& line) {
    return parseLine(*shape, line.bytes, line.oversized, stats, fields, values, row);
  });
}

Status readDelimited(ByteSource& src, char delim, bool trailing, Emitter& emit, ReadStats& stats) {
  // Every record has the header's names; values are filled per line.
  Record shape;
  return readDelimitedRows(src, delim, trailing, stats,
                           [&](const std::vector<std::string>& names, std::vector<std::string>& fields) {
                             if (shape.empty()) {
                               for (const std::string& n : names) shape.emplace_hint(shape.end(), n, std::string());
                             }
                             // Copying the shape clones the tree without comparing names.
                             Record record = shape;
                             auto slot = record.begin();
                             for (std::string& f : fields) (slot++)->second = std::move(f);
                             return emit(std::move(record));
                           });
}

// As Emitter, for a row that is not made a record.
Status emitRow(const Context& ctx, const RowFunc& fn, ReadStats& stats, std::span<const std::string> names,
               std::span<const std::string> values) {
  int64_t bytes = 0;
  for (size_t k = 0; k < names.size(); ++k) bytes += static_cast<int64_t>(names[k].size() + values[k].size());
  return emitWithinLimits(ctx, stats, names.size(), bytes, [&] { return fn(names, values); });
}

// Counts why decodeObject made no record.
void countUndecoded(const Error& e, ReadStats& stats) {
  if (e.Is(kErrRecordLimit)) {
    ++stats.Oversize;
    return;
  }
  ++stats.Malformed;
  if (e.Is(kErrKeysClash)) ++stats.Clashed;
}

// Makes the record of one framed line of a jsonl or text file, line end
// dropped, and hands it to `emit`, or counts why not.
template <typename Emit>
Status parseTextLine(std::string& b, bool oversized, bool jsonl, ReadStats& stats, Emit&& emit) {
  if (!b.empty() && b.back() == '\n') b.pop_back();
  if (!b.empty() && b.back() == '\r') b.pop_back();
  if (oversized) {
    ++stats.Oversize;
    return Ok();
  }
  if (!ValidUtf8(b)) {
    ++stats.Malformed;
    return Ok();
  }
  if (!jsonl) {
    Record record;
    record.emplace("line", std::move(b));
    return emit(std::move(record));
  }
  // Exports joined end to end (cat a.jsonl b.jsonl) bring their marks
  // along: a mark opening any line, once or more, is no part of the record.
  std::string_view object = WithoutLeadingMarks(b);
  if (blankLine(object)) return Ok();
  auto record = decodeObject(object);
  if (record) {
    VEMRA_TRY(emit(std::move(*record)));
  } else {
    countUndecoded(record.error(), stats);
  }
  return Ok();
}

Status readLines(ByteSource& src, bool jsonl, Emitter& emit, ReadStats& stats) {
  return frameDataLines(src, false, [&](FramedLine& line) {
    return parseTextLine(line.bytes, line.oversized, jsonl, stats, emit);
  });
}

// JSON documents: an array of records, or a wrapper object whose one
// array-valued member holds them. Elements are cut from the stream one at
// a time, so a document of any size is read in bounded memory.
struct DocumentReader {
  ByteSource& src;
  Emitter& emit;
  ReadStats& stats;
  std::string element;
  bool oversized = false;

  static bool space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  void skipSpace() {
    while (space(src.Peek())) ++src.pos;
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
    int c = src.Peek();
    if (c < 0) return Fail(src.Failure(kErrUnexpectedEof));
    if (c == '"' || c == '{' || c == '[') {
      bool text = false, escaped = false;
      int depth = 0;
      while (true) {
        c = src.Get();
        if (c < 0) return Fail(src.Failure(kErrUnexpectedEof));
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
      c = src.Peek();
      if (c < 0) return src.err ? Status(Fail(*src.err)) : Ok();
      if (c == ',' || c == '}' || c == ']' || space(c)) return Ok();
      ++src.pos;
      VEMRA_TRY(keep(static_cast<char>(c), count));
    }
  }

  Status array() {
    skipSpace();
    if (src.Peek() == ']') {
      ++src.pos;
      return Ok();
    }
    while (true) {
      VEMRA_TRY(cut());
      if (oversized) {
        ++stats.Oversize;
      } else if (auto record = decodeObject(element); record) {
        VEMRA_TRY(emit(std::move(*record)));
      } else {
        countUndecoded(record.error(), stats);
      }
      skipSpace();
      int c = src.Get();
      if (c == ']') return Ok();
      if (c == ',') continue;
      if (c < 0 && src.err) return Fail(*src.err);
      return Fail(kErrArraySeparator);
    }
  }

  static bool validJson(std::string_view text, bool string_only) {
    json::Lexer lx{text};
    Tok t = lx.Next();
    if (string_only && t != Tok::kString) return false;
    bool deep;
    return json::SkipValue(lx, t, -1, &deep) && lx.Next() == Tok::kEnd;
  }

  Status wrapper() {
    bool have_array = false;
    while (true) {
      skipSpace();
      if (src.Peek() == '}') {
        ++src.pos;
        break;
      }
      if (!cut() || oversized) return Fail(kErrWrapperKeyLimit);
      if (!validJson(element, true)) return Fail(kErrWrapperKey);
      skipSpace();
      int c = src.Get();
      if (c != ':') {
        if (c < 0 && src.err) return Fail(*src.err);
        return Fail(Error(kErrExpected, "inventory: expected ':'"));
      }
      skipSpace();
      if (src.Peek() == '[') {
        if (have_array) return Fail(kErrMultipleWrapperArrays);
        ++src.pos;
        have_array = true;
        VEMRA_TRY(array());
      } else {
        VEMRA_TRY(cut());
        if (!oversized && !validJson(element, false)) return Fail(kErrWrapperValue);
      }
      skipSpace();
      c = src.Get();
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
    int c = src.Get();
    if (c < 0) return Fail(src.Failure(kErrEndOfInput));
    if (c == '[') {
      VEMRA_TRY(array());
    } else if (c == '{') {
      VEMRA_TRY(wrapper());
    } else {
      return Fail(kErrExpectedArray);
    }
    skipSpace();
    if (src.Peek() >= 0 || src.err) return Fail(kErrTrailingDocument);
    return Ok();
  }
};

}  // namespace

ReadResult readFrom(const Context& ctx, const Reader& source, std::string_view kind, const RecordFunc& fn,
                    char delim, bool trailing) {
  ReadResult out;
  ByteSource src(ctx, source, kBufferBytes);
  SkipByteOrderMark(src);
  Emitter emit{ctx, fn, out.stats};
  if (detail::delimitedKind(kind)) {
    out.status = readDelimited(src, detail::delimiterOf(kind, delim), trailing, emit, out.stats);
  } else if (detail::lineKind(kind)) {
    out.status = readLines(src, kind == kKindJsonl, emit, out.stats);
  } else if (kind == kKindJson) {
    DocumentReader doc{src, emit, out.stats, {}, false};
    out.status = doc.document();
  } else if (kind == kKindParquet) {
    out.status = Fail(kErrExternalReader);
  } else {
    out.status = Fail(detail::unsupportedKind(kind));
  }
  return out;
}

Status frameBlocksFrom(const Context& ctx, const Reader& source, std::string_view kind, size_t block_bytes,
                       const BlockFunc& fn, char delim, bool trailing) {
  const bool delimited = delimitedKind(kind);
  if (!delimited && !lineKind(kind)) {
    return Fail(detail::unsupportedKind(kind));
  }
  ByteSource src(ctx, source, kBufferBytes);
  SkipByteOrderMark(src);
  std::optional<DelimitedShape> shape = DelimitedShape{};
  if (delimited) {
    VEMRA_ASSIGN(shape, delimitedShape(src, detail::delimiterOf(kind, delim), trailing));
    if (!shape) return Ok();
  }
  LineBlock block;
  auto handOn = [&]() -> Status {
    Status handed = fn(*shape, std::move(block));
    block = LineBlock{};
    return handed;
  };
  Status framed = frameDataLines(src, delimited, [&](const FramedLine& line) -> Status {
    // An oversized line is only counted: its bytes are not kept.
    const std::string_view bytes = line.oversized ? std::string_view() : std::string_view(line.bytes);
    block.lines.push_back({block.bytes.size(), bytes.size(), line.oversized});
    block.bytes.append(bytes);
    return block.bytes.size() >= block_bytes ? handOn() : Ok();
  });
  // The lines framed before a failure are handed on first, as rows are
  // made of them before a read that fails.
  if (!block.lines.empty()) VEMRA_TRY(handOn());
  return framed;
}

ReadResult readRowsFrom(const Context& ctx, const Reader& source, std::string_view kind, const RowFunc& fn,
                        char delim, bool trailing) {
  ReadResult out;
  if (!detail::delimitedKind(kind)) {
    out.status = Fail(detail::unsupportedKind(kind));
    return out;
  }
  ByteSource src(ctx, source, kBufferBytes);
  SkipByteOrderMark(src);
  out.status = readDelimitedRows(src, detail::delimiterOf(kind, delim), trailing, out.stats,
                                 [&](const std::vector<std::string>& names, std::vector<std::string>& fields) {
                                   return emitRow(ctx, fn, out.stats, names, fields);
                                 });
  return out;
}

}  // namespace detail

char DelimiterOf(const File& file) { return detail::delimiterOf(file.Kind, file.Delimiter); }

Status FrameBlocks(const Context& ctx, const File& file, size_t block_bytes, const BlockFunc& fn) {
  if (!detail::delimitedKind(file.Kind) && !detail::lineKind(file.Kind)) {
    return detail::frameBlocksFrom(ctx, Reader(), file.Kind, block_bytes, fn);
  }
  VEMRA_ASSIGN(detail::OpenedFile in, detail::openWalked(file));
  return detail::frameBlocksFrom(ctx, in.reader, file.Kind, block_bytes, fn, file.Delimiter, file.TrailingSeparator);
}

Status ParseBlock(const Context& ctx, const DelimitedShape& shape, const LineBlock& block, ReadStats& stats,
                  const RowFunc& fn) {
  std::vector<std::string> fields, values;
  for (const LineBlock::Line& line : block.lines) {
    VEMRA_TRY(detail::parseLine(shape, std::string_view(block.bytes).substr(line.at, line.size), line.oversized,
                                stats, fields, values,
                                [&](const std::vector<std::string>& names, std::vector<std::string>& row) {
                                  return detail::emitRow(ctx, fn, stats, names, row);
                                }));
  }
  return Ok();
}

Status ReadBlock(const Context& ctx, std::string_view kind, const LineBlock& block, ReadStats& stats,
                 const RecordFunc& fn) {
  if (!detail::lineKind(kind)) {
    return Fail(detail::unsupportedKind(kind));
  }
  detail::Emitter emit{ctx, fn, stats};
  std::string b;
  for (const LineBlock::Line& line : block.lines) {
    b.assign(block.bytes, line.at, line.size);
    VEMRA_TRY(detail::parseTextLine(b, line.oversized, kind == kKindJsonl, stats, emit));
  }
  return Ok();
}

Result<std::vector<std::string>> ReadHeader(const Context& ctx, const File& file, int opened) {
  if (!detail::delimitedKind(file.Kind)) {
    return Fail(detail::unsupportedKind(file.Kind));
  }
  VEMRA_ASSIGN(detail::OpenedFile in, detail::openWalked(file, opened));
  ByteSource src(ctx, in.reader, detail::kBufferBytes);
  SkipByteOrderMark(src);
  VEMRA_ASSIGN(std::optional<std::vector<std::string>> header,
               detail::delimitedHeader(src, DelimiterOf(file)));
  if (!header) return Fail(kErrEndOfInput);
  VEMRA_TRY(detail::distinctNames(*header));
  return std::move(*header);
}

ReadResult ReadRows(const Context& ctx, const File& file, const RowFunc& fn) {
  if (!detail::delimitedKind(file.Kind)) return detail::readRowsFrom(ctx, Reader(), file.Kind, fn);
  auto in = detail::openWalked(file);
  if (!in) return {{}, Fail(in.error())};
  return detail::readRowsFrom(ctx, in->reader, file.Kind, fn, file.Delimiter, file.TrailingSeparator);
}

ReadResult Read(const Context& ctx, const File& file, const RecordFunc& fn, int opened) {
  if (file.Kind == kKindParquet) return {{}, Fail(kErrExternalReader)};
  auto in = detail::openWalked(file, opened);
  if (!in) return {{}, Fail(in.error())};
  return detail::readFrom(ctx, in->reader, file.Kind, fn, file.Delimiter, file.TrailingSeparator);
}

}  // namespace vemra::inventory
