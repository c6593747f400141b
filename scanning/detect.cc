#include "scanning/internal.h"

namespace vemra::scanning {
namespace detail {
const Tables& tables() {
  static const Tables t;
  return t;
}
}  // namespace detail

Result<std::vector<Span>> Engine::DetectSpans(const Context&, std::string_view) const { return Fail(kErrBlocked); }

}  // namespace vemra::scanning
