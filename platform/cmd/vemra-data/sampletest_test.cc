#include <stdlib.h>

#include <filesystem>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/cmd/vemra-data/test_support.h"
#include "platform/tidewell/sampletestcmd/sampletestcmd.h"

namespace vemra::cli {
namespace {

using testing::RunProgram;
namespace fs = std::filesystem;

const std::string kUsageText = std::string(sampletestcmd::kUsage) + "\n";
const std::string kFailed = "Sample-test operation failed; no data was published.\n";

class SampleTestCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vemra-sampletest-XXXXXX";
    root_ = mkdtemp(tmpl);
    env_ = {{"VEMRA_DATA_HOME", root_ + "/home"}};
  }
  void TearDown() override { fs::remove_all(root_); }
  static std::map<std::string, std::string> Tree(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      std::string rel = e.path().lexically_relative(dir).string();
      if (e.is_symlink()) {
        out[rel] = "link:" + fs::read_symlink(e.path()).string();
      } else if (e.is_regular_file()) {
        out[rel] = testing::Slurp(e.path().string());
      }
    }
    return out;
  }
  std::string root_;
  std::map<std::string, std::string> env_;
};

TEST_F(SampleTestCommand, GenerateOnTheBuiltBinary) {
  const std::string out = root_ + "/corpus";
  auto ran = RunProgram({"sampletest", "generate", "--out", out}, env_);
  EXPECT_EQ(ran.code, 0);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, "");
  EXPECT_TRUE(fs::exists(out + "/truth.json"));
  EXPECT_TRUE(fs::is_symlink(out + "/dump/misc/contacts-link.csv"));

  // The alias, flags first and in another order, the same seed: byte for
  // byte the same corpus.
  const std::string again = root_ + "/again";
  ran = RunProgram({"sample-test", "generate", "--scale=small", "-seed", "1", "--out", again}, env_);
  EXPECT_EQ(ran.code, 0);
  EXPECT_EQ(Tree(out), Tree(again));

  // A second run into the same folder fails: dump is there.
  ran = RunProgram({"sampletest", "generate", "--out", out}, env_);
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, kFailed);
}

TEST_F(SampleTestCommand, UsageErrors) {
  const std::string x = root_ + "/x";
  struct Case {
    std::vector<std::string> args;
    const char* why;
  } cases[] = {
      {{"sampletest"}, "no sub-command (the local identity files are absent and change nothing)"},
      {{"sample-test"}, "the alias alike"},
      {{"sampletest", "generate", "--out", x, "--scale", "large"}, "only small and demo"},
      {{"sampletest", "generate", "--out", x, "extra"}, "a positional word where none is allowed"},
      {{"sampletest", "generate", "--out", x, "--help"}, "--help names no flag"},
      {{"sampletest", "Build", "CORPUS", "--out", x}, "words are case-sensitive"},
      {{"sampletest", "-inventory", "scan.json", "--out", x}, "a single-dash first word"},
  };
  for (const Case& c : cases) {
    auto ran = RunProgram(c.args, env_);
    EXPECT_EQ(ran.code, 2) << c.why;
    EXPECT_EQ(ran.out, "") << c.why;
    EXPECT_EQ(ran.err, kUsageText) << c.why;
  }
  EXPECT_FALSE(fs::exists(x)) << "no usage error writes anything";
}

}  // namespace
}  // namespace vemra::cli
