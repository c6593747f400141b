// scan DIR: profiles a private folder without changing or copying it. The
// folder is walked safely, its record files grouped into datasets of one
// kind and one attribute set, every dataset profiled attribute by attribute
// and, on request, measured for duplicates. Columnar and very large files
// go to the profiler sidecar. Values are read only to be counted: attribute
// names pass the column sanitiser's name check, and every failure prints one
// fixed line.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/files/files.h"
#include "base/json/json.h"
#include "platform/cmd/vemra-data/cli.h"
#include "platform/tidewell/duckprofile/duckprofile.h"
#include "platform/tidewell/inventory/inventory.h"
#include "platform/tidewell/organize/organize.h"
#include "platform/tidewell/pack/pack.h"
#include "platform/tidewell/sanitize/sanitize.h"

namespace vemra::cli {
namespace {

constexpr std::string_view kScanUsage =
    "Usage: vemra-data scan DIR [--json] [--out FILE] [--max-files N] [--max-file-bytes N] [--dedupe] "
    "[--near-fields a,b] [--duckdb PATH] [--progress]\n";
constexpr std::string_view kScanFailed = "scan: local scan failed; no private details printed\n";
constexpr std::string_view kReportInside = "scan: the --out file must lie outside DIR; no private details printed\n";
constexpr std::string_view kReportTaken =
    "scan: the --out file exists and is not a scan report; no private details printed\n";
// Files above this size are never read in-process; the sidecar reads them.
constexpr int64_t kSidecarFileBytes = int64_t{256} << 20;

struct scanProgressEvent {
  std::string event = "dataset";
  int64_t done = 0;
  int64_t total = 0;
};
VEMRA_JSON_FIELDS(scanProgressEvent, VEMRA_F(event), VEMRA_F(done), VEMRA_F(total))

int fail(const Env& env) {
  env.Stderr(kScanFailed);
  return 1;
}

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
    std::string name = trimSpace(list.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
    if (name.empty()) return std::nullopt;
    out.push_back(std::move(name));
    if (comma == std::string_view::npos) return out;
    at = comma + 1;
  }
}

// A regular file (links followed) that the system would run for us.
bool runnable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The sidecar the scan runs (empty for none) and, for the table's note on
// files left unread, where it was looked for.
struct sidecarChoice {
  std::string path;
  std::string where;  // with no sidecar: "PATH (source)", or why nowhere
};

// --duckdb unchecked (the adapter refuses it when it starts), else the
// environment's choice when runnable (never falling back to the default
// place), else the default place.
sidecarChoice chooseSidecar(const std::string& flag, const Env& env) {
  if (!flag.empty()) return {flag, ""};
  std::string fromEnv = env.Getenv(std::string(duckprofile::kSidecarEnv));
  const std::string envName(duckprofile::kSidecarEnv);
  if (!fromEnv.empty()) return {runnable(fromEnv) ? fromEnv : "", fromEnv + " (" + envName + ")"};
  auto found = duckprofile::Find(env.Getenv);
  if (found.path.empty()) return {"", "nowhere: the program's own folder is unknown; set " + envName};
  return {found.usable ? found.path : "", found.path + " (beside the program)"};
}

// The table's note on the files that only the sidecar reads: how many were
// left unread and where the sidecar was looked for.
std::string needsSidecarNote(int64_t files, const sidecarChoice& sidecar) {
  return "needs-duckdb: " + std::to_string(files) + (files == 1 ? " file needs " : " files need ") +
         "the columnar profiler sidecar " + std::string(duckprofile::kSidecarName) + "; looked for it at " +
         sidecar.where + "\n";
}

// The per-user cache folder: $XDG_CACHE_HOME when absolute (a relative
// value is ignored, as the base-directory convention says), else
// $HOME/.cache, which must be absolute too: a work folder relative to
// wherever the tool was started would not be the user's cache.
std::optional<std::string> userCacheDir(const Env& env) {
  std::string dir = env.Getenv("XDG_CACHE_HOME");
  if (!dir.starts_with('/')) {
    std::string home = env.Getenv("HOME");
    if (home.empty()) return std::nullopt;
    dir = home + "/.cache";
  }
  if (dir.front() != '/') return std::nullopt;
  return CleanPath(dir);
}

std::string datasetID(std::string_view kind, const std::string& fingerprint) {
  Digest d = Sha256(fingerprint);
  return std::string(kind) + "-" + HexEncode(std::span<const uint8_t>(d.data(), 4));
}

bool sidecarFile(const inventory::File& f) { return f.Kind == inventory::kKindParquet || f.Bytes > kSidecarFileBytes; }

// Feeds every record of one sidecar file's "rows" run to `fn`.
Status sidecarRows(const Context& ctx, const duckprofile::ExternalReader& reader, const std::string& relative,
                   const inventory::RecordFunc& fn) {
  auto next = reader(ctx, relative);
  if (!next) return std::unexpected(next.error());
  for (;;) {
    auto rec = (*next)();
    if (!rec) return std::unexpected(rec.error());
    if (!*rec) return Ok();
    if (auto s = fn(std::move(**rec)); !s) return s;
  }
}

// Whether the existing file at `path` is a report an earlier scan wrote: a
// regular file (not a link) that starts as every report starts.
bool earlierReport(const std::string& path) {
  auto fd = files::OpenRegularFile(path);
  if (!fd) return false;
  const std::string head = "{\"schema\":\"" + std::string(pack::kScanSchema) + "\",";
  std::string got(head.size(), '\0');
  auto n = ReadFull(FdReader(fd->get()), std::span(reinterpret_cast<uint8_t*>(got.data()), got.size()));
  return n && *n == head.size() && got == head;
}

// The refusal line for a report file at `out`, empty when it may be
// written. The scan changes nothing in DIR, so a report never goes inside
// it (judged by the identity of its folder's ancestors, whatever the
// spelling or links), and it replaces only an earlier report.
std::string_view refusedReportPath(const std::string& dir, const std::string& out) {
  auto abs = files::AbsolutePath(out);
  if (!abs || *abs == "/") return kScanFailed;
  const std::string parent = abs->substr(0, std::max<size_t>(abs->rfind('/'), 1));
  struct stat st;
  if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return kScanFailed;
  if (files::InsideFolder(parent, dir)) return kReportInside;
  if (::lstat(abs->c_str(), &st) != 0) return errno == ENOENT ? std::string_view() : kScanFailed;
  return earlierReport(*abs) ? std::string_view() : kReportTaken;
}

}  // namespace

