// The engine's prefilter pass runs 64 bytes at a time where the machine
// can, a byte at a time elsewhere and on short texts. Property: on any text
// both passes leave the same classes, literals, number runs and letter
// pairs; a view scan reused from the text before leaves what a fresh one
// does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "scanning/internal.h"

namespace {

using vemra::scanning::detail::ViewScan;

bool same(const ViewScan& a, const ViewScan& b) {
  if (a.classSet != b.classSet || a.literalMask != b.literalMask || a.caseHits != b.caseHits ||
      a.foldHits != b.foldHits || a.mostDigits != b.mostDigits || a.mostDots != b.mostDots ||
      a.letterPairs != b.letterPairs || a.numberRuns.size() != b.numberRuns.size()) {
    return false;
  }
  for (size_t i = 0; i < a.numberRuns.size(); ++i) {
    const ViewScan::NumberRun& x = a.numberRuns[i];
    const ViewScan::NumberRun& y = b.numberRuns[i];
    if (x.start != y.start || x.end != y.end || x.digits != y.digits || x.dots != y.dots) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ViewScan bytewise;
  bytewise.reset(text);
  vemra::scanning::detail::scanTextBytewise(bytewise);
  static ViewScan wide;  // carries the last input's scan into this one
  wide.reset(text);
  if (!vemra::scanning::detail::scanTextWide(wide)) return 0;
  if (!same(wide, bytewise)) std::abort();
  return 0;
}
