/*
 * Exercises JSON writing, reading, parsing and type description by running small records through
 * them and comparing exact bytes, values or error codes. The macros beside each record list its
 * members, and that list drives writing, reading and TypeOf alike. Text goes in through Parse,
 * which builds a Value tree with offsets into its source, or straight into a record through
 * ReadLenient, Read or ReadAsDeclared, which differ in how they treat undeclared keys. The tests
 * share the record types but no state. Expected strings pin key order, escapes and number digits,
 * so a change to the written form shows up here as a failure.
 */
#include "base/json/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace vemra::json {
namespace {

// The smallest record with a renamed key: n travels as "count", so tests that use it also show
// that the key, not the member name, decides matching.
struct Inner {
  std::string name;
  int64_t n = 0;
};
VEMRA_JSON_FIELDS(Inner, VEMRA_F(name), VEMRA_FK(n, "count"))

struct Outer {
  std::string kind;
  std::optional<Inner> inner;
  std::vector<Inner> list;
  // Three states matter here: absent is written as null, present but empty as [], and present with
  // items as a list.
  std::optional<std::vector<std::string>> maybe;
  std::map<std::string, int> map;
  std::optional<std::map<std::string, std::string>> maybe_map;
  // Holds JSON text that is placed in the output as a value, not as a quoted string. It must
  // parse, or the record cannot be written strictly.
  Raw raw;
  // Arbitrary bytes, written as padded base64 text, so NUL and invalid UTF-8 survive.
  Bytes bytes;
  std::optional<Bytes> maybe_bytes;
  bool flag = false;
  double ratio = 0;
  uint64_t big = 0;
  std::array<uint8_t, 3> fixed{};
  // Takes a value of whatever kind as a tree; a default one is written as null.
  Value any;
};
// The order of this list is the order of keys in the output, which RecordForm compares as one
// string. Moving an entry changes the written bytes.
VEMRA_JSON_FIELDS(Outer, VEMRA_F(kind), VEMRA_F(inner), VEMRA_F(list), VEMRA_F(maybe), VEMRA_F(map),
                  VEMRA_F(maybe_map), VEMRA_F(raw), VEMRA_F(bytes), VEMRA_F(maybe_bytes), VEMRA_F(flag),
                  VEMRA_F(ratio), VEMRA_F(big), VEMRA_F(fixed), VEMRA_FK(any, "Any"))

// A record that nests itself through a list.
struct Tree {
  std::string label;
  // A vector of the still incomplete Tree is legal here, and it makes the type description refer
  // back to itself.
  std::vector<Tree> children;
};
VEMRA_JSON_FIELDS(Tree, VEMRA_F(label), VEMRA_F(children))

// Every text and key of a tree is zeroed, at any depth, its sizes and shape
// kept.
TEST(WipeTest, ZeroesEveryTextAndKey) {
  // The input mixes texts, a number, keys, nested lists and literals, so the walk has to pass
  // through both items and members to reach everything.
  auto tree = Parse(R"({"pwd":"hunter2","n":12,"list":[{"k":"v"},"s",[true,null]]})");
  ASSERT_TRUE(tree.has_value());
  Wipe(*tree);
  // Counting the bytes guards against a vacuous pass: if Wipe had emptied the strings, the
  // comparisons below would still succeed on empty text.
  size_t texts = 0;
  // A std::function is used because the lambda calls itself by name for nested values.
  std::function<void(const Value&)> check = [&](const Value& v) {
    texts += v.text.size();
    EXPECT_EQ(v.text, std::string(v.text.size(), '\0'));
    for (const Value& item : v.items) check(item);
    for (const Member& m : v.members) {
      texts += m.key.size();
      EXPECT_EQ(m.key, std::string(m.key.size(), '\0'));
      check(m.value);
    }
  };
  check(*tree);
  // The sum is 3+7 for pwd, 1+2 for n, 4 for list, 1+1 for k and v and 1 for s, 20 in total. The
  // digits of 12 count because a number keeps its text; true and null add nothing.
  EXPECT_EQ(texts, std::string("pwdhunter2n12listkvs").size());
}

TEST(WriteTest, RecordForm) {
  Outer o;
  o.kind = "k";
  o.list.push_back({"x", -3});
  // Inserted in the order z, a but written a, z, since std::map iterates by sorted key.
  o.map["z"] = 1;
  o.map["a"] = 2;
  // The spaces in this raw text are gone from the expected output: raw JSON is compacted on its
  // way out, not copied as it stands.
  o.raw.text = "{ \"k\" : [1, 2] }";
  o.bytes.data = "hi";
  o.ratio = 1.5e-7;
  // This is the largest uint64_t, 2^64-1. Passing it through a double would round it to 2^64, so
  // the exact digits show that integers keep their own path.
  o.big = 18446744073709551615u;
  o.fixed = {1, 2, 3};
  EXPECT_EQ(Write(o),
            R"({"kind":"k","inner":null,"list":[{"name":"x","count":-3}],"maybe":null,"map":{"a":2,"z":1},)"
            R"("maybe_map":null,"raw":{"k":[1,2]},"bytes":"aGk=","maybe_bytes":null,"flag":false,)"
            R"("ratio":1.5e-7,"big":18446744073709551615,"fixed":[1,2,3],"Any":null})");
}

TEST(WriteTest, AbsentAndEmptyDiffer) {
  // The bytes are hashed: null and [] / {} must stay apart.
  Outer o;
  o.maybe = std::vector<std::string>{};
  o.maybe_map = std::map<std::string, std::string>{};
  o.maybe_bytes = Bytes{};
  // A present record with default members is still written in full, while an absent one would give
  // null.
  o.inner = Inner{};
  std::string w = Write(o);
  EXPECT_THAT(w, ::testing::HasSubstr(R"("inner":{"name":"","count":0})"));
  EXPECT_THAT(w, ::testing::HasSubstr(R"("list":[])"));
  EXPECT_THAT(w, ::testing::HasSubstr(R"("maybe":[])"));
  EXPECT_THAT(w, ::testing::HasSubstr(R"("map":{})"));
  EXPECT_THAT(w, ::testing::HasSubstr(R"("maybe_map":{})"));
  EXPECT_THAT(w, ::testing::HasSubstr(R"("bytes":"")"));
  EXPECT_THAT(w, ::testing::HasSubstr(R"("maybe_bytes":"")"));
  // The raw member was never set, and empty raw text is written as null because nothing at all
  // would leave the output invalid.
  EXPECT_THAT(w, ::testing::HasSubstr(R"("raw":null)"));
}

// Each member uses the variant that leaves empty values out: empty text, false, 0, an empty list,
// an absent optional and empty raw text all vanish from the output.
struct Sparse {
  std::string id = {};
  std::string note = {};
  bool flag = false;
  int64_t n = 0;
  std::vector<std::string> list = {};
  std::optional<std::string> maybe = {};
  Raw raw = {};
};
VEMRA_JSON_FIELDS(Sparse, VEMRA_FE(id), VEMRA_FE(note), VEMRA_FE(flag), VEMRA_FE(n), VEMRA_FE(list),
                  VEMRA_FE(maybe), VEMRA_FE(raw))

TEST(WriteTest, EmptyMembersLeftOut) {
  EXPECT_EQ(Write(Sparse{}), "{}");
  // maybe holds an empty string but is present, so it is written; for an optional, presence counts
  // and not the content. note, in contrast, needs text to appear.
  Sparse s{.note = "x", .n = -1, .maybe = "", .raw = {"[1]"}};
  EXPECT_EQ(Write(s), R"({"note":"x","n":-1,"maybe":"","raw":[1]})");  // the first member left out too
  // Assigning a whole new Sparse resets the members not named, so note, n, maybe and raw from the
  // step above are left out again.
  s = {.id = "a", .flag = true, .list = {"b"}};
  EXPECT_EQ(Write(s), R"({"id":"a","flag":true,"list":["b"]})");
  // Reading is not changed by it.
  auto back = ReadLenient<Sparse>(R"({"id":"a","n":0,"list":[]})");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->id, "a");
}

