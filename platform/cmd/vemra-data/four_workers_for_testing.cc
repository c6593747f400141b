// Linked only into the test build vemra-data-four-workers: pack sanitises
// on four threads whatever the machine's load, so that the command tests
// take the paths that hand a file's blocks to other threads even on a
// busy machine, where the program itself would stay on one.
#include "platform/tidewell/pack/pack.h"

namespace {
const bool kForced = [] {
  vemra::pack::testing::ForceScanWorkers(4);
  return true;
}();
}  // namespace
