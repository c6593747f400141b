/*
 * Runs Read over in-memory inputs and hand-written sources and checks the outcome, the record
 * count and the values handed over. Most inputs go through readAll, which collects the records
 * with a callback that accepts each one, so a failure there comes from the reader itself. One
 * table covers limits and refusals with their record numbers; the tests after it look at the
 * leaves produced, at byte order marks, and at how errors from the callback, the context and the
 * source are passed on.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/tidewell/deid/deid.h"

namespace vemra::deid {
namespace {

// Keeps the result beside the records handed over, so that a test can compare the reader's own
// count with what really arrived.
struct Collected {
  ReadResult r;
  std::vector<std::vector<Value>> records;
};

// Collects with a callback that accepts each record. The context comes last so that most tests can
// leave it out.
Collected readAll(std::string_view input, std::string_view format, Options opt = {},
                  const Context& ctx = Context::Background()) {
  Collected c;
  c.r = Read(ctx, StringReader(input), format, [&](std::vector<Value> v) -> Status {
    c.records.push_back(std::move(v));
    return Ok();
  }, opt);
  return c;
}

// Builds an expected Value; a test spells out the whole path, the kind and the text.
Value leaf(std::vector<Segment> path, std::string kind, std::string text) {
  return Value{std::move(path), std::move(kind), std::move(text)};
}

std::string repeat(std::string_view unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// `{"a":[0,0,...]}` with n items.
std::string arrayRecord(size_t n) {
  // For n = 2 this is {"a":[0,0]}. The reader counts n + 2 values here, the root and the array
  // included, so the default MaxFields of 4,096 lets 4,095 items pass (4,097 values against 4,096
  // + 1).
  std::string s = "{\"a\":[";
  for (size_t i = 0; i < n; ++i) s += i ? ",0" : "0";
  return s + "]}\n";
}

// `{"k0":0,...}` with n members.
std::string wideRecord(size_t n) {
  // Counts n + 1 values with the root, so 4,096 members are just within the default and 4,097 are
  // not. The numbered keys keep clear of the duplicate check.
  std::string s = "{";
  for (size_t i = 0; i < n; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  return s + "}\n";
}

// `{"a":{"a":...{}...}}` with the innermost object `levels` below the root.
std::string deepRecord(size_t levels) { return "{" + repeat("\"a\":{", levels) + repeat("}", levels) + "}\n"; }

// A csv record of exactly `bytes` bytes with its line feed.
std::string csvRecordOfSize(size_t bytes) { return std::string(bytes - 1, 'x') + "\n"; }

// The reader's limits and refusals. records counts the records handed
// over; failing rows name the record number in the error.
struct LimitCase {
  // Printed through SCOPED_TRACE, so a failing row can be told apart from the others.
  const char* why;
  std::string format;
  std::string input;
  Options opt;
  // Data records only; a csv or tsv header is not in this count although it has a record number.
  int64_t records;
  const ErrorCode* err;  // nullptr: complete without error
  // Above zero the message must carry this number. The rows refused for their options have -1,
  // because no record was started. Rows that complete have 0, which is not looked at.
  int64_t at;            // the record number in the message
};

TEST(Read, LimitsAndRefusals) {
  // Sizes in the rows include the line feed. The default-size rows wrap the text in {"a":" (6
  // bytes), "} (2) and a line feed (1), so a text of 1048576 - 9 bytes gives exactly 1048576 and
  // one of 1048576 - 8 is one over. The quoted row has 30 line feeds, two quotes and the closing
  // line feed: 33 bytes against a limit of 32. Rows with 10,000 for MaxFields raise it out of the
  // way, so that MaxItems is the limit that decides.
  const LimitCase cases[] = {
      {"empty csv input", "csv", "", {}, 0, nullptr, 0},
      {"empty tsv input", "tsv", "", {}, 0, nullptr, 0},
      {"empty jsonl input", "jsonl", "", {}, 0, nullptr, 0},
      {"csv header only", "csv", "a,b\n", {}, 0, nullptr, 0},
      {"last line without its line feed", "csv", "a,b\n1,2", {}, 1, nullptr, 0},
      {"two line feeds at the end: a blank record", "csv", "a,b\n1,2\n\n", {}, 1, &kErrMalformedRecord, 3},
      {"blank jsonl line", "jsonl", "{}\n \n{}\n", {}, 1, &kErrMalformedRecord, 2},
      {"odd quotes to the end of the input", "csv", "a\n\"x\n", {}, 0, &kErrMalformedRecord, 2},
      {"bare quote in an unquoted field", "csv", "a\nx\"y\n", {}, 0, &kErrMalformedRecord, 2},
      {"text after a closing quote", "csv", "a\n\"x\"y\n", {}, 0, &kErrMalformedRecord, 2},
      {"one field fewer than the header", "csv", "a,b\n1\n", {}, 0, &kErrMalformedRecord, 2},
      {"one field more than the header", "tsv", "a\tb\n1\t2\t3\n", {}, 0, &kErrMalformedRecord, 2},
      {"header name twice", "csv", "a,a\n1,2\n", {}, 0, &kErrDuplicateKey, 1},
      {"empty header name twice", "csv", ",\n1,2\n", {}, 0, &kErrDuplicateKey, 1},
      {"empty header name once", "csv", ",b\n1,2\n", {}, 1, nullptr, 0},
      {"invalid UTF-8", "csv", "a\n\xff\n", {}, 0, &kErrMalformedRecord, 2},
      {"header over MaxFields", "csv", "a,b,c\n", {.MaxFields = 2}, 0, &kErrCoverageLimit, 1},
      {"header at MaxFields", "csv", "a,b\n1,2\n", {.MaxFields = 2}, 1, nullptr, 0},
      {"record of exactly MaxRecordBytes", "csv", "a\n" + csvRecordOfSize(64), {.MaxRecordBytes = 64}, 1,
       nullptr, 0},
      {"one byte over MaxRecordBytes", "csv", "a\n" + csvRecordOfSize(65), {.MaxRecordBytes = 64}, 0,
       &kErrCoverageLimit, 2},
      {"quoted line feeds count towards MaxRecordBytes", "csv", "a\n\"" + std::string(30, '\n') + "\"\n",
       {.MaxRecordBytes = 32}, 0, &kErrCoverageLimit, 2},
      {"default MaxRecordBytes at the limit", "jsonl",
       "{\"a\":\"" + std::string(1048576 - 9, 'x') + "\"}\n", {}, 1, nullptr, 0},
      {"default MaxRecordBytes one over", "jsonl", "{\"a\":\"" + std::string(1048576 - 8, 'x') + "\"}\n", {}, 0,
       &kErrCoverageLimit, 1},
      {"4,096 values below the root", "jsonl", wideRecord(4096), {}, 1, nullptr, 0},
      {"4,097 values below the root", "jsonl", wideRecord(4097), {}, 0, &kErrCoverageLimit, 1},
      {"the array counts: 4,095 items pass", "jsonl", arrayRecord(4095), {}, 1, nullptr, 0},
      {"the array counts: 4,096 items fail", "jsonl", arrayRecord(4096), {}, 0, &kErrCoverageLimit, 1},
      {"raised MaxFields: 4,096 items pass", "jsonl", arrayRecord(4096), {.MaxFields = 10000}, 1, nullptr, 0},
      {"raised MaxFields: 4,097 items hit MaxItems", "jsonl", arrayRecord(4097), {.MaxFields = 10000}, 0,
       &kErrCoverageLimit, 1},
      {"64 levels below the root", "jsonl", deepRecord(64), {}, 1, nullptr, 0},
      {"65 levels below the root", "jsonl", deepRecord(65), {}, 0, &kErrCoverageLimit, 1},
      {"deep record within a raised MaxDepth walks without recursion", "jsonl", deepRecord(100000),
       {.MaxDepth = 200000, .MaxFields = 200000}, 1, nullptr, 0},
      {"root is an array", "jsonl", "[1]\n", {}, 0, &kErrMalformedRecord, 1},
      {"root is a string", "jsonl", "\"x\"\n", {}, 0, &kErrMalformedRecord, 1},
      {"two objects on one line", "jsonl", "{}{}\n", {}, 0, &kErrMalformedRecord, 1},
      {"trailing bytes after the root", "jsonl", "{} x\n", {}, 0, &kErrMalformedRecord, 1},
      {"key twice in one object", "jsonl", "{\"a\":1,\"a\":2}\n", {}, 0, &kErrDuplicateKey, 1},
      {"same key in two objects is fine", "jsonl", "{\"a\":{\"a\":1}}\n", {}, 1, nullptr, 0},
      {"trailing comma in an array", "jsonl", "{\"a\":[1,]}\n", {}, 0, &kErrMalformedRecord, 1},
      {"trailing comma in an object", "jsonl", "{\"a\":1,}\n", {}, 0, &kErrMalformedRecord, 1},
      {"unterminated object", "jsonl", "{\"a\":1\n", {}, 0, &kErrMalformedRecord, 1},
      {"bad escape", "jsonl", "{\"a\":\"\\x\"}\n", {}, 0, &kErrMalformedRecord, 1},
      {"second line fails, first counted", "jsonl", "{}\n{\n", {}, 1, &kErrMalformedRecord, 2},
      {"negative MaxDepth", "jsonl", "{}\n", {.MaxDepth = -1}, 0, &kErrInvalidReaderOptions, -1},
      {"negative MaxRecordBytes", "csv", "a\n", {.MaxRecordBytes = -1}, 0, &kErrInvalidReaderOptions, -1},
      {"format in capitals", "CSV", "a\n", {}, 0, &kErrInvalidReaderOptions, -1},
      {"unknown format", "json", "[]", {}, 0, &kErrInvalidReaderOptions, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Collected got = readAll(c.input, c.format, c.opt);
    EXPECT_EQ(got.r.records, c.records);
    // The reported count and the number of callback calls are checked apart, since either could be
    // wrong alone.
    EXPECT_EQ(static_cast<int64_t>(got.records.size()), c.records);
    if (c.err == nullptr) {
      EXPECT_TRUE(got.r.status) << got.r.status.error().text();
      EXPECT_TRUE(got.r.complete);
      // A completed read has no error, so the checks below do not apply.
      continue;
    }
    ASSERT_FALSE(got.r.status);
    // A stopped read must not look complete, even when some records were handed over.
    EXPECT_FALSE(got.r.complete);
    EXPECT_TRUE(got.r.status.error().Is(*c.err)) << got.r.status.error().text();
    if (c.at > 0) {
      // Compares the whole text, so both the number and the wrapping prefix are pinned.
      EXPECT_EQ(got.r.status.error().text(), Format("deid: record %lld: %s", static_cast<long long>(c.at), c.err->text));
    } else {
      EXPECT_EQ(got.r.status.error().text(), c.err->text);  // refused before reading
    }
  }
}

// An empty callback is refused together with bad options, before the source is read, so the text
// has no record prefix.
TEST(Read, NoRecordFunctionIsRefused) {
  ReadResult r = Read(Context::Background(), StringReader("a\n"), "csv", nullptr);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().text(), kErrInvalidReaderOptions.text);
}

// A container with content gives no leaf of its own: "a" appears through its two items, while the
// empty "b" has to appear as an object leaf or it would be lost. Array items have an empty name
// and the array flag, with no index.
TEST(Read, JsonLeavesInDocumentOrder) {
  Collected got = readAll("{\"a\":[1,2],\"b\":{},\"c\":null}\n", "jsonl");
  ASSERT_TRUE(got.r.status);
  const Segment a{"a", false}, item{"", true};
  EXPECT_THAT(got.records, ::testing::ElementsAre(::testing::ElementsAre(
                               leaf({a, item}, "number", "1"), leaf({a, item}, "number", "2"),
                               leaf({{"b", false}}, "object", ""), leaf({{"c", false}}, "null", ""))));
}

TEST(Read, JsonScalarsKeepTheirSourceText) {
  Collected got = readAll(
      "{\"n\":[1.50,-0,2E+3],\"s\":\"a\\u00e9\\n\",\"t\":true,\"f\":false,\"e\":[],\"o\":{\"p\":{\"q\":\"\"}}}\n",
      "jsonl");
  ASSERT_TRUE(got.r.status) << got.r.status.error().text();
  const Segment n{"n", false}, item{"", true};
  EXPECT_THAT(got.records[0],
              ::testing::ElementsAre(leaf({n, item}, "number", "1.50"), leaf({n, item}, "number", "-0"),
                                     leaf({n, item}, "number", "2E+3"), leaf({{"s", false}}, "string", "a\xc3\xa9\n"),
                                     leaf({{"t", false}}, "boolean", "true"), leaf({{"f", false}}, "boolean", "false"),
                                     leaf({{"e", false}}, "array", ""),
                                     leaf({{"o", false}, {"p", false}, {"q", false}}, "string", "")));
}

// The root gives no leaf even when it is empty, so the record is handed over and counted with no
// values in it.
TEST(Read, EmptyObjectGivesAnEmptyRecord) {
  Collected got = readAll("{}\n", "jsonl");
  ASSERT_TRUE(got.r.status);
  ASSERT_EQ(got.records.size(), 1u);
  EXPECT_TRUE(got.records[0].empty());
}

// Covers what quoting may hide: a comma, a line feed and doubled quotes inside a field. Lines end
// in CR LF, which must not reach the last field, and the space before x is kept.
TEST(Read, CsvFieldsUnderTheirHeader) {
  Collected got = readAll("name,note\r\n\"Doe, J\",\"line\nnext \"\"q\"\"\"\r\n, x\r\n", "csv");
  ASSERT_TRUE(got.r.status) << got.r.status.error().text();
  EXPECT_THAT(got.records,
              ::testing::ElementsAre(
                  ::testing::ElementsAre(leaf({{"name", false}}, "string", "Doe, J"),
                                         leaf({{"note", false}}, "string", "line\nnext \"q\"")),
                  ::testing::ElementsAre(leaf({{"name", false}}, "string", ""), leaf({{"note", false}}, "string", " x"))));
}

// The comma in 1,2 is plain text here, so the record still has the two fields its header asks for.
TEST(Read, TsvSplitsOnTabsOnly) {
  Collected got = readAll("a\tb\n1,2\t3\n", "tsv");
  ASSERT_TRUE(got.r.status);
  EXPECT_THAT(got.records, ::testing::ElementsAre(::testing::ElementsAre(leaf({{"a", false}}, "string", "1,2"),
                                                                         leaf({{"b", false}}, "string", "3"))));
}

// A spreadsheet's "CSV UTF-8" begins with a byte order mark, and so may a
// JSON lines file: the records are those of the file without it.
TEST(Read, ByteOrderMarkIsNoPartOfTheFirstName) {
  struct Case {
    std::string format, input, why;
  };
  const std::vector<Case> cases = {
      {"csv", "id,n\n1,2\n", "plain names"},
      {"csv", "\"id\",n\n1,2\n", "a quoted first name"},
      {"tsv", "id\tn\n1\t2\n", "tab separated"},
      {"jsonl", "{\"id\":\"1\",\"n\":\"2\"}\r\n{\"id\":\"3\"}", "a first object"},
      {"jsonl", "{\"id\":\"1\"}\n\xEF\xBB\xBF{\"id\":\"3\"}\n", "a later line marked too (joined exports)"},
  };
  for (const Case& c : cases) {
    Collected plain = readAll(c.input, c.format);
    // The same input is read with a mark in front. In the last row the input itself also has a
    // mark before its second line, so even the plain read has to drop one.
    Collected marked = readAll(std::string(kByteOrderMark) + c.input, c.format);
    ASSERT_TRUE(plain.r.status) << c.why;
    ASSERT_TRUE(marked.r.status) << c.why << ": " << marked.r.status.error().text();
    EXPECT_EQ(marked.records, plain.records) << c.why;
    // Two reads that agree could share a wrong name, so the first name is also checked by itself.
    EXPECT_EQ(marked.records.at(0).at(0).Path.at(0).Name, "id") << c.why;
  }
}

// The third data record is refused by the callback. Two are counted before it, and the error must
// equal the callback's own, without a record prefix.
TEST(Read, RecordFunctionErrorStopsUnchanged) {
  static constexpr ErrorCode kStop{"test: stop"};
  int calls = 0;
  ReadResult r = Read(Context::Background(), StringReader("a\n1\n2\n3\n4\n"), "csv", [&](std::vector<Value>) -> Status {
    return ++calls == 3 ? Status(Fail(kStop)) : Ok();
  });
  EXPECT_EQ(r.records, 2);
  EXPECT_FALSE(r.complete);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error(), Error(kStop));
}

// The cancel happens while the first data record is being handled. That record still counts
// because the callback returned Ok; the check at the top of the next round then stops the read.
TEST(Read, CancelledBetweenRecordsIsUnwrapped) {
  Context ctx = Context::Background().WithCancel();
  ReadResult r = Read(ctx, StringReader("a\n1\n2\n"), "csv", [&](std::vector<Value>) -> Status {
    ctx.Cancel();
    return Ok();
  });
  EXPECT_EQ(r.records, 1);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error(), Error(kErrCanceled));
}

// The source gives a header, one whole record and the start of another, then fails. The header is
// record 1 and "1" is record 2, so the failure falls into record 3 although "2" had already
// arrived.
TEST(Read, ReadErrorIsWrappedWithTheRecordNumber) {
  static constexpr ErrorCode kBroken{"test: broken source"};
  bool first = true;
  Reader source = [&](std::span<uint8_t> out) -> Result<size_t> {
    if (!first) return Fail(kBroken);
    first = false;
    // The last line has no line feed on purpose, so the reader has to ask the source again to
    // finish it.
    std::string_view head = "a\n1\n2";
    std::copy(head.begin(), head.end(), out.begin());
    return head.size();
  };
  ReadResult r = Read(Context::Background(), source, "csv", [](std::vector<Value>) -> Status { return Ok(); });
  EXPECT_EQ(r.records, 1);
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().Is(kBroken));
  EXPECT_EQ(r.status.error().text(), "deid: record 3: test: broken source");
}

TEST(Read, OverlongRecordStopsWithoutReadingOn) {
  // An oversized record ends the read at once; the rest of the stream,
  // however long, is never read.
  size_t served = 0;
  // Fills whatever buffer it is given and never ends, so the test could not finish if the reader
  // looked for the line feed.
  Reader endless = [&](std::span<uint8_t> out) -> Result<size_t> {
    std::fill(out.begin(), out.end(), 'x');
    served += out.size();
    return out.size();
  };
  ReadResult r = Read(Context::Background(), endless, "jsonl", [](std::vector<Value>) -> Status { return Ok(); },
                      {.MaxRecordBytes = 100});
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().Is(kErrCoverageLimit));
  // 32768 is the size of the reader's buffer: with a limit of 100 bytes, one fill has to be enough
  // to see that the record is too long.
  EXPECT_LE(served, 32768u);
}

}  // namespace
}  // namespace vemra::deid
