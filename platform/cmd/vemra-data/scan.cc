// scan DIR: profiles a private folder without changing or copying it
// (the folderscan component) and prints the report as a table or as
// JSON; every failure prints one fixed line.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "platform/cmd/vemra-data/cli.h"
#include "platform/tidewell/duckprofile/duckprofile.h"
#include "platform/tidewell/folderscan/folderscan.h"
#include "platform/tidewell/inventory/inventory.h"

namespace vemra::cli {
namespace {

// The same text goes to standard output with exit 0 for a lone help word and to standard error
// with exit 2 for a usage error. The test holds its own copy and compares it byte for byte, so
// both must change together.
constexpr std::string_view kScanUsage =
    "Usage: vemra-data scan DIR [--json] [--out FILE] [--max-files N] [--max-file-bytes N] [--dedupe] "
    "[--near-fields a,b] [--duckdb PATH] [--progress]\n";
constexpr std::string_view kScanFailed = "scan: local scan failed; no private details printed\n";
constexpr std::string_view kReportInside = "scan: the --out file must lie outside DIR; no private details printed\n";
constexpr std::string_view kReportTaken =
    "scan: the --out file exists and is not a scan report; no private details printed\n";

// One line of progress on standard error, such as {"event":"dataset","done":1,"total":4}. The
// event member keeps its default, because scanCommand sets just the two counts.
struct scanProgressEvent {
  std::string event = "dataset";
  int64_t done = 0;
  int64_t total = 0;
};
VEMRA_JSON_FIELDS(scanProgressEvent, VEMRA_F(event), VEMRA_F(done), VEMRA_F(total))

std::string trimSpace(std::string_view s) {
  const char* blank = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(blank);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(blank);
  return std::string(s.substr(b, e - b + 1));
}

// The trimmed names of a comma list; nullopt when one is empty.
std::optional<std::vector<std::string>> nearFields(std::string_view list) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    size_t comma = list.find(',', at);
    // Without a further comma the rest of the list is the name. For " comment , id" the loop
    // yields "comment" and then "id".
    std::string name = trimSpace(list.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
    if (name.empty()) return std::nullopt;
    out.push_back(std::move(name));
    if (comma == std::string_view::npos) return out;
    // After a trailing comma this equals list.size(), which substr accepts and answers with an
    // empty view, so "a," ends in nullopt like "a,,b" does.
    at = comma + 1;
  }
}

// The table's note on the files that only the sidecar reads: how many were
// left unread and where the sidecar was looked for.
std::string needsSidecarNote(int64_t files, const std::string& lookedAt) {
  return "needs-duckdb: " + std::to_string(files) + (files == 1 ? " file needs " : " files need ") +
         "the columnar profiler sidecar " + std::string(duckprofile::kSidecarName) + "; looked for it at " +
         lookedAt + "\n";
}

}  // namespace

