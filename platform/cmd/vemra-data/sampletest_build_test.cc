// The sample-test build on the built binary: a generated corpus in, the lab
// folder, its archive and the seller folder out, and one result line.
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <thread>
#include <vector>

#include "base/base.h"
#include "base/json/json.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/cmd/vemra-data/test_support.h"
#include "platform/tidewell/check/check.h"
#include "platform/tidewell/sampletest/build.h"
#include "platform/tidewell/sampletest/fixture_test.h"
#include "platform/tidewell/sampletestcmd/sampletestcmd.h"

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
const std::string kOutputExists = "sample-test: output folder already exists; no private details printed\n";
const std::string kFailed = "Sample-test operation failed; no data was published.\n";
const std::string kInterrupted = "sample-test: interrupted\n";
const std::string kPlanUnreadable =
    "sample-test: the risk plan could not be opened or read as a regular file; no private details printed\n";
const std::string kReferenceUnreadable =
    "sample-test: a reference document could not be opened or read as a regular file; no private details printed\n";
const std::string kTempLocation =
    "sample-test: TMPDIR must name a private folder, or a root-owned shared one with the sticky bit such as /tmp; no "
    "private details printed\n";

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
  EXPECT_EQ(ran.err, kOutputExists) << "and standard error says so";
}

TEST_F(SampleTestBuild, ExamplePlanPublishesOnEveryCorpusAndNoPlanMeetsTheRiskGate) {
  // The risk plan the README walks through, with the README's command, on
  // corpora of several seeds at both scales and under several build seeds:
  // the lab is published every time (scripts/risk_plan_grid.sh runs a
  // larger grid). Card examples would single out the few subjects that only
  // an example shows, and whether there are any depends on the seeds; the
  // plan leaves them out.
  const std::string plan = std::string(VEMRA_SOURCE_DIR) + "/examples/risk-plan.json";
  const struct {
    const char* scale;
    std::vector<int> corpus_seeds, build_seeds;
  } grids[] = {
      {"small", {1, 2, 5}, {1, 3, 4}},
      {"demo", {1, 2}, {1, 2}},
  };
  for (const auto& grid : grids) {
    for (int corpus_seed : grid.corpus_seeds) {
      std::string corpus = corpus_;
      if (std::string_view(grid.scale) != "small" || corpus_seed != 1) {
        corpus = root_ + Format("/corpus-%s-%d", grid.scale, corpus_seed);
        ASSERT_EQ(RunProgram({"sampletest", "generate", "--out", corpus, "--seed", std::to_string(corpus_seed),
                              "--scale", grid.scale},
                             env_)
                      .code,
                  0);
      }
      for (int build_seed : grid.build_seeds) {
        SCOPED_TRACE(Format("scale %s, corpus seed %d, build seed %d", grid.scale, corpus_seed, build_seed));
        const std::string out = root_ + Format("/out-%s-%d-%d", grid.scale, corpus_seed, build_seed);
        std::vector<std::string> args = {"sampletest", "build", corpus, "--out", out, "--files",
                                         "crm/contacts_legacy.csv", "--risk-plan", plan};
        if (build_seed != 1) args.insert(args.end(), {"--seed", std::to_string(build_seed)});
        auto ran = RunProgram(args, env_);
        ASSERT_EQ(ran.code, 0) << ran.out << ran.err << Slurp(out + "/seller/quality_report.json");
        EXPECT_EQ(ran.err, "");
        EXPECT_THAT(ran.out, HasSubstr(R"("leak_check":{"passed":true})"));
        EXPECT_THAT(ran.out, HasSubstr(R"("lab_bundle":"sample-test-lab.tar.gz")"));
        EXPECT_THAT(Slurp(out + "/lab/data_card.json"), HasSubstr(R"("examples": null)"));
        fs::remove_all(out);
      }
      if (corpus != corpus_) fs::remove_all(corpus);
    }
  }

  // Without a plan, on the whole corpus: past the leak gate to the risk gate.
  auto ran = RunProgram({"sampletest", "build", corpus_, "--out", root_ + "/noplan"}, env_);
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
  // The refusal keeps the whole lab, and the line names its archive.
  EXPECT_EQ(Names(root_ + "/out"), (std::set<std::string>{"lab", "sample-test-lab.tar.gz", "seller"}));
  EXPECT_THAT(ran.out, HasSubstr(R"("lab_bundle":"sample-test-lab.tar.gz","lab_bundle_sha256":")" +
                                 Sha256Hex(Slurp(root_ + "/out/sample-test-lab.tar.gz")) + "\""));
  EXPECT_EQ(ran.err, "");

  args = Passing(root_ + "/out2");
  args.insert(args.end(), {"--reference", root_ + "/missing.txt"});
  ran = RunProgram(args, env_);
  EXPECT_EQ(ran.code, 1);
  EXPECT_THAT(ran.out, HasSubstr(R"("contamination":{"matches":0,"by_split":{}})"));
  EXPECT_THAT(ran.out, HasSubstr(R"("lab_bundle":"sample-test-lab.tar.gz","lab_bundle_sha256":")"));
  EXPECT_THAT(ran.out, HasSubstr(R"("refused":"check-failed"})"));
  EXPECT_EQ(ran.err, kReferenceUnreadable) << "no message names the file";
  EXPECT_EQ(Names(root_ + "/out2"), (std::set<std::string>{"lab", "sample-test-lab.tar.gz", "seller"}));
}

