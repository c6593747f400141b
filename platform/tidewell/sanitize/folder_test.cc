#include <algorithm>
#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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
  EXPECT_EQ(StripFormat("\xef\xbb\xbf" "a\xe2\x80\x8b" "b\xc2\xad" "c\xc3\xa9"), "abc\xc3\xa9");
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

}  // namespace
}  // namespace vemra::sanitize::detail
