// Owner-only files and folders on Linux: checked descriptor-relative walks,
// exclusive creation, atomic publication and link-safe removal.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/files/files.h"
#include "base/files/internal.h"

namespace vemra::files {
namespace {

constexpr int kMaxTempAttempts = 10;
constexpr int kMaxTreeDepth = 256;
constexpr size_t kTempRandomBytes = 16;

Error ancestorError(const ErrorCode& code) { return Error(code).Under(kErrAncestor).WithText(code.text); }
// An ancestorError about what another user could change.
Error othersCanChange(const ErrorCode& code) {
  return ancestorError(code).Under(kErrOthersCanChange).WithText(code.text);
}

Result<struct stat> statFd(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(SysError("fstat", errno));
  return st;
}

Status localFd(int fd) {
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return Fail(SysError("fstatfs", errno));
  if (!LocalFileSystem(static_cast<int64_t>(fs.f_type))) return Fail(kErrPathNotLocal);
  return Ok();
}

// Judges an opened folder as an ancestor: a folder (a link opened with
// O_PATH|O_NOFOLLOW shows as a link here), local, trusted.
Status judgeAncestor(int fd) {
  VEMRA_ASSIGN(struct stat st, statFd(fd));
  if (!S_ISDIR(st.st_mode)) return Fail(ancestorError(kErrPathType));
  VEMRA_TRY(localFd(fd));
  if (!TrustedFolder(st.st_uid, st.st_mode, ::geteuid())) return Fail(othersCanChange(kErrUntrustedParent));
  return Ok();
}

Result<UniqueFd> openComponent(int dir, const std::string& name) {
  UniqueFd fd(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return Fail(SysError("open", errno));
  return fd;
}

Result<UniqueFd> openRoot() {
  UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return Fail(SysError("open", errno));
  VEMRA_TRY(judgeAncestor(root.get()));
  return root;
}

std::vector<std::string> splitPath(std::string_view abs) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < abs.size()) {
    size_t j = abs.find('/', i);
    if (j == std::string_view::npos) j = abs.size();
    if (j > i) parts.emplace_back(abs.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}


// The object's own judgement once it is open.
Status judgeObject(int fd, bool folder) {
  VEMRA_ASSIGN(struct stat st, statFd(fd));
  if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode) != folder) return Fail(kErrPathType);
  VEMRA_TRY(localFd(fd));
  if (!OwnerOnly(st.st_uid, st.st_mode, ::geteuid(), folder)) return Fail(kErrNotPrivate);
  return Ok();
}

Status syncAndClose(UniqueFd fd) {
  if (::fsync(fd.get()) != 0) return Fail(SysError("fsync", errno));
  if (::close(fd.Release()) != 0) return Fail(SysError("close", errno));
  return Ok();
}

// Grows `buf` to `cap` bytes by copying into a fresh buffer and zeroing the
// old one, so no stale copy of private bytes is left in freed memory.
void growSecret(std::string& buf, size_t cap) {
  std::string next;
  next.reserve(cap);
  next.assign(buf);
  Cleanse(buf.data(), buf.size());
  buf.swap(next);
}

Status removeContents(int dir, int depth) {
  if (depth > kMaxTreeDepth) return Fail(SysError("remove", ELOOP));
  VEMRA_ASSIGN(std::vector<std::string> names, ListNames(dir));
  for (const std::string& name : names) {
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return Fail(SysError("stat", errno));
    }
    if (S_ISDIR(st.st_mode)) {
      UniqueFd sub(::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub.valid()) return Fail(SysError("open", errno));
      VEMRA_TRY(removeContents(sub.get(), depth + 1));
      if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) return Fail(SysError("remove", errno));
    } else if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      return Fail(SysError("remove", errno));
    }
  }
  return Ok();
}


Status closeFd(UniqueFd fd) {
  if (::close(fd.Release()) != 0) return Fail(SysError("close", errno));
  return Ok();
}

Status stepDone(const PublishOptions& options, std::string_view step) {
  return options.step ? options.step(step) : Ok();
}

Result<std::string> tempName(std::string_view prefix, const Entropy& entropy) {
  std::array<uint8_t, kTempRandomBytes> suffix;
  VEMRA_TRY(entropy(suffix));
  std::string candidate = std::string(prefix) + HexEncode(suffix);
  VEMRA_TRY(detail::CheckName(candidate));
  return candidate;
}

