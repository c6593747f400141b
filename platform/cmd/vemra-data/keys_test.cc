/*
 * Runs the local key commands and judges them by exit code, output streams and what they leave on
 * disk. The fixture gives each test its own folder under /tmp and points VEMRA_DATA_HOME at a
 * folder below it that does not exist yet. For exact output a test first saves a key file of
 * published vectors; init makes new keys on each run, so its output is compared with that of a
 * later show. The last test calls localPublic in-process with an Env of its own.
 */
#include "platform/cmd/vemra-data/keys.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files/files.h"
#include "platform/cmd/vemra-data/test_support.h"

namespace vemra::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::RunProgram;

// RFC 8032 TEST 1 and RFC 7748 Alice.
const std::string kSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const std::string kSignPub = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const std::string kWrapPriv = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
// The key file holds no wrap public key, so expecting this value also tests its derivation from
// kWrapPriv.
const std::string kWrapPub = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Works the id out without format::KeyID: SHA-256 over the 32 decoded key bytes, not over their
// hex text. The input must be valid hex.
std::string keyId(const std::string& hex) { return Sha256Hex(*HexDecode(hex)); }

class KeysCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/vemra-keys-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ASSERT_EQ(::chmod(root_.c_str(), 0700), 0);
    home_ = root_ + "/data/home";  // missing: init creates it
    keys_ = home_ + "/keys.json";
  }
  void TearDown() override {
    // With an error code remove_all reports a failed cleanup there instead of throwing out of
    // TearDown.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  testing::Ran Run(const std::vector<std::string>& args) const { return RunProgram(args, {{"VEMRA_DATA_HOME", home_}}); }
  // The key file of the known vectors at `path`.
  void SaveKnown(const std::string& path) const {
    // sign_priv is the seed followed by its public key: 64 + 64 = 128 hex digits, the 64 bytes
    // that SigningKey decodes.
    format::KeyFile keys{.version = 1, .sign_priv = kSeed + kSignPub, .wrap_priv = kWrapPriv};
    ASSERT_TRUE(files::MakePrivateDirs(path.substr(0, path.rfind('/'))));
    ASSERT_TRUE(format::SaveKeyFile(keys, path));
  }

  std::string root_, home_, keys_;
};

// Each case returns before keysCommand looks at the key path on disk. Usage goes to stdout with 0
// when asked for, and to stderr with 2 otherwise.
TEST_F(KeysCommand, Misuse) {
  const std::string usage(kKeysUsage);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
    const char* why;
  } cases[] = {
      {{"keys"}, 2, "", usage, "no form"},
      {{"keys", "--help"}, 0, usage, "", "help asked for"},
      {{"keys", "-h"}, 0, usage, "", "short help"},
      {{"keys", "init", "--help"}, 0, usage, "", "help among the flags of a form"},
      {{"keys", "show", "-help"}, 0, usage, "", "single-hyphen long help"},
      {{"keys", "--help", "x"}, 2, "", usage, "help is alone or among a form's flags"},
      {{"keys", "rotate"}, 2, "", usage, "no such form"},
      {{"keys", "init", "extra"}, 2, "", usage, "a word left after the flags"},
      {{"keys", "show", "--force"}, 2, "", usage, "--force belongs to init"},
      {{"keys", "init", "--json"}, 2, "", usage, "--json belongs to show"},
      {{"keys", "init", "--keys="}, 2, "", usage, "an empty key path"},
      {{"keys", "show", "--keys"}, 2, "", usage, "a flag without its value"},
  };
  for (const Case& c : cases) {
    auto ran = Run(c.args);
    EXPECT_EQ(ran.code, c.code) << c.why;
    EXPECT_EQ(ran.out, c.out) << c.why;
    EXPECT_EQ(ran.err, c.err) << c.why;
  }
  EXPECT_FALSE(std::filesystem::exists(home_)) << "misuse creates nothing";
}

