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
      {"no end line: the first line that cannot be body ends the block",
       {"a", "log " + kBegin, kLine, kLast, "b", kLine},
       {"a", "log " + kBegin, kCut, kCut, "b", kLine}},
      {"a number after a mention is no body",
       {"error: expected " + kBegin, "1", "2"},
       {"error: expected " + kBegin, "1", "2"}},
      {"a line wider than the body", {kBegin, kLine, kLine + "AAAA"}, {kBegin, kCut, kLine + "AAAA"}},
      {"a base64 line after the shorter last one", {kBegin, kLine, kLast, kLine}, {kBegin, kCut, kCut, kLine}},
      {"a marker with more of its line after it opens nothing",
       {kBegin + "\" is expected", kLine},
       {kBegin + "\" is expected", kLine}},
      {"a begin line and body in one value carry nothing",
       {kBegin + "\n" + kLine, kLine},
       {kBegin + "\n" + kLine, kLine}},
      {"a value's lines up to one that cannot be body",
       {kBegin, kLine + "\n" + kLast + "\nprose\n" + kLine},
       {kBegin, kCut + "\nprose\n" + kLine}},
      {"a second block after the first",
       {kBegin, kLine, kEnd, "b", kBegin, kLast, kEnd},
       {kBegin, kCut, kCut, "b", kBegin, kCut, kCut}},
      {"an end line that opens the next block",
       {kBegin, kLine, kEnd + kBegin, kLine},
       {kBegin, kCut, kCut + kBegin, kCut}},
      {"a block closed within one line carries nothing",
       {kBegin + "\n" + kLine + "\n" + kEnd, kLine},
       {kBegin + "\n" + kLine + "\n" + kEnd, kLine}},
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
