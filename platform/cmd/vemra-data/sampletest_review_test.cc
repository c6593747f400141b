// The sample-test road on the built binary: a corpus generated, a bundle
// built from it, the expert-review queue drawn and its verdicts imported,
// and the predictions graded.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json/json.h"
#include "gtest/gtest.h"
#include "platform/cmd/vemra-data/test_support.h"
#include "platform/tidewell/check/check.h"
#include "platform/tidewell/sampletest/tasks.h"
#include "platform/tidewell/sampletestcmd/sampletestcmd.h"

namespace vemra::cli {
namespace {

using testing::RunProgram;
using testing::Slurp;
namespace fs = std::filesystem;

// Compared with the whole of stderr, so a refusal that added a path or a cause would break the
// checks.
const std::string kFailed = "Sample-test operation failed; no data was published.\n";

// The program's data home lies inside the test's own temporary folder, so removing that folder
// also clears whatever the runs stored there.
class SampleTestRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vemra-stroad-XXXXXX";
    // mkdtemp overwrites the X's in place, which is why tmpl is a writable array and not a pointer
    // to a literal.
    root_ = mkdtemp(tmpl);
    env_ = {{"VEMRA_DATA_HOME", root_ + "/home"}};
  }
  void TearDown() override { fs::remove_all(root_); }
  // The stream is a temporary, so the file is flushed and closed by the end of the statement,
  // before a later run reads it.
  void Write(const std::string& rel, const std::string& bytes) const {
    std::ofstream(root_ + "/" + rel, std::ios::binary) << bytes;
  }
  testing::Ran Run(const std::vector<std::string>& args) const {
    std::vector<std::string> all = {"sampletest"};
    all.insert(all.end(), args.begin(), args.end());
    return RunProgram(all, env_);
  }
  // One verdict line per queued item: accepted unless its id is in `rejected`.
  static std::string Verdicts(const std::string& queue, const std::set<std::string>& rejected) {
    std::string out;
    std::istringstream in(queue);
    for (std::string line; std::getline(in, line);) {
      auto item = json::ReadAsDeclared<check::ReviewItem>(line);
      EXPECT_TRUE(item) << line;
      // EXPECT_TRUE records the failure but carries on, and a function that returns a value can't
      // use ASSERT_TRUE; the skip avoids reading an empty item.
      if (!item) continue;
      check::Verdict v{item->split, item->task.ID, rejected.contains(item->task.ID) ? "reject" : "accept"};
      out += json::Write(v) + "\n";
    }
    return out;
  }
  std::string root_;
  std::map<std::string, std::string> env_;
};

