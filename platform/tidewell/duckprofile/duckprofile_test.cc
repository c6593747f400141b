/*
 * Tests the sidecar adapter from its parts up to whole runs. The buffer, path and decoding tests
 * call functions directly; SidecarTest runs a small test sidecar whose behaviour is picked by a
 * mode file in the root folder; DuckDBSidecarTest runs the DuckDB one and compares it with the
 * in-process reader and profiler. Both fixtures make the test process adopt orphans and look at
 * the process table after each test, so a run that leaves a process behind fails even if its
 * result was right.
 */
#include "platform/tidewell/duckprofile/duckprofile.h"

#include <dirent.h>
#include <spawn.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/tidewell/duckprofile/internal.h"
#include "platform/tidewell/inventory/test_util.h"

// Convert passes this to posix_spawn, so the converter runs with the test's own environment.
extern char** environ;

namespace vemra::duckprofile {
namespace {

using inventory::Record;
using inventory::testing::TempDir;
using std::chrono::steady_clock;

// The live children of this process, from the process table. The process
// is made a subreaper, so whatever a sidecar left behind is reparented
// here and shows up too; zombies of such leftovers are reaped on the way.
std::vector<pid_t> childrenNow() {
  std::vector<pid_t> live;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return live;
  while (dirent* e = readdir(proc)) {
    // Entries that are not processes, such as "self", turn into 0 here and are skipped.
    pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    // A process can end between the open and the read; the stream then
    // holds nothing (an iterator over it would throw instead).
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::stringstream text;
    text << in.rdbuf();
    const std::string stat = text.str();
    // The command name stands in parentheses and may hold spaces or a ')' itself, so parsing
    // starts after the last one. The next two fields are the state and the parent's process id.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != getpid()) continue;
    if (state == 'Z') {
      // The process has already ended, so this only collects its status; WNOHANG keeps the scan
      // from ever blocking. A zombie is not listed as live.
      waitpid(pid, nullptr, WNOHANG);
    } else {
      live.push_back(pid);
    }
  }
  closedir(proc);
  return live;
}

// The live children, once those already killed have ended: a process that
// was sent SIGKILL can still show as running for a moment on a loaded
// machine. One that nothing killed stays, and is listed after 2 s.
std::vector<pid_t> liveChildren() {
  const auto until = steady_clock::now() + std::chrono::seconds(2);
  std::vector<pid_t> live = childrenNow();
  // An empty list ends the wait at once, so only a child that is still running costs the full two
  // seconds.
  while (!live.empty() && steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    live = childrenNow();
  }
  return live;
}

// Gives each test a fresh root with two input files, and fails it if a process is still alive
// before or after.
class SidecarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without this a helper whose parent was killed would be handed to another process, and
    // childrenNow, which goes by parent id, would miss it.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // Starting from no children means that whatever TearDown finds was started by this test.
    ASSERT_TRUE(liveChildren().empty());
    // The test input is tab-separated in spite of its name, and \N stands for null: three rows, of
    // which the second has no name.
    dir.Write("t/a.csv", "id\tname\n1\tann\n2\t\\N\n3\tbo\n");
    // A header k and then one empty line, which counts as one row.
    dir.Write("t/b.jsonl", "k\n\n");
  }
  void TearDown() override {
    // Nothing a run started may still be running.
    EXPECT_EQ(liveChildren(), std::vector<pid_t>{});
  }
  // The mode stays in force until the next call, so loops set it for each case. A test that does
  // not call it gets the well-behaved sidecar.
  void Mode(const std::string& mode) { dir.Write(".sidecar-mode", mode + "\n"); }

  TempDir dir;
  // The path is compiled in by the build.
  const std::string sidecar = VEMRA_TEST_SIDECAR;
  const Context ctx = Context::Background();
};

// All records of one rows run, or its error.
Result<std::vector<Record>> AllRows(const ExternalReader& read, const Context& ctx, const std::string& file) {
  // A failed start and a failed record both return from here at once; records read before the
  // error are dropped.
  VEMRA_ASSIGN(auto next, read(ctx, file));
  std::vector<Record> got;
  for (;;) {
    VEMRA_ASSIGN(auto rec, next());
    if (!rec) return got;
    got.push_back(std::move(*rec));
  }
}

// The flag tells a full buffer from an overflowing one: 65,535 bytes and one more fit exactly, and
// only the byte after that sets it. This matters because exactly 64 KiB of standard error is
// allowed and more fails the run.
TEST(CappedBufferTest, KeepsAtMostTheBoundAndSaysSo) {
  detail::CappedBuffer b;
  EXPECT_EQ(b.Write(std::string(65535, 'a')), 65535u);
  EXPECT_FALSE(b.Overflowed());
  EXPECT_EQ(b.Write("b"), 1u);  // exactly the bound fits
  EXPECT_FALSE(b.Overflowed());
  EXPECT_EQ(b.Write("c"), 1u);  // reported whole, kept not at all
  EXPECT_TRUE(b.Overflowed());
  EXPECT_EQ(b.Bytes().size(), kMaxStderrBytes);
  EXPECT_EQ(b.Bytes().back(), 'b');

  detail::CappedBuffer cut;
  cut.Write(std::string(60000, 'a'));
  EXPECT_EQ(cut.Write(std::string(10000, 'z')), 10000u);  // only its first 5,536 bytes fit
  EXPECT_TRUE(cut.Overflowed());
  // A write that crosses the bound is cut, not refused: 60,000 + 5,536 = 65,536, and the other
  // 4,464 bytes are dropped.
  EXPECT_EQ(cut.Bytes(), std::string(60000, 'a') + std::string(5536, 'z'));
}

