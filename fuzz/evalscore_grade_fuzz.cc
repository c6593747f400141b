// Reads outside bytes as a buyer's predictions file, graded against a small
// fixed store of every task kind whose hidden answers are the input's text
// before its first NUL. Properties: no crash; every task is counted once
// whatever the lines say; a refusal is one of the grader's fixed errors,
// with an empty result unless it is the duplicate-id one.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/tidewell/evalscore/evalscore.h"

using namespace vemra;
using namespace vemra::evalscore;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string answer = nul == std::string::npos ? "12" : input.substr(0, nul);
  const std::string predictions = nul == std::string::npos ? input : input.substr(nul + 1);

  Store store;
  store.tasks = {{"t0001", "fill_in", "exact_normalized", 0},
                 {"t0002", "estimate_count", "within_10pct", 0},
                 {"t0003", "numeric_tolerance", "numeric_tolerance", 0.5}};
  for (const Task& t : store.tasks) store.answers[t.ID] = answer;

  const Graded g = Grade(store, StringReader(predictions));
  const GradeResult& r = g.result;
  if (!g.status) {
    const Error& e = g.status.error();
    if (e != Error(kErrDuplicateTaskID) && e != Error(kErrInvalidPredictions)) abort();
    if (e == Error(kErrInvalidPredictions)) {
      if (r != GradeResult{}) abort();  // no partial result beside a refusal
      return 0;
    }
    if (r.duplicate == 0) abort();
  }
  if (r.tasks != 3 || r.correct < 0 || r.correct + r.missing > r.tasks) abort();
  int64_t tasks = 0, correct = 0;
  for (const auto& [kind, k] : r.by_kind) {
    if (k.tasks != 1 || k.correct < 0 || k.correct > 1) abort();
    tasks += k.tasks;
    correct += k.correct;
  }
  if (tasks != r.tasks || correct != r.correct) abort();
  if (r.score < 0 || r.score > 1 || r.malformed_prediction_lines < 0 || r.unknown < 0) abort();
  return 0;
}
