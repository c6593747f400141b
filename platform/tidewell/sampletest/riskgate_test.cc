/*
 * Exercises the subject-key rule with a table of records and the publication gate with small labs
 * written to disk. The gate's fixture keeps plan, context pool, tasks and cards in memory,
 * writeLab turns them into files, and assess compares both sides. Tests change the memory before
 * writing to alter the lab itself, or change either side after writing to make them disagree. The
 * passing and small-class tests also look at the report, which tells a refusal by the assessment
 * from an earlier stop.
 */
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "platform/tidewell/sampletest/fixture_test.h"
#include "platform/tidewell/sampletest/internal.h"
#include "platform/tidewell/sampletest/lab.h"

namespace vemra::sampletest::detail {
namespace {

// Error texts are the code's own text, a colon and the detail, so the tables below list only the
// detail and compare the full string.
const std::string kRefused = "deid: released-view disclosure risk refused: ";

// ---------------------------------------------------------------------------
// Subject-key rule
// ---------------------------------------------------------------------------

TEST(SubjectKeys, RuleTable) {
  // The plan has a keyed source and one with an empty column name; crm/b.csv is left out on
  // purpose, to show that an undeclared source behaves like the empty one.
  RiskPlan plan;
  plan.SubjectKeys = {{"crm/a.csv", "customer_id"}, {"crm/c.csv", ""}};
  auto rec = [](std::string file, Values values, std::string subject) {
    return record{std::move(file), 0, std::move(values), std::move(subject), ""};
  };
  struct Case {
    record r;
    std::string error;  // empty: accepted
    const char* why;
  } cases[] = {
      {rec("crm/a.csv", {{"plan", "gold"}}, "c-1"), "", "a declared subject"},
      {rec("crm/a.csv", {{"plan", "gold"}}, ""), "missing declared subject key for crm/a.csv", "no subject"},
      {rec("crm/a.csv", {{"plan", "gold"}}, " \t"), "missing declared subject key for crm/a.csv", "a blank subject"},
      {rec("crm/a.csv", {}, ""), "missing declared subject key for crm/a.csv",
       "a keyed source's empty record still needs its subject"},
      {rec("crm/c.csv", {}, ""), "", "no subject column and no values: passed over"},
      {rec("crm/b.csv", {}, ""), "", "an undeclared source counts as no subject column"},
      {rec("crm/c.csv", {{"plan", "gold"}}, ""), "missing declared subject key for crm/c.csv",
       "values without a subject column"},
  };
  for (const Case& c : cases) {
    // An accepted record stands first, so each case also shows that the check goes on past a good
    // record.
    const std::vector<record> selected = {rec("crm/a.csv", {{"plan", "x"}}, "c-0"), c.r};
    Status s = checkSubjectKeys(plan, selected);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << c.why;
      continue;
    }
    ASSERT_FALSE(s) << c.why;
    EXPECT_TRUE(s.error().Is(deid::kErrDisclosureRefused)) << c.why;
    EXPECT_EQ(s.error().text(), kRefused + c.error) << c.why;
  }
}

// ---------------------------------------------------------------------------
// Publication risk gate
// ---------------------------------------------------------------------------

// A lab of one source whose context records all share one seat band, shown
// by one counting task, with one card example of the plan column.
class RiskGateTest : public testing::FolderFixture {
 protected:
  // Only the lab's path is set here; the folders appear when writeLab runs, after a test has made
  // its changes.
  void SetUp() override {
    FolderFixture::SetUp();
    lab_ = Path("stage/lab");
    reset();
  }

  // Restores the passing state. Replacing the whole plan also clears PHI and Drop entries that an
  // earlier table case may have added.
  void reset() {
    plan_.emplace();
    plan_->SubjectKeys = {{"crm/customers.csv", "customer_id"}};
    plan_->QI = {"seat_band"};
    plan_->Public = {"plan"};
    subjects(6);
  }

  // n context records of n subjects, one task showing them all, one card.
  void subjects(int n) {
    // Pool, task and card are rebuilt together because the gate checks them against each other;
    // changing n in just one would break the link between them.
    context_.clear();
    std::vector<record>& pool = context_["source_01"];
    for (int i = 0; i < n; ++i) {
      // The subject is numbered (s00, s01 and so on) while the released values are identical, so
      // all subjects share one profile.
      pool.push_back(record{"source_01", i, {{"seat_band", "1-10"}, {"plan", "gold"}}, Format("s%02d", i), ""});
    }
    tasks_.assign(1, Task{});
    Task& t = tasks_[0];
    t.ID = "t0001";
    t.Kind = "estimate_count";
    t.Field = "plan";
    t.Scoring = "within_10pct";
    t.Prompt = "Estimate the count.";
    t.Population = 10;
    for (const record& r : pool) {
      t.Context.push_back(r.values);
      // Pushed in step with Context: the gate pairs the two lists by index to find the subject of
      // each shown record.
      t.contextRecords.push_back(r);
    }
    // Every record has plan "gold", so this example links to all n subjects and adds the same card
    // tuple to each.
    FieldCard field{"plan", "string", n, 1, std::vector<std::string>{"gold"}};
    cards_ = {FileCard{"source_01", "00", n, n, n, std::vector<FieldCard>{field}}};
  }

