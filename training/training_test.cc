/*
 * Exercises Canonical, Check, KeyLess, PAE and DecodeProfileJSON through tables of inputs, random
 * keys judged by an independent oracle, and vector files read from disk. A table row pairs an
 * input with its exact output or its error code, plus a reason that is printed when the row fails.
 * The two refusal tables, for the reader and for the profile decoder, share one row type. Vector
 * files are looked up under VEMRA_VECTORS_DIR, a macro that must expand to a string. The tests
 * share helpers but no mutable state, so they can run in any order.
 */
#include "training/training.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace vemra::training {
namespace {

// Binary mode keeps line endings untouched, since callers compare the result byte for byte. A file
// that cannot be opened gives an empty string rather than an error, so the caller's own assertions
// have to catch it.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Wraps `inner` in that many arrays: nested(2, "1") is [[1]]. The outermost array is at depth 0,
// so `inner` sits at depth `arrays`, and with an empty `inner` the deepest value is the last
// array, at depth `arrays` - 1. The count must not be negative, because the cast would turn it
// into a huge length.
std::string nested(int arrays, std::string_view inner) {
  return std::string(static_cast<size_t>(arrays), '[') + std::string(inner) +
         std::string(static_cast<size_t>(arrays), ']');
}

struct Good {
  std::string in, out, why;
};

// Each row is checked three ways: the exact output, the output fed through Canonical again, and
// the verdict of Check on the same input.
TEST(CanonicalTest, Accepts) {
  // The row with U+E000 and U+1F600 separates UTF-16 order from byte order. The emoji is the pair
  // D83D DE00, and D83D is below E000, so it comes first, although its UTF-8 lead byte F0 is above
  // EE. Plain byte comparison of the keys would fail this row.
  const Good cases[] = {
      {R"({"b":1,"a":[true,null,"x"]})", R"({"a":[true,null,"x"],"b":1})", "members sorted, arrays kept"},
      {" {\n\t\"a\" : 1 } \r\n", R"({"a":1})", "white space dropped, also after the value"},
      {"1.0", "1", "no trailing zeros, no point for integers"},
      {"1E2", "100", "exponent folded into plain notation"},
      {"-0", "0", "negative zero"},
      {"-0.0", "0", "negative zero as a fraction"},
      {"0.0000001", "1e-7", "below 1e-6: exponent form"},
      {"0.000001", "0.000001", "1e-6: still plain"},
      {"1e21", "1e+21", "1e21: exponent form with a sign"},
      {"123.4500", "123.45", "trailing zeros"},
      {"9007199254740991", "9007199254740991", "largest safe integer"},
      {"-9007199254740991", "-9007199254740991", "smallest safe integer"},
      {"1e23", "1e+23", "large magnitude with an exponent"},
      {"100000000000000000000000.0", "1e+23", "large magnitude with a point"},
      {"1e-400", "0", "underflow is zero"},
      {"-1e-400", "0", "negative underflow is zero too"},
      {"5e-324", "5e-324", "smallest subnormal"},
      {"1.7976931348623157e308", "1.7976931348623157e+308", "largest double"},
      {"333333333.33333329", "333333333.3333333", "shortest digits that round-trip"},
      {"0.1e1", "1", "fraction and exponent"},
      {"\"\xe2\x80\xa8<>&\"", "\"\xe2\x80\xa8<>&\"", "U+2028 and HTML characters stay raw"},
      {R"("\u003c\u2028")", "\"<\xe2\x80\xa8\"", "escapes of printable characters are undone"},
      {R"("\u001F")", R"("\u001f")", "other controls as lower-case \\u00xx"},
      {R"("\/")", R"("/")", "escaped solidus"},
      {R"("\b\f\n\r\t\"\\")", R"("\b\f\n\r\t\"\\")", "the short escapes"},
      {R"("\u0000")", R"("\u0000")", "NUL survives (no C strings)"},
      {R"("\u007f")", "\"\x7f\"", "DEL is written raw"},
      {R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\"", "a surrogate pair becomes four UTF-8 bytes"},
      {R"("\uD83D\uDE00")", "\"\xf0\x9f\x98\x80\"", "upper-case hex digits"},
      {R"({"\ue000":1,"\ud83d\ude00":2})", "{\"\xf0\x9f\x98\x80\":2,\"\xee\x80\x80\":1}",
       "UTF-16 order: a surrogate pair sorts before U+E000"},
      {R"({"aa":1,"a":2,"":3})", R"({"":3,"a":2,"aa":1})", "a prefix sorts first"},
      {R"({"a":{"d":1,"c":2},"b":[{"y":1,"x":2}]})", R"({"a":{"c":2,"d":1},"b":[{"x":2,"y":1}]})", "nested sorting"},
      {nested(33, ""), nested(33, ""), "33 nested arrays reach depth 32"},
      {"[]", "[]", "empty array"},
      {"{}", "{}", "empty object"},
      {"\"\"", "\"\"", "empty string"},
  };
  for (const Good& c : cases) {
    auto got = Canonical(c.in);
    // Must stop the test here, because the lines below dereference the result.
    ASSERT_TRUE(got.has_value()) << c.why << ": " << got.error().text();
    EXPECT_EQ(*got, c.out) << c.why;
    auto again = Canonical(*got);
    ASSERT_TRUE(again.has_value()) << c.why;
    EXPECT_EQ(*again, *got) << c.why << " (idempotence)";
    EXPECT_TRUE(Check(c.in).has_value()) << c.why << ": Check agrees with Canonical";
  }
}

// One refusal row, used for the reader and for DecodeProfileJSON. `code` is a reference to one of
// the header's constants, which live for the whole program, so the row may hold it without
// copying.
struct Bad {
  std::string in;
  const ErrorCode& code;
  std::string why;
};

TEST(CanonicalTest, Refuses) {
  // Many rows break two rules at once, and the expected code then fixes which check runs first.
  // "[01]" and "01" show that context matters too: in both the reader takes 0 as a complete
  // number, but inside the array the next 1 stands where a comma or bracket must be (syntax),
  // while at the top it follows a finished value (trailing).
  const Bad cases[] = {
      // Encoding, before any syntax.
      {"\"\xff\"", kErrEncodingLimit, "invalid UTF-8 byte"},
      {"\"\xc0\xaf\"", kErrEncodingLimit, "overlong UTF-8"},
      {"\"\xed\xa0\x80\"", kErrEncodingLimit, "an encoded surrogate"},
      {"\"\xf4\x90\x80\x80\"", kErrEncodingLimit, "above U+10FFFF"},
      {"\xff", kErrEncodingLimit, "bad UTF-8 outside strings is still bad UTF-8"},
      {R"(["\ud83d"])", kErrEncodingLimit, "lone high surrogate"},
      {R"(["\ude00"])", kErrEncodingLimit, "lone low surrogate"},
      {R"(["\ud83d\u0041"])", kErrEncodingLimit, "high surrogate followed by a non-low escape"},
      {R"(["\ud83dx"])", kErrEncodingLimit, "high surrogate followed by a character"},
      {R"(["\u12"])", kErrEncodingLimit, "short \\u escape"},
      {R"(["\u12G4"])", kErrEncodingLimit, "non-hex digit in \\u escape"},
      {"\"\\", kErrEncodingLimit, "backslash as the last byte"},
      {R"([x, "\ud800"])", kErrEncodingLimit, "the escape pre-scan runs before the tokenizer"},
      {R"({"a":1,"a":"\udc00"})", kErrEncodingLimit, "pre-scan before the duplicate check"},
      // Syntax.
      {"", kErrSyntax, "empty input"},
      {" \n", kErrSyntax, "only white space"},
      {"[1,]", kErrSyntax, "closing bracket where a value is expected"},
      {"[,1]", kErrSyntax, "comma where a value is expected"},
      {"[1 2]", kErrSyntax, "missing comma in an array"},
      {"[01]", kErrSyntax, "leading zero inside an array"},
      {"]", kErrSyntax, "closing bracket as the value"},
      {"[}", kErrSyntax, "wrong closing bracket"},
      {R"({"a":1])", kErrSyntax, "object closed by ]"},
      {R"({"a" 1})", kErrSyntax, "missing colon"},
      {R"({"a":})", kErrSyntax, "missing member value"},
      {"[1", kErrSyntax, "unexpected end in an array"},
      {R"({"a":1)", kErrSyntax, "unexpected end in an object"},
      {"tru", kErrSyntax, "truncated literal"},
      {"nul", kErrSyntax, "truncated null"},
      {"-", kErrSyntax, "a sign alone"},
      {"1.", kErrSyntax, "point without digits"},
      {".5", kErrSyntax, "no digit before the point"},
      {"+1", kErrSyntax, "plus sign"},
      {"1e", kErrSyntax, "exponent without digits"},
      {"[1e+]", kErrSyntax, "exponent sign without digits"},
      {R"("\x")", kErrSyntax, "unknown escape"},
      {"\"a\tb\"", kErrSyntax, "raw control character in a string"},
      {"\"abc", kErrSyntax, "unterminated string"},
      {"NaN", kErrSyntax, "NaN is no JSON"},
      // Keys.
      {"{1:2}", kErrKey, "a number as a key"},
      {R"({"a":1,})", kErrKey, "no key after a comma"},
      {R"({"a":1 "b":2})", kErrKey, "missing comma between members"},
      {"{,}", kErrKey, "comma where a key is expected"},
      {"{\"a\\q\":1}", kErrKey, "a tokenizer failure inside a key"},
      {R"({"a":1,)", kErrKey, "end of input where a key is expected"},
      // Duplicates, after unescaping.
      {R"({"a":1,"\u0061":2})", kErrDuplicate, "same key after unescaping"},
      {R"({"a":1,"b":{"a":1},"a":2})", kErrDuplicate, "duplicate around a nested object"},
      {R"({"a":1,"a":)" + nested(40, "") + "}", kErrDuplicate, "duplicate found before a depth violation"},
      // Depth.
      {nested(34, ""), kErrDepth, "34 nested arrays"},
      {nested(33, "1"), kErrDepth, "a scalar at depth 33"},
      {nested(33, "x"), kErrDepth, "the depth check comes before the token"},
      {nested(32, R"({"a":1})"), kErrDepth, "an object member at depth 33"},
      // Numbers.
      {"9007199254740992", kErrUnsafeInteger, "2^53"},
      {"-9007199254740992", kErrUnsafeInteger, "-2^53"},
      {"9007199254740992.5", kErrUnsafeInteger, "above the safe range even as a fraction"},
      {"1e20", kErrUnsafeInteger, "below 1e21 even with an exponent"},
      {"100000000000000000000000", kErrUnsafeInteger, "10^23 without a point or exponent"},
      {"1e400", kErrNumber, "overflow to infinity"},
      {"-1e400", kErrNumber, "negative overflow"},
      {"[1,1e99999999999999999999]", kErrNumber, "huge exponent text"},
      // Trailing data.
      {"1 2", kErrTrailing, "a second value"},
      {"{} x", kErrTrailing, "a word after the value"},
      {"{}}", kErrTrailing, "an extra closing bracket"},
      {"01", kErrTrailing, "leading zero: 0 then a second value"},
      {"truex", kErrTrailing, "literal followed by letters"},
      {"[] \"", kErrTrailing, "a tokenizer error after the value"},
  };
  for (const Bad& c : cases) {
    auto got = Canonical(c.in);
    // The streamed `*got` is evaluated only when the assertion fails, which is exactly when a
    // value exists.
    ASSERT_FALSE(got.has_value()) << c.why << ": accepted as " << *got;
    EXPECT_TRUE(got.error().Is(c.code)) << c.why << ": got " << got.error().text();
    // Is() alone would not notice extra detail added to the message; callers rely on the text
    // being the code and nothing more.
    EXPECT_EQ(got.error().text(), c.code.text) << c.why << ": the text is the bare code";
    auto checked = Check(c.in);
    ASSERT_FALSE(checked.has_value()) << c.why;
    EXPECT_TRUE(checked.error().Is(c.code)) << c.why << ": Check agrees with Canonical";
  }
}

TEST(CanonicalTest, SizeLimit) {
  // A string exactly filling 8 MiB is read; one more byte is refused.
  std::string exact = "\"" + std::string(kMaxInputBytes - 2, 'a') + "\"";
  // Guards the arithmetic above: two quotes plus kMaxInputBytes - 2 letters. If the string were
  // shorter, the test would no longer touch the limit.
  ASSERT_EQ(exact.size(), kMaxInputBytes);
  auto ok = Canonical(exact);
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(*ok, exact);
  // The added byte is white space, which is legal after a value, so nothing but the size can cause
  // the refusal.
  std::string over = exact + " ";
  EXPECT_TRUE(Canonical(over).error().Is(kErrEncodingLimit));
  // Too long and malformed: the size rule comes first.
  std::string both = "[" + std::string(kMaxInputBytes, ' ');
  // One bracket plus 8388608 spaces is one byte over the limit. Without the size check this array
  // would end too early and give json.syntax instead.
  EXPECT_TRUE(Canonical(both).error().Is(kErrEncodingLimit));
}

TEST(CanonicalTest, ManyKeysAndDuplicates) {
  // Past the small-object search the duplicate check switches to a hash
  // set: a duplicate must still be found, and distinct keys kept.
  std::string in = "{";
  // Three-digit padding makes the order of insertion equal the sorted order, so the output can be
  // compared directly. The object is left open so that the code below can close it or add another
  // member first.
  for (int i = 0; i < 200; ++i) in += Format("%s\"k%03d\":%d", i ? "," : "", i, i);
  auto ok = Canonical(in + "}");
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  // 21 bytes cover the first two members and the start of the third key, enough to show order and
  // values without spelling out all 200.
  EXPECT_EQ(ok->substr(0, 21), R"({"k000":0,"k001":1,"k)");
  // Repeats the first key, the last one, and keys on both sides of position 16. The repeated key
  // always arrives as member 201, when the object is already large, so early members must still be
  // known by then.
  for (int dup : {0, 15, 16, 17, 199}) {
    auto bad = Canonical(in + Format(",\"k%03d\":1}", dup));
    ASSERT_FALSE(bad.has_value()) << dup;
    EXPECT_TRUE(bad.error().Is(kErrDuplicate)) << dup;
  }
}

// An oracle for the key order: sort by std::u16string, whose comparison is
// code unit by code unit.
std::u16string utf16(std::string_view s) {
  // Input must be well-formed UTF-8. The loop has no increment of its own: DecodeRune moves `i`
  // past the character it reads.
  std::u16string out;
  size_t i = 0;
  while (i < s.size()) {
    char32_t r = DecodeRune(s, i);
    if (r >= 0x10000) {
      // Example: U+1F600 minus 0x10000 is 0xF600. Its upper ten bits are 0x3D and its lower ten
      // 0x200, which gives D83D DE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((r - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((r - 0x10000) & 0x3FF)));
    } else {
      // One unit is enough here, and U+E000 to U+FFFF therefore sort above every surrogate pair,
      // although their code points are lower.
      out.push_back(static_cast<char16_t>(r));
    }
  }
  return out;
}

TEST(CanonicalTest, KeyOrderMatchesUtf16Oracle) {
  // Picked at the boundaries: U+07FF and U+0800 lie where UTF-8 grows from two to three bytes,
  // U+D7FF and U+E000 enclose the surrogates, and U+FFFF and U+10000 lie where one UTF-16 unit
  // becomes two.
  const char32_t alphabet[] = {U'a', U'b', U'\u00e9', U'\u07ff', U'\u0800', U'\ud7ff', U'\ue000',
                               U'\uffff', U'\U00010000', U'\U0001f600', U'\U0010ffff'};
  // The fixed seed makes every run use the same keys, so a failure can be reproduced.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> keys;
    int n = 1 + static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) {
      std::string key;
      // Lengths run from 0 to 3, so the empty key and keys that are prefixes of others turn up.
      int len = static_cast<int>(rng() % 4);
      for (int j = 0; j < len; ++j) AppendRune(key, alphabet[rng() % std::size(alphabet)]);
      // A repeated key must be dropped, or Canonical would refuse the object with json.duplicate.
      // `n` is thus an upper bound on the number of members.
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    }
    std::string in = "{";
    // Keys are pasted in without escaping, which works only while the alphabet has no quote,
    // backslash or control character. Keep to that when extending it.
    for (size_t k = 0; k < keys.size(); ++k) in += (k ? ",\"" : "\"") + keys[k] + "\":0";
    in += "}";
    std::vector<std::string> want = keys;
    // The keys are distinct, so there is exactly one sorted order and an unstable sort is enough.
    std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return utf16(a) < utf16(b); });
    std::string expect = "{";
    for (size_t k = 0; k < want.size(); ++k) expect += (k ? ",\"" : "\"") + want[k] + "\":0";
    expect += "}";
    auto got = Canonical(in);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, expect);
  }
}

