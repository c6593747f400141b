// Headers and marks on the built programs: a file whose header cannot name
// its columns one each is that file's skip in scan, sanitize and pack alike;
// a byte order mark opening a JSON Lines line is no part of its record;
// columns that spell one name are dropped, their records kept. A "sep="
// first line and a separator ending every row are read as they say; a
// file without a header, or whose records use too many names, is its own
// skip, and pack, left with nothing to package, says what was left out.
#include <unistd.h>

#include <algorithm>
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
using ::testing::Not;
using testing::FilesBelow;
using testing::Put;
using testing::RunProgram;
using testing::Slurp;
namespace fs = std::filesystem;

constexpr std::string_view kDuplicateNote =
    "duplicate_header: a file whose header names a column twice (also when two names differ only by invisible "
    "characters) was left out: give each column its own name\n";
constexpr std::string_view kTooLargeNote =
    "header_too_large: a file whose header holds more than 4096 names or 1 MiB was left out: split its columns "
    "over several files\n";
constexpr std::string_view kTooManyNamesNote =
    "too_many_names: a file whose records use more than 4096 names together was left out: split its records over "
    "several files that use fewer names each\n";
constexpr std::string_view kUnsplitNote =
    "unsplit_table: a file named .csv or .tsv was left out: its first line is not the header of its columns; make "
    "it the header line, or rename the file if it is not a table\n";
const std::string kMark = "\xEF\xBB\xBF";

std::map<std::string, int64_t> scanSkips(const folderscan::ScanReport& r) {
  std::map<std::string, int64_t> out;
  for (const auto& s : r.skipped) out[s.reason] = s.count;
  return out;
}

class Headers : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vemra-headers-XXXXXX";
    root_ = mkdtemp(tmpl);
    env_ = {{"VEMRA_DATA_HOME", root_ + "/home"},
            {"XDG_CACHE_HOME", root_ + "/cache"},
            {"VEMRA_QX_DUCKDB", root_ + "/no-sidecar"}};
  }
  void TearDown() override { fs::remove_all(root_); }

  // Each command run over `in` leaves files out under `skips`, says
  // `notes` (sanitize and scan exactly, pack among its lines) and reads the
  // rest as one dataset of `records` records.
  void ExpectScanLeavesOut(const std::string& in, std::string_view notes,
                           const std::map<std::string, int64_t>& skips, int64_t records) {
    auto scanned = RunProgram({"scan", in, "--json"}, env_);
    ASSERT_EQ(scanned.code, 0) << scanned.err;
    EXPECT_EQ(scanned.err, notes);
    auto report = json::Read<folderscan::ScanReport>(scanned.out);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(scanSkips(*report), skips);
    ASSERT_EQ(report->datasets.size(), 1u);
    EXPECT_EQ(report->datasets[0].record_count, records);
  }
  void ExpectSanitizeLeavesOut(const std::string& in, const std::string& out, std::string_view notes,
                               const std::map<std::string, int64_t>& skips) {
    auto sanitized = RunProgram({"sanitize", in, "--out", out, "--json"}, env_);
    ASSERT_EQ(sanitized.code, 0) << sanitized.err;
    EXPECT_EQ(sanitized.err, notes);
    auto folder = json::Read<sanitize::FolderReport>(sanitized.out);
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(folder->skipped, skips);
    EXPECT_EQ(folder->files, 1);
    EXPECT_FALSE(folder->rejected_output);
  }
  void ExpectPackLeavesOut(const std::string& in, const std::string& pkg, std::string_view notes,
                           const std::map<std::string, int64_t>& skips, int64_t records) {
    auto packed = RunProgram({"pack", in, "--out", pkg, "--yes-i-agree"}, env_);
    ASSERT_EQ(packed.code, 0) << packed.err;
    EXPECT_THAT(packed.err, HasSubstr(notes));
    auto catalog = json::Read<format::Catalog>(Slurp(pkg + "/catalog.json"));
    ASSERT_TRUE(catalog.has_value());
    std::map<std::string, int64_t> packSkips;
    for (const auto& s : catalog->source.skipped.value_or(std::vector<format::Skipped>{})) packSkips[s.reason] = s.count;
    EXPECT_EQ(packSkips, skips) << "not unreadable: the same reasons as scan and sanitize";
    ASSERT_EQ(catalog->datasets.size(), 1u);
    EXPECT_EQ(catalog->datasets[0].record_count, records);
  }

  std::string root_;
  std::map<std::string, std::string> env_;
};