TEST(FindTest, EnvironmentThenBesideTheProgram) {
  TempDir dir;
  std::string exe = dir.Write("side", "#!/bin/sh\n");
  // The modes are set explicitly, so the result does not hang on the umask or on how the file was
  // written.
  chmod(exe.c_str(), 0700);
  std::string plain = dir.Write("plain", "x");
  chmod(plain.c_str(), 0600);
  struct Case {
    std::string path;
    bool want;
    const char* why;
  } cases[] = {
      {exe, true, "absolute, regular, executable"},
      {plain, false, "no execute bit"},
      {dir.path, false, "a folder"},
      {dir / "missing", false, "absent"},
      {"side", false, "relative paths are never executable"},
      {"", false, "empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(Executable(c.path), c.want) << c.why;

  // Builds a fake environment that knows only the sidecar variable and answers every other name
  // with an empty value.
  auto env = [](std::string value) { return [value](std::string_view k) { return k == kSidecarEnv ? value : ""; }; };
  Found f = Find(env(exe));
  EXPECT_EQ(f.path, exe);
  EXPECT_TRUE(f.usable);
  // A value that is set wins even if it cannot be run: the path comes back as given with usable
  // false, and there is no fall back to the program's folder.
  f = Find(env("side"));
  EXPECT_EQ(f.path, "side");
  EXPECT_FALSE(f.usable);
  // Unset: beside this test program, where there is no sidecar.
  f = Find(env(""));
  EXPECT_TRUE(f.path.ends_with("/vemra-data-duckdb"));
  EXPECT_FALSE(f.usable);
}

// A profile line passes three stages, tested here in turn: DecodeProfile checks the JSON's shape,
// ValidProfile the ranges of its values, and StripNames whether the columns could be a header. The
// first two blame the sidecar, the last one the file.
TEST(DecodeTest, ProfileLines) {
  const std::string col = R"({"name":"a","duckdb_type":"VARCHAR","null_bp":0,"approx_distinct":1,"min_len":1,"max_len":2})";
  // Builds a line around the given columns; `extra` lands inside the outer object, after its last
  // declared key.
  auto line = [&](const std::string& columns, const std::string& extra = "") {
    return R"({"file":"a.csv","kind":"csv","row_count":3,"columns":[)" + columns + R"(],"elapsed_ms":5)" + extra + "}";
  };
  // White space after the value is accepted, a carriage return included, so lines ending in CR LF
  // pass.
  auto p = detail::DecodeProfile(line(col) + " \r\t");
  ASSERT_TRUE(p);
  EXPECT_TRUE(detail::ValidProfile(*p));
  EXPECT_EQ(p->Columns.at(0).MaxLen, 2);

  struct Case {
    std::string line;
    const char* why;
  } refused[] = {
      {line(col, R"(,"x":1)"), "an undeclared key"},
      {line(R"({"name":"a","duckdb_type":"V","null_bp":0,"approx_distinct":1,"min_len":1,"max_len":2,"x":0})"),
       "an undeclared column key"},
      {R"({"file":"a.csv","kind":"csv","row_count":3,"elapsed_ms":5})", "columns missing"},
      {R"({"file":"a.csv","kind":"csv","row_count":3,"columns":null,"elapsed_ms":5})", "columns null"},
      {line(col) + " {}", "a second value"},
      {line(col).substr(1), "not JSON"},
      {R"({"file":"a.csv","kind":"csv","row_count":3.0,"columns":[],"elapsed_ms":5})", "a fraction"},
      {R"({"file":"a.csv","kind":"csv","row_count":"3","columns":[],"elapsed_ms":5})", "a text for a count"},
      {"[]", "not an object"},
      {"", "empty"},
  };
  for (const auto& c : refused) {
    auto r = detail::DecodeProfile(c.line);
    ASSERT_FALSE(r) << c.why;
    EXPECT_TRUE(r.error().Is(kErrInvalidOutput)) << c.why;
  }

  // A valid profile from which each case below departs in one point only, so a refusal can have
  // just one cause.
  FileProfile good{"a.csv", "csv", 3, {{"a", "VARCHAR", 0, 1, 1, 2}}, 5};
  EXPECT_TRUE(detail::ValidProfile(good));
  FileProfile empty = good;
  empty.Columns.clear();
  EXPECT_TRUE(detail::ValidProfile(empty)) << "no columns is allowed";
  FileProfile emptyName = good;
  emptyName.Columns[0].Name = "";
  EXPECT_TRUE(detail::ValidProfile(emptyName)) << "the empty name is a name";
  struct Bad {
    std::function<void(FileProfile&)> change;
    const char* why;
  } bad[] = {
      {[](FileProfile& p) { p.File.clear(); }, "no file"},
      {[](FileProfile& p) { p.Kind = "text"; }, "a kind the sidecar does not read"},
      {[](FileProfile& p) { p.RowCount = -1; }, "negative rows"},
      {[](FileProfile& p) { p.ElapsedMS = -1; }, "negative time"},
      {[](FileProfile& p) { p.Columns[0].NullBP = 10001; }, "null share above 100%"},
      {[](FileProfile& p) { p.Columns[0].NullBP = -1; }, "negative null share"},
      {[](FileProfile& p) { p.Columns[0].DuckDBType.clear(); }, "no type name"},
      {[](FileProfile& p) { p.Columns[0].ApproxDistinct = -1; }, "negative distinct"},
      {[](FileProfile& p) { p.Columns[0].MinLen = -1; }, "negative length"},
      {[](FileProfile& p) { p.Columns[0].MaxLen = 0; }, "max below min"},
  };
  for (const auto& c : bad) {
    // Each change gets a fresh copy, so faults do not add up from case to case.
    FileProfile p = good;
    c.change(p);
    EXPECT_FALSE(detail::ValidProfile(p)) << c.why;
  }

  // Columns that could be no header of the built-in reader are the file's
  // header fault, as that reader names it; at the bounds they pass.
  auto columns = [&](size_t n) {
    FileProfile p = good;
    p.Columns.assign(n, good.Columns[0]);
    // Numbers as names keep the columns distinct, and the text small: 4,097 names take 15,278
    // bytes and their type names 28,679, far below 1 MiB. The count alone can then be at fault.
    for (size_t i = 0; i < n; ++i) p.Columns[i].Name = std::to_string(i);
    return p;
  };
  struct Header {
    std::function<void(FileProfile&)> change;
    const ErrorCode* want;  // nullptr: a header
    const char* why;
  } headers[] = {
      {[](FileProfile& p) { p.Columns.push_back(p.Columns[0]); }, &inventory::kErrDuplicateHeader, "a column twice"},
      {[](FileProfile& p) {
         p.Columns.push_back(p.Columns[0]);
         // The second name is "a" plus a format character. As raw bytes the names differ; they
         // collide only once StripNames has dropped it.
         p.Columns[1].Name = "a\xe2\x80\x8b";
       },
       &inventory::kErrDuplicateHeader, "two names that are one without a zero-width space"},
      {[&](FileProfile& p) { p = columns(4097); }, &inventory::kErrTooManyHeaderNames, "more than 4,096 columns"},
      {[&](FileProfile& p) { p = columns(4096); }, nullptr, "4,096 columns"},
      {[](FileProfile& p) { p.Columns[0].Name.assign(1048576, 'n'); }, &inventory::kErrOversizedHeader,
       "names and types above 1 MiB"},
      {[](FileProfile& p) { p.Columns[0].Name.assign(1048576 - 7, 'n'); }, nullptr,
       "with \"VARCHAR\": exactly the bound"},
  };
  // Type names count towards the text bound: 1,048,569 bytes of name plus the 7 of VARCHAR make
  // exactly 1,048,576 and pass, while a name of 1,048,576 bytes goes over by those 7.
  for (const auto& c : headers) {
    FileProfile p = good;
    c.change(p);
    // These profiles must get through this stage; refused here, a fault of the file would be
    // reported as invalid sidecar output.
    EXPECT_TRUE(detail::ValidProfile(p)) << c.why << ": no fault of the sidecar's";
    auto named = detail::StripNames(p);
    if (c.want == nullptr) {
      EXPECT_TRUE(named) << c.why;
    } else {
      ASSERT_FALSE(named) << c.why;
      EXPECT_TRUE(named.error().Is(*c.want)) << c.why << ": " << named.error().text();
    }
  }
}

TEST(DecodeTest, RecordLinesAndSummary) {
  auto rec = detail::DecodeRecord(R"({"a":"1","b":null,"c":""} )");
  ASSERT_TRUE(rec);
  // A null and an empty text stay apart: b has no value, c has an empty one.
  EXPECT_EQ(*rec, (Record{{"a", "1"}, {"b", std::nullopt}, {"c", ""}}));
  EXPECT_TRUE(detail::DecodeRecord("{}")) << "a record without names";

  std::string many = "{";
  // Null values keep this line far below the byte bound, so only the number of names can be the
  // reason for its refusal.
  for (int i = 0; i < 4097; ++i) many += (i ? "," : "") + ("\"" + std::to_string(i) + "\":null");
  struct Case {
    std::string line;
    const char* why;
  } refused[] = {
      {R"({"a":1})", "a number value"},
      {R"({"a":true})", "a boolean value"},
      {R"({"a":{"b":"c"}})", "a nested object"},
      {R"({"a":["x"]})", "an array value"},
      {"null", "the JSON null"},
      {"", "an empty line"},
      {R"(["a"])", "an array"},
      {R"({"a":"1","a":"2"})", "a name twice"},
      {R"({"a":"1"} x)", "trailing bytes"},
      {many + "}", "4,097 names"},
      {"{\"a\":\"" + std::string(1048576, 'v') + "\"}", "names and values above 1 MiB"},
  };
  for (const auto& c : refused) {
    auto r = detail::DecodeRecord(c.line);
    ASSERT_FALSE(r) << c.why;
    EXPECT_TRUE(r.error().Is(kErrInvalidOutput)) << c.why;
  }
  // One byte of name and 1,048,575 of value meet the bound exactly; the refused line above has one
  // value byte more.
  EXPECT_TRUE(detail::DecodeRecord("{\"a\":\"" + std::string(1048575, 'v') + "\"}")) << "exactly 1 MiB";

  struct Summary {
    std::string text;
    bool ok;
    const char* why;
  } summaries[] = {
      {R"({"oversize_records":0,"malformed_records":2})", true, "both counts"},
      {" \n{\"malformed_records\":0,\"oversize_records\":1}\n\n", true, "white space around, any order"},
      {"", false, "nothing"},
      {R"({"oversize_records":0})", false, "a count missing"},
      {R"({"oversize_records":null,"malformed_records":0})", false, "a count null"},
      {R"({"oversize_records":-1,"malformed_records":0})", false, "a negative count"},
      {R"({"oversize_records":0,"malformed_records":0,"x":0})", false, "another key"},
      {R"({"oversize_records":0,"malformed_records":0} trailing)", false, "more after it"},
      {R"({"oversize_records":0.5,"malformed_records":0})", false, "a fraction"},
  };
  // Both counts have to be there as whole numbers of at least 0, with nothing but white space
  // around the object. The order of the keys is free.
  for (const auto& c : summaries) EXPECT_EQ(detail::ValidSummary(c.text), c.ok) << c.why;
}

// The baseline for the misbehaviour tests: the same files and calls without a mode set.
TEST_F(SidecarTest, ProfilesAndRowsOfAWellBehavedSidecar) {
  auto p = Profile(ctx, sidecar, dir / "", {"t/a.csv", "t/b.jsonl"});
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_EQ(p->size(), 2u);
  EXPECT_EQ((*p)[0].File, "t/a.csv");
  EXPECT_EQ((*p)[0].RowCount, 3);
  ASSERT_EQ((*p)[0].Columns.size(), 2u);
  // One of three names is null: 10,000 / 3, cut to 3,333 basis points.
  EXPECT_EQ((*p)[0].Columns[1].NullBP, 3333);
  EXPECT_EQ((*p)[1].Kind, "jsonl");
  EXPECT_EQ((*p)[1].RowCount, 1);

  auto read = Reader(sidecar, dir.path);
  auto rows = AllRows(read, ctx, "t/a.csv");
  ASSERT_TRUE(rows) << rows.error().text();
  // The \N of the input arrives as a name without a value, not as a missing key or an empty text.
  EXPECT_EQ(*rows, (std::vector<Record>{{{"id", "1"}, {"name", "ann"}},
                                        {{"id", "2"}, {"name", std::nullopt}},
                                        {{"id", "3"}, {"name", "bo"}}}));

  // The end stays the end.
  auto next = read(ctx, "t/b.jsonl");
  ASSERT_TRUE(next);
  auto first = (*next)();
  // Both levels are checked: the call succeeded, and it gave a record rather than the end.
  ASSERT_TRUE(first && *first);
  // Calls past the end must go on giving an empty optional, not an error or a new run.
  for (int i = 0; i < 3; ++i) {
    auto end = (*next)();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
  }
}

// Covers the ways a call ends before any output is read: no files, a context already cancelled,
// and a path that is not an executable. An empty list is the only one of them reported as invalid
// output.
TEST_F(SidecarTest, NothingStartsWithoutFilesOrAnExecutable) {
  auto p = Profile(ctx, sidecar, dir.path, {});
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Is(kErrInvalidOutput));
  Context ended = ctx.WithCancel();
  ended.Cancel();
  auto late = Profile(ended, sidecar, dir.path, {"t/a.csv"});
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(kErrSidecarFailed));
  // A relative name, a data file and a folder: each breaks a different condition of Executable.
  for (std::string path : {std::string("duckprofile-testsidecar"), dir / "t/a.csv", dir.path}) {
    auto q = Profile(ctx, path, dir.path, {"t/a.csv"});
    ASSERT_FALSE(q);
    EXPECT_TRUE(q.error().Is(kErrSidecarFailed)) << path;
    // The reader starts its run within this call, so the failure shows here and the caller gets no
    // iterator.
    auto r = Reader(path, dir.path)(ctx, "t/a.csv");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kErrSidecarFailed)) << path;
  }
}

