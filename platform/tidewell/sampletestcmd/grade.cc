/*
 * Grades a prediction file against a built folder and prints the aggregates as one JSON line,
 * exiting 2 for bad words and 1 for failures, with a fixed message for each.
 */
#include "base/files/files.h"
#include "platform/tidewell/evalscore/evalscore.h"
#include "platform/tidewell/sampletestcmd/internal.h"

namespace vemra::sampletestcmd::detail {

int grade(const Context& ctx, const std::vector<std::string>& args, const Writer& stdout_w, const Writer& stderr_w) {
  std::string predictions;
  bool json_flag = false;  // accepted; the result is always JSON
  FlagSet set = flags("grade");
  set.Add("predictions", &predictions, "prediction JSONL");
  set.Add("json", &json_flag, "JSON aggregates");
  auto pos = parse(set, args, 1);
  if (!pos || predictions.empty()) return usage(stderr_w);
  if (!ctx.Err()) return failed(stderr_w);
  auto store = evalscore::Open((*pos)[0]);
  if (!store) return failed(stderr_w);
  auto fd = files::OpenInputFile(predictions);
  if (!fd) return failed(stderr_w);
  evalscore::Graded g = evalscore::Grade(*store, FdReader(fd->get(), ctx));
  // Duplicate task ids still leave a result worth printing, so this error alone passes the next
  // check; the line is written, yet the exit code is 1.
  bool duplicate = !g.status && g.status.error().Is(evalscore::kErrDuplicateTaskID);
  if (!g.status && !duplicate) return failed(stderr_w);
  int code = emit(stdout_w, g.result);
  return code != 0 || duplicate ? 1 : 0;
}

}  // namespace vemra::sampletestcmd::detail
