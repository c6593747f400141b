/*
 * Checks how NextKeyLine sorts the lines after a key's begin line into body, blank, between and
 * over. The first test wraps single words in log prefixes and literal closes, with a new KeyBlock
 * for every line, so the answer rests on the word. The other two feed runs of lines to one
 * KeyBlock, because its line count and its leave for a shorter word carry over from call to call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scanning/scanning.h"

namespace vemra::scanning {
namespace {

const std::string kLine = "MIIGJVBLTXAChFAS+cjhFUDOL4kHleyZSQw0pSmJM6fEE7oGVNUjX0OTHc56T6vI";
const std::string kOpenSsh = "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW";
const std::string kLast = "Ic1OCsjIz6mCxnKTJeYlNvrhPzOWd8hCPQ==";

// Every prefix a log or a listing puts before each line: a key's line is
// known by its own base64 part after any of them, and a line of another
// shape is not made one by them.
const std::vector<std::string> kPrefixes = {
    "",
    "2024-05-01 12:00:00 app: ",
    "May  1 12:00:00 host sshd[812]: ",
    "2026-12-01T12:00:00Z ERROR ",
    "2026-12-01T12:00:00.123456789Z stdout F ",
    "[worker-3] ",
    "12: ",
    "12| ",
    "// ",
    "-- ",
    "; ",
    " * ",
    "+",
    "-",
    "> ",
    "# ",
    "    ",
    "2024-05-01T12:00:00Z,deploy: ",
};

// The closes of a string literal after a line, each with its opening quote.
const std::vector<std::pair<std::string, std::string>> kLiterals = {
    {"", ""}, {"\"", "\\n\" +"}, {"\"", "\\n\","}, {"\"", "\","}, {"'", "',"}, {"\"", "\\r\\n\""},
    {"\"", "\")"}, {"\"", "\";"}, {"", "\r"}, {"`", "`"},
};

TEST(NextKeyLine, KeyLinesAreKnownByTheirOwnBase64) {
  struct Case {
    const char* why;
    std::string line;
    KeyLine want;
  };
  // Several words are 16 characters or longer, so length alone would pass them:
  // "internationalization" has 20 and is turned down as prose, the slashed date has 19 and is
  // turned down as digits. After the "+" prefix these hold only because the leading plus is
  // dropped before the shape checks.
  const std::vector<Case> words = {
      {"a PEM line", kLine, KeyLine::kBody},
      {"an OpenSSH line", kOpenSsh, KeyLine::kBody},
      {"a last line with padding", kLast, KeyLine::kBody},
      {"76 columns", kLine + kLine.substr(0, 12), KeyLine::kBody},
      {"a line ending in its own plus", kLine.substr(0, 63) + "+", KeyLine::kBody},
      {"a digest", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", KeyLine::kBetween},
      {"an upper-case digest", "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4", KeyLine::kBetween},
      {"a number", "1000", KeyLine::kBetween},
      {"a date with slashes", "2024/05/01/12/00/00", KeyLine::kBetween},
      {"a divider of slashes", "////////////////////////////////", KeyLine::kBetween},
      {"a word", "heartbeat", KeyLine::kBetween},
      {"a long word", "internationalization", KeyLine::kBetween},
      {"a capitalised word", "Done", KeyLine::kBetween},
      {"an upper-case word", "DEPLOYMENTFINISHED", KeyLine::kBetween},
      {"fewer than four", "Ag=", KeyLine::kBetween},
  };
  for (const std::string& prefix : kPrefixes) {
    for (const auto& [open, close] : kLiterals) {
      for (const Case& c : words) {
        KeyBlock block;
        // A new block would take one shorter word. "Ag=" after the "+" prefix reads as the
        // four-character word "+Ag=", so with short_ok left on it would come out as kBody.
        block.short_ok = false;
        const std::string line = prefix + open + c.line + close;
        EXPECT_EQ(NextKeyLine(block, line), c.want) << c.why << ": [" << line << "]";
      }
    }
  }
}

TEST(NextKeyLine, LinesOfABlock) {
  struct Case {
    const char* why;
    std::vector<std::string> lines;
    std::vector<KeyLine> want;
  };
  using enum KeyLine;
  // In the third case kLine allows one shorter word, the heartbeat line leaves that leave alone,
  // "x9Zq" uses it up and "a2Bc" finds it gone. The second kLine renews it, so "35ms" passes as a
  // body line too. In the last case kBody follows kOver: the block does not record that it ended,
  // so stopping is up to the caller.
  const Case cases[] = {
      {"the encryption headers, a blank line, CR LF",
       {"Proc-Type: 4,ENCRYPTED\r", "12| DEK-Info: AES-128-CBC,891E7AE6717DDA6A", "\r", kLine + "\r"},
       {kBody, kBody, kBlank, kBody}},
      {"a shorter first line after the begin line, and a shorter last line",
       {"uUe9", kLine, "AA==", "-----END RSA PRIVATE KEY-----"},
       {kBody, kBody, kBody, kOver}},
      {"a shorter word once after each full line, lines between aside",
       {kLine, "2024 INFO heartbeat", "x9Zq", "a2Bc", kLine, "took 35ms"},
       {kBody, kBetween, kBody, kBetween, kBody, kBody}},
      {"a certificate's marker ends the block", {"-----BEGIN CERTIFICATE-----", kLine}, {kOver, kBody}},
  };
  for (const Case& c : cases) {
    KeyBlock block;
    std::vector<KeyLine> got;
    for (const std::string& line : c.lines) got.push_back(NextKeyLine(block, line));
    EXPECT_EQ(got, c.want) << c.why;
  }
}

TEST(NextKeyLine, ReachAndDoubt) {
  KeyBlock block;
  // The count goes up before the test against the reach, so exactly kKeyBlockReach lines are still
  // judged and the next one is over, whatever it holds.
  for (size_t i = 0; i < kKeyBlockReach; ++i) ASSERT_EQ(NextKeyLine(block, "an ordinary line"), KeyLine::kBetween);
  EXPECT_EQ(NextKeyLine(block, kLine), KeyLine::kOver) << "nothing past the reach";
  // A block opened on doubt ends at its first line of no body, and takes
  // no shorter word.
  KeyBlock doubted{.short_ok = false, .doubted = true};
  EXPECT_EQ(NextKeyLine(doubted, kLine), KeyLine::kBody);
  EXPECT_EQ(NextKeyLine(doubted, "a log line"), KeyLine::kOver);
  // A second block is needed here: the full line given to the first one turned its short_ok on,
  // and "x9Zq" would then be a body line.
  KeyBlock doubted_short{.short_ok = false, .doubted = true};
  EXPECT_EQ(NextKeyLine(doubted_short, "x9Zq"), KeyLine::kOver);
}

}  // namespace
}  // namespace vemra::scanning
