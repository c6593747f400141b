// The delimited-text parser is base's; the inventory names its two parse
// errors.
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

}  // namespace vemra::inventory::detail
