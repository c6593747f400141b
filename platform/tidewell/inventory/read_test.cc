/*
 * Checks how CSV, TSV, text, JSONL and JSON input becomes records, counters and a status. Tables
 * of cases go through runCases, which reads one input by several paths (a record at a time, as
 * rows, framed into blocks), holds the paths against one another, and then holds the plain record
 * read against the expected text, counts and error code. The other tests build their own inputs
 * for what a table can't show: callback errors, a source that fails midway, cancellation, and
 * files that change between being judged and being read. Those file tests depend on step order,
 * since a file's size is taken before it is altered.
 */
#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/tidewell/inventory/internal.h"
#include "platform/tidewell/inventory/test_util.h"

namespace vemra::inventory {
namespace {

// Records as one text: "a=1,b=<null>;..." in file order.
std::string show(const std::vector<Record>& records) {
  // Nothing is escaped, so a ';' or ',' inside a value looks just like a separator: two text lines
  // "id;city" and "1;Boston" show as "line=id;city;line=1;Boston". Expected texts must be written
  // with that in mind, and with the names of a record in sorted order.
  std::string out;
  for (const Record& r : records) {
    if (!out.empty()) out += ';';
    // Tracked per record, because `out` already holds text when the second record starts and can't
    // tell whether a comma is due.
    bool first = true;
    for (const auto& [k, v] : r) {
      if (!first) out += ',';
      first = false;
      // A null value and an empty string stay distinct: "b=<null>" against "b=".
      out += k + "=" + (v ? *v : "<null>");
    }
  }
  return out;
}

// What one read produced, in the same form for the three read helpers below, so that runCases can
// compare their results field by field.
struct Got {
  std::string records;
  ReadStats stats;
  Status status;
};

// Reads an in-memory input record by record. A `delim` of 0 leaves the separator to the kind, and
// `trailing` says that rows end with one separator more than the header has. The callback accepts
// each record, so a failed status comes from the read itself, and records delivered before the
// failure are still in the result.
Got readString(std::string_view kind, const std::string& input, const Context& ctx = Context::Background(),
               char delim = 0, bool trailing = false) {
  std::vector<Record> records;
  ReadResult r = detail::readFrom(ctx, StringReader(input), kind, [&](Record rec) -> Status {
    records.push_back(std::move(rec));
    return Ok();
  }, delim, trailing);
  return {show(records), r.stats, r.status};
}

// The same read through ReadRows, each row made a record.
Got readRowsString(std::string_view kind, const std::string& input, const Context& ctx = Context::Background(),
                   char delim = 0, bool trailing = false) {
  std::vector<Record> records;
  ReadResult r = detail::readRowsFrom(ctx, StringReader(input), kind,
                                      [&](std::span<const std::string> names, std::span<const std::string> values) {
                                        // Names arrive sorted and not in file order, with values
                                        // moved along with them: the header "name;city" over
                                        // "Ann;Oslo" comes as {city, name} and {Oslo, Ann}.
                                        EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
                                        Record rec;
                                        // Names and values are parallel, so the index alone pairs
                                        // them.
                                        for (size_t k = 0; k < names.size(); ++k) rec[names[k]] = values[k];
                                        records.push_back(std::move(rec));
                                        return Ok();
                                      }, delim, trailing);
  return {show(records), r.stats, r.status};
}

// The same read framed into blocks of `block_bytes` and each block parsed.
Got readBlocksString(std::string_view kind, const std::string& input, size_t block_bytes, char delim = 0,
                     bool trailing = false) {
  std::vector<Record> records;
  // Shared by the parse calls of all blocks, because framing returns only a status. Counters
  // started anew in each block would lose the totals of the blocks before.
  ReadStats stats;
  const Context ctx = Context::Background();
  Status status = detail::frameBlocksFrom(ctx, StringReader(input), kind, block_bytes,
                                          [&](const DelimitedShape& shape, LineBlock&& block) {
                                            // JSONL and text lines need no header, so their blocks
                                            // are read without the shape and come out as records.
                                            if (kind == kKindJsonl || kind == kKindText) {
                                              return ReadBlock(ctx, kind, block, stats, [&](Record rec) {
                                                records.push_back(std::move(rec));
                                                return Ok();
                                              });
                                            }
                                            // A delimited block may hold no header line of its
                                            // own; the shape that framing passes along is what
                                            // gives its cells their names.
                                            return ParseBlock(ctx, shape, block, stats,
                                                              [&](std::span<const std::string> names,
                                                                  std::span<const std::string> values) {
                                                                Record rec;
                                                                for (size_t k = 0; k < names.size(); ++k)
                                                                  rec[names[k]] = values[k];
                                                                records.push_back(std::move(rec));
                                                                return Ok();
                                                              });
                                          }, delim, trailing);
  return {show(records), stats, status};
}

// One row of a table. Cases are brace-initialised by position, so new fields belong at the end.
// The counts in `stats` read Records, Oversize, Malformed, Clashed: {1, 0, 1} is one record
// delivered and one line malformed.
struct ReadCase {
  const char* reason;
  std::string_view kind;
  std::string input;
  std::string want;
  ReadStats stats;
  // Null means that the read must succeed; otherwise the status must carry this code. Records and
  // counts are compared in both cases, as a read may deliver some records and then fail.
  const ErrorCode* err = nullptr;
  char delim = 0;  // the kind's own
  // Set when each row is expected to end with a separator after its last value.
  bool trailing = false;
};

// Runs each case by all paths its kind allows. The function returns void because ASSERT_FALSE
// leaves it on failure, which also means that the cases after a failed assertion are not run.
void runCases(const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) {
    // Only these two kinds have a row reader. A JSON document has neither rows nor blocks of
    // lines, so it skips the comparison and is checked by the plain read alone.
    const bool delimited = c.kind == kKindCsv || c.kind == kKindTsv;
    if (delimited || c.kind == kKindJsonl || c.kind == kKindText) {
      // Rows read without a record each, and rows or records of lines
      // framed in blocks of any size, are the same.
      Got records = readString(c.kind, c.input, Context::Background(), c.delim, c.trailing);
      // Here 0 stands for the row reader and is no block size; 1, 7 and 1 MiB are sizes for
      // framing. Small ones move block ends around within an input, and a result that changes with
      // the size shows a line lost or split at such an end.
      for (size_t block : {size_t{0}, size_t{1}, size_t{7}, size_t{1} << 20}) {
        // The row reader refuses kinds of lines with kErrUnsupportedKind, so comparing it there
        // would fail.
        if (block == 0 && !delimited) continue;
        Got rows = block == 0 ? readRowsString(c.kind, c.input, Context::Background(), c.delim, c.trailing)
                              : readBlocksString(c.kind, c.input, block, c.delim, c.trailing);
        EXPECT_EQ(rows.records, records.records) << c.reason << " " << block;
        EXPECT_EQ(rows.stats.Records, records.stats.Records) << c.reason << " " << block;
        EXPECT_EQ(rows.stats.Oversize, records.stats.Oversize) << c.reason << " " << block;
        EXPECT_EQ(rows.stats.Malformed, records.stats.Malformed) << c.reason << " " << block;
        EXPECT_EQ(rows.stats.Clashed, records.stats.Clashed) << c.reason << " " << block;
        EXPECT_EQ(rows.status.has_value(), records.status.has_value()) << c.reason << " " << block;
        // An error exists only in a failed status, so texts are compared once both are known to
        // have failed; a mismatch in success was reported just above.
        if (!rows.status && !records.status) {
          EXPECT_EQ(rows.status.error().text(), records.status.error().text()) << c.reason << " " << block;
        }
      }
    }
    // The expectations of the case itself are applied to this read. The comparison above shows
    // only that the paths agree, which they could also do on a wrong result.
    Got g = readString(c.kind, c.input, Context::Background(), c.delim, c.trailing);
    EXPECT_EQ(g.records, c.want) << c.reason;
    EXPECT_EQ(g.stats.Records, c.stats.Records) << c.reason;
    EXPECT_EQ(g.stats.Oversize, c.stats.Oversize) << c.reason;
    EXPECT_EQ(g.stats.Malformed, c.stats.Malformed) << c.reason;
    EXPECT_EQ(g.stats.Clashed, c.stats.Clashed) << c.reason;
    if (c.err == nullptr) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful status.
      EXPECT_TRUE(g.status.has_value()) << c.reason << ": " << g.status.error().text();
    } else {
      ASSERT_FALSE(g.status.has_value()) << c.reason;
      // Matches the error's code and not its wording, which leaves messages free to change without
      // touching the tables.
      EXPECT_TRUE(g.status.error().Is(*c.err)) << c.reason << ": " << g.status.error().text();
    }
  }
}

