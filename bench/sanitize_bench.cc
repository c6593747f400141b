// Records per second through the column sanitiser, as the packer drives it:
// one sanitiser per dataset with released header names, every record of
// the dataset through Record.
#include <array>
#include <string>

#include <benchmark/benchmark.h>

#include "platform/tidewell/sanitize/sanitize.h"
#include "scanning/scanning.h"

namespace {

using namespace vemra;

// A 10-column record of short values; `i` varies the values so that
// nothing but per-column work can be memoised.
sanitize::Values recordOf(int i) {
  std::string n = std::to_string(i);
  return {
      {"customer_id", "C-" + n},
      {"name", "Customer " + n},
      {"email", "user" + n + "@example.com"},
      {"phone", "+1 415 555 " + std::to_string(1000 + i % 9000)},
      {"dob", std::to_string(1950 + i % 50) + "-0" + std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10)},
      {"age", std::to_string(18 + i % 80)},
      {"zip", std::to_string(10000 + i % 89999)},
      {"icd_code", i % 2 ? "E11.9" : "I10"},
      {"amount", std::to_string(i % 1000) + ".50"},
      {"note", "order " + n + " delivered to the front desk"},
  };
}

void BM_RecordTenColumns(benchmark::State& state) {
  auto engine = scanning::New(scanning::DefaultPolicy());
  std::array<uint8_t, 32> key{};
  key.fill(7);
  sanitize::Sanitizer s = sanitize::ReleasedHeaders(sanitize::New(&*engine, {}, key));
  std::vector<sanitize::Values> records;
  for (int i = 0; i < 256; ++i) records.push_back(recordOf(i));
  Context ctx = Context::Background();
  size_t i = 0, rejected = 0;
  for (auto _ : state) {
    sanitize::RecordResult r = sanitize::Record(s, ctx, records[i++ % records.size()]);
    rejected += r.rejected;
    benchmark::DoNotOptimize(r);
  }
  if (rejected != 0) state.SkipWithError("records were rejected");
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RecordTenColumns);

void BM_Classify(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(sanitize::Classify("patient_date_of_birth"));
}
BENCHMARK(BM_Classify);

}  // namespace

BENCHMARK_MAIN();