TEST(WriteTest, StandardEscapes) {
  // why is printed on failure, since the strings themselves are hard to tell apart in a log.
  struct Case {
    std::string in, out, why;
  };
  const Case cases[] = {
      {"plain", R"("plain")", "nothing to escape"},
      {"\"\\", R"("\"\\")", "quote and backslash"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")", "the short escapes"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")", "other controls, lower-case hex"},
      {"<>&", R"("\u003c\u003e\u0026")", "HTML characters"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")", "line and paragraph separators"},
      {"\x7f/'", "\"\x7f/'\"", "DEL, solidus and apostrophe stay"},
      {"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\"", "valid UTF-8 as its bytes"},
      {"a\xffz", R"("a\ufffdz")", "an invalid byte"},
      {"\xe2\x82", R"("\ufffd\ufffd")", "a truncated sequence: one replacement per byte"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", "an encoded surrogate"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\"", "a real U+FFFD stays raw"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Write(c.in), c.out) << c.why;
  }
  // Map keys take the same escapes.
  std::map<std::string, int> m{{"<k>", 1}};
  EXPECT_EQ(Write(m), R"({"\u003ck\u003e":1})");
}

TEST(WriteTest, CanonicalEscapeMode) {
  std::string out;
  // The eight bytes are <, the three of U+2028, DEL, 0x01, newline and 0xFF. In this mode the
  // first three characters stay raw, and only the controls and the invalid byte are escaped.
  AppendString(out, std::string("<\xe2\x80\xa8\x7f\x01\n\xff", 8), Escape::kCanonical);
  EXPECT_EQ(out, "\"<\xe2\x80\xa8\x7f\\u0001\\n\\ufffd\"");
}