int scanCommand(const Context& ctx, const std::vector<std::string>& args, const Env& env) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) return env.Stdout(kScanUsage) ? 0 : 1;
  if (args.empty() || args[0].starts_with("-")) {
    env.Stderr(kScanUsage);
    return 2;
  }
  const std::string dir = args[0];
  std::string out, nearList, duckdb;
  bool json = false, dedupe = false, progress = false;
  int64_t maxFiles = inventory::kDefaultMaxFiles, maxFileBytes = inventory::kDefaultMaxFileBytes;
  const Flag flags[] = {{"out", &out, "write private scan JSON (parent must exist)"},
                        {"json", &json, "emit vemra-data-scan-v1"},
                        {"max-files", &maxFiles, "maximum files"},
                        {"max-file-bytes", &maxFileBytes, "maximum file size"},
                        {"dedupe", &dedupe, "measure duplicate removal"},
                        {"near-fields", &nearList, "explicit near-dedupe fields"},
                        {"duckdb", &duckdb, "absolute sidecar path"},
                        {"progress", &progress, "JSON progress on stderr"}};
  auto rest = ParseFlags("scan", flags, std::span(args).subspan(1), DiscardWriter());
  std::vector<std::string> textFields;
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

  const auto started = env.Now();
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))) return fail(env);
  if (!out.empty()) {
    if (std::string_view refused = refusedReportPath(dir, out); !refused.empty()) {
      env.Stderr(refused);
      return 1;
    }
  }
  const sidecarChoice choice = chooseSidecar(duckdb, env);
  const std::string& sidecar = choice.path;

  auto walked = inventory::Walk(ctx, dir, {.MaxFileBytes = maxFileBytes, .MaxFiles = maxFiles});
  inventory::Skipped skips = std::move(walked.skipped);
  pack::ScanReport report;
  std::vector<inventory::File> plain, sidecarList;
  for (auto& f : walked.files) {
    ++report.files_seen;
    report.bytes_seen += f.Bytes;
    if (!sidecarFile(f)) {
      plain.push_back(std::move(f));
    } else if (!sidecar.empty()) {
      sidecarList.push_back(std::move(f));
    } else {
      ++skips["needs-duckdb"];
    }
  }

  auto grouped = inventory::Group(ctx, plain);
  if (!grouped.status) return fail(env);
  skips["unreadable"] += grouped.unreadable;
  skips["malformed-record"] += grouped.stats.Malformed;
  skips["oversize-record"] += grouped.stats.Oversize;
  std::vector<inventory::Dataset> datasets = std::move(grouped.datasets);

  // One profile run per sidecar file; files of one kind and one column set
  // join one dataset, which joins a grouped one of the same id.
  std::set<std::string> viaSidecar;
  {
    std::vector<inventory::Dataset> fromSidecar;
    for (const auto& f : sidecarList) {
      auto profiles = duckprofile::Profile(ctx, sidecar, dir, {f.Relative});
      if (!profiles || profiles->size() != 1) return fail(env);
      std::vector<std::string> names;
      for (const auto& c : (*profiles)[0].Columns) names.push_back(c.Name);
      std::sort(names.begin(), names.end());
      const std::string id = datasetID(f.Kind, inventory::Fingerprint(names));
      auto same = std::find_if(fromSidecar.begin(), fromSidecar.end(), [&](const inventory::Dataset& d) {
        return d.DatasetID == id && inventory::Fingerprint(d.Attributes) == inventory::Fingerprint(names);
      });
      if (same == fromSidecar.end()) {
        names.erase(std::unique(names.begin(), names.end()), names.end());
        fromSidecar.push_back({.DatasetID = id, .Title = "dataset", .Kind = f.Kind, .Attributes = names, .Files = {}});
        same = fromSidecar.end() - 1;
      }
      same->Files.push_back(f);
      viaSidecar.insert(f.Relative);
    }
    for (auto& s : fromSidecar) {
      auto known = std::find_if(datasets.begin(), datasets.end(),
                                [&](const inventory::Dataset& d) { return d.DatasetID == s.DatasetID; });
      if (known == datasets.end()) {
        datasets.push_back(std::move(s));
        continue;
      }
      if (inventory::Fingerprint(known->Attributes) != inventory::Fingerprint(s.Attributes)) return fail(env);
      known->Files.insert(known->Files.end(), s.Files.begin(), s.Files.end());
    }
    std::sort(datasets.begin(), datasets.end(),
              [](const inventory::Dataset& a, const inventory::Dataset& b) { return a.DatasetID < b.DatasetID; });
  }

  std::string workDir;
  std::optional<Cleanup<std::function<void()>>> removeWork;
  if (dedupe) {
    auto cache = userCacheDir(env);
    if (!cache || !files::MakePrivateDirs(*cache)) return fail(env);
    uint8_t suffix[16];
    if (!SystemRandom(suffix)) return fail(env);
    workDir = *cache + "/vemra-data-scan-" + HexEncode(std::span<const uint8_t>(suffix));
    if (!files::CreatePrivateDir(workDir)) return fail(env);
    removeWork.emplace([&workDir] { (void)files::RemoveTree(workDir); });
  }

  const duckprofile::ExternalReader rows = sidecar.empty() ? nullptr : duckprofile::Reader(sidecar, dir);
  const int64_t total = static_cast<int64_t>(datasets.size());
  for (int64_t n = 0; n < total; ++n) {
    const inventory::Dataset& ds = datasets[n];
    // Cancelled when this dataset is done either way, which also stops a
    // sidecar still running for it.
    const Context dctx = ctx.WithCancel();
    Cleanup endDataset([&dctx] { dctx.Cancel(); });
    // Every record of the dataset, in file order, sidecar files through
    // their rows run.
    auto eachRecord = [&](const inventory::RecordFunc& fn) -> Status {
      for (const auto& f : ds.Files) {
        if (viaSidecar.contains(f.Relative)) {
          if (auto s = sidecarRows(dctx, rows, f.Relative, fn); !s) return s;
        } else if (auto r = inventory::Read(dctx, f.Path, f.Kind, fn); !r.status) {
          return r.status;
        }
      }
      return Ok();
    };

    inventory::ProfileMetrics metrics;
    const bool anySidecar = std::any_of(ds.Files.begin(), ds.Files.end(),
                                        [&](const inventory::File& f) { return viaSidecar.contains(f.Relative); });
    if (anySidecar) {
      inventory::Profiler profiler = inventory::NewProfiler();
      auto profileRecord = [&profiler](inventory::Record r) -> Status {
        inventory::Add(profiler, r);
        return Ok();
      };
      if (!eachRecord(profileRecord)) return fail(env);
      metrics = inventory::Metrics(profiler);
    } else {
      auto p = inventory::ProfileDataset(dctx, ds);
      if (!p.status) return fail(env);
      metrics = std::move(p.metrics);
    }

    pack::ScanDataset d{.dataset_id = ds.DatasetID,
                    .title = "dataset",
                    .format = ds.Kind,
                    .file_count = static_cast<int64_t>(ds.Files.size()),
                    .record_count = metrics.rows,
                    .attribute_count = static_cast<int64_t>(metrics.attributes.size()),
                    .completeness_bp = metrics.completeness,
                    .validity_bp = metrics.validity,
                    .duplicate_bp = metrics.duplicates,
                    .quality_bp = metrics.quality,
                    .dedupe = std::nullopt,
                    .attributes = {}};
    std::set<std::string> names;
    for (const auto& a : metrics.attributes) {
      std::string name = sanitize::SanitizeName(a.Name);
      if (!names.insert(name).second) return fail(env);
      d.attributes.push_back({.name = std::move(name),
                              .type = a.Type,
                              .present_bp = a.PresentBP,
                              .distinct_estimate = a.DistinctEstimate,
                              .validity_bp = a.ValidityBP});
    }

    if (dedupe) {
      auto discardKept = [](const inventory::Record&, std::string_view) -> Status { return Ok(); };
      organize::Config cfg;
      cfg.OutDir = workDir;
      cfg.TextFields = textFields;
      auto measured = organize::Run(dctx, eachRecord, discardKept, cfg);
      if (!measured.status) return fail(env);
      d.dedupe = pack::ScanDedupe{.exact_removed = measured.report.ExactRemoved,
                              .near_removed = measured.report.NearRemoved,
                              .clusters = measured.report.Clusters};
    }
    dctx.Cancel();
    report.records += d.record_count;
    report.datasets.push_back(std::move(d));
    if (progress && !env.Stderr(json::Write(scanProgressEvent{.done = n + 1, .total = total}) + "\n")) return 1;
  }
  if (ctx.Done()) return fail(env);

  for (const auto& [reason, count] : skips) {
    if (count > 0) report.skipped.push_back({.reason = reason, .count = count});
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(env.Now() - started).count();
  report.elapsed_ms = elapsed > 0 ? static_cast<int64_t>(elapsed) : 0;

  if (!out.empty()) {
    auto root = files::AbsolutePath(dir);
    if (!root) return fail(env);
    pack::ScanReport inventoryFile = report;
    inventoryFile.local = pack::ScanLocal{.root = *root};
    auto line = json::TryWrite(inventoryFile);
    if (!line) return fail(env);
    if (!files::PublishPrivateFile(out, *line + "\n", {.temp_prefix = ".vemra-data-scan-", .replace = true})) {
      return fail(env);
    }
  }

  if (json) {
    auto line = json::TryWrite(report);
    if (!line || !env.Stdout(*line + "\n")) return 1;
    return 0;
  }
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
  if (auto unread = skips.find("needs-duckdb"); unread != skips.end() && unread->second > 0) {
    table += needsSidecarNote(unread->second, choice);
  }
  for (const auto& l : report.limits) table += l + "\n";
  return env.Stdout(AlignColumns(table)) ? 0 : 1;
}

void RegisterScanCommand() {
  Register({.Name = "scan", .Summary = "profile a private local directory (scan --help)", .Run = scanCommand});
}

}  // namespace vemra::cli
