// Test fixtures of the sample tests: a fresh folder under /tmp with a
// writer that makes the parent folders of a file, and a built folder laid
// out with the lab writers for the readers of built folders.
#ifndef VEMRA_PLATFORM_TIDEWELL_SAMPLETEST_FIXTURE_TEST_H_
#define VEMRA_PLATFORM_TIDEWELL_SAMPLETEST_FIXTURE_TEST_H_

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/files/files.h"
#include "base/files/tempdir_test.h"
#include "platform/tidewell/sampletest/builtitems.h"
#include "platform/tidewell/sampletest/lab.h"
#include "platform/tidewell/sampletest/tasks.h"

namespace vemra::sampletest::testing {

class FolderFixture : public files::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    root_ = std::filesystem::canonical(root_).string();  // resolved folders compare equal
  }
  // Writes `bytes` to `rel`, making its folders.
  void Write(const std::string& rel, const std::string& bytes) const {
    std::filesystem::create_directories(std::filesystem::path(Path(rel)).parent_path());
    std::ofstream(Path(rel), std::ios::binary) << bytes;
  }
};

// Lays out a built folder in the existing folder `dir` as a build leaves
// it and evalscore::Open accepts it: lab/ with the fixed texts, the tasks
// and the manifest; seller/ (0700) with the hidden answers, a quality
// report that agrees with the lab and the built items joined from both.
inline void WriteBuiltFolder(const std::string& dir, const std::vector<Task>& tasks,
                             const std::vector<Answer>& answers) {
  std::string lab = dir + "/lab", seller = dir + "/seller";
  std::filesystem::create_directory(lab);
  ::mkdir(seller.c_str(), 0700);
  EXPECT_TRUE(WriteLabTexts(lab, "Sample dataset"));
  EXPECT_TRUE(WriteJSONL(lab + "/tasks.jsonl", tasks, 0644));
  EXPECT_TRUE(WriteJSONL(seller + "/answers.jsonl", answers, 0600));
  auto root = WriteManifest(lab);
  ASSERT_TRUE(root);
  Report report;
  report.tasks = static_cast<int64_t>(tasks.size());
  report.leak_check.passed = true;
  report.manifest_root = *root;
  EXPECT_TRUE(WriteJSON(seller + "/quality_report.json", report, 0600));
  std::string tasks_text, answers_text, items;
  for (const Answer& a : answers) answers_text += json::Write(a) + "\n";
  for (const Task& t : tasks) tasks_text += json::Write(t) + "\n";
  EXPECT_TRUE(WriteBuiltItems(Context::Background(), StringReader(tasks_text), StringReader(answers_text),
                              StringWriter(&items)));
  EXPECT_TRUE(WriteFileMode(seller + "/built-items.jsonl", items, 0600));
}

}  // namespace vemra::sampletest::testing

#endif  // VEMRA_PLATFORM_TIDEWELL_SAMPLETEST_FIXTURE_TEST_H_