TEST_F(KeysCommand, ShowPrintsKnownKeys) {
  SaveKnown(keys_);
  const std::string text = "sign_key_id: " + keyId(kSignPub) + "\nwrap_key_id: " + keyId(kWrapPub) +
                           "\nsign: " + kSignPub + "\nwrap: " + kWrapPub + "\n";
  auto plain = Run({"keys", "show"});
  EXPECT_EQ(plain.code, 0);
  EXPECT_EQ(plain.out, text);
  EXPECT_EQ(plain.err, "");
  auto json = Run({"keys", "show", "--json"});
  EXPECT_EQ(json.code, 0);
  // The JSON puts the keys before the ids, the reverse of the text form; the comparison pins that
  // order.
  EXPECT_EQ(json.out, R"({"sign":")" + kSignPub + R"(","wrap":")" + kWrapPub + R"(","sign_key_id":")" +
                          keyId(kSignPub) + R"(","wrap_key_id":")" + keyId(kWrapPub) + "\"}\n");
  auto elsewhere = root_ + "/other/k.json";
  SaveKnown(elsewhere);
  EXPECT_EQ(Run({"keys", "show", "--keys", elsewhere}).out, text);
  // A boolean flag counts by its value, not its presence: "--json=false" still prints text.
  EXPECT_EQ(Run({"keys", "show", "--keys=" + elsewhere, "--json=false"}).out, text);
}

TEST_F(KeysCommand, InitTwiceAndForce) {
  auto first = Run({"keys", "init"});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.err, "");
  struct stat st;
  ASSERT_EQ(::stat(home_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u) << "the data directory is created private";
  ASSERT_EQ(::stat(keys_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The size is fixed: 128 + 64 = 192 hex digits of key material and 43 characters of JSON around
  // them.
  EXPECT_EQ(st.st_size, 235);
  const std::string saved = readFile(keys_);
  auto shown = Run({"keys", "show"});
  EXPECT_EQ(shown.out, first.out) << "init prints what show prints";
  // Offset 14 skips the opening {"sign_priv":" (1 + 11 + 1 + 1 characters), so the 64 taken are
  // the seed's hex digits.
  EXPECT_THAT(first.out, Not(HasSubstr(saved.substr(14, 64)))) << "no private key on stdout";

  auto second = Run({"keys", "init"});
  EXPECT_EQ(second.code, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, kKeysExists);
  EXPECT_EQ(readFile(keys_), saved) << "the key file is unchanged";

  auto forced = Run({"keys", "init", "--force"});
  EXPECT_EQ(forced.code, 0);
  EXPECT_NE(forced.out, first.out) << "new keys";
  EXPECT_EQ(Run({"keys", "show"}).out, forced.out);
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(home_)) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"keys.json"})) << "no temporary file survives";

  // Anything at the path counts as existing, a dangling link too.
  const std::string link = root_ + "/link.json";
  // init looks with lstat, which succeeds on the link itself; stat would follow it, report ENOENT
  // and let the run go on to make keys.
  ASSERT_EQ(::symlink("/nonexistent-key-target", link.c_str()), 0);
  auto over_link = Run({"keys", "init", "--keys", link});
  EXPECT_EQ(over_link.code, 1);
  EXPECT_EQ(over_link.err, kKeysExists);
  EXPECT_FALSE(std::filesystem::exists("/nonexistent-key-target"));
}

