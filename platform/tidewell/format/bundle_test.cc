/*
 * Checks the bundle-line codec by comparing its readings with a slow reference built from Decode
 * and Canonical. Lines come from a hand-written table, from a generator of canonical lines and
 * from random damage to such lines, and each passes through one helper that runs the quick,
 * combined and strict readings and compares their verdicts. The quick reading may refuse a line
 * the reference accepts, but whatever it takes must match. The last test goes the other way and
 * holds the writer's output against Canonical of the whole line.
 */
#include <gtest/gtest.h>

#include <random>

#include "platform/tidewell/format/format.h"

namespace vemra::format {
namespace {

// The strict reading spelled out, kept as the oracle of both readings:
// strict decode, record present, canonical JSON of the record.
struct verdict {
  // Stays false in a default verdict, which is what every refusal returns, so two refusals compare
  // equal whatever the reader left in its output.
  bool ok = false;
  std::string d;
  int64_t i = 0;
  std::string canon;
  // Compares all four fields, so a reader that accepts the right line but cuts the id or the
  // record at a wrong offset still fails.
  friend bool operator==(const verdict&, const verdict&) = default;
};
// Keeps the id and the canonical record as separate strings, unlike StrictBundleLine, which packs
// both into one buffer. A slip in that packing therefore shows as a difference instead of being
// repeated here.
verdict oracle(std::string_view line) {
  BundleLine bl;
  if (!Decode(line, &bl) || !bl.r) return {};
  auto canon = Canonical(*bl.r);
  if (!canon) return {};
  return {true, bl.d, bl.i, *canon};
}
// Copies the views into owned strings, so the verdict no longer depends on the line or on the
// RecordLine. The fields of rl are ignored when ok is false, since a failed reading need not have
// set them.
verdict of(bool ok, const RecordLine& rl) {
  if (!ok) return {};
  return {true, std::string(rl.d), rl.i, std::string(rl.canon)};
}

// Whether the quick reading took the line, after checking that whatever it
// said agrees with the oracle.
bool quickAgrees(std::string_view line) {
  RecordLine quick;
  bool taken = QuickBundleLine(line, &quick);
  verdict want = oracle(line);
  // A refusal by the quick reading proves nothing and is not checked here; callers compare the
  // returned flag where they know the answer. A line taken although the oracle refuses it fails,
  // because want.ok is then false.
  if (taken) {
    EXPECT_EQ(of(true, quick), want) << Quote(line);
  }
  RecordLine full;
  // The order in which the two arguments are evaluated does not matter: full is passed by
  // reference and its fields are read only inside the helper, after the reading has filled it.
  EXPECT_EQ(of(ReadBundleLine(line, &full), full), want) << Quote(line);
  EXPECT_EQ(of(StrictBundleLine(line, &full), full), want) << Quote(line);
  return taken;
}

// The two flags allow three kinds of row: taken by both, valid but left to the strict reading, and
// refused by both. Quick without valid would be a contradiction, and the helper reports it.
TEST(BundleLineTest, QuickReadingAgreesWithTheStrictOne) {
  const std::string id = "ds";
  struct Row {
    std::string line;
    bool quick;  // taken by the quick reading
    bool valid;  // accepted by the strict one
    const char* why;
  };
  // A line of exactly the decoder's limit with this record.
  const std::string big = std::string(262144 - 29, 'x');
  const std::vector<Row> rows = {
      {R"({"d":"ds","i":0,"r":{"a":"1","b":null}})", true, true, "canonical"},
      {R"({"d":"ds","i":7,"r":{}})", true, true, "empty record"},
      {R"({"d":"","i":0,"r":{"":""}})", true, true, "empty id and key"},
      {R"({"d":"ds","i":9007199254740991,"r":{}})", true, true, "largest safe index"},
      {R"({"d":"ds","i":0,"r":{"a":"x\"y\\z\b\f\n\r\t\u0000\u001f\u007"}})", false, false, "cut \\u escape"},
      {R"({"d":"ds","i":0,"r":{"a":"x\"y\\z\b\f\n\r\t\u0000\u001f"}})", true, true, "canonical escapes"},
      {"{\"d\":\"ds\",\"i\":0,\"r\":{\"a\":\"\x7f\xe2\x80\xa8\xc3\xa9\xf0\x9f\x98\x80\"}}", true, true,
       "DEL, U+2028 and non-ASCII stand raw"},
      {"{\"d\":\"d\xc3\xa9\",\"i\":0,\"r\":{\"\xf0\x9f\x98\x80\":\"1\",\"\xee\x80\x80\":\"2\"}}", true, true,
       "keys in UTF-16 order: U+1F600 before U+E000"},
      {"{\"d\":\"ds\",\"i\":0,\"r\":{\"\xee\x80\x80\":\"2\",\"\xf0\x9f\x98\x80\":\"1\"}}", false, true,
       "keys in code point order are not canonical"},
      {R"({"d":"ds","i":0,"r":{"B":"1","a":"2"}})", true, true, "upper case sorts first"},
      {R"({"d":"ds","i":0,"r":{"a":"1","B":"2"}})", false, true, "members out of order"},
      {R"({"i":0,"d":"ds","r":{}})", false, true, "fields out of order"},
      {R"({"d": "ds","i":0,"r":{}})", false, true, "white space"},
      {R"({"d":"ds","i":0,"r":{}} )", false, true, "trailing white space"},
      {R"({"d":"ds","i":0,"r":{"a":"\u0041"}})", false, true, "escape of a printable"},
      {R"({"d":"ds","i":0,"r":{"a":"\/"}})", false, true, "escaped solidus"},
      {R"({"d":"ds","i":0,"r":{"a":"\u001F"}})", false, true, "upper-case hex"},
      {R"({"d":"ds","i":0,"r":{"a":"\u000a"}})", false, true, "long form of a short escape"},
      {R"({"d":"ds","i":0,"r":{"a":"\u007f"}})", false, true, "escaped DEL"},
      {R"({"d":"ds","i":0,"r":{"a\n":"1"}})", false, true, "escaped key: left to the strict reading"},
      {R"({"d":"d\u0073","i":0,"r":{}})", false, true, "escaped id"},
      {R"({"d":"d\ns","i":0,"r":{}})", false, true, "id with a short escape"},
      {R"({"d":"ds","i":-1,"r":{}})", false, true, "negative index"},
      {R"({"d":"ds","i":-0,"r":{}})", false, true, "negative zero"},
      {R"({"d":"ds","r":{}})", false, true, "no index"},
      {R"({"i":0,"r":{}})", false, true, "no id"},
      {R"({"d":"ds","i":0})", false, false, "no record"},
      {R"({"d":"ds","i":0,"r":null})", false, false, "null record"},
      {R"({"d":"ds","i":0,"r":{"a":"1","a":"2"}})", false, false, "duplicate key"},
      {R"({"d":"ds","d":"ds","i":0,"r":{}})", false, false, "duplicate field"},
      {R"({"d":"ds","i":0,"r":{"a":1}})", false, false, "number in the record"},
      {R"({"d":"ds","i":0,"r":{"a":true}})", false, false, "bool in the record"},
      {R"({"d":"ds","i":0,"r":{"a":{}}})", false, false, "object in the record"},
      {R"({"d":"ds","i":0,"r":{"a":["1"]}})", false, false, "array in the record"},
      {R"({"d":"ds","i":0,"r":{},"x":1})", false, false, "unknown field"},
      {R"({"d":"ds","i":01,"r":{}})", false, false, "leading zero"},
      {R"({"d":"ds","i":1.0,"r":{}})", false, false, "index with a fraction"},
      {R"({"d":"ds","i":1e2,"r":{}})", false, false, "index with an exponent"},
      {R"({"d":"ds","i":9007199254740992,"r":{}})", false, false, "unsafe index"},
      {R"({"d":"ds","i":"0","r":{}})", false, false, "index as text"},
      {R"({"d":1,"i":0,"r":{}})", false, false, "id as a number"},
      {R"({"d":"ds","i":0,"r":{"a":"\ud800"}})", false, false, "lone surrogate escape"},
      {R"({"d":"ds","i":0,"r":{"a":"\ud83d\ude00"}})", false, true, "surrogate pair escape"},
      {"{\"d\":\"ds\",\"i\":0,\"r\":{\"a\":\"\x01\"}}", false, false, "raw control"},
      {"{\"d\":\"ds\",\"i\":0,\"r\":{\"a\":\"\xc0\x80\"}}", false, false, "overlong UTF-8"},
      {"{\"d\":\"ds\",\"i\":0,\"r\":{\"a\":\"\xed\xa0\x80\"}}", false, false, "encoded surrogate"},
      {"{\"d\":\"ds\",\"i\":0,\"r\":{\"a\":\"\xf4\x90\x80\x80\"}}", false, false, "above U+10FFFF"},
      {"{\"d\":\"ds\",\"i\":0,\"r\":{\"a\":\"\xe2\x82\"}}", false, false, "cut sequence"},
      {"{\"d\":\"ds\",\"i\":0,\"r\":{\"\x80\":\"1\"}}", false, false, "stray continuation byte in a key"},
      {"{\"d\":\"\xff\",\"i\":0,\"r\":{}}", false, false, "invalid byte in the id"},
      {R"({"d":"ds","i":0,"r":{}}})", false, false, "extra brace"},
      {R"({"d":"ds","i":0,"r":{})", false, false, "cut line"},
      {R"({"d":"ds","i":0,"r":{"a":"1",}})", false, false, "trailing comma"},
      {"", false, false, "empty line"},
      {R"({"d":"ds","i":0,"r":{"a":")" + big + R"("}})", true, true, "exactly the size limit"},
      {R"({"d":"ds","i":0,"r":{"a":")" + big + R"(x"}})", false, false, "one byte over the limit"},
  };
  // Pins the second-last row to the limit itself, so a changed limit or frame fails here instead
  // of quietly turning the last two rows into ordinary lines. Rows added at the end would shift
  // this index.
  ASSERT_EQ(rows.end()[-2].line.size(), kDefaultDecodeLimit);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    EXPECT_EQ(quickAgrees(row.line), row.quick);
    EXPECT_EQ(oracle(row.line).ok, row.valid);
  }
}

