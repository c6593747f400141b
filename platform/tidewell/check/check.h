// check: the seller's checks of a built sample test's private built items:
// the expert-review queue and the import of the experts' verdicts.
//
// A built item (sampletest::Item) is one line of seller/built-items.jsonl:
// a lab task with its hidden answer. Before a sample test is delivered, human experts judge a
// stratified random sample of the built items (one stratum per split and
// task kind); the queue they see withholds the hidden answers, and it is
// refused when a queued item would give its own or another item's answer
// away. Their verdicts are then checked against the queue and the
// acceptance rate against a threshold.
//
//   VEMRA_ASSIGN(int64_t n, SampleSize(0.95, 0.05));                 // 385
//   SampleSize(0.99, 0.01);      // "check: confidence target exceeds bounded queue capacity"
//   VEMRA_ASSIGN(auto queued, WriteQueue(ctx, {{"sample", items}}, seed, FdWriter(fd), 0.95, 0.05));
//   Imported got = ImportVerdicts(FdReader(q), FdReader(v), 0.9);
//   if (!got.status && got.status.error().Is(kErrReviewBlocksDelivery)) ...   // got.report is complete
//
// Built items are read tolerantly (keys in any case, undeclared keys
// ignored); the queue and the verdict file strictly (an undeclared key at
// any level, such as an `answer` inside a queued task, is refused). Every
// draw is deterministic: the same built items and seed give the same queue.
#ifndef VEMRA_PLATFORM_TIDEWELL_CHECK_CHECK_H_
#define VEMRA_PLATFORM_TIDEWELL_CHECK_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/base.h"
#include "base/json/json.h"
#include "platform/tidewell/sampletest/builtitems.h"
#include "platform/tidewell/sampletest/tasks.h"