// Two files whose headers repeat a name (once only when a zero-width space
// is dropped), one of 4,097 names, and a good file beside them: each bad
// file is left out under its reason with its fixed line, and the run goes on.
TEST_F(Headers, AHeaderFaultIsThatFilesSkip) {
  const std::string in = root_ + "/in";
  Put(in + "/good.csv", "id,note\n1,hi\n2,ok\n");
  Put(in + "/repeat.csv", "id,Notes,Notes\n1,a,b\n2,c,d\n");
  Put(in + "/hidden.csv", "a,a\xe2\x80\x8b\n1,2\n3,4\n");
  std::string wide, row;
  for (int i = 0; i <= 4096; ++i) {
    wide += (i ? ",c" : "c") + std::to_string(i);
    row += i ? ",1" : "1";
  }
  Put(in + "/wide.csv", wide + "\n" + row + "\n" + row + "\n");
  const std::map<std::string, int64_t> faults = {{"duplicate_header", 2}, {"header_too_large", 1}};
  const std::string notes = std::string(kDuplicateNote) + std::string(kTooLargeNote);

  ExpectScanLeavesOut(in, notes, faults, 2);
  const std::string out = root_ + "/out";
  ExpectSanitizeLeavesOut(in, out, notes, faults);
  EXPECT_EQ(FilesBelow(out), (std::vector<std::string>{"good.csv"})) << "nothing of a skipped file is written";
  ExpectPackLeavesOut(in, root_ + "/pkg", notes, faults, 2);
}

// One new name a record: records of 4,097 names together are their file's
// skip in scan and pack with its fixed line, in a JSON Lines file and a
// JSON document alike, and the file beside them is packaged. Sanitize keeps
// no file's names and writes every file.
std::string namesPerLine(int names) {
  std::string lines;
  for (int i = 0; i < names; ++i) lines += "{\"c" + std::to_string(i) + "\":\"x\"}\n";
  return lines;
}

TEST_F(Headers, RecordsOfTooManyNamesAreThatFilesSkip) {
  const std::string in = root_ + "/in";
  Put(in + "/good.csv", "id,note\n1,hi\n2,ok\n");
  Put(in + "/wide.jsonl", namesPerLine(4097));
  std::string array = namesPerLine(4097);
  std::replace(array.begin(), array.end(), '\n', ',');
  array.back() = ']';
  Put(in + "/wide.json", "[" + array);
  const std::map<std::string, int64_t> skips = {{"too_many_names", 2}};

  ExpectScanLeavesOut(in, kTooManyNamesNote, skips, 2);
  auto sanitized = RunProgram({"sanitize", in, "--out", root_ + "/out", "--json"}, env_);
  ASSERT_EQ(sanitized.code, 0) << sanitized.err;
  EXPECT_EQ(FilesBelow(root_ + "/out").size(), 3u);
  ExpectPackLeavesOut(in, root_ + "/pkg", kTooManyNamesNote, skips, 2);
}

// Marked exports joined end to end, and a doubled mark: every record is
// read, none counted malformed.
TEST_F(Headers, AMarkOpeningAJsonLinesLineIsNoPartOfTheRecord) {
  const std::string in = root_ + "/in";
  Put(in + "/joined.jsonl", kMark + "{\"a\":\"1\"}\n" + kMark + "{\"a\":\"2\"}\r\n");
  Put(in + "/doubled.jsonl", kMark + kMark + "{\"a\":\"3\"}\n{\"a\":\"4\"}");

  auto scanned = RunProgram({"scan", in, "--json"}, env_);
  ASSERT_EQ(scanned.code, 0) << scanned.err;
  auto report = json::Read<folderscan::ScanReport>(scanned.out);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(scanSkips(*report), (std::map<std::string, int64_t>{}));
  ASSERT_EQ(report->datasets.size(), 1u) << "both files name a alone";
  EXPECT_EQ(report->datasets[0].record_count, 4);

  const std::string out = root_ + "/out";
  auto sanitized = RunProgram({"sanitize", in, "--out", out, "--json"}, env_);
  ASSERT_EQ(sanitized.code, 0) << sanitized.err;
  auto folder = json::Read<sanitize::FolderReport>(sanitized.out);
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(folder->skipped, (std::map<std::string, int64_t>{}));
  EXPECT_EQ(folder->records_written, 4);
  EXPECT_EQ(Slurp(out + "/joined.jsonl"), "{\"a\":\"1\"}\n{\"a\":\"2\"}\n");

  const std::string pkg = root_ + "/pkg";
  auto packed = RunProgram({"pack", in, "--out", pkg, "--yes-i-agree"}, env_);
  ASSERT_EQ(packed.code, 0) << packed.err;
  auto catalog = json::Read<format::Catalog>(Slurp(pkg + "/catalog.json"));
  ASSERT_TRUE(catalog.has_value());
  EXPECT_FALSE(catalog->source.skipped && !catalog->source.skipped->empty()) << "no malformed_records";
  ASSERT_EQ(catalog->datasets.size(), 1u);
  EXPECT_EQ(catalog->datasets[0].record_count, 4);
}