// A risk plan or a reference document that is no regular file to read
// gets its own fixed line, naming neither the flag's value nor the cause: the
// plan before the build (after the usage text, exit 2, nothing written), the
// reference after it (the result line says check-failed).
TEST_F(SampleTestBuild, UnreadableRiskPlanOrReferenceGetsItsLine) {
  const std::string fifo = root_ + "/fifo", folder = root_ + "/folder", dangling = root_ + "/dangling";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(folder);
  fs::create_symlink(root_ + "/gone", dangling);
  struct Kind {
    const char* what;
    std::string path;
  };
  const Kind kinds[] = {
      {"a FIFO no writer opens", fifo},
      {"a character device", "/dev/null"},
      {"a folder", folder},
      {"a dangling link", dangling},
      {"a missing file", root_ + "/missing"},
  };
  int run = 0;
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.what);
    const std::string plan_out = root_ + "/plan-" + std::to_string(run++);
    std::vector<std::string> args = Passing(plan_out);
    args[6] = k.path;  // the --risk-plan value
    std::atomic<bool> finished{false};
    std::thread guard = testing::KillWhenHung("sampletest", finished, std::chrono::seconds(60));
    auto plan = RunProgram(args, env_);
    args = Passing(root_ + "/reference-" + std::to_string(run++));
    args.insert(args.end(), {"--reference", k.path});
    auto reference = RunProgram(args, env_);
    finished = true;
    guard.join();

    EXPECT_EQ(plan.code, 2) << "as a plan that does not decode";
    EXPECT_EQ(plan.out, "");
    EXPECT_EQ(plan.err, std::string(sampletestcmd::kUsage) + "\n" + kPlanUnreadable);
    EXPECT_FALSE(fs::exists(plan_out)) << "refused before the build";

    EXPECT_EQ(reference.code, 1);
    EXPECT_THAT(reference.out, HasSubstr(R"("refused":"check-failed"})"));
    EXPECT_EQ(reference.err, kReferenceUnreadable);
  }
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
  struct Case {
    const char* input;
    std::vector<std::string> args;
    std::string out, err;
  };
  const Case cases[] = {
      {"grade predictions", {"sampletest", "grade", built, "--predictions", fifo}, "", kFailed},
      {"review-import queue", {"sampletest", "review-import", fifo, root_ + "/verdicts.jsonl"}, "", kFailed},
      {"review-import verdicts", {"sampletest", "review-import", root_ + "/queue.jsonl", fifo}, "", kFailed},
      {"build reference", build, R"("refused":"check-failed"})", kReferenceUnreadable},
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

// A public input named through a symbolic link (absolute, or relative to
// its folder) is read as the file it names: the same result line, the
// same exit code and the same standard error as with the file's own path.
// The secret file, a private file, is still refused through a link, with
// the failure line.
TEST_F(SampleTestBuild, LinkedPublicInputsReadAsTheirFiles) {
  const std::string built = root_ + "/built";
  std::vector<sampletest::Task> tasks(1);
  tasks[0] = {"t0001", "fill_in", "", {}, "f", "exact_normalized", 0};
  fs::create_directory(built);
  sampletest::testing::WriteBuiltFolder(built, tasks, {{"t0001", "Acme Corp"}});
  Write("predictions.jsonl", R"({"id":"t0001","prediction":"acme  corp"})" "\n");
  Write("queue.jsonl", json::Write(check::ReviewItem{"sample", tasks[0]}) + "\n");
  Write("verdicts.jsonl", R"({"split":"sample","id":"t0001","verdict":"accept"})" "\n");
  Write("reference.txt", "THE OTHER records are from the same source -- give the most likely VALUE of\n");
  auto scanned = RunProgram({"scan", corpus_, "--out", root_ + "/scan.json"}, env_);
  ASSERT_EQ(scanned.code, 0) << scanned.err;
  fs::create_directory(root_ + "/links");
  auto link = [&](const std::string& name, bool relative) {
    const std::string at = root_ + "/links/" + name;
    fs::create_symlink(relative ? "../" + name : root_ + "/" + name, at);
    return at;
  };

  struct Case {
    const char* input;
    std::function<std::vector<std::string>(const std::string& path, const std::string& out)> args;
    std::string file;
    int code;
  };
  auto build = [&](std::vector<std::string> extra) {
    return [this, extra](const std::string& path, const std::string& out) {
      std::vector<std::string> args = Passing(out);
      for (const std::string& e : extra) args.push_back(e == "@" ? path : e);
      return args;
    };
  };
  const Case cases[] = {
      {"grade predictions",
       [&](const std::string& p, const std::string&) {
         return std::vector<std::string>{"sampletest", "grade", built, "--predictions", p};
       },
       "predictions.jsonl", 0},
      {"review-import queue",
       [&](const std::string& p, const std::string&) {
         return std::vector<std::string>{"sampletest", "review-import", p, root_ + "/verdicts.jsonl"};
       },
       "queue.jsonl", 0},
      {"review-import verdicts",
       [&](const std::string& p, const std::string&) {
         return std::vector<std::string>{"sampletest", "review-import", root_ + "/queue.jsonl", p};
       },
       "verdicts.jsonl", 0},
      {"build risk plan", build({"--risk-plan", "@"}), "plan.json", 0},
      {"build reference", build({"--reference", "@"}), "reference.txt", 1},
      {"build inventory",
       [&](const std::string& p, const std::string& out) {
         std::vector<std::string> args = Passing(out);
         args.erase(args.begin() + 2);
         args.insert(args.end(), {"--inventory", p});
         return args;
       },
       "scan.json", 0},
  };
  int run = 0;
  for (const Case& c : cases) {
    for (bool relative : {false, true}) {
      SCOPED_TRACE(std::string(c.input) + (relative ? ", relative link" : ", absolute link"));
      const std::string linked = link(c.file, relative);
      auto direct = RunProgram(c.args(root_ + "/" + c.file, root_ + "/out-" + std::to_string(run++)), env_);
      auto through = RunProgram(c.args(linked, root_ + "/out-" + std::to_string(run++)), env_);
      EXPECT_EQ(direct.code, c.code) << direct.out << direct.err;
      EXPECT_EQ(through.code, direct.code) << through.err;
      EXPECT_EQ(through.out, direct.out);
      EXPECT_EQ(through.err, direct.err);
      fs::remove(linked);
    }
  }

  std::vector<std::string> args = Passing(root_ + "/secret-link");
  args[8] = link("secret.hex", false);
  auto ran = RunProgram(args, env_);
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, "Sample-test operation failed; no data was published.\n") << "a private file is read where it lies";
  EXPECT_FALSE(fs::exists(root_ + "/secret-link"));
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
  EXPECT_EQ(ran.err, kInterrupted);
  ASSERT_TRUE(fs::exists(out));
  for (const std::string& name : Names(out)) EXPECT_EQ(name, "seller") << "nothing published, no staging left";
  EXPECT_TRUE(testing::OurChildren("sampletest").empty());
  EXPECT_TRUE(testing::OurChildren(kWorker).empty()) << "no worker left running";

  // The seller folder stays; a build again to the same folder says why it
  // is refused.
  ran = RunProgram(Passing(out), env_);
  EXPECT_EQ(ran.code, 1);
  EXPECT_THAT(ran.out, HasSubstr(R"("refused":"build-failed"})"));
  EXPECT_EQ(ran.err, kOutputExists);
}