// Every misbehaviour of "profile", with the error it must meet.
TEST_F(SidecarTest, ProfileMisbehaviourIsRefused) {
  struct Case {
    const char* mode;
    const ErrorCode* want;  // nullptr: accepted
    const char* why;
  } cases[] = {
      {"extra", &kErrInvalidOutput, "one line more than files"},
      {"missing", &kErrInvalidOutput, "one line fewer than files"},
      {"reorder", &kErrInvalidOutput, "lines out of request order"},
      {"malformed", &kErrInvalidOutput, "a line that is not JSON"},
      {"unknown-key", &kErrInvalidOutput, "an undeclared key"},
      {"null-bp", &kErrInvalidOutput, "null_bp 10,001"},
      {"dup-column", &inventory::kErrDuplicateHeader, "two columns of one name: the file's header fault"},
      {"fraction", &kErrInvalidOutput, "a count that is not an integer"},
      {"backslash", &kErrInvalidOutput, "t\\a.csv for t/a.csv"},
      {"no-newline", &kErrInvalidOutput, "a cut-off last line"},
      {"long-line", &kErrInvalidOutput, "a line above 2 MiB"},
      {"exit1", &kErrSidecarFailed, "valid lines, then exit status 1"},
      {"crash", &kErrSidecarFailed, "killed by a signal"},
      {"flood", &kErrSidecarFailed, "standard error above 64 KiB"},
      {"flood-exact", nullptr, "standard error of exactly 64 KiB"},
      {"crlf", nullptr, "a carriage return is white space"},
      {"grandchild", nullptr, "a helper in its group is killed when it exits"},
  };
  for (const auto& c : cases) {
    Mode(c.mode);
    // Two files are requested because a missing, extra or reordered line can only be told by
    // position against a list.
    auto p = Profile(ctx, sidecar, dir.path, {"t/a.csv", "t/b.jsonl"});
    if (c.want == nullptr) {
      EXPECT_TRUE(p) << c.why << ": " << (p ? "" : p.error().text());
    } else {
      ASSERT_FALSE(p) << c.why;
      EXPECT_TRUE(p.error().Is(*c.want)) << c.why << ": " << p.error().text();
    }
    // Checking after each case, not just in TearDown, ties a leftover process to the mode that
    // left it.
    EXPECT_EQ(liveChildren(), std::vector<pid_t>{}) << c.why;
  }
}

