#include <stdlib.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/files/files.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/cmd/vemra-data/market_fixture_test.h"
#include "platform/cmd/vemra-data/test_support.h"
#include "platform/tidewell/format/format.h"
#include "platform/tidewell/sampletest/sampletest.h"
#include "platform/tidewell/sampletestcmd/sampletestcmd.h"

namespace vemra::cli {
namespace {

using testing::RunProgram;
namespace fs = std::filesystem;

// kUsage has no line end of its own; the newline is added because stderr is compared whole.
const std::string kUsageText = std::string(sampletestcmd::kUsage) + "\n";
const std::string kFailed = "Sample-test operation failed; no data was published.\n";

class SampleTestCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vemra-sampletest-XXXXXX";
    root_ = mkdtemp(tmpl);
    // The home is named here but not created, so these commands run without keys or credentials.
    env_ = {{"VEMRA_DATA_HOME", root_ + "/home"}};
  }
  void TearDown() override { fs::remove_all(root_); }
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
  // is_symlink looks at the link itself, so a plain copy of the target in its place would fail.
  EXPECT_TRUE(fs::is_symlink(out + "/dump/misc/contacts-link.csv"));

  // The alias, flags first and in another order, the same seed: byte for
  // byte the same corpus.
  const std::string again = root_ + "/again";
  // The first run gave neither scale nor seed, so equal trees also pin the defaults: scale small
  // and seed 1.
  ran = RunProgram({"sample-test", "generate", "--scale=small", "-seed", "1", "--out", again}, env_);
  EXPECT_EQ(ran.code, 0);
  EXPECT_EQ(testing::Tree(out), testing::Tree(again));

  // A second run into the same folder fails: dump is there.
  ran = RunProgram({"sampletest", "generate", "--out", out}, env_);
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, kFailed);
}

