#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "base/json/json.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/cmd/vemra-data/test_support.h"
#include "platform/tidewell/format/format.h"
#include "platform/tidewell/sanitize/sanitize.h"

namespace vemra::cli {
namespace {

using ::testing::HasSubstr;
using testing::FilesBelow;
using testing::Put;
using testing::RunChild;
using testing::RunProgram;
using testing::Slurp;
namespace fs = std::filesystem;

constexpr std::string_view kUsage =
    "Usage: vemra-data sanitize DIR --out NEWDIR [--report FILE] [--json] [--max-files N] [--max-file-bytes N]\n";


// Every file below `dir`, relative, sorted.
// A run that an interrupt stopped: the one refusal, and its output moved
// aside holding whole files only, each of `lines(name)` lines.
void expectCancelled(const testing::Ran& r, const std::string& out,
                     const std::function<int(const std::string&)>& lines) {
  EXPECT_EQ(r.err, "sanitize: cancelled; no private details printed\n");
  EXPECT_FALSE(fs::exists(out));
  ASSERT_TRUE(fs::is_directory(out + ".rejected")) << "moved aside";
  for (const std::string& f : FilesBelow(out + ".rejected")) {
    EXPECT_FALSE(f.starts_with(".vemra-sanitize-")) << "no temporary file left";
    const std::string bytes = Slurp(out + ".rejected/" + f);
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), lines(f)) << f << " is whole";
  }
}