// A rows run is read lazily, so unlike Profile its faults come out of the iterator, maybe after
// some good records. Faults of the summary or the exit status can only show at the end of the
// output.
TEST_F(SidecarTest, RowsMisbehaviourIsRefused) {
  struct Case {
    const char* mode;
    const ErrorCode* want;
    const char* why;
  } cases[] = {
      {"rows-number", &kErrInvalidOutput, "a number value"},
      {"rows-null", &kErrInvalidOutput, "the JSON null"},
      {"rows-empty", &kErrInvalidOutput, "an empty line"},
      {"rows-dup", &kErrInvalidOutput, "a name twice"},
      {"malformed", &kErrInvalidOutput, "a line that is not JSON"},
      {"no-newline", &kErrInvalidOutput, "a cut-off last line"},
      {"long-line", &kErrInvalidOutput, "a line above 2 MiB"},
      {"no-summary", &kErrInvalidOutput, "exit 0, valid lines, nothing on standard error"},
      {"bad-summary", &kErrInvalidOutput, "a negative count"},
      {"summary-extra", &kErrInvalidOutput, "another key in the summary"},
      {"summary-null", &kErrInvalidOutput, "a null count"},
      {"summary-missing", &kErrInvalidOutput, "a missing count"},
      {"flood", &kErrSidecarFailed, "standard error above 64 KiB, valid lines"},
      {"exit1", &kErrSidecarFailed, "valid lines, then exit status 1"},
      {"crash", &kErrSidecarFailed, "killed by a signal"},
  };
  auto read = Reader(sidecar, dir.path);
  for (const auto& c : cases) {
    Mode(c.mode);
    auto next = read(ctx, "t/a.csv");
    // Starting succeeds in every one of these modes, since nothing has been read yet.
    ASSERT_TRUE(next) << c.why;
    std::optional<Error> failed;
    // Good records may come first, so the loop goes on until the error; ten calls bound it should
    // none come. An orderly end fails the test, because it would pass off a broken run as
    // complete.
    for (int i = 0; i < 10 && !failed; ++i) {
      auto r = (*next)();
      if (!r) failed = r.error();
      else ASSERT_TRUE(*r) << c.why << ": ended without an error";
    }
    ASSERT_TRUE(failed) << c.why;
    EXPECT_TRUE(failed->Is(*c.want)) << c.why << ": " << failed->text();
    // A failure sticks.
    auto again = (*next)();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), *failed);
    // The iterator is still alive here, so the sidecar must be gone because of the error, not
    // because the iterator was dropped.
    EXPECT_EQ(liveChildren(), std::vector<pid_t>{}) << c.why;
  }
}

