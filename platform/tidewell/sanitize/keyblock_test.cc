#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/tidewell/sanitize/sanitize.h"

namespace vemra::sanitize {
namespace {

const std::string kBegin = "-----BEGIN RSA PRIVATE KEY-----";
const std::string kEnd = "-----END RSA PRIVATE KEY-----";
const std::string kCut = "[REMOVED:private_key]";

// The lines of one file, each a record {"line": ...}, through one carry.
std::vector<std::string> cutLines(const std::vector<std::string>& lines) {
  KeyBlockCarry carry;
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
      {"no key", {"a", "MIIC", "b"}, {"a", "MIIC", "b"}},
      {"the begin line is left to the scan; body and end line cut",
       {"a", kBegin, "MIICXAIBAAKBgQDP", "Proc-Type: 4,ENCRYPTED", "", kEnd, "b"},
       {"a", kBegin, kCut, kCut, kCut, kCut, "b"}},
      {"what follows the end marker stays", {kBegin, "MIIC", kEnd + " done"}, {kBegin, kCut, kCut + " done"}},
      {"no end line: to the end of the file", {"a", "log " + kBegin, "MIIC", "b"}, {"a", "log " + kBegin, kCut, kCut}},
      {"a second block after the first",
       {kBegin, "MIIC", kEnd, "b", kBegin, "MHcC", kEnd},
       {kBegin, kCut, kCut, "b", kBegin, kCut, kCut}},
      {"an end line that opens the next block",
       {kBegin, "MIIC", kEnd + kBegin, "MHcC"},
       {kBegin, kCut, kCut + kBegin, kCut}},
      {"a block closed within one line carries nothing",
       {kBegin + "\nMIIC\n" + kEnd, "b"},
       {kBegin + "\nMIIC\n" + kEnd, "b"}},
      {"an end line without a block is no block", {kEnd, "b"}, {kEnd, "b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(cutLines(c.lines), c.want) << c.why;
}

TEST(CutKeyBlocks, CarriedPerColumn) {
  KeyBlockCarry carry;
  Values first{{"a", kBegin}, {"b", "x"}};
  CutKeyBlocks(carry, first);
  Values second{{"a", "MIIC"}, {"b", "MIIC"}, {"c", std::nullopt}};
  CutKeyBlocks(carry, second);
  EXPECT_EQ(second, (Values{{"a", kCut}, {"b", "MIIC"}, {"c", std::nullopt}}));
}

// A line the reader passed over may have been a begin line: the lines after
// it that look like a key's body are cut, up to one of another look.
TEST(CutKeyBlocks, LinesAfterALinePassedOverAreDoubted) {
  struct Case {
    const char* why;
    std::vector<std::string> lines;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"body lines up to the end marker",
       {"MIICXAIBAAKBgQDP+/=", "Proc-Type: 4,ENCRYPTED", "", kEnd + " x", "MIIC"},
       {kCut, kCut, kCut, kCut + " x", "MIIC"}},
      {"an ordinary line ends the doubt", {"MIIC", "a log line", "MIIC"}, {kCut, "a log line", "MIIC"}},
      {"a begin line after it is the scan's", {kBegin, "MIIC"}, {kBegin, kCut}},
  };
  for (const Case& c : cases) {
    KeyBlockCarry carry;
    carry.passed_over = true;  // before the first line
    std::vector<std::string> out;
    for (const std::string& line : c.lines) {
      Values record{{"line", line}};
      CutKeyBlocks(carry, record);
      out.push_back(*record["line"]);
    }
    EXPECT_EQ(out, c.want) << c.why;
  }
}

}  // namespace
}  // namespace vemra::sanitize