// Covers quoting, line ends, marks, header errors and size limits of delimited input. A bad data
// line is counted and reading goes on, while a bad header fails the whole read.
TEST(Read, Delimited) {
  std::string wide_header;
  // Builds "0,1,...,4096", one name over the accepted number. The names all differ, so the
  // duplicate check can't be what refuses the header.
  for (int i = 0; i < 4097; ++i) wide_header += (i ? "," : "") + std::to_string(i);
  std::string ok_header;
  // The largest accepted header, "0" to "4095". With no row below it, the read succeeds with zero
  // records.
  for (int i = 0; i < 4096; ++i) ok_header += (i ? "," : "") + std::to_string(i);
  // An empty file succeeds with no records, but a blank first line is kErrEndOfInput. The line
  // feed counts toward the limit: kMaxLineBytes times 'x' plus "\n" is one byte over, and one 'x'
  // less is exactly at it, yet its record is still oversize. A quoted field makes its lines one:
  // two runs of 600,000 bytes with quotes and both feeds are 1,200,004 bytes, counted once as
  // oversize, after which "z" is read normally.
  runCases({
      {"empty file", kKindCsv, "", "", {0, 0, 0}},
      {"short row counted malformed", kKindCsv, "a,b\n1,2\n3\n", "a=1,b=2", {1, 0, 1}},
      {"CRLF line ends", kKindCsv, "a,b\r\n1,2\r\n", "a=1,b=2", {1, 0, 0}},
      {"a CR at the very end is dropped", kKindCsv, "a,b\n1,2\r", "a=1,b=2", {1, 0, 0}},
      {"no final line feed", kKindCsv, "a,b\n1,2", "a=1,b=2", {1, 0, 0}},
      {"a byte order mark is no part of the first name", kKindCsv, "\xEF\xBB\xBF" "a,b\n1,2\n", "a=1,b=2", {1, 0, 0}},
      {"a byte order mark before a quoted first name", kKindCsv, "\xEF\xBB\xBF" "\"a\",b\n1,2\n", "a=1,b=2", {1, 0, 0}},
      {"a byte order mark before a tsv header", kKindTsv, "\xEF\xBB\xBF" "a\tb\n1\t2\n", "a=1,b=2", {1, 0, 0}},
      {"a byte order mark alone is an empty file", kKindCsv, "\xEF\xBB\xBF", "", {0, 0, 0}},
      {"a byte order mark after the start is data", kKindCsv, "a,b\n\xEF\xBB\xBF" "1,2\n", "a=\xEF\xBB\xBF" "1,b=2",
       {1, 0, 0}},
      {"quoted line feed stays in its record", kKindCsv, "a,b\n\"x\ny\",2\n3,4\n", "a=x\ny,b=2;a=3,b=4", {2, 0, 0}},
      {"quoted CRLF reads as LF", kKindCsv, "a,b\n\"x\r\ny\",2\n", "a=x\ny,b=2", {1, 0, 0}},
      {"doubled quotes and a quoted comma", kKindCsv, "a,b\n\"x,\"\"y\"\"\",2\n", "a=x,\"y\",b=2", {1, 0, 0}},
      {"blank and space-only lines hold no record", kKindCsv, "a,b\n\n1,2\n  \t\n", "a=1,b=2", {1, 0, 0}},
      {"leading spaces belong to the field", kKindCsv, "a,b\n 1, 2\n", "a= 1,b= 2", {1, 0, 0}},
      {"empty fields are present", kKindCsv, "a,b\n,\n", "a=,b=", {1, 0, 0}},
      // Quote tracking: the bare quote opens a quoted stretch that swallows the
      // rest of the file into one malformed line.
      {"bare quote", kKindCsv, "a,b\nx\"y,2\n5,6\n", "", {0, 0, 1}},
      {"bare quote closed on its line", kKindCsv, "a,b\nx\"y\",2\n5,6\n", "a=5,b=6", {1, 0, 1}},
      {"text after a closing quote", kKindCsv, "a,b\n\"x\"y,2\n", "", {0, 0, 1}},
      {"invalid UTF-8 line", kKindCsv, "a,b\n\xff,2\n", "", {0, 0, 1}},
      {"too many fields", kKindCsv, "a,b\n1,2,3\n", "", {0, 0, 1}},
      {"tsv", kKindTsv, "a\tb\n1,5\t2\n", "a=1,5,b=2", {1, 0, 0}},
      {"unterminated quote runs to the end", kKindCsv, "a,b\n\"1,2\n3,4\n", "", {0, 0, 1}},
      {"header names are not trimmed; empty name is a name", kKindCsv, ",a ,a\n1,2,3\n", "=1,a=3,a =2", {1, 0, 0}},
      {"duplicate header", kKindCsv, "a,b,a\n1,2,3\n", "", {}, &kErrDuplicateHeader},
      {"blank first line", kKindCsv, "\n1,2\n", "", {}, &kErrEndOfInput},
      {"header parse error", kKindCsv, "a,\"b\n", "", {}, &kErrQuote},
      {"header bare quote", kKindCsv, "a,b\"\n", "", {}, &kErrBareQuote},
      {"4,097 header names", kKindCsv, wide_header + "\n", "", {}, &kErrTooManyHeaderNames},
      {"4,096 header names", kKindCsv, ok_header + "\n", "", {0, 0, 0}},
      {"a line over the limit, then a normal one", kKindCsv,
       "a\n" + std::string(kMaxLineBytes + 1 - 1, 'x') + "\ny\n", "a=y", {1, 1, 0}},
      {"a line at the limit whose record is too big", kKindCsv,
       "a\n" + std::string(kMaxLineBytes - 1, 'x') + "\n", "", {0, 1, 0}},
      {"a quoted field over the limit spanning lines", kKindCsv,
       "a\n\"" + std::string(600000, 'x') + "\n" + std::string(600000, 'x') + "\"\nz\n", "a=z", {1, 1, 0}},
      {"oversized header", kKindCsv, std::string(kMaxLineBytes + 1, 'h') + "\n", "", {}, &kErrOversizedHeader},
  });
}

