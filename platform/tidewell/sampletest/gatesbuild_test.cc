// The gates inside whole builds of a generated corpus.
#include <filesystem>

#include <gtest/gtest.h>

#include "base/files/files.h"
#include "platform/tidewell/sampletest/build.h"
#include "platform/tidewell/sampletest/fixture_test.h"
#include "platform/tidewell/sampletest/internal.h"
#include "platform/tidewell/synth/synth.h"

namespace vemra::sampletest::detail {
namespace {

namespace fs = std::filesystem;

// The plans key their subject column by this path and one expected refusal text repeats it
// literally, so changing the source means changing that text too.
constexpr std::string_view kSource = "crm/contacts_2025.csv";

// Each test starts from a corpus generated in SetUp, and every build writes to its own folder
// beside it, named by `out`. The helpers read back what a build left on disk, so the tests can
// compare it with the result held in memory.
class GatesBuildTest : public testing::FolderFixture {
 protected:
  void SetUp() override {
    FolderFixture::SetUp();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no build runs against a
    // missing corpus.
    ASSERT_TRUE(synth::Generate(Path("corpus"), 1, "small").has_value());
  }

  // Every released column of the source declared: the utility columns in
  // Public, everything protection turns into placeholders dropped.
  static RiskPlan Plan() {
    RiskPlan p;
    // The email column has two roles: here it tells which rows belong to one subject, and in Drop
    // it is declared as not released.
    p.SubjectKeys = {{std::string(kSource), "email"}};
    p.Public = {"plan", "seat_band", "industry", "signup_date"};
    p.Drop = {"id", "first_name", "last_name", "email", "phone", "city", "notes"};
    return p;
  }

  Options options(std::optional<RiskPlan> plan, const std::string& out) const {
    Options o;
    o.Risk = std::move(plan);
    o.Corpus = Path("corpus");
    o.Files = {std::string(kSource)};
    // Both counts lie inside the ranges of ValidOptions. With 20 tasks, the 7/10 share of generate
    // aims at 14 fill-in tasks and leaves the rest to estimate-count tasks.
    o.Records = 200;
    o.Tasks = 20;
    // The seed is fixed so that two builds with equal options can be compared byte for byte.
    o.Seed = 7;
    o.Out = Path(out);
    o.Title = std::string(kDefaultTitle);
    // This is exactly kMinSecretBytes of a non-zero byte, the shortest secret that checkSecret
    // accepts; 31 bytes would be refused.
    o.Secret.data = std::string(32, 's');
    return o;
  }

  BuildResult build(std::optional<RiskPlan> plan, const std::string& out) const {
    return Build(Context::Background(), options(std::move(plan), out));
  }

  // symlink_status does not follow a link at the end of the path, so a dangling link still counts
  // as something left behind, where a plain fs::exists would report nothing.
  bool exists(const std::string& rel) const { return fs::exists(fs::symlink_status(Path(rel))); }

  // The seller's copy of the report, as the build left it.
  Report sellerReport(const std::string& out) const {
    auto text = files::ReadPrivateFile(Path(out + "/seller/quality_report.json"), size_t{1} << 24);
    // ASSERT macros need a void function, so this one records the failure with EXPECT and returns
    // an empty Report for the caller to compare.
    EXPECT_TRUE(text) << "the quality report is written";
    if (!text) return {};
    auto report = json::ReadLenient<Report>(*text);
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a good result.
    EXPECT_TRUE(report) << report.error().text();
    return report ? *report : Report{};
  }

