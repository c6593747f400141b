// Tables that are not whole, or not split by commas or tabs, are read by
// their columns on the built programs: no password, name or address of
// theirs reaches sanitize's output, a package or the records a buyer opens.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/json/json.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/cmd/vemra-data/test_support.h"
#include "platform/tidewell/sanitize/sanitize.h"

namespace vemra::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Put;
using testing::RunProgram;
using testing::Slurp;
using testing::Tree;
namespace fs = std::filesystem;

// The private values of every table below.
const std::vector<std::string> kPrivate = {"Pw1Secret!x", "Pw2Secret!x", "Pw3Secret!x", "Alice", "Maria",
                                           "alice@example.com", "maria@example.org"};

void expectNonePrivate(const fs::path& dir, const std::string& why) {
  for (const auto& [rel, bytes] : Tree(dir)) {
    for (const std::string& v : kPrivate) EXPECT_THAT(bytes, Not(HasSubstr(v))) << why << ": " << rel;
  }
}

struct TableCase {
  const char* reason;
  const char* name;
  std::string bytes;
  int64_t malformed;  // rows of another width, withheld
  std::string header;  // the first line of sanitize's output
};

const std::vector<TableCase>& tableCases() {
  static const std::vector<TableCase> cases = {
      {"a row cut short", "a.csv",
       "id,password,first_name,email\n1,Pw1Secret!x,Alice,alice@example.com\n2,Pw2Secret!x,Maria,"
       "maria@example.org\n3,Pw3Secret!x\n",
       1, "id,password,first_name,email"},
      {"an extra field", "a.csv",
       "id,password,first_name,email\n1,Pw1Secret!x,Alice,alice@example.com\n2,Pw2Secret!x,Maria,"
       "maria@example.org,x\n",
       1, "id,password,first_name,email"},
      {"a footer of empty cells", "a.csv",
       "id,password,first_name,email\n1,Pw1Secret!x,Alice,alice@example.com\nTotal,,,,\n", 1,
       "id,password,first_name,email"},
      {"a footer line", "a.csv",
       "id,password,first_name,email\n1,Pw1Secret!x,Alice,alice@example.com\nTotal rows: 1\n", 1,
       "id,password,first_name,email"},
      // The stray quote holds the rest of the file in one field: that much
      // is one malformed row.
      {"an unbalanced quote", "a.csv",
       "id,password,first_name,email\n1,Pw1Secret!x,Alice,alice@example.com\n2,\"Pw2Secret!x,Maria,"
       "maria@example.org\n3,Pw3Secret!x,Maria,maria@example.org\n",
       1, "id,password,first_name,email"},
      {"semicolons with CRLF", "a.csv",
       "id;first_name;password;email\r\n1;Maria;Pw1Secret!x;maria@example.org\r\n2;Alice;Pw2Secret!x;"
       "alice@example.com\r\n",
       0, "id;first_name;password;email"},
      {"semicolons, a ragged row, no final line feed", "export.txt",
       "\xEF\xBB\xBFid;first_name;password;email\n1;Maria;Pw1Secret!x;maria@example.org\n2;Alice;Pw2Secret!x", 1,
       "id;first_name;password;email"},
      {"pipes", "a.dat",
       "id|first_name|password|email\n1|Maria|Pw1Secret!x|maria@example.org\n2|Alice|Pw2Secret!x|"
       "alice@example.com\n",
       0, "id|first_name|password|email"},
      {"one column named csv", "a.csv", "password\nPw1Secret!x\nPw2Secret!x\n", 0, "password"},
  };
  return cases;
}

// The count line of the rows left out for their width, naming no value.
std::string withheldLine(const std::string& command, const std::string& reason, int64_t n) {
  return command + ": " + std::to_string(n) + " row(s) left out as " + reason +
         ", counted neither as records nor as withheld: rows with another number of cells than their header, or "
         "lines that are no record\n";
}

class Tables : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vemra-tables-XXXXXX";
    root_ = mkdtemp(tmpl);
    env_ = {{"VEMRA_DATA_HOME", root_ + "/home"}};
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string root_;
  std::map<std::string, std::string> env_;
};