// An unnamed private file in `dir`, or no descriptor when the file system
// cannot make one (the caller then takes a named temporary file).
Result<UniqueFd> createUnnamed(int dir) {
  if (detail::NamedTempForced()) return UniqueFd();
  UniqueFd fd(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    // Kernels and file systems without O_TMPFILE answer one of these.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return UniqueFd();
    return Fail(SysError("create", errno));
  }
  // The umask may have taken the owner's bits; set the mode exactly.
  Status judged = ::fchmod(fd.get(), 0600) == 0 ? judgeObject(fd.get(), false) : Fail(SysError("chmod", errno));
  if (!judged) return Fail(judged.error().Is(kErrSystem) ? judged.error() : Error(kErrNewNotPrivate));
  return fd;
}

// Names the unnamed file open as `fd` in `dir` (kErrExist when the name is
// taken; never replaces). linkat with AT_EMPTY_PATH needs a capability that
// ordinary users lack; the descriptor's /proc entry does the same for all.
Status linkUnnamed(int fd, int dir, const std::string& name) {
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, proc.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return Ok();
  int err = errno;
  if (err == ENOENT && ::access("/proc/self/fd", F_OK) != 0) {
    if (::linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0) return Ok();
    err = errno;
  }
  return Fail(SysError("link", err));
}

Result<UniqueFd> openRegular(int dir, const char* name, bool follow = false) {
  int fd;
  // O_NONBLOCK: a FIFO planted under the name must not hang the open.
  do {
    fd = ::openat(dir, name, O_RDONLY | (follow ? 0 : O_NOFOLLOW) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(errno == ELOOP ? Error(kErrPathType) : SysError("open", errno));
  UniqueFd f(fd);
  VEMRA_ASSIGN(struct stat st, statFd(fd));
  if (S_ISDIR(st.st_mode)) return Fail(kErrPathType);
  if (!S_ISREG(st.st_mode)) return Fail(kErrNotPrivate);
  // Reads block as usual from here on.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return Fail(SysError("fcntl", errno));
  return f;
}

Result<std::string> readLimited(UniqueFd fd, size_t max_bytes) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", errno));
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > max_bytes) return Fail(kErrFileSize);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

Status detail::CheckName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return Fail(kErrAmbiguousPath);
  }
  return Ok();
}

