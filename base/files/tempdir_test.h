// A fresh owner-only folder under /tmp for tests of private files. /tmp is
// root-owned and sticky, so it is a trusted ancestor for every user.
#ifndef VEMRA_BASE_FILES_TEMPDIR_TEST_H_
#define VEMRA_BASE_FILES_TEMPDIR_TEST_H_

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vemra::files::testing {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vemra-private-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ASSERT_EQ(::chmod(root_.c_str(), 0700), 0);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }
  void MakeFile(const std::string& rel, const std::string& bytes, mode_t mode = 0600) const {
    std::ofstream(Path(rel), std::ios::binary) << bytes;
    ASSERT_EQ(::chmod(Path(rel).c_str(), mode), 0);
  }
  void MakeDir(const std::string& rel, mode_t mode = 0700) const {
    ASSERT_EQ(::mkdir(Path(rel).c_str(), 0700), 0);
    ASSERT_EQ(::chmod(Path(rel).c_str(), mode), 0);
  }
  // The names in a folder ("" is the test folder itself).
  std::set<std::string> Names(const std::string& rel = "") const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(Path(rel))) names.insert(e.path().filename());
    return names;
  }
  std::string Content(const std::string& rel) const {
    std::ifstream in(Path(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  mode_t Mode(const std::string& rel) const {
    struct stat st;
    EXPECT_EQ(::lstat(Path(rel).c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  std::string root_;
};

// Threads that spin while a race test runs, so that the threads or processes
// under test are often stopped between two steps of what they do.
class BusyThreads {
 public:
  explicit BusyThreads(int count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this] {
        uint64_t spins = 0;
        while (!stop_.load(std::memory_order_relaxed)) ++spins;
        EXPECT_GT(spins, 0u);
      });
    }
  }
  ~BusyThreads() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
  }
  BusyThreads(const BusyThreads&) = delete;
  BusyThreads& operator=(const BusyThreads&) = delete;

 private:
  std::atomic<bool> stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace vemra::files::testing

#endif  // VEMRA_BASE_FILES_TEMPDIR_TEST_H_