TEST_F(Tables, SanitizedByColumns) {
  int n = 0;
  for (const TableCase& c : tableCases()) {
    const fs::path in = root_ + "/in" + std::to_string(n), out = root_ + "/out" + std::to_string(n);
    ++n;
    Put(in / c.name, c.bytes);
    auto r = RunProgram({"sanitize", in, "--out", out, "--json"}, env_);
    ASSERT_EQ(r.code, 0) << c.reason << ": " << r.err;
    auto report = json::Read<sanitize::FolderReport>(r.out);
    ASSERT_TRUE(report.has_value()) << c.reason;
    EXPECT_EQ(report->residual_findings, 0) << c.reason;
    EXPECT_EQ(report->skipped["malformed-record"], c.malformed) << c.reason;
    EXPECT_EQ(r.err, c.malformed == 0 ? "" : withheldLine("sanitize", "malformed-record", c.malformed)) << c.reason;
    const std::string written = Slurp((out / c.name).string());
    EXPECT_EQ(written.substr(0, written.find('\n')), c.header) << c.reason << ": read by its columns";
    expectNonePrivate(out, c.reason);
  }
}

TEST_F(Tables, PackedByColumns) {
  int n = 0;
  for (const TableCase& c : tableCases()) {
    const fs::path in = root_ + "/in" + std::to_string(n), pkg = root_ + "/pkg" + std::to_string(n),
                   data = root_ + "/data" + std::to_string(n);
    ++n;
    Put(in / c.name, c.bytes);
    auto packed = RunProgram({"pack", in, "--out", pkg, "--yes-i-agree"}, env_);
    ASSERT_EQ(packed.code, 0) << c.reason << ": " << packed.err;
    ASSERT_TRUE(fs::exists(pkg / "samples.jsonl")) << c.reason;
    const std::string line = withheldLine("pack", "malformed_records", c.malformed);
    EXPECT_EQ(packed.err.find(line) != std::string::npos, c.malformed > 0) << c.reason << ": " << packed.err;
    auto verified = RunProgram({"verify", "package", pkg, "--keys", root_ + "/home/keys.json", "--out", data}, env_);
    ASSERT_EQ(verified.code, 0) << c.reason << ": " << verified.out << verified.err;
    expectNonePrivate(pkg, c.reason);
    expectNonePrivate(data, c.reason);
  }
}

