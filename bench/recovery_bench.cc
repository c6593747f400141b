// One key backup and one restore of a state with 8 key versions and 1,000
// artifacts: time per operation, the peak of OpenSSL's heap during it (where
// scrypt's table lives) against scrypt's memory limit, and the process's
// peak resident memory. scrypt dominates both time and memory.
#include <openssl/crypto.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include <benchmark/benchmark.h>

#include "platform/tidewell/format/format.h"
#include "platform/tidewell/recovery/internal.h"
#include "platform/tidewell/recovery/recovery.h"

namespace vemra::recovery {
namespace {

// OpenSSL's allocations counted through its memory hooks: each block carries
// its size in a header, so the bytes in use and their peak are exact.
std::atomic<size_t> inUse{0}, peak{0};
// The header is 16 bytes although a size_t needs fewer, so the pointer handed to OpenSSL keeps the
// 16-byte alignment malloc gives on common 64-bit platforms.
constexpr size_t kHeader = 16;

// Adds to the bytes in use and raises the peak if needed. fetch_add returns the value before the
// addition, hence the second `+ add`.
void note(size_t add) {
  size_t now = inUse.fetch_add(add) + add;
  size_t p = peak.load();
  // A failed exchange reloads p with the current peak, so the loop ends once this thread has
  // stored its value or another has stored one at least as high.
  while (now > p && !peak.compare_exchange_weak(p, now)) {
  }
}
void* countedMalloc(size_t n, const char*, int) {
  auto* p = static_cast<unsigned char*>(std::malloc(n + kHeader));
  if (p == nullptr) return nullptr;
  std::memcpy(p, &n, sizeof n);
  note(n);
  return p + kHeader;
}
void countedFree(void* q, const char*, int) {
  // Null has no header in front of it to read.
  if (q == nullptr) return;
  auto* p = static_cast<unsigned char*>(q) - kHeader;
  size_t n;
  std::memcpy(&n, p, sizeof n);
  inUse.fetch_sub(n);
  std::free(p);
}
void* countedRealloc(void* q, size_t n, const char* f, int l) {
  if (q == nullptr) return countedMalloc(n, f, l);
  auto* p = static_cast<unsigned char*>(q) - kHeader;
  size_t old;
  std::memcpy(&old, p, sizeof old);
  auto* r = static_cast<unsigned char*>(std::realloc(p, n + kHeader));
  // A failed realloc leaves the old block alive with its header, so the counts must stay as they
  // are.
  if (r == nullptr) return nullptr;
  std::memcpy(r, &n, sizeof n);
  // The old size goes off before the new one is added: growing 100 bytes to 150 raises the count
  // by 50.
  inUse.fetch_sub(old);
  note(n);
  return r + kHeader;
}

double peakRssMiB() {
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  // Linux reports ru_maxrss in KiB. It is a high-water mark for the whole process, so a later
  // benchmark's figure includes earlier ones.
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

BackupState bigState() {
  BackupState s;
  s.account = "seller-7";
  s.origin = "https://market.example";
  s.epoch = 9;
  for (uint64_t v = 1; v <= 8; ++v) {
    std::string entropy(64, static_cast<char>(v));
    s.keys.push_back({v, format::GenerateKeys(FixedEntropy(entropy)).key_file});
  }
  for (int i = 0; i < 1000; ++i) {
    // Versions cycle through 1 to 8 (i = 0 gives 1, 7 gives 8, 8 gives 1 again), so each artifact
    // names a key version that exists above.
    s.artifacts.push_back({Format("listing-%04d", i), static_cast<uint64_t>(i % 8 + 1), Sha256Hex(Format("%d", i))});
  }
  return s;
}

// Builds the policy from the very state that was backed up, with only the public half of each key
// pair.
RestorePolicy policyFor(const BackupState& s) {
  RestorePolicy p{s.account, s.origin, s.epoch, {}, s.artifacts};
  for (const KeyVersion& k : s.keys) p.keys.push_back({k.version, *format::PublicKeysOf(k.keys)});
  return p;
}

constexpr std::string_view kPassword = "correct horse battery staple";

void report(benchmark::State& state) {
  const double limit = static_cast<double>(detail::ScryptMemory(kScryptN, kScryptR, kScryptP));
  state.counters["openssl_peak_MiB"] = static_cast<double>(peak.load()) / (1 << 20);
  state.counters["scrypt_limit_MiB"] = limit / (1 << 20);
  // Allows 1 MiB above scrypt's limit for OpenSSL's other allocations.
  state.counters["within_limit"] = static_cast<double>(peak.load()) <= limit + (1 << 20) ? 1 : 0;
  state.counters["peak_rss_MiB"] = peakRssMiB();
}

void BM_Backup(benchmark::State& state) {
  const BackupState s = bigState();
  // Restarts the peak at what is in use now, so the key generation above does not count.
  peak = inUse.load();
  size_t bytes = 0;
  for (auto _ : state) {
    auto file = EncryptBackup(Context::Background(), kPassword, s);
    if (!file) state.SkipWithError("backup refused");
    bytes = file ? file->size() : 0;
    benchmark::DoNotOptimize(file);
  }
  state.counters["file_KiB"] = static_cast<double>(bytes) / 1024;
  report(state);
}
BENCHMARK(BM_Backup)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Restore(benchmark::State& state) {
  const BackupState s = bigState();
  const RestorePolicy p = policyFor(s);
  const std::string file = *EncryptBackup(Context::Background(), kPassword, s);
  // Reset only after the backup is made, or its own scrypt run would set the peak reported for the
  // restore.
  peak = inUse.load();
  for (auto _ : state) {
    auto back = RestoreBackup(Context::Background(), file, kPassword, p);
    if (!back) state.SkipWithError("restore refused");
    benchmark::DoNotOptimize(back);
  }
  report(state);
}
BENCHMARK(BM_Restore)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace vemra::recovery

int main(int argc, char** argv) {
  // Before OpenSSL allocates anything, or the hooks are refused.
  if (CRYPTO_set_mem_functions(vemra::recovery::countedMalloc, vemra::recovery::countedRealloc,
                               vemra::recovery::countedFree) != 1) {
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
