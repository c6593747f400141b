// The sample-test build on the built binary: a generated corpus in, the lab
// folder, its archive and the seller folder out, and one result line.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "base/base.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/cmd/vemra-data/test_support.h"
#include "platform/tidewell/sampletest/build.h"
#include "platform/tidewell/sampletest/fixture_test.h"

namespace vemra::cli {
namespace {

using ::testing::HasSubstr;
using testing::RunProgram;
using testing::Slurp;
namespace fs = std::filesystem;

const std::string kRealDataSentence =
    "Sample tests on real data are disabled until the de-identification gates pass; this build used no data.\n";
const std::string kRiskSentence =
    "Sample-test risk gate refused; an explicit subject and QI/PHI declaration is required and must pass the "
    "released-view risk gate.\n";
const std::string kWorker(sampletest::kLocalWorkerArg);

using testing::kPlan;

// The result line of a build refused before anything was counted or
// decided: no route, no admission.
std::string emptyResult(const std::string& refused) {
  return R"({"release_route":"","scanner_admission":"","schema":"vemra-data-sampletest-v1",)"
         R"("tasks":0,"tasks_by_kind":{},"subset_records":0,"leak_check":{"passed":false},"residual":{},)"
         R"("contamination":{"matches":0,"by_split":{}},"lab_bundle":"","lab_bundle_sha256":"","refused":")" +
         refused + "\"}\n";
}

class SampleTestBuild : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/vemra-stbuild-XXXXXX";
    shared_ = mkdtemp(tmpl);
    ASSERT_EQ(RunProgram({"sampletest", "generate", "--out", shared_ + "/corpus"}, {{"VEMRA_DATA_HOME", shared_}}).code,
              0);
  }
  static void TearDownTestSuite() { fs::remove_all(shared_); }
  void SetUp() override {
    char tmpl[] = "/tmp/vemra-stbuild-XXXXXX";
    root_ = mkdtemp(tmpl);
    env_ = {{"VEMRA_DATA_HOME", root_ + "/home"}};
    corpus_ = shared_ + "/corpus";
    Write("plan.json", std::string(kPlan));
    Write("secret.hex", "\n" + std::string(62, '0') + "07\n");
  }
  void TearDown() override { fs::remove_all(root_); }
  void Write(const std::string& rel, const std::string& bytes) const {
    std::ofstream(root_ + "/" + rel, std::ios::binary) << bytes;
  }
  std::vector<std::string> Passing(const std::string& out) const {
    return {"sampletest",
            "build",
            corpus_,
            "--out",
            out,
            "--risk-plan",
            root_ + "/plan.json",
            "--secret-file",
            root_ + "/secret.hex",
            "--files",
            "crm/contacts_2024.csv"};
  }
  static std::set<std::string> Names(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
    return names;
  }
  // Every entry below `dir`: "d MODE PATH" for a folder, "f MODE SIZE
  // SHA256 PATH" for a file, with `edit` applied to a file's bytes first.
  static std::string Listing(const std::string& dir,
                             const std::function<std::string(const std::string&, std::string)>& edit) {
    std::set<std::string> lines;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      const std::string rel = e.path().lexically_relative(dir).string();
      struct stat st;
      ::lstat(e.path().c_str(), &st);
      const unsigned mode = st.st_mode & 07777;
      if (e.is_directory()) {
        lines.insert(Format("d %o %s", mode, rel.c_str()));
        continue;
      }
      std::string bytes = edit(rel, Slurp(e.path().string()));
      lines.insert(Format("f %o %zu %s %s", mode, bytes.size(), Sha256Hex(bytes).c_str(), rel.c_str()));
    }
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
  }
  static inline std::string shared_;
  std::string root_, corpus_;
  std::map<std::string, std::string> env_;
};