// Prose, code, configuration and shell lines that hold a comma, a
// semicolon or a bar stay lines of text, every line kept.
TEST_F(Tables, WrittenLinesStayText) {
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"notes.txt", "We met at noon, in the hall.\nIt rained; we left early.\nBring the notes, please.\nThanks.\n"},
      {"l.txt", "Dear team, hello\nWe met on Monday, talked, and left\nThanks, see you\nBest, Rob\n"},
      {"shopping.txt", "Milk, 2 litres\nEggs, a dozen\nBread\nApples, pears, plums\n"},
      {"minutes.md", "Minutes, 3 May\nPresent: Ann, Bob, Carl\nApologies: Dan\nActions: Ann to write, Bob to book\n"},
      {"mail.txt", "To: Jane Doe, HR\nCc: Ann Lee, Finance\nSubject: Budget\nHi Jane, the numbers are in.\n"},
      {"history", "ps aux | grep nginx\ncd /tmp\nls -la | less\nhistory | tail\n"},
      {"main.py", "import os, sys\ndef main(a, b):\n    print(a)\n    return a, b\n"},
      {"main.c", "int x, y;\nx = f(a, b);\ny = 0;\nreturn x;\n"},
      {"ci.yaml", "name: ci, nightly\non: [push, pull_request]\njobs:\n  build:\n    runs-on: ubuntu\n"},
      // Every line split alike by a comma, under another name than a table's.
      {"tool.py", "import os, sys\nfrom a import b, c\ndef f(x, y):\n    return x, y\nprint(f(1, 2))\n"},
      {"tool.c", "int f(int a, int b);\nint g(int c, int d);\nstatic int x, y;\n"},
      {"app.js", "import { a, b } from 'x';\nconst f = (x, y) => x + y;\nconsole.log(f(1, 2));\n"},
      {"main.go", "func f(a, b int) (int, error) {\n\treturn a, nil\n}\n"},
      {"poem.txt", "Roses are red, violets are blue,\nsugar is sweet, and so are you.\n"},
      // Logs: a time holding a comma, settings, lines that mostly do not split.
      {"app.log", "2024-05-01 12:00:00,123 INFO start\n2024-05-01 12:00:01,456 INFO done\n"},
      {"svc.log", "level=info,msg=start,user=ann\nlevel=info,msg=stop,user=bob\n"},
      {"run.log", "Started job, pid 42\nloading config\nreading input\nparsing rows\ndone, exit 0\n"},
      // Queries and requirement files.
      {"q.sql", "SELECT id, name, email\nFROM users\nWHERE id > 10\nORDER BY name, email;\n"},
      {"requirements.txt", "requests>=2.31, <3\nflask>=3.0, !=3.0.1\npytest\n"},
      // A how-to and a letter whose first line names a protected column.
      {"help.txt",
       "Password help, for the front desk\nAsk the caller for the user name, then the date.\nNever read a password "
       "out loud, not even to a manager.\nReset it in the portal, and hand over the new slip.\n"},
      {"letter.txt", "Name, address and phone please.\nDear Ann, thanks for the call.\nBest, Rob\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path in = root_ + "/in" + std::to_string(n), out = root_ + "/out" + std::to_string(n);
    ++n;
    Put(in / c.name, c.bytes);
    auto r = RunProgram({"sanitize", in, "--out", out}, env_);
    ASSERT_EQ(r.code, 0) << c.name << ": " << r.err;
    const auto lines = std::count(c.bytes.begin(), c.bytes.end(), '\n');
    EXPECT_EQ(r.out, "sanitized " + std::to_string(lines) + " records in 1 files (0 withheld); residual findings 0\n")
        << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(Slurp((out / c.name).string()), c.bytes) << c.name;
    Put(root_ + "/all/" + c.name, c.bytes);
  }
  // Packed together, every line of each reaches the buyer as it was.
  auto packed = RunProgram({"pack", root_ + "/all", "--out", root_ + "/pkg", "--yes-i-agree"}, env_);
  ASSERT_EQ(packed.code, 0) << packed.err;
  auto verified = RunProgram(
      {"verify", "package", root_ + "/pkg", "--keys", root_ + "/home/keys.json", "--out", root_ + "/data"}, env_);
  ASSERT_EQ(verified.code, 0) << verified.out << verified.err;
  std::multiset<std::string> released;
  for (const auto& [rel, bytes] : Tree(root_ + "/data")) {
    std::istringstream records(bytes);
    for (std::string record; std::getline(records, record);) {
      auto tree = json::Parse(record);
      ASSERT_TRUE(tree.has_value()) << rel;
      ASSERT_EQ(tree->members.size(), 1u) << rel << ": " << record;
      EXPECT_EQ(tree->members[0].key, "line") << rel << ": " << record;
      released.insert(tree->members[0].value.text);
    }
  }
  size_t lines = 0;
  for (const auto& c : cases) {
    std::istringstream text(c.bytes);
    for (std::string line; std::getline(text, line); ++lines) {
      EXPECT_TRUE(released.contains(line)) << c.name << ": " << line;
    }
  }
  EXPECT_EQ(released.size(), lines);
}

// A table typed by hand whose header names a credential stays a table,
// however its lines are spaced: its column is dropped, and the row of
// another width is withheld and counted, never passed on as free text.
TEST_F(Tables, TypedTableUnderACredentialNameStaysATable) {
  Put(root_ + "/in/notes.txt", "user, password\nann, hunter2\nbob\n");
  auto r = RunProgram({"sanitize", root_ + "/in", "--out", root_ + "/out"}, env_);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "sanitized 1 records in 1 files (0 withheld); residual findings 0\n");
  EXPECT_THAT(r.err, HasSubstr("sanitize: 1 row(s) left out as malformed-record"));
  EXPECT_THAT(Slurp(root_ + "/out/notes.txt"), Not(HasSubstr("hunter2")));
}