// A spreadsheet's "sep=" first line, and rows that each end with a
// separator past the header's last cell.
TEST(Read, SpreadsheetFirstLinesAndTrailingSeparators) {
  // One record delivered and nothing oversize, malformed or clashed, the outcome shared by many
  // cases below.
  const ReadStats one{1, 0, 0};
  // The separator comes from the case, and a "sep=" line is skipped only when it names that one.
  // With ';', a second "sep=;" is the header with cells "sep=" and "", so "Ann;" gives
  // "=,sep==Ann". With `trailing`, "Ann,Oslo," splits into three cells and the empty third is
  // dropped; "Bo,Rome" lacks it and "Cy,Oslo,x" has a value there, so both count as malformed.
  runCases({
      {"a separator line is no header", kKindCsv, "sep=;\nname;city\nAnn;Oslo\n", "city=Oslo,name=Ann", one, nullptr,
       ';'},
      {"a separator line with CRLF after a mark", kKindCsv, "\xEF\xBB\xBFsep=|\r\nname|city\r\nAnn|Oslo\r\n",
       "city=Oslo,name=Ann", one, nullptr, '|'},
      {"a separator line naming a comma", kKindCsv, "sep=,\nname,city\nAnn,Oslo\n", "city=Oslo,name=Ann", one},
      {"a separator line naming a tab", kKindTsv, "sep=\t\nname\tcity\nAnn\tOslo\n", "city=Oslo,name=Ann", one},
      {"a separator line alone holds no header", kKindCsv, "sep=;", "", {0, 0, 0}, nullptr, ';'},
      {"only the first line names the separator", kKindCsv, "sep=;\nsep=;\nAnn;\n", "=,sep==Ann", one, nullptr, ';'},
      // Read by another separator than it names, the line is the header.
      {"a separator line naming another", kKindCsv, "sep=;\nAnn\n", "sep=;=Ann", one},
      {"a separator line, then a blank header line", kKindCsv, "sep=;\n\nAnn;Oslo\n", "", {}, &kErrEndOfInput,
       ';'},
      {"every row ends with a separator", kKindCsv, "name,city\nAnn,Oslo,\r\nBo,\"Rome\",\n", "city=Oslo,name=Ann;city=Rome,name=Bo",
       {2, 0, 0}, nullptr, 0, true},
      {"rows without it, or with a last value, are malformed", kKindCsv,
       "name,city\nAnn,Oslo,\nBo,Rome\nCy,Oslo,x\n", "city=Oslo,name=Ann", {1, 0, 2}, nullptr, 0, true},
      {"a semicolon table under its line, rows ending with one", kKindCsv, "sep=;\nname;city\nAnn;Oslo;\n",
       "city=Oslo,name=Ann", one, nullptr, ';', true},
  });
}

