// Internals of the checks of built items, open to their own tests.
#ifndef VEMRA_PLATFORM_TIDEWELL_CHECK_INTERNAL_H_
#define VEMRA_PLATFORM_TIDEWELL_CHECK_INTERNAL_H_

#include <cstddef>

#include "base/base.h"
#include "platform/tidewell/check/check.h"

namespace vemra::check::detail {

// The inverse error function on [-1, 1] (+-infinity at +-1, NaN outside).
double erfinv(double y);

// A reader that passes at most `budget` bytes of `r` on, then reads one
// byte more: the end of `r` there is the end, a byte is kErrInputBudget.
Reader budgetReader(Reader r, size_t budget);

}  // namespace vemra::check::detail

#endif  // VEMRA_PLATFORM_TIDEWELL_CHECK_INTERNAL_H_
