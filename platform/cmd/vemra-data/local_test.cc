#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/cmd/vemra-data/local.h"
#include "platform/cmd/vemra-data/test_support.h"

namespace vemra::cli {
namespace {

using ::testing::HasSubstr;
using testing::RunProgram;
namespace fs = std::filesystem;

class LocalCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vemra-local-XXXXXX";
    root_ = mkdtemp(tmpl);
    env_ = {{"VEMRA_DATA_HOME", root_ + "/home"}};
    sample_ = std::string(VEMRA_SOURCE_DIR) + "/testdata/sample";
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string root_, sample_;
  std::map<std::string, std::string> env_;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(LocalCommands, PackVerifyConsentVerify) {
  const std::string out = root_ + "/pkg";
  auto packed = RunProgram({"pack", sample_, "--out", out, "--yes-i-agree"}, env_);
  ASSERT_EQ(packed.code, 0) << packed.err;
  EXPECT_THAT(packed.err, HasSubstr("pack: created private local keys (0600)\n"));
  EXPECT_THAT(packed.err, HasSubstr(std::string(packageConsentText)));
  EXPECT_THAT(packed.out, HasSubstr("dataset_id  "));
  EXPECT_THAT(packed.out, ::testing::Not(HasSubstr(root_)));  // no input path
  struct stat st;
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(out + "/manifest.json"));

  auto verified = RunProgram({"verify", out}, env_);
  EXPECT_EQ(verified.code, 0) << verified.out;
  EXPECT_THAT(verified.out, ::testing::Not(HasSubstr("fail")));
  EXPECT_THAT(verified.out, HasSubstr("samples_in_data: pass\n"));

  auto consented = RunProgram({"consent", out, "--json"}, env_, "I AGREE\r\n");
  EXPECT_EQ(consented.code, 0) << consented.err;
  EXPECT_THAT(consented.out, HasSubstr("\"schema\":\"vemra-data-consent-v1\""));
  EXPECT_THAT(consented.err, HasSubstr("Type I AGREE to consent:\n"));

  auto again = RunProgram({"verify", out, "--json"}, env_);
  EXPECT_EQ(again.code, 0);
  EXPECT_THAT(again.out, HasSubstr("{\"ok\":true,"));
}

// The default rules redact or drop these direct identifiers of the sample:
// none may reach a shipped package file (the private work folder aside).
TEST_F(LocalCommands, NoRedactedValueInPackage) {
  const std::string out = root_ + "/pkg";
  ASSERT_EQ(RunProgram({"pack", sample_, "--out", out, "--yes-i-agree"}, env_).code, 0);
  const char* values[] = {"alva.brennick@example.org", "+1 415 555 0132", "corwin.d@example.net",
                          "555 0187", "t.arkwright@example.org"};
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    if (entry.path().string().find("/work") != std::string::npos || !entry.is_regular_file()) continue;
    std::string bytes = slurp(entry.path());
    for (const char* v : values) EXPECT_EQ(bytes.find(v), std::string::npos) << entry.path() << " holds " << v;
  }
}

TEST_F(LocalCommands, PackRefusals) {
  ASSERT_EQ(RunProgram({"keys", "init"}, env_).code, 0);
  const std::string out = root_ + "/pkg";
  fs::create_directory(root_ + "/taken");
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string err;
    const char* why;
  } cases[] = {
      {{"pack"}, "", 2, "Usage: vemra-data pack DIR", "no arguments"},
      {{"pack", sample_}, "", 2, "Usage:", "no --out"},
      {{"pack", sample_, "--out", out, "extra"}, "", 2, "Usage:", "word after the flags"},
      {{"pack", "--out", out, sample_}, "", 2, "Usage:", "flag before DIR"},
      {{"pack", sample_, "--bogus"}, "", 2, "Usage:", "unknown flag"},
      {{"pack", sample_, "--out", root_ + "/taken", "--yes-i-agree"}, "", 1, kPackRefused.data(), "existing OUT"},
      {{"pack", root_ + "/missing", "--out", out, "--yes-i-agree"}, "", 1, kPackRefused.data(), "missing folder"},
      {{"pack", sample_, "--out", out}, "", 1, kPackRefused.data(), "closed stdin"},
      {{"pack", sample_, "--out", out}, "I AGREE.\n", 1, kPackRefused.data(), "trailing full stop"},
      {{"pack", sample_, "--out", out}, " I AGREE\n", 1, kPackRefused.data(), "leading blank"},
      {{"pack", sample_, "--out", out}, "i agree\n", 1, kPackRefused.data(), "lower case"},
      {{"pack", sample_, "--out", out, "--keys", root_ + "/nokeys.json"}, "I AGREE\n", 1, kPackRefused.data(),
       "explicit missing key file"},
  };
  for (const auto& c : cases) {
    auto ran = RunProgram(c.args, env_, c.input);
    EXPECT_EQ(ran.code, c.code) << c.why;
    EXPECT_THAT(ran.err, HasSubstr(c.err)) << c.why;
    EXPECT_THAT(ran.err, ::testing::Not(HasSubstr(root_))) << c.why;
    EXPECT_FALSE(fs::exists(out)) << c.why;
  }
  EXPECT_TRUE(fs::is_empty(root_ + "/taken"));
  EXPECT_FALSE(fs::exists(root_ + "/nokeys.json"));
  auto ok = RunProgram({"pack", sample_, "--out", out}, env_, "I AGREE");
  EXPECT_EQ(ok.code, 0) << "end of input ends the line";
}

TEST_F(LocalCommands, VerifyRefusals) {
  auto nokeys = RunProgram({"verify", root_}, env_);
  EXPECT_EQ(nokeys.code, 1);
  EXPECT_EQ(nokeys.err, "no keys in home: run vemra-data keys init\n");
  ASSERT_EQ(RunProgram({"keys", "init"}, env_).code, 0);
  EXPECT_EQ(RunProgram({"verify", root_}, env_).err, "verify: unrecognized layout\n");
  EXPECT_EQ(RunProgram({"verify", root_, "--json", "extra"}, env_).code, 2);
  EXPECT_EQ(RunProgram({"verify", "--json", root_}, env_).err, kVerifyUsage);
  EXPECT_EQ(RunProgram({"verify"}, env_).code, 2);
  fs::create_directory(root_ + "/d");
  std::ofstream(root_ + "/d/wrapped-key.json") << "{}";
  std::ofstream(root_ + "/d/delivery.json") << "{\"deal_id\":\"d1\",\"seller_sign_key\":\"" << std::string(64, 'A')
                                            << "\"}";
  EXPECT_EQ(RunProgram({"verify", root_ + "/d"}, env_).err, "verify: delivery metadata refused\n");
}

TEST_F(LocalCommands, ConsentRefusals) {
  ASSERT_EQ(RunProgram({"keys", "init"}, env_).code, 0);
  auto help = RunProgram({"consent", "--help"}, env_);
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out, kConsentUsage);
  EXPECT_EQ(RunProgram({"consent"}, env_).code, 2);
  auto notSealed = RunProgram({"consent", root_, "--yes-i-agree"}, env_);
  EXPECT_EQ(notSealed.code, 1);
  EXPECT_EQ(notSealed.err, kConsentRefused) << "refused before any prompt";
}

}  // namespace
}  // namespace vemra::cli