// The standard-error copy never grows past its bound, however much the
// child writes, and the child never blocks on it.
TEST_F(SidecarTest, StandardErrorStaysWithinItsBound) {
  Mode("flood");
  // Goes below Profile and Reader, since the kept standard error can only be looked at through the
  // child itself.
  auto child = detail::Start(ctx, sidecar, "rows", dir.path, {"t/a.csv"});
  ASSERT_TRUE(child);
  std::string_view line;
  int lines = 0;
  // Standard output is read to its end before Finish is called, the same order in which a normal
  // run uses the two.
  for (;;) {
    auto more = (*child)->lines->Next(&line);
    ASSERT_TRUE(more);
    if (!*more) break;
    ++lines;
  }
  // All three records arrive although standard error floods, which shows that neither stream holds
  // up the other.
  EXPECT_EQ(lines, 3);
  auto done = detail::Finish(**child, false);
  ASSERT_FALSE(done);
  // Valid lines do not save the run: too much standard error fails it even after the output was
  // read in full.
  EXPECT_TRUE(done.error().Is(kErrSidecarFailed));
  EXPECT_TRUE((*child)->watch->err.Overflowed());
  EXPECT_EQ((*child)->watch->err.Bytes().size(), kMaxStderrBytes);
  // Finished once: a second finish fails.
  auto twice = detail::Finish(**child, false);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().Is(kErrSidecarFailed));
}