// Typed or exported tables under a header that names a column the rules
// act on, generated: each such name in one of its spellings, under each
// separator with and without spaces, in each shape a hand or a program
// leaves (a ragged row, a footer, quoted line breaks, a separator ending
// every line, a title, a blank line or a preamble above), under names that are not a
// table's. No value of such a column reaches sanitize's output, a package
// (its samples among it) or the records a buyer opens; every row of another
// width is withheld and counted; a table below other lines, or of
// carriage-return line ends, is left out with its fixed line.
TEST_F(Tables, HeadersNamingProtectedColumnsKeepTablesTables) {
  std::vector<std::string> names = {"pwd",         "pin",         "token",   "otp",           "passphrase",
                                    "credentials", "private key", "secret key", "refresh token", "pwd_hash",
                                    "ssn",         "cvv",         "card number", "iban",        "passport",
                                    "Pass Word",   "date_of_birth", "diagnosis", "email",       "Card_Number"};
  // Every default rule, as written, in capitals, and in words with spaces.
  for (const auto& [name, action] : sanitize::DefaultColumnRules()) {
    std::string upper = name, words = name;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    std::replace(words.begin(), words.end(), '_', ' ');
    words[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(words[0])));
    names.insert(names.end(), {name, upper, words});
  }
  const std::vector<std::string> separators = {",", ", ", ";", "; ", "|", " | ", "\t"};
  enum Shape { kRagged, kFooter, kQuoted, kTrailing, kTitle, kBlank, kPreamble, kShapes };
  const std::vector<std::string> extensions = {".txt", ".dat", ".log", ""};
  const fs::path in = root_ + "/in";
  std::vector<std::string> secrets;
  int64_t withheld = 0, leftOut = 0, records = 0;
  const int files = static_cast<int>(names.size());
  // Each name in turn meets the next separator, shape and extension, so
  // that every separator meets every shape and every shape every extension.
  for (int k = 0; k < files; ++k) {
    const int shape = k % kShapes;
    // A program quotes a cell; a quote after a typed space is no quote.
    std::string sep = separators[(k + k / kShapes) % separators.size()];
    if (shape == kQuoted) std::erase(sep, ' ');
    // A trailing separator is the bare character.
    const std::string end = shape == kTrailing ? std::string(1, sep[sep.size() / 2]) : "";
    std::string bytes = shape == kTitle      ? "Export of 2024\n"
                        : shape == kBlank    ? "\n"
                        : shape == kPreamble ? "Export of 2024\nPrepared by the front desk\n\nFor the audit only\nSee below\n"
                                             : "";
    bytes += "id" + sep + names[k] + sep + "note" + end + "\n";
    for (int row = 1; row <= 2; ++row) {
      secrets.push_back("Qz" + std::to_string(k) + "x" + std::to_string(row) + "Kw!");
      const std::string note = shape == kQuoted ? "\"a\nb\"" : "ok";
      bytes += std::to_string(row) + sep + secrets.back() + sep + note + end + "\n";
    }
    if (shape == kRagged) bytes += "3\n";
    if (shape == kFooter) bytes += "Total rows: 2\n";
    withheld += shape == kRagged || shape == kFooter;
    const bool underText = shape == kTitle || shape == kBlank || shape == kPreamble;
    leftOut += underText;
    records += underText ? 0 : 2;
    Put(in / ("t" + std::to_string(k) + extensions[(k / kShapes) % extensions.size()]), bytes);
  }
  secrets.push_back("Pw5mac!x");
  Put(in / "mac.csv", "id,name,password\r1,Ann,Pw5mac!x\r2,Bob,Pw5mac!x\r");
  auto expectNoSecret = [&](const fs::path& dir, const std::string& why) {
    for (const auto& [rel, bytes] : Tree(dir)) {
      for (const std::string& v : secrets) ASSERT_THAT(bytes, Not(HasSubstr(v))) << why << ": " << rel;
    }
  };
  const std::string below =
      "table_below_text: a file with a table below its first line was left out: the table's header names a column "
      "that is dropped or de-identified; make that header the file's first line\n";
  const std::string cr =
      "cr_line_ends: a table whose lines end in a carriage return alone was left out: save it with line feeds or CR "
      "LF line ends\n";

  auto r = RunProgram({"sanitize", in, "--out", root_ + "/out", "--json"}, env_);
  ASSERT_EQ(r.code, 0) << r.err;
  auto report = json::Read<sanitize::FolderReport>(r.out);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->residual_findings, 0);
  EXPECT_EQ(report->skipped["malformed-record"], withheld);
  EXPECT_EQ(report->skipped["table_below_text"], leftOut);
  EXPECT_EQ(report->skipped["cr_line_ends"], 1);
  EXPECT_EQ(report->records_written, records);
  EXPECT_EQ(report->files, files - leftOut);
  EXPECT_THAT(r.err, HasSubstr(withheldLine("sanitize", "malformed-record", withheld)));
  EXPECT_THAT(r.err, HasSubstr(below));
  EXPECT_THAT(r.err, HasSubstr(cr));
  expectNoSecret(root_ + "/out", "sanitize");

  auto packed = RunProgram({"pack", in, "--out", root_ + "/pkg", "--yes-i-agree"}, env_);
  ASSERT_EQ(packed.code, 0) << packed.err;
  EXPECT_THAT(packed.err, HasSubstr(withheldLine("pack", "malformed_records", withheld)));
  EXPECT_THAT(packed.err, HasSubstr(below));
  EXPECT_THAT(packed.err, HasSubstr(cr));
  ASSERT_TRUE(fs::exists(root_ + "/pkg/samples.jsonl"));
  auto verified = RunProgram(
      {"verify", "package", root_ + "/pkg", "--keys", root_ + "/home/keys.json", "--out", root_ + "/data"}, env_);
  ASSERT_EQ(verified.code, 0) << verified.out << verified.err;
  expectNoSecret(root_ + "/pkg", "pack");
  expectNoSecret(root_ + "/data", "verify");
  auto scanned = RunProgram({"scan", in}, env_);
  ASSERT_EQ(scanned.code, 0) << scanned.err;
  EXPECT_THAT(scanned.err, HasSubstr(below));
  EXPECT_THAT(scanned.err, HasSubstr(cr));
  EXPECT_THAT(scanned.out, HasSubstr("skipped: table_below_text"));
}

