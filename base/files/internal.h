// Shared between the sources of the owner-only file layer.
#ifndef VEMRA_BASE_FILES_INTERNAL_H_
#define VEMRA_BASE_FILES_INTERNAL_H_

#include <string_view>

#include "base/base.h"

namespace vemra::files::detail {

// Makes the private work object `name` in `dir`, a folder or a file (then
// open for writing), held by the caller (an exclusive flock on the returned
// descriptor) from the moment the name appears, so no sweep ever takes it.
// kErrExist when the name is taken or the making was swept away: the maker
// draws another name. Nothing is left on failure.
Result<UniqueFd> CreateHeld(int dir, std::string_view name, bool folder);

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