// A hanging sidecar runs until the caller's context ends it; then it is
// killed and reaped at once.
TEST_F(SidecarTest, CancellationKillsAHangingSidecar) {
  for (const char* mode : {"hang", "hang-after-output"}) {
    Mode(mode);
    auto began = steady_clock::now();
    // The timeout is the only thing that can end these modes. The lower bound on the time taken
    // shows that the run really lasted until then and did not fail early for another reason.
    auto p = Profile(ctx.WithTimeout(std::chrono::milliseconds(300)), sidecar, dir.path, {"t/a.csv"});
    auto took = steady_clock::now() - began;
    ASSERT_FALSE(p) << mode;
    EXPECT_TRUE(p.error().Is(kErrSidecarFailed)) << mode << ": " << p.error().text();
    EXPECT_GE(took, std::chrono::milliseconds(300)) << mode;
    EXPECT_LT(took, std::chrono::seconds(6)) << mode;  // generous: loaded CI machines
    EXPECT_EQ(liveChildren(), std::vector<pid_t>{}) << mode;
  }
  // An interrupt from another thread, in the middle of a rows run.
  Mode("hang-after-output");
  Context interrupted = ctx.WithCancel();
  auto next = Reader(sidecar, dir.path)(interrupted, "t/a.csv");
  ASSERT_TRUE(next);
  // These three calls take all the records there are, so the next one has to wait for output that
  // does not come.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*next)());
  std::thread interrupt([&] {
    // The pause lets the main thread get into that waiting call first, so the cancellation meets a
    // blocked read.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    interrupted.Cancel();
  });
  auto r = (*next)();
  // Joined before any ASSERT: a fatal assertion returns from the test, and destroying a thread
  // that is still joinable ends the whole program.
  interrupt.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrSidecarFailed)) << r.error().text();
}

// The console interrupt cancels the process's context, and with it the run.
TEST_F(SidecarTest, AnInterruptKillsTheSidecar) {
  Mode("hang");
  // Has to exist before the signal is sent, as the default action of SIGINT would end the test
  // program.
  const Context interrupt = InterruptContext();
  std::thread press([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The signal goes to the test process alone; the sidecar runs in a group of its own and is
    // ended through the context.
    kill(getpid(), SIGINT);
  });
  auto p = Profile(interrupt, sidecar, dir.path, {"t/a.csv"});
  // As above, the join comes before the first ASSERT.
  press.join();
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Is(kErrSidecarFailed)) << p.error().text();
  // Err tests false like a failed result, which shows that the interrupt reached the context and
  // the run did not just fail by itself.
  EXPECT_FALSE(interrupt.Err());
}

// Once the child's output has ended, or the child has exited, waiting is
// bounded by one second.
TEST_F(SidecarTest, WaitingAfterTheEndIsBounded) {
  struct Case {
    const char* mode;
    const ErrorCode* want;
    const char* why;
  } cases[] = {
      {"close-and-hang", &kErrSidecarFailed, "closes its streams and never exits"},
      {"escape", &kErrInvalidOutput, "exits while a helper outside its group holds standard output"},
  };
  for (const auto& c : cases) {
    Mode(c.mode);
    auto began = steady_clock::now();
    auto p = Profile(ctx, sidecar, dir.path, {"t/a.csv"});
    auto took = steady_clock::now() - began;
    ASSERT_FALSE(p) << c.why;
    EXPECT_TRUE(p.error().Is(*c.want)) << c.why << ": " << p.error().text();
    // Less than the bound would mean that the adapter gave up without waiting; the loose upper
    // limit only catches a wait without end.
    EXPECT_GE(took, kWaitBound) << c.why;
    EXPECT_LT(took, std::chrono::seconds(6)) << c.why;
    // A helper that left the group is beyond the adapter's reach; the test
    // ends it itself.
    auto left = liveChildren();
    // Killing the group ends close-and-hang but misses the helper of escape, so one process is
    // expected there. As nothing has killed it, liveChildren takes its full two seconds.
    EXPECT_EQ(left.size(), std::string_view(c.mode) == "escape" ? 1u : 0u) << c.why;
    for (pid_t pid : left) {
      kill(pid, SIGKILL);
      // This works because the subreaper setting made the helper a child of the test. Without the
      // kill and this wait the next case and TearDown would find it.
      waitpid(pid, nullptr, 0);
    }
  }
}

// An iterator dropped before its end takes its sidecar with it.
TEST_F(SidecarTest, DroppingAnIteratorKillsItsSidecar) {
  Mode("hang-after-output");
  {
    // The iterator lives only in this inner block, so the closing brace is the drop under test.
    auto next = Reader(sidecar, dir.path)(ctx, "t/a.csv");
    ASSERT_TRUE(next);
    ASSERT_TRUE((*next)());
    // Makes sure that the sidecar is running before the drop; had it ended by itself, the check
    // below would prove nothing.
    EXPECT_EQ(liveChildren().size(), 1u);
  }
  EXPECT_EQ(liveChildren(), std::vector<pid_t>{});
}

// Linux rules for paths: a backslash is part of a file name.
TEST_F(SidecarTest, PathsAreComparedByteForByte) {
  // The name holds one real backslash, so this file lies in the root itself, next to the folder t.
  dir.Write("t\\a.csv", "x\ty\n1\t2\n");
  auto p = Profile(ctx, sidecar, dir.path, {"t\\a.csv"});
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ((*p)[0].File, "t\\a.csv");
  Mode("backslash");  // answers t/a.csv for t\a.csv, and the reverse
  // Both directions are tried, so turning either separator into the other before comparing would
  // be noticed.
  for (std::string file : {"t\\a.csv", "t/a.csv"}) {
    auto q = Profile(ctx, sidecar, dir.path, {file});
    ASSERT_FALSE(q) << file;
    EXPECT_TRUE(q.error().Is(kErrInvalidOutput)) << file;
  }
}

}  // namespace
}  // namespace vemra::duckprofile

