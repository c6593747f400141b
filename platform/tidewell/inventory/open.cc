// The hardened open: a path is opened one component at a time, each one
// relative to its already verified parent, never following a link, and
// each opened object must be the very object that was inspected.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/tidewell/inventory/internal.h"

namespace vemra::inventory::detail {
namespace {

bool sameObject(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::vector<std::string> components(std::string_view abs) {
  std::vector<std::string> out;
  size_t i = 1;  // past the leading '/'
  while (i < abs.size()) {
    size_t j = abs.find('/', i);
    if (j == std::string_view::npos) j = abs.size();
    out.emplace_back(abs.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Inspects, opens and re-checks one component (the volume root when
// `parent` is AT_FDCWD and `name` is "/").
Result<UniqueFd> openStep(int parent, const std::string& name, bool last, const ComponentOpener& opener) {
  struct stat info;
  if (fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return Fail(SysError("lstat", errno));
  const bool dir = S_ISDIR(info.st_mode);
  if (S_ISLNK(info.st_mode) || !(dir || S_ISREG(info.st_mode)) || (!last && !dir)) return Fail(kErrUnsafePath);
  // Linux always reports st_dev/st_ino, so kErrNoIdentity cannot arise here.
  VEMRA_ASSIGN(UniqueFd fd, opener(parent, name, info, last));
  struct stat opened;
  if (fstat(fd.get(), &opened) != 0 || !sameObject(info, opened)) return Fail(kErrPathChanged);
  return fd;
}

}  // namespace

Result<UniqueFd> openComponent(int parent, const std::string& name, const struct stat& info, bool last) {
  // Ancestors are only passed through: O_PATH needs no read right on them
  // (a 0711 home folder) and gives a descriptor good for openat and fstat.
  // O_NONBLOCK and O_NOCTTY: should the last entry have been swapped for a
  // FIFO or a terminal since it was inspected, opening it neither blocks nor
  // takes a controlling terminal; the identity check then refuses it.
  int flags = last ? O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY
                   : O_PATH | O_NOFOLLOW | O_CLOEXEC | O_DIRECTORY;
  if (S_ISDIR(info.st_mode)) flags |= O_DIRECTORY;
  int fd;
  do {
    fd = openat(parent, name.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(SysError("open", errno));
  return UniqueFd(fd);
}

Result<UniqueFd> openCheckedPath(std::string_view path, const ComponentOpener& opener) {
  if (path.find('\0') != std::string_view::npos) return Fail(SysError("open", EINVAL));
  VEMRA_ASSIGN(std::string abs, absPath(path));
  std::vector<std::string> names = components(abs);
  // Only the parent of the component being opened stays open: every step is
  // resolved relative to it, so an ancestor swapped afterwards cannot
  // redirect the walk, and depth costs no descriptors.
  VEMRA_ASSIGN(UniqueFd cur, openStep(AT_FDCWD, "/", names.empty(), opener));
  for (size_t i = 0; i < names.size(); ++i) {
    VEMRA_ASSIGN(UniqueFd next, openStep(cur.get(), names[i], i + 1 == names.size(), opener));
    cur = std::move(next);
  }
  return cur;
}

Result<UniqueFd> openPath(std::string_view path) { return openCheckedPath(path, openComponent); }

bool noLinks(std::string_view path) {
  auto abs = absPath(path);
  if (!abs) return false;
  std::string prefix = *abs;
  while (true) {
    struct stat st;
    if (lstat(prefix.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return false;
    if (prefix == "/") return true;
    size_t slash = prefix.rfind('/');
    prefix.resize(slash == 0 ? 1 : slash);
  }
}

}  // namespace vemra::inventory::detail

namespace vemra::inventory {

bool RootThroughLink(std::string_view root) { return detail::absPath(root) && !detail::noLinks(root); }

Result<UniqueFd> OpenRegular(std::string_view path) {
  VEMRA_ASSIGN(UniqueFd fd, detail::openPath(path));
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail(kErrNotRegular);
  return fd;
}

namespace detail {

Result<OpenedFile> openWalked(const File& file, int opened) {
  OpenedFile out;
  if (opened < 0) {
    VEMRA_ASSIGN(out.fd, OpenRegular(file.Path));
    opened = out.fd.get();
  } else if (lseek(opened, 0, SEEK_SET) != 0) {
    return Fail(SysError("lseek", errno));
  }
  // The size the walk judged, not the size now: the MaxFileBytes limit was
  // applied to it, and a file still being written has no end of its own.
  out.reader = LimitReader(FdReader(opened), static_cast<uint64_t>(std::max<int64_t>(file.Bytes, 0)));
  return out;
}

}  // namespace detail

}  // namespace vemra::inventory