// An interrupt after the builder has published, at each step the command
// takes after it (the lab moved into place, the archive beside it, the
// items joined and the references being read): the run either ends whole
// (exit 0, README.md written) or refuses with only the seller folder left,
// says it was interrupted and names no archive in its result line.
// Each signal is sent once the run is seen to have reached its step.
TEST_F(SampleTestBuild, InterruptAfterPublicationLeavesOnlyTheSellerFolder) {
  // A long reference document keeps the overlap scan, the last step before
  // README.md, running for a while.
  std::string reference;
  for (int i = 0; i < 200000; ++i) reference += "reference line " + std::to_string(i) + " of words unlike a prompt\n";
  Write("reference.txt", reference);
  const std::pair<const char*, const char*> steps[] = {
      {"lab published", "lab"},
      {"archive published", "sample-test-lab.tar.gz"},
      {"items joined", "seller/built-items.jsonl"},
  };
  const std::set<std::string> whole = {"README.md", "lab", "sample-test-lab.tar.gz", "seller"};
  int attempt = 0, refused = 0;
  for (int round = 0; round < 2; ++round) {
    for (const auto& [step, path] : steps) {
      SCOPED_TRACE(step);
      const std::string out = root_ + "/out-" + std::to_string(attempt++);
      std::atomic<bool> finished = false;
      std::thread stop([&, path = std::string(path)] {
        std::vector<pid_t> found;
        while (found.empty() && !finished.load()) {
          found = testing::OurChildren("sampletest");
          if (found.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (found.empty()) return;
        testing::WaitUntilCatching(found[0], SIGINT);
        while (!finished.load() && !fs::exists(out + "/" + path)) std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (!finished.load()) ::kill(found[0], SIGINT);
      });
      std::vector<std::string> args = Passing(out);
      args.insert(args.end(), {"--reference", root_ + "/reference.txt"});
      auto ran = RunProgram(args, env_);
      finished = true;
      stop.join();
      ASSERT_TRUE(fs::exists(out));
      if (ran.code == 0) {
        EXPECT_EQ(Names(out), whole);
        continue;
      }
      ++refused;
      EXPECT_EQ(ran.code, 1);
      EXPECT_THAT(ran.out, HasSubstr(R"("lab_bundle":"","lab_bundle_sha256":"","refused":"check-failed"})"));
      EXPECT_EQ(ran.err, kInterrupted);
      EXPECT_EQ(Names(out), std::set<std::string>{"seller"}) << "nothing published is left";
    }
  }
  EXPECT_GT(refused, 0) << "no interrupt reached a step after publication";
}

// A build whose result line cannot be written (standard output /dev/full)
// leaves a lab that no line names: it is taken back with README.md.
TEST_F(SampleTestBuild, UnwrittenResultLineTakesTheLabBack) {
  const std::string out = root_ + "/out";
  UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.valid());
  auto ran = testing::RunChild({.out_fd = full.get()}, Passing(out), env_);
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(Names(out), std::set<std::string>{"seller"});
}

// The synthetic check regenerates the corpus under TMPDIR. The folder the
// setting names is judged once resolved, so a link to a trusted folder
// serves; a folder others can write into, or one that is not there, ends
// the build with one line that names the setting and not its value.
TEST_F(SampleTestBuild, TemporaryLocationIsJudgedResolvedAndRefusedAloud) {
  auto folder = [&](const std::string& name, mode_t mode) {
    const std::string at = root_ + "/" + name;
    EXPECT_EQ(::mkdir(at.c_str(), 0700), 0);
    EXPECT_EQ(::chmod(at.c_str(), mode), 0);
    return at;
  };
  auto link = [&](const std::string& name, const std::string& to) {
    const std::string at = root_ + "/" + name;
    fs::create_symlink(to, at);
    return at;
  };
  const std::string priv = folder("private", 0700), group = folder("group", 0775), open = folder("open", 0777);
  struct Case {
    const char* why;
    std::string tmpdir;
    std::string regen_in;  // where the regenerated corpus goes; "" when refused
  };
  std::vector<Case> cases = {
      {"a private folder", priv, priv},
      {"a link to a private folder", link("to-private", priv), priv},
      {"a relative link to a private folder", link("rel-private", "private"), priv},
      {"a link to /tmp", link("to-tmp", "/tmp"), "/tmp"},
      {"group-writable (umask 002)", group, ""},
      {"writable by all, no sticky bit", open, ""},
      {"a link to a folder writable by all", link("to-open", open), ""},
      {"a dangling link", link("dangling", root_ + "/gone"), ""},
      {"missing", root_ + "/missing", ""},
  };
  if (::geteuid() == 0) {
    const std::string theirs = folder("theirs", 0755);
    EXPECT_EQ(::chown(theirs.c_str(), 4242, 4242), 0);
    cases.push_back({"another user's folder", theirs, ""});
    cases.push_back({"a link to another user's folder", link("to-theirs", theirs), ""});
  }
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string out = root_ + "/out-" + std::to_string(run++);
    std::map<std::string, std::string> env = env_;
    env["TMPDIR"] = c.tmpdir;
    auto ran = RunProgram(Passing(out), env);
    if (!c.regen_in.empty()) {
      EXPECT_EQ(ran.code, 0) << ran.out << ran.err;
      EXPECT_EQ(ran.err, "");
      // (other builds on this machine may be using /tmp at the same time)
      if (c.regen_in != "/tmp") {
        EXPECT_TRUE(Names(c.regen_in).empty()) << "the regenerated corpus is gone";
      }
      continue;
    }
    EXPECT_EQ(ran.code, 1);
    EXPECT_THAT(ran.out, HasSubstr(R"("lab_bundle":"","lab_bundle_sha256":"","refused":"build-failed"})"));
    EXPECT_EQ(ran.err, kTempLocation);
    EXPECT_FALSE(fs::exists(out)) << "refused before the output folder is made";
  }
  for (const std::string& dir : {priv, group, open}) EXPECT_TRUE(Names(dir).empty()) << "nothing left in " << dir;
}

