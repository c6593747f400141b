// The Merkle commitment's hashes one at a time, in hashes per second: the
// record leaf at typical record sizes, the interior node a tree adds per
// leaf, and a whole record's salt, leaf and tree step under a salt key set
// up once, as the verifier does it; then the same a run of records at a
// time, as the package builder does it, with the hashes side by side.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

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

void BM_SaltLeafTreeRuns(benchmark::State& state) {
  const std::array<uint8_t, 32> salt_key{};
  const HmacSha256Key key(salt_key);
  const std::string record(static_cast<size_t>(state.range(0)), 'r');
  constexpr size_t kRun = 64;
  const std::vector<std::string_view> records(kRun, record);
  std::vector<Digest> salts(kRun), leaves(kRun);
  commit::Builder b;
  for (auto _ : state) {
    commit::Salts(key, "dataset-1", b.count, salts);
    commit::Leaves(salts, records, leaves);
    b.Add(std::span<const Digest>(leaves));
  }
  benchmark::DoNotOptimize(b.Root());
  const auto n = static_cast<int64_t>(state.iterations() * kRun);
  state.SetBytesProcessed(n * state.range(0));
  state.counters["records_per_s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SaltLeafTreeRuns)->Arg(300);

// SHA-256 of many short messages, one at a time and side by side.
void BM_Sha256Many(benchmark::State& state) {
  const bool side_by_side = state.range(0) != 0;
  const std::string text(static_cast<size_t>(state.range(1)), 'v');
  constexpr size_t kRun = 256;
  const std::vector<Sha256Message> messages(kRun, Sha256Message{nullptr, {text}});
  std::vector<Digest> out(kRun);
  for (auto _ : state) {
    if (side_by_side) {
      Sha256Many(messages, out);
    } else {
      for (size_t i = 0; i < kRun; ++i) out[i] = Sha256(text);
    }
    benchmark::DoNotOptimize(out);
  }
  state.counters["hashes_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kRun), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Sha256Many)->ArgsProduct({{0, 1}, {20, 65, 300}});

}  // namespace
}  // namespace vemra

BENCHMARK_MAIN();
