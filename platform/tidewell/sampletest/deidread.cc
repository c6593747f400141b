// The one call into the de-identification record reader. Until that reader
// is part of the deid component this file carries an implementation of the
// same contract; callers see only deidRead.
#include <set>

#include "platform/tidewell/sampletest/internal.h"

namespace vemra::sampletest::detail {
namespace {

constexpr size_t kMaxRecordBytes = 1 << 20;
constexpr size_t kMaxDepth = 64;
constexpr size_t kMaxValues = 4096;
constexpr size_t kMaxItems = 4096;
constexpr size_t kChunk = 64 * 1024;

Error recordError(int64_t number, const ErrorCode& code) {
  return Error(code).Wrap(Format("deid: record %lld", static_cast<long long>(number)));
}

// Go's encoding/csv reading of one record's text (line ends inside quotes
// already joined): nullopt for a bare or unterminated quote or text after a
// closing quote.
std::optional<std::vector<std::string>> splitFields(std::string_view text, char sep) {
  std::vector<std::string> fields;
  size_t i = 0;
  while (true) {
    std::string field;
    if (i < text.size() && text[i] == '"') {
      ++i;
      while (true) {
        if (i >= text.size()) return std::nullopt;  // unterminated
        char c = text[i];
        if (c == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            field.push_back('"');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
          ++i;  // a quoted CRLF reads as LF
          continue;
        }
        field.push_back(c);
        ++i;
      }
      if (i < text.size() && text[i] != sep) return std::nullopt;  // text after the closing quote
    } else {
      size_t end = text.find(sep, i);
      if (end == std::string_view::npos) end = text.size();
      std::string_view raw = text.substr(i, end - i);
      if (raw.find('"') != std::string_view::npos) return std::nullopt;  // bare quote
      field.assign(raw);
      i = end;
    }
    fields.push_back(std::move(field));
    if (fields.size() > kMaxValues + 1) return fields;  // the caller reports the limit
    if (i >= text.size()) return fields;
    ++i;  // the separator
    if (i == text.size()) {
      fields.emplace_back();
      return fields;
    }
  }
}

// The leaves of one JSON record, checked against the reader's limits.
struct leafWalk {
  std::vector<deidValue> leaves;
  const ErrorCode* error = nullptr;

  void walk(const json::Value& v, std::vector<deidSegment>& path, size_t depth) {
    if (error != nullptr) return;
    if (depth > kMaxDepth) {
      error = &kErrDeidCoverage;
      return;
    }
    using K = json::Value::Kind;
    switch (v.kind) {
      case K::kObject: {
        std::set<std::string_view> seen;
        for (const json::Member& m : v.members) {
          if (!seen.insert(m.key).second) {
            error = &kErrDeidDuplicate;
            return;
          }
          path.push_back({m.key, false});
          walk(m.value, path, depth + 1);
          path.pop_back();
        }
        return;
      }
      case K::kArray:
        if (v.items.size() > kMaxItems) {
          error = &kErrDeidCoverage;
          return;
        }
        for (size_t i = 0; i < v.items.size(); ++i) {
          path.push_back({std::to_string(i), true});
          walk(v.items[i], path, depth + 1);
          path.pop_back();
        }
        return;
      default:
        break;
    }
    if (leaves.size() >= kMaxValues) {
      error = &kErrDeidCoverage;
      return;
    }
    static constexpr const char* kKinds[] = {"null", "bool", "number", "string"};
    leaves.push_back({path, kKinds[static_cast<int>(v.kind)],
                      v.kind == K::kBool ? (v.boolean ? "true" : "false") : v.text});
  }
};

struct recordSource {
  const Reader& r;
  std::string buf;
  size_t start = 0;
  bool eof = false;
  bool unterminated = false;  // the input ended inside double quotes

  // The next record's text (without its line end; a CR before it dropped),
  // cut at a line feed outside double quotes for delimited text and at every
  // line feed for JSON lines. False at the end; kErrDeidCoverage for a
  // record beyond the byte limit.
  Result<bool> next(bool quotes, std::string* out) {
    size_t scan = start;
    bool open = false;
    while (true) {
      for (; scan < buf.size(); ++scan) {
        char c = buf[scan];
        if (quotes && c == '"') open = !open;
        if (c == '\n' && !open) {
          size_t end = scan;
          if (end > start && buf[end - 1] == '\r') --end;
          if (end - start > kMaxRecordBytes) return Fail(kErrDeidCoverage);
          out->assign(buf, start, end - start);
          start = scan + 1;
          return true;
        }
      }
      if (scan - start > kMaxRecordBytes) return Fail(kErrDeidCoverage);
      if (eof) {
        if (start == buf.size()) return false;
        size_t end = buf.size();
        if (buf[end - 1] == '\r') --end;
        if (end - start > kMaxRecordBytes) return Fail(kErrDeidCoverage);
        out->assign(buf, start, end - start);
        start = buf.size();
        unterminated = open;
        return true;
      }
      buf.erase(0, start);
      scan -= start;
      start = 0;
      size_t have = buf.size();
      buf.resize(have + kChunk);
      auto n = r(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()) + have, kChunk));
      if (!n) return Fail(std::move(n).error());
      buf.resize(have + *n);
      if (*n == 0) eof = true;
    }
  }
};

}  // namespace

Status deidRead(const Context& ctx, const Reader& r, std::string_view format, const deidRowFunc& row) {
  const bool json = format == "jsonl";
  const char sep = format == "tsv" ? '\t' : ',';
  recordSource src{r, {}, 0, false, false};
  std::vector<std::string> header;
  std::string text;
  for (int64_t number = 1;; ++number) {
    VEMRA_TRY(ctx.Err());
    auto more = src.next(!json, &text);
    if (!more) {
      if (more.error().Is(kErrDeidCoverage)) return Fail(recordError(number, kErrDeidCoverage));
      return Fail(std::move(more).error());
    }
    if (!*more) return Ok();
    if (src.unterminated || TrimSpace(text).empty() || !ValidUtf8(text)) {
      return Fail(recordError(number, kErrDeidMalformed));
    }
    std::vector<deidValue> values;
    if (json) {
      auto tree = json::Parse(text);
      if (!tree || tree->kind != json::Value::Kind::kObject) return Fail(recordError(number, kErrDeidMalformed));
      leafWalk w;
      std::vector<deidSegment> path;
      w.walk(*tree, path, 1);
      if (w.error != nullptr) return Fail(recordError(number, *w.error));
      values = std::move(w.leaves);
    } else {
      auto fields = splitFields(text, sep);
      if (!fields) return Fail(recordError(number, kErrDeidMalformed));
      if (fields->size() > kMaxValues) return Fail(recordError(number, kErrDeidCoverage));
      if (number == 1) {
        std::set<std::string_view> seen;
        for (const std::string& name : *fields) {
          if (!seen.insert(name).second) return Fail(recordError(number, kErrDeidDuplicate));
        }
        header = std::move(*fields);
        continue;
      }
      if (fields->size() != header.size()) return Fail(recordError(number, kErrDeidMalformed));
      values.reserve(header.size());
      for (size_t i = 0; i < header.size(); ++i) {
        values.push_back({{{header[i], false}}, "string", std::move((*fields)[i])});
      }
    }
    VEMRA_TRY(row(values));
  }
}

}  // namespace vemra::sampletest::detail
