// Shared between the sources of the owner-only file layer.
#ifndef VEMRA_BASE_FILES_INTERNAL_H_
#define VEMRA_BASE_FILES_INTERNAL_H_

#include <string_view>

#include "base/base.h"

namespace vemra::files::detail {

// Takes the creator's hold (an exclusive flock, waited for) on the work
// object just created as `name` in `dir` and open as `fd` (not O_PATH).
// kErrExist when a sweep removed it before the hold was taken: the
// creator draws another name.
Status HoldNew(int dir, std::string_view name, int fd);

// kErrAmbiguousPath unless `name` is a single name: not empty, ".", ".."
// and without a '/' or a NUL.
Status CheckName(std::string_view name);

// Whether ForceNamedTempFiles is on.
bool NamedTempForced();

// Flushes the folder `dir` (any descriptor of it, O_PATH too), so that a
// new name in it survives a crash.
Status SyncDir(int dir);

}  // namespace vemra::files::detail

#endif  // VEMRA_BASE_FILES_INTERNAL_H_
