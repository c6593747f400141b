/*
 * Checks how the words of a build command become builder options, without running a build. The
 * fixture writes good and broken input files, and Check hands the words with one fixed real-data
 * binding to buildRequest, bringing back both the request and the name of an input that could not
 * be read. One test goes through refusals, another through accepted words, defaults and the copied
 * binding, and the last calls ValidOptions directly, with no words or files involved.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files/files.h"
#include "base/files/tempdir_test.h"
#include "platform/tidewell/sampletestcmd/internal.h"

namespace vemra::sampletestcmd::detail {
namespace {

using V = std::vector<std::string>;

class BuildChecks : public files::testing::TempDirTest {
 protected:
  void SetUp() override {
    // The base comes first, since MakeFile and Path, used from here on, are its own.
    TempDirTest::SetUp();
    MakeFile("scan.json", R"({"schema":"vemra-data-scan-v1","local":{"root":"/data/corpus"},"datasets":[]})");
    MakeFile("scan-v2.json", R"({"schema":"vemra-data-scan-v2","local":{"root":"/data/corpus"}})");
    MakeFile("scan-rel.json", R"({"schema":"vemra-data-scan-v1","local":{"root":"corpus"}})");
    // Good secret: 64 hex digits make 32 bytes, each pair "AA" giving 0xaa. Capitals and the line
    // feeds around them are there to show that both are accepted.
    MakeFile("secret", "\n\n" + std::string(64, 'A') + "\n\n");
    // 62 digits decode cleanly but give 31 bytes, so only the length can refuse them.
    MakeFile("secret62", std::string(62, 'a'));
    MakeFile("secret-odd", std::string(65, 'a'));
    // 64 characters, the right length, so the refusal rests on the final "x" alone.
    MakeFile("secret-x", std::string(63, 'a') + "x");
    MakeFile("plan.json", R"({"SubjectKeys":{"crm/contacts_2024.csv":"id"}})");
    MakeFile("plan-extra.json", R"({"SubjectKeys":{"a":"id"},"More":1})");
    // Each object is a valid plan by itself; a reader that stopped after the first one would
    // wrongly accept the file.
    MakeFile("plan-two.json", R"({"SubjectKeys":{"a":"id"}}{"SubjectKeys":{"a":"id"}})");
    MakeFile("plan-empty.json", R"({"SubjectKeys":{}})");
    MakeFile("receipt", "consent-bytes");
  }
  // Runs buildRequest with the fixture's binding. The unreadable marker goes through a local that
  // starts at kNone, so callers that don't care about it can leave `failed` out.
  std::optional<BuildRequest> Check(const V& args, unreadable* failed = nullptr) {
    unreadable u = unreadable::kNone;
    auto r = buildRequest(args, real_, &u);
    if (failed != nullptr) *failed = u;
    return r;
  }
  // The values are positional and follow the order of RealData's fields, so reordering those
  // fields shifts them. The receipts start empty, which lets a test see whether buildRequest wrote
  // into the caller's copy.
  sampletest::RealData real_{"seller-1", {"pk"}, "cred", {"setting"}, {}, {}, {}, std::nullopt};
};

TEST_F(BuildChecks, UsageErrors) {
  // The limits are pinned from both sides: 100001 records and 10001 tasks are refused here, while
  // 100000 and 10000 are accepted in OptionsAndRealData.
  struct Case {
    V args;
    const char* why;
  } cases[] = {
      {{"--out", "O"}, "neither inventory nor corpus"},
      {{"C", "--inventory", Path("scan.json"), "--out", "O"}, "both inventory and corpus"},
      {{"C"}, "no --out"},
      {{"C", "--out", "O", "--records", "0"}, "records 0"},
      {{"C", "--out", "O", "--records", "100001"}, "records one above the limit"},
      {{"C", "--out", "O", "--tasks", "10001"}, "tasks one above the limit"},
      {{"C", "--out", "O", "--records=abc"}, "records that do not parse"},
      {{"C", "--out", "O", "--help"}, "--help"},
      {{"--inventory", Path("scan-v2.json"), "--out", "O"}, "a later schema version"},
      {{"--inventory", Path("scan-rel.json"), "--out", "O"}, "a relative local.root"},
      {{"--inventory", Path("missing.json"), "--out", "O"}, "an unreadable inventory"},
      {{"C", "--out", "O", "--secret-file", Path("secret62")}, "31 bytes of secret"},
      {{"C", "--out", "O", "--secret-file", Path("secret-odd")}, "an odd number of digits"},
      {{"C", "--out", "O", "--secret-file", Path("secret-x")}, "a non-hex character"},
      {{"C", "--out", "O", "--risk-plan", Path("plan-extra.json")}, "a plan with an unknown key"},
      {{"C", "--out", "O", "--risk-plan", Path("plan-two.json")}, "two plans in a row"},
      {{"C", "--out", "O", "--risk-plan", Path("plan-empty.json")}, "an empty SubjectKeys"},
      {{"C", "--out", "O", "--consent-receipt", Path("receipt")}, "a receipt without --real-data"},
      {{"C", "--out", "O", "--scanner-admission", Path("receipt")}, "an admission without --real-data"},
  };
  for (const Case& c : cases) {
    // Starts at a wrong value that Check must overwrite. Ending at kNone means a plain usage
    // error, which is also what an unreadable inventory gives, unlike an unreadable secret or
    // plan.
    unreadable failed = unreadable::kSecret;
    EXPECT_FALSE(Check(c.args, &failed).has_value()) << c.why;
    EXPECT_EQ(failed, unreadable::kNone) << c.why;
  }
  // The two failures (not usage) before the build.
  unreadable failed = unreadable::kNone;
  // SetUp makes no file of this name, nor the plan named below, so opening is what fails and the
  // marker tells the two inputs apart.
  EXPECT_FALSE(Check({"C", "--out", "O", "--secret-file", Path("gone")}, &failed).has_value());
  EXPECT_EQ(failed, unreadable::kSecret);
  EXPECT_FALSE(Check({"C", "--out", "O", "--risk-plan", Path("gone.json")}, &failed).has_value());
  EXPECT_EQ(failed, unreadable::kRiskPlan);
}

TEST_F(BuildChecks, OptionsAndRealData) {
  // Flags stand before and after the positional "C", and "-4" is taken as the value of --seed
  // although it starts with a dash.
  auto r = Check({"--out", "O", "C", "--files", "a.csv,,b/*.tsv", "--records", "100000", "--tasks", "10000", "--seed",
                  "-4", "--title", "T", "--secret-file", Path("secret"), "--risk-plan", Path("plan.json"),
                  "--reference", "r1", "--reference", "r2", "--json"});
  ASSERT_TRUE(r.has_value());
  const sampletest::Options& o = r->options;
  EXPECT_EQ(o.Corpus, "C");
  EXPECT_EQ(o.Out, "O");
  EXPECT_EQ(o.Files, (V{"a.csv", "", "b/*.tsv"})) << "split at every comma, empty items kept";
  EXPECT_EQ(o.Records, 100000);
  EXPECT_EQ(o.Tasks, 10000);
  EXPECT_EQ(o.Seed, -4);
  EXPECT_EQ(o.Title, "T");
  EXPECT_EQ(o.Secret.data, std::string(32, '\xaa')) << "hex of either case, blank lines around it";
  ASSERT_TRUE(o.Risk.has_value());
  EXPECT_EQ(o.Risk->SubjectKeys.at("crm/contacts_2024.csv"), "id");
  EXPECT_FALSE(o.RealData.has_value()) << "no binding without --real-data";
  EXPECT_TRUE(o.Notes.empty());
  EXPECT_TRUE(r->json);
  EXPECT_EQ(r->references, (V{"r1", "r2"}));
  // Options at the upper limits pass the separate validity check too, so both agree on the bounds.
  EXPECT_TRUE(sampletest::ValidOptions(o));

  // Only the required words are given, so the values below are the defaults that a change to
  // buildRequest must keep.
  auto d = Check({"C", "--out", "O"});
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->options.Records, 200);
  EXPECT_EQ(d->options.Tasks, 50);
  EXPECT_EQ(d->options.Seed, 1);
  EXPECT_EQ(d->options.Title, "Sample dataset");
  EXPECT_FALSE(d->options.Risk.has_value());
  EXPECT_TRUE(d->options.Secret.data.empty());

  // With no corpus word, the corpus comes from local.root of the report, which has to be an
  // absolute path.
  auto inv = Check({"--inventory", Path("scan.json"), "--out", "O"});
  ASSERT_TRUE(inv.has_value());
  EXPECT_EQ(inv->options.Corpus, "/data/corpus") << "other keys of the scan report are ignored";

  // --real-data: the binding travels with the receipts' bytes; a flag left
  // empty or a file that cannot be read gives empty bytes here.
  auto real = Check({"C", "--out", "O", "--real-data", "--consent-receipt", Path("receipt"), "--scanner-admission",
                     Path("missing")});
  ASSERT_TRUE(real.has_value());
  ASSERT_TRUE(real->options.RealData.has_value());
  EXPECT_EQ(real->options.RealData->Party, "seller-1");
  EXPECT_EQ(real->options.RealData->Setting.data, "setting");
  EXPECT_EQ(real->options.RealData->Consent.data, "consent-bytes");
  EXPECT_EQ(real->options.RealData->Admission.data, "");
  EXPECT_EQ(real_.Consent.data, "") << "the caller's binding is copied, not changed";
}

// Starts from the smallest accepted options, one record and one task, and breaks one field at a
// time.
TEST(ValidOptions, Bounds) {
  sampletest::Options o;
  o.Corpus = "c";
  o.Out = "o";
  o.Records = 1;
  o.Tasks = 1;
  EXPECT_TRUE(sampletest::ValidOptions(o));
  for (auto change : std::vector<std::function<void(sampletest::Options&)>>{
           [](auto& x) { x.Records = 0; }, [](auto& x) { x.Records = 100001; }, [](auto& x) { x.Tasks = 0; },
           [](auto& x) { x.Tasks = 10001; }, [](auto& x) { x.Corpus.clear(); }, [](auto& x) { x.Out.clear(); }}) {
    // A fresh copy for each change keeps the earlier faults out, so every refusal is due to a
    // single field.
    sampletest::Options bad = o;
    change(bad);
    EXPECT_FALSE(sampletest::ValidOptions(bad));
  }
}

}  // namespace
}  // namespace vemra::sampletestcmd::detail