// Two spellings of one credential name: pack and sanitize both drop both
// columns and keep the records; no password reaches the package or the
// records a buyer verifies.
TEST_F(Headers, SpellingsOfOneNameAreDroppedAndTheRecordsKept) {
  const std::string in = root_ + "/in";
  Put(in + "/a.csv", "id,pass_word,pass-word\n1,hunter2xyz,hunter3xyz\n2,,x\n");
  Put(in + "/b.csv", "id,pass.word,pass word\n3,hunter4xyz,hunter5xyz\n");
  const std::vector<std::string> secrets = {"hunter2xyz", "hunter3xyz", "hunter4xyz", "hunter5xyz"};

  const std::string out = root_ + "/out";
  auto sanitized = RunProgram({"sanitize", in, "--out", out, "--json"}, env_);
  ASSERT_EQ(sanitized.code, 0) << sanitized.err;
  auto folder = json::Read<sanitize::FolderReport>(sanitized.out);
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(folder->records_written, 3);
  EXPECT_EQ(folder->quarantined, 0);

  const std::string pkg = root_ + "/pkg";
  auto packed = RunProgram({"pack", in, "--out", pkg, "--yes-i-agree", "--json"}, env_);
  ASSERT_EQ(packed.code, 0) << packed.err;
  EXPECT_THAT(packed.out, HasSubstr("\"records\":3,\"quarantined\":0"));
  const std::string data = root_ + "/data";
  auto verified = RunProgram({"verify", "package", pkg, "--keys", root_ + "/home/keys.json", "--out", data}, env_);
  ASSERT_EQ(verified.code, 0) << verified.out << verified.err;
  size_t records = 0;
  for (const auto& [f, bytes] : testing::Tree(data)) {
    records += static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
  }
  EXPECT_EQ(records, 3u);
  for (const fs::path& dir : {fs::path(out), fs::path(pkg), fs::path(data)}) {
    for (const auto& [f, bytes] : testing::Tree(dir)) {
      for (const std::string& secret : secrets) EXPECT_THAT(bytes, Not(HasSubstr(secret))) << f;
    }
  }
}

// Names read through the columnar sidecar pass the in-process reader's
// rule: a zero-width space or a doubled mark leaves the name as it reads,
// and two names that meet without them are a duplicate header.
TEST_F(Headers, SidecarNamesPassTheSameRule) {
  const std::string in = root_ + "/in";
  Put(in + "/plain.parquet", "PAR1\tnote\nx\ty\nz\tPAR1");
  Put(in + "/spaced.parquet", "PAR1\tn\xe2\x80\x8bote\nx\ty\nz\tPAR1");
  Put(in + "/marked.parquet", "PAR1\t" + kMark + kMark + "note\nx\ty\nz\tPAR1");
  Put(in + "/twice.parquet", "PAR1\ta\ta\xe2\x80\x8b\nx\ty\tz\nz\tw\tPAR1");
  env_["VEMRA_QX_DUCKDB"] = VEMRA_TEST_SIDECAR;
  auto scanned = RunProgram({"scan", in, "--json"}, env_);
  ASSERT_EQ(scanned.code, 0) << scanned.err;
  EXPECT_EQ(scanned.err, kDuplicateNote);
  auto report = json::Read<folderscan::ScanReport>(scanned.out);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(scanSkips(*report), (std::map<std::string, int64_t>{{"duplicate_header", 1}}));
  ASSERT_EQ(report->datasets.size(), 1u) << "one dataset id for the three spellings";
  EXPECT_EQ(report->datasets[0].file_count, 3);
  std::vector<std::string> names;
  for (const auto& a : report->datasets[0].attributes) names.push_back(a.name);
  EXPECT_EQ(names, (std::vector<std::string>{"PAR1", "note"}));
}

// Columns that the sidecar answers for a file are judged as the in-process
// reader judges a header: a name twice, 4,097 names or a 1 MiB name is that
// file's skip with its fixed line, and the scan goes on.
TEST_F(Headers, SidecarHeaderFaultsAreThatFilesSkip) {
  const std::string in = root_ + "/in";
  Put(in + "/good.parquet", "PAR1\tnote\nx\ty\nz\tPAR1");
  Put(in + "/repeat.parquet", "PAR1\tnote\tnote\nx\ty\tPAR1");
  std::string wide = "PAR1", row = "x";
  for (int i = 1; i <= 4096; ++i) {
    wide += "\tc" + std::to_string(i);
    row += "\tx";
  }
  Put(in + "/wide.parquet", wide + "\n" + row + "PAR1");
  Put(in + "/long.parquet", "PAR1\t" + std::string(1048576, 'n') + "\nx\tPAR1");
  env_["VEMRA_QX_DUCKDB"] = VEMRA_TEST_SIDECAR;
  auto scanned = RunProgram({"scan", in, "--json"}, env_);
  ASSERT_EQ(scanned.code, 0) << scanned.err;
  EXPECT_EQ(scanned.err, std::string(kDuplicateNote) + std::string(kTooLargeNote));
  auto report = json::Read<folderscan::ScanReport>(scanned.out);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(scanSkips(*report), (std::map<std::string, int64_t>{{"duplicate_header", 1}, {"header_too_large", 2}}));
  ASSERT_EQ(report->datasets.size(), 1u);
  EXPECT_EQ(report->datasets[0].file_count, 1);
  EXPECT_EQ(report->datasets[0].record_count, 2);
}

