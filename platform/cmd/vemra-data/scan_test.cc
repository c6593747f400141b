/*
 * Tests the scan command from the outside: they build small files under a temporary folder, run
 * the program with a chosen environment and compare exit code, standard output and standard error,
 * often byte for byte. The fixture owns the folder and the environment, whose sidecar path names
 * nothing by default, so columnar files stay unread unless a test provides a sidecar. Numbers and
 * ids that vary between runs are masked before reports are compared. The tests of kills and
 * interrupts watch running processes through /proc and the files left on disk, so they depend on
 * Linux and on the order in which they start, wait and clean up.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <re2/re2.h>

#include "base/base.h"
#include "base/json/json.h"
#include "base/files/tempdir_test.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/cmd/vemra-data/test_support.h"

namespace vemra::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::RunChild;
using testing::Put;
using testing::RunProgram;
using testing::Slurp;
namespace fs = std::filesystem;

// These are copies of the program's texts and not shared constants, so a change of wording in the
// command shows up here as a failure.
constexpr std::string_view kUsage =
    "Usage: vemra-data scan DIR [--json] [--out FILE] [--max-files N] [--max-file-bytes N] [--dedupe] "
    "[--near-fields a,b] [--duckdb PATH] [--progress]\n";
constexpr std::string_view kFailed = "scan: local scan failed; no private details printed\n";
// The same four sentences stand in kLimitLines: here as the JSON member that comes before
// elapsed_ms, there as the last lines of the table.
constexpr std::string_view kLimitsJSON =
    "\"limits\":[\"Detectors are rule-based only; no model-based detection.\",\"Remaining quasi-identifiers can "
    "still allow re-identification.\",\"Scan reads values only to profile them and prints none; data remains "
    "local.\",\"Duplicate and distinct metrics are estimates; dedupe counts are measured when requested.\"]";
constexpr std::string_view kLimitLines =
    "Detectors are rule-based only; no model-based detection.\n"
    "Remaining quasi-identifiers can still allow re-identification.\n"
    "Scan reads values only to profile them and prints none; data remains local.\n"
    "Duplicate and distinct metrics are estimates; dedupe counts are measured when requested.\n";

// The report with the number after every `key` (a quoted name and a colon)
// replaced by "T".
std::string maskNumber(const std::string& line, std::string_view key) {
  std::string out;
  size_t from = 0;
  // For {"elapsed_ms":12} the key is found at 1, end moves past the 12, and out becomes
  // {"elapsed_ms":T with the closing brace added by the last append. A key with no digits after it
  // still gets a T.
  for (size_t at; (at = line.find(key, from)) != std::string::npos;) {
    size_t end = at + key.size();
    while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
    out.append(line, from, at - from).append(key).append("T");
    // Searching on from behind the number lets the loop end and masks later occurrences of the key
    // too.
    from = end;
  }
  return out.append(line, from);
}

// elapsed_ms varies; everything else of a report is fixed.
std::string maskElapsed(const std::string& line) { return maskNumber(line, "\"elapsed_ms\":"); }

// GoogleTest builds a new fixture for each test, so files made under root_ and changes to env_ do
// not reach the next one.
class Scan : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vemra-scan-XXXXXX";
    root_ = mkdtemp(tmpl);
    // No sidecar unless a test names one: the real one, when it is built,
    // sits beside the program, where the scan would otherwise find it.
    env_ = {{"VEMRA_DATA_HOME", root_ + "/home"},
            {"XDG_CACHE_HOME", root_ + "/cache"},
            {"VEMRA_QX_DUCKDB", root_ + "/no-sidecar"}};
  }
  // remove_all deletes a symbolic link itself and does not follow it, which suits the tests that
  // make links under root_.
  void TearDown() override { fs::remove_all(root_); }
  // The arguments are taken by value because the command name is put in front of them here.
  testing::Ran run(std::vector<std::string> args) {
    args.insert(args.begin(), "scan");
    return RunProgram(args, env_);
  }
  // CSV, JSON lines, JSON, text, and one columnar file that the test
  // sidecar reads as a tab table.
  std::string mixed() {
    // The expected reports depend on these exact bytes: five files of 61, 34, 21, 24 and 19 bytes
    // make bytes_seen 159, and 3 + 2 + 2 + 2 + 2 records make 11. Changing a file means changing
    // those numbers.
    const std::string in = root_ + "/in";
    // The last row occurs twice, so one row of three is a duplicate, which the report gives as
    // 3333 or 33.33 %.
    Put(in + "/a.csv", "id,email,note\n1,bob@example.com,hi\n2,c@d.org,hi\n2,c@d.org,hi\n");
    Put(in + "/b.jsonl", "{\"k\":\"v1\",\"n\":1}\n{\"k\":\"v2\",\"n\":2}\n");
    Put(in + "/c.json", "[{\"x\":\"1\"},{\"x\":\"2\"}]");
    Put(in + "/sub/t.txt", "hello world\nsecond line\n");
    // Read as a tab table, the first line gives the attribute names PAR1 and col, and the two
    // lines after it are the records.
    Put(in + "/p.parquet", "PAR1\tcol\nx\ty\nz\tPAR1");
    return in;
  }
  std::string root_;
  // The environment handed to the program; a test changes it before the run it should affect.
  std::map<std::string, std::string> env_;
};

TEST_F(Scan, UsageAndRefusals) {
  const std::string in = mixed();
  struct Case {
    std::vector<std::string> args;
    int code;
    bool usageOnStdout;
    const char* why;
  };
  // Each refusal breaks one rule of the command line, so a failure points at that rule through its
  // why text. The folder itself is good, which keeps the exit code 2 from having another cause.
  const Case cases[] = {
      {{"--help"}, 0, true, "lone help word"},
      {{"-h"}, 0, true, "short help word"},
      {{}, 2, false, "no arguments"},
      {{"--json", in}, 2, false, "a flag before DIR"},
      {{in, "--help"}, 2, false, "help after DIR"},
      {{in, "extra"}, 2, false, "a word left after the flags"},
      {{in, "--max-files", "0"}, 2, false, "limit of 0"},
      {{in, "--max-file-bytes=0"}, 2, false, "byte limit of 0"},
      {{in, "--max-files", "-1"}, 2, false, "negative limit"},
      {{in, "--near-fields", "note"}, 2, false, "near fields without --dedupe"},
      {{in, "--dedupe", "--near-fields", "a,,b"}, 2, false, "two commas in a row"},
      {{in, "--dedupe", "--near-fields", "a, "}, 2, false, "trailing blank field"},
      {{in, "--bogus"}, 2, false, "unknown flag"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.code, c.code) << c.why;
    // The usage text must be on one stream and the other must be empty; usageOnStdout says which
    // is which.
    EXPECT_EQ(c.usageOnStdout ? r.out : r.err, kUsage) << c.why;
    EXPECT_EQ(c.usageOnStdout ? r.err : r.out, "") << c.why;
  }
  // These arguments are well formed, so the failure comes from the scan itself: exit 1 and the
  // general line, without the usage text and without the path.
  Put(root_ + "/file.csv", "a\n1\n");
  for (const std::string& dir : {root_ + "/missing", root_ + "/file.csv"}) {
    auto r = run({dir});
    EXPECT_EQ(r.code, 1) << "a missing DIR or a file";
    EXPECT_EQ(r.err, kFailed);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Scan, MixedFolderReportAndTable) {
  const std::string in = mixed();
  // With the test sidecar named, the columnar file is read as well, so skipped is empty and five
  // datasets are expected.
  env_["VEMRA_QX_DUCKDB"] = VEMRA_TEST_SIDECAR;
  auto r = run({in, "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The part that the attributes have in common: no cell is blank, so present_bp is 10000
  // throughout. It stops at the colon, and the estimate follows at each use.
  const std::string attr = "\"present_bp\":10000,\"distinct_estimate\":";
  // The order is part of the check: datasets stand by id, and attributes by name, so email comes
  // before id although the header has id first. The quoted "1" and "2" of c.json still count as
  // int.
  EXPECT_EQ(maskElapsed(r.out),
            "{\"schema\":\"vemra-data-scan-v1\",\"records\":11,\"files_seen\":5,\"bytes_seen\":159,\"skipped\":[],"
            "\"datasets\":["
            "{\"dataset_id\":\"csv-3a56b4d4\",\"title\":\"dataset\",\"format\":\"csv\",\"file_count\":1,"
            "\"record_count\":3,\"attribute_count\":3,\"completeness_bp\":10000,\"validity_bp\":10000,"
            "\"duplicate_bp\":3333,\"quality_bp\":9333,\"attributes\":["
            "{\"name\":\"email\",\"type\":\"string\"," + attr + "2,\"validity_bp\":10000},"
            "{\"name\":\"id\",\"type\":\"int\"," + attr + "2,\"validity_bp\":10000},"
            "{\"name\":\"note\",\"type\":\"string\"," + attr + "1,\"validity_bp\":10000}]},"
            "{\"dataset_id\":\"json-cd65ea2c\",\"title\":\"dataset\",\"format\":\"json\",\"file_count\":1,"
            "\"record_count\":2,\"attribute_count\":1,\"completeness_bp\":10000,\"validity_bp\":10000,"
            "\"duplicate_bp\":0,\"quality_bp\":10000,\"attributes\":["
            "{\"name\":\"x\",\"type\":\"int\"," + attr + "2,\"validity_bp\":10000}]},"
            "{\"dataset_id\":\"jsonl-a0c81f02\",\"title\":\"dataset\",\"format\":\"jsonl\",\"file_count\":1,"
            "\"record_count\":2,\"attribute_count\":2,\"completeness_bp\":10000,\"validity_bp\":10000,"
            "\"duplicate_bp\":0,\"quality_bp\":10000,\"attributes\":["
            "{\"name\":\"k\",\"type\":\"string\"," + attr + "2,\"validity_bp\":10000},"
            "{\"name\":\"n\",\"type\":\"int\"," + attr + "2,\"validity_bp\":10000}]},"
            "{\"dataset_id\":\"parquet-9bf56ba8\",\"title\":\"dataset\",\"format\":\"parquet\",\"file_count\":1,"
            "\"record_count\":2,\"attribute_count\":2,\"completeness_bp\":10000,\"validity_bp\":10000,"
            "\"duplicate_bp\":0,\"quality_bp\":10000,\"attributes\":["
            "{\"name\":\"PAR1\",\"type\":\"string\"," + attr + "2,\"validity_bp\":10000},"
            "{\"name\":\"col\",\"type\":\"string\"," + attr + "2,\"validity_bp\":10000}]},"
            "{\"dataset_id\":\"text-164d3b7a\",\"title\":\"dataset\",\"format\":\"text\",\"file_count\":1,"
            "\"record_count\":2,\"attribute_count\":1,\"completeness_bp\":10000,\"validity_bp\":10000,"
            "\"duplicate_bp\":0,\"quality_bp\":10000,\"attributes\":["
            "{\"name\":\"line\",\"type\":\"string\"," + attr + "2,\"validity_bp\":10000}]}],"
            + std::string(kLimitsJSON) + ",\"elapsed_ms\":T}\n")
      << "no dedupe key without --dedupe, no local key on standard output";
  // A value from a scanned file must not turn up in the report.
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("bob@example.com")));

  auto again = run({in, "--json"});
  EXPECT_EQ(maskElapsed(again.out), maskElapsed(r.out)) << "ids and report stable across runs";

  auto table = run({in});
  ASSERT_EQ(table.code, 0);
  // Column widths follow the widest cell: parquet-9bf56ba8 has 16 characters, so the next column
  // starts at 18. The limit lines at the end hold no tab and do not widen the first column.
  EXPECT_EQ(table.out,
            "dataset_id        title    format   files  records  attributes  completeness %  validity %  "
            "duplicates %  quality %\n"
            "csv-3a56b4d4      dataset  csv      1      3        3           100.00          100.00      33.33"
            "         93.33\n"
            "json-cd65ea2c     dataset  json     1      2        1           100.00          100.00      0.00 "
            "         100.00\n"
            "jsonl-a0c81f02    dataset  jsonl    1      2        2           100.00          100.00      0.00 "
            "         100.00\n"
            "parquet-9bf56ba8  dataset  parquet  1      2        2           100.00          100.00      0.00 "
            "         100.00\n"
            "text-164d3b7a     dataset  text     1      2        1           100.00          100.00      0.00 "
            "         100.00\n" +
                std::string(kLimitLines));
}

// An unusable sidecar named by the environment variable is no failure: the scan exits 0 and counts
// the columnar file as skipped. One named with --duckdb is an explicit request, and the scan fails
// when it cannot be started.
TEST_F(Scan, WithoutSidecarColumnarFilesNeedDuckDB) {
  const std::string in = mixed();
  Put(root_ + "/notexec", "#!/bin/sh\n");
  struct Case {
    std::string sidecar;
    const char* why;
  };
  const Case cases[] = {
      {root_ + "/missing", "a missing file disables the sidecar"},
      {root_ + "/notexec", "a file that cannot be run disables it"},
      {root_, "a folder disables it"},
  };
  for (const auto& c : cases) {
    // Each case works on a copy, so the fixture's own environment stays as SetUp made it.
    auto env = env_;
    env["VEMRA_QX_DUCKDB"] = c.sidecar;
    auto r = RunProgram({"scan", in}, env);
    ASSERT_EQ(r.code, 0) << c.why;
    // The leading line end ties the match to the start of a row. The text in brackets after the
    // path says where the path came from, here the variable.
    EXPECT_THAT(r.out, HasSubstr("\nskipped: needs-duckdb  1\nneeds-duckdb: 1 file needs the columnar profiler "
                                 "sidecar vemra-data-duckdb; looked for it at " +
                                 c.sidecar + " (VEMRA_QX_DUCKDB)\n"))
        << c.why;
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("parquet-"))) << c.why;
  }
  auto js = RunProgram({"scan", in, "--json"}, {{"VEMRA_QX_DUCKDB", root_ + "/missing"}});
  // The unread file still counts in files_seen and bytes_seen, which are the same 5 and 159 as
  // with a sidecar.
  EXPECT_THAT(js.out, HasSubstr("\"files_seen\":5,\"bytes_seen\":159,\"skipped\":[{\"reason\":\"needs-duckdb\","
                                "\"count\":1}]"));
  auto bad = run({in, "--duckdb", "relative/sidecar"});
  EXPECT_EQ(bad.code, 1) << "an explicit sidecar is checked when it starts";
  EXPECT_EQ(bad.err, kFailed);
}

TEST_F(Scan, EmptyFolderHeaderOnlyAndLink) {
  fs::create_directories(root_ + "/empty");
  auto r = run({root_ + "/empty", "--json"});
  // An empty folder still gives a full report: zero counts, empty lists and the usual limits.
  EXPECT_EQ(maskElapsed(r.out), "{\"schema\":\"vemra-data-scan-v1\",\"records\":0,\"files_seen\":0,\"bytes_seen\":0,"
                                "\"skipped\":[],\"datasets\":[]," + std::string(kLimitsJSON) + ",\"elapsed_ms\":T}\n");
  auto t = run({root_ + "/empty"});
  // With no rows to pad for, each column is as wide as its heading plus two spaces.
  EXPECT_EQ(t.out, "dataset_id  title  format  files  records  attributes  completeness %  validity %  duplicates %  "
                   "quality %\n" + std::string(kLimitLines));
  Put(root_ + "/h/only.csv", "a,b\n1,2\n");
  // DIR itself is a link here. The scan does not read through it: it reports one skipped symlink
  // and no datasets, although the folder behind it holds a CSV file.
  fs::create_directory_symlink(root_ + "/h", root_ + "/link");
  auto l = run({root_ + "/link", "--json"});
  EXPECT_EQ(l.code, 0);
  EXPECT_THAT(l.out, HasSubstr("\"skipped\":[{\"reason\":\"symlink\",\"count\":1}],\"datasets\":[]"));
}

TEST_F(Scan, DedupeNearFieldsAndWorkFolderRemoved) {
  const std::string in = root_ + "/d";
  // Row 4 repeats row 3 in full, which makes the one exact removal. Rows 1 and 2 differ in id
  // alone, so they count as near duplicates only when the comparison is limited to comment.
  Put(in + "/r.csv",
      "id,comment\n1,the quick brown fox jumps over the lazy dog today\n"
      "2,the quick brown fox jumps over the lazy dog today\n3,something else entirely here\n"
      "3,something else entirely here\n");
  auto exact = run({in, "--dedupe", "--json"});
  ASSERT_EQ(exact.code, 0) << exact.err;
  EXPECT_THAT(exact.out, HasSubstr("\"dedupe\":{\"exact_removed\":1,\"near_removed\":0,\"clusters\":1}"));
  // The blanks around the names must be trimmed for this to succeed; the test looks at the exit
  // code alone.
  auto nearRun = run({in, "--dedupe", "--near-fields", " comment , id"});
  ASSERT_EQ(nearRun.code, 0) << nearRun.err;
  auto nearComment = run({in, "--dedupe", "--near-fields= comment ", "--json"});
  // The pair of equal rows is one cluster and the two fox rows are the second, where the exact run
  // above found just one.
  EXPECT_THAT(nearComment.out, HasSubstr("\"dedupe\":{\"exact_removed\":1,\"near_removed\":1,\"clusters\":2}"))
      << "trimmed names: the two fox rows differ only in id";
  auto table = run({in, "--dedupe", "--near-fields", "comment"});
  // The dedupe row shares the table's columns: a csv id has 12 characters, so "dedupe" is padded
  // to 14 before the next cell.
  EXPECT_THAT(table.out, HasSubstr("\ndedupe        exact_removed=1  near_removed=1  clusters=2\n"));
  // The runs above all had this cache folder, and their work folders must be gone once they have
  // ended.
  for (const auto& e : fs::directory_iterator(root_ + "/cache")) {
    ADD_FAILURE() << "left in the cache folder: " << e.path().filename();
  }
  // The map replaces env_ altogether, so XDG_CACHE_HOME is not set, and a relative HOME does not
  // help. The duplicate measurement needs a work folder and the scan fails without one.
  auto noCache = RunProgram({"scan", in, "--dedupe"}, {{"HOME", "relative"}});
  EXPECT_EQ(noCache.code, 1) << "no usable cache folder";
  EXPECT_EQ(noCache.err, kFailed);
  // With an absolute HOME the scan falls back to its .cache folder, and the check below sees that
  // it was made there.
  auto relativeXdg = RunProgram({"scan", in, "--dedupe"}, {{"XDG_CACHE_HOME", "relative"}, {"HOME", root_ + "/h"}});
  EXPECT_EQ(relativeXdg.code, 0) << relativeXdg.err;
  EXPECT_TRUE(fs::is_directory(root_ + "/h/.cache")) << "a relative XDG_CACHE_HOME is ignored";
}

// `scan --dedupe` killed at random moments over its run: the records it
// spooled to disk are never readable there, and the next run removes the
// work folders the killed ones left.
TEST_F(Scan, KilledDedupeLeavesNoRecordInTheClear) {
  const std::string in = root_ + "/people";
  // Enough record bytes that the duplicate measurement's sort (8 MiB)
  // spills to disk, in few records: each costs the measurement a look-up
  // in its disk index, and a run here is killed twenty times.
  const std::string note(4000, 'n');
  std::string rows = "id,email,note\n";
  // 3000 rows with a note of 4000 bytes come to about 12 MB, well over the 8 MiB at which the sort
  // spills. Each row also holds "@example.org", the text that clearRecords looks for.
  for (int i = 0; i < 3000; ++i) rows += Format("%d,person%d@example.org,%s\n", i, i, note.c_str());
  Put(in + "/people.csv", rows);
  std::map<std::string, std::string> env = env_;
  // TMPDIR is moved under root_ as well, so records written to the temporary folder instead of the
  // cache would be found too.
  env["TMPDIR"] = root_ + "/tmp";
  fs::create_directories(root_ + "/tmp");
  fs::create_directories(root_ + "/cache");
  const std::vector<std::string> args{"scan", in, "--dedupe", "--json"};
  // The kills below are spread over this time, so it is measured with the same program, arguments
  // and environment.
  const std::chrono::microseconds took =
      testing::MedianRunTime([&](int) { return testing::WaitQuiet(testing::StartQuiet(VEMRA_DATA_BINARY, args, env)); });
  // A time of zero would put the kills all at the very start and the test would show nothing.
  ASSERT_GT(took.count(), 0);
  // The seed is new for each run of the test, so repeated runs try other moments.
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int64_t> at(0, took.count());
  // Lists the files under the cache and the temporary folder in which a record can be read as
  // plain text. The input folder is left out, since it holds the records by design.
  auto clearRecords = [&] {
    std::vector<std::string> found;
    for (const std::string& dir : {root_ + "/cache", root_ + "/tmp"}) {
      for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.is_regular_file() && Slurp(e.path().string()).find("@example.org") != std::string::npos) {
          found.push_back(e.path().lexically_relative(root_).string());
        }
      }
    }
    return found;
  };
  // Fewer kills under the sanitizers, where each run takes several times longer.
  const int kills = testing::Sanitized() ? 8 : 20;
  // Counts the kills after which the cache was not empty. It is no condition of the test, but it
  // tells in the last message how much there was to sweep.
  int left = 0;
  for (int i = 0; i < kills; ++i) {
    ASSERT_TRUE(testing::RunKilledAfter(VEMRA_DATA_BINARY, args, env, std::chrono::microseconds(at(rng))));
    // Checked after each kill and before the next run starts, because that run may sweep away what
    // this one left.
    EXPECT_THAT(clearRecords(), IsEmpty()) << "kill " << i;
    if (!fs::is_empty(root_ + "/cache")) ++left;
  }
  // One run that is allowed to finish must clear the cache of its own work folder and of those
  // left by the killed runs. It uses env_, which names the same cache folder.
  ASSERT_EQ(run({in, "--dedupe"}).code, 0);
  EXPECT_TRUE(fs::is_empty(root_ + "/cache")) << left << " kills left a work folder";
}

// Several `scan --dedupe` at once on one cache, with busy threads beside
// them: each sweeps the cache of what killed scans left while the others
// make their work folders there, and none fails.
TEST_F(Scan, ConcurrentDedupeRunsOnOneCache) {
  const std::string in = root_ + "/d";
  Put(in + "/r.csv", "id,email\n1,a@example.org\n1,a@example.org\n2,b@example.org\n");
  fs::create_directories(root_ + "/cache");
  constexpr int kAtOnce = 8;
  // With 8 runs at once this makes 480 runs, or 120 under the sanitizers.
  const int rounds = testing::Sanitized() ? 15 : 60;
  const std::vector<std::string> args{"scan", in, "--dedupe", "--json"};
  int failed = 0;
  {
    // The inner block ends the life of the busy threads before the results are checked.
    files::testing::BusyThreads load(4);
    for (int r = 0; r < rounds; ++r) {
      std::vector<pid_t> runs;
      // The whole group is started before the first wait, or the runs would follow one another and
      // not meet in the cache.
      for (int i = 0; i < kAtOnce; ++i) runs.push_back(testing::StartQuiet(VEMRA_DATA_BINARY, args, env_));
      for (pid_t pid : runs) {
        // A process that could not be started counts as failed and is not waited for.
        if (pid < 0 || testing::WaitQuiet(pid) != 0) ++failed;
      }
    }
  }
  EXPECT_EQ(failed, 0) << "of " << rounds * kAtOnce << " runs";
  EXPECT_TRUE(fs::is_empty(root_ + "/cache"));
}

TEST_F(Scan, ProgressEvents) {
  const std::string in = mixed();
  auto r = RunProgram({"scan", in, "--progress", "--json"}, env_);
  ASSERT_EQ(r.code, 0);
  // The total is 4 although the folder has five files: without a sidecar the columnar file yields
  // no dataset. The events go to standard error, which keeps the JSON on standard output whole.
  EXPECT_EQ(r.err, "{\"event\":\"dataset\",\"done\":1,\"total\":4}\n{\"event\":\"dataset\",\"done\":2,\"total\":4}\n"
                   "{\"event\":\"dataset\",\"done\":3,\"total\":4}\n{\"event\":\"dataset\",\"done\":4,\"total\":4}\n");
}

TEST_F(Scan, OutFile) {
  const std::string in = mixed();
  const std::string out = root_ + "/report.json";
  // No --json here: the file gets the JSON report whichever form standard output has.
  auto r = run({in, "--out", out});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string file = Slurp(out);
  EXPECT_TRUE(file.starts_with("{\"schema\":\"vemra-data-scan-v1\","));
  // The absolute root stands in the report file but not on standard output, where the report is
  // kept free of local paths.
  EXPECT_TRUE(file.ends_with(",\"local\":{\"root\":\"" + in + "\"}}\n")) << "with the absolute root";
  struct stat st;
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The report names a private folder, so its file may be read and written by the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // DIR is spelled in a roundabout way that leads back to the same folder, and the file must hold
  // the cleaned path.
  auto both = run({in + "/./sub/..", "--out", out, "--json"});
  EXPECT_EQ(maskElapsed(Slurp(out)),
            maskElapsed(both.out.substr(0, both.out.size() - 2) + ",\"local\":{\"root\":\"" + in + "\"}}\n"))
      << "an earlier report is replaced by the printed report plus the cleaned root";
  // The folder for the report does not exist and is not made. Standard output stays empty, so a
  // caller does not take the printed report for a sign that the file was written.
  auto missing = run({in, "--out", root_ + "/nofolder/r.json", "--json"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, kFailed);
  EXPECT_EQ(missing.out, "") << "a failed report file leaves standard output empty";
  // Temporary files with this prefix would stand beside the report, so root_ is searched after
  // both good and failed runs.
  for (const auto& e : fs::directory_iterator(root_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".vemra-data-scan-")) << "temporary left";
  }
}

// The scan leaves DIR as it found it: a report file is never written inside
// it, however the path is spelled, and never replaces a file that is not an
// earlier report.
TEST_F(Scan, OutFileNeverInsideDirNorOverOtherFiles) {
  const std::string in = mixed();
  // The content before the refused runs, compared at the end to show that the scanned file was not
  // touched.
  const std::string data = Slurp(in + "/a.csv");
  fs::create_directory_symlink(in, root_ + "/link");
  Put(root_ + "/notes.txt", "keep me");
  fs::create_symlink(root_ + "/notes.txt", root_ + "/to-notes");
  Put(root_ + "/empty", "");
  fs::create_symlink(root_ + "/empty", root_ + "/to-empty");
  fs::create_directory(root_ + "/folder");
  constexpr std::string_view kInside = "scan: the --out file must lie outside DIR; no private details printed\n";
  constexpr std::string_view kTaken = "scan: the --out file exists and is not a scan report; no private details printed\n";
  struct Case {
    std::string dir, out;
    std::string_view err;
    const char* why;
  };
  // The first six paths lead into DIR once links and dots are resolved, on either side. The last
  // four lie outside but are taken by something other than a report or an empty regular file.
  const Case cases[] = {
      {in, in + "/a.csv", kInside, "over the scanned data file"},
      {in, in + "/new.json", kInside, "a new name inside DIR"},
      {in, in + "/sub/new.json", kInside, "inside a folder of DIR"},
      {in, root_ + "/link/new.json", kInside, "inside DIR through a link"},
      {root_ + "/link", in + "/new.json", kInside, "DIR given as a link"},
      {in + "/sub/..", in + "/new.json", kInside, "DIR spelled oddly"},
      {in, root_ + "/notes.txt", kTaken, "a file that is no report"},
      {in, root_ + "/to-notes", kTaken, "a link at the name"},
      {in, root_ + "/to-empty", kTaken, "a link to an empty file: only the file itself is a reserved name"},
      {in, root_ + "/folder", kTaken, "a folder at the name"},
  };
  for (const Case& c : cases) {
    auto r = run({c.dir, "--out", c.out, "--json"});
    EXPECT_EQ(r.code, 1) << c.why;
    EXPECT_EQ(r.err, c.err) << c.why;
    EXPECT_EQ(r.out, "") << c.why;
  }
  // The messages alone do not prove that nothing was written, so the files, the links and the
  // folder are looked at once the refusals are through.
  EXPECT_EQ(Slurp(in + "/a.csv"), data);
  EXPECT_FALSE(fs::exists(in + "/new.json"));
  EXPECT_FALSE(fs::exists(in + "/sub/new.json"));
  EXPECT_EQ(Slurp(root_ + "/notes.txt"), "keep me");
  // Replacing a name could swap the link for a regular file and leave its target alone, so the
  // link itself is checked as well.
  EXPECT_TRUE(fs::is_symlink(root_ + "/to-notes"));
  EXPECT_TRUE(fs::is_symlink(root_ + "/to-empty"));
  EXPECT_TRUE(fs::is_empty(root_ + "/folder"));
}

// An empty file is a name the caller reserved (t=$(mktemp); scan DIR --out
// "$t"): the report replaces it, as it replaces an earlier report.
TEST_F(Scan, OutFileReplacesAnEmptyReservedFile) {
  const std::string in = mixed();
  std::string reserved = root_ + "/tmp.XXXXXX";
  // mkstemp fills in the X characters in place and creates the file empty, so reserved must be a
  // writable string and holds the real name afterwards.
  const int fd = ::mkstemp(reserved.data());
  ASSERT_GE(fd, 0);
  ::close(fd);
  auto r = run({in, "--out", reserved, "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The same splice as in OutFile: the printed report without its last brace and line end, then
  // the local member.
  EXPECT_EQ(maskElapsed(Slurp(reserved)),
            maskElapsed(r.out.substr(0, r.out.size() - 2) + ",\"local\":{\"root\":\"" + in + "\"}}\n"));
  struct stat st;
  // lstat does not follow links, so a link put at the reserved name would fail the check for a
  // regular file.
  ASSERT_EQ(::lstat(reserved.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A spreadsheet's "CSV UTF-8" begins with a byte order mark: the report,
// duplicate measurement included, is that of the files without it, but for
// the bytes seen.
TEST_F(Scan, ByteOrderMarkIsNoPartOfTheFirstName) {
  const std::string csv = "id,email,note\n1,bob@example.com,hi\n2,c@d.org,hi\n2,c@d.org,hi\n";
  // The first name is in quotes, so with the mark in front the quote is no longer the first byte
  // of the file. The mark has to go before the quotes are read.
  const std::string tsv = "\"id\"\tward\n1\teast\n2\twest\n";
  Put(root_ + "/plain/a.csv", csv);
  Put(root_ + "/plain/b.tsv", tsv);
  Put(root_ + "/marked/a.csv", "\xEF\xBB\xBF" + csv);
  Put(root_ + "/marked/b.tsv", "\xEF\xBB\xBF" + tsv);
  // The mark adds three bytes to each file, so bytes_seen differs by 6 between the two folders and
  // is masked.
  auto masked = [](const std::string& out) { return maskNumber(maskElapsed(out), "\"bytes_seen\":"); };
  // The empty list stands for the table, which is what a run without --json prints.
  const std::vector<std::vector<std::string>> forms = {{"--json"}, {"--json", "--dedupe"}, {}};
  for (const auto& form : forms) {
    SCOPED_TRACE(form.empty() ? "table" : form.back());
    std::vector<std::string> plain = {root_ + "/plain"}, marked = {root_ + "/marked"};
    plain.insert(plain.end(), form.begin(), form.end());
    marked.insert(marked.end(), form.begin(), form.end());
    auto p = run(plain), m = run(marked);
    ASSERT_EQ(p.code, 0) << p.err;
    EXPECT_EQ(m.code, 0) << m.err;
    EXPECT_EQ(masked(m.out), masked(p.out));
    EXPECT_EQ(m.err, p.err);
    // The table shows how many attributes there are but not their names, so the name is looked for
    // in the JSON forms alone.
    if (!form.empty()) {
      EXPECT_THAT(m.out, HasSubstr("\"name\":\"id\""));
    }
  }
}

// Seller files saved with a byte order mark (a text, a semicolon CSV read
// as text, JSON lines, a JSON document), a CSV with the mark twice and a
// header with a zero-width space in a name: scan, sanitize and pack give
// what they give for the files without them, for the bytes read aside, with
// LF or CRLF line ends, with or without a final line end.
TEST_F(Scan, MarkedFilesReadAsUnmarkedInEveryCommand) {
  const std::string mark(kByteOrderMark);
  // One file in two forms: the plain form is made of lines, and the marked form has marked_first
  // in place of the first of them.
  struct File {
    std::string name;
    std::vector<std::string> lines;
    std::string marked_first;  // the first line as the marked file has it
  };
  // The last file has no mark at the start; a zero-width space, the bytes e2 80 8b, sits inside
  // the name city instead. The one before it starts with two marks, so taking off a single one is
  // not enough.
  const std::vector<File> files = {
      {"notes.txt", {"hello there", "second line"}, mark + "hello there"},
      {"semi.csv", {"id;city", "1;Boston", "2;Denver"}, mark + "id;city"},
      {"rows.jsonl", {R"({"id":1,"city":"Boston"})", R"({"id":2,"city":"Denver"})"},
       mark + R"({"id":1,"city":"Boston"})"},
      {"doc.json", {R"([{"n":1,"w":"east"},)", R"({"n":2,"w":"west"}])"}, mark + R"([{"n":1,"w":"east"},)"},
      {"twice.csv", {"id,city", "1,Austin", "2,Dallas"}, mark + mark + "id,city"},
      {"space.csv", {"code,city", "A1,Austin", "B2,Dallas"}, "code,ci\xe2\x80\x8bty"},
  };
  // What differs from run to run, or with the bytes of the files.
  auto masked = [](const std::string& text) {
    // The first alternative takes numbers and the second takes quoted strings. Just one of the two
    // groups matches at a time and the other is empty, so "scan_ms": 12 becomes scan_ms=T through
    // the same replacement.
    static const RE2 kVarying(R"re("(elapsed_ms|bytes_seen|bytes|scan_ms|created_at)": ?[0-9]+)re"
                              R"re(|"(upload_id|dataset_id|d|ciphertext_sha256|out)": ?"[^"]*")re");
    std::string out = text;
    RE2::GlobalReplace(&out, kVarying, "\\1\\2=T");
    return out;
  };
  // A package's datasets stand in the order of ids that differ from run to
  // run: its catalog with them sorted, its records' lines sorted.
  auto sortedCatalog = [&](const std::string& path) {
    auto catalog = json::Parse(Slurp(path));
    if (!catalog) return std::string("unreadable");
    for (json::Member& m : catalog->members) {
      if (m.key != "datasets") continue;
      // Items are compared in masked form, because sorting by their raw text would bring the
      // varying ids back into the order.
      std::sort(m.value.items.begin(), m.value.items.end(), [&](const json::Value& a, const json::Value& b) {
        return masked(json::WriteValue(a)) < masked(json::WriteValue(b));
      });
    }
    return masked(json::WriteValue(*catalog));
  };
  auto sortedLines = [&](const std::string& path) {
    std::vector<std::string> lines;
    // The text is masked before it is split and sorted, so the lines are ordered by what is the
    // same in both packages.
    std::istringstream in(masked(Slurp(path)));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  // This runs once, before the loops. The commands below are given the same env_ and so share one
  // VEMRA_DATA_HOME.
  ASSERT_EQ(RunProgram({"keys", "init"}, env_).code, 0);
  for (const std::string eol : {"\n", "\r\n"}) {
    for (const bool final_eol : {true, false}) {
      SCOPED_TRACE(std::string(eol == "\n" ? "LF" : "CRLF") + (final_eol ? "" : ", no final line end"));
      // Each of the four rounds has a folder of its own, from "/lf" to "/crlf-open", so the
      // outputs of one round are not in the way of the next.
      const std::string at = root_ + (eol == "\n" ? "/lf" : "/crlf") + (final_eol ? "" : "-open");
      for (const File& f : files) {
        for (const bool marked : {false, true}) {
          std::string bytes;
          for (size_t i = 0; i < f.lines.size(); ++i) {
            // The condition groups as (i == 0 && marked), so the marked line replaces the first
            // line and the others are the same in both forms.
            bytes += i == 0 && marked ? f.marked_first : f.lines[i];
            // Without a final line end, the last line alone goes without one.
            if (final_eol || i + 1 < f.lines.size()) bytes += eol;
          }
          Put(at + (marked ? "/marked/" : "/plain/") + f.name, bytes);
        }
      }
      // The results are kept under names such as "scan plain" and "pack marked", so the loop below
      // can pair the two forms of a command.
      std::map<std::string, testing::Ran> ran;
      for (const std::string form : {"plain", "marked"}) {
        const std::string in = at + "/" + form;
        ran["scan " + form] = RunProgram({"scan", in, "--json"}, env_);
        ran["sanitize " + form] = RunProgram({"sanitize", in, "--out", in + "-clean", "--json"}, env_);
        // Both forms get the same seed, so what pack draws from it does not make the packages
        // differ.
        ran["pack " + form] =
            RunProgram({"pack", in, "--out", in + "-pkg", "--seed", "7", "--json", "--yes-i-agree"}, env_);
      }
      for (const std::string command : {"scan", "sanitize", "pack"}) {
        SCOPED_TRACE(command);
        const testing::Ran& p = ran[command + " plain"];
        const testing::Ran& m = ran[command + " marked"];
        // The plain run must succeed before a comparison means anything: two runs that fail alike
        // would also match.
        ASSERT_EQ(p.code, 0) << p.err;
        EXPECT_EQ(m.code, 0) << m.err;
        EXPECT_EQ(m.err, p.err);
        EXPECT_EQ(masked(m.out), masked(p.out));
      }
      // The sanitized folders are compared as they are, without masking, so names and contents
      // have to agree in full.
      EXPECT_EQ(testing::Tree(at + "/marked-clean"), testing::Tree(at + "/plain-clean"));
      EXPECT_EQ(masked(Slurp(at + "/marked-pkg/pack-report.json")), masked(Slurp(at + "/plain-pkg/pack-report.json")));
      EXPECT_EQ(sortedCatalog(at + "/marked-pkg/catalog.json"), sortedCatalog(at + "/plain-pkg/catalog.json"));
      EXPECT_EQ(sortedLines(at + "/marked-pkg/work/records.jsonl"), sortedLines(at + "/plain-pkg/work/records.jsonl"));
      // The header's own names, in every command: none is hashed.
      EXPECT_TRUE(Slurp(at + "/marked-clean/space.csv").starts_with("code,city\n"));
      EXPECT_TRUE(Slurp(at + "/marked-clean/twice.csv").starts_with("id,city\n"));
      // Names that are not shown as they stand are reported with the prefix attr_, as
      // SanitisedNamesAndCollisions checks. Finding it here would mean that a mark or the
      // zero-width space was taken as part of a name.
      EXPECT_THAT(ran["scan marked"].out, ::testing::Not(HasSubstr("attr_")));
      EXPECT_THAT(Slurp(at + "/marked-pkg/catalog.json"), ::testing::Not(HasSubstr("attr_")));
    }
  }
}

TEST_F(Scan, SanitisedNamesAndCollisions) {
  // The second column's name is itself an email address, so it must not be printed and a name
  // starting with attr_ takes its place.
  Put(root_ + "/n/a.csv", "id,bob@example.com\n1,x\n");
  auto r = run({root_ + "/n", "--json"});
  ASSERT_EQ(r.code, 0);
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("bob@example.com")));
  EXPECT_THAT(r.out, HasSubstr("\"name\":\"attr_"));
}

TEST_F(Scan, InterruptStopsScanAndSidecar) {
  const std::string in = mixed();
  // The test sidecar finds this file in the folder it reads and hangs, which holds the scan at a
  // known point for the interrupt.
  Put(in + "/.sidecar-mode", "hang");
  env_["VEMRA_QX_DUCKDB"] = VEMRA_TEST_SIDECAR;
  auto sidecarRunning = [&] {
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::string cmd = Slurp(e.path().string() + "/cmdline");
      // Matching the scanned folder as well as the program name keeps sidecars of other tests that
      // run at the same time out of the count.
      if (cmd.find("duckprofile-testsidecar") != std::string::npos && cmd.find(in) != std::string::npos) return true;
    }
    return false;
  };
  std::atomic<bool> finished = false;
  // The finished flag also ends the wait, so this thread can be joined if the scan returns before
  // a sidecar is seen.
  std::thread interrupt = testing::InterruptWhen([&] { return finished.load() || sidecarRunning(); }, "scan");
  std::atomic<bool> done = false;
  // If the interrupt does not stop the scan, this ends it after 20 seconds and the test fails
  // instead of hanging.
  std::thread guard = testing::KillWhenHung("scan", done, std::chrono::seconds(20));
  auto r = run({in});
  // Both flags must be set before the joins, because the two threads wait on them.
  finished = true;
  done = true;
  interrupt.join();
  guard.join();
  EXPECT_EQ(r.code, 1);
  // The general failure line comes first and the word on the interrupt after it, and no part of a
  // report is printed.
  EXPECT_EQ(r.err, std::string(kFailed) + "scan: interrupted\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(sidecarRunning()) << "no sidecar left behind";
}

// `scan` killed (SIGKILL) while its sidecar hangs, in the profile run and
// in the rows run of --dedupe: the sidecar ends with the scan, though the
// scan had no chance to end it.
TEST_F(Scan, KilledScanTakesItsSidecarAlong) {
  const std::string in = mixed();
  env_["VEMRA_QX_DUCKDB"] = VEMRA_TEST_SIDECAR;
  // The sidecars reading `in`; only those of the run `run` ("profile",
  // "rows") when it is named.
  auto sidecars = [&](std::string_view run = {}) {
    // Collects the process ids by reading the command lines in /proc, because the sidecars are
    // children of the scan and not of this test.
    std::vector<pid_t> found;
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      // Entries of /proc that are not all digits are no processes. Skipping them also keeps
      // std::stoi below from throwing on a name.
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string cmd = Slurp(e.path().string() + "/cmdline");
      // Arguments in cmdline are separated by zero bytes, so the run's name is looked for with one
      // on each side. That matches a whole argument and not a piece of a path such as
      // "/rows.jsonl".
      if (cmd.find("duckprofile-testsidecar") != std::string::npos && cmd.find(in) != std::string::npos &&
          (run.empty() || cmd.find('\0' + std::string(run) + '\0') != std::string::npos)) {
        found.push_back(std::stoi(name));
      }
    }
    return found;
  };
  // True once `done` held: a sidecar seen may end before a second look.
  auto waitFor = [](const std::function<bool()>& done) {
    // 6000 looks with 10 milliseconds between them allow about a minute before giving up.
    for (int i = 0; i < 6000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  struct Case {
    std::string mode;
    std::vector<std::string> flags;
    std::string_view hangs;  // the run whose sidecar hangs
    const char* why;
  };
  const Case cases[] = {
      {"hang", {}, "profile", "the profile run hangs"},
      {"hang-rows", {"--dedupe"}, "rows", "the rows run of the duplicate measurement hangs"},
  };
  for (const Case& c : cases) {
    // Written anew for each case, before the scan starts, so the sidecar sees the mode that
    // belongs to it.
    Put(in + "/.sidecar-mode", c.mode);
    std::vector<std::string> args{"scan", in};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const pid_t scan = testing::StartQuiet(VEMRA_DATA_BINARY, args, env_);
    ASSERT_GT(scan, 0);
    // The profile run comes and goes before the rows run: the kill waits
    // for the run that hangs.
    const bool started = waitFor([&] { return !sidecars(c.hangs).empty(); });
    ::kill(scan, SIGKILL);
    // The scan is killed and waited for before the assertion, so a sidecar that was not seen does
    // not leave a scan running behind the failed test.
    testing::WaitQuiet(scan);
    ASSERT_TRUE(started) << c.why << ": the sidecar never ran";
    // This looks for sidecars of either run, not just the one that hung. It polls because the end
    // of the sidecar need not coincide with that of the scan.
    EXPECT_TRUE(waitFor([&] { return sidecars().empty(); })) << c.why << ": the sidecar outlived the scan";
    // Reached with sidecars still there only if the check above failed; ending them keeps hung
    // processes from outliving the test.
    for (pid_t left : sidecars()) ::kill(left, SIGKILL);
  }
}

TEST_F(Scan, RealSidecarParquet) {
  const fs::path sidecar = fs::path(VEMRA_DATA_BINARY).parent_path() / "vemra-data-duckdb";
  if (!fs::exists(sidecar)) GTEST_SKIP() << "no libduckdb: the real sidecar is not built";
  // The sidecar's own library writes the parquet file from a csv file; the
  // csv then leaves the folder, so the parquet file alone is scanned.
  Put(root_ + "/pq/s.csv", "id,city\n1,Oslo\n2,Lima\n3,Oslo\n");
  std::vector<std::string> args{sidecar.string(), "convert", "--root", root_ + "/pq", "--", "s.csv",
                                root_ + "/pq/s.parquet"};
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must not change until the program has been
  // started. The null pointer after them marks the end of the list.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns an error number and does not set errno, so 0 is the one good result.
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The exit status has a meaning only if the process ended by itself, so that is asked first.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the sidecar wrote no parquet file";
  fs::remove(root_ + "/pq/s.csv");
  env_["VEMRA_QX_DUCKDB"] = sidecar.string();
  auto r = RunProgram({"scan", root_ + "/pq", "--json"}, env_);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\"format\":\"parquet\""));
  // The three rows of the CSV file must come back from the parquet file made of it.
  EXPECT_THAT(r.out, HasSubstr("\"records\":3")) << r.out;
}

// The file the dynamic loader maps for `soname` in its trace of a program's
// libraries ("\tlibduckdb.so => /path/libduckdb.so (0x...)"), or "".
std::string loadedFrom(const std::string& trace, const std::string& soname) {
  const std::string key = soname + " => ";
  // For the line in the comment above, at moves to just behind "=> " and the next space ends the
  // path, giving "/path/libduckdb.so". A library the loader reports as "not found" gives "not",
  // which fails the check for the moved prefix.
  size_t at = trace.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return trace.substr(at, trace.find(' ', at) - at);
}

// An installed tool scans columnar files with the sidecar installed beside
// it. The prefix is moved after the install, so nothing may be found where
// it was installed, and the sidecar's DuckDB library must come from inside
// the moved prefix, not from the build tree.
TEST_F(Scan, InstalledToolCarriesItsSidecar) {
  const fs::path built = fs::path(VEMRA_DATA_BINARY).parent_path() / "vemra-data-duckdb";
  if (!fs::exists(built)) GTEST_SKIP() << "no libduckdb: the real sidecar is not built";
  const std::string prefix = root_ + "/prefix", moved = root_ + "/moved";
  // Just the tool component is installed, so the test sees what that component brings along by
  // itself.
  auto install = RunChild({.program = VEMRA_CMAKE_COMMAND},
                          {"--install", VEMRA_BINARY_DIR, "--prefix", prefix, "--component", "tool"});
  ASSERT_EQ(install.code, 0) << install.err;
  fs::rename(prefix, moved);
  const std::string tool = moved + "/bin/vemra-data", sidecar = moved + "/bin/vemra-data-duckdb";

  // With this variable set, the dynamic loader lists the libraries it would map and the sidecar
  // itself does not run.
  auto trace = RunChild({.program = sidecar}, {}, {{"LD_TRACE_LOADED_OBJECTS", "1"}});
  // The slash after the prefix keeps a folder whose name merely starts the same from passing.
  EXPECT_THAT(loadedFrom(trace.out, "libduckdb.so"), ::testing::StartsWith(moved + "/")) << trace.out;

  // A parquet file of three rows, written by the installed sidecar's own
  // library; the scan finds the sidecar beside the tool (no variable set).
  Put(root_ + "/pq/s.csv", "id,city\n1,Oslo\n2,Lima\n3,Oslo\n");
  auto convert = RunChild({.program = sidecar}, {"convert", "--root", root_ + "/pq", "--", "s.csv",
                                                 root_ + "/pq/s.parquet"});
  ASSERT_EQ(convert.code, 0) << convert.err;
  fs::remove(root_ + "/pq/s.csv");
  // VEMRA_QX_DUCKDB is left out on purpose, so the sidecar has to be found by its place beside the
  // tool.
  const std::map<std::string, std::string> env = {{"HOME", root_ + "/home"}};
  auto scan = RunChild({.program = tool}, {"scan", root_ + "/pq", "--json"}, env);
  ASSERT_EQ(scan.code, 0) << scan.err;
  // A files_seen of 1 shows that the CSV file was gone before the scan and that the records came
  // from the parquet file.
  EXPECT_THAT(scan.out, HasSubstr("\"records\":3,\"files_seen\":1,"));
  EXPECT_THAT(scan.out, HasSubstr("\"format\":\"parquet\""));

  // Without the sidecar the table says where the tool looked for it.
  fs::remove(sidecar);
  auto without = RunChild({.program = tool}, {"scan", root_ + "/pq"}, env);
  // A missing sidecar is still no failure when none was named: the scan exits 0 and the table says
  // what it could not read.
  ASSERT_EQ(without.code, 0) << without.err;
  // The path is in the moved prefix, so the tool works out the place from where it is now. The
  // words in brackets differ from the (VEMRA_QX_DUCKDB) shown when the variable names the path.
  EXPECT_THAT(without.out, HasSubstr("\nneeds-duckdb: 1 file needs the columnar profiler sidecar vemra-data-duckdb; "
                                     "looked for it at " + sidecar + " (beside the program)\n"));
}

}  // namespace
}  // namespace vemra::cli
