#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/files/files.h"
#include "base/files/tempdir_test.h"
#include "base/json/json.h"
#include "gtest/gtest.h"
#include "platform/tidewell/sanitize/internal.h"

namespace vemra::sanitize::detail {
namespace {

TEST(FolderHelpers, CsvFieldsAndNames) {
  struct Case {
    std::string_view field;
    std::string_view written;
    const char* why;
  };
  const Case cases[] = {
      {"", "", "empty is never quoted"},
      {"plain", "plain", "plain"},
      {"a,b", "\"a,b\"", "separator"},
      {"say \"hi\"", "\"say \"\"hi\"\"\"", "inner quotes doubled"},
      {" lead", "\" lead\"", "leading blank"},
      {"\xc2\xa0x", "\"\xc2\xa0x\"", "leading no-break space"},
      {"\\.", "\"\\.\"", "backslash full stop"},
      {"a\nb", "\"a\nb\"", "line feed"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendCsvField(out, c.field, ',');
    EXPECT_EQ(out, c.written) << c.why;
  }
  EXPECT_TRUE(LocalRelative("a/b.csv"));
  EXPECT_TRUE(LocalRelative("..\\..\\x.csv"));
  EXPECT_FALSE(LocalRelative("a//b"));
  EXPECT_FALSE(LocalRelative("a/../b"));
  EXPECT_FALSE(LocalRelative("./a"));
  EXPECT_FALSE(LocalRelative("/a"));
  EXPECT_FALSE(LocalRelative(""));
}

using FolderReportFile = files::testing::TempDirTest;

// Runs that write one report path share its temporary name. However their
// writes interleave, every write publishes, the file holds one whole
// report and no temporary file is left.
TEST_F(FolderReportFile, WritersSharingOnePath) {
  const std::string path = Path("report.json");
  constexpr int kWriters = 6;
  constexpr int kWrites = 40;
  std::vector<FolderReport> reports(kWriters);
  std::vector<std::string> whole;
  for (int w = 0; w < kWriters; ++w) {
    reports[w].files = w;
    reports[w].limits = {std::string(4096 * (w + 1), 'x')};  // of several sizes, each over a page
    whole.push_back(*json::TryWrite(reports[w], json::Style{.indent = true, .trailing_newline = true}));
  }
  std::atomic<int> failed = 0;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kWrites; ++i) {
        if (!WriteFolderReport(path, reports[w])) ++failed;
      }
    });
  }
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_NE(std::find(whole.begin(), whole.end(), Content("report.json")), whole.end());
  EXPECT_EQ(Names(), std::set<std::string>{"report.json"});
}

