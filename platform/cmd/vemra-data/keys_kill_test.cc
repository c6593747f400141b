// `keys init` killed at random moments: the new key pair is either absent or
// whole at keys.json, and never left under a temporary name; where a named
// temporary file is left (a test build that forces it), the next write to
// the folder removes it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files/files.h"
#include "base/files/tempdir_test.h"
#include "platform/cmd/vemra-data/test_support.h"

namespace vemra::cli::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kKills = 200;
constexpr std::string_view kTempPrefix = ".vemra-qx-key-";

class KeysInitKilled : public files::testing::TempDirTest {
 protected:

  // `keys init` in a data folder of its own; `named_temp` runs the test
  // build that takes named temporary files.
  static std::string Program(bool named_temp) { return named_temp ? VEMRA_DATA_NAMED_TEMP_BINARY : VEMRA_DATA_BINARY; }
  static std::vector<std::string> Args(bool force = false) {
    std::vector<std::string> args{"keys", "init"};
    if (force) args.push_back("--force");
    return args;
  }
  static std::map<std::string, std::string> Env(const std::string& home) { return {{"VEMRA_DATA_HOME", home}}; }

  struct Outcome {
    int temp_files = 0;  // data folders left holding a temporary key file
    int whole = 0;       // runs that got to keys.json
    std::string left;    // the last data folder left holding one
  };

  static bool HoldsTempFile(const std::string& home) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home, ec)) {
      if (e.path().filename().string().starts_with(kTempPrefix)) return true;
    }
    return false;
  }

  // Kills `keys init` `kills` times, each at a random moment of its run,
  // and judges each data folder; stops early once `stop_at` folders with a
  // temporary file were seen (0: never).
  Outcome KillRepeatedly(bool named_temp, int kills, int stop_at) {
    Outcome o;
    const std::chrono::microseconds run = MedianRunTime([&](int i) {
      const std::string home = root_ + "/whole-" + std::to_string(named_temp) + "-" + std::to_string(i);
      return WaitQuiet(StartQuiet(Program(named_temp), Args(), Env(home)));
    });
    if (run.count() == 0) {
      ADD_FAILURE() << "keys init did not run";
      return o;
    }
    std::random_device seed_source;
    unsigned seed = seed_source();
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int64_t> at(0, run.count());
    for (int i = 0; i < kills; ++i) {
      std::string home = root_ + "/kill-" + std::to_string(named_temp) + "-" + std::to_string(i);
      if (!RunKilledAfter(Program(named_temp), Args(), Env(home), std::chrono::microseconds(at(rng)))) {
        ADD_FAILURE() << "spawn failed";
        return o;
      }
      if (HoldsTempFile(home)) {
        ++o.temp_files;
        o.left = home;
      }
      if (fs::exists(home + "/keys.json")) {
        ++o.whole;
        // 235 bytes of canonical JSON: a published key file is never partial.
        EXPECT_EQ(fs::file_size(home + "/keys.json"), 235u) << "seed " << seed << ", kill " << i;
      }
      if (stop_at > 0 && o.temp_files >= stop_at) break;
    }
    return o;
  }
};

TEST_F(KeysInitKilled, NeverLeavesANamedTemporaryKeyFile) {
  Outcome o = KillRepeatedly(/*named_temp=*/false, kKills, 0);
  EXPECT_EQ(o.temp_files, 0) << "of " << kKills << " kills";
  // The kills spread over the whole run: some came after the key file.
  EXPECT_GT(o.whole, 0);
  EXPECT_LT(o.whole, kKills);
}

// The same kills with the unnamed file switched off, as on a file system
// without O_TMPFILE: the window the unnamed file closes is real and the
// test above would see it.
// The window is narrow and a loaded machine stretches the run unevenly, so
// this one may take many more kills; it stops at the first temporary file.
TEST_F(KeysInitKilled, TheNamedTemporaryFallbackShowsWhatTheUnnamedFilePrevents) {
  constexpr int kMoreKills = 10 * kKills;
  Outcome o = KillRepeatedly(/*named_temp=*/true, kMoreKills, 1);
  ASSERT_GE(o.temp_files, 1) << "no kill of " << kMoreKills << " fell between the temporary file and its link";
  // The next write to that folder sweeps what the killed process left
  // (forced: the kill may have come after the link, before the unlink).
  ASSERT_EQ(WaitQuiet(StartQuiet(Program(true), Args(/*force=*/true), Env(o.left))), 0);
  EXPECT_FALSE(HoldsTempFile(o.left));
  EXPECT_EQ(fs::file_size(o.left + "/keys.json"), 235u);
}

}  // namespace
}  // namespace vemra::cli::testing
