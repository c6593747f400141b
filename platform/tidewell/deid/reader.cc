// The record reader of released views: framing and csv parsing are base's,
// JSON tokens base/json's; what is this reader's own is the leaf walk and its
// limits, which stop the read instead of counting.
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "platform/tidewell/deid/deid.h"

namespace vemra::deid {
namespace {

// Streams csv, tsv or jsonl input as one list of Values per record and hands each list to a
// callback. Read frames a record, checks its encoding and calls parse; jsonl then goes through
// decode and its Walker, while delimited text goes through fields and is paired with the header
// kept from the first record. The first failure ends the read. out.complete is set only at a clean
// end of input, so a caller has to check it, as out.records alone also counts the records before a
// failure.
inline constexpr size_t kReadBufferBytes = 32768;

using json::Tok;

// Zero means unset. Read has refused negative limits before calling this, so each limit is
// positive from here on.
Options withDefaults(Options o) {
  if (o.MaxRecordBytes == 0) o.MaxRecordBytes = 1048576;
  if (o.MaxDepth == 0) o.MaxDepth = 64;
  if (o.MaxFields == 0) o.MaxFields = 4096;
  if (o.MaxItems == 0) o.MaxItems = 4096;
  return o;
}

// The leaves of one JSON record. The walk keeps its own stack of open
// containers instead of recursing, so a deep record within a raised
// MaxDepth costs heap, not call stack.
struct Walker {
  const Context& ctx;
  const Options& opt;
  json::Lexer lx;
  std::vector<Value> out;
  // Counts the values started, the root among them, which is why the limit is compared with
  // MaxFields + 1: {"a":[0,0]} counts 4 and needs MaxFields of at least 3.
  int64_t count = 0;

  struct Open {
    bool array;
    bool any = false;  // a member or item was read
    int64_t items = 0;
    // Kept per open object, so {"a":{"a":1}} is no duplicate.
    std::set<std::string, std::less<>> keys;
  };
  std::vector<Open> stack;
  std::vector<Segment> path;

  void leaf(std::string_view kind, std::string text) { out.push_back(Value{path, std::string(kind), std::move(text)}); }

  // One value at depth stack.size(); a container is opened on the stack.
  Status value() {
    VEMRA_TRY(ctx.Err());
    ++count;
    if (static_cast<int64_t>(stack.size()) > opt.MaxDepth || count > opt.MaxFields + 1) {
      return Fail(kErrCoverageLimit);
    }
    const Tok t = lx.Next();
    // The stack is empty only for the root, so this refuses a record whose root is not an object.
    if (stack.empty() && t != Tok::kBeginObject) return Fail(kErrMalformedRecord);
    switch (t) {
      case Tok::kString: {
        std::string text;
        if (!json::Unquote(lx.Text(), &text)) return Fail(kErrMalformedRecord);
        leaf(kKindString, std::move(text));
        return Ok();
      }
      case Tok::kNumber: leaf(kKindNumber, std::string(lx.Text())); return Ok();
      case Tok::kTrue: leaf(kKindBoolean, "true"); return Ok();
      case Tok::kFalse: leaf(kKindBoolean, "false"); return Ok();
      case Tok::kNull: leaf(kKindNull, ""); return Ok();
      case Tok::kBeginArray: stack.push_back(Open{true, false, 0, {}}); return Ok();
      case Tok::kBeginObject: stack.push_back(Open{false, false, 0, {}}); return Ok();
      // Also catches a closing bracket after a comma: in [1,] the value expected after the comma
      // is the bracket.
      default: return Fail(kErrMalformedRecord);
    }
  }

