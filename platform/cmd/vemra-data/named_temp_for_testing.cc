// Linked only into the test build vemra-data-named-temp: publications take
// the named temporary file, as on a file system without O_TMPFILE, so that
// a kill test can show what the unnamed file prevents.
#include "base/files/files.h"

namespace {
const bool kForced = [] {
  vemra::files::testing::ForceNamedTempFiles(true);
  return true;
}();
}  // namespace
