// A source file that another program keeps appending to while a command
// reads it: every command reads it up to the size its walk judged, and no
// further, so it ends by itself however fast the file grows.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "base/base.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/cmd/vemra-data/test_support.h"

namespace vemra::cli {
namespace {

using ::testing::HasSubstr;
using testing::RunProgram;
using testing::Slurp;
namespace fs = std::filesystem;

constexpr int kRows = 50000;
constexpr int64_t kAppendLimit = int64_t{64} << 20;

// A csv file of kRows rows "N,steady"; its size.
int64_t writeSteady(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream f(path, std::ios::binary);
  f << "n,note\n";
  for (int i = 0; i < kRows; ++i) f << 10000 + i << ",steady\n";
  f.close();
  return static_cast<int64_t>(fs::file_size(path));
}

// Appends whole rows "N,appended" to `path`, 64 KiB at a time at about
// 32 MiB/s (faster than any command here reads csv), from the moment the
// command's walk has judged the file (the first read-only open of it is
// closed: the walk sniffs each file it accepts) until kAppendLimit bytes are
// written or `stop` is set. `watch` is an inotify descriptor watching the
// file for IN_CLOSE_NOWRITE, made before the command started.
std::thread appendOnceJudged(const std::string& path, int watch, std::atomic<bool>& stop,
                             std::atomic<int64_t>& written) {
  return std::thread([path, watch, &stop, &written] {
    bool judged = false;
    while (!judged && !stop.load()) {
      struct pollfd p {watch, POLLIN, 0};
      judged = ::poll(&p, 1, 10) == 1;
    }
    if (!judged) return;
    std::string block;
    for (int n = 0; block.size() < 65536; ++n) block += std::to_string(900000 + n) + ",appended\n";
    UniqueFd out(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (!out.valid()) return;
    // At least one block, even when the command was quicker than this.
    do {
      if (!WriteAll(out.get(), block)) return;
      written += static_cast<int64_t>(block.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (!stop.load() && written.load() < kAppendLimit);
  });
}

TEST(LiveFile, EveryCommandReadsAGrowingFileOnlyToItsJudgedSize) {
  char tmpl[] = "/tmp/vemra-live-XXXXXX";
  const std::string root = mkdtemp(tmpl);
  Cleanup removeRoot([&root] { fs::remove_all(root); });
  const std::map<std::string, std::string> env = {{"VEMRA_DATA_HOME", root + "/home"},
                                                  {"XDG_CACHE_HOME", root + "/cache"},
                                                  {"VEMRA_QX_DUCKDB", root + "/no-sidecar"}};
  const std::string rows = std::to_string(kRows);
  struct Case {
    std::string command;
    std::vector<std::string> flags;  // after DIR; "OUT" stands for the case's output path
    // Checks the run against the judged size `bytes`; `out` is the output path.
    std::function<void(const testing::Ran& r, const std::string& out, int64_t bytes)> check;
  };
  const Case cases[] = {
      {"scan",
       {"--json"},
       [&](const testing::Ran& r, const std::string&, int64_t bytes) {
         EXPECT_THAT(r.out, HasSubstr("\"records\":" + rows + ",\"files_seen\":1,\"bytes_seen\":" +
                                      std::to_string(bytes) + ","))
             << "profiled the judged rows only";
       }},
      {"pack",
       {"--out", "OUT", "--json", "--progress", "--yes-i-agree"},
       [&](const testing::Ran& r, const std::string&, int64_t bytes) {
         EXPECT_THAT(r.out, HasSubstr("\"records\":" + rows + ",\"quarantined\":0,")) << "packed the judged rows only";
         EXPECT_THAT(r.err, HasSubstr("\"records\":" + rows + ",\"bytes\":" + std::to_string(bytes) + "}\n"))
             << "the last progress event: the judged rows, the judged bytes";
         EXPECT_THAT(r.err, ::testing::Not(HasSubstr("\"records\":" + std::to_string(kRows + 1) + ",")));
       }},
      {"sanitize",
       {"--out", "OUT", "--json"},
       [&](const testing::Ran& r, const std::string& out, int64_t) {
         EXPECT_THAT(r.out, HasSubstr("\"records\":" + rows + ",\"records_written\":" + rows + ","))
             << "sanitised the judged rows only";
         const std::string written = Slurp(out + "/live.csv");
         EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), kRows + 1);
         EXPECT_EQ(written.find("appended"), std::string::npos) << "no appended row in the output";
       }},
  };
  for (const Case& c : cases) {
    const std::string in = root + "/" + c.command + "/in";
    const std::string out = root + "/" + c.command + "/out";
    const std::string live = in + "/live.csv";
    const int64_t judged = writeSteady(live);
    UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    ASSERT_TRUE(watch.valid());
    ASSERT_GE(::inotify_add_watch(watch.get(), live.c_str(), IN_CLOSE_NOWRITE), 0);
    std::vector<std::string> args{c.command, in};
    for (const std::string& f : c.flags) args.push_back(f == "OUT" ? out : f);

    std::atomic<bool> stop = false, done = false;
    std::atomic<int64_t> appended = 0;
    std::thread writer = appendOnceJudged(live, watch.get(), stop, appended);
    // A command that follows the file to its moving end is killed here, so
    // that it fails the test instead of hanging it.
    std::thread guard = testing::KillWhenHung(c.command, done, std::chrono::minutes(3));
    const testing::Ran r = RunProgram(args, env);
    stop = true;
    done = true;
    writer.join();
    guard.join();
    EXPECT_EQ(r.code, 0) << c.command << ": " << r.err;
    EXPECT_GT(appended.load(), 0) << c.command << ": the file grew once judged";
    c.check(r, out, judged);
    fs::remove_all(root + "/" + c.command);
  }
}

}  // namespace
}  // namespace vemra::cli