TEST_F(SampleTestBuild, GenerateThenBuild) {
  const std::string out = root_ + "/out";
  auto ran = RunProgram(Passing(out), env_);
  ASSERT_EQ(ran.code, 0) << ran.out << ran.err;
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(Names(out), (std::set<std::string>{"README.md", "lab", "sample-test-lab.tar.gz", "seller"}));
  EXPECT_EQ(Names(out + "/seller"), (std::set<std::string>{"answers.jsonl", "built-items.jsonl", "holdout.jsonl",
                                                           "protected_records.jsonl", "quality_report.json"}));
  EXPECT_TRUE(fs::exists(out + "/lab/tasks.jsonl"));

  // The result line, whole; the archive's digest is the file's own.
  const std::string digest = Sha256Hex(Slurp(out + "/sample-test-lab.tar.gz"));
  EXPECT_EQ(
      ran.out,
      R"({"release_route":"synthetic","scanner_admission":"verified-synthetic","schema":"vemra-data-sampletest-v1",)"
      R"("tasks":45,"tasks_by_kind":{"estimate_count":18,"fill_in":27},"subset_records":200,)"
      R"("leak_check":{"passed":true},"residual":{},"contamination":{"matches":0,"by_split":{}},)"
      R"("lab_bundle":"sample-test-lab.tar.gz","lab_bundle_sha256":")" +
          digest + R"(","refused":""})" + "\n");

  // The golden tree of this fixed build: every file's mode, size and digest.
  // The archive's digest is checked against the file above instead; the
  // quality report names the output folder and the archive's digest, both
  // masked here.
  const std::string tree = Listing(out, [&](const std::string& rel, std::string bytes) {
    if (rel == "sample-test-lab.tar.gz") return std::string("ARCHIVE");
    if (rel != "seller/quality_report.json") return bytes;
    for (const auto& [from, to] : {std::pair{out, std::string("OUT")}, std::pair{digest, std::string("DIGEST")}}) {
      for (size_t at; (at = bytes.find(from)) != std::string::npos;) bytes.replace(at, from.size(), to);
    }
    return bytes;
  });
  const std::string golden = Slurp(std::string(VEMRA_SOURCE_DIR) + "/testdata/sampletest/build-tree.txt");
  EXPECT_EQ(tree, golden) << "the tree of this build:\n" << tree;

  // The same build again gives the same archive.
  auto again = RunProgram(Passing(root_ + "/again"), env_);
  ASSERT_EQ(again.code, 0);
  EXPECT_EQ(Sha256Hex(Slurp(root_ + "/again/sample-test-lab.tar.gz")), digest);
}

TEST_F(SampleTestBuild, ScanInventoryRoute) {
  // The corpus scans whole: its truth record beside the records is passed
  // over, not a failure of the scan.
  auto scanned = RunProgram({"scan", corpus_, "--out", root_ + "/scan.json", "--json"}, env_);
  ASSERT_EQ(scanned.code, 0) << scanned.err;
  EXPECT_THAT(scanned.out, HasSubstr(R"({"reason":"unreadable","count":1})"));
  EXPECT_THAT(Slurp(root_ + "/scan.json"), HasSubstr(R"("local":{"root":")" + corpus_ + "\"}"));

  std::vector<std::string> args = Passing(root_ + "/via-inventory");
  args.erase(args.begin() + 2);  // the corpus folder comes from the inventory
  args.insert(args.end(), {"--inventory", root_ + "/scan.json"});
  auto ran = RunProgram(args, env_);
  ASSERT_EQ(ran.code, 0) << ran.out << ran.err;
  auto named = RunProgram(Passing(root_ + "/named"), env_);
  ASSERT_EQ(named.code, 0);
  EXPECT_EQ(Slurp(root_ + "/via-inventory/sample-test-lab.tar.gz"), Slurp(root_ + "/named/sample-test-lab.tar.gz"))
      << "the same lab as the build that names the corpus";
}