// Each saved file beside the plain table it holds: scan makes them one
// dataset with every record, sanitize writes the two alike, pack commits
// every record of both.
TEST_F(Headers, ReadAsTheyWereSaved) {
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
    EXPECT_EQ(scanSkips(*report), (std::map<std::string, int64_t>{})) << c.reason;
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
TEST_F(Headers, AFileWithoutAHeaderIsThatFilesSkip) {
  const std::string in = root_ + "/in";
  Put(in + "/good.csv", "id,color\n1,red\n2,blue\n");
  Put(in + "/blank.csv", "\nid,color\n1,red\n");
  Put(in + "/crlf.csv", "\r\nid,color\r\n1,red\r\n");
  Put(in + "/colon.csv", "sep=:\nid:color\n1:red\n");
  const std::map<std::string, int64_t> skips = {{"unsplit_table", 3}};

  ExpectScanLeavesOut(in, kUnsplitNote, skips, 2);
  ExpectSanitizeLeavesOut(in, root_ + "/out", kUnsplitNote, skips);
  ExpectPackLeavesOut(in, root_ + "/pkg", kUnsplitNote, skips, 2);
}

// Pack of a folder that leaves nothing to package refuses, and says so:
// that no file gave a record or how many were withheld, then each reason's
// count and fixed line.
TEST_F(Headers, PackSaysWhyNothingIsLeftToPackage) {
  const std::string none = "pack: no file gave a record to package\n";
  // A value with a character that folds beside a phone number: withheld.
  const std::string withheld = "note\nAcme\xe2\x84\xa2 415-555-0132\n";
  std::string wide = "c0", wideRow = "1";
  for (int i = 1; i <= 2000; ++i) {
    wide += ",c" + std::to_string(i);
    wideRow += ",1";
  }
  const struct {
    const char* reason;
    std::map<std::string, std::string> files;
    std::string lines;  // after the refusal
  } cases[] = {
      {"an empty folder", {}, none},
      {"a csv whose first line is blank", {{"a.csv", "\nid,color\n1,red\n"}},
       none + "pack: skipped unsplit_table: 1\n" + std::string(kUnsplitNote)},
      {"a header name holding a vertical tab", {{"a.csv", "co\vlor,id\nred,1\n"}}, none + "pack: skipped binary: 1\n"},
      {"rows of another width and a header alone",
       {{"a.csv", "id,color\n1,red,x\n2\n"}, {"b.csv", "id,color\n"}},
       none + "pack: skipped malformed_records: 2\n"},
      {"records of too many names", {{"a.jsonl", namesPerLine(4097)}},
       none + "pack: skipped too_many_names: 1\n" + std::string(kTooManyNamesNote)},
      {"every record withheld", {{"a.csv", withheld}, {"b.csv", withheld + withheld.substr(5)}},
       "pack: every record was withheld: 3 record(s)\n"},
      {"a table of more columns than a catalog lists", {{"a.csv", wide + "\n" + wideRow + "\n"}},
       "pack: a dataset has more than 2000 columns, more than a catalog lists: split the columns of its files over "
       "several files\n"},
      {"every record withheld beside a skipped file", {{"a.csv", withheld}, {"b.csv", "\nid,color\n1,red\n"}},
       "pack: every record was withheld: 1 record(s)\npack: skipped unsplit_table: 1\n" + std::string(kUnsplitNote)},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string at = root_ + "/" + std::to_string(n++);
    fs::create_directories(at + "/in");
    for (const auto& [name, bytes] : c.files) Put(at + "/in/" + name, bytes);
    auto packed = RunProgram({"pack", at + "/in", "--out", at + "/pkg", "--yes-i-agree"}, env_);
    EXPECT_EQ(packed.code, 1) << c.reason;
    EXPECT_THAT(packed.err, EndsWith(std::string(kPackRefused) + c.lines)) << c.reason;
    EXPECT_FALSE(fs::exists(at + "/pkg")) << c.reason;
  }
}

}  // namespace
}  // namespace vemra::cli
