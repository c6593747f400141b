// The sealed data files of the state folder, written as the body arrives so
// that no upload is ever held in memory whatever its size.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/files/files.h"
#include "platform/tidewell/standin/internal.h"

namespace vemra::standin::detail {

Result<StoredBody> StoreSealed(int folder, uint64_t length, const Reader& read) {
  std::array<uint8_t, 16> suffix{};
  VEMRA_TRY(SystemRandom(suffix));
  StoredBody out{".sealed-" + HexEncode(suffix), "", length};
  VEMRA_ASSIGN(UniqueFd file, files::CreatePrivateFileAt(folder, out.temp));
  Cleanup remove([&] { ::unlinkat(folder, out.temp.c_str(), 0); });
  Sha256Stream hash;
  const Writer write = FdWriter(file.get());
  std::vector<uint8_t> buf(256 * 1024);
  for (uint64_t left = length; left > 0;) {
    VEMRA_ASSIGN(size_t n, read(std::span(buf).first(static_cast<size_t>(std::min<uint64_t>(left, buf.size())))));
    if (n == 0) return Fail(kErrUnexpectedEof);
    std::string_view part = AsView(std::span<const uint8_t>(buf).first(n));
    hash.Update(part);
    if (!write(part)) return Fail(SysError("write", errno));
    left -= n;
  }
  if (::fsync(file.get()) != 0) return Fail(SysError("fsync", errno));
  out.sha256 = HexEncode(hash.Finish());
  remove.Cancel();
  return out;
}

Status PublishStored(int folder, const StoredBody& body, std::string_view name) {
  const std::string target(name);
  if (::renameat(folder, body.temp.c_str(), folder, target.c_str()) != 0) {
    int err = errno;
    DropStored(folder, body);
    return Fail(SysError("rename", err));
  }
  UniqueFd dir(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return Fail(SysError("open", errno));
  if (::fsync(dir.get()) != 0) return Fail(SysError("fsync", errno));
  return Ok();
}

void DropStored(int folder, const StoredBody& body) { ::unlinkat(folder, body.temp.c_str(), 0); }

}  // namespace vemra::standin::detail
