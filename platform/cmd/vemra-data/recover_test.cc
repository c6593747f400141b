/*
 * Runs the recover command as a separate program on files in a temporary folder and judges it by
 * exit code, both output streams and what is left on disk. The fixture writes one consistent set
 * of inputs (state, password, artifact files, context), and a test then spoils a single part of it
 * and runs Backup() or Restore(). A restore needs the backup file of an earlier run, so the
 * restore tests back up first. As the refusal line hides its cause, the last tests call
 * verifyRecoveryContext and recoveryRead directly and compare error codes.
 */
#include "base/files/files.h"
#include "platform/cmd/vemra-data/recover.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/cmd/vemra-data/test_support.h"
#include "platform/tidewell/format/format.h"
#include "base/files/tempdir_test.h"
#include "platform/tidewell/recovery/fixture_test.h"

namespace vemra::cli {
namespace {

using recovery::testing::GoodLog;
using recovery::testing::GoodState;
using recovery::testing::KeyFileOf;
using recovery::testing::kPassword;
using recovery::testing::Log;
using recovery::testing::PolicyFor;
using recovery::testing::Signed;
using recovery::testing::SigningKeyOf;
using testing::RunProgram;
using testing::Slurp;

const std::string kRefusal(kRecoveryRefusal);
const std::string kSuccess(kRecoverySuccess);

class RecoverCommand : public files::testing::TempDirTest {
 protected:
  // The order counts: the log is made from the state, and Context() reads both. Artifact files are
  // written 0644 on purpose, since the restore must accept them without the owner-only rule that
  // applies to the password and the context.
  void SetUp() override {
    TempDirTest::SetUp();
    state_ = GoodState();
    log_ = GoodLog(state_);
    MakeFile("password", std::string(kPassword));
    MakeFile("state.json", json::Write(state_));
    for (const auto& [id, bytes] : log_.artifacts) MakeFile("artifact-" + id, bytes, 0644);
    WriteContext(Context());
  }

  // Builds a new good context at each call, so a test case can edit its copy without spoiling the
  // next one. It names a path for each artifact in the log, which keeps the number of paths equal
  // to the number of bindings.
  recoveryContext Context() const {
    recoveryContext c{.schema = std::string(kRecoveryContextSchema),
                      .policy = PolicyFor(state_),
                      .publication = log_.trust,
                      .history = log_.history,
                      .artifact_paths = {}};
    for (const auto& [id, bytes] : log_.artifacts) c.artifact_paths[id] = Path("artifact-" + id);
    return c;
  }
  // Replaces context.json, which Restore() reads by that fixed name. A test that wrote a bad
  // context must write a good one again before it expects a success.
  void WriteContext(const recoveryContext& c) const { MakeFile("context.json", json::Write(c)); }

  // The arguments are names inside the temporary folder. A second successful call needs another
  // `out`, because the command refuses an output that exists.
  testing::Ran Backup(const std::string& out = "backup.json", const std::string& password = "password") const {
    // No data directory: the command must need none.
    return RunProgram({"recover", "backup", "--state", Path("state.json"), "--password-file", Path(password), "--out",
                       Path(out)});
  }
  testing::Ran Restore(const std::string& out = "restored", const std::string& backup = "backup.json",
                       const std::string& password = "password") const {
    return RunProgram({"recover", "restore", "--backup", Path(backup), "--context", Path("context.json"),
                       "--password-file", Path(password), "--out", Path(out)});
  }
  // Uses lstat, so a link left under the name counts as existing even when its target is gone.
  bool Exists(const std::string& rel) const {
    struct stat st;
    return ::lstat(Path(rel).c_str(), &st) == 0;
  }
  // Compares all of stderr, not a part of it: one extra word about the cause would break the rule
  // that refusals look alike.
  void ExpectRefused(const testing::Ran& ran, const char* why) const {
    EXPECT_EQ(ran.code, 1) << why;
    EXPECT_EQ(ran.err, kRefusal) << why;
    EXPECT_EQ(ran.out, "") << why;
  }