// What is no file under the shared temporary name is refused unopened: a
// FIFO's reader never sees a writer, and no report is published.
TEST_F(FolderReportFile, AFifoUnderTheTemporaryNameIsRefusedUnopened) {
  const std::string path = Path("report.json");
  const Digest d = Sha256(path);
  const std::string temp = path + ".tmp-" + HexEncode(std::span<const uint8_t>(d.data(), 4));
  ASSERT_EQ(::mkfifo(temp.c_str(), 0600), 0);
  const int reader = ::open(temp.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  EXPECT_FALSE(WriteFolderReport(path, FolderReport{}));
  struct pollfd p {reader, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "no writer ever opened the FIFO";
  ::close(reader);
  EXPECT_EQ(Names(), std::set<std::string>{std::filesystem::path(temp).filename().string()});
}

// What a writer makes of the file it opened under the shared temporary
// name. One left with no name at all is no plant: between the open and the
// look, the run that held it published it as the report and another's
// report replaced it; the writer starts over rather than fail.
TEST(FolderReportTemp, JudgedByItsNamesAndOwner) {
  const uid_t me = ::geteuid();
  struct Case {
    mode_t type;
    uid_t uid;
    nlink_t links;
    ReportTemp want;
    const char* why;
  };
  const Case cases[] = {
      {S_IFREG, me, 1, ReportTemp::kOurs, "a file of ours with one name"},
      {S_IFREG, me, 0, ReportTemp::kGone, "published and replaced meanwhile: start over"},
      {S_IFREG, me, 2, ReportTemp::kPlanted, "a second name of another file, which emptying would destroy"},
      {S_IFREG, me + 1, 1, ReportTemp::kPlanted, "another user's file"},
      {S_IFREG, me + 1, 0, ReportTemp::kPlanted, "another user's file, gone or not"},
      {S_IFIFO, me, 1, ReportTemp::kPlanted, "a FIFO"},
  };
  for (const Case& c : cases) {
    struct stat st {};
    st.st_mode = c.type | 0600;
    st.st_uid = c.uid;
    st.st_nlink = c.links;
    EXPECT_EQ(JudgeReportTemp(st, me), c.want) << c.why;
  }
}

// What the files of a folder run share, over the default engine.
struct Work {
  scanning::Engine engine = *scanning::New(scanning::DefaultPolicy());
  std::array<uint8_t, 32> key{1};
  Sanitizer sanitizer = New(&engine, ColumnRules{}, key);
  Context ctx = Context::Background();
  FolderReport report;
  FolderWork work{ctx, engine, sanitizer, report};
};

class FolderOutput : public files::testing::TempDirTest {
 protected:
  // Writes each of `inputs` (relative name to bytes, every folder made)
  // from "in" into the output folder `out` as the folder run does.
  void sanitizeInto(Work& w, int out, const std::map<std::string, std::string>& inputs) {
    for (const auto& [name, bytes] : inputs) {
      std::filesystem::create_directories(std::filesystem::path(Path("in/" + name)).parent_path());
      MakeFile("in/" + name, bytes);
      const inventory::File in{Path("in/" + name), name, std::string(inventory::kKindCsv),
                               static_cast<int64_t>(bytes.size())};
      int64_t written = 0;
      InputHeader header = inventory::ReadHeader(w.work.ctx, in);
      ASSERT_TRUE(SanitizeFile(w.work, out, name, written, in, header).has_value()) << name;
    }
  }
};


// Every output file stays under its temporary name until the one pass that
// names them all after the flush, so that a crash before that pass leaves
// no final name over bytes that may not be on disk yet.
TEST_F(FolderOutput, FilesAreNamedOnlyAfterTheFlush) {
  MakeDir("in");
  MakeDir("in/sub");
  const std::map<std::string, std::string> inputs = {{"a.csv", "n\n1\n"}, {"sub/b.csv", "n\n2\n"}};
  Work w;
  FolderWork& work = w.work;
  auto out = files::CreatePrivateDir(Path("out"));
  ASSERT_TRUE(out.has_value());
  for (const auto& [name, bytes] : inputs) {
    MakeFile("in/" + name, bytes);
    const inventory::File in{Path("in/" + name), name, std::string(inventory::kKindCsv),
                             static_cast<int64_t>(bytes.size())};
    int64_t written = 0;
    InputHeader header = inventory::ReadHeader(work.ctx, in);
    ASSERT_TRUE(SanitizeFile(work, out->get(), name, written, in, header).has_value()) << name;
  }
  auto onlyTemporary = [&](const std::string& folder, size_t others) {
    size_t temporary = 0;
    for (const std::string& n : Names(folder)) temporary += n.starts_with(".vemra-sanitize-") ? 1 : 0;
    EXPECT_EQ(temporary, 1u) << folder;
    EXPECT_EQ(Names(folder).size(), temporary + others) << folder << ": no final name yet";
  };
  onlyTemporary("out", 1);  // and the folder "sub"
  onlyTemporary("out/sub", 0);
  EXPECT_EQ(work.pending.size(), 2u);

  ASSERT_TRUE(NamePending(work, out->get(), /*durable=*/true).has_value());
  EXPECT_TRUE(work.pending.empty());
  EXPECT_EQ(Names("out"), (std::set<std::string>{"a.csv", "sub"}));
  EXPECT_EQ(Names("out/sub"), std::set<std::string>{"b.csv"});
  for (const auto& [name, bytes] : inputs) EXPECT_EQ(Content("out/" + name), bytes) << name;
}

// An interrupt once the files are written ends the wait for their flushes
// and names none of them: a cancelled run's output is only moved aside.
TEST_F(FolderOutput, CancelledFlushNamesNothing) {
  MakeDir("in");
  Work w;
  w.ctx = Context::Background().WithCancel();
  FolderWork& work = w.work;
  auto out = files::CreatePrivateDir(Path("out"));
  ASSERT_TRUE(out.has_value());
  for (const std::string name : {"a.csv", "b.csv"}) {
    MakeFile("in/" + name, "n\n1\n");
    const inventory::File in{Path("in/" + name), name, std::string(inventory::kKindCsv), 4};
    int64_t written = 0;
    InputHeader header = inventory::ReadHeader(work.ctx, in);
    ASSERT_TRUE(SanitizeFile(work, out->get(), name, written, in, header).has_value()) << name;
  }
  w.ctx.Cancel();
  Status s = NamePending(work, out->get(), /*durable=*/true);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(kErrCanceled));
  EXPECT_EQ(work.pending.size(), 2u) << "left for the names-only pass";
  for (const std::string& n : Names("out")) EXPECT_TRUE(n.starts_with(".vemra-sanitize-")) << n;
}

// Each file's writeback starts as it closes and the file is flushed while
// no file has its final name yet; every folder that got a new name (the
// output's own folder too) is flushed once all are named: at no moment can
// a crash leave a final name over bytes not on disk, and after the run
// every name is there.
TEST_F(FolderOutput, FlushesComeInTheOrderThatKeepsACrashWhole) {
  Work w;
  const std::string out = Path("out");
  auto named = [&] {
    size_t n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(out)) {
      n += e.is_regular_file() && !e.path().filename().string().starts_with(".vemra-sanitize-");
    }
    return n;
  };
  struct Seen {
    FlushStep step;
    bool folder;
    size_t named;
  };
  std::mutex mu;
  std::vector<Seen> seen;
  w.work.flush = [&](int fd, FlushStep step) {
    struct stat st;
    EXPECT_EQ(::fstat(fd, &st), 0);
    std::lock_guard lock(mu);
    seen.push_back({step, S_ISDIR(st.st_mode), named()});
    return RunFlushStep(fd, step);
  };
  auto made = files::CreatePrivateDir(out);
  ASSERT_TRUE(made.has_value());
  sanitizeInto(w, made->get(), {{"a.csv", "n\n1\n"}, {"sub/b.csv", "n\n2\n"}, {"sub/deeper/c.csv", "n\n3\n"}});
  ASSERT_TRUE(NamePending(w.work, made->get(), /*durable=*/true).has_value());
  std::map<FlushStep, int> files, folders;
  size_t lastFileFlush = 0, firstFolderFlush = seen.size();
  for (size_t i = 0; i < seen.size(); ++i) {
    (seen[i].folder ? folders : files)[seen[i].step] += 1;
    if (seen[i].folder) {
      firstFolderFlush = std::min(firstFolderFlush, i);
      EXPECT_EQ(seen[i].named, 3u) << "a folder flushed before every file in it was named";
    } else {
      lastFileFlush = i;
      EXPECT_EQ(seen[i].named, 0u) << "a file flushed after a name was given";
    }
  }
  EXPECT_EQ(files, (std::map<FlushStep, int>{{FlushStep::kStart, 3}, {FlushStep::kData, 3}}));
  // The output's own folder, the output, sub and sub/deeper.
  EXPECT_EQ(folders, (std::map<FlushStep, int>{{FlushStep::kWhole, 4}}));
  EXPECT_LT(lastFileFlush, firstFolderFlush);
}