// The stage a build spends most of its time in on a demo-scale corpus is
// the synthetic check's regeneration of the whole corpus. An interrupt that
// comes while it runs stops it: the regenerated corpus never gets its truth
// record (written last), and the build ends without its output folder.
// The interrupt follows the regenerated corpus folder at once; a run whose
// regeneration was already far along when the watch began is tried again.
TEST_F(SampleTestBuild, InterruptStopsTheRegeneration) {
  const std::string demo = root_ + "/demo", tmp = root_ + "/tmp", out = root_ + "/out";
  ASSERT_EQ(RunProgram({"sampletest", "generate", "--out", demo, "--scale", "demo"}, env_).code, 0);
  ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
  std::map<std::string, std::string> env = env_;
  env["TMPDIR"] = tmp;
  std::vector<std::string> args = Passing(out);
  args[2] = demo;
  bool watched = false;
  for (int attempt = 0; attempt < 5 && !watched; ++attempt) {
    SCOPED_TRACE(attempt);
    fs::remove_all(out);
    const pid_t pid = testing::StartQuiet(VEMRA_DATA_BINARY, args, env);
    ASSERT_GT(pid, 0);
    std::string corpus;
    int status = -1;
    while (corpus.empty()) {
      if (::waitpid(pid, &status, WNOHANG) == pid) break;
      for (const std::string& name : Names(tmp)) {
        if (fs::exists(tmp + "/" + name + "/corpus")) corpus = tmp + "/" + name + "/corpus";
      }
      if (corpus.empty()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_FALSE(corpus.empty()) << "the build ended before it regenerated the corpus";
    UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(watch.valid());
    const bool added = ::inotify_add_watch(watch.get(), corpus.c_str(), IN_CREATE | IN_MOVED_TO) >= 0;
    const bool late = !added || fs::exists(corpus + "/dump/exports") || fs::exists(corpus + "/truth.json");
    ::kill(pid, SIGINT);
    status = testing::WaitQuiet(pid);
    bool published = false;
    alignas(struct inotify_event) char buf[64 * 1024];
    for (ssize_t n; (n = ::read(watch.get(), buf, sizeof buf)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
        if (e->len > 0 && std::string(e->name) == "truth.json") published = true;
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
      }
    }
    if (late) continue;
    watched = true;
    EXPECT_EQ(status, 1);
    EXPECT_FALSE(published) << "the regeneration went on to its end after the interrupt";
    EXPECT_FALSE(fs::exists(out));
    EXPECT_TRUE(Names(tmp).empty()) << "the regeneration folder is removed";
  }
  EXPECT_TRUE(watched) << "no attempt caught the regeneration early";
}

// Interrupts spread over the whole of a larger build, each at a different
// moment: every one ends the build as a refusal, with nothing published and
// nothing left in the temporary folder. The time from signal to exit of
// each is reported, not judged (the machine may be loaded).
TEST_F(SampleTestBuild, InterruptAnywhereEndsTheBuildCleanly) {
  const std::string demo = root_ + "/demo", tmp = root_ + "/tmp";
  ASSERT_EQ(RunProgram({"sampletest", "generate", "--out", demo, "--scale", "demo"}, env_).code, 0);
  ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
  std::map<std::string, std::string> env = env_;
  env["TMPDIR"] = tmp;
  auto args = [&](const std::string& out) {
    std::vector<std::string> a = Passing(out);
    a[2] = demo;
    // Five times the default subset: steps enough to stop in, and nine
    // runs of it stay well within the test's limit on a loaded machine.
    a.insert(a.end(), {"--records", "1000", "--tasks", "250"});
    return a;
  };
  // A whole run of this build ends at the risk gate (too few alike).
  const std::chrono::microseconds whole = testing::MedianRunTime([&](int i) {
    const std::string out = root_ + "/whole-" + std::to_string(i);
    return testing::WaitQuiet(testing::StartQuiet(VEMRA_DATA_BINARY, args(out), env)) == 1 ? 0 : 1;
  });
  ASSERT_GT(whole.count(), 0);
  constexpr int kPoints = 6;
  std::string stops;
  for (int i = 0; i < kPoints; ++i) {
    const std::string out = root_ + "/stopped-" + std::to_string(i);
    const pid_t pid = testing::StartQuiet(VEMRA_DATA_BINARY, args(out), env);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(whole * (2 * i + 1) / (2 * kPoints));
    // A signal before the program listens for it ends the program as it
    // ends any (a loaded machine can stretch the start past the first
    // point): what is judged is a listening build's stop.
    testing::WaitUntilCatching(pid, SIGINT);
    const auto signalled = std::chrono::steady_clock::now();
    ::kill(pid, SIGINT);
    const int status = testing::WaitQuiet(pid);
    const auto stop = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
    stops += Format(" %lld", static_cast<long long>(stop.count()));
    SCOPED_TRACE(i);
    if (status == 0) continue;  // finished before the signal
    EXPECT_EQ(status, 1);
    if (fs::exists(out)) {
      for (const std::string& name : Names(out)) EXPECT_EQ(name, "seller") << "nothing published, no staging left";
    }
    EXPECT_TRUE(Names(tmp).empty()) << "no regeneration folder left";
  }
  RecordProperty("stop_ms", stops);
  std::cout << "whole build " << whole.count() / 1000 << " ms; stops (ms):" << stops << "\n";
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