// The writer takes plain text eight bytes at a time: every escape must
// come out the same wherever it falls in a word.
TEST(WriteTest, EscapesDoNotDependOnWhereTheyFall) {
  // None of these begins with a UTF-8 continuation byte, and neither do the fillers, so a
  // truncated sequence such as E2 82 is never completed by what follows it.
  const std::string specials[] = {"\"", "\\", "\n", std::string("\0", 1), "\x1f", "<", "&",
                                  "\xc3\xa9", "\xe2\x80\xa8", "\xff", "\xe2\x82", "\x7f"};
  for (Escape mode : {Escape::kStandard, Escape::kCanonical}) {
    for (const std::string& special : specials) {
      std::string alone;
      AppendString(alone, special, mode);
      // The escape of the special alone, with its two quotes cut off, serves as the reference for
      // each placement below.
      const std::string inner = alone.substr(1, alone.size() - 2);
      // Runs of 0 to 9 plain bytes go past one eight-byte word, so the first special meets each
      // offset within a word. The second one is reached after a varying tail, including directly
      // behind the first when after is 0.
      for (size_t before = 0; before < 10; ++before) {
        for (size_t after = 0; after < 10; ++after) {
          const std::string pre(before, 'a'), post(after, 'z');
          std::string got;
          AppendString(got, pre + special + post + special, mode);
          EXPECT_EQ(got, "\"" + pre + inner + post + inner + "\"") << before << " " << after;
        }
      }
    }
  }
}