// Covers JSONL and plain text, where one line is one record. A blank line is nothing in JSONL but
// a record with an empty "line" in a text file.
TEST(Read, Lines) {
  // One flat object with keys "k0" to "k4096", which is 4,097 names. It is counted as oversize and
  // not as malformed, since its syntax is good.
  std::string many = "{";
  for (int i = 0; i < 4097; ++i) many += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  many += "}";
  std::string deep32, deep33;
  for (int i = 0; i < 32; ++i) deep32 += "{\"a\":";
  // The outer object counts as level 0, so the 32 objects inside it end at level 32, the deepest
  // accepted. Each of the 32 opened objects needs its '}', plus one for the outer object.
  deep32 = "{\"x\":" + deep32 + "1" + std::string(32, '}') + "}";  // leaf at level 32
  deep33 = "{\"x\":{\"a\":" + deep32.substr(5);                    // one more
  // Objects of n keys "k0".."k<n-1>" (and what follows them), past the few
  // keys that are looked through one by one.
  auto keysOf = [](int n, const std::string& value) {
    std::string s;
    // The separating comma goes before each member but the first, so callers can put the text
    // between braces or add members after it.
    for (int i = 0; i < n; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + value;
    return s;
  };
  auto namesOf = [](int n, const std::string& prefix, const std::string& value) {
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) names.push_back(prefix + "k" + std::to_string(i));
    // Sorted as text, the way records show their names: "k10" comes before "k2". Building the list
    // in number order would not match what is read.
    std::sort(names.begin(), names.end());
    std::string s;
    for (const auto& name : names) s += (s.empty() ? "" : ",") + name + "=" + value;
    return s;
  };
  // Nested names join with '.', so "a.b" beside {"a":{"b":2}} gives one name twice and the line is
  // malformed. Scalars keep their spelling, as in -1.50e+3, while arrays are rewritten: 1.0
  // becomes 1 and object keys are sorted. The integer 9007199254740993 is 2^53 + 1, which a double
  // can't hold exactly, and is refused inside an array. A lone surrogate escape reads as U+FFFD.
  runCases({
      // Empty objects as values add no names: only the key test finds these.
      {"a duplicate of the first key as the seventeenth", kKindJsonl, "{" + keysOf(16, "{}") + ",\"k0\":{}}", "",
       {0, 0, 1}},
      {"a duplicate among many of a key before the seventeenth", kKindJsonl, "{" + keysOf(40, "{}") + ",\"k3\":{}}",
       "", {0, 0, 1}},
      {"a duplicate among many of a key after the seventeenth", kKindJsonl, "{" + keysOf(40, "{}") + ",\"k33\":{}}",
       "", {0, 0, 1}},
      {"many keys and no duplicate", kKindJsonl, "{" + keysOf(40, "{}") + ",\"k\":1}", "k=1", {1, 0, 0}},
      {"seventeen keys", kKindJsonl, "{" + keysOf(17, "1") + "}", namesOf(17, "", "1"), {1, 0, 0}},
      {"an inner object's keys are its own", kKindJsonl,
       "{" + keysOf(20, "1") + ",\"in\":{" + keysOf(20, "2") + "},\"z\":3}",
       namesOf(20, "in.", "2") + "," + namesOf(20, "", "1") + ",z=3", {1, 0, 0}},
      {"a duplicate after a wide inner object", kKindJsonl, "{\"a\":{" + keysOf(20, "1") + "},\"b\":1,\"a\":{}}",
       "", {0, 0, 1}},
      {"the same key in sibling objects", kKindJsonl, R"({"a":{"x":1,"y":2},"b":{"x":3,"y":4},"x":5})",
       "a.x=1,a.y=2,b.x=3,b.y=4,x=5", {1, 0, 0}},
      {"nested objects, arrays and null", kKindJsonl,
       R"({"a":{"b":1,"c":[2,{"d":null}]},"e":null})" "\n", "a.b=1,a.c=[2,{\"d\":null}],e=<null>", {1, 0, 0}},
      {"scalars as written", kKindJsonl, R"({"n":-1.50e+3,"t":true,"f":false,"s":"x\u00e9\ud83d\ude00","u":"\ud800"})",
       "f=false,n=-1.50e+3,s=x\u00e9\U0001F600,t=true,u=\uFFFD", {1, 0, 0}},
      {"arrays in canonical form", kKindJsonl, R"({"a":[ 1.0 , "<", {"z":1,"b":2} ]})", "a=[1,\"<\",{\"b\":2,\"z\":1}]", {1, 0, 0}},
      {"an empty object adds no name", kKindJsonl, R"({"a":{},"b":1})", "b=1", {1, 0, 0}},
      {"two objects on a line", kKindJsonl, R"({"a":1}{"b":2})", "", {0, 0, 1}},
      {"an array line", kKindJsonl, "[1]\n", "", {0, 0, 1}},
      {"blank line counts nothing", kKindJsonl, "\n  \n{\"a\":1}\r\n", "a=1", {1, 0, 0}},
      {"duplicate key", kKindJsonl, R"({"a":1,"a":2})", "", {0, 0, 1}},
      {"flattened name collision", kKindJsonl, R"({"a.b":1,"a":{"b":2}})", "", {0, 0, 1}},
      {"duplicate key inside an array", kKindJsonl, R"({"a":[{"x":1,"x":2}]})", "", {0, 0, 1}},
      {"unsafe integer inside an array", kKindJsonl, R"({"a":[9007199254740993]})", "", {0, 0, 1}},
      {"invalid UTF-8", kKindJsonl, "{\"a\":\"\xff\"}\n", "", {0, 0, 1}},
      {"bad number", kKindJsonl, R"({"a":01})", "", {0, 0, 1}},
      {"object at level 32", kKindJsonl, deep32, std::string("x") + [] {
         // The expected name follows the nesting: "x" for the outer member, then one ".a" for each
         // of the 32 objects below it.
         std::string s;
         for (int i = 0; i < 32; ++i) s += ".a";
         return s;
       }() + "=1", {1, 0, 0}},
      {"object at level 33", kKindJsonl, deep33, "", {0, 0, 1}},
      {"4,097 names", kKindJsonl, many, "", {0, 1, 0}},
      {"a line over the limit", kKindJsonl, std::string(kMaxLineBytes + 1, ' ') + "\n{\"a\":1}", "a=1", {1, 1, 0}},
      {"text lines, blank ones included", kKindText, "x\n\ny\r\n", "line=x;line=;line=y", {3, 0, 0}},
      {"text with no final line feed", kKindText, "x", "line=x", {1, 0, 0}},
      {"empty text file", kKindText, "", "", {0, 0, 0}},
      {"empty jsonl file", kKindJsonl, "", "", {0, 0, 0}},
      {"text line not UTF-8", kKindText, "a\xff\nb\n", "line=b", {1, 0, 1}},
  });
}

