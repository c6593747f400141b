// The external line sort (MB/s) and the risk assessment (records/s), each
// with the process's peak resident memory beside it. Run one size per
// process to read peak memory per size (scripts/bench_deid.sh does, and
// sets GNU sort beside the line sort on the same file).
//
// VEMRA_BENCH_SORT_FILE names a file of lines to sort instead of the
// generated ones.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/files/files.h"
#include "platform/tidewell/deid/deid.h"
#include "platform/tidewell/format/format.h"

namespace {

using namespace vemra;

inline constexpr int64_t kBudget = 8388608;  // the risk assessment's default per sort

double peakMiB() {
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

struct Rng {
  uint64_t x = 88172645463325252ull;
  uint64_t operator()() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  }
};

// A scratch parent for the work folders, removed at the end.
struct Scratch {
  std::string path;
  Scratch() {
    char tmpl[] = "/tmp/vemra-deid-bench-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path = tmpl;
  }
  ~Scratch() { (void)files::RemoveTree(path); }
};

// A line of about 100 bytes, like a risk sort line: a JSON list of texts.
void makeLine(Rng& rng, std::string& line) {
  char buf[160];
  const uint64_t r = rng();
  int n = snprintf(buf, sizeof buf, "[\"[\\\"%03llu\\\",\\\"%02llu-%02llu\\\",\\\"%c\\\"]\",\"phi-00000000\",\"E%02llu.%llu\",\"subject-%016llx\"]",
                   static_cast<unsigned long long>(r % 1000), static_cast<unsigned long long>((r >> 10) % 10 * 10),
                   static_cast<unsigned long long>((r >> 10) % 10 * 10 + 9), (r >> 20) & 1 ? 'F' : 'M',
                   static_cast<unsigned long long>((r >> 21) % 100), static_cast<unsigned long long>((r >> 28) % 10),
                   static_cast<unsigned long long>(rng()));
  line.assign(buf, static_cast<size_t>(n));
}

void BM_DiskSort(benchmark::State& state) {
  const char* file = ::getenv("VEMRA_BENCH_SORT_FILE");
  Scratch scratch;
  int64_t bytes = 0, lines = 0;
  for (auto _ : state) {
    auto work = files::WorkFolder::Create(scratch.path, "sort-");
    if (!work) {
      state.SkipWithError(work.error().text().c_str());
      return;
    }
    deid::DiskSort sort(Context::Background(), work->fd(), kBudget);
    bytes = lines = 0;
    auto add = [&](std::string_view l) {
      bytes += static_cast<int64_t>(l.size()) + 1;
      ++lines;
      return sort.Add(l);
    };
    Status s = Ok();
    if (file != nullptr) {
      UniqueFd fd(::open(file, O_RDONLY | O_CLOEXEC));
      LineReader in(FdReader(fd.get()), deid::kMaxSortLine + 1, kErrLineTooLong, LastLine::kLikeOthers, LineCr::kKeep);
      std::string_view l;
      while (s) {
        auto more = in.Next(&l);
        if (!more) s = Fail(more.error());
        if (!s || !*more) break;
        s = add(l);
      }
    } else {
      Rng rng;
      std::string l;
      for (int64_t i = 0; i < state.range(0) && s; ++i) {
        makeLine(rng, l);
        s = add(l);
      }
    }
    std::string prev;
    int64_t out = 0;
    bool ordered = true;
    if (s) {
      s = sort.Each([&](std::string_view l) -> Status {
        if (l < prev) ordered = false;
        prev.assign(l);
        ++out;
        return Ok();
      });
    }
    if (!s || !ordered || out != lines) {
      state.SkipWithError(s ? "sort order or count wrong" : s.error().text().c_str());
      return;
    }
  }
  state.SetBytesProcessed(bytes * state.iterations());
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["peak_MiB"] = peakMiB();
}
BENCHMARK(BM_DiskSort)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Records of a released view: three quasi-identifiers (zip3 of 100 values,
// an age band of 8, sex) and one sensitive column (20 diagnoses), one
// record per subject.
void BM_AssessRisk(benchmark::State& state) {
  Scratch scratch;
  const int64_t n = state.range(0);
  static const char* kDx[] = {"E11.9", "I10", "J45.909", "F32.9", "K21.9", "M54.5", "N39.0", "E78.5", "J06.9", "R51",
                              "G43.909", "L20.9", "H10.9", "B34.9", "R10.9", "M25.50", "E03.9", "F41.1", "K59.00", "J30.9"};
  deid::RiskResult r;
  for (auto _ : state) {
    deid::RiskOptions opt;
    opt.QI = {"zip3", "age_band", "sex"};
    opt.PHI = {"diagnosis"};
    opt.TempDir = scratch.path;
    r = deid::AssessRisk(Context::Background(), [&](const deid::RiskEmit& emit) -> Status {
      Rng rng;
      std::vector<std::string> qi(3), phi(1);
      char subject[32];
      for (int64_t i = 0; i < n; ++i) {
        const uint64_t x = rng();
        char band[16];
        const unsigned decade = static_cast<unsigned>((x >> 8) % 8 * 10);
        qi[0] = std::to_string(100 + x % 100);
        qi[1].assign(band, static_cast<size_t>(snprintf(band, sizeof band, "%u-%u", decade, decade + 9)));
        qi[2].assign(1, (x >> 16) & 1 ? 'F' : 'M');
        phi[0] = kDx[(x >> 20) % 20];
        snprintf(subject, sizeof subject, "p%012lld", static_cast<long long>(i));
        VEMRA_TRY(emit(subject, qi, phi, false));
      }
      return Ok();
    }, opt);
    if (!r.status) {
      state.SkipWithError(r.status.error().text().c_str());
      return;
    }
  }
  state.SetItemsProcessed(n * state.iterations());
  state.counters["classes"] = static_cast<double>(r.report.Classes);
  state.counters["min_k"] = static_cast<double>(r.report.MinK);
  state.counters["peak_MiB"] = peakMiB();
}
BENCHMARK(BM_AssessRisk)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