// Tests the comparison directly, which also covers equal keys; an object could not hold two of
// those.
TEST(CanonicalTest, KeyLessMatchesUtf16Oracle) {
  const char32_t alphabet[] = {U'a', U'b', U'\u00e9', U'\u0800', U'\ud7ff', U'\ue000', U'\uffff', U'\U00010000',
                               U'\U0010ffff'};
  std::mt19937 rng(11);
  for (int round = 0; round < 5000; ++round) {
    std::string a, b;
    // `shared` lies between 0 and `len`, and `len` is initialised first, which the second
    // expression needs.
    const int len = static_cast<int>(rng() % 4), shared = static_cast<int>(rng() % (len + 1));
    for (int j = 0; j < len; ++j) {
      char32_t r = alphabet[rng() % std::size(alphabet)];
      AppendRune(a, r);
      // b starts with some of a's characters, so equal leads and prefixes
      // are common.
      if (j < shared) AppendRune(b, r);
    }
    // Adds 0 to 2 further characters to `b`. With none added and `shared` equal to `len` the keys
    // are identical, and KeyLess must say false; with `shared` smaller, `b` is a proper prefix of
    // `a` and again the answer is false.
    for (int j = static_cast<int>(rng() % 3); j > 0; --j) AppendRune(b, alphabet[rng() % std::size(alphabet)]);
    EXPECT_EQ(KeyLess(a, b), utf16(a) < utf16(b)) << Quote(a) << " " << Quote(b);
  }
}