TEST(DecodeObject, KeepsLittleRoomFromRecordToRecord) {
  // Each record puts a long key at another place of the thread's list of
  // keys, one object deeper each time: the room of long keys is not kept.
  const std::string longKey(100000, 'q');
  // The nesting grows from 0 to 29 objects, all decoded on this one thread, so that room kept by
  // one record would add to that of the next.
  for (int depth = 0; depth < 30; ++depth) {
    std::string open, close;
    for (int d = 0; d < depth; ++d) {
      // Each level puts two more keys, "a" and "b", ahead of the long one. At depth 29 that is 58
      // keys, and with "top" and "x" 60 come before it.
      open += "{\"a\":1,\"b\":";
      close += "}";
    }
    std::string line = open + "{\"x\":1,\"" + longKey + "\":2}" + close;
    line = "{\"top\":" + line + "}";
    // The decode has to succeed, as a line refused early might never reach the long key and the
    // bound below would then show nothing.
    ASSERT_TRUE(detail::decodeObject(line).has_value()) << depth;
  }
  // Keeping the long key in all 30 places would take about 3,000,000 bytes. The bound of 65,536 is
  // below even one key of 100,000 bytes.
  EXPECT_LT(detail::keptKeyBytes(), 64u * 1024);
}

// A byte order mark at the start of a file of any kind is no part of its
// first line, name or record; format characters are no part of any name.
TEST(Read, MarksAndFormatCharacters) {
  // Made a string so that it can be joined with literals, and repeated, in the inputs below.
  const std::string mark(kByteOrderMark);
  // The kinds differ: text drops a mark only at the start of the file, JSONL at the start of any
  // line. Removing format characters can make two names equal. "a" and "a" with a zero width space
  // fail the whole read of a CSV header, but in JSONL cost one record, counted in both Malformed
  // and Clashed, as in {1, 0, 1, 1}. Keys that were equal as written, like "a" twice, count as
  // Malformed only.
  runCases({
      {"a mark before a text file's first line", kKindText, mark + "id;city\r\n1;Boston", "line=id;city;line=1;Boston",
       {2, 0, 0}},
      {"a mark later in a text file is text", kKindText, "a\n" + mark + "b\n", "line=a;line=" + mark + "b", {2, 0, 0}},
      {"a text file of the mark alone", kKindText, mark, "", {0, 0, 0}},
      {"a mark before a first object", kKindJsonl, mark + "{\"a\":1}\r\n{\"a\":2}", "a=1;a=2", {2, 0, 0}},
      {"marked exports joined: a mark opening a later line", kKindJsonl,
       mark + "{\"a\":1}\n" + mark + "{\"a\":2}\n", "a=1;a=2", {2, 0, 0}},
      {"a doubled mark before a first object", kKindJsonl, mark + mark + "{\"a\":1}\n", "a=1", {1, 0, 0}},
      {"a line of marks alone is blank", kKindJsonl, "{\"a\":1}\n" + mark + mark + " \r\n", "a=1", {1, 0, 0}},
      {"a mark inside a line is still no object", kKindJsonl, "{\"a\":1} " + mark + "\n", "", {0, 0, 1}},
      {"a mark before a document", kKindJson, mark + "[{\"a\":1}]", "a=1", {1, 0, 0}},
      {"a doubled mark: the second is no part of the name", kKindCsv, mark + mark + "a,b\n1,2\n", "a=1,b=2",
       {1, 0, 0}},
      {"format characters in header names", kKindCsv, "a\xe2\x80\x8b" "b,c\xc2\xad" "d\n1,2\n", "ab=1,cd=2",
       {1, 0, 0}},
      {"format characters in member names", kKindJsonl,
       "{\"\xef\xbb\xbf" "a\":{\"b\xe2\x80\x8d\":1},\"c\xe2\x80\x8f\":2}", "a.b=1,c=2", {1, 0, 0}},
      {"other characters stay", kKindCsv, "\xc3\xa9,\xe2\x80\x8b\n1,2\n", "=2,\xc3\xa9=1", {1, 0, 0}},
      {"names only format characters told apart", kKindCsv, "a,a\xe2\x80\x8b\n1,2\n", "", {}, &kErrDuplicateHeader},
      // A record whose keys clash once format characters are removed is
      // counted apart among the malformed ones: it was a record of its own.
      {"keys only format characters told apart", kKindJsonl, "{\"a\":1,\"a\xe2\x80\x8b\":2}\n{\"a\":3}", "a=3",
       {1, 0, 1, 1}},
      {"the key with the format character first", kKindJsonl, "{\"a\xe2\x80\x8b\":1,\"a\":2}", "", {0, 0, 1, 1}},
      {"both keys with format characters", kKindJsonl, "{\"\xc2\xad" "a\":1,\"a\xe2\x80\x8b\":2}", "", {0, 0, 1, 1}},
      {"keys of a nested object", kKindJsonl, "{\"o\":{\"x\":1,\"x\xe2\x80\x8b\":2}}", "", {0, 0, 1, 1}},
      {"an element of a document", kKindJson, "[{\"a\":1,\"a\xe2\x80\x8b\":2},{\"a\":3}]", "a=3", {1, 0, 1, 1}},
      {"a plain duplicate beside a key that lost a format character", kKindJsonl,
       "{\"b\xe2\x80\x8b\":0,\"a\":1,\"a\":2}", "", {0, 0, 1, 0}},
      {"values keep their format characters", kKindCsv, "a\n\xe2\x80\x8b" "1\n", "a=\xe2\x80\x8b" "1", {1, 0, 0}},
  });
  // Calls the stripping directly. Bytes that are not valid UTF-8, such as \xff, are kept while the
  // format character after them goes, a name can end up empty, and a name with nothing to strip
  // comes back unchanged.
  for (auto [name, want] : std::vector<std::pair<std::string, std::string>>{
           {"\xef\xbb\xbf" "a\xe2\x80\x8b" "b\xc2\xad" "c\xc3\xa9", "abc\xc3\xa9"},
           {"x\xff\xe2\x80\x8by", "x\xffy"},
           {"\xe2\x80\x8b\xe2\x80\x8b", ""},
           {"plain", "plain"},
       }) {
    // Changes the name in place; the loop binds copies, so the table is not touched.
    StripFormat(name);
    EXPECT_EQ(name, want);
  }
}

