// Work objects: temporary files and folders held under an exclusive flock
// by the process that made them, so that what a killed process left is
// known as such and swept by the next one.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <string>
#include <vector>

#include "base/files/files.h"
#include "base/files/internal.h"

namespace vemra::files {
namespace {

constexpr int kWorkFolderTries = 10;
// A work object is made under a staging name "<name>.new.<pid>", held, and
// only then renamed to its work name: a work name is held from the moment
// it appears, so one that nobody holds is stale for certain. A staging name
// is not: its maker may not hold it yet. It is swept once its maker's pid
// has no process, or once it is older than any maker takes to hold it.
constexpr std::string_view kStagingMark = ".new.";
constexpr time_t kStagingStaleSeconds = 600;

bool isWorkName(std::string_view name, std::string_view prefix, size_t hex_digits) {
  if (name.size() != prefix.size() + hex_digits || !name.starts_with(prefix)) return false;
  for (char c : name.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The maker's pid of a staging name of the kind, or 0 when `name` is none.
pid_t stagingMaker(std::string_view name, std::string_view prefix, size_t hex_digits) {
  const size_t work = prefix.size() + hex_digits;
  if (name.size() <= work + kStagingMark.size() || !isWorkName(name.substr(0, work), prefix, hex_digits) ||
      name.substr(work, kStagingMark.size()) != kStagingMark) {
    return 0;
  }
  const std::string_view digits = name.substr(work + kStagingMark.size());
  if (digits.size() > 9 || digits.front() == '0') return 0;
  pid_t pid = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

std::string stagingName(std::string_view name) {
  return std::string(name) + std::string(kStagingMark) + std::to_string(::getpid());
}

// Whether a staging object made by `maker` and last changed as `st` says
// was left by a maker that will never hold it. A live pid may be another
// process's by now; then only the age tells.
bool stagingLeft(pid_t maker, const struct stat& st) {
  if (::kill(maker, 0) != 0 && errno == ESRCH) return true;
  struct timespec now;
  return ::clock_gettime(CLOCK_REALTIME, &now) == 0 && now.tv_sec - st.st_mtim.tv_sec > kStagingStaleSeconds;
}

bool sameObject(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

void removeEntry(int dir, const std::string& name, bool folder) {
  if (folder) {
    (void)RemoveTreeAt(dir, name);
  } else {
    (void)::unlinkat(dir, name.c_str(), 0);
  }
}

// Removes one work entry when nobody holds it (a staging entry only when
// stagingLeft says so). The lock is taken on the entry's own descriptor
// and kept until the entry is gone, so its maker, should it be alive after
// all, finds its name gone (detail::CreateHeld) and draws another.
void sweepOne(int dir, const std::string& name, pid_t stagedBy) {
  struct stat listed;
  if (::fstatat(dir, name.c_str(), &listed, AT_SYMLINK_NOFOLLOW) != 0) return;
  const bool folder = S_ISDIR(listed.st_mode);
  if ((!folder && !S_ISREG(listed.st_mode)) || listed.st_uid != ::geteuid()) return;
  if (stagedBy != 0 && !stagingLeft(stagedBy, listed)) return;
  const int flags = folder ? O_RDONLY | O_DIRECTORY : O_RDONLY | O_NONBLOCK | O_NOCTTY;
  UniqueFd fd(::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
  struct stat opened, now;
  if (::fstat(fd.get(), &opened) != 0 || ::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      !sameObject(opened, listed) || !sameObject(now, listed)) {
    return;
  }
  removeEntry(dir, name, folder);
}

// Takes the maker's hold on the object just made as `staging` and open as
// `fd`, and renames it to `name`. kErrExist when `name` is taken, or when a
// sweep took the staging object before the hold.
Status holdAndName(int dir, const std::string& staging, const std::string& name, int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Fail(SysError("flock", errno));
  struct stat held, named;
  if (::fstat(fd, &held) != 0) return Fail(SysError("fstat", errno));
  if (::fstatat(dir, staging.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !sameObject(held, named)) {
    return Fail(SysError("create", EEXIST));
  }
  if (::renameat2(dir, staging.c_str(), dir, name.c_str(), RENAME_NOREPLACE) != 0) {
    return Fail(SysError("rename", errno == ENOENT ? EEXIST : errno));
  }
  return Ok();
}

std::atomic<bool> forceNamedTemp{false};

}  // namespace

namespace detail {

Result<UniqueFd> CreateHeld(int dir, std::string_view name, bool folder) {
  VEMRA_TRY(CheckName(name));
  const std::string target(name), staging = stagingName(name);
  VEMRA_ASSIGN(UniqueFd fd, folder ? CreatePrivateDirAt(dir, staging) : CreatePrivateFileAt(dir, staging));
  Status named = holdAndName(dir, staging, target, fd.get());
  if (!named) {
    // Still held: what stands under the staging name is ours, or gone.
    struct stat held, left;
    if (::fstat(fd.get(), &held) == 0 && ::fstatat(dir, staging.c_str(), &left, AT_SYMLINK_NOFOLLOW) == 0 &&
        sameObject(held, left)) {
      removeEntry(dir, staging, folder);
    }
    return Fail(named.error());
  }
  return fd;
}

bool NamedTempForced() { return forceNamedTemp.load(std::memory_order_relaxed); }

}  // namespace detail

namespace testing {
void ForceNamedTempFiles(bool on) { forceNamedTemp.store(on, std::memory_order_relaxed); }
}  // namespace testing

void SweepStaleAt(int dir, std::string_view prefix, size_t hex_digits) {
  auto names = ListNames(dir);
  if (!names) return;
  for (const std::string& name : *names) {
    if (isWorkName(name, prefix, hex_digits)) {
      sweepOne(dir, name, 0);
    } else if (pid_t maker = stagingMaker(name, prefix, hex_digits); maker > 0) {
      sweepOne(dir, name, maker);
    }
  }
}

// ---------------------------------------------------------------------------
// WorkFolder
// ---------------------------------------------------------------------------

WorkFolder::WorkFolder(UniqueFd parent, std::string name, UniqueFd dir)
    : parent_(std::move(parent)), name_(std::move(name)), dir_(std::move(dir)) {}

WorkFolder::WorkFolder(WorkFolder&& o) noexcept
    : parent_(std::move(o.parent_)), name_(std::move(o.name_)), dir_(std::move(o.dir_)) {}

Result<WorkFolder> WorkFolder::Create(std::string_view parent, std::string_view prefix, const Entropy& entropy) {
  // The parent is judged (trusted, local, no link) once and held, so the
  // folder is made, and later removed, exactly where it was judged.
  VEMRA_ASSIGN(PrivateParent held, OpenParent(std::string(parent) + "/" + std::string(prefix)));
  SweepStaleAt(held.dir.get(), prefix, 16);
  for (int attempt = 0;; ++attempt) {
    std::array<uint8_t, 8> random{};
    VEMRA_TRY(entropy(random));
    std::string name = std::string(prefix) + HexEncode(random);
    auto dir = detail::CreateHeld(held.dir.get(), name, true);
    if (dir) return WorkFolder(std::move(held.dir), std::move(name), std::move(*dir));
    if (!dir.error().Is(kErrExist) || attempt + 1 == kWorkFolderTries) return Fail(dir.error());
  }
}

Status WorkFolder::Remove() {
  if (!parent_.valid()) return Ok();
  // Held until it is gone, so no sweep takes it half removed.
  Status s = RemoveTreeAt(parent_.get(), name_);
  dir_.Reset();
  parent_.Reset();
  return s;
}

Status WorkFolder::Publish(std::string_view name) {
  if (!parent_.valid()) return Fail(kErrAmbiguousPath);
  VEMRA_TRY(detail::CheckName(name));
  const std::string target(name);
  if (::renameat2(parent_.get(), name_.c_str(), parent_.get(), target.c_str(), RENAME_NOREPLACE) != 0) {
    return Fail(SysError("rename", errno));
  }
  UniqueFd parent = std::move(parent_);
  name_ = target;
  return detail::SyncDir(parent.get());
}

WorkFolder::~WorkFolder() { (void)Remove(); }

}  // namespace vemra::files