TEST_F(SampleTestBuild, RefusalLines) {
  fs::create_directories(root_ + "/records/dump");
  Write("records/dump/a.csv", "id,plan\n1,pro\n2,free\n");  // records, but no generated corpus
  // A row short of a field: read, it would fail the build. The layout
  // refuses first.
  Write("records/dump/b.csv", "id,plan\n1\n");
  const std::string out = root_ + "/out";

  auto ran = RunProgram({"sampletest", "build", root_ + "/records", "--out", out}, env_);
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.out, kRealDataSentence) << "without --json the sentence alone";
  EXPECT_EQ(ran.err, "");
  ran = RunProgram({"sampletest", "build", root_ + "/records", "--out", out, "--json"}, env_);
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.out, emptyResult("real-data-disabled"));
  EXPECT_EQ(ran.err, kRealDataSentence) << "with --json the sentence goes to standard error";
  EXPECT_FALSE(fs::exists(out));

  Write("receipt", "{}");
  ran = RunProgram(
      {"sampletest", "build", corpus_, "--out", out, "--real-data", "--consent-receipt", root_ + "/receipt"}, env_);
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.out, emptyResult("local-only")) << "the isolated worker refuses: counts all zero";
  EXPECT_EQ(ran.err, "");
  EXPECT_FALSE(fs::exists(out)) << "the worker creates nothing";

  ran = RunProgram({"sampletest", "build", corpus_, "--out", out, "--secret-file", root_ + "/secret.hex", "--files",
                    "billing/invoices.tsv"},
                   env_);
  EXPECT_EQ(ran.code, 1);
  EXPECT_THAT(ran.out, HasSubstr(R"("lab_bundle":"","lab_bundle_sha256":"","refused":"build-failed"})"));
  EXPECT_EQ(ran.err, kRiskSentence) << "no plan: the risk gate's sentence";
  EXPECT_EQ(Names(out), std::set<std::string>{"seller"});
  EXPECT_TRUE(fs::exists(out + "/seller/quality_report.json"));

  ran = RunProgram(Passing(out), env_);
  EXPECT_EQ(ran.code, 1);
  EXPECT_THAT(ran.out, HasSubstr(R"("refused":"build-failed"})")) << "the output folder exists now";
  EXPECT_EQ(ran.err, "");
}

TEST_F(SampleTestBuild, ExamplePlanPublishesWithCardExamplesAndNoPlanMeetsTheRiskGate) {
  // The risk plan the README walks through, on the generated corpus with
  // every default: the cards keep their examples and the lab is published.
  const std::string out = root_ + "/out";
  auto ran = RunProgram({"sampletest", "build", corpus_, "--out", out, "--risk-plan",
                         std::string(VEMRA_SOURCE_DIR) + "/examples/risk-plan.json", "--files",
                         "crm/contacts_legacy.csv"},
                        env_);
  ASSERT_EQ(ran.code, 0) << ran.out << ran.err;
  EXPECT_EQ(ran.err, "");
  EXPECT_THAT(ran.out, HasSubstr(R"("leak_check":{"passed":true})"));
  EXPECT_THAT(ran.out, HasSubstr(R"("lab_bundle":"sample-test-lab.tar.gz")"));
  EXPECT_THAT(Slurp(out + "/lab/data_card.json"), HasSubstr(R"("examples": [)"));

  // Without a plan, on the whole corpus: past the leak gate to the risk gate.
  ran = RunProgram({"sampletest", "build", corpus_, "--out", root_ + "/noplan"}, env_);
  EXPECT_EQ(ran.code, 1);
  EXPECT_THAT(ran.out, HasSubstr(R"("leak_check":{"passed":true})"));
  EXPECT_THAT(ran.out, HasSubstr(R"("refused":"build-failed"})"));
  EXPECT_EQ(ran.err, kRiskSentence);
}

