/*
 * Draws a human review queue from a built folder and later judges the verdicts given on it. The
 * first command checks its words, then the folder, and only then creates the queue file, so early
 * refusals leave nothing behind. The second reads that queue together with a verdict file and
 * compares the acceptance rate with a threshold. Both print one JSON line on success and a fixed
 * line on failure, dropping the underlying error.
 */
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <map>

#include "base/files/files.h"
#include "platform/tidewell/check/check.h"
#include "platform/tidewell/evalscore/evalscore.h"
#include "platform/tidewell/sampletestcmd/internal.h"

namespace vemra::sampletestcmd::detail {
namespace {

constexpr std::string_view kBuiltItems = "seller/built-items.jsonl";

// The result line of review-queue.
struct queueSummary {
  // The size the statistics ask for, which can exceed what is queued: a folder of two items at the
  // defaults gives 385 here and 2 below.
  int64_t planned_sample_size = 0;
  int64_t sample_size = 0;
  std::map<std::string, int64_t> strata;  // "split/kind" -> queued items
};
VEMRA_JSON_FIELDS(queueSummary, VEMRA_F(planned_sample_size), VEMRA_F(sample_size), VEMRA_F(strata))

// A verified built folder whose private built items are a regular file
// reached without links.
bool validatePackage(const std::string& dir) {
  if (!evalscore::Open(dir)) return false;
  return files::OpenFileBelow(dir, kBuiltItems).has_value();
}

// Writes the queue into the new file `name` below `parent`; the file is
// flushed and closed, or removed again.
Result<std::vector<check::ReviewItem>> writeQueueFile(const Context& ctx, const files::PrivateParent& parent,
                                                      const std::string& dir, int64_t seed, double confidence,
                                                      double margin) {
  // Creation fails when the name is taken, so an existing queue is kept; the removal further down
  // can therefore only hit a file made by this call.
  VEMRA_ASSIGN(UniqueFd fd, files::CreatePrivateFileAt(parent.dir.get(), parent.name));
  std::vector<sampletest::SplitFile> splits = {{"sample", dir + "/" + std::string(kBuiltItems)}};
  auto queued = check::WriteQueue(ctx, splits, seed, FdWriter(fd.get()), confidence, margin);
  bool written = queued.has_value() && ::fsync(fd.get()) == 0;
  // close stands on the left of && so that it runs even after a failed write or flush; Release
  // keeps UniqueFd from closing the descriptor a second time.
  written = ::close(fd.Release()) == 0 && written;
  if (!written) {
    ::unlinkat(parent.dir.get(), parent.name.c_str(), 0);
    if (!queued) return Fail(queued.error());
    return Fail(SysError("close", errno));
  }
  return queued;
}

}  // namespace

int reviewQueue(const Context& ctx, const std::vector<std::string>& args, const Writer& stdout_w,
                const Writer& stderr_w) {
  std::string out;
  double confidence = 0.95, margin = 0.05;
  int64_t seed = 1;
  bool json_flag = false;  // accepted; the result is always JSON
  FlagSet set = flags("review-queue");
  set.Add("out", &out, "queue output");
  set.Add("confidence", &confidence, "confidence");
  set.Add("margin", &margin, "margin");
  set.Add("seed", &seed, "sample seed");
  set.Add("json", &json_flag, "JSON aggregates");
  auto pos = parse(set, args, 1);
  if (!pos || out.empty()) return usage(stderr_w);
  // Sizing comes before any file is touched, so an impossible confidence or margin is a usage
  // error and leaves no queue file.
  auto planned = check::SampleSize(confidence, margin);
  if (!planned) return usage(stderr_w);
  const std::string& dir = (*pos)[0];
  if (!validatePackage(dir)) return failed(stderr_w);
  auto parent = files::OpenParent(out);
  if (!parent) return failed(stderr_w);
  auto queued = writeQueueFile(ctx, *parent, dir, seed, confidence, margin);
  if (!queued) return failed(stderr_w);
  queueSummary summary{*planned, static_cast<int64_t>(queued->size()), {}};
  // A fill_in task of split "sample" counts under "sample/fill_in"; a key appears only once an
  // item has it.
  for (const check::ReviewItem& item : *queued) ++summary.strata[item.split + "/" + item.task.Kind];
  return emit(stdout_w, summary);
}

int reviewImport(const Context& ctx, const std::vector<std::string>& args, const Writer& stdout_w,
                 const Writer& stderr_w) {
  double threshold = 0.9;
  bool json_flag = false;  // accepted; the result is always JSON
  FlagSet set = flags("review-import");
  set.Add("threshold", &threshold, "minimum sampled acceptance rate");
  set.Add("json", &json_flag, "JSON aggregates");
  auto pos = parse(set, args, 2);
  // Written as a negated range because NaN fails both comparisons and is refused too; testing for
  // < 0 or > 1 would let it through.
  if (!pos || !(threshold >= 0 && threshold <= 1)) return usage(stderr_w);
  if (!ctx.Err()) return failed(stderr_w);
  auto queue = files::OpenInputFile((*pos)[0]);
  if (!queue) return failed(stderr_w);
  auto verdicts = files::OpenInputFile((*pos)[1]);
  if (!verdicts) return failed(stderr_w);
  check::Imported got =
      check::ImportVerdicts(FdReader(queue->get(), ctx), FdReader(verdicts->get(), ctx), threshold);
  // A rate below the threshold is an outcome, not a breakdown: the report is printed and the exit
  // code is 1. Other errors print no report.
  bool blocked = !got.status && got.status.error().Is(check::kErrReviewBlocksDelivery);
  if (!got.status && !blocked) return failed(stderr_w);
  int code = emit(stdout_w, got.report);
  return code != 0 || blocked ? 1 : 0;
}

}  // namespace vemra::sampletestcmd::detail