TEST(WriteTest, Doubles) {
  struct Case {
    double x;
    std::string out;
  };
  // Plain decimals are used from 1e-6 up to below 1e21 and an exponent outside that range, which
  // the pairs 1e20/1e21 and 1e-6/1e-7 pin from both sides. Negative zero loses its sign.
  // 9007199254740993 is 2^53+1, which a double cannot hold, so the literal is already
  // 9007199254740992 before it is written.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {1.0, "1"},
      {-1.5, "-1.5"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {123.45, "123.45"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.1 + 0.2, "0.30000000000000004"},
      {9007199254740993.0, "9007199254740992"},
      {123456789012345680000.0, "123456789012345680000"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendDouble(out, c.x);
    EXPECT_EQ(out, c.out) << c.out;
  }
}

// Widened to double first, 0.1f would come out as 0.10000000149011612, so the float type has to
// reach the digit printing.
TEST(WriteTest, Floats) {
  // A float is written with its own shortest digits, as Go writes float32.
  EXPECT_EQ(Write(0.1f), "0.1");
  EXPECT_EQ(Write(1e21f), "1e+21");
  EXPECT_EQ(Write(std::vector<float>{16777216.0f, -0.0f}), "[16777216,0]");
}

// With no declared fields, each key in the input is unknown, so reading {"x":1} succeeds or fails
// on refuse_unknown alone.
struct Empty {};
VEMRA_JSON_FIELDS(Empty)

TEST(WriteTest, EmptyRecord) {
  EXPECT_EQ(Write(Empty{}), "{}");
  EXPECT_TRUE(ReadLenient<Empty>(R"({"x":1})").has_value());
  EXPECT_TRUE(Read<Empty>(R"({"x":1})", {.refuse_unknown = true}).error().Is(kErrUnknownField));
}

TEST(WriteTest, UnwritableValues) {
  Outer o;
  o.ratio = std::numeric_limits<double>::quiet_NaN();
  // TryWrite reports the value it cannot express, whereas Write puts null in its place and carries
  // on. Callers that must not lose data silently need the former.
  EXPECT_TRUE(TryWrite(o).error().Is(kErrUnsupportedValue));
  EXPECT_THAT(Write(o), ::testing::HasSubstr(R"("ratio":null)"));
  o.ratio = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(TryWrite(o).error().Is(kErrUnsupportedValue));
  // ratio goes back to a writable number first, so that the error checked next can come only from
  // the raw text.
  o.ratio = 0;
  o.raw.text = "{oops";
  EXPECT_TRUE(TryWrite(o).error().Is(kErrInvalidRaw));
  EXPECT_THAT(Write(o), ::testing::HasSubstr(R"("raw":null)"));
}

// Appending into reserved room writes the compact form in place, never
// reallocating (so a secret text leaves no stale copy behind).
TEST(WriteTest, AppendWriteStaysInReservedRoom) {
  Inner in{"a<b", 7};
  const std::string want = Write(in);
  std::string out = "prefix:";
  out.reserve(out.size() + want.size());
  // Taken after reserve, which may itself move the buffer. An unchanged pointer at the end then
  // proves that the append did not reallocate.
  const char* before = out.data();
  ASSERT_TRUE(AppendWrite(&out, in));
  EXPECT_EQ(out, "prefix:" + want);
  EXPECT_EQ(out.data(), before);
  Outer o;
  o.ratio = std::numeric_limits<double>::quiet_NaN();
  std::string bad;
  EXPECT_TRUE(AppendWrite(&bad, o).error().Is(kErrUnsupportedValue));
}

TEST(WriteTest, Indent) {
  // Covers a leaf, a nested child and empty lists. An empty list stays as [] on one line, while a
  // filled one puts each item on its own line, two spaces deeper per level.
  Tree t{"root", {{"a", {}}, {"b", {{"c", {}}}}}};
  EXPECT_EQ(Write(t, {.indent = true, .trailing_newline = true}),
            "{\n"
            "  \"label\": \"root\",\n"
            "  \"children\": [\n"
            "    {\n"
            "      \"label\": \"a\",\n"
            "      \"children\": []\n"
            "    },\n"
            "    {\n"
            "      \"label\": \"b\",\n"
            "      \"children\": [\n"
            "        {\n"
            "          \"label\": \"c\",\n"
            "          \"children\": []\n"
            "        }\n"
            "      ]\n"
            "    }\n"
            "  ]\n"
            "}\n");
  // Brackets, commas and colons inside strings are not layout.
  EXPECT_EQ(Indent(R"({"a":"[,:{\"}"})"), "{\n  \"a\": \"[,:{\\\"}\"\n}");
}

TEST(ReadTest, RoundTrip) {
  // Members are given values that are easy to damage on the way: characters that get escaped, a
  // NUL and an invalid byte, the uint64_t maximum, and a present but empty optional.
  Outer o;
  o.kind = "a<b\xe2\x80\xa8";
  o.inner = Inner{"i", 9};
  o.list = {{"x", -3}, {"y", 4}};
  o.maybe = std::vector<std::string>{};
  o.map = {{"a", 1}};
  // Already in compact form, because the writer compacts raw text and the comparison below is on
  // the exact string.
  o.raw.text = R"({"k":[1,2]})";
  o.bytes.data = std::string("\0\xff", 2);
  o.flag = true;
  o.ratio = 0.1;
  o.big = 18446744073709551615u;
  o.fixed = {7, 8, 9};
  o.any = *Parse(R"({"z":[1.50,"x"]})");
  auto back = ReadLenient<Outer>(Write(o));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->kind, o.kind);
  EXPECT_EQ(back->inner->n, 9);
  EXPECT_EQ(back->list[1].name, "y");
  ASSERT_TRUE(back->maybe.has_value());
  EXPECT_TRUE(back->maybe->empty());
  // Never set, so it was written as null, and null reads back as absent rather than as an empty
  // map.
  EXPECT_FALSE(back->maybe_map.has_value());
  EXPECT_EQ(back->raw.text, o.raw.text);
  EXPECT_EQ(back->bytes, o.bytes);
  EXPECT_TRUE(back->flag);
  // Exact equality is right here: the shortest digits written for a double parse back to the same
  // double.
  EXPECT_EQ(back->ratio, 0.1);
  EXPECT_EQ(back->big, o.big);
  EXPECT_EQ(back->fixed, o.fixed);
  // The number comes back as 1.50 and not 1.5, since a Value carries the digits as text.
  EXPECT_EQ(WriteValue(back->any), R"({"z":[1.50,"x"]})");
  // Writing the copy again compares the members not checked one by one above.
  EXPECT_EQ(Write(*back), Write(o));

  Tree t{"root", {{"a", {}}, {"b", {{"c", {}}}}}};
  auto tb = ReadLenient<Tree>(Write(t));
  ASSERT_TRUE(tb.has_value());
  EXPECT_EQ(tb->children[1].children[0].label, "c");
}

TEST(ReadTest, LenientKeys) {
  // Exact match first, then case-insensitive; undeclared keys ignored; the
  // last of two equal keys wins.
  auto r = ReadLenient<Inner>(R"({"NAME":"a","Count":1,"other":[1,{"x":2}],"count":2,"name":"b"})");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // The field is set twice, first to a through NAME and then to b through name. Likewise n is 1
  // and then 2, and the nested value under other is passed over whole.
  EXPECT_EQ(r->name, "b");
  EXPECT_EQ(r->n, 2);
  r = ReadLenient<Inner>(R"({"name":"exact","NAME":"folded"})");
  EXPECT_EQ(r->name, "folded");  // both match the one field; the later wins
  EXPECT_TRUE(Read<Inner>(R"({"name":"a","x":1})", {.refuse_unknown = true}).error().Is(kErrUnknownField));
  // Refusing unknown keys does not make matching stricter: Name still finds name.
  EXPECT_TRUE(Read<Inner>(R"({"Name":"a"})", {.refuse_unknown = true}).has_value());
}

TEST(ReadTest, FoldEqual) {
  EXPECT_TRUE(FoldEqual("upload_id", "UPLOAD_ID"));
  // Folding works on characters, not bytes: the two forms of é differ in their second byte, A9
  // against 89.
  EXPECT_TRUE(FoldEqual("\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89"));  // été / ÉTÉ
  EXPECT_TRUE(FoldEqual("\xcf\x83", "\xcf\x82"));  // σ / ς fold together
  // One byte matches three here, so comparing byte lengths up front would give a wrong answer.
  EXPECT_TRUE(FoldEqual("k", "\xe2\x84\xaa"));      // k / KELVIN SIGN, as Go folds
  EXPECT_FALSE(FoldEqual("ab", "abc"));
  EXPECT_FALSE(FoldEqual("a_", "a-"));
}

TEST(ReadTest, Nulls) {
  // null leaves a plain value as it was and clears references and lists.
  Outer o;
  o.kind = "keep";
  o.flag = true;
  o.inner = Inner{};
  o.list = {{"x", 1}};
  o.maybe = std::vector<std::string>{"a"};
  auto tree = Parse(R"({"kind":null,"flag":null,"inner":null,"list":null,"maybe":null,"raw":null})");
  ASSERT_TRUE(tree.has_value());
  // Fill gets the same text the tree was parsed from, since the tree's offsets point into it. It
  // writes over an existing record, which is how members can keep their earlier values.
  ASSERT_TRUE(Fill(*tree, R"({"kind":null,"flag":null,"inner":null,"list":null,"maybe":null,"raw":null})", &o));
  EXPECT_EQ(o.kind, "keep");
  EXPECT_TRUE(o.flag);
  EXPECT_FALSE(o.inner.has_value());
  EXPECT_TRUE(o.list.empty());
  EXPECT_FALSE(o.maybe.has_value());
  // A raw member is not cleared: null is itself JSON, so its text is stored.
  EXPECT_EQ(o.raw.text, "null");
}

TEST(ReadTest, Refusals) {
  struct Case {
    std::string in;
    // A reference to the library's own error constant, which outlives this table.
    const ErrorCode& code;
    std::string why;
  };
  // kErrKind means the wrong sort of JSON value, kErrRange a number that the target cannot hold.
  // So 1e3 is refused for an int although its value is whole, 2147483648 is 2^31, one past int,
  // and 18446744073709551616 is 2^64. The 1001 brackets are also unterminated, but the depth limit
  // is hit before the end of input.
  const Case cases[] = {
      {R"({"kind":1})", kErrKind, "a number for text"},
      {R"({"flag":"true"})", kErrKind, "text for a bool"},
      {R"({"list":{}})", kErrKind, "an object for a list"},
      {R"({"inner":[]})", kErrKind, "an array for a record"},
      {R"({"map":{"a":1.5}})", kErrRange, "a fraction for an int"},
      {R"({"map":{"a":1e3}})", kErrRange, "an exponent for an int"},
      {R"({"map":{"a":2147483648}})", kErrRange, "beyond int"},
      {R"({"big":-1})", kErrRange, "negative for unsigned"},
      {R"({"big":18446744073709551616})", kErrRange, "beyond uint64"},
      {R"({"fixed":[256]})", kErrRange, "beyond uint8"},
      {R"({"ratio":1e400})", kErrRange, "double overflow"},
      {R"({"bytes":"aGk"})", kErrBase64, "unpadded base64"},
      {R"({"bytes":1})", kErrKind, "a number for bytes"},
      {R"({"kind":"x")", kErrSyntax, "unexpected end"},
      {R"({"kind":"x"} {})", kErrSyntax, "a second value"},
      {"", kErrSyntax, "empty input"},
      {"[01]", kErrSyntax, "leading zero"},
      {R"(["\x"])", kErrSyntax, "bad escape"},
      {std::string(1001, '['), kErrTooDeep, "nesting limit"},
  };
  for (const Case& c : cases) {
    auto r = ReadLenient<Outer>(c.in);
    ASSERT_FALSE(r.has_value()) << c.why;
    EXPECT_TRUE(r.error().Is(c.code)) << c.why << ": got " << r.error().text();
  }
  // Reading into a bare value type works too.
  EXPECT_EQ(*ReadLenient<std::vector<int>>("[1, 2]"), (std::vector<int>{1, 2}));
  // Underflow is not an error: 1e-400 rounds to zero, while 1e400 in the table above is refused.
  EXPECT_EQ(*ReadLenient<double>("1e-400"), 0.0);
}

TEST(ParseTest, Tree) {
  const std::string in = " {\"a\": [1.50, -0, \"x\\u00e9\\ud83d\"], \"a\": {\"b\": null}, \"c\": true}\n";
  auto v = Parse(in);
  ASSERT_TRUE(v.has_value()) << v.error().text();
  ASSERT_EQ(v->kind, Value::Kind::kObject);
  ASSERT_EQ(v->members.size(), 3u);  // duplicates kept, in order
  const Value& a = v->members[0].value;
  EXPECT_EQ(a.items[0].text, "1.50");  // number text kept
  EXPECT_EQ(a.items[1].text, "-0");
  EXPECT_EQ(a.items[2].text, "x\xc3\xa9\xef\xbf\xbd");  // lone surrogate as U+FFFD
  // begin and end delimit the value without surrounding blanks. Here the array runs from offset 7
  // up to, not including, 34, and the slice shows the source spelling while text holds the decoded
  // one.
  EXPECT_EQ(in.substr(a.begin, a.end - a.begin), R"([1.50, -0, "x\u00e9\ud83d"])");
  EXPECT_EQ(WriteValue(*v), R"({"a":[1.50,-0,"xé�"],"a":{"b":null},"c":true})");
  // Invalid UTF-8 inside a string is replaced, as Go's reader does.
  EXPECT_EQ(Parse("\"a\xff\"")->text, "a\xef\xbf\xbd");
}

TEST(ParseTest, ValueLimit) {
  // {"a":[1,2]} is five values: the object, the name, the array, two numbers.
  const std::string in = R"({"a":[1,2]})";
  // The limit is inclusive: five values pass with max_values 5 and fail with 4.
  EXPECT_TRUE(Parse(in, ParseLimits{.max_values = 5}).has_value());
  auto over = Parse(in, ParseLimits{.max_values = 4});
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().Is(kErrTooMany));
  // Member names count: an object with one member is three values.
  EXPECT_FALSE(Parse(R"({"a":1})", ParseLimits{.max_values = 2}).has_value());
  EXPECT_TRUE(Parse(R"({"a":1})", ParseLimits{.max_values = 3}).has_value());
  // Syntax is still checked first where it fails first.
  EXPECT_TRUE(Parse("[1,", ParseLimits{.max_values = 100}).error().Is(kErrSyntax));
}

TEST(ParseTest, Stream) {
  const std::string in = "{\"a\":1}\n[2] 3\n";
  std::string_view rest = in;
  std::vector<std::string> seen;
  while (true) {
    size_t used = 0;
    auto v = ParseFirst(rest, &used);
    // After the third value only a newline is left, which holds no value, so ParseFirst fails and
    // the loop ends.
    if (!v) break;
    // The offsets are relative to rest, so the slice has to be taken before the consumed prefix is
    // removed.
    seen.push_back(std::string(rest.substr(v->begin, v->end - v->begin)));
    rest.remove_prefix(used);
  }
  EXPECT_THAT(seen, ::testing::ElementsAre(R"({"a":1})", "[2]", "3"));
}

TEST(ParseTest, ReadString) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;
    size_t end;
  };
  // end is the offset just past the closing quote: "a\"b" takes 6 characters and the rest is left
  // alone. The surrogate pair joins into one four-byte character, and its literal is 2 quotes plus
  // 3 escapes of 6, so 20.
  const Case cases[] = {
      {R"("a\"b" rest)", true, "a\"b", 6},
      {R"("\u00e9\ud83d\ude00")", true, "\xc3\xa9\xf0\x9f\x98\x80", 20},
      {R"("\udc00")", true, "\xef\xbf\xbd", 8},  // lone low surrogate
      {"\"\t\"", false, "", 0},                // raw control character
      {R"("\q")", false, "", 0},                 // bad escape
      {R"("abc)", false, "", 0},                 // unterminated
      {"x", false, "", 0},                       // not a literal
  };
  for (const Case& c : cases) {
    size_t pos = 0;
    std::string out;
    EXPECT_EQ(ReadString(c.in, &pos, &out), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(out, c.out) << c.in;
      EXPECT_EQ(pos, c.end) << c.in;
    } else {
      // A failed read leaves the position where it was, so the caller can still report or retry
      // from there.
      EXPECT_EQ(pos, 0u) << c.in;
    }
  }
}