// Text from pieces that each stress one rule of strings and key order.
std::string randomText(std::mt19937& rng, size_t most) {
  // U+E000 and U+FFFD come before U+1F600 in UTF-8 byte order but after it in UTF-16 order, where
  // the emoji starts with the unit D83D. Keys mixing them expose a comparison by bytes.
  static const std::vector<std::string> pieces = {
      "a",  "b",  "B",  "0",      " ",    "/",        "<",           "&",          "\"",         "\\",
      "\n", "\t", "\x01", "\x1f", "\x7f", "\xc3\xa9", "\xe2\x82\xac", "\xe2\x80\xa8", "\xee\x80\x80",
      "\xef\xbf\xbd", "\xf0\x9f\x98\x80"};
  std::string out;
  // Draws 0 to most pieces, so empty ids, keys and values occur too.
  for (size_t n = rng() % (most + 1); n > 0; --n) out += pieces[rng() % pieces.size()];
  return out;
}

// Tells whether the canonical form of the text contains a backslash. The cast matters where char
// is signed: the byte 0xC3 would otherwise be negative and count as a control. DEL needs no
// escape.
bool needsEscape(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') return true;
  return false;
}

// For canonical input the quick reading's answer is predictable: it takes the line unless the id
// or a key contains an escape.
TEST(BundleLineTest, RandomCanonicalLinesAreTakenAndAgree) {
  std::mt19937 rng(20261215);
  const int64_t indexes[] = {0, 1, 9, 10, 123456, 9007199254740991};
  int taken = 0;
  for (int n = 0; n < 4000; ++n) {
    BundleLine bl;
    bl.d = randomText(rng, 3);
    bl.i = indexes[rng() % std::size(indexes)];
    // Without this the record would be absent and the oracle would refuse the line.
    bl.r.emplace();
    bool escaped = needsEscape(bl.d);
    for (size_t k = rng() % 6; k > 0; --k) {
      std::string key = randomText(rng, 2);
      // Only the id and the keys count. Values may hold escapes, since the scanner accepts them
      // there.
      escaped = escaped || needsEscape(key);
      if (rng() % 4 == 0) {
        (*bl.r)[key] = std::nullopt;
      } else {
        (*bl.r)[key] = randomText(rng, 4);
      }
    }
    auto line = Canonical(bl);
    ASSERT_TRUE(line.has_value());
    SCOPED_TRACE(Quote(*line));
    bool quick = quickAgrees(*line);
    EXPECT_EQ(quick, !escaped);
    taken += quick;
  }
  // Guards against a generator that escapes nearly everything, which would leave the accepting
  // path almost untested.
  EXPECT_GT(taken, 1000);
}