TEST_F(SampleTestBuild, ContaminationAndCheckFailures) {
  // Fourteen words of every fill-in prompt, in other case and punctuation.
  Write("reference.txt", "intro line\nTHE OTHER records are from the same source -- give the most likely VALUE of\n");
  std::vector<std::string> args = Passing(root_ + "/out");
  args.insert(args.end(), {"--reference", root_ + "/reference.txt"});
  auto ran = RunProgram(args, env_);
  EXPECT_EQ(ran.code, 1);
  EXPECT_THAT(ran.out, HasSubstr(R"("refused":"contamination"})"));
  const size_t at = ran.out.find(R"("contamination":{"matches":)");
  ASSERT_NE(at, std::string::npos);
  const long matches = std::strtol(ran.out.c_str() + at + 27, nullptr, 10);
  EXPECT_GT(matches, 0) << "each fill-in prompt holds the two 13-word windows";
  EXPECT_THAT(ran.out,
              HasSubstr(Format(R"("contamination":{"matches":%ld,"by_split":{"sample":%ld}})", matches, matches)));
  EXPECT_FALSE(fs::exists(root_ + "/out/README.md"));
  EXPECT_TRUE(fs::exists(root_ + "/out/seller/built-items.jsonl")) << "kept on a later refusal";
  EXPECT_TRUE(fs::exists(root_ + "/out/lab"));

  args = Passing(root_ + "/out2");
  args.insert(args.end(), {"--reference", root_ + "/missing.txt"});
  ran = RunProgram(args, env_);
  EXPECT_EQ(ran.code, 1);
  EXPECT_THAT(ran.out, HasSubstr(R"("contamination":{"matches":0,"by_split":{}})"));
  EXPECT_THAT(ran.out, HasSubstr(R"("refused":"check-failed"})"));
  EXPECT_EQ(ran.err, "") << "no message names the file";
}

