// Test helpers: a scratch folder removed at the end of the test.
#ifndef VEMRA_PLATFORM_TIDEWELL_INVENTORY_TEST_UTIL_H_
#define VEMRA_PLATFORM_TIDEWELL_INVENTORY_TEST_UTIL_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/tidewell/inventory/inventory.h"

namespace vemra::inventory::testing {

// The file at `path` as a walk judges it: its size now (0 when it cannot be
// examined), read as `kind`.
inline File FileAt(const std::string& path, std::string_view kind) {
  struct stat st;
  const int64_t bytes = ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  return File{path, "", std::string(kind), bytes};
}

struct TempDir {
  std::string path;
  TempDir() {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/inventory-test-XXXXXX";
    char* p = mkdtemp(tmpl.data());
    if (p != nullptr) path = p;
    // The temp folder itself may sit behind a link (macOS /tmp); tests want
    // a link-free root.
    path = std::filesystem::canonical(path).string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string operator/(const std::string& rel) const { return path + "/" + rel; }
  // Writes `bytes` to the file `rel`, creating its folders.
  std::string Write(const std::string& rel, const std::string& bytes) const {
    std::string p = *this / rel;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  std::string Mkdir(const std::string& rel) const {
    std::string p = *this / rel;
    std::filesystem::create_directories(p);
    return p;
  }
};

}  // namespace vemra::inventory::testing

#endif  // VEMRA_PLATFORM_TIDEWELL_INVENTORY_TEST_UTIL_H_
