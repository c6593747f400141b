// Throughput of canonical JSON and strict decoding on a typical record line
// (200 bytes, the shape of a committed bundle line), and of the
// standard writer.
#include <benchmark/benchmark.h>

#include "platform/tidewell/format/format.h"
#include "training/training.h"

namespace {

using namespace vemra;

struct Line {
  std::string d;
  int64_t i = 0;
  std::map<std::string, std::optional<std::string>> r;
};
VEMRA_JSON_FIELDS(Line, VEMRA_F(d), VEMRA_F(i), VEMRA_F(r))

// Keys out of order, so that the writer really sorts.
const std::string kLine =
    R"({"r":{"visit_date":"2021-07","postcode":"SW1A","diagnosis":"J45.909","age":"40-49",)"
    R"("name":"[NAME_7f3a]","email":null,"city":"London","ward":"B12","sex":"F"},"i":18446,)"
    R"("d":"ds-3f9c2a71b0e4d5c6"})";

void BM_Canonical(benchmark::State& state) {
  for (auto _ : state) {
    auto out = training::Canonical(kLine);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLine.size()));
  state.counters["bytes"] = static_cast<double>(kLine.size());
}
BENCHMARK(BM_Canonical);

void BM_Decode(benchmark::State& state) {
  for (auto _ : state) {
    Line line;
    auto st = format::Decode(kLine, &line);
    if (!st) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(line);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLine.size()));
}
BENCHMARK(BM_Decode);

void BM_RecordCanonical(benchmark::State& state) {
  Line line;
  (void)format::Decode(kLine, &line);
  for (auto _ : state) {
    auto out = format::Canonical(line);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLine.size()));
}
BENCHMARK(BM_RecordCanonical);

void BM_StandardWrite(benchmark::State& state) {
  Line line;
  (void)format::Decode(kLine, &line);
  for (auto _ : state) {
    auto out = json::Write(line);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLine.size()));
}
BENCHMARK(BM_StandardWrite);

// A large document: a catalog-sized array of such lines.
void BM_CanonicalLarge(benchmark::State& state) {
  std::string doc = "[";
  for (int k = 0; k < 10000; ++k) doc += (k ? "," : "") + kLine;
  doc += "]";
  for (auto _ : state) {
    auto out = training::Canonical(doc);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_CanonicalLarge);

}  // namespace

BENCHMARK_MAIN();
