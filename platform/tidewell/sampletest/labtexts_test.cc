/*
 * Checks the lab's texts directly through the functions that return them, without writing a
 * folder. One test fixes length and byte range, the other the phrases readers and commands rely
 * on. Each covers a gap of the other: an edit that keeps the length passes the first test and is
 * caught by the second only where it touches a listed phrase.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/tidewell/sampletest/lab.h"

namespace vemra::sampletest {
namespace {

// The fixed texts have published sizes: buyers compare them before they run
// grader.py, so any edit must keep the byte count (and stay printable ASCII,
// which the residual gate and every reader expects).
TEST(LabTexts, FixedSizesAndPrintableAscii) {
  struct Row {
    const char* name;
    std::string_view text;
    size_t bytes;
  };
  // Row keeps only a view, so the license needs a named string that outlives the loop.
  const std::string license = LicenseText("Sample dataset");
  for (const Row& r : {Row{"RUBRIC.md", RubricText(), 458}, Row{"README.md", LabReadmeText(), 538},
                       Row{"grader.py", GraderScript(), 3122}, Row{"LICENSE.md", license, 0}}) {
    // Zero stands for no fixed size: the license grows with its title and gets only the checks
    // below.
    if (r.bytes) {
      EXPECT_EQ(r.text.size(), r.bytes) << r.name;
    }
    // This must stop the test, since back() on an empty view is undefined.
    ASSERT_FALSE(r.text.empty()) << r.name;
    EXPECT_EQ(r.text.back(), '\n') << r.name << " ends with a line feed";
    for (size_t i = 0; i < r.text.size(); ++i) {
      const char c = r.text[i];
      // Tabs and carriage returns fail as well. Bytes from 0x80 up fail whether char is signed,
      // where they are negative, or unsigned, where they exceed 0x7e.
      ASSERT_TRUE(c == '\n' || (c >= 0x20 && c <= 0x7e)) << r.name << " byte " << i;
    }
  }
}

// The texts say what they must in the words buyers and tools look for.
TEST(LabTexts, FixedPhrases) {
  const std::string rubric(RubricText()), readme(LabReadmeText()), grader(GraderScript());
  const std::string license = LicenseText("Shop orders");
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(rubric.rfind("# Rubric\n", 0), 0u);
  for (const char* p : {"\"exact_normalized\"", "\"within_10pct\"", "max(1, 10% of the true count)",
                        "- Score = correct / tasks, also reported per kind. Missing predictions score 0.\n"}) {
    EXPECT_NE(rubric.find(p), std::string::npos) << p;
  }
  EXPECT_EQ(readme.rfind("# Sample test\n", 0), 0u);
  for (const char* p : {"tasks.jsonl (keys id, kind, prompt, context, field, scoring)", "data_card.json",
                        "DATA_CARD.md", "RUBRIC.md", "LICENSE.md", "manifest.json", "grader.py",
                        "{\"id\": \"...\", \"prediction\": \"...\"}",
                        "python3 grader.py --tasks tasks.jsonl --answers answers.jsonl --predictions predictions.jsonl",
                        "python3 grader.py --tasks tasks.jsonl --baseline > predictions.jsonl"}) {
    EXPECT_NE(readme.find(p), std::string::npos) << p;
  }
  EXPECT_EQ(grader.rfind("#!/usr/bin/env python3\n", 0), 0u);
  EXPECT_NE(grader.find("\"--answers and --predictions are required to grade\""), std::string::npos);
  // The prefix runs past the heading, so it also pins where the title goes and the blank line
  // after it.
  EXPECT_EQ(license.rfind("# Sample test license: Shop orders\n\nEvaluation use only.", 0), 0u);
  for (const char* p : {"The full dataset and its commercial terms are offered separately through Fernhollow.",
                        "Values were transformed by the seller's scanner before release; report anything that "
                        "looks sensitive to the seller.\n"}) {
    EXPECT_NE(license.find(p), std::string::npos) << p;
  }
}

}  // namespace
}  // namespace vemra::sampletest
