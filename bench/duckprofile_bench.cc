// Profile of one 256 MiB CSV file, through the DuckDB sidecar and through
// the in-process reader and profiler, in the same run. Each is timed once
// (the file is large; a repeat says little more).
//
//   duckprofile_bench [--benchmark_filter=...]
//   VEMRA_BENCH_CSV_MIB=64 duckprofile_bench      # a smaller file
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/tidewell/duckprofile/duckprofile.h"
#include "platform/tidewell/inventory/inventory.h"

namespace {

using namespace vemra;

// A CSV of an order export: a unique id, a repeated name and city, an
// amount, a date and a quoted note; streamed to disk, about `bytes` long.
struct CsvFile {
  std::string dir, name = "orders.csv";
  int64_t bytes = 0;
  CsvFile() {
    const char* mib = std::getenv("VEMRA_BENCH_CSV_MIB");
    // The shift turns MiB into bytes: 64 becomes 67108864. Text that is no number reads as 0,
    // which leaves a file with only the header.
    const int64_t want = (mib ? std::atoll(mib) : 256) << 20;
    // mkdtemp overwrites the six X in place, so it needs a writable string that ends in them.
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/duckprofile-bench-XXXXXX";
    dir = mkdtemp(tmpl.data());
    FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
    static const char* kNames[] = {"ann", "bo", "cyrus", "dee", "eliza", "farid", "gus", "hana", "ines", "jon"};
    static const char* kCities[] = {"Oslo", "Zürich", "São Paulo", "Lagos", "Kyoto", "Quito", "Perth"};
    bytes = std::fprintf(f, "id,name,city,amount,day,note\n");
    // The fixed seed makes every run write the same rows. It must not be zero, because the shifts
    // and xors below would then yield zero forever.
    uint64_t x = 88172645463325252ull;
    char line[256];
    // The size is checked before each row, so the file ends with a whole row and passes the wanted
    // size by less than one row.
    for (int64_t id = 1; bytes < want; ++id) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      // Days stay within 1 to 28, so each date exists in every month. The comma inside the quoted
      // note makes a reader honour quotes. The longest row is well under 256 bytes, so n is the
      // length really stored.
      int n = std::snprintf(line, sizeof line, "%lld,%s %s,%s,%llu.%02llu,2024-%02llu-%02llu,\"order %llu, shipped\"\n",
                            static_cast<long long>(id), kNames[x % 10], kNames[(x >> 4) % 10], kCities[(x >> 8) % 7],
                            static_cast<unsigned long long>(x % 100000), static_cast<unsigned long long>((x >> 20) % 100),
                            static_cast<unsigned long long>((x >> 27) % 12 + 1),
                            static_cast<unsigned long long>((x >> 31) % 28 + 1),
                            static_cast<unsigned long long>((x >> 35) % 2000003));
      std::fwrite(line, 1, static_cast<size_t>(n), f);
      bytes += n;
    }
    std::fclose(f);
  }
  ~CsvFile() {
    // With an error code remove_all reports a failure instead of throwing, which would end the
    // process from a destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

const CsvFile& file() {
  // Built on the first call and shared by both benchmarks. They call this ahead of their timed
  // loops, so writing the file is not measured.
  static CsvFile f;
  return f;
}

void BM_SidecarProfile(benchmark::State& state) {
#ifndef VEMRA_DUCKDB_SIDECAR
  // Skips before file() is called, so this case generates no CSV.
  state.SkipWithError("the DuckDB sidecar was not built (libduckdb.so missing; run scripts/setup.sh)");
  for (auto _ : state) {
  }
#else
  const CsvFile& f = file();
  int64_t rows = 0;
  for (auto _ : state) {
    auto p = duckprofile::Profile(Context::Background(), VEMRA_DUCKDB_SIDECAR, f.dir, {f.name});
    if (!p) {
      // SkipWithError does not leave the loop by itself, hence the break.
      state.SkipWithError(p.error().text().c_str());
      break;
    }
    rows = (*p)[0].RowCount;
    state.counters["sidecar_ms"] = static_cast<double>((*p)[0].ElapsedMS);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["MiB"] = static_cast<double>(f.bytes) / (1 << 20);
  state.SetBytesProcessed(state.iterations() * f.bytes);
#endif
}
// Wall time, because CPU time spent in a sidecar process would not count as this process's own.
BENCHMARK(BM_SidecarProfile)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InProcessProfile(benchmark::State& state) {
  const CsvFile& f = file();
  int64_t rows = 0;
  for (auto _ : state) {
    // A fresh profiler for each pass keeps rows of an earlier pass out of the count.
    inventory::Profiler prof = inventory::NewProfiler();
    const inventory::File walked{f.dir + "/" + f.name, f.name, "csv", f.bytes};
    auto r = inventory::Read(Context::Background(), walked, [&](inventory::Record rec) {
      inventory::Add(prof, rec);
      return Ok();
    });
    if (!r.status) {
      state.SkipWithError(r.status.error().text().c_str());
      break;
    }
    rows = inventory::Metrics(prof).rows;
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["MiB"] = static_cast<double>(f.bytes) / (1 << 20);
  state.SetBytesProcessed(state.iterations() * f.bytes);
}
BENCHMARK(BM_InProcessProfile)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