// Every input a sample-test command reads, given as a FIFO that no writer
// ever opens: refused at once with the command's own refusal, never waited
// on (the watchdog's kill would show as 137).
TEST_F(SampleTestBuild, FifoInputsAreRefusedAtOnce) {
  const std::string fifo = root_ + "/fifo", built = root_ + "/built";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::vector<sampletest::Task> tasks(1);
  tasks[0] = {"t0001", "fill_in", "", {}, "f", "exact_normalized", 0};
  fs::create_directory(built);
  sampletest::testing::WriteBuiltFolder(built, tasks, {{"t0001", "Acme Corp"}});
  Write("queue.jsonl", "");
  Write("verdicts.jsonl", "");
  std::vector<std::string> build = Passing(root_ + "/out");
  build.insert(build.end(), {"--reference", fifo});
  const std::string failed = "Sample-test operation failed; no data was published.\n";
  struct Case {
    const char* input;
    std::vector<std::string> args;
    std::string out, err;
  };
  const Case cases[] = {
      {"grade predictions", {"sampletest", "grade", built, "--predictions", fifo}, "", failed},
      {"review-import queue", {"sampletest", "review-import", fifo, root_ + "/verdicts.jsonl"}, "", failed},
      {"review-import verdicts", {"sampletest", "review-import", root_ + "/queue.jsonl", fifo}, "", failed},
      {"build reference", build, R"("refused":"check-failed"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::atomic<bool> finished{false};
    std::thread guard = testing::KillWhenHung("sampletest", finished, std::chrono::seconds(60));
    auto ran = RunProgram(c.args, env_);
    finished = true;
    guard.join();
    EXPECT_EQ(ran.code, 1);
    if (c.out.empty()) {
      EXPECT_EQ(ran.out, "");
    } else {
      EXPECT_THAT(ran.out, HasSubstr(c.out));
    }
    EXPECT_EQ(ran.err, c.err);
  }
}

TEST_F(SampleTestBuild, WorkerArgumentAlone) {
  std::atomic<bool> finished{false};
  std::thread guard = testing::KillWhenHung(kWorker, finished, std::chrono::seconds(10));
  auto ran = RunProgram({kWorker}, {}, "", -1, /*hold_input=*/true);
  finished = true;
  guard.join();
  EXPECT_EQ(ran.code, 0) << "answers at once, never waiting for its input";
  EXPECT_THAT(ran.out, HasSubstr(R"("Error":"sampletest: network-capable build dependency refused","Code":4})"));
  EXPECT_THAT(ran.out, HasSubstr(R"({"Report":{"release_route":"","scanner_admission":"",)")) << "nothing decided";
  EXPECT_TRUE(ran.out.ends_with("}\n"));
  EXPECT_EQ(std::count(ran.out.begin(), ran.out.end(), '\n'), 1);
  EXPECT_EQ(ran.err, "");

  ran = RunProgram({kWorker, "x"}, env_);
  EXPECT_EQ(ran.code, 2) << "with one more argument the command line runs: an unknown command";
  EXPECT_EQ(ran.out, "");
}

TEST_F(SampleTestBuild, InterruptLeavesNothingPublished) {
  const std::string out = root_ + "/out";
  // The interrupt comes once the output folder exists: mid-build, with the
  // seller folder being written and the lab still staged. The child is
  // found first, so that the signal follows the folder at once: a walk of
  // /proc on a loaded machine took long enough for the build to finish.
  std::atomic<bool> finished{false};
  std::thread interrupt([&] {
    std::vector<pid_t> children;
    while (!finished.load() && children.empty()) {
      children = testing::OurChildren("sampletest");
      if (children.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    while (!finished.load() && !fs::exists(out)) std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (finished.load()) return;
    for (pid_t pid : children) ::kill(pid, SIGINT);
  });
  std::thread guard = testing::KillWhenHung("sampletest", finished, std::chrono::seconds(60));
  std::vector<std::string> args = Passing(out);
  args.insert(args.end(), {"--records", "5000", "--tasks", "2000"});
  auto ran = RunProgram(args, env_);
  finished = true;
  interrupt.join();
  guard.join();
  EXPECT_EQ(ran.code, 1);
  EXPECT_THAT(ran.out, HasSubstr(R"("lab_bundle":"","lab_bundle_sha256":"","refused":"build-failed"})"));
  ASSERT_TRUE(fs::exists(out));
  for (const std::string& name : Names(out)) EXPECT_EQ(name, "seller") << "nothing published, no staging left";
  EXPECT_TRUE(testing::OurChildren("sampletest").empty());
  EXPECT_TRUE(testing::OurChildren(kWorker).empty()) << "no worker left running";
}

// A chain of folders far deeper than any stack inside the corpus's dump/:
// the build walks it (the file it names is read) and never crashes.
TEST_F(SampleTestBuild, DeepFolderChainInDumpIsWalkedNotACrash) {
  constexpr int kDepth = 30000;
  const std::string corpus = root_ + "/corpus";
  fs::copy(corpus_, corpus, fs::copy_options::recursive);
  ASSERT_TRUE(testing::MakeFolderChain(corpus + "/dump", kDepth, "id,kind\n1,a\n"));
  std::vector<std::string> args = Passing(root_ + "/out");
  args[2] = corpus;
  auto ran = RunProgram(args, env_);
  EXPECT_TRUE(testing::RemoveFolderChain(corpus + "/dump", kDepth));
  ASSERT_LT(ran.code, 128) << "killed by a signal";
  EXPECT_EQ(ran.code, 0) << ran.out;
  EXPECT_THAT(ran.out, HasSubstr(R"("lab_bundle":"sample-test-lab.tar.gz")"));
}

// Builds killed at random moments leave their synthetic check's folders in
// the temporary folder; the next build removes them.
TEST_F(SampleTestBuild, KilledBuildsRegenerationFoldersGoAtTheNextBuild) {
  const std::string tmp = root_ + "/tmp";
  ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
  std::map<std::string, std::string> env = env_;
  env["TMPDIR"] = tmp;
  const std::chrono::microseconds run = testing::MedianRunTime([&](int i) {
    return testing::WaitQuiet(testing::StartQuiet(VEMRA_DATA_BINARY, Passing(root_ + "/whole-" + std::to_string(i)), env));
  });
  ASSERT_GT(run.count(), 0);
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int64_t> at(0, run.count());
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(testing::RunKilledAfter(VEMRA_DATA_BINARY, Passing(root_ + "/killed-" + std::to_string(i)), env,
                                        std::chrono::microseconds(at(rng))));
  }
  ASSERT_EQ(RunProgram(Passing(root_ + "/after"), env).code, 0);
  EXPECT_TRUE(Names(tmp).empty());
}

}  // namespace
}  // namespace vemra::cli
