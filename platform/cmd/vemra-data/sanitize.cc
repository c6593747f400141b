// sanitize DIR --out NEWDIR: de-identifies a private folder into a new one
// (SanitizeFolder of the sanitize component) and prints only counts: a
// summary line or the report as JSON, and with --report the same report as
// a private file.
#include <string>
#include <vector>

#include "base/json/json.h"
#include "platform/cmd/vemra-data/cli.h"
#include "platform/tidewell/inventory/inventory.h"
#include "platform/tidewell/sanitize/sanitize.h"

namespace vemra::cli {
namespace {

constexpr std::string_view kSanitizeUsage =
    "Usage: vemra-data sanitize DIR --out NEWDIR [--report FILE] [--json] [--max-files N] [--max-file-bytes N]\n";

// The refusal, and its cause when the cause has a line of its own.
int refuseWith(const Env& env, std::string_view why, const Error& cause) {
  env.Stderr("sanitize: " + std::string(why) + "; no private details printed\n");
  OthersCanChangeLine(env, cause);
  return 1;
}

int sanitizeCmd(const Context& ctx, const std::vector<std::string>& args, const Env& env) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    env.Stdout(kSanitizeUsage);
    return 0;
  }
  if (args.empty() || args[0].starts_with("-")) {
    env.Stderr(kSanitizeUsage);
    return 2;
  }
  std::string out, reportPath;
  bool asJson = false;
  int64_t maxFiles = inventory::kDefaultMaxFiles;
  int64_t maxFileBytes = 268435456;
  Flag defs[] = {
      {"out", &out, "new output folder (must not exist)"},
      {"report", &reportPath, "write the report JSON here (parent must exist)"},
      {"json", &asJson, "print the report JSON"},
      {"max-files", &maxFiles, "maximum files"},
      {"max-file-bytes", &maxFileBytes, "maximum file size"},
  };
  std::vector<std::string> rest(args.begin() + 1, args.end());
  auto left = ParseFlags("sanitize", defs, rest, DiscardWriter());
  if (!left || !left->empty() || out.empty() || maxFiles < 1 || maxFileBytes < 1) {
    env.Stderr(kSanitizeUsage);
    return 2;
  }

  auto [report, status] = sanitize::SanitizeFolder(
      ctx, args[0], out, inventory::Limits{.MaxFileBytes = maxFileBytes, .MaxFiles = maxFiles}, reportPath);
  if (report && !reportPath.empty()) {
    if (auto written = sanitize::WriteFolderReport(reportPath, *report); !written) {
      // An interrupt that ended the wait for the report's turn is told as
      // every interrupt of a run is.
      return refuseWith(env, ctx.Done() ? "cancelled" : "report not written", written.error());
    }
  }
  if (report && asJson) env.Stdout(json::Write(*report) + "\n");
  if (!status) return refuseWith(env, status.error().text(), status.error());
  std::vector<std::string_view> reasons;
  for (const auto& [reason, count] : report->skipped) reasons.push_back(reason);
  if (!SkipNotes(env, reasons)) return 1;
  for (const auto& [reason, why] : {std::pair{"malformed-record", LeftOut::kMalformed},
                                    std::pair{"oversize-record", LeftOut::kOversize}}) {
    auto m = report->skipped.find(reason);
    if (m != report->skipped.end() && !LeftOutLine(env, "sanitize", m->first, m->second, why)) return 1;
  }
  if (report->residual_findings > 0) {
    env.Stderr(Format("sanitize: %lld residual finding(s) in the output; it was moved to NEWDIR.rejected for review "
                      "and must not be packaged\n",
                      static_cast<long long>(report->residual_findings)));
    return 1;
  }
  if (asJson) return 0;
  env.Stdout(Format("sanitized %lld records in %lld files (%lld withheld); residual findings 0\n",
                    static_cast<long long>(report->records), static_cast<long long>(report->files),
                    static_cast<long long>(report->quarantined)));
  return 0;
}

}  // namespace

void RegisterSanitizeCommand() {
  Register({"sanitize", "de-identify a private local folder into a new folder (sanitize --help)", sanitizeCmd});
}

}  // namespace vemra::cli