TEST(CompactTest, Reprint) {
  EXPECT_EQ(*Compact(" { \"a\" : [ 1 , 2.50 ] ,\n \"b\" : \"<x & y> \\u003c \xe2\x80\xa8 \\\" \" } "),
            R"({"a":[1,2.50],"b":"\u003cx \u0026 y\u003e \u003c \u2028 \" "})");
  EXPECT_TRUE(Compact("{").error().Is(kErrSyntax));
  EXPECT_TRUE(Compact("").error().Is(kErrSyntax));
  EXPECT_TRUE(Compact("1 2").error().Is(kErrSyntax));
}

TEST(TypeInfoTest, Kinds) {
  EXPECT_EQ(TypeOf<std::string>().kind, TypeKind::kString);
  EXPECT_EQ(TypeOf<int>().kind, TypeKind::kSigned);
  EXPECT_EQ(TypeOf<int64_t>().kind, TypeKind::kSigned);
  EXPECT_EQ(TypeOf<int16_t>().kind, TypeKind::kNarrowSigned);
  EXPECT_EQ(TypeOf<uint32_t>().kind, TypeKind::kUnsigned);
  EXPECT_EQ(TypeOf<double>().kind, TypeKind::kFloat);
  EXPECT_EQ(TypeOf<std::optional<std::string>>().kind, TypeKind::kReference);
  // Comparing addresses works because TypeOf hands out one description object per type.
  EXPECT_EQ(&TypeOf<std::optional<std::string>>().elem(), &TypeOf<std::string>());
  // An optional around a list, map or bytes takes the kind of its content, unlike an optional
  // string, which is a reference with an element type.
  EXPECT_EQ(TypeOf<std::optional<std::vector<int>>>().kind, TypeKind::kList);
  EXPECT_EQ((TypeOf<std::optional<std::map<std::string, int>>>().kind), TypeKind::kMap);
  EXPECT_EQ(TypeOf<std::optional<Bytes>>().kind, TypeKind::kBytes);
  EXPECT_EQ(TypeOf<Raw>().kind, TypeKind::kRaw);
  EXPECT_EQ(TypeOf<Value>().kind, TypeKind::kAny);
  const TypeInfo& inner = TypeOf<Inner>();
  ASSERT_EQ(inner.kind, TypeKind::kRecord);
  ASSERT_EQ(inner.fields.size(), 2u);
  EXPECT_EQ(inner.fields[1].key, "count");
  EXPECT_EQ(&inner.fields[1].type(), &TypeOf<int64_t>());
  const TypeInfo& tree = TypeOf<Tree>();
  // The element of children is the very object the walk started from, so code that follows types
  // downwards must not expect to reach an end.
  EXPECT_EQ(&tree.fields[1].type().elem(), &tree);  // self-nesting resolves
}