TEST(BundleLineTest, MutatedLinesNeverMisleadTheQuickReading) {
  std::mt19937 rng(7);
  // The length 36 covers the 35 written bytes and the closing NUL of the literal, so NUL is among
  // the bytes tried.
  const std::string bytes = std::string("\"\\{}[],: 0129-.eEnulltrfa\x80\xbf\xc3\xe2\xed\xee\xf0\xf4\xff\x01", 36);
  int taken = 0, changed = 0;
  for (int n = 0; n < 50000; ++n) {
    BundleLine bl;
    bl.d = randomText(rng, 2);
    bl.i = static_cast<int64_t>(rng() % 1000);
    bl.r.emplace();
    for (size_t k = rng() % 4; k > 0; --k) (*bl.r)[randomText(rng, 2)] = randomText(rng, 3);
    const std::string line = *Canonical(bl);
    std::string m = line;
    for (size_t k = 1 + rng() % 3; k > 0; --k) {
      // May equal the size, which is valid for an insertion at the end but not for the replacement
      // and erasure below, hence their own checks.
      size_t at = rng() % (m.size() + 1);
      switch (rng() % 4) {
        case 0:
          if (at < m.size()) m[at] = bytes[rng() % bytes.size()];
          break;
        case 1:
          m.insert(at, 1, bytes[rng() % bytes.size()]);
          break;
        case 2:
          if (at < m.size()) m.erase(at, 1 + rng() % 3);
          break;
        default: {  // a piece of the line again elsewhere
          // The modulus cannot be zero: the shortest line has 21 bytes and three rounds erase at
          // most 9.
          size_t from = rng() % m.size(), len = 1 + rng() % 8;
          m.insert(at, m.substr(from, len));
        }
      }
    }
    SCOPED_TRACE(Quote(m));
    bool quick = quickAgrees(m);
    taken += quick;
    changed += quick && m != line;
  }
  // Many mutants are still canonical (a changed letter, a cut value) and
  // must then read the same both ways.
  EXPECT_GT(changed, 500);
  // The difference counts mutants that came out equal to their source line, such as a byte
  // replaced by itself.
  EXPECT_GT(taken, changed);
}

