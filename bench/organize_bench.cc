// The duplicate measurement at 10^5 and 10^6 records: time per record (it
// must stay flat between the sizes) and the process's peak resident memory,
// also as its growth over the peak before the measurement (base_MiB). The
// second argument is 1 for records grouped by customer, 0 for one group
// (the scan command's setting). Run one case per process to read its peak:
//   organize_bench --benchmark_filter='BM_Organize/100000/1/'
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <vector>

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

// Support tickets of 1,000 customers: a time and a short text of six words
// from 400; every tenth record an exact copy of one of the last 64 records,
// and every tenth one of them again with its words in another order, a new
// id and a new time (a near duplicate in the same customer's group).
int64_t peakKiB() {
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

void BM_Organize(benchmark::State& state) {
  char tmpl[] = "/tmp/vemra-organize-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("mkdtemp");
    return;
  }
  const std::string root = tmpl;
  const int64_t n = state.range(0);
  const int64_t base = peakKiB();
  organize::RunResult r;
  for (auto _ : state) {
    organize::Config cfg;
    cfg.OutDir = root + "/out";
    if (state.range(1) != 0) cfg.EntityKey = "customer";
    cfg.TextFields = {"text"};
    r = organize::Run(Context::Background(), [&](const organize::AddFunc& add) -> Status {
      Rng rng;
      struct Ticket {
        inventory::Record rec;
        std::string words[6];
      };
      std::vector<Ticket> recent(64);
      auto stamp = [](uint64_t y) {
        return Format("2024-0%llu-1%lluT1%llu:00:00Z", static_cast<unsigned long long>(1 + (y >> 8) % 9),
                      static_cast<unsigned long long>((y >> 12) % 10), static_cast<unsigned long long>((y >> 16) % 10));
      };
      for (int64_t i = 0; i < n; ++i) {
        const uint64_t x = rng();
        Ticket& last = recent[static_cast<size_t>((x >> 24) % 64)];
        if (i >= 64 && x % 10 == 0) {
          VEMRA_TRY(add(last.rec));
          continue;
        }
        Ticket t;
        if (i >= 64 && x % 10 == 1) {
          for (int k = 0; k < 6; ++k) t.words[k] = last.words[(k + 3) % 6];
          t.rec["customer"] = *last.rec["customer"];
        } else {
          for (auto& w : t.words) w = Format("w%llu", static_cast<unsigned long long>(rng() % 400));
          t.rec["customer"] = Format("c%llu", static_cast<unsigned long long>(x % 1000));
        }
        std::string text;
        for (const auto& w : t.words) text += w + " ";
        t.rec["created_at"] = stamp(x);
        t.rec["id"] = std::to_string(i);
        t.rec["text"] = text;
        VEMRA_TRY(add(t.rec));
        recent[static_cast<size_t>(i % 64)] = std::move(t);
      }
      return Ok();
    }, [](const inventory::Record&, std::string_view) -> Status { return Ok(); }, cfg);
    if (!r.status) {
      state.SkipWithError(r.status.error().text().c_str());
      break;
    }
  }
  (void)files::RemoveTree(root);
  const int64_t peak = peakKiB();
  state.SetItemsProcessed(n * static_cast<int64_t>(state.iterations()));
  state.counters["us_per_record"] =
      benchmark::Counter(static_cast<double>(n) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["exact"] = static_cast<double>(r.report.ExactRemoved);
  state.counters["near"] = static_cast<double>(r.report.NearRemoved);
  state.counters["spill_runs"] = static_cast<double>(r.report.SpillRuns);
  state.counters["peak_MiB"] = static_cast<double>(peak) / 1024.0;
  state.counters["base_MiB"] = static_cast<double>(base) / 1024.0;
}
BENCHMARK(BM_Organize)->ArgsProduct({{100000, 1000000}, {1, 0}})->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