// ---------------------------------------------------------------------------
// Against the DuckDB sidecar of tools/vemra-data-duckdb.
// ---------------------------------------------------------------------------

namespace vemra::duckprofile {
namespace {

// Runs the same public calls against the DuckDB sidecar, with the in-process reader and profiler
// as the measure.
class DuckDBSidecarTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef VEMRA_DUCKDB_SIDECAR
    // Without the sidecar each test of this fixture is skipped, not failed: a skip in SetUp keeps
    // the test body from running.
    GTEST_SKIP() << "the DuckDB sidecar was not built: libduckdb.so is missing (run scripts/setup.sh)";
#else
    sidecar = VEMRA_DUCKDB_SIDECAR;
    prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
  }
  void TearDown() override { EXPECT_EQ(liveChildren(), std::vector<pid_t>{}); }

  // Records of every shape the readers meet: repeated and unique values,
  // empty fields, quotes, delimiters and line feeds inside values, UTF-8.
  static std::vector<Record> Records(int n) {
    std::vector<Record> recs;
    for (int i = 0; i < n; ++i) {
      Record r;
      r["id"] = "r" + std::to_string(i);
      r["city"] = std::vector<std::string>{"Oslo", "Zürich", "São Paulo", "a,b", "say \"hi\"", "two\nlines"}[i % 6];
      // Every third note is empty. The others are 1 to 17 times x and a number below 250: i = 20
      // gives 20 % 17 + 1 = 4, so "xxxx20". The pair of remainders repeats after 4,250 rows, so
      // large sets hold repeated notes while each id stays unique.
      r["note"] = i % 3 == 0 ? "" : std::string(static_cast<size_t>(i % 17) + 1, 'x') + std::to_string(i % 250);
      recs.push_back(std::move(r));
    }
    return recs;
  }
  // Quotes a field only if it holds a comma, a quote or a line feed, and doubles the quotes
  // within, so say "hi" becomes "say ""hi""".
  static std::string CsvField(const std::string& v) {
    if (v.find_first_of(",\"\n") == std::string::npos) return v;
    std::string q = "\"";
    for (char c : v) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
  }
  static std::string Csv(const std::vector<Record>& recs) {
    std::string out = "id,city,note\n";
    // The columns are written by name in the header's order. Each value can be dereferenced
    // because Records sets all three keys and makes no nulls.
    for (const auto& r : recs) out += CsvField(*r.at("id")) + "," + CsvField(*r.at("city")) + "," + CsvField(*r.at("note")) + "\n";
    return out;
  }
  static std::string Jsonl(const std::vector<Record>& recs) {
    std::string out;
    for (const auto& r : recs) {
      std::string line = "{";
      for (const auto& [k, val] : r) {
        // The line starts as a lone brace, so a length above 1 means that a pair has been written
        // and a comma is due.
        if (line.size() > 1) line += ",";
        // Escaping turns the line feed inside a city into \n, which keeps every record on a line
        // of its own.
        json::AppendString(line, k, json::Escape::kStandard);
        line += ":";
        json::AppendString(line, *val, json::Escape::kStandard);
      }
      out += line + "}\n";
    }
    return out;
  }
  // The sidecar's own library writes the parquet file, from the csv file
  // read as "rows" reads it.
  bool Convert(const std::string& from, const std::string& to) {
    // The source is given relative to the root, the target with its full path.
    std::vector<std::string> args{sidecar, "convert", "--root", dir.path, "--", from, dir / to};
    std::vector<char*> argv;
    // The pointers refer to the strings in `args`, which must therefore stay unchanged until the
    // spawn; the list ends with a null pointer as posix_spawn requires.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    // A converter killed by a signal counts as failed too, not only one with another exit status.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  static std::vector<Record> ReadInProcess(const std::string& path, std::string_view kind) {
    std::vector<Record> got;
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    // The reader is told the kind instead of deriving it here, and the size is the one on disk at
    // this moment.
    const inventory::File file{path, "", std::string(kind), static_cast<int64_t>(st.st_size)};
    auto r = inventory::Read(Context::Background(), file, [&](Record rec) {
      got.push_back(std::move(rec));
      return Ok();
    });
    EXPECT_TRUE(r.status) << r.status.error().text();
    return got;
  }
  // The sidecar's profile of `file` beside the in-process profiler's over
  // `recs`: rows exactly, null shares to the basis point's rounding,
  // lengths exactly, distinct counts within the two sketches' error.
  void ExpectAgreement(const FileProfile& p, const std::vector<Record>& recs) {
    inventory::Profiler prof = inventory::NewProfiler();
    for (const auto& r : recs) inventory::Add(prof, r);
    auto m = inventory::Metrics(prof);
    EXPECT_EQ(p.RowCount, m.rows) << p.File;
    // With equally many columns on both sides, finding each of the sidecar's names below means
    // that none is missing.
    ASSERT_EQ(p.Columns.size(), m.attributes.size()) << p.File;
    for (const Column& c : p.Columns) {
      // Columns are matched by name, so the two sides may list them in different orders.
      auto a = std::find_if(m.attributes.begin(), m.attributes.end(), [&](const auto& x) { return x.Name == c.Name; });
      // Has to stop here if the name is absent, since the lines below dereference the iterator.
      ASSERT_NE(a, m.attributes.end()) << c.Name;
      // The sidecar reports nulls and the profiler present values, so one is taken from 10,000.
      // Each side rounds for itself: with one null in three rows, 3,333 may meet 10,000 - 6,666 =
      // 3,334.
      EXPECT_NEAR(c.NullBP, 10000 - a->PresentBP, 1) << p.File << " " << c.Name;
      EXPECT_EQ(c.MinLen, a->MinLen) << p.File << " " << c.Name;
      EXPECT_EQ(c.MaxLen, a->MaxLen) << p.File << " " << c.Name;
      // Both are HyperLogLog estimates (standard error near 1%): allow 3%
      // of the count, and a little for small counts.
      double tolerance = 2 + 0.03 * static_cast<double>(a->DistinctEstimate);
      EXPECT_NEAR(static_cast<double>(c.ApproxDistinct), static_cast<double>(a->DistinctEstimate), tolerance)
          << p.File << " " << c.Name;
    }
  }

