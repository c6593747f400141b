/*
 * Builds real folder trees in a TempDir and compares what Walk lists and skips with exact expected
 * values; later cases drive OpenRegular, openCheckedPath and the path helpers directly. The
 * relatives helper flattens the found files into one string, and the skip counts are compared as a
 * whole map, so an extra entry fails just as a missing one does. Several cases call openFds before
 * and after to show that descriptors are closed on success and failure alike. Process-wide state
 * that a case changes, the current folder or the descriptor limit, is put back before results are
 * checked.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "gtest/gtest.h"
#include "platform/tidewell/inventory/internal.h"
#include "platform/tidewell/inventory/test_util.h"

namespace vemra::inventory {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The iterator's own descriptor is part of the count, so the number is useful only for comparison
// with another call, where that extra one cancels out.
int openFds() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Keeps the order of w.files, so comparing the result checks the sort by Relative as well as the
// set of files and their kinds.
std::string relatives(const WalkResult& w) {
  std::string out;
  for (const File& f : w.files) out += (out.empty() ? "" : " ") + f.Relative + ":" + f.Kind;
  return out;
}

// Leaves a socket entry on disk: bind creates it, and closing the descriptor does not remove it. A
// failed ASSERT returns from this helper alone, and the calling test goes on.
void bindSocket(const std::string& path) {
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, so at least one zero byte of the cleared addr remains after the copied path as
  // its terminator.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  memcpy(addr.sun_path, path.c_str(), path.size());
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(s);
}

TEST(Walk, RealTree) {
  TempDir outside;
  outside.Write("secret.csv", "a,b\n1,2\n");
  TempDir dir;
  dir.Write("a.csv", "a,b\n1,2\n");
  dir.Write("b.jsonl", "{\"a\":1}\n");
  dir.Write("sub/c.txt", "hello\n");
  dir.Write("sub/a-b.json", "[{\"a\":1}]");
  dir.Write(".git/x.csv", "a,b\n1,2\n");
  dir.Write("sub/.svn/y.csv", "a,b\n1,2\n");
  // The walk compares folder names with ".git" and ".svn" byte for byte, so this upper-case folder
  // is entered and its file listed.
  dir.Write(".GIT/z.csv", "a,b\n1,2\n");
  dir.Write("zip.bin", "PK\x03\x04....");
  // The explicit length keeps the leading NUL; built from a plain C string, the content would be
  // empty.
  dir.Write("bin.dat", std::string("\0\1\2", 3));
  // One byte above the limit of 100 used below. The next file has exactly 100 bytes and is still
  // listed, since the walk refuses only sizes greater than the limit.
  dir.Write("big.txt", std::string(101, 'x'));
  dir.Write("exact.txt", std::string(100, 'x'));
  // Names that are not UTF-8 cost one "unreadable" each: here for the file itself, and below for
  // the folder, which is not entered, so inner.csv adds nothing.
  dir.Write("\xff.csv", "a,b\n1,2\n");
  dir.Write("bad\xfe/inner.csv", "a,b\n1,2\n");
  dir.Write("p.parquet", "PAR1" + std::string(10, '\0') + "PAR1");
  fs::create_symlink(dir / "a.csv", dir / "link-in.csv");
  fs::create_symlink(outside / "secret.csv", dir / "link-out.csv");
  fs::create_directory_symlink(outside.path, dir / "linkdir-out");
  fs::create_directory_symlink(dir / "sub", dir / "linkdir-in");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  bindSocket(dir / "sock");
  // Starts with the FIFO and the socket; a device node, if one can be made, adds a third.
  int special = 2;
  // A device node needs CAP_MKNOD; where it is missing the case is skipped.
  if (mknod((dir / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) ++special;
  std::string deep = "d";
  for (int i = 0; i < 60; ++i) deep += "/d";
  dir.Write(deep + "/deep.txt", "x\n");

  const int fds = openFds();
  WalkResult w = Walk(Context::Background(), dir.path, Limits{.MaxFileBytes = 100}, {});
  EXPECT_EQ(openFds(), fds);
  EXPECT_EQ(relatives(w), ".GIT/z.csv:csv a.csv:csv b.jsonl:jsonl " + deep + "/deep.txt:text exact.txt:text "
                          "p.parquet:parquet sub/a-b.json:json sub/c.txt:text");
  // The four symlinks are two to files and two to folders, and none is followed even when its
  // target lies inside the root. The 2 added to special stands for .git and sub/.svn, each counted
  // once as a folder, whatever it holds.
  Skipped want{{"symlink", 4},      {"special", 2 + special}, {"too_large", 1},
               {"unsupported_type", 1}, {"binary", 1},       {"unreadable", 2}};
  EXPECT_EQ(w.skipped, want);
  for (const File& f : w.files) {
    EXPECT_EQ(f.Path, dir.path + "/" + f.Relative);
    EXPECT_EQ(f.Bytes, static_cast<int64_t>(fs::file_size(f.Path)));
  }
  // The JSON form carries no path.
  EXPECT_EQ(json::Write(w.files[1]), R"({"Kind":"csv","Bytes":8})");
}

// Limits left at zero are replaced by Walk's defaults, so these cases depend on the root alone.
TEST(Walk, Roots) {
  TempDir dir;
  std::string file = dir.Write("one.csv", "a,b\n1,2\n");
  // A root that is a regular file.
  WalkResult w = Walk(Context::Background(), dir.path + "//./one.csv", {}, {});
  ASSERT_EQ(w.files.size(), 1u);
  // A root that is a file has no path below itself, so Relative is "." and joining it to the root
  // gives the cleaned root, without the "//./" passed in.
  EXPECT_EQ(w.files[0].Relative, ".");
  EXPECT_EQ(w.files[0].Path, file);
  EXPECT_TRUE(w.skipped.empty());
  // A root that does not exist.
  w = Walk(Context::Background(), dir / "missing", {}, {});
  EXPECT_TRUE(w.files.empty());
  EXPECT_EQ(w.skipped, (Skipped{{"unreadable", 1}}));
  // A root behind a link anywhere in its path.
  dir.Write("real/x.csv", "a,b\n1,2\n");
  fs::create_directory_symlink(dir / "real", dir / "alias");
  w = Walk(Context::Background(), dir / "alias", {}, {});
  EXPECT_EQ(w.skipped, (Skipped{{"symlink", 1}}));
  // Here the link is a middle component and x.csv is a regular file, so checking the last
  // component alone would miss it.
  w = Walk(Context::Background(), dir / "alias/x.csv", {}, {});
  EXPECT_EQ(w.skipped, (Skipped{{"symlink", 1}}));
  EXPECT_TRUE(w.files.empty());
  // A relative root keeps its form in Path.
  std::string cwd = fs::current_path();
  fs::current_path(dir.path);
  w = Walk(Context::Background(), "real", {}, {});
  // Restored before the assertions, because a failed ASSERT leaves the test at once and the
  // process would stay in a folder that TempDir deletes.
  fs::current_path(cwd);
  ASSERT_EQ(w.files.size(), 1u);
  EXPECT_EQ(w.files[0].Path, "real/x.csv");
  EXPECT_EQ(w.files[0].Relative, "x.csv");
}

TEST(Walk, Limits) {
  TempDir dir;
  for (const char* n : {"e.txt", "a.txt", "d.txt", "c.txt", "b.txt"}) dir.Write(n, "x\n");
  fs::create_symlink(dir / "a.txt", dir / "0link");  // links do not count toward MaxFiles
  // In name order 0link is skipped uncounted, a.txt and b.txt use up the limit of 2, and c, d and
  // e are each counted under "limit": the walk goes on after the limit is reached.
  WalkResult w = Walk(Context::Background(), dir.path, Limits{.MaxFiles = 2}, {});
  EXPECT_EQ(relatives(w), "a.txt:text b.txt:text");
  EXPECT_EQ(w.skipped, (Skipped{{"limit", 3}, {"symlink", 1}}));
  // A FIFO is examined, so it counts toward the limit.
  ASSERT_EQ(mkfifo((dir / "0fifo").c_str(), 0600), 0);
  // Now 0fifo is examined first and a.txt second, which leaves b, c, d and e over the limit.
  w = Walk(Context::Background(), dir.path, Limits{.MaxFiles = 2}, {});
  EXPECT_EQ(relatives(w), "a.txt:text");
  EXPECT_EQ(w.skipped, (Skipped{{"limit", 4}, {"special", 1}, {"symlink", 1}}));
}

TEST(Walk, Cancelled) {
  TempDir dir;
  dir.Write("a.txt", "x\n");
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  WalkResult w = Walk(ctx, dir.path, {}, {});
  EXPECT_TRUE(w.files.empty());
  // The cancellation is noticed before the root is opened and is recorded once, not per entry.
  EXPECT_EQ(w.skipped, (Skipped{{"limit", 1}}));
}

// A chain of 200 folders, with a file after the subfolder (in name order)
// every tenth level and a .git folder at level 150: every file is found in
// walk order, under a descriptor limit far below the depth, and no
// descriptor stays open. A walk that recursed holding a folder per level
// would fail to open the deep folders here (and at some depth overflow the
// stack).
TEST(Walk, DeepChainWithBoundedDescriptors) {
  TempDir dir;
  std::string rel, expected;
  std::vector<std::string> want;
  for (int level = 1; level <= 200; ++level) {
    rel += level == 1 ? "d" : "/d";
    // Levels 10, 20 and so on to 200 give 20 files. Each f.txt sorts after its sibling folder d,
    // so the walk must come back to a folder after finishing everything below it.
    if (level % 10 == 0) want.push_back(rel + "/f.txt");
    if (level == 150) dir.Write(rel + "/.git/g.txt", "x\n");
  }
  dir.Mkdir(rel);
  for (const std::string& f : want) dir.Write(f, "x\n");
  // Write returns the full path; cutting the root and its slash leaves the relative form that Walk
  // reports.
  want.push_back(dir.Write("z.txt", "x\n").substr(dir.path.size() + 1));
  std::sort(want.begin(), want.end());
  for (const std::string& f : want) expected += (expected.empty() ? "" : " ") + f + ":text";

  const int fds = openFds();
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  struct rlimit tight = old;
  // Leaves about 64 free descriptors for a chain of 200 folders, so holding one per level would
  // run out.
  tight.rlim_cur = static_cast<rlim_t>(fds + 64);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  WalkResult w = Walk(Context::Background(), dir.path, {}, {});
  // Raised again before the checks, which open descriptors themselves through openFds.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_EQ(relatives(w), expected);
  EXPECT_EQ(w.skipped, (Skipped{{"special", 1}}));
  EXPECT_EQ(openFds(), fds);
}

TEST(Walk, UnreadableFolder) {
  // Root ignores permission bits, so a mode-000 folder is readable to it.
  if (geteuid() == 0) GTEST_SKIP() << "permission bits do not bind root";
  TempDir dir;
  dir.Write("a.txt", "x\n");
  dir.Write("locked/b.txt", "x\n");
  ASSERT_EQ(chmod((dir / "locked").c_str(), 0), 0);
  WalkResult w = Walk(Context::Background(), dir.path, {}, {});
  // Gives the mode back before the checks, so that TempDir can empty and remove the folder even if
  // one of them fails.
  chmod((dir / "locked").c_str(), 0700);
  EXPECT_EQ(relatives(w), "a.txt:text");
  EXPECT_EQ(w.skipped, (Skipped{{"unreadable", 1}}));
}

TEST(HardenedOpen, RefusesLinksAndNonRegular) {
  TempDir dir;
  std::string f = dir.Write("sub/f.csv", "a\n");
  fs::create_directory_symlink(dir / "sub", dir / "via");
  fs::create_symlink(f, dir / "link.csv");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  const int fds = openFds();
  struct {
    const char* reason;
    std::string path;
    // Null means the open must succeed.
    const ErrorCode* err;
  } cases[] = {
      {"a regular file", f, nullptr},
      {"a link as the last component", dir / "link.csv", &kErrUnsafePath},
      {"a link as an ancestor", dir / "via/f.csv", &kErrUnsafePath},
      {"a FIFO is never opened", dir / "fifo", &kErrUnsafePath},
      {"a file as an ancestor", f + "/x", &kErrUnsafePath},
      {"a folder is not a regular file", dir / "sub", &kErrNotRegular},
      {"missing", dir / "nope", &kErrNotExist},
      {"a NUL in the path", dir.path + std::string("/sub\0/f.csv", 11), &kErrSystem},
  };
  for (const auto& c : cases) {
    auto r = OpenRegular(c.path);
    if (c.err == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.reason;
    } else {
      ASSERT_FALSE(r.has_value()) << c.reason;
      EXPECT_TRUE(r.error().Is(*c.err)) << c.reason << ": " << r.error().text();
      // The error text must not reveal where the file lies.
      EXPECT_EQ(r.error().text().find(dir.path), std::string::npos) << c.reason;
    }
  }
  EXPECT_EQ(openFds(), fds);
}

// The opener wraps the real openComponent and swaps the folder just before it runs, so `info`
// still describes the old one.
TEST(HardenedOpen, PathChangedDuringOpen) {
  TempDir dir;
  dir.Write("sub/f.csv", "a\n");
  dir.Write("other/f.csv", "b\n");
  const int fds = openFds();
  // Between inspection and open, the parent folder is replaced by another
  // folder, or by a link.
  for (bool link : {false, true}) {
    bool swapped = false;
    auto opener = [&](int parent, const std::string& name, const struct stat& info, bool last) {
      if (name == "sub" && !swapped) {
        swapped = true;
        fs::rename(dir / "sub", dir / "sub-old");
        if (link) {
          fs::create_directory_symlink(dir / "other", dir / "sub");
        } else {
          fs::rename(dir / "other", dir / "sub");
        }
      }
      return detail::openComponent(parent, name, info, last);
    };
    auto r = detail::openCheckedPath(dir / "sub/f.csv", opener);
    ASSERT_FALSE(r.has_value()) << link;
    if (link) {
      EXPECT_TRUE(r.error().Is(kErrSystem)) << r.error().text();  // O_NOFOLLOW: ELOOP
    } else {
      // The replacement is a genuine folder and opens without trouble; only comparing its identity
      // with the inspected one exposes the swap.
      EXPECT_TRUE(r.error().Is(kErrPathChanged)) << r.error().text();
    }
    EXPECT_EQ(openFds(), fds);
    // Restore the tree.
    if (link) {
      fs::remove(dir / "sub");
    } else {
      fs::rename(dir / "sub", dir / "other");
    }
    // The second round needs the original tree, and "sub" must be free before the old folder can
    // take its name back.
    fs::rename(dir / "sub-old", dir / "sub");
  }
}

// A ".." removes the component before it, is dropped at "/", and stays when nothing is left to
// remove: in "a/b/../../.." the first two cancel b and a, and the third remains.
TEST(Paths, Clean) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},         {"a/b", "a/b"},     {"a//b/", "a/b"},   {"./a/./b", "a/b"}, {"a/../b", "b"},
      {"../a", "../a"},  {"/../a", "/a"},    {"/", "/"},         {"a/..", "."},      {"//a", "/a"},
      {"a/b/../../..", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::cleanPath(c.in), c.want) << c.in;
  // This is the join that a root which is itself a file goes through.
  EXPECT_EQ(detail::joinPath("/r/", "."), "/r");
  EXPECT_EQ(detail::joinPath("r", "x/y"), "r/x/y");
}

}  // namespace
}  // namespace vemra::inventory
