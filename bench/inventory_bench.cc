// Reader plus profiler throughput on a generated CSV file, and the sniffing
// of a file's first bytes.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/tidewell/inventory/internal.h"
#include "platform/tidewell/inventory/inventory.h"
#include "platform/tidewell/sanitize/sanitize.h"

namespace {

using namespace vemra;

// A CSV of typical export columns: ints, names, e-mails, decimals, dates,
// datetimes, bools and a short note; about `bytes` long. With `wide`, two
// longer text columns (an address and a comment) follow.
std::string generateCsv(size_t bytes, bool wide) {
  std::string out = wide ? "id,name,email,amount,day,created_at,active,note,address,comment\n"
                         : "id,name,email,amount,day,created_at,active,note\n";
  uint64_t x = 88172645463325252ull;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  static const char* kNames[] = {"ann", "bo", "cyrus", "dee", "eliza", "farid", "gus", "hana"};
  char line[256];
  for (int64_t id = 1; out.size() < bytes; ++id) {
    const uint64_t r = next();
    int n = snprintf(line, sizeof line,
                     "%lld,%s %s,user%llu@example.com,%llu.%02llu,2024-%02llu-%02llu,2024-03-%02lluT%02llu:%02llu:00Z,%s,"
                     "\"order %llu, shipped\"\n",
                     static_cast<long long>(id), kNames[r % 8], kNames[(r >> 3) % 8],
                     static_cast<unsigned long long>(r % 100000), static_cast<unsigned long long>(r % 10000),
                     static_cast<unsigned long long>((r >> 7) % 100), static_cast<unsigned long long>(r % 12 + 1),
                     static_cast<unsigned long long>((r >> 9) % 28 + 1), static_cast<unsigned long long>((r >> 11) % 28 + 1),
                     static_cast<unsigned long long>((r >> 13) % 24), static_cast<unsigned long long>((r >> 17) % 60),
                     (r & 1) ? "true" : "false", static_cast<unsigned long long>(r % 1000003));
    out.append(line, static_cast<size_t>(n) - 1);
    if (wide) {
      n = snprintf(line, sizeof line,
                   ",\"%llu Harbour Street, Flat %llu, Fernhollow %05llu\",\"Customer asked for delivery after %llu pm; "
                   "call ahead, leave with the neighbour at number %llu if nobody answers\"",
                   static_cast<unsigned long long>(r % 997), static_cast<unsigned long long>((r >> 5) % 120),
                   static_cast<unsigned long long>(r % 99991), static_cast<unsigned long long>((r >> 3) % 12),
                   static_cast<unsigned long long>((r >> 21) % 300));
      out.append(line, static_cast<size_t>(n));
    }
    out.push_back('\n');
  }
  return out;
}

struct CsvFile {
  std::string path;
  size_t bytes = 0;
  explicit CsvFile(bool wide) {
    char tmpl[] = "/tmp/inventory-bench-XXXXXX";
    int fd = mkstemp(tmpl);
    close(fd);
    path = tmpl;
    std::string csv = generateCsv(64 << 20, wide);
    bytes = csv.size();
    std::ofstream(path, std::ios::binary) << csv;
  }
  ~CsvFile() { unlink(path.c_str()); }
  inventory::File walked() const { return {path, "", std::string(inventory::kKindCsv), static_cast<int64_t>(bytes)}; }
};

const CsvFile& file(bool wide) {
  static CsvFile narrow_file(false);
  if (!wide) return narrow_file;
  static CsvFile wide_file(true);
  return wide_file;
}

// state.range(0): 0 for short fields only, 1 with the two text columns.
void BM_ReadAndProfileCsv(benchmark::State& state) {
  const CsvFile& f = file(state.range(0) != 0);
  for (auto _ : state) {
    inventory::Profiler p = inventory::NewProfiler();
    auto r = inventory::Read(Context::Background(), f.walked(), [&](inventory::Record rec) -> Status {
      inventory::Add(p, rec);
      return Ok();
    });
    if (!r.status) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(inventory::Metrics(p));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
}
BENCHMARK(BM_ReadAndProfileCsv)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_ReadCsv(benchmark::State& state) {
  const CsvFile& f = file(false);
  for (auto _ : state) {
    int64_t n = 0;
    auto r = inventory::Read(Context::Background(), f.walked(), [&](inventory::Record rec) -> Status {
      n += static_cast<int64_t>(rec.size());
      return Ok();
    });
    if (!r.status) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
}
BENCHMARK(BM_ReadCsv)->Unit(benchmark::kMillisecond)->MinTime(2);

// The sniffing of one file's first 64 KiB as the walk does it, header
// names judged by the column rules: a letter whose lines hold commas (text),
// a table typed by hand under a protected name, and source code whose every
// line holds one comma.
void BM_SniffSample(benchmark::State& state) {
  static const char* kLines[] = {"Dear team, hello\nWe met on Monday, talked, and left\nThanks, see you\nBest, Rob\n",
                                 "ann, hunter2!x\nbob, Tr0ub4dor&3\n",
                                 "import os, sys\nfrom a import b, c\ndef f(x, y):\n    return x, y\n"};
  const std::string first = state.range(0) == 1 ? "user, pwd\n" : "";
  std::string sample = first;
  while (sample.size() <= inventory::detail::kSniffBytes) sample += kLines[state.range(0)];
  for (auto _ : state) {
    auto sniffed = inventory::detail::sniffShape(sample, "a.txt", sanitize::ProtectedColumn);
    benchmark::DoNotOptimize(sniffed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * inventory::detail::kSniffBytes));
}
BENCHMARK(BM_SniffSample)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
