#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/tidewell/sanitize/sanitize.h"

namespace vemra::sanitize {
namespace {

const std::string kBegin = "-----BEGIN RSA PRIVATE KEY-----";
const std::string kEnd = "-----END RSA PRIVATE KEY-----";
const std::string kLine = "MIICXAIBAAKBgQDP+dxtUGHTG3zGvlyXYYn6dMeOH2fIS0gMJBUxV0ZNUp37P1oW";
const std::string kLast = "j/WPH0YLsrBdQUeXSSNSREMVJ/w+gQH1lJ2RNxcVowE=";
// What a cut line is handed to Record as: a block its scan removes.
const std::string kCut = "-----BEGIN PRIVATE KEY----------END PRIVATE KEY-----";

// The lines of one file, each a record {"line": ...}, through one carry.
std::vector<std::string> cutLines(const std::vector<std::string>& lines, bool passed_over = false) {
  KeyBlockCarry carry;
  carry.passed_over = passed_over;  // before the first line
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    Values record{{"line", line}};
    CutKeyBlocks(carry, record);
    out.push_back(*record["line"]);
  }
  return out;
}

TEST(CutKeyBlocks, LinesInsideABlockAreCut) {
  struct Case {
    const char* why;
    std::vector<std::string> lines;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"no key", {"a", kLine, "b"}, {"a", kLine, "b"}},
      {"the begin line is left to the scan; headers, body and end line cut, a blank line kept",
       {"a", kBegin, "Proc-Type: 4,ENCRYPTED", "DEK-Info: AES-128-CBC,891E7AE6", "", kLine, kLast, kEnd, "b"},
       {"a", kBegin, kCut, kCut, "", kCut, kCut, kCut, "b"}},
      {"indented, quoted, CR LF",
       {"> " + kBegin, "> " + kLine + "\r", "  " + kLast, "# " + kEnd},
       {"> " + kBegin, kCut, kCut, kCut}},
      {"a list of the key's lines",
       {"  \"" + kBegin + "\",", "  \"\",", "  \"" + kLine + "\",", "  \"" + kLast + "\",", "  \"" + kEnd + "\",",
        "  \"b\""},
       {"  \"" + kBegin + "\",", "  \"\",", kCut, kCut, kCut + "\",", "  \"b\""}},
      {"what follows the end marker stays", {kBegin, kLine, kEnd + " done"}, {kBegin, kCut, kCut + " done"}},
      {"no end line: a line between is kept and the key goes on",
       {"a", "log " + kBegin, kLine, kLast, "b", kLine},
       {"a", "log " + kBegin, kCut, kCut, "b", kCut}},
      {"each line's own prefix and a string literal's close are cut with it",
       {"12:00:01 app: " + kBegin, "12:00:02 app: " + kLine, "2024 INFO heartbeat", "  \"" + kLast + "\\n\" +",
        "12:00:04 app: " + kEnd + "\"", "b"},
       {"12:00:01 app: " + kBegin, kCut, "2024 INFO heartbeat", kCut, kCut + "\"", "b"}},
      {"no end line: nothing past the block's reach",
       [] {
         std::vector<std::string> v{kBegin};
         for (size_t i = 0; i < scanning::kKeyBlockReach; ++i) v.push_back("an ordinary line");
         v.push_back(kLine);
         return v;
       }(),
       [] {
         std::vector<std::string> v{kBegin};
         for (size_t i = 0; i < scanning::kKeyBlockReach; ++i) v.push_back("an ordinary line");
         v.push_back(kLine);
         return v;
       }()},
      {"a certificate's marker ends the block",
       {kBegin, kLine, "-----BEGIN CERTIFICATE-----", kLine},
       {kBegin, kCut, "-----BEGIN CERTIFICATE-----", kLine}},
      {"a number after a mention is no body",
       {"error: expected " + kBegin, "1", "2"},
       {"error: expected " + kBegin, "1", "2"}},
      {"a body of lines of any width, a shorter one first",
       {kBegin, kLine.substr(40), kLine + "AAAA", kLast, kLine},
       {kBegin, kCut, kCut, kCut, kCut}},
      {"a marker with more of its line after it opens nothing",
       {kBegin + "\" is expected", kLine},
       {kBegin + "\" is expected", kLine}},
      {"a begin line and body in one value carry nothing",
       {kBegin + "\n" + kLine, kLine},
       {kCut, kLine}},
      {"a block inside a value keeps its lines between and what is around it",
       {"a\nlog: " + kBegin + "\nlog: " + kLine + "\n2024 INFO heartbeat\nlog: " + kLast + "\nlog: " + kEnd + "\nb"},
       {"a\nlog: " + kCut + "\n2024 INFO heartbeat\n" + kCut + "\nb"}},
      {"a mention inside a value takes nothing after its line",
       {"see " + kBegin + " in the wiki\n" + kLine}, {"see " + kCut + "\n" + kLine}},
      {"a body line glued to the begin marker",
       {kBegin + kLine, kLast, kEnd, "b"}, {kBegin + kLine, kCut, kCut, "b"}},
      {"a value's lines, the one between them kept",
       {kBegin, kLine + "\n" + kLast + "\nprose\n" + kLine},
       {kBegin, kCut + "\nprose\n" + kCut}},
      {"a second block after the first",
       {kBegin, kLine, kEnd, "b", kBegin, kLast, kEnd},
       {kBegin, kCut, kCut, "b", kBegin, kCut, kCut}},
      {"an end line that opens the next block",
       {kBegin, kLine, kEnd + kBegin, kLine},
       {kBegin, kCut, kCut + kBegin, kCut}},
      {"a block closed within one value carries nothing",
       {kBegin + "\n" + kLine + "\n" + kEnd, kLine},
       {kCut, kLine}},
      {"an end line without a block is no block", {kEnd, "b"}, {kEnd, "b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(cutLines(c.lines), c.want) << c.why;
}

TEST(CutKeyBlocks, CarriedPerColumn) {
  KeyBlockCarry carry;
  Values first{{"a", kBegin}, {"b", "x"}};
  CutKeyBlocks(carry, first);
  Values second{{"a", kLine}, {"b", kLine}, {"c", std::nullopt}};
  CutKeyBlocks(carry, second);
  EXPECT_EQ(second, (Values{{"a", kCut}, {"b", kLine}, {"c", std::nullopt}}));
}

// A line the reader passed over may have been a begin line: the lines after
// it that can be a key's body are cut, up to one that cannot.
TEST(CutKeyBlocks, LinesAfterALinePassedOverAreDoubted) {
  struct Case {
    const char* why;
    std::vector<std::string> lines;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"body lines up to the end marker",
       {"Proc-Type: 4,ENCRYPTED", "", kLine, kLast, kEnd + " x", kLine},
       {kCut, "", kCut, kCut, kCut + " x", kLine}},
      {"an ordinary line ends the doubt", {kLine, "a log line", kLine}, {kCut, "a log line", kLine}},
      {"a number is no body", {"7", kLine}, {"7", kLine}},
      {"a begin line after it is the scan's", {kBegin, kLine}, {kBegin, kCut}},
  };
  for (const Case& c : cases) EXPECT_EQ(cutLines(c.lines, true), c.want) << c.why;
}

}  // namespace
}  // namespace vemra::sanitize