// Covers a whole-file JSON document: an array of objects, or an object with exactly one array
// among its own members. An element that is no object is counted as malformed and skipped, while
// broken structure around the elements fails the read.
TEST(Read, Documents) {
  // Already as long as the element limit, so the element {"a":"..."} around it is 8 bytes over.
  const std::string huge(kMaxElementBytes, 'x');
  // In the wrapper case, the array within "meta" doesn't count as the wrapper array, and the "]"
  // in a string doesn't close it. The same long text is oversize as an element, passed over as
  // another wrapper value, and fatal as a wrapper key. Records before a structural error stay
  // delivered: a missing comma after {"a":1} gives one record and kErrArraySeparator. Two arrays
  // are refused even when both are empty.
  runCases({
      {"empty document", kKindJson, "", "", {}, &kErrEndOfInput},
      {"white space only", kKindJson, " \n", "", {}, &kErrEndOfInput},
      {"array of records", kKindJson, R"( [ {"a":1} , {"a":2} ] )", "a=1;a=2", {2, 0, 0}},
      {"empty array", kKindJson, "[ ]", "", {0, 0, 0}},
      {"wrapper object", kKindJson, R"({"meta":{"x":[1,{"y":"]"}]},"rows":[{"a":1}],"n":5,})", "a=1", {1, 0, 0}},
      {"two wrapper arrays", kKindJson, R"({"r1":[],"r2":[]})", "", {}, &kErrMultipleWrapperArrays},
      {"no wrapper array", kKindJson, R"({"a":1})", "", {}, &kErrWrapperArrayMissing},
      {"a number element", kKindJson, R"([5,{"a":1},"s",[1]])", "a=1", {1, 0, 3}},
      {"an element over the limit", kKindJson, "[{\"a\":\"" + huge + "\"},{\"b\":1}]", "b=1", {1, 1, 0}},
      {"a wrapper value over the limit is not checked", kKindJson, "{\"m\":\"" + huge + "\",\"r\":[{\"b\":1}]}", "b=1", {1, 0, 0}},
      {"trailing bytes", kKindJson, R"([{"a":1}] x)", "a=1", {1, 0, 0}, &kErrTrailingDocument},
      {"missing comma", kKindJson, R"([{"a":1} {"a":2}])", "a=1", {1, 0, 0}, &kErrArraySeparator},
      {"unclosed array", kKindJson, R"([{"a":1})", "a=1", {1, 0, 0}, &kErrArraySeparator},
      {"unclosed element", kKindJson, R"([{"a":1)", "", {}, &kErrUnexpectedEof},
      {"a scalar document", kKindJson, R"("x")", "", {}, &kErrExpectedArray},
      {"no colon", kKindJson, R"({"a" 1})", "", {}, &kErrExpected},
      {"invalid wrapper value", kKindJson, R"({"r":[],"b":tru})", "", {}, &kErrWrapperValue},
      {"bad wrapper separator", kKindJson, R"({"r":[] "b":1})", "", {}, &kErrWrapperSeparator},
      {"wrapper key not a string", kKindJson, R"({5:[]})", "", {}, &kErrWrapperKey},
      {"wrapper key over the limit", kKindJson, "{\"" + huge + "\":[]}", "", {}, &kErrWrapperKeyLimit},
  });
  Got g = readString(kKindJson, R"({"a" 1})");
  // The table compares codes only, so the exact wording is pinned here for one error.
  EXPECT_EQ(g.status.error().text(), "inventory: expected ':'");
}

// ReadHeader keeps the cells in file order, unlike the sorted names that rows carry: "b,a" stays
// b, a. It also treats an empty file as kErrEndOfInput, where a record read of an empty CSV
// succeeds with nothing.
TEST(ReadHeader, CellsInOrder) {
  testing::TempDir dir;
  struct Case {
    std::string input;
    std::string_view kind;
    std::vector<std::string> cells;
    const ErrorCode* err;
    const char* why;
  };
  const Case cases[] = {
      {"b,a,\"c,d\"\n1,2,3\n", kKindCsv, {"b", "a", "c,d"}, nullptr, "file order, quoted cell"},
      {"x\ty", kKindTsv, {"x", "y"}, nullptr, "tab separated, no line end"},
      {"\"multi\nline\",z\r\n", kKindCsv, {"multi\nline", "z"}, nullptr, "a quoted line feed; CR dropped"},
      {"", kKindCsv, {}, &kErrEndOfInput, "empty file"},
      {"\xEF\xBB\xBF" "id,n\n", kKindCsv, {"id", "n"}, nullptr, "a byte order mark is no part of the first cell"},
      {"a\"b,c\n", kKindCsv, {}, &kErrBareQuote, "bare quote, as Read refuses it"},
      {"id,a,a\xe2\x80\x8b\n", kKindCsv, {}, &kErrDuplicateHeader, "a name twice once format characters go, as Read refuses it"},
      {"a,b\n", kKindJsonl, {}, &kErrUnsupportedKind, "not a delimited kind"},
  };
  // Numbers the files "h0", "h1" and so on, so no case reads what another one wrote.
  int n = 0;
  for (const Case& c : cases) {
    std::string path = dir.Write("h" + std::to_string(n++), c.input);
    auto got = ReadHeader(Context::Background(), testing::FileAt(path, c.kind));
    if (c.err == nullptr) {
      // Stops the test before `*got` is used, which is valid only on success.
      ASSERT_TRUE(got.has_value()) << c.why << ": " << got.error().text();
      EXPECT_EQ(*got, c.cells) << c.why;
    } else {
      ASSERT_FALSE(got.has_value()) << c.why;
      EXPECT_TRUE(got.error().Is(*c.err)) << c.why << ": " << got.error().text();
    }
  }
}

