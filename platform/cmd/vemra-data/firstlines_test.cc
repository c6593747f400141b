// What spreadsheets and exports write around a table, on the built
// programs: a "sep=" first line and a separator ending every row are read
// as they say, giving what the plain table gives; a file that gives no
// record is that file's skip with its reason in scan, sanitize and pack,
// and pack, left with nothing to package, says what was left out.
#include <unistd.h>

#include <filesystem>

#include "base/json/json.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/cmd/vemra-data/local.h"
#include "platform/cmd/vemra-data/test_support.h"
#include "platform/tidewell/folderscan/folderscan.h"
#include "platform/tidewell/format/format.h"
#include "platform/tidewell/sanitize/sanitize.h"

namespace vemra::cli {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::Put;
using testing::RunProgram;
using testing::Slurp;
namespace fs = std::filesystem;

constexpr std::string_view kUnsplitNote =
    "unsplit_table: a file named .csv or .tsv was left out: its first line is not the header of its columns; make "
    "it the header line, or rename the file if it is not a table\n";
const std::string kMark = "\xEF\xBB\xBF";

class FirstLines : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vemra-firstlines-XXXXXX";
    root_ = mkdtemp(tmpl);
    env_ = {{"VEMRA_DATA_HOME", root_ + "/home"},
            {"XDG_CACHE_HOME", root_ + "/cache"},
            {"VEMRA_QX_DUCKDB", root_ + "/no-sidecar"}};
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string root_;
  std::map<std::string, std::string> env_;
};

// Each saved file beside the plain table it holds: scan makes them one
// dataset with every record, sanitize writes the two alike, pack commits
// every record of both.
TEST_F(FirstLines, ReadAsTheyWereSaved) {
  const struct {
    const char* reason;
    std::string name;
    std::string plain;
    std::string saved;
  } cases[] = {
      {"a sep=; line", "t.csv", "id;color;size\n1;red;L\n2;blue;M\n", "sep=;\nid;color;size\n1;red;L\n2;blue;M\n"},
      {"a sep=, line after a mark, with CRLF", "t.csv", "id,color\n1,red\n2,blue\n",
       kMark + "sep=,\r\nid,color\r\n1,red\r\n2,blue\r\n"},
      {"a sep= line naming a tab", "t.csv", "id\tcolor\n1\tred\n2\tblue\n", "sep=\t\nid\tcolor\n1\tred\n2\tblue\n"},
      {"a sep=| line", "t.csv", "id|color\n1|red\n2|blue\n", "sep=|\nid|color\n1|red\n2|blue\n"},
      {"every row ending with a separator", "t.csv", "id,color\n1,red\n2,blue\n", "id,color\n1,red,\n2,blue,\n"},
      {"a sep=; line over rows ending with one", "t.csv", "id;color\n1;red\n2;blue\n",
       "sep=;\r\nid;color\r\n1;red;\r\n2;blue;\r\n"},
      {"200,000 marks opening a JSON Lines record", "t.jsonl", "{\"id\":\"1\"}\n{\"id\":\"2\"}\n",
       [] {
         std::string s;
         for (int i = 0; i < 200000; ++i) s += kMark;
         return s + "{\"id\":\"1\"}\n{\"id\":\"2\"}\n";
       }()},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string at = root_ + "/" + std::to_string(n++);
    const std::string in = at + "/in", out = at + "/out", pkg = at + "/pkg";
    Put(in + "/plain/" + c.name, c.plain);
    Put(in + "/saved/" + c.name, c.saved);

    auto scanned = RunProgram({"scan", in, "--json"}, env_);
    ASSERT_EQ(scanned.code, 0) << c.reason << ": " << scanned.err;
    EXPECT_EQ(scanned.err, "") << c.reason;
    auto report = json::Read<folderscan::ScanReport>(scanned.out);
    ASSERT_TRUE(report.has_value()) << c.reason;
    EXPECT_TRUE(report->skipped.empty()) << c.reason;
    ASSERT_EQ(report->datasets.size(), 1u) << c.reason << ": the same kind and names";
    EXPECT_EQ(report->datasets[0].file_count, 2) << c.reason;
    EXPECT_EQ(report->datasets[0].record_count, 4) << c.reason;

    auto sanitized = RunProgram({"sanitize", in, "--out", out, "--json"}, env_);
    ASSERT_EQ(sanitized.code, 0) << c.reason << ": " << sanitized.err;
    auto folder = json::Read<sanitize::FolderReport>(sanitized.out);
    ASSERT_TRUE(folder.has_value()) << c.reason;
    EXPECT_TRUE(folder->skipped.empty()) << c.reason;
    EXPECT_EQ(folder->records_written, 4) << c.reason;
    EXPECT_EQ(Slurp(out + "/saved/" + c.name), Slurp(out + "/plain/" + c.name)) << c.reason;

    auto packed = RunProgram({"pack", in, "--out", pkg, "--yes-i-agree"}, env_);
    ASSERT_EQ(packed.code, 0) << c.reason << ": " << packed.err;
    auto catalog = json::Read<format::Catalog>(Slurp(pkg + "/catalog.json"));
    ASSERT_TRUE(catalog.has_value()) << c.reason;
    EXPECT_FALSE(catalog->source.skipped && !catalog->source.skipped->empty()) << c.reason;
    ASSERT_EQ(catalog->datasets.size(), 1u) << c.reason;
    EXPECT_EQ(catalog->datasets[0].record_count, 4) << c.reason;
  }
}

