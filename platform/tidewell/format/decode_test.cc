/*
 * Drives Decode and Canonical with small local records and with the system's own, and compares
 * results and error codes. Many inputs break two rules at once, because the order of the checks is
 * part of what is tested: size limit, strict reader, float rule, target, field rules, the read
 * into the record, then list caps. Limits and caps are tried on both sides of their boundary. The
 * canonical tests fill a record in memory, compare the exact bytes, and then break one field at a
 * time.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "platform/tidewell/format/format.h"

namespace vemra::format {
namespace {

struct Item {
  std::string name;
};
VEMRA_JSON_FIELDS(Item, VEMRA_F(name))

struct Doc {
  std::string upload_id;
  int64_t count = 0;
  int small = 0;
  bool ok = false;
  std::optional<std::string> note;
  std::vector<Item> items;
  std::map<std::string, std::string> labels;
  std::optional<Item> extra;
  json::Raw predicate;
  json::Bytes blob;
  // The strict decoder refuses any value for size and ratio, so documents that should decode leave
  // both out. They still appear in the canonical form, which can print them.
  uint64_t size = 0;
  double ratio = 0;
};
VEMRA_JSON_FIELDS(Doc, VEMRA_F(upload_id), VEMRA_F(count), VEMRA_F(small), VEMRA_F(ok), VEMRA_F(note),
                  VEMRA_F(items), VEMRA_F(labels), VEMRA_F(extra), VEMRA_F(predicate), VEMRA_F(blob),
                  VEMRA_F(size), VEMRA_F(ratio))

// A record with its own size limit and list cap, as the key file and the
// catalog declare theirs.
inline constexpr ErrorCode kErrTooMany{"tidewell: invalid item count"};
// Small exists to show that a record can replace the default size limit and add a cap, through the
// two functions declared for it below.
struct Small {
  std::vector<Item> items;
  std::string pad;
};
VEMRA_JSON_FIELDS(Small, VEMRA_F(items), VEMRA_F(pad))
[[maybe_unused]] constexpr size_t VemraDecodeLimit(const Small*) { return 4096; }
// Works on the filled record, so it counts decoded elements: two items pass and a third is
// refused.
Status VemraDecodeCaps(const Small& s) {
  if (s.items.size() > 2) return Fail(kErrTooMany);
  return Ok();
}

// Builds a text of exactly total bytes by filling the middle with letters. For 4096 with an 8-byte
// prefix and a 2-byte suffix that is 4086 letters. total must be at least the two lengths
// together, or the unsigned subtraction wraps.
std::string padded(size_t total, std::string_view prefix, std::string_view suffix) {
  return std::string(prefix) + std::string(total - prefix.size() - suffix.size(), 'a') + std::string(suffix);
}

TEST(DecodeTest, Decodes) {
  Doc d;
  // One document covers the accepted edge forms: the smallest int, null for an optional and for a
  // map, and the empty list, which is the one non-null value a byte string takes.
  auto st = Decode(R"({"upload_id":"u","count":-5,"small":-2147483648,"ok":true,"note":null,)"
                   R"("items":[{"name":"a"}],"labels":null,"extra":{"name":"x"},"predicate":{"k":[1,-2]},)"
                   R"("blob":[]})",
                   &d);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(d.upload_id, "u");
  EXPECT_EQ(d.count, -5);
  EXPECT_EQ(d.small, std::numeric_limits<int>::min());
  EXPECT_TRUE(d.ok);
  EXPECT_FALSE(d.note.has_value());
  ASSERT_EQ(d.items.size(), 1u);
  EXPECT_EQ(d.extra->name, "x");
  EXPECT_EQ(d.predicate.text, R"({"k":[1,-2]})");

  // Missing fields keep their zero values; the safe range's ends pass.
  Doc e;
  ASSERT_TRUE(Decode(R"({"count":-9007199254740991})", &e));
  EXPECT_EQ(e.count, -9007199254740991);
  EXPECT_TRUE(e.upload_id.empty());
}

struct Bad {
  std::string in;
  // Held by reference, so each row must name an error constant that outlives the table.
  const ErrorCode& code;
  std::string why;
};

TEST(DecodeTest, Refuses) {
  const Bad cases[] = {
      {R"({"count":1,"count":1.5})", training::kErrDuplicate, "strict reader (step 2) before the float rule"},
      {R"({"upload_id":"u")", training::kErrSyntax, "the strict reader's codes pass unchanged"},
      {R"({"count":1.0})", kErrInvalidFloat, "a fraction"},
      {R"({"count":1e3})", kErrInvalidFloat, "an exponent"},
      {R"({"count":2E0})", kErrInvalidFloat, "an upper-case exponent"},
      {R"({"predicate":{"x":[1,{"y":0.5}]}})", kErrInvalidFloat, "inside a raw member too"},
      {R"({"undeclared":1.5})", kErrInvalidFloat, "the float rule runs before the field rules"},
      {R"({"count":"5"})", kErrInvalidInteger, "text for an integer"},
      {R"({"count":null})", kErrInvalidInteger, "null for an integer"},
      {R"({"ok":1})", kErrInvalidBool, "a number for a bool"},
      {R"({"upload_id":null})", kErrInvalidString, "null for text"},
      {R"({"note":5})", kErrInvalidString, "a reference is judged as its target"},
      {R"({"items":{}})", kErrInvalidArray, "an object for a list"},
      {R"({"items":[1]})", kErrInvalidObject, "list elements are judged"},
      {R"({"labels":[]})", kErrInvalidMap, "an array for a map"},
      {R"({"labels":{"a":1}})", kErrInvalidString, "map values are judged"},
      {R"({"extra":"x"})", kErrInvalidObject, "text for a record"},
      {R"({"blob":"aGk="})", kErrInvalidArray, "a byte string is a list"},
      {R"({"blob":[1]})", kErrInvalidType, "of 8-bit numbers, which nothing passes"},
      {R"({"size":1})", kErrInvalidType, "unsigned members"},
      {R"({"ratio":1})", kErrInvalidType, "floating-point members"},
      {"[]", kErrInvalidObject, "the top value is judged against the record"},
      {R"({"small":2147483648})", json::kErrRange, "step 7's reader error for an int overflow, as it is"},
  };
  for (const Bad& c : cases) {
    // A new record for each row keeps values from an earlier input out of the next case.
    Doc d;
    auto st = Decode(c.in, &d);
    ASSERT_FALSE(st.has_value()) << c.why;
    EXPECT_TRUE(st.error().Is(c.code)) << c.why << ": got " << st.error().text();
    // Comparing the text as well shows that these errors carry the bare message, with nothing
    // added to it.
    EXPECT_EQ(st.error().text(), c.code.text) << c.why;
  }
}

// Keys are matched by exact case, and the message repeats the key as the input spelled it.
TEST(DecodeTest, UnknownFieldCarriesTheKey) {
  Doc d;
  auto st = Decode(R"({"Upload_ID":"u"})", &d);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(kErrInvalidUnknownField));
  EXPECT_EQ(st.error().text(), "tidewell: invalid unknown field Upload_ID");
  // The declared name is accepted first and Name is then refused, which shows that records inside
  // lists get the same check.
  st = Decode(R"({"items":[{"name":"a","Name":"b"}]})", &d);
  EXPECT_EQ(st.error().text(), "tidewell: invalid unknown field Name");
}

TEST(DecodeTest, Target) {
  // The target is judged after steps 1 to 4.
  EXPECT_TRUE(Decode<Doc>("{}", nullptr).error().Is(kErrInvalidDecodeTarget));
  // The target is null here too, but the fraction is reported because the float rule comes first.
  EXPECT_TRUE(Decode<Doc>("{\"a\":1.5}", nullptr).error().Is(kErrInvalidFloat));
  EXPECT_TRUE(Decode<Doc>("{", nullptr).error().Is(training::kErrSyntax));
  // Blanks alone would also fail the strict reader, so getting the size error proves that the
  // length is checked before anything is read.
  EXPECT_TRUE(Decode<Doc>(std::string(kDefaultDecodeLimit + 1, ' '), nullptr).error().Is(kErrInvalidJSONSize));
  std::vector<Item> notRecord;
  // The pointer is valid and [] is good JSON; the refusal comes from the target's type, which is a
  // list and not a record.
  EXPECT_TRUE(Decode("[]", &notRecord).error().Is(kErrInvalidDecodeTarget));
}

TEST(DecodeTest, SizeLimits) {
  // The default limit, and a record's own; one byte less is read.
  Doc d;
  std::string at = padded(kDefaultDecodeLimit, R"({"upload_id":")", R"("})");
  ASSERT_TRUE(Decode(at, &d)) << "at the default limit";
  EXPECT_TRUE(Decode(padded(kDefaultDecodeLimit + 1, R"({"upload_id":")", R"("})"), &d)
                  .error()
                  .Is(kErrInvalidJSONSize));
  Small s;
  ASSERT_TRUE(Decode(padded(4096, R"({"pad":")", R"("})"), &s)) << "at the record's limit";
  EXPECT_TRUE(Decode(padded(4097, R"({"pad":")", R"("})"), &s).error().Is(kErrInvalidJSONSize));
}

TEST(DecodeTest, ListCaps) {
  Small s;
  // An empty object is a valid Item because missing fields are allowed, so only the number of
  // elements decides these two cases.
  ASSERT_TRUE(Decode(R"({"items":[{},{}]})", &s));
  EXPECT_TRUE(Decode(R"({"items":[{},{},{}]})", &s).error().Is(kErrTooMany));
}

TEST(DecodeTest, RealRecords) {
  // The system's own records go through the same path.
  Envelope env;
  ASSERT_TRUE(Decode(R"({"payloadType":"t","payload":"cA==","signatures":[{"keyid":"k","sig":"s"}]})", &env));
  EXPECT_EQ(env.signatures.size(), 1u);
  // The key differs from payloadType only in the case of one letter.
  EXPECT_EQ(Decode(R"({"payloadtype":"t"})", &env).error().text(), "tidewell: invalid unknown field payloadtype");
}

// The limits and caps of the system's records.
TEST(DecodeTest, RecordLimits) {
  // The function member hides the record type, so one loop can test four different records. Each
  // lambda decodes into a record of its own.
  struct Case {
    size_t limit;
    std::function<Status(const std::string&)> decode;
    std::string prefix;
    const char* what;
  };
  const Case cases[] = {
      {4096, [](const std::string& in) { KeyFile k; return Decode(in, &k); }, R"({"sign_priv":")", "key file"},
      {4194304, [](const std::string& in) { Catalog c; return Decode(in, &c); }, R"({"schema":")", "catalog"},
      {350552, [](const std::string& in) { Envelope e; return Decode(in, &e); }, R"({"payload":")", "envelope"},
      {262144, [](const std::string& in) { Statement s; return Decode(in, &s); }, R"({"_type":")", "statement"},
  };
  for (const Case& c : cases) {
    // The padding fills a string member with letters that mean nothing as a schema or a key.
    // Decoding still succeeds, so the content of such members is not judged at this stage.
    EXPECT_TRUE(c.decode(padded(c.limit, c.prefix, R"("})"))) << c.what << ": at the limit";
    auto over = c.decode(padded(c.limit + 1, c.prefix, R"("})"));
    ASSERT_FALSE(over.has_value()) << c.what;
    EXPECT_TRUE(over.error().Is(kErrInvalidJSONSize)) << c.what << ": " << over.error().text();
  }
}

// Gives a JSON array with n copies of one: objects(2) is [{},{}] and objects(0) is [].
std::string objects(size_t n, std::string_view one = "{}") {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ",";
    out += one;
  }
  return out + "]";
}

TEST(DecodeTest, RecordCaps) {
  Catalog cat;
  EXPECT_TRUE(Decode(R"({"datasets":)" + objects(1000) + "}", &cat));
  EXPECT_TRUE(Decode(R"({"datasets":)" + objects(1001) + "}", &cat).error().Is(kErrInvalidDatasetCount));
  // The oversized list sits in the third dataset, behind two empty ones, so a cap that looked only
  // at the first dataset would miss it.
  const std::string wide = R"({"attributes":)" + objects(2001) + "}";
  EXPECT_TRUE(Decode(R"({"datasets":[{},{},)" + wide + "]}", &cat).error().Is(kErrInvalidAttributeCount));
  const std::string full = R"({"attributes":)" + objects(2000) + "}";
  EXPECT_TRUE(Decode(R"({"datasets":[{},{},)" + full + "]}", &cat));
  CatalogPredicate pred;
  // The commitment's dataset list has the same boundary as the catalog's, 1000 in and 1001 out,
  // but its own error code.
  EXPECT_TRUE(Decode(R"({"commitment":{"datasets":)" + objects(1000) + "}}", &pred));
  EXPECT_TRUE(Decode(R"({"commitment":{"datasets":)" + objects(1001) + "}}", &pred)
                  .error()
                  .Is(kErrInvalidCommitmentDatasetCount));
  // A catalog with a duplicate key and a fraction: the strict reader first.
  EXPECT_TRUE(Decode(R"({"created_at":1.5,"created_at":1})", &cat).error().Is(training::kErrDuplicate));
}

TEST(CanonicalTest, RecordForm) {
  Doc d;
  // Holds HTML characters, the line separator U+2028 and a lone 0xff byte. The first two must come
  // out unescaped, while the invalid byte becomes U+FFFD, the bytes ef bf bd.
  d.upload_id = "<&>\xe2\x80\xa8\xff";
  d.count = -3;
  d.items = {{"b"}};
  // The raw text is normalised too: its blanks vanish and a moves before z.
  d.predicate.text = R"({ "z" : 1, "a" : [true] })";
  auto c = Canonical(d);
  ASSERT_TRUE(c.has_value()) << c.error().text();
  // Keys come out sorted, not in declared order, and empty optionals are written as null. This
  // text would not decode back into Doc, since blob is a string and size and ratio are present, so
  // the round trip below uses Item.
  EXPECT_EQ(*c,
            "{\"blob\":\"\",\"count\":-3,\"extra\":null,\"items\":[{\"name\":\"b\"}],\"labels\":{},"
            "\"note\":null,\"ok\":false,\"predicate\":{\"a\":[true],\"z\":1},\"ratio\":0,\"size\":0,"
            "\"small\":0,\"upload_id\":\"<&>\xe2\x80\xa8\xef\xbf\xbd\"}");
  // Canonical output decodes back (fields that the strict decoder admits).
  Item it{"x"};
  auto ci = Canonical(it);
  Item back;
  ASSERT_TRUE(Decode(*ci, &back));
  EXPECT_EQ(back.name, "x");
}

TEST(CanonicalTest, RecordFormRefusals) {
  Doc d;
  d.ratio = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(Canonical(d).error().Is(json::kErrUnsupportedValue));
  d.ratio = 1e20;  // printed as an integer, so unsafe
  EXPECT_TRUE(Canonical(d).error().Is(training::kErrUnsafeInteger));
  // Each field is set back before the next one is broken, so every refusal has a single cause.
  d.ratio = 0;
  // This is 2^53, one above the largest integer that the safe range admits.
  d.count = 9007199254740992;
  EXPECT_TRUE(Canonical(d).error().Is(training::kErrUnsafeInteger));
  d.count = 0;
  d.predicate.text = "{";
  EXPECT_TRUE(Canonical(d).error().Is(json::kErrInvalidRaw));
}

}  // namespace
}  // namespace vemra::format