  // Holds key versions 1 and 3 at indexes 0 and 1, so code that mixes up index and version fails
  // the tests.
  recovery::BackupState state_;
  // Two chained receipts: history[1].previous is the hash of history[0], and trust.current.head is
  // the hash of history[1]. Changing a receipt therefore means redoing everything after it.
  Log log_;
};

TEST_F(RecoverCommand, BackupThenRestoreRoundTrips) {
  auto backed = Backup();
  EXPECT_EQ(backed.code, 0);
  EXPECT_EQ(backed.out, kSuccess);
  EXPECT_EQ(backed.err, "");
  EXPECT_EQ(Mode("backup.json"), 0600);
  const std::string file = Slurp(Path("backup.json"));
  EXPECT_THAT(file, ::testing::StartsWith("{\"schema\":\"vemra-seller-backup-v1\","));
  // Sixteen characters are enough to notice the private key stored as it stands. The wrong
  // password and changed byte cases in RestoreRefusals cover the encryption itself.
  EXPECT_EQ(file.find(state_.keys[0].keys.sign_priv.substr(0, 16)), std::string::npos);

  auto restored = Restore();
  EXPECT_EQ(restored.code, 0);
  EXPECT_EQ(restored.out, kSuccess);
  EXPECT_EQ(restored.err, "");
  // Key versions 1 and 3: exactly their key files and the evidence.
  EXPECT_EQ(Names("restored"), (std::set<std::string>{"version-1.json", "version-3.json", "recovery.json"}));
  EXPECT_EQ(Mode("restored"), 0700);
  for (const recovery::KeyVersion& k : state_.keys) {
    // The cast matches %llu on platforms where a 64-bit integer is a plain unsigned long.
    std::string name = Format("restored/version-%llu.json", static_cast<unsigned long long>(k.version));
    EXPECT_EQ(Mode(name), 0600);
    auto loaded = format::LoadKeyFile(Path(name));
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->sign_priv, k.keys.sign_priv);
    EXPECT_EQ(loaded->wrap_priv, k.keys.wrap_priv);
    EXPECT_EQ(Slurp(Path(name)), *format::Canonical(k.keys));  // the form keys.json has
  }
  EXPECT_EQ(Mode("restored/recovery.json"), 0600);
  // Compared as exact bytes, so field order and the lack of white space are fixed too. A field
  // added to recoveryEvidence has to be added here.
  const std::string evidence =
      "{\"schema\":\"vemra-seller-recovery-evidence-v1\",\"account\":\"seller-7\",\"origin\":\"https://market.example\","
      "\"epoch\":5,\"publication\":" + json::Write(log_.trust.current) + ",\"artifacts\":" +
      json::Write(state_.artifacts) + "}";
  EXPECT_EQ(Slurp(Path("restored/recovery.json")), evidence);
  // Nothing beside the outputs: no temporary file left in either folder.
  EXPECT_EQ(Names("restored").size(), 3u);
  for (const std::string& name : Names()) EXPECT_FALSE(name.starts_with(".recovery-")) << name;
}

TEST_F(RecoverCommand, PasswordFileRules) {
  struct Case {
    std::string bytes;
    mode_t mode;
    bool ok;
    const char* why;
  };
  // Both length limits are inclusive, so each is tried on its two sides: 11 and 12, 4,096 and
  // 4,097. The two mode cases use a password of good length, which leaves the permissions as the
  // one thing wrong.
  const Case cases[] = {
      {std::string(11, 'p'), 0600, false, "11 bytes"},
      {std::string(12, 'p'), 0600, true, "12 bytes"},
      {std::string(4096, 'p'), 0600, true, "4,096 bytes"},
      {std::string(4097, 'p'), 0600, false, "4,097 bytes"},
      {std::string(kPassword), 0644, false, "readable by others"},
      {std::string(kPassword), 0640, false, "readable by the group"},
      {"", 0600, false, "empty"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Both names get the same number, as the increment comes in the second initializer: pw-0 with
    // out-0, then pw-1 with out-1. Separate outputs matter, since a reused name would be refused
    // for existing already.
    const std::string pw = Format("pw-%d", n), out = Format("out-%d", n++);
    MakeFile(pw, c.bytes, c.mode);
    auto ran = Backup(out, pw);
    if (!c.ok) {
      ExpectRefused(ran, c.why);
      EXPECT_FALSE(Exists(out)) << c.why;
      continue;
    }
    EXPECT_EQ(ran.code, 0) << c.why;
    EXPECT_EQ(ran.out, kSuccess) << c.why;
  }
  // A password file reached through a link is refused.
  ASSERT_EQ(::symlink(Path("password").c_str(), Path("pw-link").c_str()), 0);
  // The link's target is the good private password file, so the link alone causes the refusal.
  ExpectRefused(Backup("out-link", "pw-link"), "password through a link");
  // Used verbatim: a trailing newline is part of the password.
  ASSERT_EQ(Backup().code, 0);
  MakeFile("password-nl", std::string(kPassword) + "\n");
  // The longer password is itself within the length limits, so it is refused because it does not
  // open the backup. Trimming the newline would make this restore succeed.
  ExpectRefused(Restore("restored", "backup.json", "password-nl"), "password with a newline added");
  EXPECT_FALSE(Exists("restored"));
  // The backup file itself need not be private.
  ASSERT_EQ(::chmod(Path("backup.json").c_str(), 0644), 0);
  // This restore can use the default output name because the refused one above left no folder
  // there.
  EXPECT_EQ(Restore().code, 0);
}

TEST_F(RecoverCommand, ExistingOutputIsNeverReplaced) {
  MakeFile("taken", "keep me");
  ExpectRefused(Backup("taken"), "backup over an existing file");
  EXPECT_EQ(Slurp(Path("taken")), "keep me");

  ASSERT_EQ(Backup().code, 0);
  ASSERT_EQ(::mkdir(Path("restored").c_str(), 0700), 0);
  // The file inside shows whether a refused restore emptied the folder, added to it or removed it
  // during its own cleanup.
  MakeFile("restored/mine", "mine");
  ExpectRefused(Restore(), "restore into an existing folder");
  EXPECT_EQ(Names("restored"), (std::set<std::string>{"mine"}));
  EXPECT_EQ(Slurp(Path("restored/mine")), "mine");
  for (const std::string& name : Names()) EXPECT_FALSE(name.starts_with(".recovery-")) << name;
}

TEST_F(RecoverCommand, UsageAndHelp) {
  const std::string usage(kRecoverUsage);
  // Counts the lines of the usage text; a line added to kRecoverUsage needs this number raised.
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 10);
  EXPECT_THAT(usage, ::testing::StartsWith(
                         "Usage: vemra-data recover backup --state FILE --password-file FILE --out FILE\n"
                         "       vemra-data recover restore --backup FILE --context FILE --password-file FILE --out "
                         "NEW_DIRECTORY\n"));
  struct Case {
    std::vector<std::string> args;
    int code;
    bool on_stdout;
    const char* why;
  };
  // The one-letter paths name no files. Misuse must be found before any input is opened, or these
  // rows would end with code 1 and the refusal line instead of 2 and the usage. An empty value, as
  // in --state=, counts as misuse, while --help wins over flags that are still missing.
  const Case cases[] = {
      {{"recover"}, 2, false, "no form"},
      {{"recover", "list"}, 2, false, "another form"},
      {{"recover", "backup", "--state", "s", "--out", "o"}, 2, false, "no password file"},
      {{"recover", "restore", "--backup", "b", "--password-file", "p", "--out", "o"}, 2, false, "no context"},
      {{"recover", "backup", "--state", "s", "--password-file", "p", "--out", "o", "extra"}, 2, false,
       "a word after the flags"},
      {{"recover", "backup", "--context", "c", "--state", "s", "--password-file", "p", "--out", "o"}, 2, false,
       "a flag of the other form"},
      {{"recover", "backup", "--state=", "--password-file", "p", "--out", "o"}, 2, false, "an empty flag"},
      {{"recover", "--help"}, 0, true, "help"},
      {{"recover", "-h"}, 0, true, "short help"},
      {{"recover", "restore", "--help"}, 0, true, "help among a form's flags"},
  };
  for (const Case& c : cases) {
    auto ran = RunProgram(c.args);
    EXPECT_EQ(ran.code, c.code) << c.why;
    EXPECT_EQ(ran.out, c.on_stdout ? usage : "") << c.why;
    EXPECT_EQ(ran.err, c.on_stdout ? "" : usage) << c.why;
  }
  // The registry row.
  auto listing = RunProgram({"help"});
  EXPECT_THAT(listing.out, ::testing::HasSubstr(
                               "  recover          encrypted historical key backup/recovery (recover --help)\n"));
}

// The restore's refusals on the built program: whatever the cause, one line,
// exit code 1, and no output folder left behind.
TEST_F(RecoverCommand, RestoreRefusals) {
  ASSERT_EQ(Backup().code, 0);
  // Cases that change a receipt sign it again with one of these, so that its signature is valid
  // and the restore has to find the intended fault.
  const std::string key1 = SigningKeyOf(state_.keys[0].keys);
  const std::string key3 = SigningKeyOf(state_.keys[1].keys);
  struct Case {
    const char* why;
    // When this is null, `raw` selects one of the three text edits in the loop below. They make
    // JSON that a recoveryContext value cannot express.
    std::function<void(recoveryContext&)> edit;
    std::string raw;  // context bytes written as they are, when not empty
  };
  const std::vector<Case> cases = {
      {"wrong origin in the policy", [](recoveryContext& c) { c.policy.origin = "https://other.example"; }, ""},
      {"epoch rollback: min_epoch above the backup's", [](recoveryContext& c) { c.policy.min_epoch = 6; }, ""},
      {"policy keys in another order", [](recoveryContext& c) { std::swap(c.policy.keys[0], c.policy.keys[1]); }, ""},
      {"broken receipt chain", [&](recoveryContext& c) {
         // The new signature covers the false link, so checking signatures alone would not catch
         // it.
         c.history[1].previous = std::string(64, 'a');
         c.history[1] = Signed(c.history[1], key3);
       },
       ""},
      {"checkpoint does not match the chain", [](recoveryContext& c) { c.publication.current.head = Sha256Hex("x"); },
       ""},
      {"checkpoint of another length", [](recoveryContext& c) { c.publication.current.sequence = 3; }, ""},
      {"publication of another account", [](recoveryContext& c) {
         // Both account fields change together: the publication agrees with itself and differs
         // from the backup only.
         c.publication.account = c.publication.current.account = "seller-8";
       },
       ""},
      {"artifact path missing", [](recoveryContext& c) { c.artifact_paths.erase("listing-b"); }, ""},
      {"publication key of another key", [](recoveryContext& c) {
         // The bytes from offset 32 on are the public part of the signing key, so this is a
         // well-formed key that belongs to another pair. It has to fail by comparison with the
         // policy.
         c.publication.keys["1"].data = SigningKeyOf(KeyFileOf(9)).substr(32);
       },
       ""},
      {"one publication key more", [](recoveryContext& c) { c.publication.keys["4"].data = std::string(32, 'k'); }, ""},
      {"receipt by another key version than the binding's", [&](recoveryContext& c) {
         // Rebuilds the chain from front to back: receipt 0 is signed before its hash goes into
         // receipt 1, and receipt 1 before its hash becomes the head. The outcome is a valid
         // history whose first receipt names version 3 where the binding has version 1.
         c.history[0].key_version = "3";
         c.history[0] = Signed(c.history[0], key3);
         c.history[1].previous = recovery::PublicationHash(c.history[0]);
         c.history[1] = Signed(c.history[1], key3);
         c.publication.current.head = recovery::PublicationHash(c.history[1]);
       },
       ""},
      {"schema of another version", [](recoveryContext& c) { c.schema = "vemra-seller-recovery-context-v2"; }, ""},
      {"extra key in the policy", nullptr, "extra-policy-key"},
      {"second JSON value", nullptr, "second-value"},
      {"duplicate key", nullptr, "duplicate-key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.edit) {
      recoveryContext edited = Context();
      c.edit(edited);
      WriteContext(edited);
    } else {
      std::string good = json::Write(Context());
      // The 10 is the length of the searched text "policy":{ with its quotes, so the new member
      // lands just inside the brace.
      if (c.raw == "extra-policy-key") good.replace(good.find("\"policy\":{") + 10, 0, "\"note\":1,");
      if (c.raw == "second-value") good += "{}";
      // Replaces the closing brace by a second schema member and a new brace. A parser that
      // silently kept the first value would see a good context and restore it.
      if (c.raw == "duplicate-key") good.replace(good.size() - 1, 1, ",\"schema\":\"x\"}");
      MakeFile("context.json", good);
    }
    ExpectRefused(Restore(), c.why);
    // Also protects the later cases: a folder left here would make them refuse for existing
    // output, whatever their own edit does.
    EXPECT_FALSE(Exists("restored"));
  }

  // Inputs and files rather than the context's content.
  WriteContext(Context());
  MakeFile("artifact-listing-b", "artifact B, changed", 0644);
  ExpectRefused(Restore(), "artifact digest differs");
  EXPECT_FALSE(Exists("restored"));
  // Puts the original bytes back, as the mode is put back below, so that each refusal has a single
  // cause and the last restore can succeed.
  MakeFile("artifact-listing-b", "artifact B", 0644);
  ASSERT_EQ(::chmod(Path("context.json").c_str(), 0644), 0);
  ExpectRefused(Restore(), "context readable by others");
  ASSERT_EQ(::chmod(Path("context.json").c_str(), 0600), 0);
  // Long enough to pass the length rule, so the refusal comes from opening the backup with it.
  MakeFile("other-password", "another good password");
  ExpectRefused(Restore("restored", "backup.json", "other-password"), "wrong password");
  std::string file = Slurp(Path("backup.json"));
  // Makes sure the byte really changes: an 'A' becomes 'B', and anything else becomes 'A'.
  file[file.size() / 2] = file[file.size() / 2] == 'A' ? 'B' : 'A';
  MakeFile("changed.json", file, 0644);
  ExpectRefused(Restore("restored", "changed.json"), "one byte of the backup changed");
  EXPECT_FALSE(Exists("restored"));
  // And the context as it should be still restores.
  EXPECT_EQ(Restore().code, 0);
}

// True once this test process's child (the program under test) catches
// SIGINT: before that, an interrupt would simply end it.
bool childCatchesInterrupt() {
  // The kernel lists children per thread. The process id is also the id of the main thread, which
  // starts the program, while this function is called from the interrupting thread.
  std::istringstream children(Slurp(Format("/proc/self/task/%d/children", static_cast<int>(::getpid()))));
  int pid = 0;
  // No child has been started yet, which counts as not ready.
  if (!(children >> pid)) return false;
  std::istringstream status(Slurp(Format("/proc/%d/status", pid)));
  for (std::string line; std::getline(status, line);) {
    // SigCgt is a hexadecimal mask in which signal n has bit n - 1. SIGINT is 2, so the mask is
    // shifted by 1: 4002 gives 2001, whose low bit is set, while 4000 gives 2000 and means not
    // caught.
    if (line.starts_with("SigCgt:")) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGINT - 1)) & 1;
  }
  return false;
}