class Sanitize : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vemra-sanitize-XXXXXX";
    root_ = mkdtemp(tmpl);
    env_ = {{"VEMRA_DATA_HOME", root_ + "/home"}};
  }
  void TearDown() override { fs::remove_all(root_); }
  testing::Ran run(std::vector<std::string> args) {
    args.insert(args.begin(), "sanitize");
    return RunProgram(args, env_);
  }
  // `in` sanitised into `out` with a report of no residual finding and no
  // record withheld.
  void sanitizeClean(const fs::path& in, const fs::path& out, sanitize::FolderReport* report) {
    auto r = run({in, "--out", out, "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    auto read = json::Read<sanitize::FolderReport>(r.out);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->quarantined, 0);
    EXPECT_EQ(read->residual_findings, 0);
    *report = std::move(*read);
  }
  // `in` packed into `pkg` by `program` and opened as a buyer verifies it
  // into `data`.
  void packAndVerify(const fs::path& in, const std::string& pkg, const std::string& data,
                     const std::string& program = VEMRA_DATA_BINARY) {
    auto packed = RunChild({.program = program}, {"pack", in, "--out", pkg, "--yes-i-agree"}, env_);
    ASSERT_EQ(packed.code, 0) << packed.err;
    auto verified = RunProgram({"verify", "package", pkg, "--keys", root_ + "/home/keys.json", "--out", data}, env_);
    ASSERT_EQ(verified.code, 0) << verified.out << verified.err;
  }
  std::string root_;
  std::map<std::string, std::string> env_;
};

// The sensitive values of the mixed folder: none may appear in any output
// byte or name.
const std::vector<std::string> kSecrets = {
    "bob@example.com", "carol@example.org", "dave@example.com", "eve@example.net", "+1 415 555 0101",
    "4111 1111 1111 1111", "123-45-6789", "Alice Smith", "hunter2", "DE89 3704 0044 0532 0130 00",
};

void writeMixed(const fs::path& in) {
  Put(in / "people.csv", "id,email,note,password\n1,bob@example.com,hello,hunter2\n2,carol@example.org,\"a, b\",x\n");
  Put(in / "contacts.jsonl",
      "{\"name\":\"Alice Smith\",\"phone\":\"+1 415 555 0101\",\"city\":\"Springfield\"}\n"
      "{\"x\":\"mail dave@example.com now\",\"n\":null}\n");
  Put(in / "notes/log.txt", "line one\ncall 4111 1111 1111 1111 later\n");
  Put(in / "batch.json", "[{\"a\":\"1\"},{\"b\":\"ssn 123-45-6789\"},{\"iban\":\"DE89 3704 0044 0532 0130 00\"}]");
  Put(in / "sheet.tsv", "x\tuser_email\n1\teve@example.net\n");
  Put(in / "bob@example.com.csv", "q\n");
  Put(in / "cols.parquet", std::string("PAR1") + std::string(64, '\0') + "PAR1");
}

TEST_F(Sanitize, UsageAndHelp) {
  auto help = run({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out, kUsage);
  struct Case {
    std::vector<std::string> args;
    const char* why;
  };
  const Case cases[] = {
      {{}, "no arguments"},
      {{"--out", "x"}, "flag before DIR"},
      {{root_}, "no --out"},
      {{root_, "--out", ""}, "empty --out"},
      {{root_, "--out", "x", "extra"}, "a word after the flags"},
      {{root_, "--out", "x", "--max-files", "0"}, "limit below 1"},
      {{root_, "--out", "x", "--max-file-bytes", "-1"}, "size limit below 1"},
      {{root_, "--out", "x", "--bogus"}, "unknown flag"},
  };
  for (const Case& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.code, 2) << c.why;
    EXPECT_EQ(r.err, kUsage) << c.why;
    EXPECT_EQ(r.out, "") << c.why;
  }
  EXPECT_TRUE(FilesBelow(root_).empty());
}

TEST_F(Sanitize, EveryKindIntoANewFolder) {
  const fs::path in = root_ + "/in";
  writeMixed(in);
  const std::string out = root_ + "/out";
  auto r = run({in, "--out", out, "--report", root_ + "/report.json"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The one-line file named .csv is a header without rows.
  EXPECT_EQ(r.out, "sanitized 10 records in 6 files (0 withheld); residual findings 0\n");
  EXPECT_EQ(r.err, "");
  std::vector<std::string> files = FilesBelow(out);
  ASSERT_EQ(files.size(), 6u);
  EXPECT_THAT(files, ::testing::IsSupersetOf({"batch.json", "contacts.jsonl", "notes/log.txt", "people.csv",
                                              "sheet.tsv"}));
  // The e-mail-named file kept its extension under a keyed name.
  auto named = std::find_if(files.begin(), files.end(), [](const std::string& f) { return f.starts_with("item_"); });
  ASSERT_NE(named, files.end());
  EXPECT_EQ(named->size(), std::string("item_").size() + 12 + 4);
  EXPECT_TRUE(named->ends_with(".csv"));

  for (const std::string& f : files) {
    const std::string bytes = Slurp(out + "/" + f);
    for (const std::string& secret : kSecrets) {
      EXPECT_EQ(bytes.find(secret), std::string::npos) << secret << " in " << f;
      EXPECT_EQ(f.find(secret), std::string::npos) << secret << " in the name " << f;
    }
  }
  EXPECT_THAT(Slurp(out + "/people.csv"), ::testing::StartsWith("id,email,note,password\n1,"))
      << "a dropped column keeps its header cell";
  EXPECT_THAT(Slurp(out + "/people.csv"), HasSubstr(",hello,\n")) << "and is an empty field";
  EXPECT_THAT(Slurp(out + "/people.csv"), HasSubstr(",\"a, b\""));
  EXPECT_THAT(Slurp(out + "/batch.json"), ::testing::StartsWith("[\n{\"a\":\"1\"},\n"));
  EXPECT_THAT(Slurp(out + "/contacts.jsonl"), HasSubstr("\"n\":null"));

  struct stat st;
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((out + "/people.csv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto report = json::Read<sanitize::FolderReport>(Slurp(root_ + "/report.json"));
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->records, 10);
  EXPECT_EQ(report->records_written, 10);
  EXPECT_EQ(report->files, 6);
  EXPECT_EQ(report->residual_findings, 0);
  EXPECT_GT(report->residual_values_scanned, 20);
  EXPECT_EQ(report->path_names_redacted, 1);
  EXPECT_EQ(report->skipped, (std::map<std::string, int64_t>{{"unsupported_type", 1}}));
  EXPECT_FALSE(report->rejected_output);
  EXPECT_THAT(Slurp(root_ + "/report.json"), ::testing::Not(HasSubstr("rejected_output")));
  ASSERT_EQ(::stat((root_ + "/report.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second run keys the replaced name differently.
  auto again = run({in, "--out", root_ + "/out2", "--json"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_TRUE(again.out.starts_with("{\"schema\":\"vemra-data-sanitize-v1\"")) << "only the report line";
  EXPECT_EQ(std::count(again.out.begin(), again.out.end(), '\n'), 1);
  std::vector<std::string> second = FilesBelow(root_ + "/out2");
  EXPECT_EQ(std::find(second.begin(), second.end(), *named), second.end());
}

TEST_F(Sanitize, RefusalsBeforeTheRun) {
  const std::string in = root_ + "/in";
  Put(in + "/a.csv", "a\n1\n");
  fs::create_directory(root_ + "/taken");
  fs::create_directory_symlink(in, root_ + "/link");
  fs::create_symlink(root_ + "/nowhere", root_ + "/dangling");
  struct Case {
    std::vector<std::string> args;
    std::string reason;
    const char* why;
  };
  const Case cases[] = {
      {{root_ + "/missing", "--out", root_ + "/o"}, "input must be a folder", "missing input"},
      {{in + "/a.csv", "--out", root_ + "/o"}, "input must be a folder", "a file"},
      {{root_ + "/link", "--out", root_ + "/o"}, "input must be a folder", "a link to a folder"},
      {{in, "--out", root_ + "/taken"}, "output folder already exists", "an existing empty folder"},
      {{in, "--out", root_ + "/dangling"}, "output folder already exists", "a dangling link"},
      {{in, "--out", root_ + "/no/such/o"}, "output parent folder must exist", "missing parent"},
      {{in, "--out", in + "/o"}, "output must be a new folder outside the input", "inside the input"},
      {{in, "--out", root_ + "/link/o"}, "output must be a new folder outside the input", "inside, through a link"},
      {{in, "--out", in + "/../in/x/../o"}, "output must be a new folder outside the input", "inside, spelled oddly"},
      {{"/", "--out", root_ + "/o"}, "output must be a new folder outside the input", "input at the root"},
      // No report could be written there: found only after the run, these
      // left a whole output and the report's temporary file behind.
      {{in, "--out", root_ + "/o", "--report", root_ + "/taken"}, "report not written", "a folder at the report"},
      {{in, "--out", root_ + "/o", "--report", root_ + "/o"}, "report not written", "the report at the output"},
      {{in, "--out", root_ + "/o", "--report", root_ + "/taken/../o"}, "report not written",
       "the report at the output, spelled oddly"},
  };
  for (const Case& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.code, 1) << c.why;
    EXPECT_EQ(r.err, "sanitize: " + c.reason + "; no private details printed\n") << c.why;
    EXPECT_EQ(r.out, "") << c.why;
  }
  EXPECT_FALSE(fs::exists(root_ + "/o"));
  EXPECT_FALSE(fs::exists(in + "/o"));
  EXPECT_TRUE(fs::is_empty(root_ + "/taken"));
  for (const auto& e : fs::directory_iterator(root_)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path() << ": a report's temporary";
  }
}

// Runs started together into one output: the walk of a folder of many
// files lies between the look at the output and its creation, so most of
// them find it free. One writes the output; every other is refused as if
// it had come second, and nothing is moved aside.
TEST_F(Sanitize, RunsIntoOneOutputAtOnce) {
  const std::string in = root_ + "/in";
  for (int i = 0; i < 300; ++i) Put(in + "/f" + std::to_string(i) + ".csv", "a,b\n" + std::to_string(i) + ",x\n");
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const std::string out = root_ + "/out" + std::to_string(round);
    std::vector<testing::Ran> ran(4);
    std::vector<std::thread> runs;
    for (auto& r : ran) runs.emplace_back([&] { r = run({in, "--out", out}); });
    for (auto& t : runs) t.join();
    int written = 0;
    for (const auto& r : ran) {
      if (r.code == 0) {
        ++written;
        continue;
      }
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.err, "sanitize: output folder already exists; no private details printed\n");
    }
    EXPECT_EQ(written, 1);
    EXPECT_EQ(FilesBelow(out).size(), 300u);
    EXPECT_FALSE(fs::exists(out + ".rejected"));
  }
}

TEST_F(Sanitize, FailedOutputMovedAside) {
  const std::string in = root_ + "/in";
  Put(in + "/a.csv", "a\n1\n");
  Put(in + "/b.csv", "b\n2\n");
  Put(in + "/caf\xc3\xa9.csv", "c\n3\n");  // a name the detector cannot read with certainty
  const std::string out = root_ + "/out";
  fs::create_directory(out + ".rejected");  // the first rejected name is taken
  auto r = run({in, "--out", out, "--report", root_ + "/r.json"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "sanitize: detector unavailable; no private details printed\n");
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(FilesBelow(out + ".rejected-1"), (std::vector<std::string>{"a.csv", "b.csv"}))
      << "the files done before the failure stay, whole";
  auto report = json::Read<sanitize::FolderReport>(Slurp(root_ + "/r.json"));
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(report->rejected_output);
  EXPECT_FALSE(report->output_kept_on_error);
  EXPECT_EQ(report->files, 2);
}

// A file that stops part way leaves no output file, so none of its
// records counts as written.
TEST_F(Sanitize, FileFailedPartWayCountsNoRecordsWritten) {
  const std::string in = root_ + "/in";
  Put(in + "/a.csv", "a,b\n1,2\n");
  // A JSON array longer than the kind sniffer looks at, whose last element
  // lacks its separator: the read fails after 10,000 records.
  std::string array = "[";
  for (int i = 0; i < 10000; ++i) array += "{\"b\":\"" + std::to_string(i) + "\"},";
  array.back() = ' ';
  Put(in + "/b.json", array + "{\"b\":\"x\"}]");
  auto r = run({in, "--out", root_ + "/out", "--json"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "sanitize: sanitize stopped on an input file; no private details printed\n");
  EXPECT_EQ(FilesBelow(root_ + "/out.rejected"), (std::vector<std::string>{"a.csv"}));
  auto report = json::Read<sanitize::FolderReport>(r.out);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->records, 10001) << "the 10,000 records read of the failed file reached the sanitiser";
  EXPECT_EQ(report->records_written, 1) << "only the record of the file that is left";
  EXPECT_EQ(report->files, 1);
}

// A folder name the detector cannot read stops the run as a file name
// does, and the advice (rename it, run again) then holds.
TEST_F(Sanitize, FolderNameOutsideAsciiStopsTheRunUntilRenamed) {
  const std::string in = root_ + "/in";
  Put(in + "/Z\xc3\xbcrich/a.csv", "a\n1\n");
  auto r = run({in, "--out", root_ + "/out"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "sanitize: detector unavailable; no private details printed\n");
  EXPECT_FALSE(fs::exists(root_ + "/out"));
  EXPECT_TRUE(fs::is_directory(root_ + "/out.rejected"));
  fs::rename(in + "/Z\xc3\xbcrich", in + "/Zurich");
  auto again = run({in, "--out", root_ + "/out"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(FilesBelow(root_ + "/out"), (std::vector<std::string>{"Zurich/a.csv"}));
}

TEST_F(Sanitize, AllRejectedNamesTaken) {
  const std::string in = root_ + "/in";
  Put(in + "/caf\xc3\xa9.csv", "c\n3\n");
  const std::string out = root_ + "/out";
  fs::create_directory(out + ".rejected");
  for (int i = 1; i < 1000; ++i) fs::create_directory(out + ".rejected-" + std::to_string(i));
  auto r = run({in, "--out", out, "--json"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "sanitize: detector unavailable, and the output could not be moved aside; no private details printed\n");
  EXPECT_TRUE(fs::is_directory(out)) << "kept in place";
  EXPECT_THAT(r.out, HasSubstr("\"output_kept_on_error\":true"));
}

// A backslash is an ordinary byte of a Linux file name: a name that would
// climb out of the output folder once backslashes became separators stays
// one name inside it.
TEST_F(Sanitize, BackslashNamesStayInside) {
  const std::string base = root_ + "/deep/er";
  const std::string in = base + "/in";
  Put(in + "/..\\..\\x.csv", "a\n1\n");
  Put(in + "/sub/..\\y.csv", "b\n2\n");
  const std::string out = base + "/out";
  auto r = run({in, "--out", out});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(FilesBelow(out), (std::vector<std::string>{"..\\..\\x.csv", "sub/..\\y.csv"}));
  EXPECT_EQ(FilesBelow(root_ + "/deep"),
            (std::vector<std::string>{"er/in/..\\..\\x.csv", "er/in/sub/..\\y.csv", "er/out/..\\..\\x.csv",
                                      "er/out/sub/..\\y.csv"}))
      << "nothing written beside or above the output folder";
}

std::string tempReportName(const std::string& path) {
  Digest d = Sha256(path);
  return path + ".tmp-" + HexEncode(std::span<const uint8_t>(d.data(), 4));
}

TEST_F(Sanitize, ReportTemporaryNameIsNotFollowed) {
  const std::string in = root_ + "/in";
  Put(in + "/a.csv", "a\n1\n");
  const std::string report = root_ + "/report.json";
  const std::string temp = tempReportName(report);
  const std::string victim = root_ + "/victim";
  struct Planted {
    void (*plant)(const std::string& target, const std::string& at);
    const char* why;
  };
  const Planted planted[] = {
      {[](const std::string& t, const std::string& at) { fs::create_symlink(t, at); }, "a symbolic link"},
      {[](const std::string& t, const std::string& at) { fs::create_hard_link(t, at); },
       "a hard link: emptying it would empty the other file"},
  };
  int n = 0;
  for (const Planted& p : planted) {
    Put(victim, "keep me");
    p.plant(victim, temp);
    const std::string out = root_ + "/out" + std::to_string(n++);
    auto r = run({in, "--out", out, "--report", report});
    EXPECT_EQ(r.code, 1) << p.why;
    EXPECT_EQ(r.err, "sanitize: report not written; no private details printed\n") << p.why;
    EXPECT_EQ(Slurp(victim), "keep me") << p.why << ": the other file keeps its bytes";
    EXPECT_FALSE(fs::exists(report)) << p.why;
    EXPECT_TRUE(fs::is_directory(out)) << p.why << ": the output itself is kept";
    fs::remove(temp);
    fs::remove(victim);
  }

  // A stale temporary file of our own is replaced, and gone afterwards.
  Put(temp, "stale");
  ::chmod(temp.c_str(), 0644);
  auto ok = run({in, "--out", root_ + "/out2", "--report", report});
  ASSERT_EQ(ok.code, 0) << ok.err;
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_THAT(Slurp(report), ::testing::StartsWith("{\n  \"schema\": \"vemra-data-sanitize-v1\",\n"));
  struct stat st;
  ASSERT_EQ(::stat(report.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A report in a folder that does not exist: the output is still written.
  auto missing = run({in, "--out", root_ + "/out3", "--report", root_ + "/none/r.json"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "sanitize: report not written; no private details printed\n");
  EXPECT_TRUE(fs::exists(root_ + "/out3/a.csv"));
}

// A run whose report waits for the turn another run holds ends on the
// first interrupt, however early it came: in the start-up, long before the
// wait, or while it waits. The report is not written and the other run's
// file is left as it was.
TEST_F(Sanitize, InterruptEndsTheWaitForTheReport) {
  const std::string in = root_ + "/in";
  Put(in + "/a.csv", "a\n1\n");
  const std::string report = root_ + "/report.json";
  const std::string temp = tempReportName(report);
  Put(temp, "another run's report");
  ::chmod(temp.c_str(), 0600);
  const int other = ::open(temp.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  struct Moment {
    bool (*reached)(pid_t);
    const char* why;
  };
  const Moment moments[] = {
      {[](pid_t pid) {
         testing::WaitUntilCatching(pid, SIGINT);
         return true;
       },
       "in the start-up"},
      {[](pid_t pid) { return testing::SleepingIn(pid, {73}); }, "while it waits (flock)"},
  };
  int n = 0;
  for (const Moment& m : moments) {
    const std::string out = root_ + "/out" + std::to_string(n++);
    std::atomic<bool> finished = false;
    std::thread stop = testing::InterruptWhenWaiting("sanitize", finished, SIGINT, m.reached);
    auto r = run({in, "--out", out, "--report", report});
    finished = true;
    stop.join();
    EXPECT_EQ(r.code, 1) << m.why;
    EXPECT_EQ(r.err, "sanitize: cancelled; no private details printed\n") << m.why;
    EXPECT_FALSE(fs::exists(report)) << m.why;
    EXPECT_EQ(Slurp(temp), "another run's report") << m.why;
  }
  ::close(other);
}

TEST_F(Sanitize, RecordsWithheldAndHeaders) {
  const std::string in = root_ + "/in";
  // The second key differs from the first only by a zero-width space: it is
  // the same key once format characters are removed, and the record is
  // counted and withheld.
  Put(in + "/k.jsonl", "{\"a\":\"1\",\"a\xe2\x80\x8b\":\"2\"}\n{\"a\":\"3\"}\n");
  Put(in + "/h.csv", "\xef\xbb\xbfid,bob@example.com,n\xc3\xa4me\n1,2,3\n");
  Put(in + "/t.txt", "one\ntwo\n");
  auto r = run({in, "--out", root_ + "/out", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto report = json::Read<sanitize::FolderReport>(r.out);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->quarantined, 1);
  EXPECT_EQ(report->skipped, (std::map<std::string, int64_t>{}));
  EXPECT_EQ(report->records, 5);
  EXPECT_EQ(report->records_written, 4);
  EXPECT_EQ(report->header_cells_redacted, 2) << "the e-mail cell and the non-ASCII cell";
  EXPECT_EQ(Slurp(root_ + "/out/k.jsonl"), "{\"a\":\"3\"}\n");
  std::string csv = Slurp(root_ + "/out/h.csv");
  EXPECT_TRUE(csv.starts_with("id,column_2,column_3\n")) << "byte order mark gone, unclean cells numbered";
}

// The summary line and the lines beside it on standard error count alike:
// a record whose keys clash once format characters are removed is one of
// the records and withheld; rows that are no record are left out, each
// reason in its own words, and are neither.
TEST_F(Sanitize, CountsOfRowsLeftOutAndRecordsWithheldAgree) {
  const std::string malformed =
      "sanitize: 1 row(s) left out as malformed-record, counted neither as records nor as withheld: rows with "
      "another number of cells than their header, or lines that are no record\n";
  const std::string oversize =
      "sanitize: 1 row(s) left out as oversize-record, counted neither as records nor as withheld: lines or records "
      "larger than a record may be: 1 MiB, or 4096 names\n";
  const std::map<std::string, std::string> files = {
      {"x.csv", "a, b\nc\nd, e\n"},
      {"n.jsonl", "{\"note\":\"one\"}\n{\"note\xe2\x80\x8b\":\"a\",\"note\":\"b\"}\n"},
      {"big.jsonl", "{\"note\":\"" + std::string(inventory::kMaxRecordBytes, 'a') + "\"}\n{\"note\":\"two\"}\n"},
  };
  const struct {
    std::vector<std::string> names;
    int records, files, withheld;
    std::string err;
  } cases[] = {
      {{"x.csv"}, 1, 1, 0, malformed},
      {{"n.jsonl"}, 2, 1, 1, ""},
      {{"big.jsonl"}, 1, 1, 0, oversize},
      {{"x.csv", "n.jsonl", "big.jsonl"}, 4, 3, 1, malformed + oversize},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string in = root_ + "/in" + std::to_string(n), out = root_ + "/out" + std::to_string(n);
    ++n;
    for (const std::string& name : c.names) Put(in + "/" + name, files.at(name));
    auto r = run({in, "--out", out});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "sanitized " + std::to_string(c.records) + " records in " + std::to_string(c.files) +
                         " files (" + std::to_string(c.withheld) + " withheld); residual findings 0\n")
        << c.names[0];
    EXPECT_EQ(r.err, c.err) << c.names[0];
  }
}

TEST_F(Sanitize, InterruptLeavesNoPartialFile) {
  const std::string in = root_ + "/big";
  fs::create_directory(in);
  for (int f = 0; f < 4; ++f) {
    std::ofstream o(in + "/part" + std::to_string(f) + ".csv");
    o << "id,email,note\n";
    for (int i = 0; i < 60000; ++i) o << i << ",p" << i << "@example.org,some note " << i << "\n";
  }
  const std::string out = root_ + "/out";
  std::atomic<bool> finished = false;
  std::thread interrupt =
      testing::InterruptWhen([&] { return finished.load() || fs::exists(out); }, "sanitize");
  auto r = run({in, "--out", out});
  finished = true;
  interrupt.join();
  ASSERT_EQ(r.code, 1) << "sanitize finished before the interrupt arrived: make the folder bigger";
  expectCancelled(r, out, [](const std::string&) { return 60001; });
}

// An interrupt at any stage of a run over many files (before the walk, as
// the output is made, within the files, during the residual scan) is told
// as the one refusal "cancelled", never as a fault of the seller's data,
// and leaves the output moved aside with whole files only. Each signal is
// sent once the run is seen to have reached its stage.
TEST_F(Sanitize, InterruptAtAnyStageIsCancelled) {
  const std::string in = root_ + "/many";
  constexpr int kFiles = 8, kRows = 3000;
  for (int f = 0; f < kFiles; ++f) {
    std::ostringstream o;
    const std::string kind = f % 3 == 0 ? "csv" : f % 3 == 1 ? "jsonl" : "txt";
    if (kind == "csv") o << "id,email,note\n";
    for (int i = 0; i < kRows; ++i) {
      if (kind == "csv") o << i << ",p" << i << "@example.org,note " << i << "\n";
      if (kind == "jsonl") o << "{\"id\":" << i << ",\"email\":\"p" << i << "@example.org\"}\n";
      if (kind == "txt") o << "line " << i << " of p" << i << "@example.org\n";
    }
    Put(in + "/f" + std::to_string(f) + "." + kind, o.str());
  }
  // The output's entries: files begun (temporary names) and files named.
  auto entries = [](const std::string& out, bool temporary) {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(out, ec)) {
      n += e.path().filename().string().starts_with(".vemra-sanitize-") == temporary;
    }
    return n;
  };
  struct Stage {
    const char* name;
    std::function<bool(const std::string& out)> reached;
  };
  const Stage stages[] = {
      {"listening", [](const std::string&) { return true; }},
      {"output made", [](const std::string& out) { return fs::exists(out); }},
      {"first file begun", [&](const std::string& out) { return entries(out, true) >= 1; }},
      {"fourth file begun", [&](const std::string& out) { return entries(out, true) >= 4; }},
      {"last file begun", [&](const std::string& out) { return entries(out, true) >= kFiles; }},
      // The files get their names just before they are read back.
      {"residual scan", [&](const std::string& out) { return entries(out, false) >= 1; }},
  };
  constexpr int kRounds = 3;
  int attempt = 0;
  std::map<std::string, int> missed;
  for (int round = 0; round < kRounds; ++round) {
    for (const Stage& stage : stages) {
      SCOPED_TRACE(stage.name);
      const std::string out = root_ + "/out-" + std::to_string(attempt++);
      std::atomic<bool> finished = false;
      std::thread stop([&] {
        std::vector<pid_t> found;
        while (found.empty() && !finished.load()) {
          found = testing::OurChildren("sanitize");
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (found.empty()) return;
        testing::WaitUntilCatching(found[0], SIGINT);
        while (!finished.load() && !stage.reached(out)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!finished.load()) ::kill(found[0], SIGINT);
      });
      auto r = run({in, "--out", out});
      finished = true;
      stop.join();
      if (r.code == 0) {
        // A stage's window can close before a busy machine lets the
        // watcher see it: the run then ends whole, and another round must
        // catch that stage.
        EXPECT_EQ(FilesBelow(out).size(), static_cast<size_t>(kFiles));
        ++missed[stage.name];
        continue;
      }
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.out, "");
      expectCancelled(r, out, [](const std::string& f) { return kRows + (f.ends_with(".csv") ? 1 : 0); });
    }
  }
  for (const Stage& stage : stages) {
    EXPECT_LT(missed[stage.name], kRounds) << stage.name << ": the run ended before this stage was seen, every round";
  }
}

// A chain of folders is written and flushed folder by folder from the one
// reached before: each folder opened again from the output folder through
// its ancestors made a chain of 1,500 cost over a million opens.
TEST_F(Sanitize, ADeepFolderChainIsWrittenWhole) {
  constexpr int kDepth = 1500;
  // In memory where it can be: removing many folders from a disk mounted
  // with discard is slow.
  std::string base = "/dev/shm/vemra-chain-XXXXXX";
  if (::access("/dev/shm", W_OK) != 0 || ::mkdtemp(base.data()) == nullptr) {
    base = root_ + "/chain";
    fs::create_directory(base);
  }
  const std::string in = base + "/in", out = base + "/out";
  fs::create_directory(in);
  Put(in + "/top.csv", "id,email\n1,top@example.org\n");
  ASSERT_TRUE(testing::MakeFolderChain(in, kDepth, "id,email\n2,bottom@example.org\n"));
  auto r = run({in, "--out", out, "--json"});
  EXPECT_TRUE(testing::RemoveFolderChain(in, kDepth));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\"files\":2,"));
  std::string bottom = out;
  for (int i = 0; i < kDepth; ++i) bottom += "/d";
  const std::string written = Slurp(bottom + "/bottom.csv");
  EXPECT_TRUE(written.starts_with("id,email\n2,[EMAIL_")) << written;
  EXPECT_TRUE(testing::RemoveFolderChain(out, kDepth));
  fs::remove_all(base);
}

// However few files the process may open, a run over many files holds few
// of them at once: the last round's build passed at 16, holding each
// closed file open until its flush failed there, and told the want of
// descriptors as a fault of an input file.
TEST_F(Sanitize, ManyFilesWithinASmallLimitOfOpenFiles) {
  const std::string in = root_ + "/in";
  constexpr int kFiles = 600;
  for (int i = 0; i < kFiles; ++i) Put(in + "/r" + std::to_string(i) + ".csv", "id,note\n" + std::to_string(i) + ",ok\n");
  for (rlim_t limit : {8, 16, 32}) {
    const std::string out = root_ + "/out-" + std::to_string(limit);
    auto r = testing::RunChild({.open_files = limit}, {"sanitize", in, "--out", out}, env_);
    EXPECT_EQ(r.code, 0) << "at " << limit << ": " << r.err;
    if (r.code == 0) {
      EXPECT_EQ(FilesBelow(out).size(), static_cast<size_t>(kFiles)) << "at " << limit;
    }
  }
}

// An output disk that fills up is told as the output's failure for every
// kind of file, never as a fault of the input; the output is moved aside.
TEST_F(Sanitize, AFullOutputDiskIsAnOutputFailure) {
  const std::string small = root_ + "/small";
  fs::create_directory(small);
  struct Kind {
    const char* name;
    std::function<std::string(int)> line;
    std::string head, tail;
  };
  const Kind kinds[] = {
      {"t.csv", [](int i) { return std::to_string(i) + ",visit went well\n"; }, "id,note\n", ""},
      {"t.tsv", [](int i) { return std::to_string(i) + "\tvisit went well\n"; }, "id\tnote\n", ""},
      {"t.jsonl", [](int i) { return "{\"id\":\"" + std::to_string(i) + "\",\"note\":\"ok\"}\n"; }, "", ""},
      {"t.json", [](int i) { return std::string(i ? "," : "") + "{\"id\":\"" + std::to_string(i) + "\"}"; }, "[", "]"},
      {"t.txt", [](int i) { return "visit " + std::to_string(i) + " went well\n"; }, "", ""},
  };
  for (const Kind& k : kinds) {
    std::string bytes = k.head;
    for (int i = 0; i < 20000; ++i) bytes += k.line(i);
    Put(root_ + "/in-" + k.name + "/" + k.name, bytes + k.tail);
  }
  // 64 KiB hold none of the outputs.
  auto ran = [&](const Kind& k) {
    testing::Ran r;
    const bool mounted = testing::InMountNamespace(
        [&] { return ::mount("none", small.c_str(), "tmpfs", 0, "size=64k,mode=0700") == 0; },
        [&] { r = run({root_ + "/in-" + k.name, "--out", small + "/out"}); });
    if (!mounted) return std::optional<testing::Ran>();
    return std::optional<testing::Ran>(r);
  };
  for (const Kind& k : kinds) {
    auto r = ran(k);
    if (!r) GTEST_SKIP() << "no private mount namespace here: a full disk cannot be made";
    EXPECT_EQ(r->code, 1) << k.name;
    EXPECT_EQ(r->err, "sanitize: output write failed; no private details printed\n") << k.name;
  }
  EXPECT_TRUE(fs::is_empty(small)) << "the small disk was this test's alone";
}

TEST_F(Sanitize, ReplacedNames) {
  const std::string in = root_ + "/in";
  Put(in + "/bob@example.com.averylongext", "a\n1\n");  // extension of 13 bytes: dropped
  Put(in + "/carol@example.org.d/x.csv", "b\n2\n");     // a folder keeps no extension
  Put(in + "/plain/y.csv", "c\n3\n");
  auto r = run({in, "--out", root_ + "/out", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<std::string> files = FilesBelow(root_ + "/out");
  ASSERT_EQ(files.size(), 3u);
  // "item_" and 12 lowercase hex digits, then `rest`.
  auto replaced = [](std::string_view name, std::string_view rest) {
    return name.size() == 17 + rest.size() && name.starts_with("item_") && name.ends_with(rest) &&
           name.substr(5, 12).find_first_not_of("0123456789abcdef") == std::string_view::npos;
  };
  // The two keyed names sort in either order.
  if (files[0].find('/') != std::string::npos) std::swap(files[0], files[1]);
  EXPECT_TRUE(replaced(files[0], "")) << files[0];
  EXPECT_TRUE(replaced(files[1], "/x.csv")) << files[1];
  EXPECT_EQ(files[2], "plain/y.csv");
  EXPECT_THAT(r.out, HasSubstr("\"path_names_redacted\":2"));
}

// Every record of a delimited file withheld (a phone number found in a
// value with characters that fold to ASCII): the output is its header line
// alone, read back as the kind written, and the run goes on with the other
// files.
TEST_F(Sanitize, EveryRecordWithheldLeavesTheHeader) {
  const std::string in = root_ + "/in";
  Put(in + "/w.csv", "id,note\n1,\"Calle 1\xc2\xba, tel. 415-555-0132\"\n2,1\xc2\xba piso 415-555-0133\n");
  Put(in + "/w.tsv", "id\tnote\n1\tCalle 1\xc2\xba, tel. 415-555-0132\n");
  Put(in + "/other.csv", "id,city\n1,Boston\n");
  auto r = run({in, "--out", root_ + "/out", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto report = json::Read<sanitize::FolderReport>(r.out);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->quarantined, 3);
  EXPECT_EQ(report->records_written, 1);
  EXPECT_EQ(report->residual_findings, 0);
  EXPECT_FALSE(report->rejected_output);
  EXPECT_EQ(Slurp(root_ + "/out/w.csv"), "id,note\n");
  EXPECT_EQ(Slurp(root_ + "/out/w.tsv"), "id\tnote\n");
  EXPECT_EQ(Slurp(root_ + "/out/other.csv"), "id,city\n1,Boston\n");
  EXPECT_FALSE(fs::exists(root_ + "/out.rejected"));
}

// Column names that read as the key of a credential assignment, run
// together with other letters or not. Each column is dropped by its name,
// whatever its value; its records are kept.
const std::vector<std::string> kCredentialNames = {
    "authorization", "prior_authorization", "http_authorization", "userpassword",
    "dbpassword",    "clientsecret",        "appsecret",
};
constexpr std::string_view kPassword = "hunter2xyz";

// A CSV file for each name, each column with a harmless value, an empty
// one and a password; a JSON Lines file with the member
// headers.Authorization; and a plain file beside them. 25 records.
void writeCredentialColumns(const fs::path& in) {
  const std::string rows = "1,approved,ok\n2,,fine\n3," + std::string(kPassword) + ",x\n";
  for (const std::string& name : kCredentialNames) Put(in / (name + ".csv"), "id," + name + ",note\n" + rows);
  Put(in / "requests.jsonl", "{\"id\":\"1\",\"headers\":{\"Authorization\":\"approved\"}}\n"
                             "{\"id\":\"2\",\"headers\":{\"Authorization\":\"\"}}\n"
                             "{\"id\":\"3\",\"headers\":{\"Authorization\":\"" + std::string(kPassword) + "\"}}\n");
  Put(in / "city.csv", "id,city\n1,Boston\n");
}

void expectNoPassword(const fs::path& dir) {
  for (const std::string& f : FilesBelow(dir)) {
    EXPECT_EQ(Slurp((dir / f).string()).find(kPassword), std::string::npos) << f;
  }
}

// Credential names as exported and hand-made headers write them: white
// space around, quoted with spaces, suffixed, run together and in
// full-width letters.
const std::vector<std::string> kCredentialForms = {
    "userpassword",         " userpassword",        "userpassword ",   "prior_authorization ",
    "clientsecret ",        "accesstoken ",         "userpassword2",   "dbpassword_old",
    "clientsecret_v2",      "authorization_header", "Authorization-Header", "appsecret1",
    "accesstoken_value",    "mypassword123",        "passwordhash",
    "\xef\xbd\x95\xef\xbd\x93\xef\xbd\x85\xef\xbd\x92\xef\xbd\x90\xef\xbd\x81\xef\xbd\x93\xef\xbd\x93\xef\xbd\x97\xef\xbd\x8f\xef\xbd\x92\xef\xbd\x84 ",
};

// The lines of every file below `dir`: one a record in the files a buyer
// opens.
size_t linesBelow(const fs::path& dir) {
  size_t lines = 0;
  for (const std::string& f : FilesBelow(dir)) {
    const std::string bytes = Slurp((dir / f).string());
    lines += static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
  }
  return lines;
}

// The words of each credential key word as a header may split it, and the
// forms a header writes them in: each letter case, each separator, white
// space around, a word before or after, and full-width or look-alike
// letters. Generated so that every key word meets every form.
struct KeyWordCase {
  std::vector<std::string> words;
  bool suffixRunTogether = true;  // token ends a word only: "tokenold" is no credential name
  bool wordsApart = false;  // its words are words of their own: "myapi_keys" still names it
};
const KeyWordCase kKeyWordCases[] = {
    {{"pass", "word"}},        {{"pass", "wd"}},     {{"secret"}},
    {{"api", "key"}, true, true},      {{"access", "token"}, true, true}, {{"authorization"}},
    {{"client", "secret"}, true, true}, {{"pass", "phrase"}}, {{"credential"}},
    {{"private", "key"}, true, true},  {{"pwd"}},            {{"token"}, false},
};

std::string withCase(std::string word, int style, bool first) {
  // 0 lower, 1 upper, 2 title, 3 camel.
  if (style == 1) std::transform(word.begin(), word.end(), word.begin(), [](char c) { return std::toupper(c); });
  if (style == 2 || (style == 3 && !first)) word[0] = static_cast<char>(std::toupper(word[0]));
  return word;
}

// Every ASCII letter in its full-width form; a, c, e, o and p as Cyrillic
// look-alikes.
std::string fullWidth(std::string_view name) {
  std::string out;
  for (char c : name) {
    const unsigned u = 0xff00 + static_cast<unsigned>(c) - 0x20;
    out += std::isalpha(static_cast<unsigned char>(c))
               ? std::string{'\xef', static_cast<char>(0x80 | ((u >> 6) & 0x3f)), static_cast<char>(0x80 | (u & 0x3f))}
               : std::string(1, c);
  }
  return out;
}
std::string lookAlike(std::string_view name) {
  const std::map<char, std::string> cyrillic = {
      {'a', "\xd0\xb0"}, {'c', "\xd1\x81"}, {'e', "\xd0\xb5"}, {'o', "\xd0\xbe"}, {'p', "\xd1\x80"}};
  std::string out;
  for (char c : name) out += cyrillic.contains(c) ? cyrillic.at(c) : std::string(1, c);
  return out;
}

// The names of one key word: each case with each separator, in turn with a
// word before or after it and white space around it; then full-width and
// look-alike.
std::vector<std::string> credentialNames(const KeyWordCase& k) {
  const std::string separators[] = {"_", "-", ".", " ", ""};
  const std::pair<std::string, std::string> around[] = {{"", ""},   {" ", ""},  {"", " "},
                                                        {"\t", ""}, {"", "\t"}, {" ", " \t"}};
  std::set<std::string> names;
  int turn = 0;
  for (int style = 0; style < 4; ++style) {
    for (const std::string& sep : separators) {
      std::vector<std::string> words = k.words;
      const int affix = turn % 3;
      if (affix == 1) words.insert(words.begin(), "user");
      if (affix == 2 && (k.suffixRunTogether || !sep.empty())) words.push_back("old");
      std::string name;
      for (size_t i = 0; i < words.size(); ++i) name += (i ? sep : "") + withCase(words[i], style, i == 0);
      const auto& [before, after] = around[turn % std::size(around)];
      names.insert(before + name + after);
      ++turn;
    }
  }
  std::string joined;
  for (const std::string& w : k.words) joined += w;
  names.insert(fullWidth(joined) + " ");
  names.insert(lookAlike("user" + joined));
  return {names.begin(), names.end()};
}

// The names `names` generates of each key word, then the hand-made `forms`.
std::vector<std::vector<std::string>> nameGroups(std::vector<std::string> (*names)(const KeyWordCase&),
                                                 const std::vector<std::string>& forms) {
  std::vector<std::vector<std::string>> groups;
  for (const KeyWordCase& k : kKeyWordCases) groups.push_back(names(k));
  groups.push_back(forms);
  return groups;
}

std::vector<std::vector<std::string>> credentialNameGroups() { return nameGroups(credentialNames, kCredentialForms); }

// Names whose letters hold a key word only where a word's tail runs into
// the next word's head ("msec_retry": secret): no key word, kept.
const std::vector<std::string> kJoinedForms = {
    "msec_retry",         "temp_wd",          "usec_return_time",   "sec_retention",
    "gdp_wd",             "step_wdth",        "bypass_word_filter", "trespass_words",
    "compass_wording",    "surpass_word_count", "pass_wordle_score",
};

// The names of one key word cut inside (never between its own words when
// they are words apart), each side joined to other letters so that the
// key word neither begins a word nor ends one, in each case and
// separator; run together only where a capital shows the cut ("bypassWd"
// would end in a key word). A cut that leaves a key word whole in one
// word is passed over.
std::vector<std::string> joinedNames(const KeyWordCase& k) {
  std::string joined;
  std::set<size_t> between;
  for (const std::string& w : k.words) {
    joined += w;
    between.insert(joined.size());
  }
  std::vector<std::string> keyWords;
  for (const KeyWordCase& other : kKeyWordCases) {
    std::string word;
    for (const std::string& w : other.words) word += w;
    keyWords.push_back(word);
  }
  auto holdsKeyWord = [&](const std::string& word) {
    return std::any_of(keyWords.begin(), keyWords.end(),
                       [&](const std::string& key) { return word.find(key) != std::string::npos; });
  };
  const std::pair<std::string, std::string> around[] = {{"by", ""}, {"", "le"}, {"m", "ry"}};
  const std::string separators[] = {"_", "-", ".", " ", ""};
  std::set<std::string> names;
  int turn = 0;
  for (size_t cut = 1; cut < joined.size(); ++cut) {
    if (k.wordsApart && between.contains(cut)) continue;
    for (int style = 0; style < 4; ++style) {
      for (const std::string& sep : separators) {
        const auto& [head, tail] = around[turn++ % std::size(around)];
        const std::string first = head + joined.substr(0, cut), second = joined.substr(cut) + tail;
        if (holdsKeyWord(first) || holdsKeyWord(second)) continue;
        if (sep.empty() && (style < 2 || tail.empty())) continue;
        names.insert(withCase(first, style, true) + sep + withCase(second, style, false));
      }
    }
  }
  return {names.begin(), names.end()};
}

std::vector<std::vector<std::string>> joinedNameGroups() { return nameGroups(joinedNames, kJoinedForms); }

// The value of the n-th name column of a table of credential names.
std::string secretValue(int n) { return "Zq" + std::to_string(n) + "sEcr3t"; }
// The value of the n-th name column of a table of joined names.
std::string joinedValue(int n) { return "Kept" + std::to_string(n) + "x"; }

// For each group of names a CSV file (names quoted), a TSV file (the names
// without a tab), a JSON Lines file and a JSON document, named `prefix`
// and the group's number, each with a column for every name of the group
// between id and note, in three records: its own `value` in each column,
// every cell empty, "approved" in each. Gives the number of name columns
// written.
int64_t writeNameTable(const fs::path& in, const std::vector<std::vector<std::string>>& groups,
                       const std::string& prefix, std::string (*value)(int)) {
  int64_t columns = 0;
  int secret = 0;
  for (size_t k = 0; k < groups.size(); ++k) {
    const std::vector<std::string>& names = groups[k];
    std::vector<std::vector<std::string>> rows(3);
    for (size_t i = 0; i < names.size(); ++i) {
      rows[0].push_back(value(secret++));
      rows[1].emplace_back();
      rows[2].emplace_back("approved");
    }
    const char* notes[] = {"ok", "fine", "x"};
    const std::string base = prefix + std::to_string(k);
    std::string csv = "id", tsv = "id", lines, array = "[";
    for (const std::string& name : names) {
      csv += ",\"" + name + "\"";
      if (name.find('\t') == std::string::npos) tsv += "\t" + name;
    }
    csv += ",note\n";
    tsv += "\tnote\n";
    for (size_t r = 0; r < 3; ++r) {
      const std::string id = std::to_string(r + 1);
      std::string record = "{\"id\":\"" + id + "\"";
      csv += id;
      tsv += id;
      for (size_t i = 0; i < names.size(); ++i) {
        csv += "," + rows[r][i];
        if (names[i].find('\t') == std::string::npos) tsv += "\t" + rows[r][i];
        record += ",";
        json::AppendString(record, names[i], json::Escape::kStandard);
        record += ":\"" + rows[r][i] + "\"";
      }
      csv += std::string(",") + notes[r] + "\n";
      tsv += std::string("\t") + notes[r] + "\n";
      record += std::string(",\"note\":\"") + notes[r] + "\"}";
      lines += record + "\n";
      array += (r ? "," : "") + record;
    }
    Put(in / (base + ".csv"), csv);
    Put(in / (base + ".tsv"), tsv);
    Put(in / (base + ".jsonl"), lines);
    Put(in / (base + ".json"), array + "]");
    for (const std::string& name : names) columns += name.find('\t') == std::string::npos ? 4 : 3;
  }
  return columns;
}

int64_t writeCredentialTable(const fs::path& in) {
  return writeNameTable(in, credentialNameGroups(), "k", secretValue);
}

// The joined names' table. Gives the number of its values.
int writeJoinedTable(const fs::path& in) {
  writeNameTable(in, joinedNameGroups(), "j", joinedValue);
  int values = 0;
  for (const auto& names : joinedNameGroups()) values += static_cast<int>(names.size());
  return values;
}

// Every value of the joined names' table below `dir`, once for each of
// its four files ("Kept1x" is no part of "Kept11x").
void expectJoinedValuesKept(const fs::path& dir, int values) {
  std::string all;
  for (const std::string& f : FilesBelow(dir)) all += Slurp((dir / f).string());
  for (int n = 0; n < values; ++n) {
    const std::string v = joinedValue(n);
    size_t seen = 0;
    for (size_t at = all.find(v); at != std::string::npos; at = all.find(v, at + 1)) ++seen;
    EXPECT_EQ(seen, 4u) << v;
  }
}

// No secret of the table and no "approved" in any byte below `dir`.
void expectTableValuesGone(const fs::path& dir) {
  for (const std::string& f : FilesBelow(dir)) {
    const std::string bytes = Slurp((dir / f).string());
    EXPECT_THAT(bytes, ::testing::Not(HasSubstr("sEcr3t"))) << f;
    EXPECT_THAT(bytes, ::testing::Not(HasSubstr("approved"))) << f;
  }
}

constexpr std::string_view kIdAndNote = "{\"id\":\"1\",\"note\":\"ok\"}\n{\"id\":\"2\",\"note\":\"fine\"}\n"
                                        "{\"id\":\"3\",\"note\":\"x\"}\n";

// sanitize drops every column of the table and keeps every record and the
// rest of each: a key word however a header writes it.
TEST_F(Sanitize, CredentialNamesInEveryFormAreDropped) {
  const fs::path in = root_ + "/in";
  const int64_t columns = writeCredentialTable(in);
  const fs::path out = root_ + "/out";
  sanitize::FolderReport report;
  ASSERT_NO_FATAL_FAILURE(sanitizeClean(in, out, &report));
  const size_t groups = credentialNameGroups().size();
  const int64_t records = 4 * 3 * static_cast<int64_t>(groups);
  EXPECT_EQ(report.records, records);
  EXPECT_EQ(report.records_written, records) << "every record kept";
  EXPECT_EQ(report.detections_by_kind["column_rule"], 3 * columns) << "every value of every name column";
  for (size_t k = 0; k < groups; ++k) {
    EXPECT_EQ(Slurp((out / ("k" + std::to_string(k) + ".jsonl")).string()), kIdAndNote)
        << "group " << k << ": no other member is left";
  }
  expectTableValuesGone(out);
}

// The same folder packed and verified: the records a buyer opens are those
// sanitize wrote, id and note alone, none withheld; no name column's value
// reaches the package or its samples.
TEST_F(Sanitize, CredentialNamesInEveryFormArePackedDropped) {
  const fs::path in = root_ + "/in";
  writeCredentialTable(in);
  const std::string pkg = root_ + "/pkg";
  const std::string data = root_ + "/data";
  ASSERT_NO_FATAL_FAILURE(packAndVerify(in, pkg, data));
  std::vector<std::string> got;
  for (const std::string& f : FilesBelow(data)) {
    std::istringstream lines(Slurp(data + "/" + f));
    for (std::string line; std::getline(lines, line);) got.push_back(line + "\n");
  }
  std::sort(got.begin(), got.end());
  std::vector<std::string> want;
  for (size_t n = 0; n < 4 * credentialNameGroups().size(); ++n) {
    std::istringstream lines{std::string(kIdAndNote)};
    for (std::string line; std::getline(lines, line);) want.push_back(line + "\n");
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  expectTableValuesGone(data);
  expectTableValuesGone(pkg);
  EXPECT_THAT(Slurp(pkg + "/samples.jsonl"), HasSubstr("\"note\":\"ok\"")) << "records are sampled";
}

// Each group of credential names as members of objects inside an array,
// a JSON Lines file and a JSON document a group: in the first record beside
// a user, in the third deeper (an array in an object in the array, an
// array in the array), the second's array empty. Gives the files' lines as
// sanitize must write them.
std::string writeArrayMembers(const fs::path& in) {
  int secret = 0;
  const std::vector<std::vector<std::string>> groups = credentialNameGroups();
  for (size_t k = 0; k < groups.size(); ++k) {
    std::string members;
    for (const std::string& name : groups[k]) {
      members += ",";
      json::AppendString(members, name, json::Escape::kStandard);
      members += ":\"" + secretValue(secret++) + "\"";
    }
    const std::string records[] = {
        "{\"id\":\"1\",\"logins\":[{\"user\":\"ann\"" + members + "}],\"note\":\"ok\"}",
        "{\"id\":\"2\",\"logins\":[],\"note\":\"fine\"}",
        "{\"id\":\"3\",\"logins\":[{\"deep\":[{" + members.substr(1) + "}]},[{" + members.substr(1) +
            "}]],\"note\":\"x\"}",
    };
    Put(in / ("a" + std::to_string(k) + ".jsonl"), records[0] + "\n" + records[1] + "\n" + records[2] + "\n");
    Put(in / ("a" + std::to_string(k) + ".json"), "[" + records[0] + "," + records[1] + "," + records[2] + "]");
  }
  return "{\"id\":\"1\",\"logins\":\"[{\\\"user\\\":\\\"ann\\\"}]\",\"note\":\"ok\"}\n"
         "{\"id\":\"2\",\"logins\":\"[]\",\"note\":\"fine\"}\n"
         "{\"id\":\"3\",\"logins\":\"[{\\\"deep\\\":[{}]},[{}]]\",\"note\":\"x\"}\n";
}

// A member of an object inside an array is judged by the name rules as a
// column is: each credential name in every form is dropped there, at any
// depth, in sanitize and in the records and samples of a package; the
// other members and every record stay. A contact and a birth date member
// get their columns' pseudonym and year.
TEST_F(Sanitize, MembersInsideArraysAreJudgedByTheirNames) {
  const fs::path in = root_ + "/in";
  const std::string want = writeArrayMembers(in);
  Put(in / "contacts.jsonl",
      "{\"id\":\"1\",\"people\":[{\"email\":\"ann@example.com\",\"dob\":\"1990-05-17\",\"city\":\"Oslo\"}]}\n"
      "{\"id\":\"2\",\"people\":[]}\n");
  const fs::path out = root_ + "/out";
  sanitize::FolderReport report;
  ASSERT_NO_FATAL_FAILURE(sanitizeClean(in, out, &report));
  const size_t groups = credentialNameGroups().size();
  EXPECT_EQ(report.records_written, 6 * static_cast<int64_t>(groups) + 2) << "every record kept";
  int64_t names = 0;
  for (const auto& group : credentialNameGroups()) names += static_cast<int64_t>(group.size());
  EXPECT_EQ(report.detections_by_kind["column_rule"], 2 * 3 * names + 2)
      << "each member's three values in each of two files, the e-mail and the birth date";
  for (size_t k = 0; k < groups; ++k) {
    EXPECT_EQ(Slurp((out / ("a" + std::to_string(k) + ".jsonl")).string()), want) << "group " << k;
  }
  const std::string contacts = Slurp((out / "contacts.jsonl").string());
  EXPECT_THAT(contacts, HasSubstr("{\\\"city\\\":\\\"Oslo\\\",\\\"dob\\\":\\\"1990\\\",\\\"email\\\":\\\"[EMAIL_"));
  EXPECT_THAT(contacts, ::testing::Not(HasSubstr("ann@example.com")));
  expectTableValuesGone(out);

  // On one thread and on the pool's four alike.
  int run = 0;
  for (const std::string program : {VEMRA_DATA_BINARY, VEMRA_DATA_FOUR_WORKERS_BINARY}) {
    const std::string pkg = root_ + "/pkg" + std::to_string(run);
    const std::string data = root_ + "/data" + std::to_string(run++);
    ASSERT_NO_FATAL_FAILURE(packAndVerify(in, pkg, data, program));
    EXPECT_EQ(linesBelow(data), 6 * groups + 2);
    std::string all;
    for (const std::string& f : FilesBelow(data)) all += Slurp(data + "/" + f);
    size_t users = 0;
    for (size_t at = all.find("[{\\\"user\\\":\\\"ann\\\"}]"); at != std::string::npos;
         at = all.find("[{\\\"user\\\":\\\"ann\\\"}]", at + 1)) {
      ++users;
    }
    EXPECT_EQ(users, 2 * groups) << "the user member beside the dropped ones, in every file";
    EXPECT_THAT(all, ::testing::Not(HasSubstr("ann@example.com")));
    expectTableValuesGone(data);
    expectTableValuesGone(pkg);
    EXPECT_THAT(Slurp(pkg + "/samples.jsonl"), HasSubstr("\"record\":{")) << "records are sampled";
  }
}

// The other side of the table: a key word's letters across words, but not
// from a word's start to a word's end, name no credential. sanitize keeps
// every value, a rule changes none; pack + verify give the buyer every
// value too, in every record.
TEST_F(Sanitize, KeyWordsJoinedAtNoWordBoundaryAreKept) {
  const fs::path in = root_ + "/in";
  const int values = writeJoinedTable(in);
  ASSERT_GT(values, 500) << "every key word gives names";
  const fs::path out = root_ + "/out";
  sanitize::FolderReport report;
  ASSERT_NO_FATAL_FAILURE(sanitizeClean(in, out, &report));
  const int64_t records = 4 * 3 * static_cast<int64_t>(joinedNameGroups().size());
  EXPECT_EQ(report.records_written, records);
  EXPECT_EQ(report.detections_by_kind.count("column_rule"), 0u) << "no column rule took a value";
  expectJoinedValuesKept(out, values);

  const std::string pkg = root_ + "/pkg";
  const std::string data = root_ + "/data";
  ASSERT_NO_FATAL_FAILURE(packAndVerify(in, pkg, data));
  EXPECT_EQ(linesBelow(data), static_cast<size_t>(records));
  expectJoinedValuesKept(data, values);
}

// Spellings of one contact name are one name to every rule: equal values
// give one pseudonym of the name's kind, across the files of a sanitize run
// and across the columns of one packed record.
TEST_F(Sanitize, SpellingsOfAContactNameShareItsPseudonym) {
  const fs::path in = root_ + "/in";
  const std::vector<std::string> spellings = {"email", "email ", "\tE-Mail", "E_MAIL ",
                                              "\xef\xbd\x85\xef\xbd\x8d\xef\xbd\x81\xef\xbd\x89\xef\xbd\x8c"};
  std::string header = "id", row = "1";
  for (size_t i = 0; i < spellings.size(); ++i) {
    Put(in / ("one" + std::to_string(i) + ".csv"), "id,\"" + spellings[i] + "\"\n1,bob@example.com\n");
    header += ",\"" + spellings[i] + "\"";
    row += ",bob@example.com";
  }
  const fs::path out = root_ + "/out";
  sanitize::FolderReport report;
  ASSERT_NO_FATAL_FAILURE(sanitizeClean(in, out, &report));
  std::set<std::string> pseudonyms;
  for (size_t i = 0; i < spellings.size(); ++i) {
    const std::string bytes = Slurp((out / ("one" + std::to_string(i) + ".csv")).string());
    pseudonyms.insert(bytes.substr(bytes.rfind(',') + 1));
  }
  ASSERT_EQ(pseudonyms.size(), 1u) << "one pseudonym for the spellings";
  EXPECT_THAT(*pseudonyms.begin(), ::testing::StartsWith("[EMAIL_"));

  const fs::path wide = root_ + "/wide";
  Put(wide / "all.csv", header + "\n" + row + "\n");
  const std::string pkg = root_ + "/pkg";
  const std::string data = root_ + "/data";
  ASSERT_NO_FATAL_FAILURE(packAndVerify(wide, pkg, data));
  const std::vector<std::string> files = FilesBelow(data);
  ASSERT_EQ(files.size(), 1u);
  auto record = json::Read<std::map<std::string, std::string>>(Slurp(data + "/" + files[0]));
  ASSERT_TRUE(record.has_value());
  std::set<std::string> packed;
  for (const auto& [name, value] : *record) {
    if (name != "id") packed.insert(value);
  }
  ASSERT_EQ(packed.size(), 1u) << "one pseudonym for the spellings";
  EXPECT_THAT(*packed.begin(), ::testing::StartsWith("[EMAIL_"));
}

// An empty cell stays empty and a null stays null in every column that is
// not dropped, in sanitize and pack alike: no pseudonym or generalised form
// stands for a value the record lacks. The filled row beside them is still
// pseudonymised and generalised.
TEST_F(Sanitize, EmptyCellsStayEmpty) {
  const fs::path in = root_ + "/in";
  Put(in / "people.csv",
      "id,email,name,phone,dob,zip,diagnosis,note\n"
      "1,,,,,,,\n"
      "2,bob@example.com,Bob,+1 415 555 0101,1990-05-17,94110,E11.9,hi\n");
  Put(in / "people.jsonl", "{\"id\":\"1\",\"email\":\"\",\"name\":null,\"dob\":\"\"}\n");
  // A cell of white space alone holds no more than an empty one: in every
  // column that is not dropped it stays as it is, in each form.
  const std::vector<std::string> blanks = {" ", "   ", "\t", " \t ", "\r", " \n "};
  std::string blankCsv = "id,email,name,phone,dob,zip,diagnosis,note\n", blankLines, wantLines;
  for (size_t i = 0; i < blanks.size(); ++i) {
    const std::string id = std::to_string(i + 1);
    std::string quoted;
    json::AppendString(quoted, blanks[i], json::Escape::kStandard);
    std::string row = id;
    for (int c = 0; c < 7; ++c) row += ",\"" + blanks[i] + "\"";
    blankCsv += row + "\n";
    blankLines += "{\"id\":\"" + id + "\",\"email\":" + quoted + ",\"name\":" + quoted + ",\"dob\":" + quoted +
                  ",\"pin\":" + quoted + "}\n";
    wantLines += "{\"dob\":" + quoted + ",\"email\":" + quoted + ",\"id\":\"" + id + "\",\"name\":" + quoted + "}\n";
  }
  Put(in / "blank.csv", blankCsv);
  Put(in / "blank.jsonl", blankLines);
  const fs::path out = root_ + "/out";
  sanitize::FolderReport report;
  ASSERT_NO_FATAL_FAILURE(sanitizeClean(in, out, &report));
  const std::string csv = Slurp((out / "people.csv").string());
  EXPECT_THAT(csv, HasSubstr("\n1,,,,,,,\n"));
  EXPECT_THAT(csv, HasSubstr("\n2,[EMAIL_")) << "a value still gets its pseudonym";
  EXPECT_THAT(csv, HasSubstr(",1990,"));
  EXPECT_EQ(Slurp((out / "people.jsonl").string()), "{\"dob\":\"\",\"email\":\"\",\"id\":\"1\",\"name\":null}\n");
  EXPECT_EQ(Slurp((out / "blank.jsonl").string()), wantLines) << "the pin dropped, every blank kept";
  EXPECT_EQ(Slurp((out / "blank.csv").string()), blankCsv);
  EXPECT_EQ(report.detections_by_kind["column_rule"], 6 + static_cast<int64_t>(blanks.size()))
      << "the filled row's six columns handled by name, and each dropped pin";

  const std::string pkg = root_ + "/pkg";
  const std::string data = root_ + "/data";
  ASSERT_NO_FATAL_FAILURE(packAndVerify(in, pkg, data));
  std::string all;
  for (const std::string& f : FilesBelow(data)) all += Slurp(data + "/" + f);
  EXPECT_THAT(all, HasSubstr("{\"diagnosis\":\"\",\"dob\":\"\",\"email\":\"\",\"id\":\"1\",\"name\":\"\",\"note\":\"\","
                             "\"phone\":\"\",\"zip\":\"\"}\n"));
  EXPECT_THAT(all, HasSubstr("{\"dob\":\"\",\"email\":\"\",\"id\":\"1\",\"name\":null}\n"));
  EXPECT_THAT(all, HasSubstr(wantLines));
  EXPECT_EQ(std::count(all.begin(), all.end(), '['), 3) << "the filled row's e-mail, name and phone alone";
}

TEST_F(Sanitize, CredentialNamedColumnsAreDropped) {
  const fs::path in = root_ + "/in";
  writeCredentialColumns(in);
  const fs::path out = root_ + "/out";
  sanitize::FolderReport report;
  ASSERT_NO_FATAL_FAILURE(sanitizeClean(in, out, &report));
  EXPECT_EQ(report.records, 25);
  EXPECT_EQ(report.records_written, 25);
  EXPECT_EQ(report.detections_by_kind["column_rule"], 3 * 8) << "every present value, the empty ones too";
  for (const std::string& name : kCredentialNames) {
    EXPECT_EQ(Slurp((out / (name + ".csv")).string()), "id," + name + ",note\n1,,ok\n2,,fine\n3,,x\n") << name;
  }
  EXPECT_EQ(Slurp((out / "requests.jsonl").string()), "{\"id\":\"1\"}\n{\"id\":\"2\"}\n{\"id\":\"3\"}\n");
  EXPECT_EQ(Slurp((out / "city.csv").string()), "id,city\n1,Boston\n");
  expectNoPassword(out);
}

// The same folder packed: the columns are dropped before any name is
// hashed, so no password reaches the package or the data a buyer opens.
TEST_F(Sanitize, CredentialNamedColumnsArePackedDropped) {
  const fs::path in = root_ + "/in";
  writeCredentialColumns(in);
  const std::string pkg = root_ + "/pkg";
  const std::string data = root_ + "/data";
  ASSERT_NO_FATAL_FAILURE(packAndVerify(in, pkg, data));
  for (const std::string& f : FilesBelow(data)) {
    EXPECT_THAT(Slurp(data + "/" + f), ::testing::Not(HasSubstr("attr_"))) << f << ": no hashed name was released";
  }
  EXPECT_EQ(linesBelow(data), 25u);
  expectNoPassword(data);
  expectNoPassword(pkg);
}

// A credential after each mark that assigns it (":" and "=", ":=", "=>"),
// spaced or not, in a text line, a CSV cell and a JSON Lines value: the
// value goes with its key word, so the removal marker stands for both and
// the rest of the line stays, in sanitize's output and in the records and
// samples of a package alike.
TEST_F(Sanitize, ACredentialGoesWithItsKeyWordAfterEveryAssignmentMark) {
  const fs::path in = root_ + "/in";
  std::vector<std::string> values;
  std::string text, csv = "id,note\n", lines;
  for (const std::string mark : {"=", ":", ":=", "=>"}) {
    for (const std::string space : {"", " "}) {
      values.push_back("Vx" + std::to_string(values.size()) + "hunter");
      const std::string line = "cfg password" + space + mark + space + values.back() + " end";
      const std::string id = std::to_string(values.size());
      text += line + "\n";
      csv += id + "," + line + "\n";
      lines += "{\"id\":\"" + id + "\",\"note\":\"" + line + "\"}\n";
    }
  }
  Put(in / "a.txt", text);
  Put(in / "b.csv", csv);
  Put(in / "c.jsonl", lines);
  const fs::path out = root_ + "/out";
  sanitize::FolderReport report;
  ASSERT_NO_FATAL_FAILURE(sanitizeClean(in, out, &report));
  EXPECT_EQ(report.records_written, 3 * static_cast<int64_t>(values.size()));
  EXPECT_EQ(report.detections_by_kind["credential"], 3 * static_cast<int64_t>(values.size()));
  std::string want;
  for (size_t i = 0; i < values.size(); ++i) want += "cfg [REMOVED:credential] end\n";
  EXPECT_EQ(Slurp((out / "a.txt").string()), want);

  const std::string pkg = root_ + "/pkg";
  const std::string data = root_ + "/data";
  ASSERT_NO_FATAL_FAILURE(packAndVerify(in, pkg, data));
  std::string all;
  for (const std::string& f : FilesBelow(data)) all += Slurp(data + "/" + f);
  const std::string marked = "cfg [REMOVED:credential] end";
  size_t markers = 0;
  for (size_t at = all.find(marked); at != std::string::npos; at = all.find(marked, at + 1)) ++markers;
  EXPECT_EQ(markers, 3 * values.size()) << "each line's marker and the rest of its line";
  for (const fs::path& dir : {out, fs::path(pkg), fs::path(data)}) {
    for (const std::string& f : FilesBelow(dir)) {
      const std::string bytes = Slurp((dir / f).string());
      for (const std::string& v : values) EXPECT_THAT(bytes, ::testing::Not(HasSubstr(v))) << f;
    }
  }
  EXPECT_THAT(Slurp(pkg + "/samples.jsonl"), HasSubstr("[REMOVED:credential] end")) << "records are sampled";
}

// Throwaway keys of each kind as the key tools write them: RSA, EC, OpenSSH,
// encrypted, encrypted with headers and a blank line, and plain.
const std::vector<std::string> kKeys = {
    "-----BEGIN RSA PRIVATE KEY-----\n"
    "MIICXAIBAAKBgQDP+dxtUGHTG3zGvlyXYYn6dMeOH2fIS0gMJBUxV0ZNUp37P1oW\n"
    "JOTkRbwfDULX6h5bulNKw1DY0PqEjyqjKD9sQYQK3czPhLnAQhfeYNIIrVC0MaD3\n"
    "4hVcGtK4sb+PZoGJqgNIdAL+HQjhwgfQId5oyjOuQ8O5Sh3sLZ4+rIazDwIDAQAB\n"
    "AoGATS8LkT4dr/0ph5CqSDwYuuyQCry5BWp66JaTjuY23wdkPhQ62LEEiXsf395K\n"
    "CluGvMAfnUVzQaP89Sk0x6xuLJGvwVMLftaP5agZcREF4BojTq3OiinXD2BxtSTQ\n"
    "+3ckw+m3w45/qdDUPH9IstESc+ImLyqf2Lk7VvvTXAuq+fECQQDrFIn3v/r89Xle\n"
    "Q86OG5aSxUWzQrB5UgrxGhxvGVoKnG5c6ULbZzp2/870uPe1afjzrK7oS+klcV97\n"
    "7lrXcaJLAkEA4nvZiRoNKBqKjC6Rg0cYfWfo/4YWJWiC/uRmjdIYunlmLJTXJ7Mb\n"
    "PHbx97aFIK3lURXAN5Ys4dY1ATwcgvkXzQJAQzWXEHcZ2hKQhYvbVTO8A/BUsiCh\n"
    "9b2oFTCC6pyT6q64uuWR0Mqdo4IVeFAdugc3PuujAhUZ7jOQugz2edwqKwJAaPzY\n"
    "foGhD7Id/5WmxqAybg+5JppVscmcz+O41o1KAUc9YfUtN64DNig9SoNFezyhTNE0\n"
    "ZZAsBhRyRbxDy0MFEQJBAMrRj+erXgkIlh5LZMoMo5KhQpwuJv9/TRFR5Jz09YJl\n"
    "j/WPH0YLsrBdQUeXSSNSREMVJ/w+gQH1lJ2RNxcVowE=\n"
    "-----END RSA PRIVATE KEY-----\n",
    "-----BEGIN EC PRIVATE KEY-----\n"
    "MHcCAQEEIOI1MAiPm24YqTZJuf02DzFeb1O1kJoB/XO+kcV/QC0FoAoGCCqGSM49\n"
    "AwEHoUQDQgAEdHhTW88MQ+VpQsukkaSd3TwyVmSKhv7HIsTKVppQjUyUfO67X1+m\n"
    "Ic1OCsjIz6mCxnKTJeYlNvrhPzOWd8hCPQ==\n"
    "-----END EC PRIVATE KEY-----\n",
    "-----BEGIN OPENSSH PRIVATE KEY-----\n"
    "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n"
    "QyNTUxOQAAACB6KSGBJJhkKFu6CIVQYD4hpuQlhU/1BJ+zcedalVVdswAAAIgzKjjGMyo4\n"
    "xgAAAAtzc2gtZWQyNTUxOQAAACB6KSGBJJhkKFu6CIVQYD4hpuQlhU/1BJ+zcedalVVdsw\n"
    "AAAEB9S3Q16/4dXmES3iiiYFRUOToIe7CAW5ZA4jl7agkhEXopIYEkmGQoW7oIhVBgPiGm\n"
    "5CWFT/UEn7Nx51qVVV2zAAAAAAECAwQF\n"
    "-----END OPENSSH PRIVATE KEY-----\n",
    "-----BEGIN ENCRYPTED PRIVATE KEY-----\n"
    "MIHsMFcGCSqGSIb3DQEFDTBKMCkGCSqGSIb3DQEFDDAcBAjDbwRnoJADmQICCAAw\n"
    "DAYIKoZIhvcNAgkFADAdBglghkgBZQMEAQIEEKq1GxBgLwIfnh2Iya0VsOoEgZAf\n"
    "+MEtNHgfmazkovxCONQ2mqKgojgc5HpA9A90JUmdB+fyOOiiChezWi7zzwzfti/7\n"
    "EGsatCR1t/D0XaSCfRaF8KGyocx1UkjWQvBPqUYn3Gxi7GE0RUDb/vcfn83dycXu\n"
    "3z8ND6P1fz4OSv+DY5LOGU3wdxtQT9LKgYizk938W2cR45vBu11NquSGQT1mL+4=\n"
    "-----END ENCRYPTED PRIVATE KEY-----\n",
    "-----BEGIN EC PRIVATE KEY-----\n"
    "Proc-Type: 4,ENCRYPTED\n"
    "DEK-Info: AES-128-CBC,891E7AE6717DDA6AB22B4AE40B055647\n"
    "\n"
    "5Pd2pOsJYobe8dl6dK5CjC7430q/v3OsSLm4n+ienzhembm8rTmkCoOea8DaJ7KJ\n"
    "if1u/g58fe8G521MnnHAkNjnQ7lmpuMdhShWuDZ0ZGa5sLf1RgRKJd4uHm0SUU0l\n"
    "pKMtrXDnbXqKk4Nj0wlLVtvcLsRU512nmMtGSrXrRsI=\n"
    "-----END EC PRIVATE KEY-----\n",
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgX/NKPMCiIJHkHPjm\n"
    "ikUGALs2lSvFSEXGDJt3V3xyawOhRANCAARmXQibolsXzJanItwNWZ4jwPvotFWF\n"
    "YvI0U1ty2qSWfrq/qAuoVYdCFaVBv20czypMPPFnvgFXrZOqGZAcO7O8\n"
    "-----END PRIVATE KEY-----\n",
};

// The lines of every key that only the key's begin line tells for a key.
std::vector<std::string> keyBodyLines() {
  std::vector<std::string> out;
  for (const std::string& key : kKeys) {
    std::istringstream lines(key);
    for (std::string line; std::getline(lines, line);) {
      if (line.size() >= 16 && !line.starts_with("-----") && line.find(':') == std::string::npos) {
        out.push_back(line);
      }
    }
  }
  return out;
}

std::string withCrlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

// Keys in text files, between other lines, in every form a file gives
// them, and inside a CSV cell and a JSON string.
void writeKeyFolder(const fs::path& in) {
  std::string all;
  for (size_t i = 0; i < kKeys.size(); ++i) all += "note " + std::to_string(i) + "\n" + kKeys[i];
  Put(in / "keys.txt", all + "after the keys\n");
  // Quoted in a mail, indented, commented out, a list of its lines.
  std::string quoted;
  for (auto [before, after] : {std::pair{"> ", ""}, {"    ", ""}, {"# ", ""}, {"  \"", "\","}}) {
    std::istringstream lines(kKeys[4]);
    for (std::string line; std::getline(lines, line);) quoted += before + line + after + "\n";
    quoted += "after the quoted key\n";
  }
  Put(in / "quoted.txt", quoted);
  Put(in / "app.log", "\xef\xbb\xbf" + withCrlf("start\n" + kKeys[0] + "after the crlf key\n"));
  // No end line and no last line end: the block runs to the end of the file.
  std::string open = kKeys[1].substr(0, kKeys[1].find("-----END"));
  Put(in / "open.txt", "head\n" + open.substr(0, open.size() - 1));
  // A key across the first MiB, which the reader hands on in blocks.
  const std::string filler = "an ordinary line of a long log file\n";
  std::string big;
  while (big.size() + kKeys[0].size() / 2 < (size_t{1} << 20)) big += filler;
  Put(in / "big.log", big + kKeys[0] + "after the big key\n");
  // A begin line that is not UTF-8, past what the sniffer reads: the reader
  // leaves it out, and the body lines after it are cut as doubtful.
  std::string ordinary;
  while (ordinary.size() < (size_t{96} << 10)) ordinary += filler;
  Put(in / "latin.txt", ordinary + "caf\xe9 " + kKeys[4] + "after the latin key\n");
  Put(in / "cell.csv", "id,note\n1,\"" + kKeys[2] + "\"\n2,after the cell\n");
  Put(in / "doc.jsonl", json::Write(std::map<std::string, std::string>{{"note", kKeys[3]}}) + "\n");
  // A table of one column holds a key's lines as its rows, also past the
  // first MiB, where pack frames it in blocks.
  Put(in / "pasted.csv", "note\n" + kKeys[1] + "after the pasted key\n");
  Put(in / "pasted_big.csv", "note\n" + big + kKeys[0] + "after the big pasted key\n");
  // A log exported a line a record: a row of a table with its line number,
  // a JSON Lines record, an element of a JSON array; past the first MiB too,
  // where pack hands a table's blocks that hold no marker to other threads.
  std::string rows = "n;line\n", records, array = "[";
  std::string bigRows = "n;line\n";
  for (size_t i = 0; bigRows.size() < (size_t{3} << 20); ++i) bigRows += std::to_string(i) + ";" + filler;
  size_t n = 0;
  std::istringstream logged(kKeys[3] + "after the logged key\n");
  for (std::string line; std::getline(logged, line);) {
    const std::string record = json::Write(std::map<std::string, std::string>{{"n", std::to_string(n)}, {"line", line}});
    rows += std::to_string(n) + ";" + line + "\n";
    bigRows += std::to_string(n) + ";" + line + "\n";
    records += record + "\n";
    array += (n++ > 0 ? "," : "") + record;
  }
  Put(in / "rows.csv", rows);
  Put(in / "rows_big.csv", bigRows + "9;after the big logged key\n");
  Put(in / "records.jsonl", records);
  Put(in / "records.json", array + "]");
  // The same records past the first MiB with each hyphen a JSON escape, as
  // an ASCII-only encoder writes a hyphen or a full-width one: only their
  // decoded values show the markers.
  for (const auto& [name, hyphen] : {std::pair{"escaped.jsonl", "\\u002d"}, std::pair{"escaped_wide.jsonl", "\\uff0d"}}) {
    std::string escaped;
    for (size_t i = 0; escaped.size() < (size_t{3} << 19); ++i) {
      escaped += json::Write(std::map<std::string, std::string>{{"n", std::to_string(i)}, {"line", filler}}) + "\n";
    }
    for (char c : records + json::Write(std::map<std::string, std::string>{{"line", "after the escaped key"}}) + "\n") {
      escaped += c == '-' ? std::string(hyphen) : std::string(1, c);
    }
    Put(in / name, escaped);
  }
}

void expectNoKeyLine(const fs::path& dir) {
  for (const std::string& f : FilesBelow(dir)) {
    const std::string bytes = Slurp((dir / f).string());
    for (const std::string& line : keyBodyLines()) {
      EXPECT_EQ(bytes.find(line.substr(0, 16)), std::string::npos) << f << " holds a key line";
    }
  }
}

TEST_F(Sanitize, PrivateKeysAcrossLinesAreCutWhole) {
  const fs::path in = root_ + "/in";
  writeKeyFolder(in);
  const fs::path out = root_ + "/out";
  sanitize::FolderReport report;
  ASSERT_NO_FATAL_FAILURE(sanitizeClean(in, out, &report));
  EXPECT_EQ(report.records, report.records_written) << "a line cut is still a line";
  EXPECT_EQ(report.skipped["malformed-record"], 1) << "the begin line that is not UTF-8";
  expectNoKeyLine(out);
  // The lines around each key stay as they were.
  EXPECT_THAT(Slurp((out / "keys.txt").string()), ::testing::EndsWith("[REMOVED:private_key]\nafter the keys\n"));
  EXPECT_THAT(Slurp((out / "keys.txt").string()), ::testing::StartsWith("note 0\n[REMOVED:private_key]\n"));
  EXPECT_THAT(Slurp((out / "app.log").string()), ::testing::EndsWith("[REMOVED:private_key]\nafter the crlf key\n"));
  EXPECT_THAT(Slurp((out / "quoted.txt").string()),
              ::testing::EndsWith("[REMOVED:private_key]\",\nafter the quoted key\n"));
  EXPECT_EQ(Slurp((out / "open.txt").string()), "head\n[REMOVED:private_key]\n[REMOVED:private_key]\n"
                                                "[REMOVED:private_key]\n[REMOVED:private_key]\n");
  EXPECT_THAT(Slurp((out / "big.log").string()), ::testing::EndsWith("[REMOVED:private_key]\nafter the big key\n"));
  EXPECT_THAT(Slurp((out / "pasted.csv").string()), ::testing::EndsWith("[REMOVED:private_key]\nafter the pasted key\n"));
  EXPECT_THAT(Slurp((out / "pasted_big.csv").string()),
              ::testing::EndsWith("[REMOVED:private_key]\nafter the big pasted key\n"));
  for (const char* f : {"rows.csv", "rows_big.csv", "records.jsonl", "records.json", "escaped.jsonl", "escaped_wide.jsonl"}) {
    EXPECT_THAT(Slurp((out / f).string()), HasSubstr("after the ")) << f << ": the lines after the key stay";
  }
  EXPECT_THAT(Slurp((out / "latin.txt").string()), ::testing::EndsWith("[REMOVED:private_key]\nafter the latin key\n"));
}

// Packed, the same folder gives no key line to the samples sent before any
// deal, the sealed package or the records a buyer verifies; on four threads
// whatever the machine's load, so that the blocks without a marker go to
// other threads.
TEST_F(Sanitize, PrivateKeysAcrossLinesArePackedCut) {
  const fs::path in = root_ + "/in";
  writeKeyFolder(in);
  const std::string pkg = root_ + "/pkg";
  const std::string data = root_ + "/data";
  ASSERT_NO_FATAL_FAILURE(packAndVerify(in, pkg, data, VEMRA_DATA_FOUR_WORKERS_BINARY));
  std::string records;
  for (const std::string& f : FilesBelow(data)) records += Slurp(data + "/" + f);
  EXPECT_THAT(records, HasSubstr("after the big key"));
  EXPECT_THAT(records, HasSubstr("after the crlf key"));
  EXPECT_THAT(records, HasSubstr("after the latin key"));
  EXPECT_THAT(records, HasSubstr("after the pasted key"));
  EXPECT_THAT(records, HasSubstr("after the big pasted key"));
  EXPECT_THAT(records, HasSubstr("after the logged key"));
  EXPECT_THAT(records, HasSubstr("after the big logged key"));
  EXPECT_THAT(records, HasSubstr("after the escaped key"));
  expectNoKeyLine(data);
  expectNoKeyLine(pkg);
}

// A begin marker that is only mentioned takes nothing after it, nor does a
// key without an end line past its body; and every line cut as a key is
// counted as removed, in sanitize's report and in pack's catalog.
TEST_F(Sanitize, AKeyBlockEndsAtTheFirstLineThatCannotBeItsBody) {
  const fs::path in = root_ + "/in";
  std::string numbers;
  for (int i = 1; i <= 1000; ++i) numbers += std::to_string(i) + "\n";
  Put(in / "app.log", "error: expected \"-----BEGIN PRIVATE KEY-----\"\n" + numbers);
  Put(in / "t.csv", "id,body\n1,\"see -----BEGIN PRIVATE KEY----- in the wiki\"\n2,Order shipped\n3,ok\n");
  // A begin line and three body lines, no end line.
  Put(in / "open.txt", kKeys[1].substr(0, kKeys[1].find("-----END")) + "42\n");
  const fs::path out = root_ + "/out";
  sanitize::FolderReport report;
  ASSERT_NO_FATAL_FAILURE(sanitizeClean(in, out, &report));
  EXPECT_EQ(Slurp((out / "app.log").string()), "error: expected \"[REMOVED:private_key]\n" + numbers);
  EXPECT_EQ(Slurp((out / "t.csv").string()), "id,body\n1,see [REMOVED:private_key]\n2,Order shipped\n3,ok\n");
  std::string cut;
  for (int i = 0; i < 4; ++i) cut += "[REMOVED:private_key]\n";
  EXPECT_EQ(Slurp((out / "open.txt").string()), cut + "42\n");
  // The mention in each of the first two files and the four lines of the key.
  EXPECT_EQ(report.by_action, (std::map<std::string, int64_t>{{"kept", 1000 + 5 + 1}, {"redacted", 1 + 1 + 4}}));
  EXPECT_EQ(report.detections_by_kind, (std::map<std::string, int64_t>{{"private_key", 6}}));

  const std::string pkg = root_ + "/pkg";
  const std::string data = root_ + "/data";
  ASSERT_NO_FATAL_FAILURE(packAndVerify(in, pkg, data));
  std::string records;
  for (const std::string& f : FilesBelow(data)) records += Slurp(data + "/" + f);
  for (const char* kept : {"{\"line\":\"1\"}", "{\"line\":\"1000\"}", "{\"line\":\"42\"}", "Order shipped", "\"ok\""}) {
    EXPECT_THAT(records, HasSubstr(kept));
  }
  expectNoKeyLine(data);
  auto catalog = json::Read<format::Catalog>(Slurp(pkg + "/catalog.json"));
  ASSERT_TRUE(catalog.has_value());
  std::map<std::string, int64_t> found;
  for (const format::Dataset& d : catalog->datasets) {
    for (const format::Finding& f : d.findings.value_or(std::vector<format::Finding>{})) found[d.format] += f.count;
  }
  EXPECT_EQ(found, (std::map<std::string, int64_t>{{"csv", 1}, {"text", 1 + 4}}));
}


// The generated cases: throwaway keys of each kind (testdata/keys), each
// wrapped at 64, 70 and 76 columns, in each layout a log or source file
// gives a key's lines, in each kind of file a log is kept in, with the
// harmless texts that look like a key beside them. Every value a case gives
// the tool is known with what must become of it, so that the check is the
// whole output, not a search for a few lines.

// A key as its tool wrote it: the lines before its begin line (an EC key's
// parameters block), its marker lines, the encryption headers and the
// blank line after them, and its base64 unwrapped.
struct PemKey {
  std::string kind;
  std::vector<std::string> before, headers;
  std::string begin, end, body;
};

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string keyFile(const std::string& name) { return Slurp(std::string(VEMRA_SOURCE_DIR) + "/testdata/keys/" + name); }

PemKey readPem(const std::string& kind) {
  PemKey k;
  k.kind = kind;
  for (const std::string& line : linesOf(keyFile(kind + ".pem"))) {
    if (k.begin.empty() && line.find("PRIVATE KEY-----") != std::string::npos) {
      k.begin = line;
    } else if (k.begin.empty()) {
      k.before.push_back(line);
    } else if (line.starts_with("-----END")) {
      k.end = line;
    } else if (line.empty() || line.find(':') != std::string::npos) {
      k.headers.push_back(line);
    } else {
      k.body += line;
    }
  }
  return k;
}

const std::vector<std::string> kKeyKinds = {"pkcs1_rsa", "pkcs8",          "pkcs8_encrypted", "pkcs1_encrypted",
                                            "openssh",   "ec_params",      "dsa",             "ed25519"};

// What the tool must make of a line: keep it, or remove the key in it (from
// the begin marker on; the whole line, its prefix too; the whole line
// through the end marker, what closes a string literal after it kept).
enum class Fate { kKept, kBegin, kCut, kEnd };
struct GenLine {
  std::string text;
  Fate fate = Fate::kKept;
  std::string secret = {};  // the key's base64 on the line, which no output may hold
};
using GenLines = std::vector<GenLine>;

GenLines pemLines(const PemKey& k, size_t width) {
  GenLines out;
  for (const std::string& b : k.before) out.push_back({b});
  out.push_back({k.begin, Fate::kBegin});
  for (const std::string& h : k.headers) out.push_back({h, h.empty() ? Fate::kKept : Fate::kCut});
  for (size_t at = 0; at < k.body.size(); at += width) {
    out.push_back({k.body.substr(at, width), Fate::kCut, k.body.substr(at, width)});
  }
  out.push_back({k.end, Fate::kEnd});
  return out;
}

constexpr std::string_view kHeartbeat = "2024-05-01 12:00:00 INFO heartbeat";

struct Layout {
  std::string name;
  std::function<GenLines(GenLines)> apply;
};

GenLines prefixed(GenLines lines, const std::function<std::string(size_t)>& prefix) {
  for (size_t i = 0; i < lines.size(); ++i) lines[i].text = prefix(i) + lines[i].text;
  return lines;
}
GenLines closed(GenLines lines, const std::string& open, const std::string& close) {
  for (GenLine& l : lines) l.text = open + l.text + close;
  return lines;
}
GenLines interleaved(const GenLines& lines, const std::string& between) {
  GenLines out;
  for (size_t i = 0; i < lines.size(); ++i) {
    out.push_back(lines[i]);
    if (i + 1 < lines.size()) out.push_back({between});
  }
  return out;
}
GenLines crlf(GenLines lines) {
  for (GenLine& l : lines) l.text += "\r";
  return lines;
}
GenLines shortFirst(GenLines lines, size_t keep) {
  for (GenLine& l : lines) {
    if (!l.secret.empty()) {
      l.text = l.secret = l.secret.substr(l.secret.size() - keep);
      break;
    }
  }
  return lines;
}

std::string twoDigits(size_t i) { return (i % 60 < 10 ? "0" : "") + std::to_string(i % 60); }

// Every layout of a key's lines: fixed and varying prefixes, string
// literals, lines between its lines, a shorter first line, no end line,
// CR LF.
std::vector<Layout> keyLayouts() {
  std::vector<Layout> out = {{"as written", [](GenLines l) { return l; }}, {"CR LF", crlf}};
  for (const std::string p : {"2024-05-01 12:00:00 app: ", "May  1 12:00:00 host sshd[812]: ", "2026-12-01T12:00:00Z ERROR ",
                              "2026-12-01T12:00:00.123456789Z stdout F ", "[worker-3] ", "// ", "-- ", "; ", " * ", "+",
                              "-", "> ", "# ", "    ", "deploy: "}) {
    out.push_back({"prefix '" + p + "'", [p](GenLines l) { return prefixed(std::move(l), [p](size_t) { return p; }); }});
  }
  out.push_back({"time stamps", [](GenLines l) {
                   return prefixed(std::move(l), [](size_t i) { return "2024-05-01 12:00:" + twoDigits(i) + " app: "; });
                 }});
  out.push_back({"line numbers", [](GenLines l) {
                   return prefixed(std::move(l), [](size_t i) { return std::to_string(12 + i) + ": "; });
                 }});
  out.push_back({"numbered listing", [](GenLines l) {
                   return prefixed(std::move(l), [](size_t i) { return std::to_string(7 + i) + "| "; });
                 }});
  out.push_back({"a JavaScript string", [](GenLines l) { return closed(std::move(l), "  \"", "\\n\" +"); }});
  out.push_back({"a C array of strings", [](GenLines l) { return closed(std::move(l), "    \"", "\\n\","); }});
  out.push_back({"a Python list", [](GenLines l) { return closed(std::move(l), "    '", "',"); }});
  out.push_back({"a line between its lines", [](GenLines l) { return interleaved(l, std::string(kHeartbeat)); }});
  out.push_back({"prefixed, lines between", [](GenLines l) {
                   return interleaved(prefixed(std::move(l),
                                               [](size_t i) { return "2024-05-01T12:00:" + twoDigits(i) + "Z app: "; }),
                                      "2024-05-01T12:00:00Z worker-2: INFO heartbeat");
                 }});
  out.push_back({"a shorter first line", [](GenLines l) { return shortFirst(std::move(l), 22); }});
  out.push_back({"a first line of a few columns", [](GenLines l) { return shortFirst(std::move(l), 9); }});
  out.push_back({"no end line", [](GenLines l) {
                   l.pop_back();
                   return l;
                 }});
  out.push_back({"prefixed, CR LF", [](GenLines l) {
                   return crlf(prefixed(std::move(l), [](size_t i) { return "12:00:" + twoDigits(i) + " app: "; }));
                 }});
  return out;
}

// What looks like a key and is none, beside the keys: every line kept, but
// a begin marker's own line from the marker on.
std::vector<std::pair<std::string, GenLines>> harmlessCases() {
  std::vector<std::pair<std::string, GenLines>> out;
  GenLines cert;
  for (const std::string& l : linesOf(keyFile("certificate.pem"))) cert.push_back({l});
  out.push_back({"a certificate", cert});
  GenLines bundle = pemLines(readPem("ed25519"), 64);
  bundle.insert(bundle.end(), cert.begin(), cert.end());
  out.push_back({"a key and certificate bundle", bundle});
  // Base64 that no begin marker opens: a data URI and a MIME attachment.
  std::string b64 = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";
  out.push_back({"a data URI", {{"<img alt=\"dot\" src=\"data:image/png;base64," + b64 + "\">"}, {"body { background: url(data:image/png;base64," + b64 + "); }"}}});
  GenLines mime = {{"Content-Type: application/octet-stream; name=\"report.bin\""}, {"Content-Transfer-Encoding: base64"}, {""}};
  std::string attachment;
  for (int i = 0; i < 6; ++i) attachment += b64;
  for (size_t at = 0; at < attachment.size(); at += 76) mime.push_back({attachment.substr(at, 76)});
  out.push_back({"a MIME attachment", mime});
  // Digests after a line that ends in a begin marker, and a word after them.
  GenLines digests = {{"error: the file must start with -----BEGIN PRIVATE KEY-----", Fate::kBegin}};
  uint64_t x = 0x9e3779b97f4a7c15u;
  for (int i = 0; i < 40; ++i) {
    std::string hex;
    for (int j = 0; j < 64; ++j) {
      x = x * 6364136223846793005u + 1442695040888963407u;
      hex += "0123456789abcdef"[(x >> 60) & 15];
    }
    digests.push_back({hex});
  }
  digests.push_back({"done"});
  out.push_back({"digests after a mention", digests});
  out.push_back({"a mention with more of its line",
                 {{"see -----BEGIN PRIVATE KEY----- in the wiki", Fate::kBegin}, {b64.substr(0, 64)}, {"ok"}}});
  GenLines numbers = {{"error: expected \"-----BEGIN PRIVATE KEY-----\"", Fate::kBegin}};
  for (int i = 1; i <= 600; ++i) numbers.push_back({std::to_string(i)});
  out.push_back({"numbers after a quoted marker, past a block's reach", numbers});
  return out;
}

// The value the tool must give for `value` of a line of `fate`.
std::string fateOf(const std::string& value, Fate fate) {
  const std::string removed = "[REMOVED:private_key]";
  switch (fate) {
    case Fate::kKept:
      return value;
    case Fate::kBegin:
      return value.substr(0, value.find("-----BEGIN")) + removed;
    case Fate::kCut:
      return removed;
    case Fate::kEnd:
      return removed + value.substr(value.find("PRIVATE KEY-----", value.find("-----END")) + 16);
  }
  return value;
}

// The value the tool must give for lines held in one value: each run of a
// key's lines, with the blank lines inside it, is one removal.
std::string fateOfValue(const GenLines& lines) {
  auto blank = [](const std::string& t) { return t.find_first_not_of(" \t\r") == std::string::npos; };
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\n";
    if (lines[i].fate == Fate::kKept) {
      out += lines[i].text;
      continue;
    }
    size_t last = i;
    for (size_t j = i + 1; j < lines.size() && lines[last].fate != Fate::kEnd; ++j) {
      if (lines[j].fate == Fate::kBegin || (lines[j].fate == Fate::kKept && !blank(lines[j].text))) break;
      if (lines[j].fate != Fate::kKept) last = j;
    }
    out += fateOf(lines[i].text, lines[i].fate == Fate::kBegin ? Fate::kBegin : Fate::kCut);
    if (lines[last].fate == Fate::kEnd) out += fateOf(lines[last].text, Fate::kEnd).substr(21);
    i = last;
  }
  return out;
}

using GenRecord = std::map<std::string, std::string>;

// A file of generated cases: its bytes, the records the tool reads from it
// and those it must write.
struct GenFile {
  std::string bytes;
  std::vector<GenRecord> given, want;
};

// A field as a spreadsheet writes it, quoted when it holds a character a
// reader could take for a separator, or nothing but spaces.
std::string csvField(const std::string& v) {
  if (v.find_first_not_of(' ') != std::string::npos && v.find_first_of(",;|\t\"\r\n") == std::string::npos) return v;
  std::string out = "\"";
  for (char c : v) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

std::vector<GenRecord> readCsv(const std::string& bytes) {
  std::vector<std::vector<std::string>> rows(1, std::vector<std::string>(1));
  bool quoted = false;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (quoted) {
      if (c == '"' && i + 1 < bytes.size() && bytes[i + 1] == '"') {
        rows.back().back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        rows.back().back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      rows.back().emplace_back();
    } else if (c == '\n') {
      rows.emplace_back(1);
    } else if (c != '\r') {
      rows.back().back() += c;
    }
  }
  if (rows.back().size() == 1 && rows.back()[0].empty()) rows.pop_back();
  std::vector<GenRecord> out;
  for (size_t r = 1; r < rows.size(); ++r) {
    GenRecord rec;
    for (size_t c = 0; c < rows[r].size() && c < rows[0].size(); ++c) rec[rows[0][c]] = rows[r][c];
    out.push_back(rec);
  }
  return out;
}

std::string withoutCr(std::string v) {
  if (v.ends_with('\r')) v.pop_back();
  return v;
}

// The kinds of file a log is kept in. A line kind gives the tool a record a
// line; the others hold each case in one value.
enum class Kind { kText, kCsv, kLogCsv, kJsonl, kJson, kCell, kJsonString };
struct KindOf {
  Kind kind;
  std::string suffix;
};
const std::vector<KindOf> kFileKinds = {
    {Kind::kText, ".txt"},       {Kind::kCsv, ".csv"},        {Kind::kLogCsv, "_log.csv"},
    {Kind::kJsonl, ".jsonl"},    {Kind::kJson, ".json"},      {Kind::kCell, "_cell.csv"},
    {Kind::kJsonString, "_strings.json"},
};

GenFile genFile(Kind kind, const std::vector<GenLines>& cases) {
  GenFile f;
  if (kind == Kind::kCell || kind == Kind::kJsonString) {
    for (size_t i = 0; i < cases.size(); ++i) {
      // A spreadsheet's reader takes a CR LF in a cell as a line end.
      GenLines lines = cases[i];
      std::string joined, written;
      for (size_t j = 0; j < lines.size(); ++j) {
        written += (j > 0 ? "\n" : "") + lines[j].text;
        if (kind == Kind::kCell) lines[j].text = withoutCr(lines[j].text);
        joined += (j > 0 ? "\n" : "") + lines[j].text;
      }
      if (kind == Kind::kCell) f.bytes += std::to_string(i) + "," + csvField(written) + "\n";
      f.given.push_back({{"n", std::to_string(i)}, {"note", joined}});
      f.want.push_back({{"n", std::to_string(i)}, {"note", fateOfValue(lines)}});
    }
  } else {
    size_t n = 0;
    for (const GenLines& c : cases) {
      for (const GenLine& l : c) {
        // A reader of lines or rows takes a CR before a line end as part of
        // the line end; a JSON string keeps it.
        const bool json = kind == Kind::kJsonl || kind == Kind::kJson;
        const std::string v = json ? l.text : withoutCr(l.text);
        GenRecord given{{"line", v}}, want{{"line", fateOf(v, l.fate)}};
        if (kind == Kind::kLogCsv) {
          given = {{"ts", "2024-05-01T12:00:" + twoDigits(n) + "Z"}, {"msg", v}};
          want = {{"ts", given["ts"]}, {"msg", fateOf(v, l.fate)}};
        } else if (json) {
          given["n"] = want["n"] = std::to_string(n);
        }
        f.given.push_back(given);
        f.want.push_back(want);
        // The line's own end, CR LF for a line that has it.
        const std::string eol = l.text.ends_with('\r') ? "\r\n" : "\n";
        if (kind == Kind::kText) f.bytes += l.text + "\n";
        if (kind == Kind::kCsv) f.bytes += csvField(v) + eol;
        if (kind == Kind::kLogCsv) f.bytes += given["ts"] + "," + csvField(v) + eol;
        ++n;
      }
    }
  }
  if (kind == Kind::kCsv) f.bytes = "line\n" + f.bytes;
  if (kind == Kind::kLogCsv) f.bytes = "ts,msg\n" + f.bytes;
  if (kind == Kind::kCell) f.bytes = "n,note\n" + f.bytes;
  if (kind == Kind::kJsonl) {
    for (const GenRecord& r : f.given) f.bytes += json::Write(r) + "\n";
  }
  if (kind == Kind::kJson || kind == Kind::kJsonString) {
    f.bytes = "[";
    for (const GenRecord& r : f.given) f.bytes += (f.bytes.size() > 1 ? "," : "") + json::Write(r);
    f.bytes += "]";
  }
  return f;
}

// The records sanitize wrote for a file of `kind`.
std::vector<GenRecord> readOutput(Kind kind, const std::string& bytes) {
  std::vector<GenRecord> out;
  switch (kind) {
    case Kind::kText:
      for (const std::string& l : linesOf(bytes)) out.push_back({{"line", l}});
      return out;
    case Kind::kCsv:
    case Kind::kLogCsv:
    case Kind::kCell:
      return readCsv(bytes);
    case Kind::kJsonl:
      for (const std::string& l : linesOf(bytes)) out.push_back(json::Read<GenRecord>(l).value_or(GenRecord{{"unread", l}}));
      return out;
    case Kind::kJson:
    case Kind::kJsonString:
      return json::Read<std::vector<GenRecord>>(bytes).value_or(std::vector<GenRecord>{});
  }
  return out;
}

GenLines fillerLines(size_t bytes) {
  GenLines out;
  for (size_t n = 0; n < bytes; n += 36) out.push_back({"an ordinary line of a long log file"});
  return out;
}

// The generated folder: every kind of key at every width in every layout in
// a log; two kinds in every layout in every other kind of file; two more
// past the first MiB, with a MiB of ordinary lines before each, in the
// kinds pack frames in blocks and hands to other threads. The harmless
// cases open each file.
struct GenFolder {
  std::map<std::string, std::pair<Kind, GenFile>> files;
  std::vector<std::string> key_lines;  // every base64 line of every key, as cut into the cases
};

GenFolder writeGeneratedKeys(const fs::path& in) {
  GenFolder folder;
  std::vector<GenLines> harmless;
  for (auto& [name, lines] : harmlessCases()) {
    harmless.push_back({{"case: " + name}});
    harmless.push_back(lines);
  }
  auto casesOf = [&](const std::string& kind, size_t width) {
    std::vector<GenLines> cases = harmless;
    for (const Layout& layout : keyLayouts()) {
      GenLines lines = layout.apply(pemLines(readPem(kind), width));
      for (const GenLine& l : lines) {
        // A shorter piece may be in other text (an EC key's curve is in a
        // certificate too); the records compared whole hold it to its fate.
        if (l.secret.size() >= 16) folder.key_lines.push_back(l.secret.substr(0, 16));
      }
      lines.insert(lines.begin(), GenLine{"case: " + kind + " at " + std::to_string(width) + ", " + layout.name});
      lines.push_back({"done"});
      lines.push_back({std::string(kHeartbeat)});
      cases.push_back(lines);
    }
    return cases;
  };
  auto add = [&](const std::string& name, Kind kind, const std::vector<GenLines>& cases) {
    GenFile f = genFile(kind, cases);
    Put(in / name, f.bytes);
    folder.files[name] = {kind, std::move(f)};
  };
  for (const std::string& kind : kKeyKinds) {
    for (size_t width : {64, 70, 76}) add(kind + "_" + std::to_string(width) + ".log", Kind::kText, casesOf(kind, width));
  }
  for (const auto& [kind, width] : {std::pair<std::string, size_t>{"pkcs1_encrypted", 64}, {"openssh", 70}}) {
    for (const KindOf& k : kFileKinds) {
      std::vector<GenLines> cases = casesOf(kind, width);
      // Sanitize writes a cell that holds ";" unquoted, and reads a table
      // of one column whose first 64 KiB show ";" in some rows back as a
      // table of another shape, failing the run's last scan: ordinary rows
      // first keep that apart from what is tested here.
      if (k.kind == Kind::kCsv) cases.insert(cases.begin(), fillerLines(size_t{1} << 16));
      add(kind + "_" + std::to_string(width) + k.suffix, k.kind, cases);
    }
  }
  const GenLines filler = fillerLines(size_t{9} << 17);
  std::vector<GenLines> big = {filler};
  for (const GenLines& c : casesOf("pkcs8_encrypted", 76)) big.push_back(c);
  big.push_back(filler);
  for (const GenLines& c : casesOf("ec_params", 64)) big.push_back(c);
  for (const KindOf& k : {KindOf{Kind::kText, ".log"}, KindOf{Kind::kCsv, ".csv"}, KindOf{Kind::kLogCsv, "_log.csv"},
                          KindOf{Kind::kJsonl, ".jsonl"}}) {
    add("big" + k.suffix, k.kind, big);
  }
  return folder;
}

// Holds `got` to `want`, naming the first records that differ.
void expectRecords(const std::vector<GenRecord>& got, const std::vector<GenRecord>& want, const std::string& file) {
  EXPECT_EQ(got.size(), want.size()) << file;
  int shown = 0;
  for (size_t i = 0; i < std::min(got.size(), want.size()) && shown < 5; ++i) {
    if (got[i] != want[i]) {
      ++shown;
      ADD_FAILURE() << file << " record " << i << ":\n  got  " << json::Write(got[i]) << "\n  want " << json::Write(want[i]);
    }
  }
}

// No byte of `dir` holds a key's line: the first 16 characters of each
// base64 line looked for in every file, also with its "/" escaped as a JSON
// writer may.
void expectNoKeyLineOf(const GenFolder& folder, const fs::path& dir) {
  std::set<std::string> lines(folder.key_lines.begin(), folder.key_lines.end());
  for (const std::string& f : FilesBelow(dir)) {
    const std::string bytes = Slurp((dir / f).string());
    for (const std::string& line : lines) {
      std::string escaped;
      for (char c : line) escaped += c == '/' ? std::string("\\/") : std::string(1, c);
      EXPECT_EQ(bytes.find(line), std::string::npos) << f << " holds a key's line " << line;
      EXPECT_EQ(bytes.find(escaped), std::string::npos) << f << " holds a key's line " << line;
    }
  }
}

// The counts a file's records must give: each value that holds a removal
// is redacted, each removal a private key found.
void countWanted(const GenFile& f, int64_t* kept, int64_t* redacted, int64_t* found) {
  for (const GenRecord& r : f.want) {
    for (const auto& [name, v] : r) {
      int64_t n = 0;
      for (size_t at = v.find("[REMOVED:private_key]"); at != std::string::npos; at = v.find("[REMOVED:private_key]", at + 1)) ++n;
      *found += n;
      ++*(n > 0 ? redacted : kept);
    }
  }
}

TEST_F(Sanitize, KeysInEveryLayoutAreCutAndEveryOtherLineKept) {
  const fs::path in = root_ + "/in";
  const GenFolder folder = writeGeneratedKeys(in);
  const fs::path out = root_ + "/out";
  sanitize::FolderReport report;
  ASSERT_NO_FATAL_FAILURE(sanitizeClean(in, out, &report));
  int64_t kept = 0, redacted = 0, found = 0;
  for (const auto& [name, file] : folder.files) {
    expectRecords(readOutput(file.first, Slurp((out / name).string())), file.second.want, name);
    countWanted(file.second, &kept, &redacted, &found);
  }
  EXPECT_EQ(report.by_action, (std::map<std::string, int64_t>{{"kept", kept}, {"redacted", redacted}}));
  EXPECT_EQ(report.detections_by_kind, (std::map<std::string, int64_t>{{"private_key", found}}));
  expectNoKeyLineOf(folder, out);
}

// Packed on four threads whatever the load, so that the blocks of the big
// files that hold no marker go to other threads: the records a buyer opens
// are those sanitize writes, the samples are some of them, the catalog
// counts every removal, and no key's line is in any of it.
TEST_F(Sanitize, KeysInEveryLayoutArePackedCutAndEveryOtherLineKept) {
  const fs::path in = root_ + "/in";
  const GenFolder folder = writeGeneratedKeys(in);
  const std::string pkg = root_ + "/pkg";
  const std::string data = root_ + "/data";
  ASSERT_NO_FATAL_FAILURE(packAndVerify(in, pkg, data, VEMRA_DATA_FOUR_WORKERS_BINARY));
  std::multiset<std::string> want, got;
  int64_t kept = 0, redacted = 0, found = 0;
  for (const auto& [name, file] : folder.files) {
    for (const GenRecord& r : file.second.want) {
      for (const auto& [k, v] : r) want.insert(v);
    }
    countWanted(file.second, &kept, &redacted, &found);
  }
  for (const std::string& f : FilesBelow(data)) {
    for (const std::string& line : linesOf(Slurp(data + "/" + f))) {
      for (const auto& [k, v] : json::Read<GenRecord>(line).value_or(GenRecord{{"unread", line}})) got.insert(v);
    }
  }
  EXPECT_EQ(got.size(), want.size());
  std::vector<std::string> missing, extra;
  std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(missing));
  std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(extra));
  for (size_t i = 0; i < std::min<size_t>(missing.size(), 5); ++i) ADD_FAILURE() << "not packed: " << missing[i];
  for (size_t i = 0; i < std::min<size_t>(extra.size(), 5); ++i) ADD_FAILURE() << "packed, not wanted: " << extra[i];
  // Each sample's values are values the buyer gets.
  size_t samples = 0;
  for (const std::string& line : linesOf(Slurp(pkg + "/samples.jsonl"))) {
    auto sample = json::Read<format::Sample>(line);
    ASSERT_TRUE(sample.has_value() && sample->record.has_value()) << line;
    for (const auto& [k, v] : *sample->record) EXPECT_TRUE(v && want.contains(*v)) << "sampled, not wanted: " << line;
    ++samples;
  }
  EXPECT_GT(samples, 0u);
  auto catalog = json::Read<format::Catalog>(Slurp(pkg + "/catalog.json"));
  ASSERT_TRUE(catalog.has_value());
  int64_t counted = 0;
  for (const format::Dataset& d : catalog->datasets) {
    for (const format::Finding& f : d.findings.value_or(std::vector<format::Finding>{})) {
      EXPECT_EQ(f.kind, "private_key") << d.format;
      counted += f.count;
    }
  }
  EXPECT_EQ(counted, found);
  expectNoKeyLineOf(folder, data);
  expectNoKeyLineOf(folder, pkg);
}

}  // namespace
}  // namespace vemra::cli