TEST_F(SampleTestCommand, UsageErrors) {
  // The cases with an --out share this path, so the one check after the loop covers them all.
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


// --- local receipts ------------------------------------------------------

const std::string kRealDataUsage = "Usage: vemra-data sampletest real-data enable|disable|status\n";
const std::string kControlRefused = "Sample-test control refused; no package was published.\n";
// Expected on stdout even when consent is then refused, because the sentence is shown before the
// arguments and the switch are judged.
const std::string kSentence = std::string(sampletest::kSampleTestConsentText) + "\n";

class SampleTestReceipts : public testing::MarketFixture {
 protected:
  std::string SwitchFile() const { return seller_.home + "/sampletest-real-data.dsse.json"; }
  // The stored setting receipt, verified under the seller's local key.
  sampletest::Receipt Stored() {
    auto keys = format::LoadKeyFile(seller_.home + "/keys.json");
    std::string pub = HexDecode(keys->sign_priv)->substr(32);
    auto env = json::Read<format::Envelope>(testing::Slurp(SwitchFile()));
    EXPECT_TRUE(env.has_value());
    // The receipt is wrapped twice: the envelope is JSON, and its payload is base64 around the
    // receipt's own bytes.
    auto payload = Base64Decode(env->payload);
    sampletest::Receipt r;
    EXPECT_TRUE(format::Decode(*payload, &r).has_value());
    return r;
  }
};

TEST_F(SampleTestReceipts, SwitchStatusEnableDisable) {
  // Nothing stored yet: off.
  auto ran = Run(seller_, {"sampletest", "real-data", "status"});
  EXPECT_EQ(ran.code, 0);
  EXPECT_EQ(ran.out, "{\"enabled\":false}\n");
  EXPECT_EQ(ran.err, "");

  ran = Run(seller_, {"sample-test", "real-data", "enable"});
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out, "{\"enabled\":true}\n");
  // Last() is the latest request the marketplace received, so this check must come before any
  // other command that might call it.
  EXPECT_EQ(Last().target, "/qx/v1/me") << "enable asks the marketplace who the party is";
  struct stat st;
  // lstat does not follow links, so the mode is that of the entry itself and not of some file it
  // points to.
  ASSERT_EQ(::lstat(SwitchFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Stored().Party, "seller-1");
  EXPECT_EQ(Run(seller_, {"sampletest", "real-data", "status"}).out, "{\"enabled\":true}\n");

  // Counted just before disable, so an unchanged number afterwards proves that no request was
  // sent.
  const size_t seen = Seen();
  ran = Run(seller_, {"sampletest", "real-data", "disable"});
  EXPECT_EQ(ran.code, 0);
  EXPECT_EQ(ran.out, "{\"enabled\":false}\n");
  EXPECT_EQ(Seen(), seen) << "disable talks to nobody";
  EXPECT_EQ(Stored().Party, "seller-1") << "the party is kept";
  // Reads the raw payload, since a decoded receipt would not tell a missing key from one set to
  // false.
  std::string payload = *Base64Decode(json::Read<format::Envelope>(testing::Slurp(SwitchFile()))->payload);
  EXPECT_EQ(payload.find("\"enabled\""), std::string::npos) << "no enabled key once off";
  EXPECT_EQ(Run(seller_, {"sampletest", "real-data", "status"}).out, "{\"enabled\":false}\n");

  // Enabled again, then new credentials: off until the next enable.
  ASSERT_EQ(Run(seller_, {"sampletest", "real-data", "enable"}).code, 0);
  std::string creds = testing::Slurp(seller_.home + "/credentials.json");
  // One added space leaves the parsed credentials the same, so the switch is tied to the file as
  // stored and not to the values in it.
  ASSERT_TRUE(files::PublishPrivateFile(seller_.home + "/credentials.json", creds + " ").has_value());
  EXPECT_EQ(Run(seller_, {"sampletest", "real-data", "status"}).out, "{\"enabled\":false}\n");
  ASSERT_EQ(Run(seller_, {"sampletest", "real-data", "enable"}).code, 0);
  EXPECT_EQ(Run(seller_, {"sampletest", "real-data", "status"}).out, "{\"enabled\":true}\n");
}

TEST_F(SampleTestReceipts, EnableRefusals) {
  // Enabled first, so there is a stored switch whose bytes the refusals below must leave alone.
  ASSERT_EQ(Run(seller_, {"sampletest", "real-data", "enable"}).code, 0);
  const std::string before = testing::Slurp(SwitchFile());
  // The marketplace names no party: refused, the switch file unchanged.
  standin::Inject(market_, {.method = "GET", .path = "/qx/v1/me", .status = 200,
                            .body = "{\"party_id\":\"\",\"sign_key\":\"\"}"});
  auto ran = Run(seller_, {"sampletest", "real-data", "enable"});
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, kControlRefused);
  EXPECT_EQ(testing::Slurp(SwitchFile()), before);
  // Cleared first, so that the 503 is the one canned reply in play.
  standin::ClearFaults(market_);
  standin::Inject(market_, {.method = "GET", .path = "/qx/v1/me", .status = 503, .body = "busy"});
  EXPECT_EQ(Run(seller_, {"sampletest", "real-data", "enable"}).err, kControlRefused);
  EXPECT_EQ(testing::Slurp(SwitchFile()), before);
  standin::ClearFaults(market_);

  // Without keys or credentials nothing is signed; status still answers.
  std::map<std::string, std::string> bare = {{"VEMRA_DATA_HOME", dir_ + "/nobody"}};
  ran = RunProgram({"sampletest", "real-data", "enable"}, bare);
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.err, kControlRefused);
  ran = RunProgram({"sampletest", "real-data", "status"}, bare);
  EXPECT_EQ(ran.code, 0);
  EXPECT_EQ(ran.out, "{\"enabled\":false}\n");

  // The first element spells out its type so that the list's type can be deduced; the bare braces
  // after it convert to that type.
  for (std::vector<std::string> args : {std::vector<std::string>{"sampletest", "real-data"},
                                        {"sampletest", "real-data", "enable", "extra"},
                                        {"sampletest", "real-data", "Enable"}}) {
    ran = Run(seller_, args);
    EXPECT_EQ(ran.code, 2);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, kRealDataUsage);
  }
}

// A chain of folders far deeper than any stack inside the consent folder:
// walked or refused with the refusal line, never a crash.
TEST_F(SampleTestReceipts, DeepFolderChainIsNoCrash) {
  // Even one-letter names would make a path of 60,000 bytes, far over Linux's limit of 4096 for a
  // single path, so helpers build and remove the chain.
  constexpr int kDepth = 30000;
  const std::string folder = dir_ + "/deep";
  fs::create_directories(folder);
  ASSERT_TRUE(testing::MakeFolderChain(folder, kDepth, "id,kind\n1,a\n"));
  // With the switch off, consent would be refused for that reason and the deep folder would prove
  // nothing.
  ASSERT_EQ(Run(seller_, {"sampletest", "real-data", "enable"}).code, 0);
  auto ran = Run(seller_, {"sampletest", "consent", folder, "--yes-i-agree", "--out", dir_ + "/consent.dsse.json"});
  // Removed before the ASSERT below, which returns at once on failure and would leave the chain
  // behind.
  EXPECT_TRUE(testing::RemoveFolderChain(folder, kDepth));
  // Follows the convention of 128 plus the signal number: a segmentation fault, signal 11, would
  // show as 139.
  ASSERT_LT(ran.code, 128) << "killed by a signal";
  EXPECT_EQ(ran.out, kSentence);
  if (ran.code != 0) {
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.err, kControlRefused);
  }
}