TEST_F(KeysCommand, ConcurrentInitsLeaveOneKeyFile) {
  // However the runs interleave (the data directory made by several at
  // once, the path found free by several that then race for the link),
  // exactly one publishes and every other says that the key file exists,
  // without touching it. Rounds, since one interleaving shows little.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::remove_all(root_ + "/data");
    // Sized before the threads start: each writes only its own element, and no growth can move the
    // elements they refer to.
    std::vector<testing::Ran> ran(4);
    std::vector<std::thread> runs;
    for (auto& r : ran) runs.emplace_back([&r, this] { r = Run({"keys", "init"}); });
    for (auto& t : runs) t.join();
    int winners = 0;
    std::string winner;
    for (const auto& r : ran) {
      if (r.code == 0) {
        ++winners;
        winner = r.out;
      } else {
        // A loser either saw the file with lstat or got kErrExist when saving; both ways must end
        // in the same message and code.
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, kKeysExists);
        EXPECT_EQ(r.out, "");
      }
    }
    EXPECT_EQ(winners, 1);
    EXPECT_EQ(Run({"keys", "show"}).out, winner);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home_), {}), 1) << "no temporary file survives";
  }
}

TEST_F(KeysCommand, InitCreatesMissingFolders) {
  const std::string path = root_ + "/a/b/c/keys.json";
  auto ran = Run({"keys", "init", "--keys", path});
  ASSERT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(Run({"keys", "show", "--keys", path}).out, ran.out);
  struct stat st;
  // Looks at a parent in the middle of the path, not the last folder, as the missing parents must
  // be private too.
  ASSERT_EQ(::stat((root_ + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(KeysCommand, LocalFailuresPrintOneFixedLine) {
  SaveKnown(keys_);
  ASSERT_EQ(::chmod(keys_.c_str(), 0640), 0);
  const std::string open_dir = root_ + "/open";
  ASSERT_EQ(::mkdir(open_dir.c_str(), 0700), 0);
  // mkdir's mode is cut by the umask (0777 under 022 becomes 0755), so the write bits for others
  // need a chmod.
  ASSERT_EQ(::chmod(open_dir.c_str(), 0777), 0);
  // The last case fails at init's first look: lstat below a regular file gives ENOTDIR, not
  // ENOENT, so kKeysFailed is printed alone, before any folder or key is made.
  struct Case {
    std::vector<std::string> args;
    std::string cause;  // the second line, which names no path, when the user can mend the cause
    const char* why;
  } cases[] = {
      {{"keys", "show"}, "", "a key file readable by the group"},
      {{"keys", "show", "--keys", root_ + "/missing.json"}, std::string(kKeysNoneLine), "no key file"},
      {{"keys", "show", "--json", "--keys", root_ + "/no-home/keys.json"}, std::string(kKeysNoneLine),
       "no data directory"},
      {{"keys", "init", "--keys", open_dir + "/keys.json"}, std::string(files::kErrOthersCanChange.text) + "\n",
       "a folder others may write"},
      {{"keys", "init", "--keys", keys_ + "/sub/keys.json"}, "", "a file where a folder should be"},
  };
  for (const Case& c : cases) {
    auto ran = Run(c.args);
    EXPECT_EQ(ran.code, 1) << c.why;
    EXPECT_EQ(ran.out, "") << c.why;
    EXPECT_EQ(ran.err, std::string(kKeysFailed) + c.cause) << c.why;
  }
  EXPECT_TRUE(std::filesystem::is_empty(open_dir)) << "nothing written in an untrusted folder";
}

TEST_F(KeysCommand, LocalPublicReadsTheDataDirectory) {
  Env env{.Stdout = DiscardWriter(), .Stderr = DiscardWriter(),
          .Getenv = [this](std::string_view name) { return name == "VEMRA_DATA_HOME" ? home_ : std::string(); },
          .Now = SystemClock()};
  auto missing = localPublic(env);
  ASSERT_FALSE(missing);
  // localPublic puts the load error under kErrNoLocalKeys, and callers must still be able to match
  // kErrNotExist. This has to run before SaveKnown creates the file.
  EXPECT_TRUE(missing.error().Is(kErrNotExist));
  SaveKnown(keys_);
  auto got = localPublic(env);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->sign, kSignPub);
  EXPECT_EQ(got->wrap, kWrapPub);
  EXPECT_EQ(got->key_file.wrap_priv, kWrapPriv);
}

}  // namespace
}  // namespace vemra::cli
