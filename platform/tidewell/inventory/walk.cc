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

#include "platform/tidewell/inventory/internal.h"

namespace vemra::inventory {
namespace {

struct Entry {
  std::string name;
  unsigned char type;  // d_type
};

// The entries of an open folder; false when the listing failed (what was
// read before the failure is kept).
bool listFolder(int dirfd, std::vector<Entry>* out) {
  int fd = dup(dirfd);
  if (fd < 0) return false;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return false;
  }
  rewinddir(dir);
  bool ok = true;
  while (true) {
    errno = 0;
    struct dirent* d = readdir(dir);
    if (d == nullptr) {
      ok = errno == 0;
      break;
    }
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    out->push_back({std::string(name), d->d_type});
  }
  closedir(dir);
  std::sort(out->begin(), out->end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return ok;
}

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
    Kind kind = detail::sniff(fd.get(), name);
    fd.Reset();
    if (kind == kKindArchive) {
      count(kSkipUnsupportedType);
      return;
    }
    if (kind == kKindBinary) {
      count(kSkipBinary);
      return;
    }
    // Relative paths travel as text; a name that is not UTF-8 cannot.
    if (!ValidUtf8(rel)) {
      count(kSkipUnreadable);
      return;
    }
    out.files.push_back(File{detail::joinPath(root, rel), rel, std::move(kind), static_cast<int64_t>(st.st_size)});
  }

  // One folder on the walk's stack: its sorted listing and the walk's
  // place in it. The walk keeps its own stack rather than recursing, so no
  // depth of folders can exhaust the thread's stack.
  struct Frame {
    UniqueFd fd;  // see kHeldFolders
    dev_t dev = 0;
    ino_t ino = 0;
    size_t relLength = 0;  // rel's length before this folder's name
    std::vector<Entry> entries{};
    size_t next = 0;
    bool abandoned = false;
  };
  // Folders this near the root stay open while their contents are walked;
  // a deeper folder is closed when the walk enters a subfolder and opened
  // again from that subfolder's ".." when the walk comes back, checked to be
  // the same folder. So a chain of any depth costs a bounded number of
  // descriptors, and the walk still never resolves a path from the root.
  static constexpr size_t kHeldFolders = 32;

  std::vector<Frame> stack{};
  std::string rel{};  // the top folder's path below the root

  // Enters the open folder `fd` (inspected as `info`) under the name `name`.
  void push(UniqueFd fd, const struct stat& info, std::string_view name) {
    if (stack.size() >= kHeldFolders) stack.back().fd.Reset();
    Frame f{.fd = std::move(fd), .dev = info.st_dev, .ino = info.st_ino, .relLength = rel.size()};
    if (!name.empty()) {
      if (!rel.empty()) rel.push_back('/');
      rel += name;
    }
    if (!listFolder(f.fd.get(), &f.entries)) count(kSkipUnreadable);
    stack.push_back(std::move(f));
  }

  // Leaves the top folder; the folder below it becomes the top and is open
  // again unless it cannot be reached (then what is left of it is passed
  // over and counted unreadable).
  void pop() {
    Frame done = std::move(stack.back());
    stack.pop_back();
    rel.resize(done.relLength);
    if (stack.empty()) return;
    Frame& up = stack.back();
    if (up.fd.valid() || up.abandoned) return;
    if (done.fd.valid()) {
      int fd;
      do {
        fd = openat(done.fd.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
      } while (fd < 0 && errno == EINTR);
      UniqueFd parent(fd);
      struct stat st;
      if (parent.valid() && fstat(parent.get(), &st) == 0 && st.st_dev == up.dev && st.st_ino == up.ino) {
        up.fd = std::move(parent);
        return;
      }
    }
    up.abandoned = true;
    if (up.next < up.entries.size()) count(kSkipUnreadable);
  }

  void entry(const Entry& e) {
    const int dirfd = stack.back().fd.get();
    unsigned char type = e.type;
    struct stat info;
    bool have_info = false;
    if (type == DT_UNKNOWN || type == DT_DIR) {
      if (fstatat(dirfd, e.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        count(kSkipUnreadable);
        return;
      }
      have_info = true;
      if (type == DT_UNKNOWN) type = S_ISLNK(info.st_mode) ? DT_LNK : S_ISDIR(info.st_mode) ? DT_DIR : DT_REG;
    }
    if (type == DT_LNK) {
      count(kSkipSymlink);
      return;
    }
    if (type == DT_DIR) {
      if (e.name == ".git" || e.name == ".svn") {
        count(kSkipSpecial);
        return;
      }
      if (!ValidUtf8(e.name) || !have_info || !S_ISDIR(info.st_mode)) {
        count(kSkipUnreadable);
        return;
      }
      auto fd = openEntry(dirfd, e.name, info);
      if (!fd) {
        count(kSkipUnreadable);
        return;
      }
      push(std::move(*fd), info, e.name);
      return;
    }
    file(dirfd, e.name, rel.empty() ? e.name : rel + "/" + e.name, UniqueFd());
  }

  // Depth first, a folder's entries in byte order of their names, as a
  // recursive walk would take them.
  void folders(UniqueFd root, const struct stat& info) {
    push(std::move(root), info, "");
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.abandoned || top.next == top.entries.size()) {
        pop();
        continue;
      }
      if (cancelled()) return;
      // A copy: entering a folder grows the stack, which moves the frames.
      const Entry e = top.entries[top.next++];
      entry(e);
    }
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
      folders(std::move(*fd), st);
    } else {
      file(AT_FDCWD, root, ".", std::move(*fd));
    }
  }
};

}  // namespace

WalkResult Walk(const Context& ctx, std::string_view root, Limits limits) {
  if (limits.MaxFileBytes <= 0) limits.MaxFileBytes = kDefaultMaxFileBytes;
  if (limits.MaxFiles <= 0) limits.MaxFiles = kDefaultMaxFiles;
  WalkResult out;
  if (!detail::noLinks(root)) {
    ++out.skipped[std::string(kSkipSymlink)];
    return out;
  }
  Walker w{ctx, std::string(root), limits, out};
  w.run();
  std::sort(out.files.begin(), out.files.end(),
            [](const File& a, const File& b) { return a.Relative < b.Relative; });
  return out;
}

}  // namespace vemra::inventory
