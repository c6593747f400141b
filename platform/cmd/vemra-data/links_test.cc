// Paths through symbolic links, on the built program: the private files'
// folders (the data directory, --keys, --out) are followed through links
// that only the user and root can change and refused through any other;
// a link whose target climbs through another link leads where the system
// takes it; a package folder reached through such a link consents like its
// real path,
// and one that cannot be written is refused before anything is removed; a
// folder to scan or pack behind a link is named as such.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "base/files/files.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/cmd/vemra-data/keys.h"
#include "platform/cmd/vemra-data/local.h"
#include "platform/cmd/vemra-data/test_support.h"
#include "platform/tidewell/inventory/inventory.h"

namespace vemra::cli {
namespace {

using ::testing::HasSubstr;
using testing::RunProgram;
namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

class LinkedPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vemra-links-XXXXXX";
    root_ = mkdtemp(tmpl);
    sample_ = std::string(VEMRA_SOURCE_DIR) + "/testdata/sample";
    env_ = {{"VEMRA_DATA_HOME", root_ + "/home"}};
    fs::create_directory(root_ + "/real");
  }
  void TearDown() override { fs::remove_all(root_); }

  // A link at `at` (below the test folder) to `target`; with `foreign` it
  // is owned by another user, which only root can arrange.
  void Link(const std::string& target, const std::string& at, bool foreign = false) const {
    ASSERT_EQ(::symlink(target.c_str(), (root_ + "/" + at).c_str()), 0);
    if (foreign) {
      ASSERT_EQ(::lchown((root_ + "/" + at).c_str(), kNobody, kNobody), 0);
    }
  }
  // Every check of the package at `dir` (its real path) passes.
  void ExpectVerifies(const std::string& dir, const char* why) const {
    auto verified = RunProgram({"verify", dir}, env_);
    EXPECT_EQ(verified.code, 0) << why << ": " << verified.out << verified.err;
    EXPECT_THAT(verified.out, ::testing::Not(HasSubstr(": fail"))) << why;
  }

  std::string root_, sample_;
  std::map<std::string, std::string> env_;
};

// The data directory, a key file's folder and an output folder, each below
// a link of our own: the commands work as through the real path.
TEST_F(LinkedPaths, PrivateFoldersBelowOurOwnLinks) {
  Link(root_ + "/real", "L");
  fs::create_directory(root_ + "/users");
  fs::create_directory(root_ + "/users/real-me");
  Link(root_ + "/users/real-me", "users/me");  // a home folder that is a link

  auto init = RunProgram({"keys", "init"}, {{"HOME", root_ + "/users/me"}});
  EXPECT_EQ(init.code, 0) << init.err;
  EXPECT_TRUE(fs::exists(root_ + "/users/real-me/.local/share/vemra-data/keys.json"));

  auto keys = RunProgram({"keys", "init", "--keys", root_ + "/L/k.json"}, env_);
  EXPECT_EQ(keys.code, 0) << keys.err;
  EXPECT_TRUE(fs::is_regular_file(root_ + "/real/k.json"));

  auto scanned = RunProgram({"scan", sample_, "--out", root_ + "/L/r.json"}, env_);
  EXPECT_EQ(scanned.code, 0) << scanned.err;
  EXPECT_TRUE(fs::is_regular_file(root_ + "/real/r.json"));

  auto packed = RunProgram({"pack", sample_, "--out", root_ + "/L/pkg", "--yes-i-agree"}, env_);
  ASSERT_EQ(packed.code, 0) << packed.err;
  ExpectVerifies(root_ + "/real/pkg", "packed below a link");
}