  TempDir dir;
  std::string sidecar;
  const Context ctx = Context::Background();
};

TEST_F(DuckDBSidecarTest, ProfilesAgreeWithTheInProcessProfiler) {
  const auto recs = Records(20000);
  dir.Write("in/data.csv", Csv(recs));
  dir.Write("in/data.jsonl", Jsonl(recs));
  // The parquet file is made from the csv file, so that one has to be written first.
  ASSERT_TRUE(Convert("in/data.csv", "in/data.parquet"));

  // The in-process reader gives back the records the files were made of.
  ASSERT_EQ(ReadInProcess(dir / "in/data.csv", "csv"), recs);
  // Both checks come before the comparison because `recs` is its reference: a fault in writing the
  // files would otherwise look like a disagreement between the profilers.
  ASSERT_EQ(ReadInProcess(dir / "in/data.jsonl", "jsonl"), recs);

  auto p = Profile(ctx, sidecar, dir.path, {"in/data.csv", "in/data.jsonl", "in/data.parquet"});
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_EQ(p->size(), 3u);
  EXPECT_EQ((*p)[0].Kind, "csv");
  EXPECT_EQ((*p)[1].Kind, "jsonl");
  EXPECT_EQ((*p)[2].Kind, "parquet");
  // All three files hold the same records, so one reference serves for each format.
  for (const auto& fp : *p) ExpectAgreement(fp, recs);
}

// Follows the records through the conversion and back. Record equality tells an empty text from a
// null, so the empty notes must survive both ways.
TEST_F(DuckDBSidecarTest, RowsOfParquetAreTheRecordsOfItsCsv) {
  const auto recs = Records(3000);
  dir.Write("data.csv", Csv(recs));
  ASSERT_TRUE(Convert("data.csv", "data.parquet"));
  auto read = Reader(sidecar, dir.path);
  auto fromParquet = AllRows(read, ctx, "data.parquet");
  ASSERT_TRUE(fromParquet) << fromParquet.error().text();
  // The parquet rows are held against the in-process reading of the csv file they came from, the
  // csv rows below against the records themselves.
  EXPECT_EQ(*fromParquet, ReadInProcess(dir / "data.csv", "csv"));
  auto fromCsv = AllRows(read, ctx, "data.csv");
  ASSERT_TRUE(fromCsv) << fromCsv.error().text();
  EXPECT_EQ(*fromCsv, recs);
}

// An empty file holds no record and no name, as the tool's own reader has
// it; a header alone names the columns of no row.
TEST_F(DuckDBSidecarTest, EmptyFilesAndHeadersAlone) {
  dir.Write("empty.csv", "");
  dir.Write("header.tsv", "a\tb\n");
  auto p = Profile(ctx, sidecar, dir.path, {"empty.csv", "header.tsv"});
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ((*p)[0].RowCount, 0);
  // With no header line there is nothing to name a column, while the header-only file below keeps
  // its two columns with a row count of 0.
  EXPECT_TRUE((*p)[0].Columns.empty());
  EXPECT_EQ((*p)[1].Kind, "tsv");
  EXPECT_EQ((*p)[1].RowCount, 0);
  ASSERT_EQ((*p)[1].Columns.size(), 2u);
  EXPECT_EQ((*p)[1].Columns[1].Name, "b");
  auto read = Reader(sidecar, dir.path);
  for (std::string file : {"empty.csv", "header.tsv"}) {
    auto rows = AllRows(read, ctx, file);
    ASSERT_TRUE(rows) << file << ": " << rows.error().text();
    // The run must end in order with no records; an error for want of data would be wrong for both
    // files.
    EXPECT_TRUE(rows->empty()) << file;
  }
}

TEST_F(DuckDBSidecarTest, RefusesPathsOutsideTheRoot) {
  dir.Write("in/data.csv", "a,b\n1,2\n");
  // The full path names a file that exists inside the root, so it is refused for its form; the
  // last one has a proper form but no file.
  for (std::string file : {std::string("../") + std::filesystem::path(dir.path).filename().string() + "/in/data.csv",
                           dir / "in/data.csv", std::string("in/missing.csv")}) {
    auto p = Profile(ctx, sidecar, dir / "in", {file});
    ASSERT_FALSE(p) << file;
    // The caller sees just the fixed error for a failed sidecar, whichever path was the cause.
    EXPECT_TRUE(p.error().Is(kErrSidecarFailed)) << file;
  }
}

}  // namespace
}  // namespace vemra::duckprofile