  // Each subject with one sensitive value, alternating between two.
  void sensitive(int n) {
    // PHI has to be declared, or the gate would refuse the diagnosis column as undeclared.
    plan_->PHI = {"diagnosis"};
    subjects(n);
    std::vector<record>& pool = context_["source_01"];
    for (size_t i = 0; i < pool.size(); ++i) {
      // Even positions get eczema and odd ones asthma, so sensitive(12) gives six subjects of
      // each.
      pool[i].values["diagnosis"] = i % 2 ? "asthma" : "eczema";
      // The task was filled with copies, so the new value must be put into Context, which is
      // written to the lab, and into contextRecords as well.
      tasks_[0].Context[i] = pool[i].values;
      tasks_[0].contextRecords[i] = pool[i];
    }
  }

  void writeLab() {
    // Starts from an empty staging folder, so a file that the previous case damaged cannot leak
    // into the next one.
    std::filesystem::remove_all(Path("stage"));
    std::filesystem::create_directories(lab_);
    std::string lines;
    for (const Task& t : tasks_) lines += json::Write(t) + "\n";
    Write("stage/lab/tasks.jsonl", lines);
    DataCard card;
    // Only the files member is filled, the one member that the gate reads from the card.
    card.files = cards_;
    ASSERT_TRUE(WriteJSON(lab_ + "/data_card.json", card, 0644));
  }

  // Passes the fixture's current state, so anything changed since writeLab shows up as a
  // difference from the files. The classifier is left at its default.
  deid::RiskResult assess() const {
    return assessPublicationRisk(Context::Background(), lab_, plan_, tasks_, context_, cards_);
  }

  std::string lab_;
  std::optional<RiskPlan> plan_;
  Pool context_;
  std::vector<Task> tasks_;
  std::vector<FileCard> cards_;
};

TEST_F(RiskGateTest, OneLargeClassPasses) {
  writeLab();
  deid::RiskResult r = assess();
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_EQ(r.report.Records, 6);
  EXPECT_EQ(r.report.Subjects, 6);
  EXPECT_EQ(r.report.Classes, 1);
  // All six profiles agree, so the smallest class is the whole lab.
  EXPECT_EQ(r.report.MinK, 6);
  // The temporary folder of the assessment is made in the staging folder
  // and gone afterwards.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(Path("stage"))) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"lab"});
}

TEST_F(RiskGateTest, SameInputsGiveTheSameReport) {
  sensitive(12);
  writeLab();
  // Nothing is written between the two runs, so equal JSON shows that the report depends on the
  // inputs alone.
  deid::RiskResult a = assess();
  ASSERT_TRUE(a.status) << a.status.error().text();
  deid::RiskResult b = assess();
  ASSERT_TRUE(b.status);
  EXPECT_EQ(json::Write(a.report), json::Write(b.report));
  EXPECT_EQ(a.report.Subjects, 12);
}

TEST_F(RiskGateTest, SmallClassIsRefusedByTheAssessment) {
  // Four identical subjects form one class of four. The plan and the files are in order, so the
  // refusal can only come from the assessment.
  subjects(4);
  writeLab();
  deid::RiskResult r = assess();
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().Is(deid::kErrDisclosureRefused));
  EXPECT_EQ(r.report.Subjects, 4) << "the assessment ran: its report is kept";
  EXPECT_EQ(r.report.MinK, 4);
}

TEST_F(RiskGateTest, CardExampleSplitsTheProfiles) {
  // Three subjects show the example's value, three do not: two classes of
  // three, each below k.
  for (size_t i = 0; i < 3; ++i) {
    // The pool decides which subjects the example "gold" links to; the task copies are changed to
    // match. Since plan is a public column, not a quasi-identifier, the card tuple alone splits
    // the profiles.
    context_["source_01"][i].values["plan"] = "silver";
    tasks_[0].Context[i]["plan"] = "silver";
    tasks_[0].contextRecords[i].values["plan"] = "silver";
  }
  writeLab();
  deid::RiskResult r = assess();
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.report.Classes, 2);
  EXPECT_EQ(r.report.MinK, 3);
  // Without examples the card links nobody and the six profiles agree.
  cards_[0].Fields->at(0).Examples.reset();
  // The card has changed, so the lab must be written again, or the gate would stop at "card bytes
  // changed".
  writeLab();
  deid::RiskResult omitted = assess();
  EXPECT_TRUE(omitted.status) << omitted.status.error().text();
  EXPECT_EQ(omitted.report.Classes, 1);
}

