// The delimited-text parser is base's; the inventory names its two parse
// errors and reads the separator line that spreadsheets save above a table.
#include <optional>
#include <string>
#include <vector>

#include "platform/tidewell/inventory/internal.h"

namespace vemra::inventory::detail {

Result<bool> nextDelimited(std::string_view in, size_t* pos, char delim, std::vector<std::string>* fields) {
  switch (NextDelimited(in, pos, delim, fields)) {
    case Delimited::kRecord: return true;
    case Delimited::kEnd: return false;
    case Delimited::kBareQuote: return Fail(kErrBareQuote);
    case Delimited::kQuote: break;
  }
  return Fail(kErrQuote);
}

std::optional<char> separatorLine(std::string_view line) {
  line = WithoutLeadingMarks(line);
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.size() != 5 || !line.starts_with("sep=")) return std::nullopt;
  return line[4];
}

}  // namespace vemra::inventory::detail
