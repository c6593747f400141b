/*
 * Runs the two review commands through the public entry point and compares exit code, output and
 * error text exactly. Each test starts from a freshly built folder of two tasks. The first draws
 * queues from it, the second provokes refusals and looks for files left behind, and the third
 * draws one queue and feeds it back with different verdict files. The order inside the tests
 * matters, since later steps damage the folder or cancel the shared context.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/tidewell/sampletest/fixture_test.h"
#include "platform/tidewell/sampletestcmd/internal.h"

namespace vemra::sampletestcmd::detail {
namespace {

namespace fs = std::filesystem;
using V = std::vector<std::string>;

// The commands end each message with a line feed, so it is part of the exact comparison.
const std::string kFailed = std::string(kFailureLine) + "\n";
const std::string kUsageText = std::string(kUsage) + "\n";

// A built folder with its built items: one fill-in and one count task.
class Review : public sampletest::testing::FolderFixture {
 protected:
  void SetUp() override {
    FolderFixture::SetUp();
    dir_ = Path("built");
    fs::create_directory(dir_);
    // One task of each kind gives two strata of one item, small enough for every item to be
    // queued.
    std::vector<sampletest::Task> tasks = {
        {"t0001", "fill_in", "Fill in the masked city.", {{{"city", "<MASKED>"}, {"name", "Ann Lee"}}}, "city",
         "exact_normalized", 0},
        {"t0002", "estimate_count", "How many records?", {}, "city", "within_10pct", 10},
    };
    std::vector<sampletest::Answer> answers = {{"t0001", "Springfield"}, {"t0002", "25"}};
    sampletest::testing::WriteBuiltFolder(dir_, tasks, answers);
  }
  // Clears both buffers first, so each check sees the text of the latest run only. It reads ctx_
  // at call time, which lets a test swap in a cancelled context.
  int Run(const V& args) {
    out_.clear();
    err_.clear();
    return sampletestcmd::Run(ctx_, args, StringWriter(&out_), StringWriter(&err_));
  }
  std::string dir_, out_, err_;
  Context ctx_ = Context::Background();
};

TEST_F(Review, QueueSummaryAndFile) {
  const std::string q = Path("queue.jsonl");
  EXPECT_EQ(Run({"review-queue", dir_, "--out", q}), 0) << err_;
  // 385 follows from the defaults: 1.96² × 0.25 / 0.05² is about 384.1, rounded up. Only two items
  // exist, so the sample is 2.
  EXPECT_EQ(out_, "{\"planned_sample_size\":385,\"sample_size\":2,\"strata\":{\"sample/estimate_count\":1,"
                  "\"sample/fill_in\":1}}\n");
  EXPECT_EQ(err_, "");
  struct stat st;
  ASSERT_EQ(::stat(q.c_str(), &st), 0);
  // The queue holds private items, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string queue = Content("queue.jsonl");
  EXPECT_EQ(std::count(queue.begin(), queue.end(), '\n'), 2);
  EXPECT_EQ(queue.find("Springfield"), std::string::npos) << "answers withheld";
  // t0002 leads although t0001 was built first, so the queue does not simply follow the order of
  // the built tasks.
  EXPECT_TRUE(queue.starts_with("{\"split\":\"sample\",\"task\":{\"id\":\"t0002\"")) << queue;

  // Flags first, --json, another seed and confidence: the same result
  // shape, always JSON.
  EXPECT_EQ(Run({"review-queue", "--json", "--confidence=0.9", "--margin", "0.1", "--seed", "-7", "--out",
                 Path("q2.jsonl"), dir_}),
            0)
      << err_;
  // 90% confidence and a margin of 0.1 need 1.645² × 0.25 / 0.1², about 67.6, rounded up to 68.
  EXPECT_TRUE(out_.starts_with("{\"planned_sample_size\":68,\"sample_size\":2,")) << out_;
}

TEST_F(Review, QueueRefusals) {
  const std::string q = Path("queue.jsonl");
  Write("exists.jsonl", "keep");
  // A lab file alone, without the rest of a built folder, must not pass as one.
  Write("unverified/lab/tasks.jsonl", "");
  fs::create_directories(Path("nofile"));
  sampletest::testing::WriteBuiltFolder(Path("nofile"), {}, {});
  // Everything else stays in place, so this case gets past the folder check and fails on the
  // missing items.
  fs::remove(Path("nofile/seller/built-items.jsonl"));
  Write("leaky/x", "");
  // The prompt contains its own answer, "Springfield". The folder is accepted, and the fault shows
  // only once the queue file exists, which exercises its removal.
  sampletest::testing::WriteBuiltFolder(
      Path("leaky"), {{"t0001", "fill_in", "Is it Springfield?", {{{"city", "<MASKED>"}}}, "city", "exact_normalized", 0}},
      {{"t0001", "Springfield"}});
  struct Case {
    V args;
    int code;
    std::string created;  // the queue file left behind ("" for none)
    const char* why;
  } cases[] = {
      {{"review-queue", dir_, "--out", q, "--confidence", "1"}, 2, "", "confidence 1: usage, no file made"},
      {{"review-queue", dir_, "--out", q, "--margin", "0"}, 2, "", "margin 0"},
      {{"review-queue", dir_, "--out", q, "--confidence", "0.99", "--margin", "0.01"}, 2, "",
       "a queue larger than the capacity is a usage error too"},
      {{"review-queue", dir_}, 2, "", "--out is required"},
      {{"review-queue", "--out", q}, 2, "", "DIR is required"},
      {{"review-queue", dir_, dir_, "--out", q}, 2, "", "one DIR only"},
      {{"review-queue", dir_, "--out", q, "--seed", "x"}, 2, "", "a seed that does not parse"},
      {{"review-queue", Path("unverified"), "--out", q}, 1, "", "not a verified built folder"},
      {{"review-queue", Path("nofile"), "--out", q}, 1, "", "verified, but without built items"},
      {{"review-queue", Path("leaky"), "--out", q}, 1, "", "the queue cannot be drawn: the file is removed"},
      {{"review-queue", dir_, "--out", Path("missing/q.jsonl")}, 1, "", "the queue's folder is missing"},
  };
  for (const Case& c : cases) {
    int code = Run(c.args);
    EXPECT_EQ(code, c.code) << c.why;
    EXPECT_EQ(out_, "") << c.why;
    EXPECT_EQ(err_, c.code == 2 ? kUsageText : kFailed) << c.why;
    // All cases but the last share this path, so a file left by one would also make the later ones
    // fail for the wrong reason.
    EXPECT_FALSE(fs::exists(q)) << c.why;
  }
  // An existing queue file is never replaced.
  EXPECT_EQ(Run({"review-queue", dir_, "--out", Path("exists.jsonl")}), 1);
  EXPECT_EQ(err_, kFailed);
  EXPECT_EQ(Content("exists.jsonl"), "keep");
  // Built items behind a link are refused.
  fs::rename(Path("built/seller/built-items.jsonl"), Path("items.jsonl"));
  // The link leads to the very same items, moved out of the folder, so the content cannot be the
  // cause of the refusal.
  fs::create_symlink(Path("items.jsonl"), Path("built/seller/built-items.jsonl"));
  EXPECT_EQ(Run({"review-queue", dir_, "--out", q}), 1);
  EXPECT_FALSE(fs::exists(q));
}

TEST_F(Review, ImportOutcomes) {
  // One queue serves all the cases below; importing only reads it.
  ASSERT_EQ(Run({"review-queue", dir_, "--out", Path("q.jsonl")}), 0) << err_;
  const std::string q = Path("q.jsonl");
  Write("all.jsonl",
        "{\"split\":\"sample\",\"id\":\"t0001\",\"verdict\":\"accept\"}\n"
        "{\"split\":\"sample\",\"id\":\"t0002\",\"verdict\":\"accept\"}\n");
  Write("half.jsonl",
        "{\"split\":\"sample\",\"id\":\"t0001\",\"verdict\":\"accept\"}\n"
        "{\"split\":\"sample\",\"id\":\"t0002\",\"verdict\":\"reject\"}\n");
  // Leaves t0002 without a verdict. The import must fail outright rather than work out a rate from
  // the one item that has been judged.
  Write("short.jsonl", "{\"split\":\"sample\",\"id\":\"t0001\",\"verdict\":\"accept\"}\n");
  const std::string all = Path("all.jsonl"), half = Path("half.jsonl"), shortv = Path("short.jsonl");
  const std::string passed = "{\"Accepted\":2,\"Rejected\":0,\"AcceptRate\":1,\"RejectRate\":0,\"Passed\":true}\n";
  // One accepted out of two gives 0.5, below the default threshold of 0.9. The report is still
  // expected on standard output, with exit code 1.
  const std::string blocked =
      "{\"Accepted\":1,\"Rejected\":1,\"AcceptRate\":0.5,\"RejectRate\":0.5,\"Passed\":false}\n";

  struct Case {
    V args;
    int code;
    std::string out;
    // Null stands for an empty error stream, which is also expected when the review blocks
    // delivery.
    const std::string* err;
    const char* why;
  } cases[] = {
      {{"review-import", q, all}, 0, passed, nullptr, "every item accepted"},
      {{"review-import", "--json", "--threshold=1", q, all}, 0, passed, nullptr, "flags first, --json changes nothing"},
      {{"review-import", q, half}, 1, blocked, nullptr, "0.5 below 0.9: the report, exit 1"},
      {{"review-import", q, half, "--threshold", "0.5"}, 0,
       "{\"Accepted\":1,\"Rejected\":1,\"AcceptRate\":0.5,\"RejectRate\":0.5,\"Passed\":true}\n", nullptr,
       "0.5 reaches 0.5"},
      {{"review-import", q, half, "--threshold", "0"}, 0,
       "{\"Accepted\":1,\"Rejected\":1,\"AcceptRate\":0.5,\"RejectRate\":0.5,\"Passed\":true}\n", nullptr,
       "threshold 0 passes"},
      {{"review-import", q, shortv}, 1, "", &kFailed, "one verdict missing: nothing printed"},
      {{"review-import", q, Path("none.jsonl")}, 1, "", &kFailed, "the verdicts cannot be opened"},
      {{"review-import", Path("none.jsonl"), all}, 1, "", &kFailed, "the queue cannot be opened"},
      {{"review-import", all, q}, 1, "", &kFailed, "files swapped: a verdict is no queue item"},
      {{"review-import", q, all, "--threshold", "1.5"}, 2, "", &kUsageText, "threshold above 1"},
      {{"review-import", q, all, "--threshold", "-0.1"}, 2, "", &kUsageText, "threshold below 0"},
      {{"review-import", q, all, "--threshold", "NaN"}, 2, "", &kUsageText, "threshold not a number"},
      {{"review-import", q}, 2, "", &kUsageText, "two files are needed"},
      {{"review-import", q, all, all}, 2, "", &kUsageText, "and no more"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.args), c.code) << c.why;
    EXPECT_EQ(out_, c.out) << c.why;
    EXPECT_EQ(err_, c.err == nullptr ? "" : *c.err) << c.why;
  }
  // Comes last because the cancelled context stays in the fixture for any later Run.
  ctx_ = Context::Background().WithCancel();
  ctx_.Cancel();
  // The same words passed in the first case, so the cancelled context alone accounts for the
  // failure; it is noticed before either file is opened.
  EXPECT_EQ(Run({"review-import", q, all}), 1);
  EXPECT_EQ(out_, "");
  EXPECT_EQ(err_, kFailed);
}

}  // namespace
}  // namespace vemra::sampletestcmd::detail