int scanCommand(const Context& ctx, const std::vector<std::string>& args, const Env& env) {
  // Help counts only as the lone argument: "DIR --help" goes on to the flag parser and ends as a
  // usage error.
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) return env.Stdout(kScanUsage) ? 0 : 1;
  // The empty check must come first, since args[0] is read right after it. A leading dash is
  // refused here, so DIR has to stand before the flags.
  if (args.empty() || args[0].starts_with("-")) {
    env.Stderr(kScanUsage);
    return 2;
  }
  const std::string dir = args[0];
  std::string out, nearList, duckdb;
  bool json = false, dedupe = false, progress = false;
  // The flag table below writes through pointers to these locals, so a flag that is not given
  // leaves its default in place.
  int64_t maxFiles = inventory::kDefaultMaxFiles, maxFileBytes = inventory::kDefaultMaxFileBytes;
  const Flag flags[] = {{"out", &out, "write private scan JSON (parent must exist)"},
                        {"json", &json, "emit vemra-data-scan-v1"},
                        {"max-files", &maxFiles, "maximum files"},
                        {"max-file-bytes", &maxFileBytes, "maximum file size"},
                        {"dedupe", &dedupe, "measure duplicate removal"},
                        {"near-fields", &nearList, "explicit near-dedupe fields"},
                        {"duckdb", &duckdb, "absolute sidecar path"},
                        {"progress", &progress, "JSON progress on stderr"}};
  // DIR is cut off before parsing. The parser's own messages go to DiscardWriter, which leaves the
  // usage text as the one thing printed for a bad flag.
  auto rest = ParseFlags("scan", flags, std::span(args).subspan(1), DiscardWriter());
  std::vector<std::string> textFields;
  // The order matters: rest is dereferenced only once it is known to hold a value. Limits of 0 or
  // below are refused, and near fields need --dedupe; an empty --near-fields value counts as not
  // given.
  bool usageError = !rest || !rest->empty() || maxFiles <= 0 || maxFileBytes <= 0 || (!nearList.empty() && !dedupe);
  if (!usageError && !nearList.empty()) {
    auto fields = nearFields(nearList);
    if (fields) {
      textFields = std::move(*fields);
    } else {
      usageError = true;
    }
  }
  if (usageError) {
    env.Stderr(kScanUsage);
    return 2;
  }

  bool progressFailed = false;  // a failed write of a progress event ends the scan silently
  // Returning an error from this callback is how a broken standard error stops the scan. It
  // captures progressFailed by reference, so it must not be used after this function returns.
  auto progressEvent = [&](int64_t done, int64_t total) -> Status {
    if (env.Stderr(json::Write(scanProgressEvent{.done = done, .total = total}) + "\n")) return Ok();
    progressFailed = true;
    return Fail(kErrShortWrite);
  };
  auto scanned = folderscan::ScanFolder(ctx, dir,
                                  {.Limits = {.MaxFileBytes = maxFileBytes, .MaxFiles = maxFiles},
                                   .ReportFile = out,
                                   .Dedupe = dedupe,
                                   .NearFields = textFields,
                                   .Sidecar = duckdb,
                                   .Getenv = env.Getenv,
                                   .Now = env.Now,
                                   .Progress = progress ? progressEvent : std::function<Status(int64_t, int64_t)>()});
  if (!scanned) {
    // Standard error has already refused a write, so no failure line is tried on it.
    if (progressFailed) return 1;
    const Error& e = scanned.error();
    // Two errors about the report path have their own fixed lines, and the rest fall back to the
    // general one. The text of the error itself is not printed here, as it could name private
    // paths.
    env.Stderr(e.Is(folderscan::kErrReportInsideFolder) ? kReportInside
               : e.Is(folderscan::kErrReportNameTaken)  ? kReportTaken
                                                  : kScanFailed);
    OthersCanChangeLine(env, e);
    InterruptedLine(ctx, env, "scan");
    return 1;
  }
  const folderscan::ScanReport& report = scanned->report;
  // Said after the report, whose skipped counts hold the root as a link.
  const auto linkedRoot = [&] {
    if (!report.datasets.empty() || !inventory::RootThroughLink(dir)) return true;
    return env.Stderr(std::string(inventory::kErrRootThroughLink.text) + "\n").has_value();
  };

  // Said after the report too, on standard error in both forms.
  const auto skipNotes = [&] {
    // The views point into report.skipped, which scanned keeps alive until the command returns.
    std::vector<std::string_view> reasons;
    for (const auto& s : report.skipped) reasons.push_back(s.reason);
    return SkipNotes(env, reasons);
  };

  if (json) {
    auto line = json::TryWrite(report);
    // A report that cannot be turned into JSON prints nothing and exits 1, just as a failed write
    // does.
    if (!line || !env.Stdout(*line + "\n")) return 1;
    return skipNotes() && linkedRoot() ? 0 : 1;
  }
  // Cells are separated by tabs here and padded by AlignColumns at the end, so a cell must not
  // hold a tab of its own. The shares are in hundredths of a percent: 3333 is printed as 33.33.
  std::string table =
      "dataset_id\ttitle\tformat\tfiles\trecords\tattributes\tcompleteness %\tvalidity %\tduplicates %\tquality %\n";
  for (const auto& d : report.datasets) {
    table += d.dataset_id + "\t" + d.title + "\t" + d.format + "\t" + std::to_string(d.file_count) + "\t" +
             std::to_string(d.record_count) + "\t" + std::to_string(d.attribute_count) + "\t" +
             percent(d.completeness_bp) + "\t" + percent(d.validity_bp) + "\t" + percent(d.duplicate_bp) + "\t" +
             percent(d.quality_bp) + "\n";
    if (d.dedupe) {
      table += "dedupe\texact_removed=" + std::to_string(d.dedupe->exact_removed) +
               "\tnear_removed=" + std::to_string(d.dedupe->near_removed) +
               "\tclusters=" + std::to_string(d.dedupe->clusters) + "\n";
    }
  }
  for (const auto& s : report.skipped) table += "skipped: " + s.reason + "\t" + std::to_string(s.count) + "\n";
  if (scanned->needs_sidecar > 0) table += needsSidecarNote(scanned->needs_sidecar, scanned->sidecar_looked_at);
  for (const auto& l : report.limits) table += l + "\n";
  // The chain stops at the first failed write, and exit 0 needs the table and both notes to have
  // gone through.
  return env.Stdout(AlignColumns(table)) && skipNotes() && linkedRoot() ? 0 : 1;
}

void RegisterScanCommand() {
  Register({.Name = "scan", .Summary = "profile a private local directory (scan --help)", .Run = scanCommand});
}

}  // namespace vemra::cli