// The keys are integers in memory, but JSON object keys are text, so they are converted both ways.
struct Sizes {
  std::map<int64_t, int64_t> ClassSizes;
};
VEMRA_JSON_FIELDS(Sizes, VEMRA_F(ClassSizes))

TEST(IntKeyMapTest, KeysSortAsText) {
  // Go writes integer map keys as their decimal text and sorts that text.
  Sizes s{{{9, 1}, {10, 2}, {-3, 4}, {100, 5}}};
  EXPECT_EQ(Write(s), R"({"ClassSizes":{"-3":4,"10":2,"100":5,"9":1}})");
  auto back = Read<Sizes>(Write(s));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->ClassSizes, s.ClassSizes);
  EXPECT_EQ(Write(Sizes{}), R"({"ClassSizes":{}})");
}

TEST(IntKeyMapTest, BadKeysRefused) {
  struct Case {
    std::string input;
    const ErrorCode* error;
    const char* why;
  } cases[] = {
      {R"({"ClassSizes":{"x":1}})", &kErrKind, "not a number"},
      {R"({"ClassSizes":{"1.5":1}})", &kErrKind, "a fraction is no integer key"},
      {R"({"ClassSizes":{"":1}})", &kErrKind, "empty key"},
      {R"({"ClassSizes":{"-":1}})", &kErrKind, "a sign alone"},
      {R"({"ClassSizes":{"99999999999999999999":1}})", &kErrRange, "beyond 64 bits"},
  };
  for (const Case& c : cases) {
    auto r = Read<Sizes>(c.input);
    ASSERT_FALSE(r.has_value()) << c.why;
    EXPECT_TRUE(r.error().Is(*c.error)) << c.why;
  }
  // A leading plus is accepted in a key, although JSON's number grammar does not allow it for a
  // value.
  auto plus = Read<Sizes>(R"({"ClassSizes":{"+7":1}})");
  ASSERT_TRUE(plus.has_value());
  EXPECT_EQ(plus->ClassSizes.at(7), 1);
}