// RFC 8785's own examples: every input's numbers lie in the accepted range.
TEST(CanonicalTest, Rfc8785Vectors) {
  const std::string dir = std::string(VEMRA_VECTORS_DIR) + "/jcs";
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir + "/input")) {
    const std::string name = entry.path().filename().string();
    auto got = Canonical(readFile(entry.path().string()));
    ASSERT_TRUE(got.has_value()) << name << ": " << got.error().text();
    // Input and output files are paired by name. The comparison is exact, so an expected file must
    // not end in a newline, which Canonical never writes.
    EXPECT_EQ(*got, readFile(dir + "/output/" + name)) << name;
    ++seen;
  }
  // An empty directory would otherwise pass without testing anything. The number has to change
  // when vectors are added or removed.
  EXPECT_EQ(seen, 6);
}

// The ES6 number lines: each double's bits and its expected text. The
// writer must produce every line; the reader+writer must give the text back
// for every number in the accepted range.
TEST(CanonicalTest, Es6NumberVectors) {
  std::ifstream f(std::string(VEMRA_VECTORS_DIR) + "/jcs/es6_numbers_first10000.txt");
  ASSERT_TRUE(f.good());
  std::string line;
  int lines = 0, readBack = 0;
  while (std::getline(f, line)) {
    ++lines;
    size_t comma = line.find(',');
    ASSERT_NE(comma, std::string::npos) << line;
    uint64_t bits = 0;
    // Only lower-case hex is accepted. The digits are shifted in from the left, so leading zeros
    // may be missing: 3ff0000000000000 becomes the bits of 1.0.
    for (char c : line.substr(0, comma)) {
      ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << line;
      bits = bits << 4 | static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    const std::string expected = line.substr(comma + 1);
    const double x = std::bit_cast<double>(bits);
    // JSON has no text for infinity or NaN, so such a line would mean a damaged vector file.
    ASSERT_TRUE(std::isfinite(x)) << line;
    std::string written;
    // Calls the writer directly, because Canonical could not reach it for numbers that its reader
    // refuses.
    json::AppendDouble(written, x);
    EXPECT_EQ(written, expected) << line;
    const double a = std::fabs(x);
    // Between 2^53 - 1 and 1e21 the writer prints plain digits, which the reader refuses as an
    // unsafe integer; 1e20 is one such value. From 1e21 on the text carries an exponent and is
    // accepted again.
    if (a <= static_cast<double>(kMaxSafeInteger) || a >= 1e21) {
      auto got = Canonical(expected);
      ASSERT_TRUE(got.has_value()) << line << ": " << got.error().text();
      // Compares text, not bits, so negative zero, written as 0, passes as well.
      EXPECT_EQ(*got, expected) << line;
      ++readBack;
    } else {
      EXPECT_TRUE(Canonical(expected).error().Is(kErrUnsafeInteger)) << line;
    }
  }
  EXPECT_EQ(lines, 10000);
  // Keeps the round-trip branch from quietly going unused if most lines ended up in the refusal
  // branch.
  EXPECT_GT(readBack, 9000);
}

TEST(PaeTest, Examples) {
  // Both lengths are 0 and the empty type leaves two adjacent spaces; the last space stays even
  // with no payload after it.
  EXPECT_EQ(PAE("", ""), "DSSEv1 0  0 ");
  const std::string statement(312, 's');
  EXPECT_EQ(PAE("application/vnd.in-toto+json", statement),
            "DSSEv1 28 application/vnd.in-toto+json 312 " + statement);
  // The explicit sizes keep the NUL byte, at which a plain C string would stop. The expected text
  // is 13 bytes of prefix plus the two payload bytes, 15 in all.
  EXPECT_EQ(PAE("t", std::string("\0x", 2)), std::string("DSSEv1 1 t 2 \0x", 15));
}

struct PaeVector {
  std::string payload_type, payload_utf8, payload_hex, pae_utf8, pae_hex;
  int64_t pae_length = 0;
  // Not compared by the test, but declared because the strict load refuses keys that the record
  // does not describe.
  json::Value signing_key, envelope;
};
VEMRA_JSON_FIELDS(PaeVector, VEMRA_F(payload_type), VEMRA_F(payload_utf8), VEMRA_F(payload_hex),
                  VEMRA_F(pae_utf8), VEMRA_F(pae_hex), VEMRA_F(pae_length), VEMRA_F(signing_key),
                  VEMRA_F(envelope))

TEST(PaeTest, DsseVector) {
  // Strict loading: an unknown key in the vector file fails the test.
  auto v = json::Read<PaeVector>(readFile(std::string(VEMRA_VECTORS_DIR) + "/dsse_pae.json"),
                                 {.refuse_unknown = true});
  ASSERT_TRUE(v.has_value()) << v.error().text();
  // Checks that the file's hex and text forms agree before PAE is judged by them, so a broken
  // vector is not mistaken for an encoding error.
  ASSERT_EQ(HexDecode(v->payload_hex), v->payload_utf8);
  ASSERT_EQ(HexDecode(v->pae_hex), v->pae_utf8);
  const std::string pae = PAE(v->payload_type, v->payload_utf8);
  EXPECT_EQ(pae, v->pae_utf8);
  EXPECT_EQ(static_cast<int64_t>(pae.size()), v->pae_length);
}

// --- DecodeProfileJSON -------------------------------------------------------

struct Part {
  std::string name;
};
VEMRA_JSON_FIELDS(Part, VEMRA_F(name))

struct Profile {
  // One member for each kind of type that the exact-field check tells apart, so a refusal row can
  // aim at a single rule by naming a single key.
  std::string text;
  int64_t count = 0;
  int small = 0;
  bool flag = false;
  std::optional<std::string> ref;
  std::vector<int64_t> list;
  std::map<std::string, std::string> map;
  json::Bytes bytes;
  Part part;
  std::optional<Part> maybe_part;
  json::Raw raw;
  // This member and the two after it have types the check does not support. Only keys present in
  // the input are judged, so a record may declare them and still decode as long as the input
  // leaves them out.
  uint64_t unsigned_count = 0;
  double ratio = 0;
  int16_t narrow = 0;
};
// Member names double as JSON keys, except that `raw` is read from "Raw"; the refusal table uses
// this to show that the member name itself is not accepted.
VEMRA_JSON_FIELDS(Profile, VEMRA_F(text), VEMRA_F(count), VEMRA_F(small), VEMRA_F(flag), VEMRA_F(ref),
                  VEMRA_F(list), VEMRA_F(map), VEMRA_F(bytes), VEMRA_F(part), VEMRA_F(maybe_part),
                  VEMRA_FK(raw, "Raw"), VEMRA_F(unsigned_count), VEMRA_F(ratio), VEMRA_F(narrow))

TEST(DecodeProfileJSONTest, Decodes) {
  Profile p;
  auto st = DecodeProfileJSON(
      R"({"text":"t","count":9007199254740991,"small":7,"flag":true,"ref":"r","list":[1,2],)"
      R"("map":{"k":"v"},"bytes":"aGk=","part":{"name":"n"},"maybe_part":{"name":"m"},"Raw":{"x":[1.5]}})",
      &p);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(p.text, "t");
  // The largest integer the strict reader takes, so it must arrive without loss.
  EXPECT_EQ(p.count, 9007199254740991);
  EXPECT_EQ(p.small, 7);
  EXPECT_TRUE(p.flag);
  EXPECT_EQ(p.ref, "r");
  EXPECT_THAT(p.list, ::testing::ElementsAre(1, 2));
  EXPECT_EQ(p.map.at("k"), "v");
  EXPECT_EQ(p.bytes.data, "hi");
  EXPECT_EQ(p.part.name, "n");
  EXPECT_EQ(p.maybe_part->name, "m");
  // A json::Raw member keeps the source text of its value, and the fraction inside passes because
  // nothing below it is type-checked.
  EXPECT_EQ(p.raw.text, R"({"x":[1.5]})");
}

TEST(DecodeProfileJSONTest, Refuses) {
  // Shows which of the three stages refuses. Example: 4294967296 is 2^32, below 2^53 - 1, so the
  // field check lets it through, and the platform reader then fails to fit it into an int and
  // reports schema.fields.
  const Bad cases[] = {
      {R"({"count":-1})", kErrSchemaInteger, "negative integers are refused"},
      {R"({"count":1.0})", kErrSchemaInteger, "a fraction for an integer"},
      {R"({"count":1e3})", kErrSchemaInteger, "an exponent for an integer"},
      {R"({"count":"5"})", kErrSchemaInteger, "text for an integer"},
      {R"({"count":null})", kErrSchemaInteger, "null for an integer"},
      {R"({"small":4294967296})", kErrSchemaFields, "passes the check, then overflows int"},
      {R"({"text":null})", kErrSchemaString, "null for text"},
      {R"({"text":1})", kErrSchemaString, "a number for text"},
      {R"({"ref":null})", kErrSchemaString, "an optional is judged as its target"},
      {R"({"flag":"true"})", kErrSchemaBool, "text for a bool"},
      {R"({"list":{}})", kErrSchemaArray, "an object for a list"},
      {R"({"list":[1,"x"]})", kErrSchemaInteger, "elements are checked"},
      {R"({"map":[]})", kErrSchemaMap, "an array for a map"},
      {R"({"map":{"k":1}})", kErrSchemaString, "map values are checked"},
      {R"({"bytes":[]})", kErrSchemaBytes, "an array for a byte string"},
      {R"({"bytes":"!!"})", kErrSchemaFields, "bad base64: the platform reader refuses"},
      {R"({"part":[]})", kErrSchemaObject, "an array for a record"},
      {R"({"part":null})", kErrSchemaObject, "null for a record"},
      {R"({"maybe_part":null})", kErrSchemaObject, "null for a reference fails as its target does"},
      {R"({"part":{"Name":"n"}})", kErrSchemaFields, "keys are compared exactly"},
      {R"({"maybe_part":{"other":1}})", kErrSchemaFields, "nested undeclared key"},
      {R"({"TEXT":"t"})", kErrSchemaFields, "an undeclared key at the top"},
      {R"({"raw":1})", kErrSchemaFields, "the declared key is Raw, not raw"},
      {R"({"unsigned_count":1})", kErrSchemaUnsupportedType, "unsigned members"},
      {R"({"ratio":1})", kErrSchemaUnsupportedType, "floating-point members"},
      {R"({"narrow":1})", kErrSchemaUnsupportedType, "narrow integers"},
      {"[]", kErrSchemaObject, "the top value is judged against the record"},
      {R"({"a":1,"a":2})", kErrDuplicate, "the strict reader runs first"},
      {R"({"count":1} x)", kErrTrailing, "the strict reader's trailing rule"},
  };
  for (const Bad& c : cases) {
    // A fresh record for each row, because a failed decode can leave its target partly filled.
    Profile p;
    auto st = DecodeProfileJSON(c.in, &p);
    ASSERT_FALSE(st.has_value()) << c.why;
    EXPECT_TRUE(st.error().Is(c.code)) << c.why << ": got " << st.error().text();
    EXPECT_EQ(st.error().text(), c.code.text) << c.why;
  }
}

TEST(DecodeProfileJSONTest, Target) {
  // T has to be named here, since it cannot be deduced from nullptr. The input itself is valid, so
  // the null target alone causes the error.
  EXPECT_TRUE(DecodeProfileJSON<Profile>("{}", nullptr).error().Is(kErrSchemaTarget));
  std::vector<int64_t> notRecord;
  // "[]" would suit a list, so the refusal comes from the type: only a described record may be the
  // target.
  EXPECT_TRUE(DecodeProfileJSON("[]", &notRecord).error().Is(kErrSchemaTarget));
}

}  // namespace
}  // namespace vemra::training
