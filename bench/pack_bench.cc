// Package builder throughput: Scan over a generated folder of mixed records
// (MB/s and peak memory), and sealing of a large bundle (MB/s).
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>

#include "platform/tidewell/format/format.h"
#include "platform/tidewell/pack/internal.h"
#include "platform/tidewell/pack/pack.h"

namespace vemra::pack {
namespace {

std::string TempRoot() {
  char tmpl[] = "/tmp/vemra-pack-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return "";
  ::chmod(tmpl, 0700);
  return tmpl;
}

// Mixed csv, tsv, jsonl and text files of about `total` bytes in all.
void MakeSource(const std::string& dir, size_t total) {
  std::filesystem::create_directories(dir);
  const size_t per_file = total / 4;
  {
    std::ofstream f(dir + "/people.csv");
    f << "first_name,email,dob,zip,diagnosis_code,score,city\n";
    size_t n = 0;
    for (size_t i = 0; n < per_file; ++i) {
      std::string line = Format("Name%zu,user%zu@example.com,19%02zu-0%zu-1%zu,9%04zu,E11.9,%zu,Springfield\n", i, i,
                                i % 100, i % 9 + 1, i % 10, i % 10000, i % 97);
      f << line;
      n += line.size();
    }
  }
  {
    std::ofstream f(dir + "/visits.tsv");
    f << "patient_id\tvisit_date\tward\tnotes\n";
    size_t n = 0;
    for (size_t i = 0; n < per_file; ++i) {
      std::string line = Format("P%zu\t2024-01-%02zu\tward %zu\tfollow up in two weeks\n", i, i % 28 + 1, i % 12);
      f << line;
      n += line.size();
    }
  }
  {
    std::ofstream f(dir + "/events.jsonl");
    size_t n = 0;
    for (size_t i = 0; n < per_file; ++i) {
      std::string line = Format("{\"user\":{\"email\":\"u%zu@example.org\"},\"event\":\"login\",\"n\":\"%zu\"}\n", i, i);
      f << line;
      n += line.size();
    }
  }
  {
    std::ofstream f(dir + "/notes.txt");
    size_t n = 0;
    for (size_t i = 0; n < per_file; ++i) {
      std::string line = Format("note %zu: the shipment arrived on time and was signed for\n", i);
      f << line;
      n += line.size();
    }
  }
}

int64_t PeakKiB() {
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

format::KeyFile Keys() {
  std::string seed(64, '\0');
  for (int i = 0; i < 64; ++i) seed[i] = static_cast<char>(i * 7 + 3);
  return format::GenerateKeys(FixedEntropy(seed)).key_file;
}

// Scans `root`/src once per iteration with `workers` sanitising threads
// (0: as many as Scan takes, the free cores).
void scanEach(benchmark::State& state, const std::string& root, int workers) {
  int run = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    Options o;
    o.OutDir = root + "/out" + std::to_string(run++);
    o.Seed = 1;
    auto r = workers == 0 ? Scan(Context::Background(), root + "/src", o)
                          : detail::ScanWithWorkers(Context::Background(), root + "/src", o, workers);
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      break;
    }
    bytes += r->Report.Bytes;
    state.PauseTiming();
    std::filesystem::remove_all(o.OutDir);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(bytes);
}

// Scans a generated folder of `mib` MiB as scanEach does.
void scanFolder(benchmark::State& state, size_t mib, int workers) {
  std::string root = TempRoot();
  MakeSource(root + "/src", mib << 20);
  scanEach(state, root, workers);
  state.counters["peak_MiB"] = static_cast<double>(PeakKiB()) / 1024.0;
  std::filesystem::remove_all(root);
}

void BM_Scan(benchmark::State& state) { scanFolder(state, static_cast<size_t>(state.range(0)), 0); }
BENCHMARK(BM_Scan)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(1);

// Scan of 32 MiB with range(0) sanitising threads, whatever the machine's
// load: how the records' work spreads over cores (Scan itself takes only
// the free ones).
void BM_ScanWorkers(benchmark::State& state) { scanFolder(state, 32, static_cast<int>(state.range(0))); }
BENCHMARK(BM_ScanWorkers)->Arg(1)->Arg(2)->Arg(4)->Arg(7)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Scan of a 64 MiB CSV with four sanitising threads, a run of hyphens
// ("----- shipped -----") in one row of every range(0) (none for 0): cells
// that merely hold hyphens should leave the blocks free to go to other
// threads, as the rows without them do.
void BM_ScanHyphenRows(benchmark::State& state) {
  const size_t every = static_cast<size_t>(state.range(0));
  std::string root = TempRoot();
  std::filesystem::create_directories(root + "/src");
  {
    std::ofstream f(root + "/src/orders.csv");
    f << "id,status,note\n";
    size_t n = 0;
    for (size_t i = 0; n < (size_t{64} << 20); ++i) {
      const bool hyphens = every != 0 && i % every == 0;
      std::string line = Format("%zu,%s,order %zu of customer %zu\n", i, hyphens ? "----- shipped -----" : "shipped", i,
                                i % 9973);
      f << line;
      n += line.size();
    }
  }
  scanEach(state, root, 4);
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_ScanHyphenRows)->Arg(0)->Arg(1)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Sealing of a bundle of about range(0) MiB: one dataset of many long
// records, scanned once; each iteration seals a fresh copy of the package.
void BM_Seal(benchmark::State& state) {
  const size_t total = static_cast<size_t>(state.range(0)) << 20;
  std::string root = TempRoot();
  std::filesystem::create_directories(root + "/src");
  // A small scan gives a real package; its records file is then grown to
  // the bundle size with more committed-looking lines of the same dataset.
  {
    std::ofstream f(root + "/src/a.csv");
    f << "k\n";
    for (int i = 0; i < 8; ++i) f << "v" << i << "\n";
  }
  format::KeyFile keys = Keys();
  int run = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Options o;
    o.OutDir = root + "/out" + std::to_string(run++);
    o.Seed = 1;
    auto r = Scan(Context::Background(), root + "/src", o);
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      break;
    }
    // Lines after the committed ones are never chosen as samples: sealing
    // streams them into the bundle like any other record line.
    {
      std::ofstream f(r->state.work_dir + "/records.jsonl", std::ios::app);
      std::string filler(4000, 'x');
      const std::string& id = r->state.datasets[0].id;
      size_t n = 0;
      for (int64_t i = 8; n < total; ++i) {
        std::string line = "{\"d\":\"" + id + "\",\"i\":" + std::to_string(i) + ",\"r\":{\"k\":\"" + filler + "\"}}\n";
        f << line;
        n += line.size();
      }
    }
    state.ResumeTiming();
    auto b = Seal(Context::Background(), &*r, keys);
    if (!b) {
      state.SkipWithError(b.error().text().c_str());
      break;
    }
    bytes += b->Predicate.seal.ciphertext_size;
    state.PauseTiming();
    std::filesystem::remove_all(o.OutDir);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(bytes);
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_Seal)->Arg(256)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace vemra::pack

BENCHMARK_MAIN();
