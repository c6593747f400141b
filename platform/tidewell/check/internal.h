// Internals of the checks of built items, open to their own tests.
#ifndef VEMRA_PLATFORM_TIDEWELL_CHECK_INTERNAL_H_
#define VEMRA_PLATFORM_TIDEWELL_CHECK_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/base.h"
#include "platform/tidewell/check/check.h"

namespace vemra::check::detail {

// Calls `fn` with each line of the file at `path` (without its line feed, a
// carriage return kept; a last line without a line feed only when it is not
// empty) and the byte offset of its first byte. The context is checked
// before each line. An error of `fn` ends the read as "PATH at byte N: "
// and the error; a line longer than `max_line` with its line feed ends it
// with kErrLineTooLong, unwrapped; an open error is returned as it is.
using LineFunc = std::function<Status(std::string_view line, int64_t offset)>;
Status lines(const Context& ctx, std::string_view path, size_t max_line, const LineFunc& fn);

// A `lines` callback that decodes each line as an Item (tolerantly) and
// passes it to `fn`; kErrItemIdentity for an item without id or kind.
using ItemFunc = std::function<Status(Item item)>;
LineFunc eachItem(ItemFunc fn);

// The inverse error function on [-1, 1] (+-infinity at +-1, NaN outside).
double erfinv(double y);

// A reader that passes at most `budget` bytes of `r` on, then reads one
// byte more: the end of `r` there is the end, a byte is kErrInputBudget.
Reader budgetReader(Reader r, size_t budget);

}  // namespace vemra::check::detail

#endif  // VEMRA_PLATFORM_TIDEWELL_CHECK_INTERNAL_H_