TEST(BundleLineTest, WriterGivesTheCanonicalLine) {
  struct Row {
    std::string d;
    int64_t i;
    ReleasedRecord r;
    const char* why;
  };
  // The ids need no escape, because AppendBundleLine copies the id as it stands.
  const std::vector<Row> rows = {
      {"ds", 0, {}, "empty record"},
      {"0123abcd", 9007199254740991, {{"a", "1"}, {"b", std::nullopt}}, "largest safe index, a null"},
      {"ds", 10, {{"B", "x\"y\n\x01"}, {"a", "\xc3\xa9"}}, "escapes and non-ASCII in values"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    // Starts non-empty to show that the writer appends and leaves earlier content alone.
    std::string line = "prefix";
    AppendBundleLine(line, row.d, row.i, *Canonical(row.r));
    EXPECT_EQ(line, "prefix" + *Canonical(BundleLine{row.d, row.i, row.r}) + "\n");
    RecordLine rl;
    // Drops the 6 bytes of the prefix and the final newline, 7 in all; the quick reading refuses
    // any byte after the closing brace.
    std::string_view written = std::string_view(line).substr(6, line.size() - 7);
    ASSERT_TRUE(QuickBundleLine(written, &rl));
    EXPECT_EQ(rl.d, row.d);
    EXPECT_EQ(rl.i, row.i);
    EXPECT_EQ(rl.canon, *Canonical(row.r));
  }
}

}  // namespace
}  // namespace vemra::format