  // Each turn of the loop either closes the innermost container or reads its next member or item.
  // The record is complete when closing the root empties the stack.
  Status walk() {
    VEMRA_TRY(value());
    while (!stack.empty()) {
      Open& top = stack.back();
      const Tok close = top.array ? Tok::kEndArray : Tok::kEndObject;
      bool closing = false;
      if (!top.any) {
        // Before the first entry the next token may be the closing one or the start of that entry.
        // It is read on a copy, so that it is still there for the code below if it does not close.
        json::Lexer probe = lx;
        if (probe.Next() == close) {
          lx = probe;
          closing = true;
        }
      } else {
        const Tok t = lx.Next();
        if (t == close) {
          closing = true;
        } else if (t != Tok::kComma) {
          return Fail(kErrMalformedRecord);
        }
      }
      if (closing) {
        // Both flags are copied out first because top refers to the element that pop_back
        // destroys.
        const bool empty = !top.any, array = top.array;
        stack.pop_back();
        if (!stack.empty()) {
          // An empty container gives a leaf of its own, one with content shows up only through its
          // leaves. The root has no segment, so an empty root gives no leaf and pops nothing.
          if (empty) leaf(array ? kKindArray : kKindObject, "");
          path.pop_back();
        }
        continue;
      }
      // Has to be set before value(), which may push onto the stack and leave top dangling.
      top.any = true;
      if (top.array) {
        if (++top.items > opt.MaxItems) return Fail(kErrCoverageLimit);
        path.push_back(Segment{"", true});
      } else {
        VEMRA_TRY(ctx.Err());
        if (lx.Next() != Tok::kString) return Fail(kErrMalformedRecord);
        std::string key;
        if (!json::Unquote(lx.Text(), &key)) return Fail(kErrMalformedRecord);
        if (top.keys.contains(key)) return Fail(kErrDuplicateKey);
        top.keys.insert(key);
        if (lx.Next() != Tok::kColon) return Fail(kErrMalformedRecord);
        path.push_back(Segment{std::move(key), false});
      }
      // value() pushes exactly when it opens a container, so an unchanged depth means that a
      // scalar was read.
      const size_t depth = stack.size();
      VEMRA_TRY(value());
      // A scalar is done with its segment; a container drops it on closing.
      if (stack.size() == depth) path.pop_back();
    }
    if (lx.Next() != Tok::kEnd) return Fail(kErrMalformedRecord);
    return Ok();
  }
};

Result<std::vector<Value>> decode(const Context& ctx, std::string_view bytes, const Options& opt) {
  Walker w{ctx, opt, json::Lexer{bytes}, {}, 0, {}, {}};
  VEMRA_TRY(w.walk());
  return std::move(w.out);
}

// The fields of one csv/tsv record; exactly one record must be in `bytes`.
Result<std::vector<std::string>> fields(std::string_view bytes, char delim, const Options& opt) {
  std::vector<std::string> f;
  size_t pos = 0;
  if (NextDelimited(bytes, &pos, delim, &f) != Delimited::kRecord) return Fail(kErrMalformedRecord);
  std::vector<std::string> more;
  // A second call has to find the end, otherwise the frame held more than one record.
  if (NextDelimited(bytes, &pos, delim, &more) != Delimited::kEnd) return Fail(kErrMalformedRecord);
  if (static_cast<int64_t>(f.size()) > opt.MaxFields) return Fail(kErrCoverageLimit);
  return f;
}

// Parses one framed record. The first csv or tsv record fills *header, sets *have_header and
// leaves *values alone, so the caller must not hand that round's values on.
Status parse(const Context& ctx, std::string_view bytes, std::string_view format, const Options& opt,
             std::vector<std::string>* header, bool* have_header, std::vector<Value>* values) {
  if (format == "jsonl") {
    // A mark opening any line (files joined end to end) is no part of it.
    VEMRA_ASSIGN(*values, decode(ctx, WithoutLeadingMarks(bytes), opt));
    return Ok();
  }
  VEMRA_ASSIGN(std::vector<std::string> f, fields(bytes, format == "csv" ? ',' : '\t', opt));
  if (!*have_header) {
    std::set<std::string_view> seen;
    for (const auto& name : f) {
      if (!seen.insert(name).second) return Fail(kErrDuplicateKey);
    }
    *header = std::move(f);
    *have_header = true;
    return Ok();
  }
  if (f.size() != header->size()) return Fail(kErrMalformedRecord);
  values->clear();
  values->reserve(f.size());
  for (size_t i = 0; i < f.size(); ++i) {
    // Delimited fields are untyped: each becomes a string leaf under its single header name, even
    // if it looks like a number.
    values->push_back(Value{{Segment{(*header)[i], false}}, std::string(kKindString), std::move(f[i])});
  }
  return Ok();
}

}  // namespace

ReadResult Read(const Context& ctx, const Reader& source, std::string_view format, const ValuesFunc& fn,
                Options options) {
  ReadResult out;
  if (options.MaxRecordBytes < 0 || options.MaxDepth < 0 || options.MaxFields < 0 || options.MaxItems < 0 ||
      (format != "csv" && format != "tsv" && format != "jsonl") || !fn) {
    out.status = Fail(kErrInvalidReaderOptions);
    return out;
  }
  const Options opt = withDefaults(options);
  const bool delimited = format != "jsonl";
  ByteSource src(ctx, source, kReadBufferBytes);
  SkipByteOrderMark(src);
  FramedLine frame;
  std::vector<std::string> header;
  // jsonl has no header line, so it starts as if the header had been read.
  bool have_header = !delimited;
  for (int64_t n = 1;; ++n) {
    // Record numbers start at 1 and include the header, so the first csv data record is 2.
    // Cancellation and callback errors bypass this wrapper and come back unchanged.
    auto failAt = [&](const Error& e) {
      out.status = Fail(e.Wrap(Format("deid: record %lld", static_cast<long long>(n))));
      return out;
    };
    if (auto s = ctx.Err(); !s) {
      out.status = Fail(s.error());
      return out;
    }
    const LineEnd end = FrameLine(src, LineFrame{delimited, opt.MaxRecordBytes, true}, frame);
    if (end == LineEnd::kError) return failAt(*src.err);
    if (frame.oversized) return failAt(kErrCoverageLimit);
    // A last line without its line feed arrives with bytes at the end of input. It is handled as a
    // record, and the next round finds the empty end.
    if (end == LineEnd::kEof && frame.bytes.empty()) {
      out.complete = true;
      return out;
    }
    if (!ValidUtf8(frame.bytes) || TrimSpace(frame.bytes).empty()) return failAt(kErrMalformedRecord);
    std::vector<Value> values;
    // Taken before parse, which sets have_header while reading the header.
    const bool was_header = !have_header;
    if (auto s = parse(ctx, frame.bytes, format, opt, &header, &have_header, &values); !s) return failAt(s.error());
    if (was_header) continue;
    if (auto s = ctx.Err(); !s) {
      out.status = Fail(s.error());
      return out;
    }
    if (auto s = fn(std::move(values)); !s) {
      out.status = Fail(s.error());
      return out;
    }
    // Counted after the callback accepted the record, so a record it refuses is not included.
    ++out.records;
  }
}

}  // namespace vemra::deid