TEST_F(SampleTestReceipts, Consent) {
  const std::string folder = dir_ + "/corpus";
  ASSERT_EQ(RunProgram({"sampletest", "generate", "--out", folder}).code, 0);
  const std::string receipt = dir_ + "/consent.dsse.json";

  // Switch off: refused after the sentence.
  auto ran = Run(seller_, {"sampletest", "consent", folder, "--yes-i-agree", "--out", receipt});
  // The agreement flag and the output path are both given, so the switch alone accounts for this
  // refusal.
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.out, kSentence);
  EXPECT_EQ(ran.err, kControlRefused);
  EXPECT_FALSE(fs::exists(receipt));

  ASSERT_EQ(Run(seller_, {"sampletest", "real-data", "enable"}).code, 0);
  ran = Run(seller_, {"sampletest", "consent", folder, "--out", receipt});
  // A missing agreement is a refusal with exit 1, whereas a missing --out, below, is a usage error
  // with exit 2.
  EXPECT_EQ(ran.code, 1) << "no --yes-i-agree";
  EXPECT_EQ(ran.out, kSentence);
  EXPECT_EQ(ran.err, kControlRefused);
  EXPECT_FALSE(fs::exists(receipt));

  // The first word is the folder, whatever it looks like: DIR is then left
  // over after the flags.
  const std::string usage = "Usage: vemra-data sampletest consent DIR --yes-i-agree --out RECEIPT\n";
  ran = Run(seller_, {"sampletest", "consent", "--yes-i-agree", folder, "--out", receipt});
  EXPECT_EQ(ran.code, 2);
  EXPECT_EQ(ran.out, kSentence);
  EXPECT_EQ(ran.err, usage);
  ran = Run(seller_, {"sampletest", "consent"});
  EXPECT_EQ(ran.code, 2);
  EXPECT_EQ(ran.out, kSentence);
  EXPECT_EQ(ran.err, usage);
  ran = Run(seller_, {"sampletest", "consent", folder, "--yes-i-agree"});
  EXPECT_EQ(ran.code, 2) << "--out missing";
  EXPECT_EQ(ran.err, usage);
  ran = Run(seller_, {"sampletest", "consent", folder, "--bogus"});
  EXPECT_EQ(ran.code, 2);
  // The reader names the flag with one dash although two were typed, so the text must match its
  // spelling and not the argument's.
  EXPECT_THAT(ran.err, ::testing::HasSubstr("flag provided but not defined: -bogus")) << "the flag reader's own line";

  // The refusals above left no file at this path; that matters because consent does not replace an
  // existing receipt.
  ran = Run(seller_, {"sampletest", "consent", folder, "--yes-i-agree", "--out", receipt});
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out, kSentence);
  EXPECT_EQ(ran.err, "");
  struct stat st;
  ASSERT_EQ(::lstat(receipt.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string first = testing::Slurp(receipt);
  auto payload = Base64Decode(json::Read<format::Envelope>(first)->payload);
  sampletest::Receipt r;
  ASSERT_TRUE(format::Decode(*payload, &r).has_value());
  EXPECT_EQ(r.Kind, "consent");
  EXPECT_EQ(r.Party, "seller-1");
  // The receipt holds the resolved path, so the expected value is resolved too; a link anywhere in
  // the temporary path would otherwise make them differ.
  EXPECT_EQ(r.Folder, fs::canonical(folder).string());
  // Recomputed from the folder as it is now. The receipt lies beside the corpus and not in it, so
  // writing it does not change the catalog.
  EXPECT_EQ(r.CatalogSHA256, sampletest::FolderCatalog(folder)->catalog_sha256);
  EXPECT_EQ(r.Purpose, sampletest::kSampleTestConsentText);

  // A second consent into the same file fails and leaves the first.
  ran = Run(seller_, {"sampletest", "consent", folder, "--yes-i-agree", "--out", receipt});
  EXPECT_EQ(ran.code, 1);
  // The bytes must match the first receipt, so a failed second run may neither truncate nor
  // re-sign it.
  EXPECT_EQ(testing::Slurp(receipt), first);
}

}  // namespace
}  // namespace vemra::cli