// A table named .csv whose first line is blank, or a sep= line naming no
// separator of tables: that file is left out with its fixed line in all
// three commands, and the file beside it goes on.
TEST_F(FirstLines, AFileWithoutAHeaderIsThatFilesSkip) {
  const std::string in = root_ + "/in";
  Put(in + "/good.csv", "id,color\n1,red\n2,blue\n");
  Put(in + "/blank.csv", "\nid,color\n1,red\n");
  Put(in + "/crlf.csv", "\r\nid,color\r\n1,red\r\n");
  Put(in + "/colon.csv", "sep=:\nid:color\n1:red\n");
  const std::map<std::string, int64_t> skips = {{"unsplit_table", 3}};

  auto scanned = RunProgram({"scan", in, "--json"}, env_);
  ASSERT_EQ(scanned.code, 0) << scanned.err;
  EXPECT_EQ(scanned.err, kUnsplitNote);
  auto report = json::Read<folderscan::ScanReport>(scanned.out);
  ASSERT_TRUE(report.has_value());
  ASSERT_EQ(report->skipped.size(), 1u);
  EXPECT_EQ(report->skipped[0].reason, "unsplit_table");
  EXPECT_EQ(report->skipped[0].count, 3);
  ASSERT_EQ(report->datasets.size(), 1u);
  EXPECT_EQ(report->datasets[0].record_count, 2);

  auto sanitized = RunProgram({"sanitize", in, "--out", root_ + "/out", "--json"}, env_);
  ASSERT_EQ(sanitized.code, 0) << sanitized.err;
  EXPECT_EQ(sanitized.err, kUnsplitNote);
  auto folder = json::Read<sanitize::FolderReport>(sanitized.out);
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(folder->skipped, skips);
  EXPECT_EQ(folder->files, 1);
  EXPECT_FALSE(folder->rejected_output);

  auto packed = RunProgram({"pack", in, "--out", root_ + "/pkg", "--yes-i-agree"}, env_);
  ASSERT_EQ(packed.code, 0) << packed.err;
  EXPECT_THAT(packed.err, HasSubstr(kUnsplitNote));
}

// Pack of a folder that leaves nothing to package refuses, and says so
// with each reason's count and fixed line.
TEST_F(FirstLines, PackSaysWhyNothingIsLeftToPackage) {
  const struct {
    const char* reason;
    std::map<std::string, std::string> files;
    std::string lines;  // after the refusal
  } cases[] = {
      {"an empty folder", {}, ""},
      {"a csv whose first line is blank", {{"a.csv", "\nid,color\n1,red\n"}},
       "pack: skipped unsplit_table: 1\n" + std::string(kUnsplitNote)},
      {"a header name holding a vertical tab", {{"a.csv", "co\vlor,id\nred,1\n"}}, "pack: skipped binary: 1\n"},
      {"rows of another width and a header alone",
       {{"a.csv", "id,color\n1,red,x\n2\n"}, {"b.csv", "id,color\n"}},
       "pack: skipped malformed_records: 2\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string at = root_ + "/" + std::to_string(n++);
    fs::create_directories(at + "/in");
    for (const auto& [name, bytes] : c.files) Put(at + "/in/" + name, bytes);
    auto packed = RunProgram({"pack", at + "/in", "--out", at + "/pkg", "--yes-i-agree"}, env_);
    EXPECT_EQ(packed.code, 1) << c.reason;
    EXPECT_THAT(packed.err,
                EndsWith(std::string(kPackRefused) + "pack: no file gave a record to package\n" + c.lines))
        << c.reason;
    EXPECT_FALSE(fs::exists(at + "/pkg")) << c.reason;
  }
}

}  // namespace
}  // namespace vemra::cli
