// Test fixture of the sample-test builder: a fresh folder under /tmp with a
// writer that makes the parent folders of a file.
#ifndef VEMRA_PLATFORM_TIDEWELL_SAMPLETEST_FIXTURE_TEST_H_
#define VEMRA_PLATFORM_TIDEWELL_SAMPLETEST_FIXTURE_TEST_H_

#include <filesystem>
#include <fstream>
#include <string>

#include "base/files/files.h"
#include "base/files/tempdir_test.h"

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

}  // namespace vemra::sampletest::testing

#endif  // VEMRA_PLATFORM_TIDEWELL_SAMPLETEST_FIXTURE_TEST_H_