// The folder itself must be flushed for a new name in it to survive a crash;
// an O_PATH descriptor cannot be synced, so the folder is reopened.
Status detail::SyncDir(int dir) {
  UniqueFd fd(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Fail(SysError("open", errno));
  if (::fsync(fd.get()) != 0) return Fail(SysError("fsync", errno));
  return Ok();
}

bool OwnerOnly(uint32_t uid, uint32_t mode, uint32_t euid, bool folder) {
  bool kind = folder ? S_ISDIR(mode) : S_ISREG(mode);
  return kind && uid == euid && (mode & 077) == 0;
}

bool TrustedFolder(uint32_t uid, uint32_t mode, uint32_t euid) {
  if (!S_ISDIR(mode) || (uid != euid && uid != 0)) return false;
  if ((mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  // Others may add entries to a root-owned sticky folder but may not rename
  // or remove ours; what they add is theirs and fails the owner test.
  return uid == 0 && (mode & S_ISVTX) != 0;
}

bool LocalFileSystem(int64_t fs_type) {
  constexpr uint32_t kNetwork[] = {
      0x6969,      // NFS
      0x517B,      // SMB
      0xFF534D42,  // CIFS
      0xFE534D42,  // SMB2
      0x5346414F,  // AFS (OpenAFS)
      0x6B414653,  // AFS (kAFS)
      0x73757245,  // Coda
      0x00C36400,  // Ceph
      0x564C,      // NCP
  };
  uint32_t t = static_cast<uint32_t>(fs_type);
  return std::find(std::begin(kNetwork), std::end(kNetwork), t) == std::end(kNetwork);
}

Result<std::string> AbsolutePath(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return Fail(kErrAmbiguousPath);
  std::string full;
  if (path.front() != '/') {
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd == nullptr) return Fail(SysError("getcwd", errno));
    full = cwd;
    ::free(cwd);
    full += '/';
  }
  full.append(path);
  std::vector<std::string> out;
  for (std::string& part : splitPath(full)) {
    if (part == ".") continue;
    if (part == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(std::move(part));
  }
  std::string clean;
  for (const std::string& part : out) clean += "/" + part;
  return clean.empty() ? std::string("/") : clean;
}

bool Absent(std::string_view path) {
  struct stat st;
  return ::lstat(std::string(path).c_str(), &st) != 0 && errno == ENOENT;
}

Result<std::string> ResolvedPath(std::string_view path) {
  VEMRA_ASSIGN(std::string abs, AbsolutePath(path));
  char resolved[PATH_MAX];
  if (::realpath(abs.c_str(), resolved) == nullptr) return Fail(SysError("realpath", errno));
  return std::string(resolved);
}

bool InsideFolder(std::string_view path, std::string_view folder) {
  auto at = ResolvedPath(path);
  struct stat outer;
  if (!at || folder.find('\0') != std::string_view::npos || ::stat(std::string(folder).c_str(), &outer) != 0) {
    return true;
  }
  std::string cur = std::move(*at);
  while (true) {
    struct stat st;
    if (::stat(cur.c_str(), &st) != 0) return true;
    if (st.st_dev == outer.st_dev && st.st_ino == outer.st_ino) return true;
    if (cur == "/") return false;
    const size_t slash = cur.rfind('/');
    cur.resize(slash == 0 ? 1 : slash);
  }
}

namespace {

// As many links as the system itself follows on one path (MAXSYMLINKS).
constexpr int kMaxLinks = 40;

// The target of the link open (O_PATH|O_NOFOLLOW) as `link`, whose fstat is
// `st`, standing in a trusted folder, when nobody but the user and root can
// change it: a link's own mode means nothing on Linux, and only its owner
// (or one who may write the folder, judged already) can replace it. Read
// through the descriptor, so it is the link that was judged.
Result<std::string> trustedTarget(int link, const struct stat& st) {
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return Fail(othersCanChange(kErrPathType));
  std::string target(PATH_MAX, '\0');
  ssize_t n = ::readlinkat(link, "", target.data(), target.size());
  if (n < 0) return Fail(SysError("readlink", errno));
  if (n == 0 || static_cast<size_t>(n) >= target.size()) return Fail(ancestorError(kErrPathType));
  target.resize(static_cast<size_t>(n));
  return target;
}

// How walkTrusted treats the last component of its path.
enum class lastStep {
  kLeave,       // not looked at
  kFollowLink,  // a trusted link there is followed, the object left unopened
  kMake,        // opened like the others, made as a private folder when missing
};

struct trustedWalk {
  UniqueFd dir;                    // the last folder opened, judged trusted
  std::vector<std::string> parts;  // the link-free path's components
};

// The folder holding the folder open as `dir`, as the system takes "..",
// judged as an ancestor again.
Result<UniqueFd> openUp(int dir) {
  VEMRA_ASSIGN(UniqueFd up, openComponent(dir, ".."));
  VEMRA_TRY(judgeAncestor(up.get()));
  return up;
}

// Opens the absolute path `abs` from "/", component by component without
// following anything, and judges each folder as an ancestor. A symbolic
// link is followed only when trustedTarget holds for it in the trusted
// folder holding it: its target takes its place among the components still
// to walk, from "/" or from the link's folder, and every folder it leads
// through is judged the same way. A ".." is the parent of the folder
// reached so far, as the system takes it, so one after a link climbs from
// where the link led and never by the spelling of a target. The returned
// `parts` name the folders reached and the last component, whether it was
// opened or not.
Result<trustedWalk> walkTrusted(const std::string& abs, lastStep last) {
  std::vector<std::string> ahead = splitPath(abs);  // still to walk, the next one last
  std::reverse(ahead.begin(), ahead.end());
  if (ahead.empty() && last != lastStep::kMake) return Fail(kErrAmbiguousPath);
  VEMRA_ASSIGN(UniqueFd dir, openRoot());
  std::vector<std::string> parts;
  int links = 0;
  // Puts the target of the link open as `link` in the link's place.
  const auto follow = [&](int link, const struct stat& st) -> Status {
    if (++links > kMaxLinks) return Fail(SysError("open", ELOOP));
    VEMRA_ASSIGN(std::string target, trustedTarget(link, st));
    if (target.front() == '/') {
      VEMRA_ASSIGN(dir, openRoot());
      parts.clear();
    }
    const std::vector<std::string> more = splitPath(target);
    ahead.insert(ahead.end(), more.rbegin(), more.rend());
    return Ok();
  };
  while (!ahead.empty()) {
    std::string name = std::move(ahead.back());
    ahead.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      if (!parts.empty()) {  // "/.." is "/"
        VEMRA_ASSIGN(dir, openUp(dir.get()));
        parts.pop_back();
      }
      continue;
    }
    if (ahead.empty() && last != lastStep::kMake) {
      // The object itself need not exist: only a link there is looked at.
      if (last == lastStep::kFollowLink) {
        if (Result<UniqueFd> object = openComponent(dir.get(), name)) {
          VEMRA_ASSIGN(struct stat st, statFd(object->get()));
          if (S_ISLNK(st.st_mode)) {
            VEMRA_TRY(follow(object->get(), st));
            continue;
          }
        }
      }
      parts.push_back(std::move(name));
      return trustedWalk{std::move(dir), std::move(parts)};
    }
    Result<UniqueFd> next = openComponent(dir.get(), name);
    if (!next && next.error().Is(kErrNotExist) && last == lastStep::kMake) {
      // Another process may create the same folder first; it is then
      // judged like any existing one.
      if (::mkdirat(dir.get(), name.c_str(), 0700) == 0) {
        if (::fchmodat(dir.get(), name.c_str(), 0700, 0) != 0) return Fail(SysError("chmod", errno));
      } else if (errno != EEXIST) {
        return Fail(SysError("mkdir", errno));
      }
      next = openComponent(dir.get(), name);
    }
    if (!next) return Fail(next.error());
    VEMRA_ASSIGN(struct stat st, statFd(next->get()));
    if (S_ISLNK(st.st_mode)) {
      VEMRA_TRY(follow(next->get(), st));
      continue;
    }
    VEMRA_TRY(judgeAncestor(next->get()));
    dir = std::move(*next);
    parts.push_back(std::move(name));
  }
  if (last == lastStep::kMake) return trustedWalk{std::move(dir), std::move(parts)};
  // The path ended in "." or "..": its object is the folder reached.
  if (parts.empty()) return Fail(kErrAmbiguousPath);
  VEMRA_ASSIGN(dir, openUp(dir.get()));
  return trustedWalk{std::move(dir), std::move(parts)};
}

}  // namespace

Result<std::string> TrustedFolderPath(std::string_view path) {
  VEMRA_ASSIGN(std::string abs, AbsolutePath(path));
  if (abs == "/") return abs;
  VEMRA_ASSIGN(trustedWalk walk, walkTrusted(abs, lastStep::kFollowLink));
  std::string clean;
  for (const std::string& part : walk.parts) clean += "/" + part;
  return clean;
}

Result<PrivateParent> OpenParent(std::string_view path) {
  VEMRA_ASSIGN(std::string abs, AbsolutePath(path));
  VEMRA_ASSIGN(trustedWalk walk, walkTrusted(abs, lastStep::kLeave));
  return PrivateParent{std::move(walk.dir), std::move(walk.parts.back())};
}

Result<UniqueFd> OpenPrivateFileAt(int dir, std::string_view name) {
  VEMRA_TRY(detail::CheckName(name));
  std::string n(name);
  // Judge before opening: a FIFO or a device is never opened at all.
  struct stat before;
  if (::fstatat(dir, n.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) return Fail(SysError("stat", errno));
  if (S_ISLNK(before.st_mode) || S_ISDIR(before.st_mode)) return Fail(kErrPathType);
  if (!S_ISREG(before.st_mode)) return Fail(kErrNotPrivate);
  UniqueFd fd(::openat(dir, n.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return Fail(errno == ELOOP ? Error(kErrPathType) : SysError("open", errno));
  VEMRA_ASSIGN(struct stat st, statFd(fd.get()));
  if (st.st_dev != before.st_dev || st.st_ino != before.st_ino) return Fail(kErrNotPrivate);
  VEMRA_TRY(judgeObject(fd.get(), false));
  return fd;
}

Result<UniqueFd> OpenPrivateFile(std::string_view path) {
  VEMRA_ASSIGN(PrivateParent parent, OpenParent(path));
  return OpenPrivateFileAt(parent.dir.get(), parent.name);
}

Result<std::string> ReadPrivateFileAt(int dir, std::string_view name, size_t max_bytes) {
  VEMRA_ASSIGN(UniqueFd fd, OpenPrivateFileAt(dir, name));
  VEMRA_ASSIGN(struct stat st, statFd(fd.get()));
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return Fail(kErrFileSize);
  std::string buf;
  Cleanup clear([&buf] { Cleanse(buf.data(), buf.size()); });
  // One byte beyond the expected size shows a file that grew meanwhile.
  buf.reserve(static_cast<size_t>(st.st_size) + 1);
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      Cleanse(chunk, sizeof chunk);
      return Fail(SysError("read", err));
    }
    if (n == 0) break;
    size_t got = static_cast<size_t>(n);
    if (buf.size() + got > max_bytes) {
      Cleanse(chunk, sizeof chunk);
      return Fail(kErrFileSize);
    }
    if (buf.size() + got > buf.capacity()) growSecret(buf, std::max(buf.capacity() * 2, buf.size() + got));
    buf.append(chunk, got);
  }
  Cleanse(chunk, sizeof chunk);
  clear.Cancel();
  return buf;
}

Result<std::string> ReadPrivateFile(std::string_view path, size_t max_bytes) {
  VEMRA_ASSIGN(PrivateParent parent, OpenParent(path));
  return ReadPrivateFileAt(parent.dir.get(), parent.name, max_bytes);
}

Result<UniqueFd> OpenPrivateDirAt(int dir, std::string_view name) {
  VEMRA_TRY(detail::CheckName(name));
  std::string n(name);
  UniqueFd fd(::openat(dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    // O_NOFOLLOW reports a link as ELOOP, O_DIRECTORY anything else as ENOTDIR.
    if (errno == ELOOP || errno == ENOTDIR) return Fail(kErrPathType);
    return Fail(SysError("open", errno));
  }
  VEMRA_TRY(judgeObject(fd.get(), true));
  return fd;
}

Result<UniqueFd> OpenPrivateDirAbove(int dir) {
  UniqueFd fd(::openat(dir, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Fail(SysError("open", errno));
  VEMRA_TRY(judgeObject(fd.get(), true));
  return fd;
}

Result<UniqueFd> OpenPrivateDir(std::string_view path) {
  VEMRA_ASSIGN(std::string abs, AbsolutePath(path));
  VEMRA_ASSIGN(trustedWalk walk, walkTrusted(abs, lastStep::kFollowLink));
  return OpenPrivateDirAt(walk.dir.get(), walk.parts.back());
}

Result<UniqueFd> CreatePrivateFileAt(int dir, std::string_view name) {
  VEMRA_TRY(detail::CheckName(name));
  std::string n(name);
  UniqueFd fd(::openat(dir, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return Fail(SysError("create", errno));
  // The umask may have taken the owner's bits; set the mode exactly.
  Status judged = ::fchmod(fd.get(), 0600) == 0 ? judgeObject(fd.get(), false) : Fail(SysError("chmod", errno));
  if (!judged) {
    ::unlinkat(dir, n.c_str(), 0);
    return Fail(judged.error().Is(kErrSystem) ? judged.error() : Error(kErrNewNotPrivate));
  }
  return fd;
}

Result<UniqueFd> CreatePrivateFile(std::string_view path) {
  VEMRA_ASSIGN(PrivateParent parent, OpenParent(path));
  return CreatePrivateFileAt(parent.dir.get(), parent.name);
}

Status WritePrivateFileAt(int dir, std::string_view name, std::string_view bytes) {
  VEMRA_ASSIGN(UniqueFd fd, CreatePrivateFileAt(dir, name));
  VEMRA_TRY(WriteAll(fd.get(), bytes));
  return syncAndClose(std::move(fd));
}

Status WritePrivateFile(std::string_view path, std::string_view bytes) {
  VEMRA_ASSIGN(PrivateParent parent, OpenParent(path));
  return WritePrivateFileAt(parent.dir.get(), parent.name, bytes);
}

Result<UniqueFd> CreatePrivateDirAt(int dir, std::string_view name) {
  VEMRA_TRY(detail::CheckName(name));
  std::string n(name);
  if (::mkdirat(dir, n.c_str(), 0700) != 0) return Fail(SysError("mkdir", errno));
  // The name is ours now and its folder admits nobody else to rename it, so
  // setting the mode by name reaches the new folder.
  Status made = ::fchmodat(dir, n.c_str(), 0700, 0) == 0 ? Ok() : Fail(SysError("chmod", errno));
  Result<UniqueFd> fd = made ? OpenPrivateDirAt(dir, n) : Fail(made.error());
  if (!fd) {
    ::unlinkat(dir, n.c_str(), AT_REMOVEDIR);
    return Fail(fd.error().Is(kErrSystem) ? fd.error() : Error(kErrNewNotPrivate));
  }
  return fd;
}

Result<UniqueFd> CreatePrivateDir(std::string_view path) {
  VEMRA_ASSIGN(PrivateParent parent, OpenParent(path));
  return CreatePrivateDirAt(parent.dir.get(), parent.name);
}

Result<UniqueFd> MakePrivateDirs(std::string_view path) {
  VEMRA_ASSIGN(std::string abs, AbsolutePath(path));
  VEMRA_ASSIGN(trustedWalk walk, walkTrusted(abs, lastStep::kMake));
  return std::move(walk.dir);
}

Status PublishPrivateFileAt(int dir, std::string_view name, std::string_view bytes, const PublishOptions& options) {
  VEMRA_TRY(detail::CheckName(name));
  std::string target(name);
  const Entropy& entropy = options.entropy ? options.entropy : SystemEntropy();
  // What a killed publication left under a temporary name goes first.
  SweepStaleAt(dir, options.temp_prefix, 2 * kTempRandomBytes);
  VEMRA_ASSIGN(UniqueFd fd, createUnnamed(dir));
  const bool unnamed = fd.valid();
  // Held from here on: should the file get a temporary name, no sweep
  // takes it while this call runs.
  if (unnamed && ::flock(fd.get(), LOCK_EX) != 0) return Fail(SysError("flock", errno));
  std::string temp;
  UniqueFd hold;  // the named file's hold once `fd` is closed
  for (int attempt = 0; attempt < kMaxTempAttempts && !fd.valid(); ++attempt) {
    VEMRA_ASSIGN(std::string candidate, tempName(options.temp_prefix, entropy));
    Result<UniqueFd> made = detail::CreateHeld(dir, candidate, false);
    if (made) {
      fd = std::move(*made);
      temp = std::move(candidate);
    } else if (!made.error().Is(kErrExist)) {
      return Fail(made.error());
    }
  }
  if (!fd.valid()) return Fail(kErrTempCollision);
  // A temporary name never outlives the call: after a rename there is
  // nothing left to remove, after a link or a failure it goes here.
  Cleanup removeTemp([&] {
    if (!temp.empty()) ::unlinkat(dir, temp.c_str(), 0);
  });
  VEMRA_TRY(stepDone(options, "created"));
  VEMRA_TRY(WriteAll(fd.get(), bytes));
  VEMRA_TRY(stepDone(options, "written"));
  if (::fsync(fd.get()) != 0) return Fail(SysError("fsync", errno));
  VEMRA_TRY(stepDone(options, "synced"));
  if (options.mode != 0600 && ::fchmod(fd.get(), options.mode) != 0) return Fail(SysError("chmod", errno));
  if (unnamed) {
    // The unnamed file lives only while its descriptor is open: it is
    // named first and closed after.
    if (!options.replace) {
      VEMRA_TRY(linkUnnamed(fd.get(), dir, target));
    } else {
      // Nothing names an unnamed file over an existing one, so it takes a
      // temporary name for the two calls between the link and the rename;
      // its bytes are already whole and synced.
      for (int attempt = 0; attempt < kMaxTempAttempts && temp.empty(); ++attempt) {
        VEMRA_ASSIGN(std::string candidate, tempName(options.temp_prefix, entropy));
        Status linked = linkUnnamed(fd.get(), dir, candidate);
        if (linked) {
          temp = std::move(candidate);
        } else if (!linked.error().Is(kErrExist)) {
          return Fail(linked.error());
        }
      }
      if (temp.empty()) return Fail(kErrTempCollision);
      if (::renameat(dir, temp.c_str(), dir, target.c_str()) != 0) return Fail(SysError("rename", errno));
      temp.clear();
    }
    VEMRA_TRY(closeFd(std::move(fd)));
  } else {
    // The hold outlives the close on a second descriptor of the same open
    // file, so no sweep takes the temporary name before it is gone.
    hold = UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!hold.valid()) return Fail(SysError("fcntl", errno));
    VEMRA_TRY(closeFd(std::move(fd)));
    if (options.replace) {
      if (::renameat(dir, temp.c_str(), dir, target.c_str()) != 0) return Fail(SysError("rename", errno));
      temp.clear();
    } else {
      if (::linkat(dir, temp.c_str(), dir, target.c_str(), 0) != 0) return Fail(SysError("link", errno));
      // Drop the temporary name before the folder is flushed, so the flush
      // makes the final set of names durable.
      ::unlinkat(dir, temp.c_str(), 0);
      temp.clear();
    }
  }
  VEMRA_TRY(stepDone(options, "published"));
  VEMRA_TRY(detail::SyncDir(dir));
  return stepDone(options, "durable");
}

Status PublishPrivateFile(std::string_view path, std::string_view bytes, const PublishOptions& options) {
  VEMRA_ASSIGN(PrivateParent parent, OpenParent(path));
  return PublishPrivateFileAt(parent.dir.get(), parent.name, bytes, options);
}

Result<std::vector<std::string>> ListNames(int dir) {
  int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return Fail(SysError("open", errno));
  DIR* d = ::fdopendir(listing);
  if (d == nullptr) {
    int err = errno;
    ::close(listing);
    return Fail(SysError("opendir", err));
  }
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(SysError("readdir", err));
  std::sort(names.begin(), names.end());
  return names;
}

Status RemoveTreeAt(int dir, std::string_view name) {
  VEMRA_TRY(detail::CheckName(name));
  std::string n(name);
  UniqueFd fd(::openat(dir, n.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return Fail(SysError("open", errno));
  VEMRA_ASSIGN(struct stat st, statFd(fd.get()));
  if (!S_ISDIR(st.st_mode)) return Fail(kErrPathType);
  VEMRA_TRY(removeContents(fd.get(), 0));
  if (::unlinkat(dir, n.c_str(), AT_REMOVEDIR) != 0) return Fail(SysError("remove", errno));
  return Ok();
}

Status RemoveTree(std::string_view path) {
  VEMRA_ASSIGN(PrivateParent parent, OpenParent(path));
  return RemoveTreeAt(parent.dir.get(), parent.name);
}

Result<UniqueFd> OpenOrCreatePrivateFileAt(int dir, std::string_view name) {
  VEMRA_TRY(detail::CheckName(name));
  std::string n(name);
  // Opening a FIFO wakes whoever waits at its other end: one is refused
  // from its listing, before any open.
  if (struct stat st; ::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode) &&
                      !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
    return Fail(kErrNotPrivate);
  }
  UniqueFd fd(::openat(dir, n.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600));
  if (!fd.valid()) {
    const int err = errno;
    if (err == ELOOP) return Fail(kErrPathType);
    Error e = SysError("open", err);
    if (err == EROFS || err == EACCES || err == EPERM) return Fail(e.Under(kErrNoWriteAccess).WithText(e.text()));
    return Fail(e);
  }
  VEMRA_ASSIGN(struct stat st, statFd(fd.get()));
  if (!OwnerOnly(st.st_uid, st.st_mode, ::geteuid(), false)) return Fail(kErrNotPrivate);
  return fd;
}

Result<UniqueFd> OpenOrCreatePrivateFile(std::string_view path) {
  VEMRA_ASSIGN(PrivateParent parent, OpenParent(path));
  return OpenOrCreatePrivateFileAt(parent.dir.get(), parent.name);
}

Status LockExclusive(int fd, bool* waited) {
  if (waited != nullptr) *waited = false;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Ok();
  if (errno != EWOULDBLOCK && errno != EINTR) return Fail(SysError("flock", errno));
  if (waited != nullptr) *waited = true;
  return WaitUnlessInterrupted("flock", [fd] { return ::flock(fd, LOCK_EX); });
}

Result<UniqueFd> HoldPrivateFile(std::string_view path, bool* waited) {
  *waited = false;
  VEMRA_ASSIGN(PrivateParent parent, OpenParent(path));
  // A folder is no lock of its own, as a link is not.
  if (struct stat st; ::fstatat(parent.dir.get(), parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                      S_ISDIR(st.st_mode)) {
    return Fail(kErrPathType);
  }
  auto opened = OpenOrCreatePrivateFileAt(parent.dir.get(), parent.name);
  // A flock needs no write: a lock file that a read-only mount still holds
  // is held as it is, and only a name with nothing under it makes no lock.
  if (!opened && opened.error().Is(kErrNoWriteAccess)) {
    UniqueFd ro(
        ::openat(parent.dir.get(), parent.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!ro.valid() && errno != ENOENT) return Fail(errno == ELOOP ? Error(kErrPathType) : SysError("open", errno));
    if (ro.valid()) {
      VEMRA_ASSIGN(struct stat st, statFd(ro.get()));
      if (!OwnerOnly(st.st_uid, st.st_mode, ::geteuid(), false)) return Fail(kErrNotPrivate);
      opened = std::move(ro);
    }
  }
  if (!opened) return Fail(opened.error());
  UniqueFd fd = std::move(*opened);
  // A second name is one that another run may rename or replace, taking
  // turns on another file than this one's.
  VEMRA_ASSIGN(struct stat st, statFd(fd.get()));
  if (st.st_nlink != 1) return Fail(kErrNotPrivate);
  VEMRA_TRY(LockExclusive(fd.get(), waited));
  return fd;
}


Result<UniqueFd> OpenRegularFileAt(int dir, std::string_view name) {
  VEMRA_TRY(detail::CheckName(name));
  return openRegular(dir, std::string(name).c_str());
}

Result<UniqueFd> OpenRegularFile(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return Fail(kErrAmbiguousPath);
  return openRegular(AT_FDCWD, std::string(path).c_str());
}

Result<std::string> ReadRegularFileAt(int dir, std::string_view name, size_t max_bytes) {
  VEMRA_ASSIGN(UniqueFd fd, OpenRegularFileAt(dir, name));
  return readLimited(std::move(fd), max_bytes);
}

Result<std::string> ReadRegularFile(std::string_view path, size_t max_bytes) {
  VEMRA_ASSIGN(UniqueFd fd, OpenRegularFile(path));
  return readLimited(std::move(fd), max_bytes);
}

Result<UniqueFd> HoldFolder(std::string_view path) {
  // A package folder reached through a link only the user and root can
  // change is held as the folder it names, as the writes into it go there;
  // one the walk refuses is not held at all.
  VEMRA_ASSIGN(std::string abs, AbsolutePath(path));
  VEMRA_ASSIGN(trustedWalk walk, walkTrusted(abs, lastStep::kFollowLink));
  UniqueFd fd(::openat(walk.dir.get(), walk.parts.back().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return Fail(SysError("open", errno));
  VEMRA_TRY(LockExclusive(fd.get()));
  return fd;
}

Result<UniqueFd> OpenInputFile(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return Fail(kErrAmbiguousPath);
  return openRegular(AT_FDCWD, std::string(path).c_str(), /*follow=*/true);
}

Result<std::string> ReadInputFile(std::string_view path, size_t max_bytes) {
  VEMRA_ASSIGN(UniqueFd fd, OpenInputFile(path));
  return readLimited(std::move(fd), max_bytes);
}

namespace {

// The refusal of every step that would pass through a link or climb out.
Error notBelow() { return SysError("open", EACCES); }

Result<UniqueFd> openStepBelow(int dir, const std::string& name, bool last) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(SysError("lstat", errno));
  if (S_ISLNK(st.st_mode)) return Fail(notBelow());
  const int flags = last ? O_RDONLY | O_NONBLOCK | O_NOCTTY : O_RDONLY | O_DIRECTORY;
  UniqueFd fd(::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return Fail(errno == ELOOP ? notBelow() : SysError("open", errno));
  return fd;
}

// Opens `path` for writing, creating it as 0644 exactly: a new file only
// when `exclusive`, else a new one or the regular file there, emptied.
Result<UniqueFd> openPublic(std::string_view path, bool exclusive) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return Fail(kErrAmbiguousPath);
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (exclusive ? O_EXCL : 0);
  UniqueFd fd(::open(std::string(path).c_str(), flags, 0644));
  if (!fd.valid()) {
    if (errno == EEXIST) return Fail(kErrExist);
    // A FIFO without a reader answers ENXIO to a non-blocking open.
    if (errno == ELOOP || errno == ENXIO) return Fail(errno == ELOOP ? kErrPathType : kErrNotPrivate);
    return Fail(SysError("open", errno));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(SysError("fstat", errno));
  if (!S_ISREG(st.st_mode)) return Fail(kErrNotPrivate);
  // The mode asked for, whatever the umask or an earlier file had.
  if (::fchmod(fd.get(), 0644) != 0) return Fail(SysError("chmod", errno));
  if (!exclusive && ::ftruncate(fd.get(), 0) != 0) return Fail(SysError("truncate", errno));
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return Fail(SysError("fcntl", errno));
  return fd;
}

}  // namespace

Result<UniqueFd> OpenFileBelow(std::string_view root, std::string_view relative) {
  std::vector<std::string> parts;
  for (size_t start = 0; start <= relative.size();) {
    const size_t slash = std::min(relative.find('/', start), relative.size());
    const std::string_view part = relative.substr(start, slash - start);
    // Only a clean path: every step a name. ".." would climb out, and an
    // empty or "." step would let two spellings name one file.
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) {
      return Fail(notBelow());
    }
    parts.emplace_back(part);
    start = slash + 1;
  }
  if (root.find('\0') != std::string_view::npos) return Fail(notBelow());
  // The root itself is the first step: it must not be a link either.
  VEMRA_ASSIGN(UniqueFd dir, openStepBelow(AT_FDCWD, root.empty() ? "." : std::string(root), false));
  for (size_t k = 0; k + 1 < parts.size(); ++k) {
    VEMRA_ASSIGN(dir, openStepBelow(dir.get(), parts[k], false));
  }
  VEMRA_ASSIGN(UniqueFd file, openStepBelow(dir.get(), parts.back(), true));
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return Fail(SysError("fstat", errno));
  if (!S_ISREG(st.st_mode)) return Fail(notBelow());
  // Reads block as usual once the file is known to be regular.
  const int fl = ::fcntl(file.get(), F_GETFL);
  if (fl >= 0) ::fcntl(file.get(), F_SETFL, fl & ~O_NONBLOCK);
  return file;
}

Result<std::string> ReadFileBelow(std::string_view root, std::string_view relative, size_t max_bytes) {
  VEMRA_ASSIGN(UniqueFd fd, OpenFileBelow(root, relative));
  return readLimited(std::move(fd), max_bytes);
}

Result<UniqueFd> CreatePublicFile(std::string_view path) { return openPublic(path, /*exclusive=*/true); }

Status WritePublicFile(std::string_view path, std::string_view bytes) {
  VEMRA_ASSIGN(UniqueFd fd, openPublic(path, /*exclusive=*/false));
  VEMRA_TRY(WriteAll(fd.get(), bytes));
  return closeFd(std::move(fd));
}

}  // namespace vemra::files
