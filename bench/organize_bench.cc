// The duplicate measurement at 10^5 and 10^6 records: time per record (it
// must stay flat between the sizes) and the process's peak resident memory.
// Run one size per process to read peak memory per size:
//   organize_bench --benchmark_filter='BM_Organize/100000/'
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdio>
#include <string>

#include "base/files/files.h"
#include "platform/tidewell/format/format.h"
#include "platform/tidewell/organize/organize.h"

namespace {

using namespace vemra;

struct Rng {
  uint64_t x = 88172645463325252ull;
  uint64_t operator()() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  }
};

// Support tickets of 1,000 customers: a time, a short text of six words
// from 400, every tenth record an exact copy of an earlier one and every
// tenth the same words as an earlier one in another order.
void BM_Organize(benchmark::State& state) {
  char tmpl[] = "/tmp/vemra-organize-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("mkdtemp");
    return;
  }
  const std::string root = tmpl;
  const int64_t n = state.range(0);
  organize::RunResult r;
  for (auto _ : state) {
    organize::Config cfg;
    cfg.OutDir = root + "/out";
    cfg.EntityKey = "customer";
    cfg.TextFields = {"text"};
    r = organize::Run(Context::Background(), [&](const organize::AddFunc& add) -> Status {
      Rng rng;
      inventory::Record rec;
      std::string words[6];
      for (int64_t i = 0; i < n; ++i) {
        const uint64_t x = rng();
        if (x % 10 != 0 || i < 10) {  // a fresh text (a copy reuses the last)
          for (auto& w : words) w = Format("w%llu", static_cast<unsigned long long>(rng() % 400));
        }
        std::string text;
        for (int k = 0; k < 6; ++k) text += words[(k + (x % 10 == 1 ? 3 : 0)) % 6] + " ";
        rec.clear();
        rec["customer"] = Format("c%llu", static_cast<unsigned long long>(x % 1000));
        rec["created_at"] = Format("2024-0%llu-1%lluT1%llu:00:00Z", static_cast<unsigned long long>(1 + (x >> 8) % 9),
                                   static_cast<unsigned long long>((x >> 12) % 10),
                                   static_cast<unsigned long long>((x >> 16) % 10));
        rec["id"] = std::to_string(x % 10 == 0 ? i - 1 : i);
        rec["text"] = text;
        VEMRA_TRY(add(rec));
      }
      return Ok();
    }, [](const inventory::Record&, std::string_view) -> Status { return Ok(); }, cfg);
    if (!r.status) {
      state.SkipWithError(r.status.error().text().c_str());
      break;
    }
  }
  (void)files::RemoveTree(root);
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  state.SetItemsProcessed(n * static_cast<int64_t>(state.iterations()));
  state.counters["us_per_record"] =
      benchmark::Counter(static_cast<double>(n) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["exact"] = static_cast<double>(r.report.ExactRemoved);
  state.counters["near"] = static_cast<double>(r.report.NearRemoved);
  state.counters["spill_runs"] = static_cast<double>(r.report.SpillRuns);
  state.counters["peak_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_Organize)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