// Has the same members as StrictInput and declares no policy, so the two differ only in how
// ReadAsDeclared treats them.
struct TolerantInput {
  std::string id;
  Inner inner;
};
VEMRA_JSON_FIELDS(TolerantInput, VEMRA_F(id), VEMRA_F(inner))

struct StrictInput {
  std::string id;
  Inner inner;
};
VEMRA_JSON_FIELDS(StrictInput, VEMRA_F(id), VEMRA_F(inner))
VEMRA_JSON_POLICY(StrictInput, Policy::kStrict)

TEST(ReadPolicyTest, DeclaredPolicyDecides) {
  // Keys match without regard to case under both policies; only the strict
  // one refuses a key the record does not declare, also in a nested record.
  const std::string cased = R"({"ID":"a","Inner":{"Name":"n","COUNT":2}})";
  auto t = ReadAsDeclared<TolerantInput>(cased);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->id, "a");
  EXPECT_EQ(t->inner.n, 2);
  auto s = ReadAsDeclared<StrictInput>(cased);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->inner.name, "n");

  // The undeclared key sits inside inner, whose own type declares no policy, so the refusal shows
  // that the outer record's policy reaches down.
  const std::string extra = R"({"id":"a","inner":{"name":"n","count":1,"more":true}})";
  EXPECT_TRUE(ReadAsDeclared<TolerantInput>(extra).has_value());
  auto refused = ReadAsDeclared<StrictInput>(extra);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(kErrUnknownField));
}

}  // namespace
}  // namespace vemra::json
