// Reads outside bytes as the reviewers' verdict file of a fixed two-item
// queue (or, before a first NUL, as the queue itself). Properties: no
// crash; a refusal is one of the import's fixed errors or a JSON decoding
// error, the import's own exactly as declared, and leaves zero rates; a completed import
// counts each queued item once.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/tidewell/check/check.h"

using namespace vemra;
using namespace vemra::check;

namespace {

std::string fixedQueue() {
  std::string q;
  for (const char* id : {"t0001", "t0002"}) {
    ReviewItem item;
    item.split = "sample";
    item.task.ID = id;
    item.task.Kind = "fill_in";
    item.task.Scoring = "exact_normalized";
    q += json::Write(item) + "\n";
  }
  return q;
}

// One of the import's own refusals, exactly as declared, or a JSON decoding
// error of the reader below it.
bool fixedRefusal(const Error& e) {
  static const ErrorCode* const kOwn[] = {&kErrQueueIdentity, &kErrQueueTooLarge, &kErrEmptyQueue,
                                          &kErrUnknownVerdict, &kErrVerdictText,  &kErrIncomplete,
                                          &kErrInputBudget};
  static const ErrorCode* const kDecoding[] = {&json::kErrSyntax, &json::kErrTooDeep,          &json::kErrKind,
                                               &json::kErrRange,  &json::kErrBase64,           &json::kErrUnknownField,
                                               &json::kErrUnsupportedValue, &json::kErrInvalidRaw, &json::kErrTooMany};
  for (const ErrorCode* c : kOwn) {
    if (e.Is(*c)) return e == Error(*c);
  }
  for (const ErrorCode* c : kDecoding) {
    if (e.Is(*c)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string kQueue = fixedQueue();
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string queue = nul == std::string::npos ? kQueue : input.substr(0, nul);
  const std::string verdicts = nul == std::string::npos ? input : input.substr(nul + 1);

  const Imported got = ImportVerdicts(StringReader(queue), StringReader(verdicts), 0.5);
  const ReviewReport& r = got.report;
  if (r.Accepted < 0 || r.Rejected < 0) abort();
  if (!got.status && !got.status.error().Is(kErrReviewBlocksDelivery)) {
    if (!fixedRefusal(got.status.error()) || r.AcceptRate != 0 || r.RejectRate != 0 || r.Passed) abort();
    return 0;
  }
  // Completed: every queued item judged once, the rates add up to one.
  if (nul == std::string::npos && r.Accepted + r.Rejected != 2) abort();
  if (r.AcceptRate + r.RejectRate < 0.999999 || r.AcceptRate + r.RejectRate > 1.000001) abort();
  if (r.Passed != (r.AcceptRate >= 0.5) || r.Passed != got.status.has_value()) abort();
  return 0;
}
