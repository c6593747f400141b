// The one safe walk of a folder tree: iterative, descriptor-relative, with a
// bounded number of descriptors held at any depth.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/files/files.h"

namespace vemra::files {
namespace {

struct Listed {
  std::string name;
  unsigned char type;  // d_type
};

// The entries of an open folder, sorted by name; what was read before a
// failure is kept beside the error.
Status listFolder(int dirfd, std::vector<Listed>* out) {
  int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", errno));
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return Fail(SysError("opendir", err));
  }
  int err = 0;
  while (true) {
    errno = 0;
    struct dirent* d = ::readdir(dir);
    if (d == nullptr) {
      err = errno;
      break;
    }
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    out->push_back({std::string(name), d->d_type});
  }
  ::closedir(dir);
  std::sort(out->begin(), out->end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });
  if (err != 0) return Fail(SysError("readdir", err));
  return Ok();
}

// One folder on the walk's stack: its sorted listing and the walk's place
// in it. The walk keeps its own stack rather than recursing, so no depth
// of folders can exhaust the thread's stack.
struct Frame {
  UniqueFd fd;  // see kHeldFolders
  dev_t dev = 0;
  ino_t ino = 0;
  size_t relLength = 0;  // rel's length before this folder's name
  std::vector<Listed> entries{};
  size_t next = 0;
  bool abandoned = false;
};

// Folders this near the root stay open while their contents are walked;
// a deeper one is closed when the walk enters a subfolder and opened again
// from that subfolder's ".." when the walk comes back.
constexpr size_t kHeldFolders = 32;

struct Walker {
  const TreeVisitor& visitor;
  std::vector<Frame> stack{};
  std::string rel{};  // the top folder's path below the root

  Status unreadable(const Error& e) { return visitor.unreadable ? visitor.unreadable(e) : Status(Fail(e)); }

  Status push(UniqueFd fd, std::string_view name) {
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return unreadable(SysError("fstat", errno));
    if (stack.size() >= kHeldFolders) stack.back().fd.Reset();
    Frame f{.fd = std::move(fd), .dev = st.st_dev, .ino = st.st_ino, .relLength = rel.size()};
    if (!name.empty()) {
      if (!rel.empty()) rel.push_back('/');
      rel += name;
    }
    Status listed = listFolder(f.fd.get(), &f.entries);
    stack.push_back(std::move(f));
    return listed ? Ok() : unreadable(listed.error());
  }

  // Leaves the top folder; the one below it is open again unless it cannot
  // be reached (then the rest of it is passed over).
  Status pop() {
    Frame done = std::move(stack.back());
    stack.pop_back();
    rel.resize(done.relLength);
    if (stack.empty()) return Ok();
    Frame& up = stack.back();
    if (up.fd.valid() || up.abandoned) return Ok();
    if (done.fd.valid()) {
      int fd;
      do {
        fd = ::openat(done.fd.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
      } while (fd < 0 && errno == EINTR);
      UniqueFd parent(fd);
      struct stat st;
      if (parent.valid() && ::fstat(parent.get(), &st) == 0 && st.st_dev == up.dev && st.st_ino == up.ino) {
        up.fd = std::move(parent);
        return Ok();
      }
    }
    up.abandoned = true;
    if (up.next < up.entries.size()) return unreadable(SysError("open", ENOENT));
    return Ok();
  }

  Status run(UniqueFd root) {
    VEMRA_TRY(push(std::move(root), ""));
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.abandoned || top.next == top.entries.size()) {
        VEMRA_TRY(pop());
        continue;
      }
      // A copy: entering a folder grows the stack, which moves the frames.
      const Listed e = top.entries[top.next++];
      const std::string relative = rel.empty() ? e.name : rel + "/" + e.name;
      VEMRA_ASSIGN(UniqueFd sub, visitor.entry(TreeEntry{top.fd.get(), e.name, relative, e.type}));
      if (sub.valid()) VEMRA_TRY(push(std::move(sub), e.name));
    }
    return Ok();
  }
};

}  // namespace

Status WalkTree(UniqueFd root, const TreeVisitor& visitor) {
  Walker w{visitor};
  return w.run(std::move(root));
}

}  // namespace vemra::files