// An interrupt while a flush is held up (a busy disk) ends the wait at
// once, without waiting for that flush, whose result no longer matters;
// the files are then named for the output moved aside, and the run ends
// with that flush still under way.
TEST_F(FolderOutput, AnInterruptDoesNotWaitForAFlushUnderWay) {
  auto w = std::make_unique<Work>();
  w->ctx = Context::Background().WithCancel();
  struct Gate {
    std::mutex mu;
    std::condition_variable changed;
    bool entered = false, released = false, ended = false;
  };
  auto gate = std::make_shared<Gate>();
  w->work.flush = [gate](int fd, FlushStep step) {
    if (step != FlushStep::kData) return RunFlushStep(fd, step);
    std::unique_lock lock(gate->mu);
    gate->entered = true;
    gate->changed.notify_all();
    // Held until the test lets go; the minute only keeps a run that waits
    // for it from hanging the test.
    gate->changed.wait_for(lock, std::chrono::minutes(1), [&] { return gate->released; });
    gate->ended = true;
    gate->changed.notify_all();
    return 0;
  };
  auto out = files::CreatePrivateDir(Path("out"));
  ASSERT_TRUE(out.has_value());
  sanitizeInto(*w, out->get(), {{"a.csv", "n\n1\n"}, {"b.csv", "n\n2\n"}});
  std::thread interrupt([&] {
    std::unique_lock lock(gate->mu);
    gate->changed.wait(lock, [&] { return gate->entered; });
    w->ctx.Cancel();
  });
  Status s = NamePending(w->work, out->get(), /*durable=*/true);
  interrupt.join();
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(kErrCanceled));
  {
    std::lock_guard lock(gate->mu);
    EXPECT_FALSE(gate->ended) << "the interrupt waited for the flush under way";
  }
  ASSERT_TRUE(NamePending(w->work, out->get(), /*durable=*/false).has_value());
  EXPECT_EQ(Names("out"), (std::set<std::string>{"a.csv", "b.csv"}));
  w.reset();
  {
    std::lock_guard lock(gate->mu);
    EXPECT_FALSE(gate->ended) << "the run's end waited for the flush under way";
  }
  std::unique_lock lock(gate->mu);
  gate->released = true;
  gate->changed.notify_all();
  gate->changed.wait(lock, [&] { return gate->ended; });
}

// The read-back takes each file as the kind written: a header line alone
// is a delimited file of no records, and a count that differs from the
// one written fails the scan.
TEST_F(FolderOutput, ResidualScanReadsTheKindWritten) {
  MakeDir("out");
  MakeFile("out/h.csv", "n\n");
  MakeFile("out/a.csv", "n\n1\n");
  Work w;
  FolderWork& work = w.work;
  const std::string csv(inventory::kKindCsv);
  EXPECT_TRUE(ResidualScan(work, Path("out"), {{"h.csv", {csv, 0}}, {"a.csv", {csv, 1}}}).has_value());
  auto s = ResidualScan(work, Path("out"), {{"h.csv", {csv, 0}}, {"a.csv", {csv, 2}}});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "residual scan read 1 records from an output file that was written with 2");
}

}  // namespace
}  // namespace vemra::sanitize::detail