// An interrupt as soon as the handler is in place, so it comes before or
// during the key derivation however fast that is: the command refuses at its
// next check, before it writes, and leaves no output.
TEST_F(RecoverCommand, InterruptLeavesNothing) {
  constexpr std::chrono::milliseconds kAtOnce{0};
  // Started before the command, because Backup() returns only when the program has ended.
  std::thread backupStop = testing::InterruptWhen(childCatchesInterrupt, "recover", kAtOnce);
  ExpectRefused(Backup(), "backup interrupted");
  // Joined before the next program starts, so a late interrupt from this thread cannot hit that
  // one.
  backupStop.join();
  EXPECT_FALSE(Exists("backup.json"));

  ASSERT_EQ(Backup().code, 0);
  std::thread restoreStop = testing::InterruptWhen(childCatchesInterrupt, "recover", kAtOnce);
  ExpectRefused(Restore(), "restore interrupted");
  restoreStop.join();
  EXPECT_FALSE(Exists("restored"));
}

// The context is read strictly but not canonically: any key order and white
// space are fine.
// Restores killed at random moments: each output name holds a whole
// restore or nothing, and the next restore beside them removes the work
// folders the killed ones left.
TEST_F(RecoverCommand, KilledRestoreLeavesAWholeRestoreOrNothing) {
  ASSERT_EQ(Backup().code, 0);
  // The timed and the killed runs share these arguments, so the measured time fits the work that
  // is interrupted.
  auto args = [&](const std::string& out) {
    return std::vector<std::string>{"recover", "restore", "--backup", Path("backup.json"), "--context",
                                    Path("context.json"), "--password-file", Path("password"), "--out", Path(out)};
  };
  // Each timed run gets its own output folder. With a shared one the later runs would be refused
  // early, and the median would be far too short.
  const std::chrono::microseconds run = testing::MedianRunTime([&](int i) {
    return testing::WaitQuiet(testing::StartQuiet(VEMRA_DATA_BINARY, args("whole-" + std::to_string(i)), {}));
  });
  ASSERT_GT(run.count(), 0);
  const std::set<std::string> whole{"version-1.json", "version-3.json", "recovery.json"};
  // Seeded anew at each run, so the kill moments vary from run to run and a failure may not repeat
  // at once.
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int64_t> at(0, run.count());
  constexpr int kKills = 15;
  int restored = 0;
  for (int i = 0; i < kKills; ++i) {
    const std::string out = "killed-" + std::to_string(i);
    ASSERT_TRUE(testing::RunKilledAfter(VEMRA_DATA_BINARY, args(out), {}, std::chrono::microseconds(at(rng))));
    // Killed before the output name appeared, which is one of the two allowed results.
    if (!Exists(out)) continue;
    ++restored;
    EXPECT_EQ(Names(out), whole) << out;
  }
  // At least one kill must land before the restore is complete; if all 15 outputs existed, the
  // test would have shown nothing about interrupted work.
  EXPECT_LT(restored, kKills);
  ASSERT_EQ(Restore("after").code, 0);
  for (const std::string& name : Names()) EXPECT_FALSE(name.starts_with(".recovery-restore-")) << name;
}

