/*
 * Checks the flag parser from outside, through ParseFlags and the exported number functions. Most
 * tests are tables: each row gives the input and the expected result, and SCOPED_TRACE often names
 * the row in a failure. The parser tests point flags at local variables, run ParseFlags with a
 * writer that either collects the messages in a string or drops them, then look at the leftover
 * words, the variables and the text. Several expectations compare whole messages or the complete
 * flag list, so a change in wording or spacing in the parser has to be matched here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "base/flags/flags.h"

namespace vemra::flags {
namespace {

using ::testing::HasSubstr;

// One variable for each scalar target type, with a second boolean. All start at their zero value,
// so nothing from here appears as a default in the flag list.
struct Targets {
  bool json = false;
  bool force = false;
  std::string market;
  int64_t cents = 0;
  uint64_t count = 0;
  double threshold = 0;
};

// The flags hold pointers into `t`, so `t` must outlive the returned vector and must not move.
std::vector<Flag> Defs(Targets& t) {
  return {{"json", &t.json, "JSON output"},     {"force", &t.force, "replace"},
          {"market", &t.market, "market URL"},  {"price-cents", &t.cents, "USD cents"},
          {"count", &t.count, "how many"},       {"threshold", &t.threshold, "similarity"}};
}

// Rows that must parse without a fault. `rest` holds the words left over, which shows where
// parsing stopped as well as what was set.
TEST(Flags, Accepted) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> rest;
    bool json;
    std::string market;
    int64_t cents;
    const char* why;
  };
  const Case cases[] = {
      {{"--json"}, {}, true, "", 0, "boolean alone"},
      {{"-json"}, {}, true, "", 0, "one hyphen"},
      {{"--json=false"}, {}, false, "", 0, "boolean with =false"},
      {{"--json=true"}, {}, true, "", 0, "boolean with =true"},
      {{"--json", "false"}, {"false"}, true, "", 0, "a boolean never takes the next word"},
      {{"--market", "https://m"}, {}, false, "https://m", 0, "value as next word"},
      {{"--market=https://m=x"}, {}, false, "https://m=x", 0, "value after the first ="},
      {{"--market="}, {}, false, "", 0, "empty value after ="},
      {{"--market", "--json"}, {}, false, "--json", 0, "the next word is the value even if it looks like a flag"},
      {{"x", "--json"}, {"x", "--json"}, false, "", 0, "stops at the first non-flag"},
      {{"--json", "--", "--force"}, {"--force"}, true, "", 0, "-- ends flags and is consumed"},
      {{"-", "--json"}, {"-", "--json"}, false, "", 0, "a lone hyphen is a word"},
      {{"--price-cents", "5", "--price-cents=7"}, {}, false, "", 7, "the last occurrence wins"},
      {{}, {}, false, "", 0, "nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Fresh targets for each row; a value left by an earlier row could otherwise hide a flag that
    // was not set.
    Targets t;
    auto defs = Defs(t);
    std::string msgs;
    auto rest = ParseFlags("cmd", defs, c.args, StringWriter(&msgs));
    // Must be an ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(rest.has_value()) << rest.error().text();
    EXPECT_EQ(*rest, c.rest);
    EXPECT_EQ(t.json, c.json);
    EXPECT_EQ(t.market, c.market);
    EXPECT_EQ(t.cents, c.cents);
    // A successful parse writes nothing, not even the flag list.
    EXPECT_EQ(msgs, "");
  }
}

// Each row must fail with kErrFlag and give the same line twice: as the error's text and as the
// first line written.
TEST(Flags, Refused) {
  struct Case {
    std::vector<std::string> args;
    std::string line;  // Go's message line
  };
  // The rows go through the faults in turn: unknown name, bad syntax, missing value, then values
  // refused by the boolean, signed, unsigned and float parsers. 9223372036854775808 is 2^63, one
  // more than an int64_t holds, while "-1" is a syntax fault for -count because unsigned values
  // take no sign.
  const Case cases[] = {
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"-JSON"}, "flag provided but not defined: -JSON"},  // names are exact
      {{"---json"}, "bad flag syntax: ---json"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--market"}, "flag needs an argument: -market"},
      {{"--json=yes"}, "invalid boolean value \"yes\" for -json: parse error"},
      {{"--json="}, "invalid boolean value \"\" for -json: parse error"},
      {{"--price-cents", "ten"}, "invalid value \"ten\" for flag -price-cents: parse error"},
      {{"--price-cents=9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -price-cents: value out of range"},
      {{"--count=-1"}, "invalid value \"-1\" for flag -count: parse error"},
      {{"--threshold=0x1"}, "invalid value \"0x1\" for flag -threshold: parse error"},
      {{"--threshold=1e999"}, "invalid value \"1e999\" for flag -threshold: value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Targets t;
    auto defs = Defs(t);
    std::string msgs;
    auto rest = ParseFlags("cmd", defs, c.args, StringWriter(&msgs));
    ASSERT_FALSE(rest.has_value());
    EXPECT_TRUE(rest.error().Is(kErrFlag));
    EXPECT_EQ(rest.error().text(), c.line);
    // The extra character takes in the line feed, so a longer message that merely begins with the
    // expected line does not pass.
    EXPECT_EQ(msgs.substr(0, c.line.size() + 1), c.line + "\n");
    EXPECT_THAT(msgs, HasSubstr("Usage of cmd:\n"));
    std::string quiet;
    // Dropping the messages must not change the outcome.
    auto again = ParseFlags("cmd", defs, c.args, DiscardWriter());
    EXPECT_FALSE(again.has_value());
  }
}

TEST(Flags, HelpRequests) {
  // "--help=1" belongs here because the parser cuts the value off before it looks at the name.
  for (const char* word : {"-h", "--h", "-help", "--help", "--help=1"}) {
    SCOPED_TRACE(word);
    Targets t;
    auto defs = Defs(t);
    std::string msgs;
    auto rest = ParseFlags("cmd", defs, std::vector<std::string>{word}, StringWriter(&msgs));
    ASSERT_FALSE(rest.has_value());
    EXPECT_TRUE(rest.error().Is(kErrHelp));
    EXPECT_THAT(msgs, ::testing::StartsWith("Usage of cmd:\n"));
  }
  // A command that defines -h gets it as an ordinary flag.
  bool h = false;
  // The lookup among defined flags comes before the help check, so this -h sets the variable and
  // asks for nothing.
  Flag defs[] = {{"h", &h, "mine"}};
  auto rest = ParseFlags("cmd", defs, std::vector<std::string>{"-h"}, DiscardWriter());
  ASSERT_TRUE(rest.has_value());
  EXPECT_TRUE(h);
}

// Pins the complete flag list, byte for byte.
TEST(Flags, ListInGoLayout) {
  // The values held before parsing are the defaults to be listed. The zero, false and empty ones
  // must show no "(default ...)" part.
  bool json = false, on = true, v = false;
  std::string market, keys = "keys.json";
  int64_t days = 0, cents = 100;
  double ratio = 0.85;
  // Deliberately not in name order, since the list must come out sorted. "key-stdin" goes before
  // "keys" because '-' sorts before 's'.
  Flag defs[] = {{"market", &market, "market HTTPS URL"}, {"key-stdin", &json, "read key from stdin"},
                 {"v", &v, "verbose"},                    {"keys", &keys, "private key file"},
                 {"term-days", &days, "term in days"},    {"price-cents", &cents, "USD cents"},
                 {"on", &on, "line one\nline two"},       {"ratio", &ratio, "threshold"}};
  std::string msgs;
  // Help counts as a failure, so the result has no value even though the list was written as
  // asked.
  ASSERT_FALSE(ParseFlags("login", defs, std::vector<std::string>{"-help"}, StringWriter(&msgs)).has_value());
  EXPECT_EQ(msgs,
            "Usage of login:\n"
            "  -key-stdin\n    \tread key from stdin\n"
            "  -keys string\n    \tprivate key file (default \"keys.json\")\n"
            "  -market string\n    \tmarket HTTPS URL\n"
            "  -on\n    \tline one\n    \tline two (default true)\n"
            "  -price-cents int\n    \tUSD cents (default 100)\n"
            "  -ratio float\n    \tthreshold (default 0.85)\n"
            "  -term-days int\n    \tterm in days\n"
            "  -v\tverbose\n");
}

// Counts and money are decimal only: every form that another base or a
// digit separator would read differently is refused, never reinterpreted.
TEST(Flags, IntegerForms) {
  struct Case {
    const char* text;
    std::optional<int64_t> value;
    const char* why;
  };
  // The limits are tested on both sides: 2^63 - 1 and -2^63 are accepted, and the next integer
  // beyond each is refused.
  const Case cases[] = {
      {"0", 0, "zero"},
      {"42", 42, "decimal"},
      {"500", 500, "decimal with inner zeros"},
      {"+42", 42, "plus sign: still plain decimal"},
      {"-42", -42, "minus sign"},
      {"-0", 0, "zero with a sign: no leading zero before a digit"},
      {"+0", 0, "zero with a plus sign"},
      {"9223372036854775807", INT64_MAX, "largest"},
      {"-9223372036854775808", INT64_MIN, "smallest"},
      {"9223372036854775808", std::nullopt, "one above the largest"},
      {"-9223372036854775809", std::nullopt, "one below the smallest"},
      {"", std::nullopt, "empty"},
      {"-", std::nullopt, "sign alone"},
      {"0500", std::nullopt, "leading zero: octal would read 320"},
      {"030", std::nullopt, "leading zero: octal would read 24"},
      {"00", std::nullopt, "leading zero before another zero"},
      {"-05", std::nullopt, "leading zero after a sign"},
      {"08", std::nullopt, "leading zero, not even octal"},
      {"0x10", std::nullopt, "hex prefix: would read 16"},
      {"0X1f", std::nullopt, "hex prefix, upper case"},
      {"0o17", std::nullopt, "octal prefix"},
      {"0b101", std::nullopt, "binary prefix"},
      {"-0b101", std::nullopt, "signed binary prefix"},
      {"1_000", std::nullopt, "underscore between digits"},
      {"0x_1F", std::nullopt, "underscore after a base prefix"},
      {"_1", std::nullopt, "leading underscore"},
      {"1_", std::nullopt, "trailing underscore"},
      {" 1", std::nullopt, "white space"},
      {"1 ", std::nullopt, "trailing white space"},
      {"1.0", std::nullopt, "fraction"},
      {"1e3", std::nullopt, "exponent"},
      {"--1", std::nullopt, "two signs"},
      {"+-1", std::nullopt, "two different signs"},
      {"\xd9\xa1", std::nullopt, "a non-ASCII digit"},
  };
  // Comparing optionals checks both things at once: whether the text was accepted and which number
  // it gave.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(ParseInt(c.text), c.value) << c.text;
  }
  // 2^64 - 1 is the largest accepted value. One more must be refused, not wrapped round to 0.
  EXPECT_EQ(ParseUint("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(ParseUint("18446744073709551616"), std::nullopt);
  EXPECT_EQ(ParseUint("0"), 0u);
  EXPECT_EQ(ParseUint("+1"), std::nullopt);  // unsigned takes no sign
  EXPECT_EQ(ParseUint("-0"), std::nullopt);
  EXPECT_EQ(ParseUint("010"), std::nullopt);
  EXPECT_EQ(ParseUint("0x10"), std::nullopt);
  EXPECT_EQ(ParseUint("1_0"), std::nullopt);
}

// Through the parser: the flag package's own message for a refused form.
TEST(Flags, IntegerFaultMessages) {
  // Shared by all three rounds, which works only because a refused value leaves cents at 0.
  Targets t;
  auto defs = Defs(t);
  for (const char* text : {"0500", "0x10", "1_000"}) {
    auto rest = ParseFlags("cmd", defs, std::vector<std::string>{"--price-cents", text}, DiscardWriter());
    ASSERT_FALSE(rest.has_value()) << text;
    EXPECT_EQ(rest.error().text(), Format("invalid value \"%s\" for flag -price-cents: parse error", text));
    EXPECT_EQ(t.cents, 0) << "a refused value never reaches the target";
  }
}

TEST(Flags, FloatForms) {
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  // "1_0.5" shows that floats, unlike integers, take underscores. "0x1" lacks the exponent that
  // the hexadecimal form requires; "0x1p-2" has one and is 1 * 2^-2 = 0.25.
  const Case cases[] = {
      {"0.85", 0.85}, {"1", 1},        {"-2.5e3", -2500}, {".5", 0.5},   {"5.", 5},
      {"1_0.5", 10.5}, {"0x1p-2", 0.25}, {"+Inf", INFINITY}, {"-infinity", -INFINITY},
      {"1e", std::nullopt}, {"0x1", std::nullopt}, {"1..2", std::nullopt}, {"", std::nullopt},
      {"abc", std::nullopt}, {"1e400", std::nullopt}, {"+nan", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseFloat(c.text), c.value) << c.text;
  }
  // Kept out of the table because NaN is not equal to itself, so EXPECT_EQ would fail on a correct
  // result.
  auto nan = ParseFloat("NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(Flags, ListFlagGathersEveryOccurrence) {
  std::vector<std::string> refs;
  bool json = false;
  std::vector<Flag> defs = {{"reference", &refs, "reference documents"}, {"json", &json, "JSON"}};
  // Mixes both value forms and both hyphen counts, with a boolean in between, to show that the
  // occurrences need not be adjacent. "rest" is not a flag and ends the parsing.
  std::vector<std::string> args = {"--reference", "a", "-reference=", "--json", "--reference=b", "rest"};
  auto rest = ParseFlags("build", defs, args, DiscardWriter());
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(refs, (std::vector<std::string>{"a", "", "b"}));  // order kept, empty text too
  EXPECT_TRUE(json);
  EXPECT_EQ(*rest, std::vector<std::string>{"rest"});
  // A list flag takes a value word, so it must not be reported as a boolean.
  EXPECT_FALSE(IsBool(defs[0]));
  EXPECT_TRUE(IsBool(defs[1]));
}

}  // namespace
}  // namespace vemra::flags