namespace vemra::check {

// ===========================================================================
// Expert-review queue
// ===========================================================================

// One queue line: the split and the task without its hidden answer.
struct ReviewItem {
  std::string split;
  sampletest::Task task;
  friend bool operator==(const ReviewItem&, const ReviewItem&) = default;
};
VEMRA_JSON_FIELDS(ReviewItem, VEMRA_F(split), VEMRA_F(task))
VEMRA_JSON_POLICY(ReviewItem, json::Policy::kStrict)

// One record of the reviewers' verdict file; `verdict` is "accept" or
// "reject", exactly.
struct Verdict {
  std::string split;
  std::string id;
  std::string verdict;
};
VEMRA_JSON_FIELDS(Verdict, VEMRA_F(split), VEMRA_F(id), VEMRA_F(verdict))
VEMRA_JSON_POLICY(Verdict, json::Policy::kStrict)

// The result of a verdict import; its JSON keys are its field names.
struct ReviewReport {
  int64_t Accepted = 0;
  int64_t Rejected = 0;
  double AcceptRate = 0;  // Accepted / queued items
  double RejectRate = 0;  // Rejected / queued items
  bool Passed = false;    // threshold <= AcceptRate
  friend bool operator==(const ReviewReport&, const ReviewReport&) = default;
};
VEMRA_JSON_FIELDS(ReviewReport, VEMRA_F(Accepted), VEMRA_F(Rejected), VEMRA_F(AcceptRate), VEMRA_F(RejectRate),
                  VEMRA_F(Passed))

inline constexpr int64_t kQueueCapacity = 10000;    // largest sample size
inline constexpr size_t kMaxStrata = 1024;
inline constexpr size_t kReservoirBudget = 32u << 20;  // encoded kept items
inline constexpr size_t kQueueBudget = 32u << 20;      // written queue, line feeds included
inline constexpr size_t kImportBudget = 32u << 20;     // each input of an import
inline constexpr int64_t kMaxQueueItems = kQueueCapacity + static_cast<int64_t>(kMaxStrata);

inline constexpr ErrorCode kErrConfidence{"check: invalid confidence or margin"};
inline constexpr ErrorCode kErrCapacity{"check: confidence target exceeds bounded queue capacity"};
inline constexpr ErrorCode kErrSplit{"check: invalid or duplicate split"};
inline constexpr ErrorCode kErrStrata{"check: too many review strata"};
inline constexpr ErrorCode kErrEmptyPopulation{"check: empty review population"};
inline constexpr ErrorCode kErrPopulationChanged{"check: population changed during sampling"};
inline constexpr ErrorCode kErrReservoirBudget{"check: review reservoir exceeds byte budget"};
inline constexpr ErrorCode kErrDuplicateSample{"check: duplicate sampled item id"};
// Text: "check: hidden answer leaks in review item ID".
inline constexpr ErrorCode kErrItemLeak{"check: hidden answer leaks in review item"};
inline constexpr ErrorCode kErrQueueBudget{"check: review queue exceeds byte budget"};
inline constexpr ErrorCode kErrCrossLeak{"check: hidden answer leaks across review items"};
inline constexpr ErrorCode kErrThreshold{"check: invalid acceptance threshold"};
inline constexpr ErrorCode kErrQueueIdentity{"check: invalid queue identity"};
inline constexpr ErrorCode kErrQueueTooLarge{"check: queue too large"};
inline constexpr ErrorCode kErrEmptyQueue{"check: empty queue"};
inline constexpr ErrorCode kErrUnknownVerdict{"check: unknown or duplicate verdict"};
inline constexpr ErrorCode kErrVerdictText{"check: verdict must be accept or reject"};
inline constexpr ErrorCode kErrIncomplete{"check: incomplete verdict import"};
inline constexpr ErrorCode kErrInputBudget{"check: review input exceeds byte budget"};
// The acceptance rate is below the threshold; returned with the report.
inline constexpr ErrorCode kErrReviewBlocksDelivery{"check: expert review blocks delivery"};

// The number of items to review for estimating a proportion near one half
// at confidence `confidence` within `margin`: the square of the two-sided
// normal quantile over 4 x margin^2, rounded up, at least 1. 0.95 and 0.05
// give 385, 0.9 and 0.1 give 68. kErrConfidence unless both lie strictly
// between 0 and 1; kErrCapacity above kQueueCapacity (0.99 and 0.01).
Result<int64_t> SampleSize(double confidence, double margin);

// Draws the review queue from the built items of `splits` (read twice, in
// order, never held whole): per (split, kind) stratum a quota of
// ceil(count x n / total), at least 1 and at most the stratum, kept by a
// reservoir draw seeded with `seed`; strata in byte order of split then
// kind, items in slot order. Every item is checked before anything is
// written: an item that gives its own answer away is kErrItemLeak; one
// whose answer another item's record or text gives away, kErrCrossLeak.
// Only when every check has passed is the queue (one compact ReviewItem
// line each) written to `out`, and the queued items are returned in queue
// order; a failure writes nothing. Errors met while an items file is read
// (kErrStrata, kErrReservoirBudget, kErrPopulationChanged for an unknown or
// surplus item, sampletest::kErrItemShape, decoding errors) come behind
// "PATH at byte N: "; an overlong line is the line reader's
// kErrLineTooLong; open errors and the context's are returned as they are.
Result<std::vector<ReviewItem>> WriteQueue(const Context& ctx, std::span<const sampletest::SplitFile> splits, int64_t seed,
                                           const Writer& out, double confidence, double margin);

// What ImportVerdicts found: the report and the import's status. With
// kErrReviewBlocksDelivery the report is complete (Passed false); with any
// other error it holds the counts reached, zero rates and Passed false.
struct Imported {
  ReviewReport report;
  Status status;
};

// Reads the queue and then the verdicts, each a stream of JSON values
// (separated by any white space) of at most kImportBudget bytes
// (kErrInputBudget beyond), decoded strictly. Every queued item needs
// exactly one verdict. Refusals: kErrThreshold unless 0 <= threshold <= 1;
// kErrQueueIdentity (no split, no id, or repeated), kErrQueueTooLarge
// (above kMaxQueueItems), kErrEmptyQueue; kErrUnknownVerdict (not queued,
// or a second verdict), kErrVerdictText ("Accept" too), kErrIncomplete;
// decoding and read errors as they are.
Imported ImportVerdicts(const Reader& queue, const Reader& verdicts, double threshold);

}  // namespace vemra::check

#endif  // VEMRA_PLATFORM_TIDEWELL_CHECK_CHECK_H_