TEST_F(RiskGateTest, RefusalTable) {
  struct Case {
    const char* why;
    std::function<void()> before;  // changes the build's records
    std::function<void()> after;   // changes the written lab
    std::string text;              // empty: not a disclosure refusal
  };
  // A before step reaches both memory and files and so tests the content rules; an after step
  // makes the two disagree or breaks a file.
  const Case cases[] = {
      {"no risk plan", [this] { plan_.reset(); }, nullptr, "an explicit subject key and QI/PHI plan is required"},
      {"a plan the check refuses", [this] { plan_->Drop = {"seat_band"}; }, nullptr,
       "invalid or repeated risk column"},
      {"a line more in tasks.jsonl", nullptr,
       [this] { Write("stage/lab/tasks.jsonl", json::Write(tasks_[0]) + "\n" + json::Write(tasks_[0]) + "\n"); },
       "task count changed"},
      {"a task written differently", [this] { tasks_[0].Prompt = "Another prompt."; },
       [this] { tasks_[0].Prompt = "Estimate the count."; }, "task bytes or source alignment changed"},
      {"a context record without its source record", nullptr, [this] { tasks_[0].contextRecords.pop_back(); },
       "task bytes or source alignment changed"},
      {"tasks.jsonl missing", nullptr, [this] { std::filesystem::remove(lab_ + "/tasks.jsonl"); }, ""},
      {"tasks.jsonl that does not decode", nullptr, [this] { Write("stage/lab/tasks.jsonl", "{\"id\":\n"); }, ""},
      {"a data card with other files", nullptr, [this] { cards_[0].RecordsSeen = 99; }, "card bytes changed"},
      {"data_card.json missing", nullptr, [this] { std::filesystem::remove(lab_ + "/data_card.json"); }, ""},
      {"data_card.json that does not decode", nullptr, [this] { Write("stage/lab/data_card.json", "[1"); }, ""},
      {"a card example no context record shows",
       [this] { cards_[0].Fields->at(0).Examples = std::vector<std::string>{"platinum"}; }, nullptr,
       "unlinked card example"},
      {"a released column the plan does not declare",
       [this] {
         // Context is where the gate finds released columns; the source record supplies only
         // subject and file, and is changed just to stay in step.
         tasks_[0].Context[2]["note"] = "hello";
         tasks_[0].contextRecords[2].values["note"] = "hello";
       },
       nullptr, "undeclared or malformed released field \"note\""},
      {"a released value that is not UTF-8",
       [this] {
         tasks_[0].Context[2]["plan"] = "\xff";
         tasks_[0].contextRecords[2].values["plan"] = "\xff";
       },
       // The writer turns the byte into U+FFFD; the lab is what counts.
       nullptr, "task bytes or source alignment changed"},
      {"a context record without a subject", [this] { tasks_[0].contextRecords[3].subject.clear(); }, nullptr,
       "missing or malformed subject linkage"},
      {"a subject shown with two sensitive values",
       [this] {
         sensitive(12);
         // Subject s00 now shows eczema from its own record and asthma from the second, two values
         // where feed wants one.
         tasks_[0].contextRecords[1].subject = tasks_[0].contextRecords[0].subject;
       },
       nullptr, "absent or multi-valued released PHI \"diagnosis\""},
      {"a subject only ever shown masked",
       [this] {
         sensitive(12);
         // Each subject has a single task record, so masking it leaves s05 with no stored
         // diagnosis.
         tasks_[0].Context[5]["diagnosis"] = std::string(kMask);
       },
       nullptr, "absent or multi-valued released PHI \"diagnosis\""},
      {"a subject shown without the sensitive value",
       [this] {
         sensitive(12);
         // An empty value is still a present key, yet it counts as not shown, just like the mask.
         tasks_[0].Context[5]["diagnosis"] = "";
       },
       nullptr, "absent or multi-valued released PHI \"diagnosis\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The order matters: reset undoes the previous case, before must precede the writing, and
    // after must follow it.
    reset();
    if (c.before) c.before();
    writeLab();
    if (c.after) c.after();
    deid::RiskResult r = assess();
    ASSERT_FALSE(r.status);
    if (c.text.empty()) {
      // Reading and decoding errors are passed on as they are, not turned into disclosure
      // refusals.
      EXPECT_FALSE(r.status.error().Is(deid::kErrDisclosureRefused)) << r.status.error().text();
    } else {
      EXPECT_TRUE(r.status.error().Is(deid::kErrDisclosureRefused));
      EXPECT_EQ(r.status.error().text(), kRefused + c.text);
    }
    // Refusals about a subject's PHI arise in feed, while the assessment is already running, so
    // their report is not compared.
    if (c.text.find("PHI") == std::string::npos) {
      // Stopped before the assessment: an all-zero report.
      EXPECT_EQ(json::Write(r.report), json::Write(deid::RiskReport{}));
    }
  }
}

}  // namespace
}  // namespace vemra::sampletest::detail
