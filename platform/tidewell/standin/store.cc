// The sealed data files of the state folder, written as the body arrives so
// that no upload is ever held in memory whatever its size.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/files/files.h"
#include "platform/tidewell/standin/internal.h"

namespace vemra::standin::detail {

// Starts a file under a temporary name of 16 random bytes (32 hex digits), so uploads do not
// collide. Parts then go through WriteSealed, and FinishSealed must come before PublishStored
// gives the file its lasting name.
Result<SealedSink> BeginSealed(int folder, uint64_t length) {
  std::array<uint8_t, 16> suffix{};
  VEMRA_TRY(SystemRandom(suffix));
  SealedSink sink{folder, {".sealed-" + HexEncode(suffix), "", length}, {}, std::make_unique<Sha256Stream>()};
  VEMRA_ASSIGN(sink.file, files::CreatePrivateFileAt(folder, sink.body.temp));
  return sink;
}

Status WriteSealed(SealedSink& sink, std::string_view part) {
  sink.hash->Update(part);
  if (!FdWriter(sink.file.get())(part)) return Fail(SysError("write", errno));
  return Ok();
}

Result<StoredBody> FinishSealed(SealedSink& sink) {
  // The data must reach the disk before the rename, or a crash could leave the final name on
  // incomplete contents.
  if (::fsync(sink.file.get()) != 0) {
    // Saved first, because the unlink in DropStored may overwrite errno.
    int err = errno;
    DropStored(sink.folder, sink.body);
    return Fail(SysError("fsync", err));
  }
  sink.file.Reset();
  sink.body.sha256 = HexEncode(sink.hash->Finish());
  return sink.body;
}

Status PublishStored(int folder, const StoredBody& body, std::string_view name) {
  const std::string target(name);
  if (::renameat(folder, body.temp.c_str(), folder, target.c_str()) != 0) {
    int err = errno;
    DropStored(folder, body);
    return Fail(SysError("rename", err));
  }
  // Syncing the folder makes the rename itself durable. An error from here on leaves the file
  // under its final name.
  UniqueFd dir(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return Fail(SysError("open", errno));
  if (::fsync(dir.get()) != 0) return Fail(SysError("fsync", errno));
  return Ok();
}

void DropStored(int folder, const StoredBody& body) { ::unlinkat(folder, body.temp.c_str(), 0); }

}  // namespace vemra::standin::detail
