// A sample-test build on the demo corpus (6,250 records a file): the time of
// one whole build and its peak resident memory. Each build runs in a child
// process of its own, so the peak is the build's, read from wait4; the
// corpus is generated once, in a child too, to keep the parent small.
//   BM_BuildDemo/0  the contacts file under a plan that passes every gate:
//                   selection to publication, archive and read-back
//   BM_BuildDemo/1  every file of the corpus, up to the gate that refuses it
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/tidewell/sampletest/build.h"
#include "platform/tidewell/synth/synth.h"

namespace {

using namespace vemra;

// Runs `fn` in a child; the child's peak resident memory in MiB, or -1.
template <class F>
double inChild(F fn) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn() ? 0 : 1);
  int status = 0;
  struct rusage ru {};
  if (pid < 0 || ::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status) == 0 ? static_cast<double>(ru.ru_maxrss) / 1024.0 : -2;
}

// The benchmark's folder, removed when the program ends.
struct benchFolder {
  std::string dir;
  benchFolder() {
    char tmpl[] = "/tmp/vemra-sampletest-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    inChild([&] { return synth::Generate(dir + "/corpus", 1, "demo").has_value(); });
  }
  ~benchFolder() { std::filesystem::remove_all(dir); }
};

const std::string& corpus() {
  static const benchFolder folder;
  return folder.dir;
}

void BM_BuildDemo(benchmark::State& state) {
  const bool all = state.range(0) == 1;
  sampletest::Options o;
  o.Corpus = corpus() + "/corpus";
  if (!all) o.Files = {"crm/contacts_2024.csv"};
  o.Records = 200;
  o.Tasks = 50;
  o.Seed = 1;
  o.Title = "Sample dataset";
  o.Secret.data = std::string(32, '\x07');
  sampletest::RiskPlan plan;
  plan.OmitExamples = true;
  plan.SubjectKeys = {{"crm/contacts_2024.csv", "id"}};
  plan.QI = {"signup_date"};
  plan.Public = {"plan", "seat_band", "industry"};
  plan.Drop = {"id", "first_name", "last_name", "email", "phone", "city", "notes"};
  o.Risk = plan;
  double peak = 0;
  int64_t n = 0;
  for (auto _ : state) {
    o.Out = corpus() + "/out" + std::to_string(n++);
    const double mib = inChild([&] {
      sampletest::BuildResult b = sampletest::Build(Context::Background(), o);
      return all ? !b.status : b.status.has_value();  // each variant ends as it should
    });
    if (mib < 0) {
      state.SkipWithError(mib == -2 ? "the build did not end as expected" : "child");
      break;
    }
    peak = std::max(peak, mib);
    state.PauseTiming();
    std::filesystem::remove_all(o.Out);
    state.ResumeTiming();
  }
  state.counters["peak_MiB"] = peak;
}
BENCHMARK(BM_BuildDemo)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
