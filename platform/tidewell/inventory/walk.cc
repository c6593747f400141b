// The safe walk of a private folder. The root is opened with the hardened
// open; below it every folder and file is opened relative to its verified
// parent with O_NOFOLLOW and checked to be the entry that was listed, so a
// link or a swapped entry never leads the walk outside the root.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "base/files/files.h"
#include "platform/tidewell/inventory/internal.h"

namespace vemra::inventory {
namespace {

// Ends the walk once it is cancelled; never leaves Walk.
inline constexpr ErrorCode kErrWalkStopped{"inventory: walk stopped"};

// Opens the entry `name` of `dirfd` that was inspected as `info`, and
// checks that the open object is that entry.
Result<UniqueFd> openEntry(int dirfd, const std::string& name, const struct stat& info) {
  VEMRA_ASSIGN(UniqueFd fd, detail::openComponent(dirfd, name, info, true));
  struct stat opened;
  if (fstat(fd.get(), &opened) != 0 || opened.st_dev != info.st_dev || opened.st_ino != info.st_ino) {
    return Fail(kErrPathChanged);
  }
  return fd;
}

struct Walker {
  const Context& ctx;
  std::string root;
  Limits limits;
  const ColumnNameFunc& protectedColumn;
  WalkResult& out;
  int64_t examined = 0;
  bool stopped = false;

  void count(std::string_view reason) { ++out.skipped[std::string(reason)]; }

  // Rule 1, tested before every entry: a cancelled walk stops at once.
  bool cancelled() {
    if (stopped) return true;
    if (ctx.Err()) return false;
    count(kSkipLimit);
    stopped = true;
    return true;
  }

  // The rules for a non-folder entry from the examined count on; `fd` is
  // the open file when the caller already holds it.
  void file(int dirfd, const std::string& name, const std::string& rel, UniqueFd fd) {
    if (++examined > limits.MaxFiles) {
      count(kSkipLimit);
      return;
    }
    struct stat st;
    if ((fd.valid() ? fstat(fd.get(), &st) : fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW)) != 0) {
      count(kSkipUnreadable);
      return;
    }
    if (!S_ISREG(st.st_mode)) {
      count(kSkipSpecial);
      return;
    }
    if (st.st_size > limits.MaxFileBytes) {
      count(kSkipTooLarge);
      return;
    }
    if (!fd.valid()) {
      auto opened = openEntry(dirfd, name, st);
      if (!opened) {
        count(kSkipUnreadable);
        return;
      }
      fd = std::move(*opened);
      // The identity matched; a file that grew past the limit meanwhile is
      // still too large.
      struct stat now;
      if (fstat(fd.get(), &now) != 0 || !S_ISREG(now.st_mode)) {
        count(kSkipUnreadable);
        return;
      }
      if (now.st_size > limits.MaxFileBytes) {
        count(kSkipTooLarge);
        return;
      }
    }
    detail::Sniffed sniffed = detail::sniffFile(fd.get(), name, protectedColumn);
    fd.Reset();
    const Kind& kind = sniffed.kind;
    if (kind == kKindArchive) {
      count(kSkipUnsupportedType);
      return;
    }
    if (kind == kKindBinary) {
      count(kSkipBinary);
      return;
    }
    if (kind == kKindUnsplitTable || kind == kKindTableBelowText || kind == kKindCrLineEnds) {
      count(kind == kKindUnsplitTable ? kSkipUnsplitTable : kind == kKindCrLineEnds ? kSkipCrLineEnds : kSkipTableBelowText);
      return;
    }
    // Relative paths travel as text; a name that is not UTF-8 cannot.
    if (!ValidUtf8(rel)) {
      count(kSkipUnreadable);
      return;
    }
    out.files.push_back(File{detail::joinPath(root, rel), rel, std::move(sniffed.kind),
                             static_cast<int64_t>(st.st_size), sniffed.delimiter, sniffed.trailing});
  }

  // The rules for one entry of the walk; returns the folder to enter, if
  // any. A cancelled walk ends here (kSkipLimit, once).
  Result<UniqueFd> entry(const files::TreeEntry& e) {
    if (cancelled()) return Fail(kErrWalkStopped);
    unsigned char type = e.type;
    struct stat info;
    bool have_info = false;
    if (type == DT_UNKNOWN || type == DT_DIR) {
      if (fstatat(e.dir, e.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        count(kSkipUnreadable);
        return UniqueFd();
      }
      have_info = true;
      if (type == DT_UNKNOWN) type = S_ISLNK(info.st_mode) ? DT_LNK : S_ISDIR(info.st_mode) ? DT_DIR : DT_REG;
    }
    if (type == DT_LNK) {
      count(kSkipSymlink);
      return UniqueFd();
    }
    if (type == DT_DIR) {
      if (e.name == ".git" || e.name == ".svn") {
        count(kSkipSpecial);
        return UniqueFd();
      }
      if (!ValidUtf8(e.name) || !have_info || !S_ISDIR(info.st_mode)) {
        count(kSkipUnreadable);
        return UniqueFd();
      }
      auto fd = openEntry(e.dir, e.name, info);
      if (!fd) {
        count(kSkipUnreadable);
        return UniqueFd();
      }
      return std::move(*fd);
    }
    file(e.dir, e.name, e.relative, UniqueFd());
    return UniqueFd();
  }

  // Depth first, a folder's entries in byte order of their names, through
  // the file layer's one walk.
  void folders(UniqueFd root) {
    (void)files::WalkTree(std::move(root), {.entry = [this](const files::TreeEntry& e) { return entry(e); },
                                            .unreadable = [this](const Error&) -> Status {
                                              count(kSkipUnreadable);
                                              return Ok();
                                            }});
  }

  void run() {
    if (cancelled()) return;
    auto fd = detail::openPath(root);
    struct stat st;
    if (!fd || fstat(fd->get(), &st) != 0) {
      count(kSkipUnreadable);
      return;
    }
    if (S_ISDIR(st.st_mode)) {
      folders(std::move(*fd));
    } else {
      file(AT_FDCWD, root, ".", std::move(*fd));
    }
  }
};

}  // namespace

WalkResult Walk(const Context& ctx, std::string_view root, Limits limits, const ColumnNameFunc& protectedColumn) {
  if (limits.MaxFileBytes <= 0) limits.MaxFileBytes = kDefaultMaxFileBytes;
  if (limits.MaxFiles <= 0) limits.MaxFiles = kDefaultMaxFiles;
  WalkResult out;
  if (!detail::noLinks(root)) {
    ++out.skipped[std::string(kSkipSymlink)];
    return out;
  }
  Walker w{ctx, std::string(root), limits, protectedColumn, out};
  w.run();
  std::sort(out.files.begin(), out.files.end(),
            [](const File& a, const File& b) { return a.Relative < b.Relative; });
  return out;
}

}  // namespace vemra::inventory