// A callback error ends the read at once and comes back unchanged, by records and by rows alike.
TEST(Read, CallbackErrorIsReturnedAsIs) {
  static constexpr ErrorCode kStop{"test: stop"};
  int calls = 0;
  ReadResult r = detail::readFrom(Context::Background(), StringReader("a\n1\n2\n3\n"), kKindCsv, [&](Record) -> Status {
    // Accepts the first record and refuses the second, leaving a third that must never be
    // delivered.
    return ++calls == 2 ? Status(Fail(kStop)) : Ok();
  });
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().Is(kStop));
  // The text is compared whole, so a prefix such as "inventory: " added on the way out would fail
  // here.
  EXPECT_EQ(r.status.error().text(), "test: stop");
  EXPECT_EQ(r.stats.Records, 1);  // the refused record is not counted
  EXPECT_EQ(calls, 2);

  // The counter is shared with the first half and has to restart, or the second call of this read
  // would not be the one refused.
  calls = 0;
  r = detail::readRowsFrom(Context::Background(), StringReader("a\n1\n2\n3\n"), kKindCsv,
                           [&](std::span<const std::string>, std::span<const std::string>) -> Status {
                             return ++calls == 2 ? Status(Fail(kStop)) : Ok();
                           });
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().Is(kStop));
  EXPECT_EQ(r.stats.Records, 1);
  EXPECT_EQ(calls, 2);
  // Rows are for delimited files only.
  r = detail::readRowsFrom(Context::Background(), StringReader("{}\n"), kKindJsonl,
                           [](std::span<const std::string>, std::span<const std::string>) { return Ok(); });
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().Is(kErrUnsupportedKind));
}

TEST(Read, BlocksOfLinesBeforeAReadErrorAreParsed) {
  // Two reads of data, then a failing one inside a line: the rows of the
  // lines read whole before it come out, then its error, whether framed
  // into blocks or not.
  static constexpr ErrorCode kBroken{"test: broken"};
  // Each call makes a source with a count of its own, so both reads below see the same bytes. The
  // count sits behind a shared_ptr so that copies of the reader advance together.
  auto source = [] {
    auto calls = std::make_shared<int>(0);
    return Reader([calls](std::span<uint8_t> out) -> Result<size_t> {
      static const std::string kParts[] = {"a,b\n1,2\n3,", "4\n5,"};
      // The third call fails. Until then the source has given "a,b\n1,2\n3,4\n5,", which leaves
      // "5," as an unfinished line that must not become a row.
      if (*calls >= 2) return Fail(kBroken);
      const std::string& part = kParts[(*calls)++];
      // A part counts as used after one call, so the reader must offer room for the longest one,
      // ten bytes; the first part ends inside a line on purpose.
      std::memcpy(out.data(), part.data(), std::min(out.size(), part.size()));
      return std::min(out.size(), part.size());
    });
  };
  std::vector<std::string> got;
  const Context ctx = Context::Background();
  auto keep = [&](std::span<const std::string>, std::span<const std::string> values) {
    got.push_back(values[0] + values[1]);
    return Ok();
  };
  ReadResult rows = detail::readRowsFrom(ctx, source(), kKindCsv, keep);
  ASSERT_FALSE(rows.status);
  EXPECT_TRUE(rows.status.error().Is(kBroken));
  // Copied before `got` is cleared, to serve as the expectation for the framed read.
  const std::vector<std::string> want = got;
  EXPECT_EQ(want, (std::vector<std::string>{"12", "34"}));
  got.clear();
  ReadStats stats;
  // The block size is far above the few bytes supplied, so the block isn't full when the source
  // fails. Its whole lines have to be handed over before the error is returned.
  Status framed = detail::frameBlocksFrom(ctx, source(), kKindCsv, size_t{1} << 20,
                                          [&](const DelimitedShape& shape, LineBlock&& block) {
                                            return ParseBlock(ctx, shape, block, stats, keep);
                                          });
  ASSERT_FALSE(framed);
  EXPECT_TRUE(framed.error().Is(kBroken));
  EXPECT_EQ(got, want);
  EXPECT_EQ(stats.Records, 2);
}

// Cancellation is checked before the first record and again between records.
TEST(Read, Cancelled) {
  Context ctx = Context::Background().WithCancel();
  // Cancelled before any read starts, so the outcome must be kErrCanceled for each kind, whatever
  // the input would parse to.
  ctx.Cancel();
  for (std::string_view kind : {kKindCsv, kKindJsonl, kKindText, kKindJson}) {
    Got g = readString(kind, "[{\"a\":1}]\n", ctx);
    ASSERT_FALSE(g.status) << kind;
    EXPECT_TRUE(g.status.error().Is(kErrCanceled)) << kind;
  }
  Got rows = readRowsString(kKindCsv, "a\n1\n", ctx);
  ASSERT_FALSE(rows.status);
  EXPECT_TRUE(rows.status.error().Is(kErrCanceled));
  // Cancelled while records stream: the callback is not called again.
  Context live = Context::Background().WithCancel();
  int calls = 0;
  ReadResult r = detail::readFrom(live, StringReader("x\ny\nz\n"), kKindText, [&](Record) -> Status {
    ++calls;
    // Cancelling from inside the callback fixes the moment: one record delivered, two lines still
    // to come.
    live.Cancel();
    return Ok();
  });
  EXPECT_TRUE(r.status.error().Is(kErrCanceled));
  EXPECT_EQ(calls, 1);
  // The callback returned Ok for the record it cancelled on, so that record still counts.
  EXPECT_EQ(r.stats.Records, 1);
}

// Goes through Read with real paths, where the kind and the file itself can be refused before any
// content is parsed.
TEST(Read, Files) {
  testing::TempDir dir;
  std::string p = dir.Write("a.csv", "a,b\n1,2\n");
  std::vector<Record> got;
  auto keep = [&](Record r) -> Status {
    got.push_back(std::move(r));
    return Ok();
  };
  using testing::FileAt;
  ReadResult r = Read(Context::Background(), FileAt(p, kKindCsv), keep);
  ASSERT_TRUE(r.status);
  EXPECT_EQ(show(got), "a=1,b=2");

  // The file still holds good CSV, so this refusal and the next come from the kind alone.
  r = Read(Context::Background(), FileAt(p, kKindParquet), keep);
  EXPECT_TRUE(r.status.error().Is(kErrExternalReader));
  r = Read(Context::Background(), FileAt(p, "xml\n"), keep);
  EXPECT_TRUE(r.status.error().Is(kErrUnsupportedKind));
  // The line feed in the kind is shown as \n within quotes, which keeps the message on one line.
  EXPECT_EQ(r.status.error().text(), "inventory: unsupported kind \"xml\\n\"");
  r = Read(Context::Background(), FileAt(dir / "missing.csv", kKindCsv), keep);
  EXPECT_TRUE(r.status.error().Is(kErrNotExist));
  EXPECT_EQ(r.status.error().text().find(dir.path), std::string::npos);  // no path in the text
  // A directory exists and can be named, but is refused as not being a regular file.
  r = Read(Context::Background(), FileAt(dir.path, kKindCsv), keep);
  EXPECT_TRUE(r.status.error().Is(kErrNotRegular));
  // The link leads to the CSV that was read without trouble above, so it is refused for being a
  // link and not for its target.
  std::filesystem::create_symlink(p, dir / "link.csv");
  r = Read(Context::Background(), FileAt(dir / "link.csv", kKindCsv), keep);
  EXPECT_TRUE(r.status.error().Is(kErrUnsafePath));
}

