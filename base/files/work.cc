// Work objects: temporary files and folders held under an exclusive flock
// by the process that made them, so that what a killed process left is
// known as such and swept by the next one.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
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

bool isWorkName(std::string_view name, std::string_view prefix, size_t hex_digits) {
  if (name.size() != prefix.size() + hex_digits || !name.starts_with(prefix)) return false;
  for (char c : name.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool sameObject(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes one work entry when nobody holds it. The lock is taken on the
// entry's own descriptor and kept until the entry is gone, so its creator,
// should it be alive and only about to take the lock, finds its name gone
// (detail::HoldNew) and draws another.
void sweepOne(int dir, const std::string& name) {
  struct stat listed;
  if (::fstatat(dir, name.c_str(), &listed, AT_SYMLINK_NOFOLLOW) != 0) return;
  const bool folder = S_ISDIR(listed.st_mode);
  if ((!folder && !S_ISREG(listed.st_mode)) || listed.st_uid != ::geteuid()) return;
  const int flags = folder ? O_RDONLY | O_DIRECTORY : O_RDONLY | O_NONBLOCK | O_NOCTTY;
  UniqueFd fd(::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
  struct stat opened, now;
  if (::fstat(fd.get(), &opened) != 0 || ::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      !sameObject(opened, listed) || !sameObject(now, listed)) {
    return;
  }
  if (folder) {
    (void)RemoveTreeAt(dir, name);
  } else {
    (void)::unlinkat(dir, name.c_str(), 0);
  }
}

std::atomic<bool> forceNamedTemp{false};

}  // namespace

namespace detail {

Status HoldNew(int dir, std::string_view name, int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Fail(SysError("flock", errno));
  struct stat held, named;
  if (::fstat(fd, &held) != 0) return Fail(SysError("fstat", errno));
  if (::fstatat(dir, std::string(name).c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !sameObject(held, named)) {
    return Fail(SysError("create", EEXIST));
  }
  return Ok();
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
    if (isWorkName(name, prefix, hex_digits)) sweepOne(dir, name);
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
    auto dir = CreatePrivateDirAt(held.dir.get(), name);
    if (dir) {
      // Swept between its creation and the hold: another name.
      Status hold = detail::HoldNew(held.dir.get(), name, dir->get());
      if (hold) return WorkFolder(std::move(held.dir), std::move(name), std::move(*dir));
      dir = Fail(hold.error());
    }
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