// A link whose target climbs ("..") through another link leads where the
// system takes it, as realpath says (z/y), never where the target's
// spelling points (x/y): keys, a report and a package are made there.
TEST_F(LinkedPaths, TargetsClimbingThroughLinksLeadWhereRealpathSays) {
  for (const char* d : {"x", "x/y", "z", "z/w", "z/y"}) fs::create_directory(root_ + "/" + d);
  Link(root_ + "/z/w", "x/sub");
  Link(root_ + "/x/sub/../y", "L");
  Link("sub/../y", "x/R");
  Link(root_ + "/L", "C");
  Link(root_ + "/x/sub/../../x/sub/..", "U");
  struct Case {
    std::string via;   // below the test folder
    std::string real;  // where it leads
    const char* why;
  } cases[] = {
      {"L", "z/y", "an absolute target climbing through a link"},
      {"x/R", "z/y", "a relative target climbing through a link"},
      {"C", "z/y", "a link to such a link"},
      {"U/y", "z/y", "a target climbing through links twice, the last climb at its end"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string via = root_ + "/" + c.via, real = root_ + "/" + c.real, k = std::to_string(n++);
    ASSERT_EQ(fs::canonical(via).string(), real) << c.why;
    auto keys = RunProgram({"keys", "init", "--keys", via + "/k" + k + ".json"}, env_);
    EXPECT_EQ(keys.code, 0) << c.why << ": " << keys.err;
    EXPECT_TRUE(fs::is_regular_file(real + "/k" + k + ".json")) << c.why;
    auto scanned = RunProgram({"scan", sample_, "--out", via + "/r" + k + ".json"}, env_);
    EXPECT_EQ(scanned.code, 0) << c.why << ": " << scanned.err;
    EXPECT_TRUE(fs::is_regular_file(real + "/r" + k + ".json")) << c.why;
    auto packed = RunProgram({"pack", sample_, "--out", via + "/pkg" + k, "--yes-i-agree"}, env_);
    EXPECT_EQ(packed.code, 0) << c.why << ": " << packed.err;
    ExpectVerifies(real + "/pkg" + k, c.why);
  }
  EXPECT_TRUE(fs::is_empty(root_ + "/x/y")) << "nothing where the targets' spelling points";
}

// A link that another user owns, one standing in a folder others may write,
// one whose target climbs through a link into such a folder, and a folder
// others may write itself, could be turned elsewhere: refused with the
// cause's own line, and nothing is made where it points.
TEST_F(LinkedPaths, LinksOthersCouldChangeAreRefused) {
  const bool root = ::geteuid() == 0;
  const std::string line = std::string(files::kErrOthersCanChange.text) + "\n";
  for (const char* d : {"open", "open/w", "open/y", "x", "x/y"}) fs::create_directory(root_ + "/" + d);
  ASSERT_EQ(::chmod((root_ + "/open").c_str(), 0777), 0);
  Link(root_ + "/real", "open/L");
  Link(root_ + "/open/w", "x/sub");
  Link(root_ + "/x/sub/../y", "O");  // by its spelling x/y, really open/y
  if (root) {
    Link(root_ + "/real", "F", /*foreign=*/true);
  }
  struct Case {
    std::string via;
    bool needs_root;
    const char* why;
  } cases[] = {
      {root_ + "/open/L", false, "a link in a folder others may write"},
      {root_ + "/O", false, "a target climbing through a link into a folder others may write"},
      {root_ + "/open", false, "a folder others may write"},
      {root_ + "/F", true, "a link another user owns"},
  };
  for (const Case& c : cases) {
    if (c.needs_root && !root) continue;
    auto keys = RunProgram({"keys", "init", "--keys", c.via + "/k.json"}, env_);
    EXPECT_EQ(keys.code, 1) << c.why;
    EXPECT_EQ(keys.err, std::string(kKeysFailed) + line) << c.why;
    auto scanned = RunProgram({"scan", sample_, "--out", c.via + "/r.json"}, env_);
    EXPECT_EQ(scanned.code, 1) << c.why;
    EXPECT_EQ(scanned.err, "scan: local scan failed; no private details printed\n" + line) << c.why;
    auto sanitized = RunProgram({"sanitize", sample_, "--out", c.via + "/clean"}, env_);
    EXPECT_EQ(sanitized.code, 1) << c.why;
    EXPECT_EQ(sanitized.err, "sanitize: output folder not created; no private details printed\n" + line) << c.why;
    const std::string trusted = root_ + "/clean-" + std::to_string(&c - cases);
    auto reported = RunProgram({"sanitize", sample_, "--out", trusted, "--report", c.via + "/r.json"}, env_);
    EXPECT_EQ(reported.code, 1) << c.why;
    EXPECT_EQ(reported.err, "sanitize: report not written; no private details printed\n" + line) << c.why;
    EXPECT_FALSE(fs::exists(trusted)) << c.why << ": refused before any output is written";
    auto packed = RunProgram({"pack", sample_, "--out", c.via + "/pkg", "--yes-i-agree"}, env_);
    EXPECT_EQ(packed.code, 1) << c.why;
    EXPECT_THAT(packed.err, ::testing::EndsWith(std::string(kPackRefused) + line)) << c.why;
    auto home = RunProgram({"keys", "init"}, {{"VEMRA_DATA_HOME", c.via + "/home"}});
    EXPECT_EQ(home.code, 1) << c.why;
    EXPECT_EQ(home.err, std::string(kKeysFailed) + line) << c.why;
    auto linkedHome = RunProgram({"keys", "init"}, {{"HOME", c.via}});
    EXPECT_EQ(linkedHome.code, 1) << c.why;
    EXPECT_EQ(linkedHome.err, std::string(kKeysFailed) + line) << c.why;
    EXPECT_TRUE(fs::is_empty(root_ + "/real")) << c.why;
    EXPECT_TRUE(fs::is_empty(root_ + "/open/y")) << c.why;
    EXPECT_TRUE(fs::is_empty(root_ + "/x/y")) << c.why;
  }
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(root_ + "/open")) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"L", "w", "y"})) << "nothing made in the folder others may write";
  EXPECT_TRUE(fs::is_empty(root_ + "/open/w"));
}