// Every reader of a file stops at the size the walk judged it at: lines
// appended after the walk are never read, by any of the four readers.
TEST(Read, EndsAtTheSizeTheWalkJudged) {
  testing::TempDir dir;
  dir.Write("live.csv", "a,b\n1,2\n3,4\n");
  // The values are strings like those of the CSV, so one text can collect the digits from both
  // files.
  dir.Write("live.jsonl", "{\"a\":\"1\"}\n{\"a\":\"3\"}\n");
  // The walk must come before the lines are appended, because the sizes it records are the limits
  // under test.
  const WalkResult walked = Walk(Context::Background(), dir.path, {}, {});
  ASSERT_EQ(walked.files.size(), 2u);
  for (const char* rel : {"live.csv", "live.jsonl"}) {
    // Adds a complete, valid record to each file: a reader that went past the judged size would
    // deliver a 9 and not fail on a broken line.
    std::ofstream(dir / rel, std::ios::app) << (std::string_view(rel) == "live.csv" ? "9,9\n" : "{\"a\":\"9\"}\n");
  }
  // Relies on the walk listing "live.csv" before "live.jsonl".
  const File& csv = walked.files[0];
  const File& jsonl = walked.files[1];
  // Gathers column "a" over the four reads, each of which should add "13".
  std::string seen;
  ReadResult r = Read(Context::Background(), csv, [&](Record rec) {
    seen += *rec["a"];
    return Ok();
  });
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.stats.Records, 2);
  r = Read(Context::Background(), jsonl, [&](Record rec) {
    seen += *rec["a"];
    return Ok();
  });
  ASSERT_TRUE(r.status);
  r = ReadRows(Context::Background(), csv, [&](std::span<const std::string>, std::span<const std::string> values) {
    seen += values[0];
    return Ok();
  });
  ASSERT_TRUE(r.status);
  ReadStats stats;
  // With a block size of 1, the judged size has to hold across the framing of small blocks too.
  ASSERT_TRUE(FrameBlocks(Context::Background(), jsonl, 1, [&](const DelimitedShape&, LineBlock&& block) {
    return ReadBlock(Context::Background(), kKindJsonl, block, stats, [&](Record rec) {
      seen += *rec["a"];
      return Ok();
    });
  }));
  EXPECT_EQ(seen, "13131313") << "no appended record read";
  // A header judged before it was complete is read as judged.
  dir.Write("h.csv", "a,b");
  // Judged while the file holds the three bytes "a,b". After ",c\n" is appended, the header must
  // still read as two cells, with no "c".
  File header = testing::FileAt(dir / "h.csv", kKindCsv);
  std::ofstream(dir / "h.csv", std::ios::app) << ",c\n";
  auto cells = ReadHeader(Context::Background(), header);
  ASSERT_TRUE(cells.has_value());
  EXPECT_EQ(*cells, (std::vector<std::string>{"a", "b"}));
  // A file cut shorter than judged ends where it ends, as before.
  dir.Write("cut.csv", "a\n1\n2\n");
  // Judged at six bytes and then rewritten with four. Reaching the end early is no error: the one
  // row left is read and the status is good.
  File cut = testing::FileAt(dir / "cut.csv", kKindCsv);
  dir.Write("cut.csv", "a\n1\n");
  r = Read(Context::Background(), cut, [](Record) { return Ok(); });
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.stats.Records, 1);
}

// A file opened once and read twice through its descriptor: each read
// starts at the start, stops at the judged size, leaves the descriptor
// open, and reads the object opened even once its name holds another file.
TEST(Read, ThroughOneDescriptorReadsTheOpenedObjectFromItsStart) {
  testing::TempDir dir;
  dir.Write("t.csv", "a,b\n1,2\n3,4\n");
  const File file = testing::FileAt(dir / "t.csv", kKindCsv);
  // Opened before the append and the rename, so the descriptor stays with the first object
  // whatever the name comes to mean.
  auto fd = OpenRegular(file.Path);
  ASSERT_TRUE(fd.has_value());
  // Goes to the opened object itself, so the descriptor could reach "9,9"; only the judged size
  // keeps it out.
  std::ofstream(dir / "t.csv", std::ios::app) << "9,9\n";
  dir.Write("other.csv", "x\n7\n");
  // The name now leads to the other file, whose header "x" would give away a read that opened the
  // path again.
  std::filesystem::rename(dir / "other.csv", dir / "t.csv");
  // A second pass shows that a read doesn't start from where the last one left the descriptor;
  // within a pass, Read follows ReadHeader for the same reason.
  for (int pass = 0; pass < 2; ++pass) {
    // Passes the bare descriptor while `fd` keeps ownership, so it must outlive both passes.
    auto cells = ReadHeader(Context::Background(), file, fd->get());
    ASSERT_TRUE(cells.has_value()) << pass;
    EXPECT_EQ(*cells, (std::vector<std::string>{"a", "b"})) << pass;
    std::string seen;
    ReadResult r = Read(Context::Background(), file, [&](Record rec) {
      seen += *rec["a"];
      return Ok();
    }, fd->get());
    ASSERT_TRUE(r.status) << pass;
    EXPECT_EQ(seen, "13") << "the opened object, up to its judged size, on pass " << pass;
  }
  // Without a descriptor the name is opened again: the file now there.
  auto now = ReadHeader(Context::Background(), file);
  ASSERT_TRUE(now.has_value());
  // The new file is shorter than the judged size of 12 bytes, and its header is still read whole.
  EXPECT_EQ(*now, (std::vector<std::string>{"x"}));
}

}  // namespace
}  // namespace vemra::inventory