TEST_F(SampleTestRoad, GenerateBuildReviewImportGrade) {
  // generate
  const std::string corpus = root_ + "/corpus", built = root_ + "/built";
  auto ran = Run({"generate", "--out", corpus, "--seed", "1"});
  ASSERT_EQ(ran.code, 0) << ran.err;

  // build
  Write("plan.json", std::string(testing::kPlan));
  // 62 zeros and "07" make 64 hex digits, that is 32 bytes, followed by a newline.
  Write("secret.hex", std::string(62, '0') + "07\n");
  ran = Run({"build", corpus, "--out", built, "--risk-plan", root_ + "/plan.json", "--secret-file",
             root_ + "/secret.hex", "--files", "crm/contacts_2024.csv"});
  ASSERT_EQ(ran.code, 0) << ran.out << ran.err;
  // 18 + 27 = 45 tasks, the total that the queue, import and grade checks below rely on, so the
  // test stops here if it differs.
  ASSERT_NE(ran.out.find("\"tasks_by_kind\":{\"estimate_count\":18,\"fill_in\":27}"), std::string::npos) << ran.out;

  // review-queue: every built item at the defaults (each stratum is below
  // its quota), the answers withheld, an owner-only file.
  const std::string queue = root_ + "/queue.jsonl";
  ran = Run({"review-queue", built, "--out", queue});
  ASSERT_EQ(ran.code, 0) << ran.err;
  // The plan exceeds the 45 items there are, so all of them are drawn. 385 agrees with the usual
  // proportion formula at 95% and 5%: 1.96² × 0.25 / 0.05² = 384.16, rounded up.
  EXPECT_EQ(ran.out,
            "{\"planned_sample_size\":385,\"sample_size\":45,\"strata\":{\"sample/estimate_count\":18,"
            "\"sample/fill_in\":27}}\n");
  EXPECT_EQ(ran.err, "");
  struct stat st;
  ASSERT_EQ(::stat(queue.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string lines = Slurp(queue);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 45);
  // Searched with its quotes, so the JSON key is what counts and the plain word in a task's text
  // does not.
  EXPECT_EQ(lines.find("\"answer\""), std::string::npos);

  // A smaller sample, drawn the same way for the same seed.
  const std::string small = root_ + "/small.jsonl", again = root_ + "/again.jsonl";
  ran = Run({"review-queue", "--confidence", "0.5", "--margin", "0.2", "--seed", "9", built, "--out", small});
  ASSERT_EQ(ran.code, 0) << ran.err;
  // At 0.5 and 0.2 the same formula gives 0.674² × 0.25 / 0.04 = 2.84, so 3 are planned. Two
  // strata can't share 3 evenly in whole items; each gives 2, hence 4.
  EXPECT_EQ(ran.out,
            "{\"planned_sample_size\":3,\"sample_size\":4,\"strata\":{\"sample/estimate_count\":2,"
            "\"sample/fill_in\":2}}\n");
  // The same three values, now after the folder and joined with "=", must give the same bytes:
  // neither flag order nor spelling affects the draw.
  ran = Run({"review-queue", built, "--out", again, "--json", "--seed=9", "--confidence=0.5", "--margin=0.2"});
  ASSERT_EQ(ran.code, 0);
  EXPECT_EQ(Slurp(again), Slurp(small));

  // Refusals: usage before anything is made, an existing queue kept.
  ran = Run({"review-queue", built, "--out", root_ + "/q2.jsonl", "--confidence", "1"});
  EXPECT_EQ(ran.code, 2);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, std::string(sampletestcmd::kUsage) + "\n");
  EXPECT_FALSE(fs::exists(root_ + "/q2.jsonl"));
  ran = Run({"review-queue", built, "--out", queue});
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.err, kFailed);
  // Compares the bytes, since a refused run that had first truncated the file would still leave it
  // existing.
  EXPECT_EQ(Slurp(queue), lines);
  ran = Run({"review-queue", built + "/lab", "--out", root_ + "/q3.jsonl"});
  EXPECT_EQ(ran.code, 1) << "not a built folder";
  EXPECT_FALSE(fs::exists(root_ + "/q3.jsonl"));

  // review-import: all accepted passes; 5 of 45 rejected (88.9%) is below
  // the default 0.9 and blocks, with the report printed.
  Write("all.jsonl", Verdicts(lines, {}));
  ran = Run({"review-import", queue, root_ + "/all.jsonl"});
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out, "{\"Accepted\":45,\"Rejected\":0,\"AcceptRate\":1,\"RejectRate\":0,\"Passed\":true}\n");
  Write("five.jsonl", Verdicts(lines, {"t0001", "t0002", "t0003", "t0004", "t0005"}));
  ran = Run({"review-import", queue, root_ + "/five.jsonl"});
  EXPECT_EQ(ran.code, 1);
  // 40.0 and 5.0 force floating-point division; 40 / 45 in integers would be 0. Going through
  // json::Write spells the fractions as the program does.
  EXPECT_EQ(ran.out, json::Write(check::ReviewReport{40, 5, 40.0 / 45, 5.0 / 45, false}) + "\n");
  EXPECT_EQ(ran.err, "");
  // The same verdicts pass once the bar is lower: 40 / 45 = 0.889 is at least 0.85.
  ran = Run({"review-import", queue, root_ + "/five.jsonl", "--threshold", "0.85"});
  EXPECT_EQ(ran.code, 0);
  ran = Run({"review-import", small, root_ + "/all.jsonl"});
  EXPECT_EQ(ran.code, 1) << "verdicts for items that queue does not hold";
  // Exit 1 has two forms here: a rate below the threshold prints its report and leaves stderr
  // empty, while verdicts that don't match the queue print no report and the failure line.
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, kFailed);
  ran = Run({"review-import", queue, root_ + "/all.jsonl", "--threshold", "1.5"});
  EXPECT_EQ(ran.code, 2);

  // grade: the hidden answers as predictions score every task.
  std::string predictions;
  std::istringstream answers(Slurp(built + "/seller/answers.jsonl"));
  for (std::string line; std::getline(answers, line);) {
    auto a = json::Read<sampletest::Answer>(line);
    ASSERT_TRUE(a);
    // Goes through json::Write so that quotes or backslashes in an answer stay valid JSON.
    predictions += "{\"id\":" + json::Write(a->ID) + ",\"prediction\":" + json::Write(a->Answer) + "}\n";
  }
  Write("predictions.jsonl", predictions);
  ran = Run({"grade", built, "--predictions", root_ + "/predictions.jsonl"});
  EXPECT_EQ(ran.code, 0) << ran.err;
  // Checks the start of the line, leaving the fields after the score open.
  EXPECT_TRUE(ran.out.starts_with("{\"tasks\":45,\"correct\":45,\"score\":1,")) << ran.out;
}

}  // namespace
}  // namespace vemra::cli