// consent through every form of link to the package: it consents, and in
// any case the package still verifies afterwards. Through a link another
// user could change, it is refused before the old statement is removed.
TEST_F(LinkedPaths, ConsentThroughLinks) {
  const std::string pkg = root_ + "/real/pkg";
  ASSERT_EQ(RunProgram({"pack", sample_, "--out", pkg, "--yes-i-agree"}, env_).code, 0);
  Link(pkg, "P");
  Link(root_ + "/real", "L");
  struct Case {
    std::string dir;
    const char* why;
  } cases[] = {
      {root_ + "/P", "a link to the package folder"},
      {root_ + "/P/", "a link to it with a trailing slash"},
      {root_ + "/L/pkg", "a linked parent"},
      {pkg, "the real path"},
  };
  for (const Case& c : cases) {
    auto consented = RunProgram({"consent", c.dir, "--yes-i-agree"}, env_);
    EXPECT_EQ(consented.code, 0) << c.why << ": " << consented.err;
    ExpectVerifies(pkg, c.why);
  }

  if (::geteuid() != 0) return;
  Link(pkg, "F", /*foreign=*/true);
  const std::string before = testing::Slurp(pkg + "/catalog.dsse.json");
  auto refused = RunProgram({"consent", root_ + "/F", "--yes-i-agree"}, env_);
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, kConsentRefused);
  EXPECT_EQ(testing::Slurp(pkg + "/catalog.dsse.json"), before);
  ExpectVerifies(pkg, "after a refused consent through another user's link");
}

// A folder to scan or pack behind a link is not walked (it counts
// "symlink"), and the command says why and what to give instead.
TEST_F(LinkedPaths, RecordsFolderBehindALinkIsNamed) {
  Link(sample_, "records");
  const std::string line = std::string(inventory::kErrRootThroughLink.text) + "\n";

  auto scanned = RunProgram({"scan", root_ + "/records"}, env_);
  EXPECT_EQ(scanned.code, 0) << scanned.err;
  EXPECT_THAT(scanned.out, HasSubstr("skipped: symlink"));
  EXPECT_EQ(scanned.err, line);
  auto json = RunProgram({"scan", root_ + "/records", "--json"}, env_);
  EXPECT_EQ(json.err, line);

  auto packed = RunProgram({"pack", root_ + "/records", "--out", root_ + "/pkg", "--yes-i-agree"}, env_);
  EXPECT_EQ(packed.code, 1);
  EXPECT_EQ(packed.err, std::string(kPackRefused) + line);
  EXPECT_FALSE(fs::exists(root_ + "/pkg"));
  EXPECT_FALSE(fs::exists(root_ + "/home")) << "nothing made before the refusal";

  // The real path is walked, and says nothing of links.
  auto real = RunProgram({"scan", sample_}, env_);
  EXPECT_EQ(real.code, 0);
  EXPECT_EQ(real.err, "");
}

}  // namespace
}  // namespace vemra::cli