TEST_F(RecoverCommand, ContextInAnyOrderWithWhiteSpace) {
  ASSERT_EQ(Backup().code, 0);
  auto tree = json::Parse(json::Write(Context()));
  ASSERT_TRUE(tree.has_value());
  // Reverses the top level, which moves schema from first to last, and then the members of each
  // object directly below it.
  std::reverse(tree->members.begin(), tree->members.end());
  for (json::Member& m : tree->members) std::reverse(m.value.members.begin(), m.value.members.end());
  MakeFile("context.json", json::WriteValue(*tree, {.indent = true, .trailing_newline = true}));
  auto ran = Restore();
  EXPECT_EQ(ran.code, 0) << ran.err;
}

// The reasons of the context check, by identity (the user never sees them).
class RecoveryContextCheck : public RecoverCommand {};

TEST_F(RecoveryContextCheck, ReasonsInOrder) {
  struct Case {
    const char* why;
    std::function<void(recoveryContext&)> edit;
    // Null means the context must pass.
    const ErrorCode* want;
  };
  // The rows follow the order of the checks. Each edit is meant to pass the checks before its own,
  // which is why several keep counts or signatures right.
  const std::vector<Case> cases = {
      {"good", [](recoveryContext&) {}, nullptr},
      {"schema", [](recoveryContext& c) { c.schema = ""; }, &kErrRecoveryContextBinding},
      {"publication account", [](recoveryContext& c) { c.publication.account = "x"; }, &kErrRecoveryContextBinding},
      {"publication origin", [](recoveryContext& c) { c.publication.origin = "https://x.example"; },
       &kErrRecoveryContextBinding},
      {"one artifact path more", [&](recoveryContext& c) { c.artifact_paths["z"] = Path("artifact-listing-a"); },
       &kErrRecoveryContextBinding},
      {"publication key set", [](recoveryContext& c) { c.publication.keys.erase("3"); }, &kErrRecoveryKeySet},
      {"publication key under another version", [](recoveryContext& c) {
         // Moves the key instead of erasing it: there are still two keys, so the count passes and
         // the lookup of version 3 has to fail.
         c.publication.keys["2"] = c.publication.keys["3"];
         c.publication.keys.erase("3");
       },
       &kErrRecoveryKeyIdentity},
      {"policy sign key not hex", [](recoveryContext& c) { c.policy.keys[0].public_keys.sign = "zz"; },
       &kErrRecoveryKeyIdentity},
      {"artifact path for another id", [&](recoveryContext& c) {
         // Two paths remain for two bindings, so the count check passes and the search for
         // listing-b is what fails.
         c.artifact_paths.erase("listing-b");
         c.artifact_paths["listing-c"] = Path("artifact-listing-b");
       },
       &kErrRecoveryMissingArtifact},
      {"artifact through a link", [&](recoveryContext& c) { c.artifact_paths["listing-a"] = Path("link-a"); },
       &kErrRecoveryInputType},
      {"artifact is a folder", [&](recoveryContext& c) { c.artifact_paths["listing-a"] = root_; },
       &kErrRecoveryInputType},
      {"artifact missing", [&](recoveryContext& c) { c.artifact_paths["listing-a"] = Path("nothing"); },
       &kErrRecoveryInputType},
      {"history head", [](recoveryContext& c) { c.publication.current.head = Sha256Hex("x"); }, &recovery::kErrHead},
      {"receipt by another version", [&](recoveryContext& c) {
         // The receipt is the last one, so only its signature and the head need redoing. The
         // history then verifies, and the final comparison with the binding, which has version 3,
         // must catch it.
         c.history[1].key_version = "1";
         c.history[1] = Signed(c.history[1], SigningKeyOf(state_.keys[0].keys));
         c.publication.current.head = recovery::PublicationHash(c.history[1]);
       },
       &kErrRecoveryHistoricalBinding},
  };
  // Can come after the table, since the cases hold only the path and the link is followed up when
  // the check runs.
  ASSERT_EQ(::symlink(Path("artifact-listing-a").c_str(), Path("link-a").c_str()), 0);
  for (const Case& c : cases) {
    recoveryContext context = Context();
    c.edit(context);
    Status s = verifyRecoveryContext(state_, context);
    if (c.want == nullptr) {
      EXPECT_TRUE(s) << c.why << ": " << s.error().text();
      continue;
    }
    // Stops here on an unexpected pass, because a successful Status has no error to read below.
    ASSERT_FALSE(s) << c.why;
    EXPECT_TRUE(s.error().Is(*c.want)) << c.why << ": " << s.error().text();
  }
}

