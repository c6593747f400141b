// Delimited-text records and the framing of record lines, shared by the
// record readers of the inventory and of de-identification.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/base.h"

namespace vemra {
namespace {

// A line ends at LF, at CR LF, at the end of the input, or at a CR that is
// the last byte of the input (dropped there).
bool atLineEnd(std::string_view in, size_t i) {
  if (i >= in.size() || in[i] == '\n') return true;
  return in[i] == '\r' && (i + 1 == in.size() || in[i + 1] == '\n');
}

size_t pastLineEnd(std::string_view in, size_t i) {
  if (i < in.size() && in[i] == '\r') ++i;
  if (i < in.size() && in[i] == '\n') ++i;
  return i;
}

}  // namespace

Delimited NextDelimited(std::string_view in, size_t* pos, char delim, std::vector<std::string>* fields) {
  size_t i = *pos;
  // Blank lines hold no record.
  while (i < in.size() && atLineEnd(in, i)) i = pastLineEnd(in, i);
  if (i >= in.size()) {
    *pos = i;
    return Delimited::kEnd;
  }
  size_t count = 0;
  auto field = [&]() -> std::string& {
    if (count == fields->size()) fields->emplace_back();
    std::string& f = (*fields)[count++];
    f.clear();
    return f;
  };
  while (true) {
    std::string& f = field();
    if (i < in.size() && in[i] == '"') {
      ++i;
      while (true) {
        // Copy up to the next quote or CR; both need a closer look.
        size_t j = i;
        while (j < in.size() && in[j] != '"' && in[j] != '\r') ++j;
        f.append(in.substr(i, j - i));
        i = j;
        if (i >= in.size()) return Delimited::kQuote;  // the input ended inside quotes
        if (in[i] == '\r') {
          if (i + 1 < in.size() && in[i + 1] == '\n') {
            f.push_back('\n');  // CR LF inside quotes reads as LF
            i += 2;
          } else if (i + 1 == in.size()) {
            return Delimited::kQuote;
          } else {
            f.push_back('\r');
            ++i;
          }
          continue;
        }
        // A quote: doubled it is data, else it closes the field.
        if (i + 1 < in.size() && in[i + 1] == '"') {
          f.push_back('"');
          i += 2;
          continue;
        }
        ++i;
        break;
      }
      if (i < in.size() && in[i] == delim) {
        ++i;
        continue;
      }
      if (atLineEnd(in, i)) break;
      return Delimited::kQuote;
    }
    size_t j = i;
    while (j < in.size()) {
      const char c = in[j];
      if (c == delim || c == '\n' || (c == '\r' && atLineEnd(in, j))) break;
      if (c == '"') return Delimited::kBareQuote;
      ++j;
    }
    std::string_view text = in.substr(i, j - i);
    f.assign(text);
    i = j;
    if (i < in.size() && in[i] == delim) {
      ++i;
      continue;
    }
    break;
  }
  *pos = pastLineEnd(in, i);
  fields->resize(count);
  return Delimited::kRecord;
}


namespace {

// Reads more bytes behind those not yet taken, which move to the front of
// the buffer; false at the end, on a failure or with the buffer full.
bool readMore(ByteSource& src) {
  if (src.eof || src.err) return false;
  if (src.pos > 0) {
    std::memmove(src.buf.data(), src.buf.data() + src.pos, src.len - src.pos);
    src.len -= src.pos;
    src.pos = 0;
  }
  if (src.len == src.buf.size()) return false;
  if (auto s = src.ctx.Err(); !s) {
    src.err = s.error();
    return false;
  }
  uint8_t* free_from = reinterpret_cast<uint8_t*>(src.buf.data()) + src.len;
  auto n = src.reader(std::span<uint8_t>(free_from, src.buf.size() - src.len));
  if (!n) {
    src.err = n.error();
    return false;
  }
  if (*n == 0) {
    src.eof = true;
    return false;
  }
  src.len += *n;
  return true;
}

}  // namespace

bool ByteSource::Fill() { return pos < len || readMore(*this); }

void SkipByteOrderMark(ByteSource& src) {
  auto held = [&] { return std::string_view(src.buf).substr(src.pos, src.len - src.pos); };
  while (held().size() < kByteOrderMark.size() && kByteOrderMark.starts_with(held()) && readMore(src)) {
  }
  if (held().starts_with(kByteOrderMark)) src.pos += kByteOrderMark.size();
}

LineEnd FrameLine(ByteSource& src, const LineFrame& frame, FramedLine& line) {
  const bool quotes = frame.quotes;
  line.bytes.clear();
  line.oversized = false;
  int64_t count = 0;
  bool inside = false;
  while (true) {
    if (!src.Fill()) return src.err ? LineEnd::kError : LineEnd::kEof;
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
    const int64_t room = frame.limit - static_cast<int64_t>(line.bytes.size());
    const size_t keep = std::min<size_t>(n, static_cast<size_t>(std::max<int64_t>(room, 0)));
    if (!line.oversized) line.bytes.append(p, keep);
    count += static_cast<int64_t>(n);
    if (count > frame.limit) {
      line.oversized = true;
      if (frame.stop_when_oversized) {
        src.pos += keep;
        return LineEnd::kNewline;
      }
    }
    src.pos += n;
    if (newline) return LineEnd::kNewline;
  }
}

void AppendCsvField(std::string& out, std::string_view field, char delim) {
  bool quote = false;
  if (!field.empty()) {
    quote = field == "\\." || field.find_first_of(std::string{delim, '"', '\r', '\n'}) != std::string_view::npos;
    if (!quote) {
      size_t i = 0;
      quote = IsSpaceRune(DecodeRune(field, i));
    }
  }
  if (!quote) {
    out.append(field);
    return;
  }
  out.push_back('"');
  for (char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

}  // namespace vemra
