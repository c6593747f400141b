#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files/files.h"
#include "base/files/tempdir_test.h"

namespace vemra::files {
namespace {

constexpr uint32_t kNobody = 65534;

using PrivateFilesTest = testing::TempDirTest;

TEST(PrivateRules, OwnerOnlyAndTrustedFolder) {
  const uint32_t me = 1000;
  struct Case {
    uint32_t uid;
    uint32_t mode;
    bool folder;
    bool want;
    const char* why;
  } owner_only[] = {
      {me, S_IFREG | 0600, false, true, "the created file"},
      {me, S_IFREG | 0400, false, true, "read-only for the owner is still owner-only"},
      {me, S_IFREG | 0640, false, false, "group may read"},
      {me, S_IFREG | 0604, false, false, "others may read"},
      {me, S_IFREG | 0601, false, false, "others may execute"},
      {0, S_IFREG | 0600, false, false, "owned by root, not by us"},
      {kNobody, S_IFREG | 0600, false, false, "owned by another user"},
      {me, S_IFDIR | 0700, false, false, "a folder where a file is expected"},
      {me, S_IFIFO | 0600, false, false, "a FIFO is no regular file"},
      {me, S_IFDIR | 0700, true, true, "the created folder"},
      {me, S_IFDIR | 0710, true, false, "group may traverse"},
      {me, S_IFREG | 0600, true, false, "a file where a folder is expected"},
  };
  for (const Case& c : owner_only) EXPECT_EQ(OwnerOnly(c.uid, c.mode, me, c.folder), c.want) << c.why;

  Case trusted[] = {
      {me, S_IFDIR | 0755, true, true, "ours, others may read and traverse"},
      {0, S_IFDIR | 0755, true, true, "root's"},
      {0, S_IFDIR | 01777, true, true, "root-owned sticky, like /tmp"},
      {me, S_IFDIR | 01777, true, false, "sticky but ours: only a root-owned one is trusted"},
      {0, S_IFDIR | 0777, true, false, "root-owned, writable by others, not sticky"},
      {me, S_IFDIR | 0775, true, false, "group may add, rename and remove"},
      {me, S_IFDIR | 0757, true, false, "others may add, rename and remove"},
      {kNobody, S_IFDIR | 0755, true, false, "another ordinary user's"},
      {me, S_IFREG | 0755, true, false, "no folder"},
  };
  for (const Case& c : trusted) EXPECT_EQ(TrustedFolder(c.uid, c.mode, me), c.want) << c.why;
}

TEST(PrivateRules, NetworkFileSystemsAreNotLocal) {
  EXPECT_FALSE(LocalFileSystem(0x6969));      // NFS
  EXPECT_FALSE(LocalFileSystem(0xFF534D42));  // CIFS
  EXPECT_FALSE(LocalFileSystem(0xFE534D42));  // SMB2
  EXPECT_FALSE(LocalFileSystem(0x517B));      // SMB
  EXPECT_TRUE(LocalFileSystem(0xEF53));       // ext4
  EXPECT_TRUE(LocalFileSystem(0x01021994));   // tmpfs
}

TEST(PrivateRules, AbsolutePath) {
  char* cwd = ::getcwd(nullptr, 0);
  std::string here = cwd;
  ::free(cwd);
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"/a/b", "/a/b"},
      {"//a//b/", "/a/b"},
      {"/a/./b/../c", "/a/c"},
      {"/../x", "/x"},  // ".." stops at the root
      {"/", "/"},
      {"k.json", here + "/k.json"},
      {"./d/../k.json", here + "/k.json"},
  };
  for (const Case& c : cases) {
    auto got = AbsolutePath(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  EXPECT_TRUE(!AbsolutePath("") && AbsolutePath("").error().Is(kErrAmbiguousPath));
  EXPECT_TRUE(AbsolutePath(std::string("a\0b", 3)).error().Is(kErrAmbiguousPath));
  EXPECT_TRUE(OpenParent("/").error().Is(kErrAmbiguousPath));  // "/" names no object
}

TEST_F(PrivateFilesTest, CreateWriteReadRoundTrip) {
  mode_t old = ::umask(0277);  // a umask that would strip the owner's bits
  ASSERT_TRUE(WritePrivateFile(Path("f"), "secret bytes"));
  ::umask(old);
  EXPECT_EQ(Mode("f"), 0600u);
  auto got = ReadPrivateFile(Path("f"), 12);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "secret bytes");

  // Exclusive: an existing name, and a dangling link, are never reused.
  auto again = CreatePrivateFile(Path("f"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kErrExist));
  ASSERT_EQ(::symlink("/nonexistent-target", Path("dangling").c_str()), 0);
  EXPECT_TRUE(CreatePrivateFile(Path("dangling")).error().Is(kErrExist));
  EXPECT_FALSE(std::filesystem::exists("/nonexistent-target"));
}

TEST_F(PrivateFilesTest, ReadSizeLimit) {
  MakeFile("f", std::string(100, 'x'));
  EXPECT_TRUE(ReadPrivateFile(Path("f"), 100));  // exactly the limit is read
  auto over = ReadPrivateFile(Path("f"), 99);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(kErrFileSize));
  MakeFile("empty", "");
  auto empty = ReadPrivateFile(Path("empty"), 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

TEST_F(PrivateFilesTest, OpenRefusals) {
  const bool root = ::geteuid() == 0;
  MakeFile("outside", "x");
  MakeDir("ok");
  MakeFile("ok/f", "x");
  ASSERT_EQ(::symlink(Path("outside").c_str(), Path("ok/link").c_str()), 0);
  ASSERT_EQ(::symlink(Path("ok").c_str(), Path("dirlink").c_str()), 0);
  MakeFile("ok/group", "x", 0640);
  MakeFile("ok/other", "x", 0604);
  ASSERT_EQ(::mkfifo(Path("ok/fifo").c_str(), 0600), 0);
  MakeDir("ok/folder");
  MakeDir("open", 0777);
  MakeFile("open/f", "x");
  MakeDir("group", 0770);
  MakeFile("group/f", "x");
  MakeFile("notdir", "x");
  MakeDir("foreign", 0755);
  MakeFile("foreign/f", "x");
  MakeFile("ok/foreign", "x");
  if (root) {
    ASSERT_EQ(::chown(Path("foreign").c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown(Path("ok/foreign").c_str(), kNobody, kNobody), 0);
  }

  struct Case {
    std::string rel;
    const ErrorCode* want;
    bool ancestor;
    bool needs_root;
    const char* why;
  } cases[] = {
      {"ok/f", nullptr, false, false, "a private file in a private folder"},
      {"ok/link", &kErrPathType, false, false, "the file is a symbolic link"},
      {"dirlink/f", nullptr, false, false, "an ancestor is our own link in a trusted folder"},
      {"ok/group", &kErrNotPrivate, false, false, "mode 0640"},
      {"ok/other", &kErrNotPrivate, false, false, "mode 0604"},
      {"ok/fifo", &kErrNotPrivate, false, false, "a FIFO must be refused, not block"},
      {"ok/folder", &kErrPathType, false, false, "a folder where the file should be"},
      {"open/f", &kErrUntrustedParent, true, false, "an ancestor writable by others, not sticky"},
      {"group/f", &kErrUntrustedParent, true, false, "an ancestor writable by its group"},
      {"notdir/f", &kErrPathType, true, false, "an ancestor that is a file"},
      {"ok/missing", &kErrNotExist, false, false, "absence is told apart"},
      {"missing/f", &kErrNotExist, false, false, "a missing ancestor too"},
      {"foreign/f", &kErrUntrustedParent, true, true, "an ancestor owned by another user"},
      {"ok/foreign", &kErrNotPrivate, false, true, "a file owned by another user"},
  };
  for (const Case& c : cases) {
    if (c.needs_root && !root) continue;
    auto fd = OpenPrivateFile(Path(c.rel));
    auto bytes = ReadPrivateFile(Path(c.rel), 10);
    if (c.want == nullptr) {
      EXPECT_TRUE(fd && bytes) << c.why;
      continue;
    }
    ASSERT_FALSE(fd) << c.why;
    ASSERT_FALSE(bytes) << c.why;
    EXPECT_TRUE(fd.error().Is(*c.want)) << c.why << ": " << fd.error().text();
    EXPECT_EQ(fd.error().Is(kErrAncestor), c.ancestor) << c.why;
    EXPECT_EQ(bytes.error().text(), fd.error().text()) << c.why;
    // No error text carries the path.
    EXPECT_EQ(fd.error().text().find(root_), std::string::npos) << c.why;
  }

  // A root-owned sticky folder writable by all, like /tmp, is trusted; as
  // root our own sticky folder is root-owned and so stands in for it.
  if (root) {
    MakeDir("sticky", 01777);
    MakeFile("sticky/f", "x");
    EXPECT_TRUE(ReadPrivateFile(Path("sticky/f"), 10));
  }
}

// An input others may read: only the object is judged, and it is never a
// link, a folder or a special file.
TEST_F(PrivateFilesTest, OpenRegularFile) {
  MakeDir("open", 0777);
  MakeFile("open/shared", "x", 0644);
  MakeFile("outside", "x");
  ASSERT_EQ(::symlink(Path("outside").c_str(), Path("open/link").c_str()), 0);
  ASSERT_EQ(::mkfifo(Path("open/fifo").c_str(), 0644), 0);
  struct Case {
    std::string rel;
    const ErrorCode* want;
    const char* why;
  } cases[] = {
      {"open/shared", nullptr, "readable by all, in a folder writable by all"},
      {"open/link", &kErrPathType, "a symbolic link"},
      {"open", &kErrPathType, "a folder"},
      {"open/fifo", &kErrNotPrivate, "a FIFO is refused without blocking"},
      {"open/missing", &kErrNotExist, "absence is told apart"},
  };
  for (const Case& c : cases) {
    auto fd = OpenRegularFile(Path(c.rel));
    if (c.want == nullptr) {
      ASSERT_TRUE(fd) << c.why;
      char byte = 0;
      EXPECT_EQ(::read(fd->get(), &byte, 1), 1) << c.why;
      continue;
    }
    ASSERT_FALSE(fd) << c.why;
    EXPECT_TRUE(fd.error().Is(*c.want)) << c.why << ": " << fd.error().text();
  }
  EXPECT_FALSE(OpenRegularFile(""));
}

TEST_F(PrivateFilesTest, PrivateFolders) {
  MakeDir("d");
  MakeDir("wide", 0750);
  MakeFile("file", "x");
  ASSERT_EQ(::symlink(Path("d").c_str(), Path("link").c_str()), 0);
  EXPECT_TRUE(OpenPrivateDir(Path("d")));
  EXPECT_TRUE(OpenPrivateDir(Path("wide")).error().Is(kErrNotPrivate));
  EXPECT_TRUE(OpenPrivateDir(Path("file")).error().Is(kErrPathType));
  EXPECT_TRUE(OpenPrivateDir(Path("link")));  // our own link to it, in a trusted folder

  mode_t old = ::umask(0277);
  auto made = CreatePrivateDir(Path("new"));
  ::umask(old);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(Mode("new"), 0700u);
  // The returned folder takes descriptor-relative work.
  ASSERT_TRUE(WritePrivateFileAt(made->get(), "inside", "abc"));
  EXPECT_EQ(Content("new/inside"), "abc");
  EXPECT_TRUE(CreatePrivateDir(Path("new")).error().Is(kErrExist));

  for (const char* bad : {"", ".", "..", "a/b"}) {
    EXPECT_TRUE(CreatePrivateFileAt(made->get(), bad).error().Is(kErrAmbiguousPath)) << bad;
    EXPECT_TRUE(OpenPrivateDirAt(made->get(), bad).error().Is(kErrAmbiguousPath)) << bad;
  }
  // The way back up: the folder above, judged as any private folder.
  ASSERT_TRUE(CreatePrivateDirAt(made->get(), "sub"));
  auto sub = OpenPrivateDirAt(made->get(), "sub");
  ASSERT_TRUE(sub);
  auto above = OpenPrivateDirAbove(sub->get());
  ASSERT_TRUE(above) << above.error().text();
  EXPECT_TRUE(WritePrivateFileAt(above->get(), "beside", "x"));
  EXPECT_EQ(Content("new/beside"), "x");
  ASSERT_EQ(::mkdir(Path("wide/sub").c_str(), 0700), 0);
  UniqueFd wideSub(::open(Path("wide/sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(wideSub.valid());
  EXPECT_TRUE(OpenPrivateDirAbove(wideSub.get()).error().Is(kErrNotPrivate)) << "a folder open to others above";
}

TEST_F(PrivateFilesTest, MakePrivateDirs) {
  MakeDir("shared", 0755);  // an existing trusted folder is left as it is
  ASSERT_TRUE(MakePrivateDirs(Path("shared/a/b/c")));
  EXPECT_EQ(Mode("shared"), 0755u);
  EXPECT_EQ(Mode("shared/a"), 0700u);
  EXPECT_EQ(Mode("shared/a/b/c"), 0700u);
  EXPECT_TRUE(MakePrivateDirs(Path("shared/a/b/c")));  // all there already

  MakeDir("open", 0777);
  auto refused = MakePrivateDirs(Path("open/x"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kErrUntrustedParent));
  EXPECT_FALSE(std::filesystem::exists(Path("open/x")));

  // A trusted link is followed, and the folders are made where it leads.
  ASSERT_EQ(::symlink(Path("shared").c_str(), Path("link").c_str()), 0);
  ASSERT_TRUE(MakePrivateDirs(Path("link/y")));
  EXPECT_EQ(Mode("shared/y"), 0700u);
  ASSERT_EQ(::symlink(Path("open").c_str(), Path("openlink").c_str()), 0);
  EXPECT_TRUE(MakePrivateDirs(Path("openlink/z")).error().Is(kErrUntrustedParent));
  EXPECT_FALSE(std::filesystem::exists(Path("open/z")));
}

// A link among the folders of a private path is followed only when nobody
// but the user and root can change it, and every folder it leads through is
// judged as any other.
TEST_F(PrivateFilesTest, TrustedLinksAreFollowedOthersRefused) {
  const bool root = ::geteuid() == 0;
  MakeDir("real");
  MakeDir("real/sub");
  MakeFile("real/sub/f", "x");
  MakeDir("open", 0777);
  MakeDir("open/sub");
  MakeFile("open/sub/f", "x");
  MakeDir("group", 0770);
  const auto link = [this](const std::string& target, const std::string& at) {
    ASSERT_EQ(::symlink(target.c_str(), Path(at).c_str()), 0);
  };
  link(Path("real"), "abs");
  link("real/sub", "rel");
  link("../real", "real/up");              // ".." taken from where the link stands
  link(Path("abs"), "chain");              // a link to a link
  link(Path("open/sub"), "toopen");        // leads through a folder others may write
  link(Path("real"), "open/planted");      // stands in a folder others may write
  link(Path("real"), "group/planted");
  link(Path("loop2"), "loop1");
  link(Path("loop1"), "loop2");
  link(Path("gone"), "dangling");
  link(Path("real"), "foreign");
  if (root) {
    ASSERT_EQ(::lchown(Path("foreign").c_str(), kNobody, kNobody), 0);
  }
  // Targets that climb through another link: ".." is taken where that link
  // led (z), as the system takes it, never by the target's spelling (x/y).
  MakeDir("x");
  MakeDir("x/y");
  MakeFile("x/y/f", "x/y");
  MakeDir("z");
  MakeDir("z/w");
  MakeDir("z/y");
  MakeFile("z/y/f", "z/y");
  MakeDir("open/w");
  MakeDir("open/y");
  MakeFile("open/y/f", "open/y");
  link(Path("z/w"), "x/sub");
  link(Path("x/sub/../y"), "climb");
  link("sub/../y", "x/rclimb");                   // relative
  link(Path("climb"), "chainclimb");              // a link to a climbing link
  link(Path("x/sub/../../x/sub/../y"), "twice");  // through links twice
  link(Path("x/sub/.."), "up");                   // ending in ".."
  link(Path("open/w"), "x/osub");
  link(Path("x/osub/../y"), "oclimb");            // by its spelling x/y, really open/y

  struct Case {
    std::string rel;
    const ErrorCode* want;  // nullptr: the file that realpath names is read
    bool others;            // refused as something another user could change
    bool needs_root;
    const char* why;
  } cases[] = {
      {"abs/sub/f", nullptr, false, false, "our own link, absolute target"},
      {"rel/f", nullptr, false, false, "our own link, relative target"},
      {"real/up/sub/f", nullptr, false, false, "a relative target climbing from the link's folder"},
      {"chain/sub/f", nullptr, false, false, "a link to a link"},
      {"climb/f", nullptr, false, false, "a target climbing through a link"},
      {"x/rclimb/f", nullptr, false, false, "a relative target climbing through a link"},
      {"chainclimb/f", nullptr, false, false, "a link to a target climbing through a link"},
      {"twice/f", nullptr, false, false, "a target climbing through links twice"},
      {"up/y/f", nullptr, false, false, "a target ending in a climb through a link"},
      {"oclimb/f", &kErrUntrustedParent, true, false, "a climb through a link into a folder others may write"},
      {"toopen/f", &kErrUntrustedParent, true, false, "the target lies in a folder others may write"},
      {"open/planted/sub/f", &kErrUntrustedParent, true, false, "the link's folder may be written by others"},
      {"group/planted/sub/f", &kErrUntrustedParent, true, false, "the link's folder may be written by its group"},
      {"loop1/f", &kErrSystem, false, false, "links in a loop end"},
      {"dangling/f", &kErrNotExist, false, false, "a link to nothing"},
      {"foreign/sub/f", &kErrPathType, true, true, "a link another user owns"},
  };
  for (const Case& c : cases) {
    if (c.needs_root && !root) continue;
    auto bytes = ReadPrivateFile(Path(c.rel), 10);
    if (c.want == nullptr) {
      ASSERT_TRUE(bytes) << c.why << ": " << bytes.error().text();
      EXPECT_EQ(*bytes, Content(std::filesystem::canonical(Path(c.rel)).string().substr(root_.size() + 1))) << c.why;
      continue;
    }
    ASSERT_FALSE(bytes) << c.why;
    EXPECT_TRUE(bytes.error().Is(*c.want)) << c.why << ": " << bytes.error().text();
    EXPECT_EQ(bytes.error().Is(kErrOthersCanChange), c.others) << c.why;
    EXPECT_EQ(bytes.error().text().find(root_), std::string::npos) << c.why;
  }

  // The resolved folder, a link at the end followed too; a file's own link
  // never is.
  auto resolved = TrustedFolderPath(Path("chain/sub"));
  ASSERT_TRUE(resolved) << resolved.error().text();
  EXPECT_EQ(*resolved, Path("real/sub"));
  EXPECT_EQ(*TrustedFolderPath(Path("rel")), Path("real/sub"));
  EXPECT_TRUE(TrustedFolderPath(Path("toopen")).error().Is(kErrUntrustedParent));
  link(Path("real/sub/f"), "real/flink");
  EXPECT_TRUE(ReadPrivateFile(Path("real/flink"), 10).error().Is(kErrPathType));
  ASSERT_TRUE(PublishPrivateFile(Path("rel/new"), "y"));
  EXPECT_EQ(Content("real/sub/new"), "y");

  // Every caller of the walk reaches the folder realpath names through a
  // climbing link, and none holds or makes anything where the link refused
  // was meant to lead.
  EXPECT_EQ(*TrustedFolderPath(Path("climb")), Path("z/y"));
  EXPECT_EQ(*TrustedFolderPath(Path("up")), Path("z"));
  ASSERT_TRUE(PublishPrivateFile(Path("climb/new"), "c"));
  EXPECT_EQ(Content("z/y/new"), "c");
  ASSERT_TRUE(MakePrivateDirs(Path("x/rclimb/made/deeper")));
  EXPECT_TRUE(std::filesystem::is_directory(Path("z/y/made/deeper")));
  EXPECT_EQ(Names("x/y"), (std::set<std::string>{"f"}));
  const auto same = [](int fd, const std::string& path) {
    struct stat a, b;
    return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  };
  auto opened = OpenPrivateDir(Path("twice"));
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_TRUE(same(opened->get(), Path("z/y")));
  auto held = HoldFolder(Path("chainclimb"));
  ASSERT_TRUE(held) << held.error().text();
  EXPECT_TRUE(same(held->get(), Path("z/y")));
  for (const char* refused : {"open/planted/sub", "oclimb"}) {
    auto hold = HoldFolder(Path(refused));
    ASSERT_FALSE(hold) << refused;
    EXPECT_TRUE(hold.error().Is(kErrOthersCanChange)) << refused << ": " << hold.error().text();
  }
  EXPECT_TRUE(MakePrivateDirs(Path("oclimb/made")).error().Is(kErrUntrustedParent));
  EXPECT_FALSE(std::filesystem::exists(Path("open/y/made")));
  EXPECT_FALSE(std::filesystem::exists(Path("x/y/made")));
}

TEST_F(PrivateFilesTest, PublishReplacesAtomicallyAndLeavesNoTemp) {
  MakeFile("target", "old");
  ASSERT_TRUE(PublishPrivateFile(Path("target"), "new content"));
  EXPECT_EQ(Content("target"), "new content");
  EXPECT_EQ(Mode("target"), 0600u);
  EXPECT_EQ(Names(""), (std::set<std::string>{"target"}));

  // Without replace an existing target stays and the error says so.
  auto kept = PublishPrivateFile(Path("target"), "other", {.replace = false});
  ASSERT_FALSE(kept);
  EXPECT_TRUE(kept.error().Is(kErrExist));
  EXPECT_EQ(Content("target"), "new content");
  ASSERT_TRUE(PublishPrivateFile(Path("fresh"), "linked", {.replace = false}));
  EXPECT_EQ(Content("fresh"), "linked");
  EXPECT_EQ(Names(""), (std::set<std::string>{"target", "fresh"}));

  // A rename that fails (a folder at the target) leaves it and no temp.
  MakeDir("dir");
  MakeFile("dir/keep", "x");
  EXPECT_FALSE(PublishPrivateFile(Path("dir"), "x"));
  EXPECT_EQ(Names("dir"), (std::set<std::string>{"keep"}));
  EXPECT_EQ(Names(""), (std::set<std::string>{"target", "fresh", "dir"}));

  // A refused folder writes nothing at all.
  MakeDir("open", 0777);
  EXPECT_TRUE(PublishPrivateFile(Path("open/t"), "x").error().Is(kErrUntrustedParent));
  EXPECT_TRUE(Names("open").empty());
}

TEST_F(PrivateFilesTest, PublishTriesTenTemporaryNames) {
  const std::string same(16, '\x01');
  const std::string taken = ".vemra-qx-key-" + HexEncode(same);
  MakeFile(taken, "someone else's");
  // Held, as a publication running in another process holds its file.
  UniqueFd holder(::open(Path(taken).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
  std::string nine_then_fresh;
  for (int i = 0; i < 9; ++i) nine_then_fresh += same;
  nine_then_fresh += std::string(16, '\x02');
  ASSERT_TRUE(PublishPrivateFile(Path("t"), "v", {.entropy = FixedEntropy(nine_then_fresh)}));
  EXPECT_EQ(Content("t"), "v");
  EXPECT_EQ(Content(taken), "someone else's");

  std::string ten;
  for (int i = 0; i < 10; ++i) ten += same;
  auto refused = PublishPrivateFile(Path("u"), "v", {.entropy = FixedEntropy(ten)});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kErrTempCollision));
  EXPECT_EQ(Names(""), (std::set<std::string>{taken, "t"}));
}

TEST_F(PrivateFilesTest, RemoveTreeNeverFollowsLinks) {
  MakeDir("keep");
  MakeFile("keep/file", "x");
  MakeDir("out");
  MakeDir("out/a");
  MakeDir("out/a/b");
  MakeFile("out/a/b/f", "x");
  MakeFile("out/g", "x", 0644);
  ASSERT_EQ(::symlink(Path("keep").c_str(), Path("out/dirlink").c_str()), 0);
  ASSERT_EQ(::symlink(Path("keep/file").c_str(), Path("out/a/filelink").c_str()), 0);
  ASSERT_EQ(::mkfifo(Path("out/fifo").c_str(), 0600), 0);
  ASSERT_TRUE(RemoveTree(Path("out")));
  EXPECT_FALSE(std::filesystem::exists(Path("out")));
  EXPECT_EQ(Content("keep/file"), "x");

  ASSERT_EQ(::symlink(Path("keep").c_str(), Path("link").c_str()), 0);
  EXPECT_TRUE(RemoveTree(Path("link")).error().Is(kErrPathType));
  EXPECT_TRUE(RemoveTree(Path("keep/file")).error().Is(kErrPathType));
  EXPECT_TRUE(std::filesystem::exists(Path("keep/file")));
}

// Sets the named-temporary seam for one test and restores it after.
class NamedTempFallback {
 public:
  NamedTempFallback() { testing::ForceNamedTempFiles(true); }
  ~NamedTempFallback() { testing::ForceNamedTempFiles(false); }
};

// What the folder holds at each step of a publication, with and without the
// unnamed file: only the named fallback ever shows the bytes under a second
// name, and the target appears at "published" in both.
TEST_F(PrivateFilesTest, PublishStepsAndWhatEachLeavesOnDisk) {
  for (bool named : {false, true}) {
    std::optional<NamedTempFallback> fallback;
    if (named) fallback.emplace();
    const std::string target = named ? "named" : "unnamed";
    std::vector<std::string> seen;
    std::map<std::string, std::set<std::string>> names;
    ASSERT_TRUE(PublishPrivateFile(Path(target), "secret", {.replace = false, .step = [&](std::string_view s) -> Status {
                                     seen.emplace_back(s);
                                     names[std::string(s)] = Names("");
                                     return Ok();
                                   }}));
    EXPECT_EQ(seen, (std::vector<std::string>{"created", "written", "synced", "published", "durable"}));
    for (const char* before : {"created", "written", "synced"}) {
      std::set<std::string> others = names[before];
      others.erase("unnamed");
      if (named) {
        ASSERT_EQ(others.size(), 1u) << before;
        EXPECT_TRUE(others.begin()->starts_with(".vemra-qx-key-")) << before;
      } else {
        EXPECT_TRUE(others.empty()) << before << ": the bytes had a name before they were whole";
      }
    }
    EXPECT_TRUE(names["published"].count(target));
    EXPECT_EQ(Content(target), "secret");
    EXPECT_EQ(Mode(target), 0600u);
  }
  EXPECT_EQ(Names(""), (std::set<std::string>{"unnamed", "named"}));
}

// A step that fails stops publication there; the target exists exactly
// when "published" was reached, and no temporary name is left, on either
// path and for both replace modes.
TEST_F(PrivateFilesTest, PublishStoppedAtEveryStep) {
  static constexpr ErrorCode kStop{"stopped"};
  for (bool named : {false, true}) {
    std::optional<NamedTempFallback> fallback;
    if (named) fallback.emplace();
    for (bool replace : {false, true}) {
      for (std::string at : {"created", "written", "synced", "published", "durable"}) {
        std::string target = std::string(named ? "n-" : "u-") + (replace ? "r-" : "l-") + at;
        if (replace) MakeFile(target, "old");
        Status s = PublishPrivateFile(Path(target), "new", {.replace = replace, .step = [&](std::string_view step) {
                                        return step == at ? Status(Fail(kStop)) : Ok();
                                      }});
        ASSERT_FALSE(s) << target;
        EXPECT_TRUE(s.error().Is(kStop));
        bool published = at == "published" || at == "durable";
        if (published) {
          EXPECT_EQ(Content(target), "new") << target;
        } else if (replace) {
          EXPECT_EQ(Content(target), "old") << target;
        } else {
          EXPECT_FALSE(std::filesystem::exists(Path(target))) << target;
        }
        for (const std::string& n : Names("")) EXPECT_FALSE(n.starts_with(".vemra-qx-key-")) << target;
      }
    }
  }
}

TEST_F(PrivateFilesTest, OpenOrCreatePrivateFile) {
  auto made = OpenOrCreatePrivateFile(Path("partial"));
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(Mode("partial"), 0600u);
  ASSERT_TRUE(WriteAll(made->get(), "abc"));
  auto again = OpenOrCreatePrivateFile(Path("partial"));
  ASSERT_TRUE(again);
  EXPECT_EQ(Content("partial"), "abc") << "an existing file is kept as it is";

  struct Case {
    std::string name;
    ErrorCode const* want;
    const char* why;
  };
  MakeFile("shared", "x", 0644);
  ASSERT_EQ(::symlink(Path("partial").c_str(), Path("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  MakeDir("dir");
  const Case cases[] = {
      {"shared", &kErrNotPrivate, "readable by others"},
      {"link", &kErrPathType, "a link is never followed"},
      {"fifo", &kErrNotPrivate, "a FIFO is refused unopened"},
      {"dir", &kErrSystem, "a folder cannot be opened for writing"},
  };
  for (const Case& c : cases) {
    auto r = OpenOrCreatePrivateFile(Path(c.name));
    ASSERT_FALSE(r) << c.why;
    EXPECT_TRUE(r.error().Is(*c.want)) << c.why << ": " << r.error().text();
  }
}

// A lock is a file of its own or nothing: whatever else stands under its
// name is refused before any wait and left as it was, and a FIFO is not
// even opened (its reader would see the open and close of a writer).
TEST_F(PrivateFilesTest, HoldPrivateFileRefusesWhatIsInTheWay) {
  MakeFile("other", "keep me");
  MakeFile("shared", "", 0644);
  MakeFile("foreign", "");
  ASSERT_EQ(::chown(Path("foreign").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::link(Path("other").c_str(), Path("hard").c_str()), 0);
  ASSERT_EQ(::symlink(Path("other").c_str(), Path("link").c_str()), 0);
  ASSERT_EQ(::symlink(Path("none").c_str(), Path("dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  MakeDir("dir");
  const int reader = ::open(Path("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  struct Case {
    std::string name;
    ErrorCode const* want;
    const char* why;
  };
  const Case cases[] = {
      {"dir", &kErrPathType, "a folder"},
      {"link", &kErrPathType, "a link to a file of ours"},
      {"dangling", &kErrPathType, "a link to nothing: nothing is made at its target"},
      {"hard", &kErrNotPrivate, "a second name of another file"},
      {"foreign", &kErrNotPrivate, "another user's file"},
      {"shared", &kErrNotPrivate, "a file open to others"},
      {"fifo", &kErrNotPrivate, "a FIFO"},
  };
  for (const Case& c : cases) {
    bool waited = true;
    auto r = HoldPrivateFile(Path(c.name), &waited);
    ASSERT_FALSE(r) << c.why;
    EXPECT_TRUE(r.error().Is(*c.want)) << c.why << ": " << r.error().text();
    EXPECT_FALSE(waited) << c.why;
  }
  struct pollfd p {reader, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "no writer ever opened the FIFO";
  ::close(reader);
  EXPECT_EQ(Content("other"), "keep me");
  EXPECT_FALSE(std::filesystem::exists(Path("none")));
  EXPECT_EQ(Names(), (std::set<std::string>{"other", "shared", "foreign", "hard", "link", "dangling", "fifo", "dir"}));
}

// A run that waits for a lock another holds ends the wait on an interrupt
// that came before the wait began, and says it had to wait.
TEST_F(PrivateFilesTest, HoldPrivateFileWaitEndsOnAnEarlyInterrupt) {
  bool waited = true;
  auto held = HoldPrivateFile(Path("turn.lock"), &waited);
  ASSERT_TRUE(held) << held.error().text();
  EXPECT_FALSE(waited);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(60);  // a wait never ended fails the test instead of hanging the suite
    (void)InterruptContext();
    ::raise(SIGINT);
    bool w = false;
    auto again = HoldPrivateFile(Path("turn.lock"), &w);
    ::_exit(!again && again.error().Is(kErrCanceled) && w ? 3 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

TEST_F(PrivateFilesTest, RegularFilesOpenAndReadWithALimit) {
  MakeFile("file", "0123456789", 0644);
  MakeDir("dir");
  ASSERT_EQ(::symlink(Path("file").c_str(), Path("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  EXPECT_EQ(*ReadRegularFile(Path("file"), 10), "0123456789") << "exactly the limit; not judged owner-only";
  EXPECT_TRUE(ReadRegularFile(Path("file"), 9).error().Is(kErrFileSize)) << "one byte over";
  UniqueFd dir(::open(root_.c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(dir.valid());
  EXPECT_EQ(*ReadRegularFileAt(dir.get(), "file", 10), "0123456789");
  struct Case {
    std::string name;
    ErrorCode const* want;
    const char* why;
  } cases[] = {
      {"link", &kErrPathType, "a link at the name is not followed"},
      {"dir", &kErrPathType, "a folder"},
      {"fifo", &kErrNotPrivate, "a FIFO: refused at once, never waited on"},
      {"missing", &kErrNotExist, "no such file"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(ReadRegularFile(Path(c.name), 100).error().Is(*c.want)) << c.why;
    EXPECT_TRUE(OpenRegularFileAt(dir.get(), c.name).error().Is(*c.want)) << c.why;
  }
  EXPECT_TRUE(OpenRegularFileAt(dir.get(), "../file").error().Is(kErrAmbiguousPath));
  EXPECT_TRUE(OpenRegularFile("").error().Is(kErrAmbiguousPath));
}

TEST(WriteAll, WritesEverythingOrSaysWhy) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  UniqueFd r(p[0]), w(p[1]);
  // More than a pipe buffer, read meanwhile, so writes come back short.
  std::string big(1 << 20, 'x');
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(r.get(), buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_TRUE(WriteAll(w.get(), big));
  w.Reset();
  reader.join();
  EXPECT_EQ(got.size(), big.size());

  UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.valid());
  Status s = WriteAll(full.get(), "x");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(kErrSystem));
  EXPECT_EQ(s.error().text(), "write: No space left on device");
}


using WorkFolderTest = testing::TempDirTest;

TEST_F(WorkFolderTest, PrivateRandomNameRemovedWithItsContent) {
  std::string name;
  {
    auto work = WorkFolder::Create(root_, "risk-", FixedEntropy(std::string(8, '\x01')));
    ASSERT_TRUE(work) << work.error().text();
    name = work->name();
    EXPECT_EQ(name, "risk-0101010101010101");
    EXPECT_EQ(Mode(name), 0700u);
    ASSERT_TRUE(CreatePrivateDirAt(work->fd(), "classes"));
    ASSERT_TRUE(WritePrivateFileAt(work->fd(), "run-1", "x\n"));
  }
  EXPECT_TRUE(Names().empty());
}

TEST_F(WorkFolderTest, TakenNameDrawsAgain) {
  // The name is held, as a running process holds its work folder.
  MakeDir("organize-0000000000000000");
  UniqueFd holder(::open(Path("organize-0000000000000000").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
  auto work = WorkFolder::Create(root_, "organize-", FixedEntropy(std::string(8, '\0') + std::string(8, '\xff')));
  ASSERT_TRUE(work) << work.error().text();
  EXPECT_EQ(work->name(), "organize-ffffffffffffffff");
}

TEST_F(WorkFolderTest, MissingParentIsRefused) {
  auto work = WorkFolder::Create(Path("absent"), "risk-");
  ASSERT_FALSE(work);
  EXPECT_TRUE(work.error().Is(kErrNotExist)) << work.error().text();
}

TEST_F(WorkFolderTest, PublishedUnderItsNameWhole) {
  MakeDir("taken");
  {
    auto work = WorkFolder::Create(root_, "restore-");
    ASSERT_TRUE(work);
    ASSERT_TRUE(WritePrivateFileAt(work->fd(), "a", "x"));
    EXPECT_TRUE(work->Publish("taken").error().Is(kErrExist));
    ASSERT_TRUE(work->Publish("done"));
  }
  EXPECT_EQ(Names(), (std::set<std::string>{"done", "taken"}));
  EXPECT_EQ(Content("done/a"), "x");
}

// Work objects a killed process left behind (here: a child that kills
// itself while it holds them) are swept by the next creation of the same
// kind in that folder; those of a live holder and other names stay.
TEST_F(WorkFolderTest, WhatAKilledProcessLeftIsSwept) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto work = WorkFolder::Create(root_, "organize-");
    if (!work || !WritePrivateFileAt(work->fd(), "run-1", "private\n")) ::_exit(1);
    testing::ForceNamedTempFiles(true);
    (void)PublishPrivateFile(Path("keys.json"), "key pair", {.step = [](std::string_view step) {
                               if (step == "written") ::raise(SIGKILL);
                               return Ok();
                             }});
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  std::set<std::string> left = Names();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_TRUE(left.begin()->starts_with(".vemra-qx-key-")) << *left.begin();
  EXPECT_TRUE(left.rbegin()->starts_with("organize-")) << *left.rbegin();
  MakeDir("organize-not-hex");
  MakeFile(".vemra-qx-key-short", "x");
  auto live = WorkFolder::Create(root_, "risk-");
  ASSERT_TRUE(live);

  ASSERT_TRUE(PublishPrivateFile(Path("other.json"), "x"));
  auto next = WorkFolder::Create(root_, "organize-");
  ASSERT_TRUE(next);
  EXPECT_EQ(Names(), (std::set<std::string>{".vemra-qx-key-short", "organize-not-hex", "other.json", live->name(),
                                            next->name()}));
}


// A maker killed between making a work object and holding it leaves it
// under its staging name, which the sweep judges by its maker and its age:
// one whose maker is gone goes, as does one older than any making takes;
// a young one of a live maker, which may be about to hold it, stays.
TEST_F(WorkFolderTest, StagingLeftoversSweptOnceSurelyLeft) {
  pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string byGone = ".new." + std::to_string(gone), byMe = ".new." + std::to_string(::getpid());
  const std::string key = ".vemra-qx-key-" + std::string(32, 'a');
  MakeDir("organize-0000000000000001" + byGone);
  MakeFile(key + byGone, "");
  MakeDir("organize-0000000000000002" + byMe);
  MakeDir("organize-0000000000000003" + byMe);
  const struct timespec anHourAgo[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, Path("organize-0000000000000003" + byMe).c_str(), anHourAgo, 0), 0);
  MakeDir("organize-0000000000000004.new.01");  // no pid of a maker: not a staging name
  MakeDir("risk-0000000000000005" + byGone);      // another kind

  auto next = WorkFolder::Create(root_, "organize-");
  ASSERT_TRUE(next);
  ASSERT_TRUE(PublishPrivateFile(Path("other.json"), "x"));
  EXPECT_EQ(Names(), (std::set<std::string>{"organize-0000000000000002" + byMe, "organize-0000000000000004.new.01",
                                            "risk-0000000000000005" + byGone, "other.json", next->name()}));
}

// Many makers at once in one folder, each sweeping it first, with busy
// threads beside them so that a maker is often stopped between the steps
// of a creation: no sweep takes another's new work folder or temporary
// file, and every creation succeeds.
TEST_F(WorkFolderTest, ConcurrentMakersNeverSweepEachOther) {
  NamedTempFallback fallback;  // the named temporary file is a swept work object too
  constexpr int kMakers = 16, kRounds = 150;
  std::atomic<int> failed = 0;
  testing::BusyThreads load(4);
  std::vector<std::thread> makers;
  for (int m = 0; m < kMakers; ++m) {
    makers.emplace_back([&, m] {
      for (int r = 0; r < kRounds; ++r) {
        auto work = WorkFolder::Create(root_, "organize-");
        if (!work || !WritePrivateFileAt(work->fd(), "run-1", "x\n")) {
          ++failed;
          continue;
        }
        if (!PublishPrivateFile(Path("out-" + std::to_string(m)), "x", {.replace = true})) ++failed;
        if (!work->Remove()) ++failed;
      }
    });
  }
  for (std::thread& t : makers) t.join();
  EXPECT_EQ(failed.load(), 0);
  std::set<std::string> want;
  for (int m = 0; m < kMakers; ++m) want.insert("out-" + std::to_string(m));
  EXPECT_EQ(Names(), want) << "nothing left but the published files";
}

class PathFileTest : public testing::TempDirTest {};

// A file below a folder, reached with no link on the way: every trap a
// built folder could hold is refused, never followed or blocked on.
TEST_F(PathFileTest, RefusesLinksFoldersAndOddFiles) {
  // A built folder with its seller file, and every kind of trap beside it.
  std::filesystem::create_directories(Path("out/seller"));
  std::ofstream(Path("out/seller/built-items.jsonl")) << "{}\n";
  std::filesystem::create_directories(Path("linked/real/seller"));
  std::ofstream(Path("linked/real/seller/built-items.jsonl")) << "{}\n";
  ASSERT_EQ(::symlink("real/seller", Path("linked/seller").c_str()), 0);  // points inside the folder
  std::filesystem::create_directories(Path("dir/seller/built-items.jsonl"));
  std::filesystem::create_directories(Path("fifo/seller"));
  ASSERT_EQ(::mkfifo(Path("fifo/seller/built-items.jsonl").c_str(), 0600), 0);
  std::filesystem::create_directories(Path("filelink/seller"));
  ASSERT_EQ(::symlink("../../out/seller/built-items.jsonl", Path("filelink/seller/built-items.jsonl").c_str()), 0);
  ASSERT_EQ(::symlink("out", Path("rootlink").c_str()), 0);
  std::filesystem::create_directories(Path("empty"));

  struct Case {
    std::string root, relative;
    int err;  // 0: opened
    const char* why;
  } cases[] = {
      {Path("out"), "seller/built-items.jsonl", 0, "a regular file reached without links"},
      {Path("out/"), "seller/built-items.jsonl", 0, "a root with a trailing slash"},
      {Path("out"), "seller//built-items.jsonl", EACCES, "an empty step: one file, one spelling"},
      {Path("out"), "./seller/built-items.jsonl", EACCES, "a '.' step"},
      {Path("out"), "", EACCES, "no name at all"},
      {Path("linked"), "seller/built-items.jsonl", EACCES, "seller is a link, even one inside the folder"},
      {Path("dir"), "seller/built-items.jsonl", EACCES, "a folder where the file should be"},
      {Path("fifo"), "seller/built-items.jsonl", EACCES, "a FIFO: refused, never blocked on"},
      {Path("filelink"), "seller/built-items.jsonl", EACCES, "the file itself is a link"},
      {Path("rootlink"), "seller/built-items.jsonl", EACCES, "the root itself is a link"},
      {Path("empty"), "seller/built-items.jsonl", ENOENT, "missing: returned as it is"},
      {Path("out"), "seller/../seller/built-items.jsonl", EACCES, "no climbing out"},
      {Path("out"), "seller/built-items.jsonl/x", ENOTDIR, "a file in the middle"},
  };
  for (const Case& c : cases) {
    auto fd = OpenFileBelow(c.root, c.relative);
    if (c.err == 0) {
      ASSERT_TRUE(fd.has_value()) << c.why << ": " << fd.error().text();
      char buf[8];
      EXPECT_EQ(::read(fd->get(), buf, sizeof buf), 3) << c.why;
      continue;
    }
    ASSERT_FALSE(fd.has_value()) << c.why;
    EXPECT_EQ(fd.error().text(), SysError(c.err == ENOENT ? "lstat" : "open", c.err).text())
        << c.why;
  }
  auto read = ReadFileBelow(Path("out"), "seller/built-items.jsonl", 3);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "{}\n");
  EXPECT_TRUE(ReadFileBelow(Path("out"), "seller/built-items.jsonl", 2).error().Is(kErrFileSize));
}

// A public file is 0644 whatever the umask or an earlier file's mode; no
// link at its name is followed and nothing but a regular file is written,
// so neither another file nor a FIFO's reader receives the bytes.
TEST_F(PathFileTest, PublicFilesAreReadableByAllAndWrittenOnlyAsFiles) {
  const mode_t old = ::umask(077);
  Cleanup restore([&] { ::umask(old); });
  auto mode = [&](const std::string& rel) {
    struct stat st;
    return ::lstat(Path(rel).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  auto made = CreatePublicFile(Path("new"));
  ASSERT_TRUE(made) << made.error().text();
  ASSERT_TRUE(WriteAll(made->get(), "abc"));
  EXPECT_EQ(mode("new"), 0644u);
  EXPECT_TRUE(CreatePublicFile(Path("new")).error().Is(kErrExist)) << "never over an existing file";

  MakeFile("earlier", "a much longer earlier content", 0600);
  ASSERT_TRUE(WritePublicFile(Path("earlier"), "new"));
  EXPECT_EQ(Content("earlier"), "new");
  EXPECT_EQ(mode("earlier"), 0644u);

  MakeFile("target", "kept", 0600);
  ASSERT_EQ(::symlink("target", Path("link").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", Path("dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  EXPECT_TRUE(WritePublicFile(Path("link"), "x").error().Is(kErrPathType));
  EXPECT_TRUE(CreatePublicFile(Path("dangling")).error().Is(kErrExist));
  EXPECT_TRUE(WritePublicFile(Path("fifo"), "x").error().Is(kErrNotPrivate)) << "refused, not blocked on";
  EXPECT_EQ(Content("target"), "kept");
  EXPECT_FALSE(std::filesystem::exists(Path("nowhere")));

  ASSERT_TRUE(PublishPrivateFile(Path("published"), "whole", {.mode = 0644}));
  EXPECT_EQ(Content("published"), "whole");
  EXPECT_EQ(mode("published"), 0644u);
  EXPECT_EQ(Names(), (std::set<std::string>{"new", "earlier", "target", "link", "dangling", "fifo", "published"}))
      << "no temporary name left";
}

// Only a name that no entry has is absent: a dangling link is something
// there, and so is what cannot be looked at.
TEST_F(PathFileTest, AbsentOnlyWhereNoEntryIs) {
  MakeFile("file", "x");
  ASSERT_EQ(::symlink("nowhere", Path("dangling").c_str()), 0);
  EXPECT_TRUE(Absent(Path("missing")));
  EXPECT_FALSE(Absent(Path("file")));
  EXPECT_FALSE(Absent(Path("dangling")));
  EXPECT_FALSE(Absent(Path("file/below"))) << "ENOTDIR is no proof of absence";
}

}  // namespace
}  // namespace vemra::files
