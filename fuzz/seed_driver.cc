// A plain driver for the fuzz targets where libFuzzer is not at hand: it
// runs the target over every seed file named (files, or folders of files)
// and over a fixed set of variations of each seed, so that the normal and
// the sanitizer builds compile every target and run its properties on every
// test run. A property that fails aborts, as under libFuzzer.
//
// The variations are deterministic, so a failure reproduces: the empty input,
// every seed whole, cut at up to sixteen points, and with one byte flipped at
// up to sixty-four points.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

constexpr size_t kCuts = 16;
constexpr size_t kFlips = 64;

void runOne(const std::string& input) {
  // A copy of just the input's length, so that ASan sees a read past its end.
  std::vector<uint8_t> bytes(input.begin(), input.end());
  LLVMFuzzerTestOneInput(bytes.empty() ? nullptr : bytes.data(), bytes.size());
}

size_t runVariations(const std::string& seed) {
  size_t runs = 0;
  runOne(seed);
  ++runs;
  if (seed.empty()) return runs;
  const size_t cuts = std::min(kCuts, seed.size());
  for (size_t i = 0; i < cuts; ++i) {
    runOne(seed.substr(0, seed.size() * i / cuts));
    ++runs;
  }
  const size_t flips = std::min(kFlips, seed.size());
  for (size_t i = 0; i < flips; ++i) {
    std::string flipped = seed;
    const size_t at = seed.size() * i / flips;
    flipped[at] = static_cast<char>(flipped[at] ^ (1u << (i % 8)));
    runOne(flipped);
    ++runs;
  }
  return runs;
}

bool readFile(const std::filesystem::path& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// The seed files a command-line argument names, in a fixed order.
bool collectSeeds(const char* arg, std::vector<std::filesystem::path>* seeds) {
  std::error_code ec;
  const std::filesystem::path path(arg);
  if (!std::filesystem::is_directory(path, ec)) {
    seeds->push_back(path);
    return true;
  }
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(path, ec)) {
    if (entry.is_regular_file(ec)) found.push_back(entry.path());
  }
  if (ec) return false;
  std::sort(found.begin(), found.end());
  seeds->insert(seeds->end(), found.begin(), found.end());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::filesystem::path> seeds;
  for (int i = 1; i < argc; ++i) {
    if (!collectSeeds(argv[i], &seeds)) {
      std::fprintf(stderr, "seed driver: cannot list %s\n", argv[i]);
      return 1;
    }
  }
  if (seeds.empty()) {
    std::fprintf(stderr, "seed driver: no seed inputs\n");
    return 1;
  }
  size_t runs = 0;
  runOne(std::string());
  ++runs;
  for (const auto& seed : seeds) {
    std::string bytes;
    if (!readFile(seed, &bytes)) {
      std::fprintf(stderr, "seed driver: cannot read %s\n", seed.c_str());
      return 1;
    }
    runs += runVariations(bytes);
  }
  std::printf("seed driver: %zu seeds, %zu runs, no property failed\n", seeds.size(), runs);
  return 0;
}