// A table split by ';' is read by its columns, and scan tells its kind in
// the report's fixed forms: "csv" in the table's format column, and the
// dataset's keys in JSON as for any csv.
TEST_F(Tables, ScanTellsTheKindOnly) {
  Put(root_ + "/in/a.csv", "id;city\n1;Boston\n2;Lyon\n");
  auto js = RunProgram({"scan", root_ + "/in", "--json"}, env_);
  ASSERT_EQ(js.code, 0) << js.err;
  auto tree = json::Parse(js.out);
  ASSERT_TRUE(tree.has_value());
  auto datasets = std::find_if(tree->members.begin(), tree->members.end(),
                               [](const json::Member& m) { return m.key == "datasets"; });
  ASSERT_NE(datasets, tree->members.end());
  ASSERT_EQ(datasets->value.items.size(), 1u);
  std::vector<std::string> keys;
  for (const json::Member& m : datasets->value.items[0].members) {
    keys.push_back(m.key);
    if (m.key == "format") {
      EXPECT_EQ(m.value.text, "csv");
    }
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"dataset_id", "title", "format", "file_count", "record_count",
                                            "attribute_count", "completeness_bp", "validity_bp", "duplicate_bp",
                                            "quality_bp", "attributes"}));
  auto text = RunProgram({"scan", root_ + "/in"}, env_);
  ASSERT_EQ(text.code, 0) << text.err;
  std::istringstream row(text.out.substr(text.out.find("\ncsv-") + 1));
  std::string id, title, format, files;
  row >> id >> title >> format >> files;
  EXPECT_EQ(format, "csv") << text.out;
  EXPECT_EQ(files, "1") << text.out;
}

// A file named as a table whose first line is not its header (it does not
// split, or it is a title over a table) is left out, counted once each, and
// the seller told what to do; the other files go on.
TEST_F(Tables, UnsplitHeaderLeftOut) {
  Put(root_ + "/in/bad.csv", "id,pass\"word\n1,Pw1Secret!x\n");
  Put(root_ + "/in/titled.csv", "Export of 2024\nid;password;first_name\n1;Pw2Secret!x;Alice\n");
  Put(root_ + "/in/good.csv", "id,city\n1,Boston\n");
  const std::string advice =
      "unsplit_table: a file named .csv or .tsv was left out: its first line is not the header of its columns; make it the "
      "header line, or rename the file if it is not a table\n";
  auto r = RunProgram({"sanitize", root_ + "/in", "--out", root_ + "/out", "--json"}, env_);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, advice);
  auto report = json::Read<sanitize::FolderReport>(r.out);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->skipped["unsplit_table"], 2);
  EXPECT_EQ(Tree(root_ + "/out").size(), 1u);
  expectNonePrivate(root_ + "/out", "sanitize");

  auto packed = RunProgram({"pack", root_ + "/in", "--out", root_ + "/pkg", "--yes-i-agree"}, env_);
  ASSERT_EQ(packed.code, 0) << packed.err;
  EXPECT_THAT(packed.err, HasSubstr(advice));
  expectNonePrivate(root_ + "/pkg", "pack");
  auto scanned = RunProgram({"scan", root_ + "/in"}, env_);
  ASSERT_EQ(scanned.code, 0) << scanned.err;
  EXPECT_EQ(scanned.err, advice);
  EXPECT_THAT(scanned.out, HasSubstr("skipped: unsplit_table"));
}

}  // namespace
}  // namespace vemra::cli
