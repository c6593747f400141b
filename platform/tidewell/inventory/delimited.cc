// The one delimited-record parser, for csv (',') and tsv (tab), used by
// sniffing over a sample and by the reader over one line at a time.
#include <string>
#include <vector>

#include "platform/tidewell/inventory/internal.h"

namespace vemra::inventory::detail {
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

Result<bool> nextDelimited(std::string_view in, size_t* pos, char delim, std::vector<std::string>* fields) {
  size_t i = *pos;
  // Blank lines hold no record.
  while (i < in.size() && atLineEnd(in, i)) i = pastLineEnd(in, i);
  if (i >= in.size()) {
    *pos = i;
    return false;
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
        if (i >= in.size()) return Fail(kErrQuote);  // the input ended inside quotes
        if (in[i] == '\r') {
          if (i + 1 < in.size() && in[i + 1] == '\n') {
            f.push_back('\n');  // CR LF inside quotes reads as LF
            i += 2;
          } else if (i + 1 == in.size()) {
            return Fail(kErrQuote);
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
      return Fail(kErrQuote);
    }
    size_t j = i;
    while (j < in.size()) {
      const char c = in[j];
      if (c == delim || c == '\n' || (c == '\r' && atLineEnd(in, j))) break;
      if (c == '"') return Fail(kErrBareQuote);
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
  return true;
}

}  // namespace vemra::inventory::detail