// Artifact files share one 64 MiB budget: exactly 64 MiB pass, one byte
// more is refused before any hash is taken. Sparse files keep the disk free.
TEST_F(RecoveryContextCheck, ArtifactBudget) {
  const size_t half = kMaxArtifactsTotal / 2;
  // A sparse file reads as zeros, so the digests taken from this string match big-a and big-b at
  // exactly this size.
  const std::string zeros(half, '\0');
  recovery::BackupState s = state_;
  s.artifacts = {{"listing-a", 1, Sha256Hex(zeros)}, {"listing-b", 3, Sha256Hex(zeros)}};
  Log log = recovery::testing::MakeLog(s, {{"listing-a", zeros, 1}, {"listing-b", zeros, 3}});
  recoveryContext c{.schema = std::string(kRecoveryContextSchema),
                    .policy = PolicyFor(s),
                    .publication = log.trust,
                    .history = log.history,
                    .artifact_paths = {{"listing-a", Path("big-a")}, {"listing-b", Path("big-b")}}};
  auto sparse = [&](const std::string& rel, off_t size) {
    // An ASSERT inside the lambda leaves the lambda only; the test itself goes on.
    int fd = ::open(Path(rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  };
  sparse("big-a", half);
  sparse("big-b", half);
  Status fits = verifyRecoveryContext(s, c);
  EXPECT_TRUE(fits) << fits.error().text();
  // big-a uses 33,554,432 bytes and leaves the same amount, one less than big-b now has. Each file
  // is well below the limit for a single file, so the shared budget must be the reason.
  sparse("big-b", half + 1);
  Status over = verifyRecoveryContext(s, c);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(kErrRecoveryArtifactBudget)) << over.error().text();
  // One file alone above 64 MiB is too large in itself.
  sparse("big-a", kMaxArtifactInput + 1);
  // Both limits are 67,108,864 bytes, so this file breaks both; the reason expected is the one for
  // a single file.
  Status large = verifyRecoveryContext(s, c);
  ASSERT_FALSE(large);
  EXPECT_TRUE(large.error().Is(kErrRecoveryInputSize)) << large.error().text();
}

TEST_F(RecoveryContextCheck, ReadRules) {
  MakeFile("private", "secret bytes");
  MakeFile("shared", "public bytes", 0644);
  EXPECT_EQ(*recoveryRead(Path("private"), 100, true), "secret bytes");
  EXPECT_EQ(*recoveryRead(Path("shared"), 100, false), "public bytes");
  // The same file was accepted just above without the private rule, so its 0644 mode is the cause.
  EXPECT_TRUE(recoveryRead(Path("shared"), 100, true).error().Is(kErrRecoveryInputIdentity));
  // The content is 12 bytes long: a limit of 11 refuses it and the limit of 12 below lets it
  // through, so the limit is inclusive.
  EXPECT_TRUE(recoveryRead(Path("private"), 11, true).error().Is(kErrRecoveryInputSize));
  EXPECT_EQ(*recoveryRead(Path("private"), 12, true), "secret bytes");
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  // A plain open of a fifo for reading waits for a writer, and there is none here. A hang at this
  // line means the type was judged too late.
  EXPECT_FALSE(recoveryRead(Path("fifo"), 100, false).has_value());  // refused, never blocks
}

}  // namespace
}  // namespace vemra::cli