  // A refused build publishes neither the lab nor the archive and leaves no
  // staging folder behind.
  void expectUnpublished(const std::string& out) const {
    EXPECT_FALSE(exists(out + "/lab"));
    EXPECT_FALSE(exists(out + "/" + std::string(kLabArchiveName)));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(Path(out))) names.push_back(e.path().filename());
    // Directory order is unspecified, but one expected name needs no sorting. Comparing the whole
    // list also catches leftovers whose names the test does not know.
    EXPECT_EQ(names, std::vector<std::string>{"seller"});
  }
};

// Collects (field, answer) pairs from the published files and (field, example) pairs from the
// report's cards, then requires the two sets to be disjoint. A second build that differs only in
// OmitExamples must write the same tasks.
TEST_F(GatesBuildTest, CardExamplesNeverListAFillInAnswer) {
  // The cards keep their examples, less the values that tasks ask for: the
  // leak gate passes and, under a seed whose released view passes the risk
  // gate, the lab is published.
  auto seeded = [this](RiskPlan plan, const std::string& out) {
    Options o = options(std::move(plan), out);
    o.Seed = 8;
    return Build(Context::Background(), o);
  };
  BuildResult with = seeded(Plan(), "with");
  ASSERT_TRUE(with.status) << with.status.error().text();
  const LeakCheck& leak = with.report.leak_check;
  EXPECT_TRUE(leak.passed);
  // The member has to be unset; a present but empty list would fail this comparison.
  EXPECT_EQ(leak.card_example_leaks, std::nullopt);
  // Without this, a gate that looked at no task at all would also count as passed.
  EXPECT_GT(leak.tasks_checked, 0);
  EXPECT_TRUE(exists("with/lab/tasks.jsonl"));
  EXPECT_TRUE(exists("with/" + std::string(kLabArchiveName)));

  std::set<std::pair<std::string, std::string>> asked, listed;
  // trimmedLines returns views into these strings, so both texts need names that outlive the loop;
  // passing a temporary would leave the views dangling.
  const std::string tasks = Content("with/lab/tasks.jsonl"), answers = Content("with/seller/answers.jsonl");
  const std::vector<std::string_view> taskLines = trimmedLines(tasks), answerLines = trimmedLines(answers);
  // Task and answer are paired by line position, not by id, so unequal line counts would match
  // answers to the wrong tasks.
  ASSERT_EQ(taskLines.size(), answerLines.size());
  for (size_t i = 0; i < taskLines.size(); ++i) {
    auto t = json::ReadLenient<Task>(taskLines[i]);
    auto a = json::ReadLenient<Answer>(answerLines[i]);
    ASSERT_TRUE(t && a);
    // Answers are clipped because withholdAnswerExamples takes them out of the cards in that form.
    // A 100-byte answer, for instance, would become its first 80 bytes and "...".
    if (t->Kind == "fill_in") asked.emplace(t->Field, clip(a->Answer));
  }
  for (const FileCard& f : with.report.files) {
    // value_or returns a copy that the range-for keeps alive for the whole loop, and a card
    // without fields simply adds nothing.
    for (const FieldCard& c : f.Fields.value_or(std::vector<FieldCard>{})) {
      for (const std::string& e : c.Examples.value_or(std::vector<std::string>{})) listed.emplace(c.Name, e);
    }
  }
  // Both sets must have entries, or the search for a shared pair below would prove nothing.
  EXPECT_FALSE(asked.empty());
  EXPECT_FALSE(listed.empty()) << "the other examples stay";
  for (const auto& pair : asked) EXPECT_FALSE(listed.contains(pair)) << pair.first << " " << pair.second;

  // The examples do not shape the tasks: without them the lab asks the same.
  RiskPlan omit = Plan();
  omit.OmitExamples = true;
  BuildResult without = seeded(omit, "without");
  ASSERT_TRUE(without.status) << without.status.error().text();
  EXPECT_EQ(Content("without/lab/tasks.jsonl"), tasks);
}

// Runs one accepted plan twice to show the result is repeatable, then changes the role of a single
// column so that the assessment itself refuses the build.
TEST_F(GatesBuildTest, RiskPlanThatPassesAndOneThatIsRefused) {
  RiskPlan passing = Plan();
  passing.OmitExamples = true;
  BuildResult ok = build(passing, "ok");
  ASSERT_TRUE(ok.status) << ok.status.error().text();
  const deid::RiskReport& risk = ok.report.sample_risk;
  EXPECT_GT(risk.Subjects, 0);
  EXPECT_GE(risk.MinK, 5);
  EXPECT_EQ(risk.SingletonSubjects, 0);
  // Comparing the JSON texts covers every serialized member at once and shows that the seller's
  // file holds the same figures as the returned report.
  EXPECT_EQ(json::Write(sellerReport("ok").sample_risk), json::Write(risk));

  // The same build again gives the same released view and verdict.
  BuildResult again = build(passing, "again");
  ASSERT_TRUE(again.status);
  EXPECT_EQ(json::Write(again.report.sample_risk), json::Write(risk));

  // The record id as a quasi-identifier makes every subject unique.
  RiskPlan refused = passing;
  // The plan check lets a column stand in one list only, so "id" must leave Drop before it joins
  // QI; otherwise the refusal would come from that check and not from the assessment.
  std::erase(refused.Drop, "id");
  refused.QI = {"id"};
  BuildResult no = build(refused, "refused");
  ASSERT_FALSE(no.status);
  EXPECT_TRUE(no.status.error().Is(deid::kErrDisclosureRefused)) << no.status.error().text();
  // kErrDisclosureRefused sits at index 6 of the error list, and codes are index + 1.
  EXPECT_EQ(localErrorCode(no.status.error()), 7);
  EXPECT_GT(no.report.sample_risk.Subjects, 0) << "the assessment ran";
  EXPECT_EQ(no.report.sample_risk.SingletonSubjects, no.report.sample_risk.Subjects);
  EXPECT_EQ(no.report.sample_risk.MinK, 1);
  EXPECT_TRUE(no.report.leak_check.passed) << "the earlier gates passed";
  expectUnpublished("refused");
  // A refused build still leaves its report in the seller folder, the one entry that
  // expectUnpublished allows.
  EXPECT_EQ(json::Write(sellerReport("refused").sample_risk), json::Write(no.report.sample_risk));
}

// Both plans are refused while the gate is still checking its input, so the error text names the
// cause and the report keeps its zero figures.
TEST_F(GatesBuildTest, RiskGateRefusalsBeforeTheAssessment) {
  const std::string w = "deid: released-view disclosure risk refused: ";
  RiskPlan undeclared = Plan();
  undeclared.OmitExamples = true;
  // Taken out of Public and put in no other list, the column is still released but no longer
  // declared.
  std::erase(undeclared.Public, "industry");
  RiskPlan rowsOnly = Plan();
  rowsOnly.OmitExamples = true;
  rowsOnly.SubjectKeys = {{std::string(kSource), "customer"}};
  struct Case {
    std::optional<RiskPlan> plan;
    std::string text;
    const char* why;
  } cases[] = {
      {rowsOnly, w + "missing declared subject key for crm/contacts_2025.csv", "a subject column the source lacks"},
      {undeclared, w + "undeclared or malformed released field \"industry\"", "a released column left undeclared"},
  };
  // Inside the gate, before the assessment, the report is the zero one.
  {
    BuildResult b = build(undeclared, "zero");
    // The text fixes member order as well as values, and ClassSizes must be null, not an empty
    // list.
    const std::string zero =
        R"({"Records":0,"Subjects":0,"RetainedRecords":0,"RetainedSubjects":0,"SuppressedRecords":0,)"
        R"("SuppressedSubjects":0,"MinK":0,"Classes":0,"SingletonSubjects":0,"BelowKSubjects":0,)"
        R"("ClassSizes":null,"PopulationUniqueness":""})";
    EXPECT_EQ(json::Write(b.report.sample_risk), zero);
    EXPECT_EQ(json::Write(sellerReport("zero").sample_risk), zero);
  }
  int n = 0;
  for (const Case& c : cases) {
    // createOutput never reuses a taken name, so each case builds into a folder of its own: out0,
    // then out1.
    const std::string out = "out" + std::to_string(n++);
    BuildResult b = build(c.plan, out);
    ASSERT_FALSE(b.status) << c.why;
    EXPECT_TRUE(b.status.error().Is(deid::kErrDisclosureRefused)) << c.why;
    EXPECT_EQ(b.status.error().text(), c.text) << c.why;
    EXPECT_EQ(b.report.sample_risk.Subjects, 0) << c.why;
    EXPECT_EQ(b.report.sample_risk.Records, 0) << c.why << ": stopped before the assessment";
    expectUnpublished(out);
  }
}

}  // namespace
}  // namespace vemra::sampletest::detail
