// The Merkle commitment's hashes one at a time, in hashes per second: the
// record leaf at typical record sizes, the interior node a tree adds per
// leaf, and a whole record's salt, leaf and tree step under a salt key set
// up once, as the verifier and the package builder do it.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/tidewell/commit/commit.h"

namespace vemra {
namespace {

void BM_Leaf(benchmark::State& state) {
  const std::string record(static_cast<size_t>(state.range(0)), 'r');
  Digest salt{};
  for (auto _ : state) {
    salt = commit::Leaf(salt, record);
    benchmark::DoNotOptimize(salt);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.counters["hashes_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Leaf)->Arg(64)->Arg(300)->Arg(1000);

// A tree adds one interior node per leaf on average.
void BM_TreeAdd(benchmark::State& state) {
  commit::Builder b;
  Digest leaf{};
  for (auto _ : state) {
    leaf[0] = static_cast<uint8_t>(b.count);
    b.Add(leaf);
  }
  benchmark::DoNotOptimize(b.Root());
  state.counters["leaves_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TreeAdd);

void BM_SaltLeafTree(benchmark::State& state) {
  const std::array<uint8_t, 32> salt_key{};
  const HmacSha256Key key(salt_key);
  const std::string record(static_cast<size_t>(state.range(0)), 'r');
  commit::Builder b;
  uint64_t i = 0;
  for (auto _ : state) b.Add(commit::Leaf(commit::Salt(key, "dataset-1", i++), record));
  benchmark::DoNotOptimize(b.Root());
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.counters["records_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SaltLeafTree)->Arg(300);

}  // namespace
}  // namespace vemra

BENCHMARK_MAIN();
