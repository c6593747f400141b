// The folder scan: a private folder profiled without changing or copying
// it. Walked, split into plain files and the files only the columnar
// sidecar reads, grouped into datasets, each dataset profiled and, on
// request, measured for duplicates; the report written beside the folder
// when asked. Values are only counted; attribute names pass SanitizeName.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/files/files.h"
#include "base/json/json.h"
#include "platform/tidewell/duckprofile/duckprofile.h"
#include "platform/tidewell/folderscan/folderscan.h"
#include "platform/tidewell/organize/organize.h"
#include "platform/tidewell/sanitize/sanitize.h"

namespace vemra::folderscan {
namespace {

// Files above this size are never read in-process; the sidecar reads them.
constexpr int64_t kSidecarFileBytes = int64_t{256} << 20;
constexpr std::string_view kNeedsSidecar = "needs-duckdb";

// A regular file (links followed) that the system would run for us.
bool runnable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The sidecar the scan runs (empty for none) and, for the note on files
// left unread, where it was looked for.
struct sidecarChoice {
  std::string path;
  std::string where;  // with no sidecar: "PATH (source)", or why nowhere
};

// The flag unchecked (the adapter refuses it when it starts), else the
// environment's choice when runnable (never falling back to the default
// place), else the default place.
sidecarChoice chooseSidecar(const std::string& flag, const Getenv& getenv) {
  if (!flag.empty()) return {flag, ""};
  std::string fromEnv = getenv(duckprofile::kSidecarEnv);
  const std::string envName(duckprofile::kSidecarEnv);
  if (!fromEnv.empty()) return {runnable(fromEnv) ? fromEnv : "", fromEnv + " (" + envName + ")"};
  auto found = duckprofile::Find(getenv);
  if (found.path.empty()) return {"", "nowhere: the program's own folder is unknown; set " + envName};
  return {found.usable ? found.path : "", found.path + " (beside the program)"};
}

// The per-user cache folder: $XDG_CACHE_HOME when absolute (a relative
// value is ignored, as the base-directory convention says), else
// $HOME/.cache, which must be absolute too: a work folder relative to
// wherever the tool was started would not be the user's cache.
std::optional<std::string> userCacheDir(const Getenv& getenv) {
  std::string dir = getenv("XDG_CACHE_HOME");
  if (!dir.starts_with('/')) {
    std::string home = getenv("HOME");
    if (home.empty()) return std::nullopt;
    dir = home + "/.cache";
  }
  if (dir.front() != '/') return std::nullopt;
  auto clean = files::AbsolutePath(dir);  // an absolute path, cleaned by text
  if (!clean) return std::nullopt;
  return std::move(*clean);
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

// Whether the existing file at `path` may be replaced by a report: a
// regular file (not a link) that is empty, a name the caller reserved (as
// mktemp leaves it), or that starts as every report an earlier scan wrote.
bool replaceableReport(const std::string& path) {
  auto fd = files::OpenRegularFile(path);
  if (!fd) return false;
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return false;
  if (st.st_size == 0) return true;
  const std::string head = "{\"schema\":\"" + std::string(kScanSchema) + "\",";
  std::string got(head.size(), '\0');
  auto n = ReadFull(FdReader(fd->get()), std::span(reinterpret_cast<uint8_t*>(got.data()), got.size()));
  return n && *n == head.size() && got == head;
}

// The scan changes nothing in DIR, so a report never goes inside it (judged
// by the identity of its folder's ancestors, whatever the spelling or
// links), and it replaces only an earlier report or an empty file.
Status checkReportFile(const std::string& dir, const std::string& out) {
  auto abs = files::AbsolutePath(out);
  if (!abs || *abs == "/") return Fail(kErrFolderScan);
  // Reached as every private output is: through trusted links only, every
  // folder on the way judged, before anything is read.
  if (auto held = files::OpenParent(*abs); !held) return Fail(held.error().Under(kErrFolderScan));
  const std::string parent = abs->substr(0, std::max<size_t>(abs->rfind('/'), 1));
  struct stat st;
  if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail(kErrFolderScan);
  if (files::InsideFolder(parent, dir)) return Fail(kErrReportInsideFolder);
  if (::lstat(abs->c_str(), &st) != 0) return errno == ENOENT ? Ok() : Fail(kErrFolderScan);
  return replaceableReport(*abs) ? Ok() : Fail(kErrReportNameTaken);
}

// The walked files split: plain files for the record reader, sidecar files
// for the sidecar when there is one (else counted as needing it), every file
// counted as seen.
struct splitFiles {
  std::vector<inventory::File> plain, sidecar;
};

splitFiles splitWalked(std::vector<inventory::File> walked, bool withSidecar, ScanReport& report,
                       inventory::Skipped& skips) {
  splitFiles out;
  for (auto& f : walked) {
    ++report.files_seen;
    report.bytes_seen += f.Bytes;
    if (!sidecarFile(f)) {
      out.plain.push_back(std::move(f));
    } else if (withSidecar) {
      out.sidecar.push_back(std::move(f));
    } else {
      ++skips[std::string(kNeedsSidecar)];
    }
  }
  return out;
}

// One profile run per sidecar file; files of one kind and one column set
// join one dataset, which joins a grouped one of the same id. Remembers the
// sidecar files by relative path; the datasets end sorted by id. A file
// whose header is at fault is counted in `skips`, as the record reader's.
Status addSidecarDatasets(const Context& ctx, const std::string& sidecar, const std::string& dir,
                          const std::vector<inventory::File>& sidecarList, std::vector<inventory::Dataset>& datasets,
                          std::set<std::string>& viaSidecar, inventory::Skipped& skips) {
  std::vector<inventory::Dataset> fromSidecar;
  for (const auto& f : sidecarList) {
    auto profiles = duckprofile::Profile(ctx, sidecar, dir, {f.Relative});
    if (!profiles) {
      std::string_view why = inventory::HeaderSkip(profiles.error());
      if (why.empty()) return Fail(kErrFolderScan);
      ++skips[std::string(why)];
      continue;
    }
    if (profiles->size() != 1) return Fail(kErrFolderScan);
    std::vector<std::string> names;
    for (const auto& c : (*profiles)[0].Columns) names.push_back(c.Name);
    std::sort(names.begin(), names.end());
    const std::string fingerprint = inventory::Fingerprint(names);
    const std::string id = inventory::DatasetIDFor(f.Kind, fingerprint);
    auto same = std::find_if(fromSidecar.begin(), fromSidecar.end(), [&](const inventory::Dataset& d) {
      return d.DatasetID == id && inventory::Fingerprint(d.Attributes) == fingerprint;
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
    if (inventory::Fingerprint(known->Attributes) != inventory::Fingerprint(s.Attributes)) return Fail(kErrFolderScan);
    known->Files.insert(known->Files.end(), s.Files.begin(), s.Files.end());
  }
  std::sort(datasets.begin(), datasets.end(),
            [](const inventory::Dataset& a, const inventory::Dataset& b) { return a.DatasetID < b.DatasetID; });
  return Ok();
}

// The duplicate measurement's work folder: a new private work folder in
// the user's cache folder, removed with everything in it when dropped;
// those of killed scans go when it is made.
struct workFolder {
  std::string path;
  std::optional<files::WorkFolder> folder;
};

Status makeWorkFolder(const Getenv& getenv, workFolder& work) {
  auto cache = userCacheDir(getenv);
  if (!cache || !files::MakePrivateDirs(*cache)) return Fail(kErrFolderScan);
  auto made = files::WorkFolder::Create(*cache, "vemra-data-scan-");
  if (!made) return Fail(kErrFolderScan);
  work.folder.emplace(std::move(*made));
  work.path = *cache + "/" + work.folder->name();
  return Ok();
}

// What every dataset's profile shares.
struct datasetRun {
  const std::set<std::string>& viaSidecar;
  const duckprofile::ExternalReader& rows;
  const FolderScanOptions& options;
  const std::string& workDir;
};

// The profiler's metrics of one dataset: seeded with its attributes when
// the record reader reads every file, fresh (attributes as records show
// them) when some file comes through the sidecar.
Result<inventory::ProfileMetrics> datasetMetrics(const Context& dctx, const inventory::Dataset& ds,
                                                 const datasetRun& run,
                                                 const std::function<Status(const inventory::RecordFunc&)>& eachRecord) {
  const bool anySidecar = std::any_of(ds.Files.begin(), ds.Files.end(),
                                      [&](const inventory::File& f) { return run.viaSidecar.contains(f.Relative); });
  if (!anySidecar) {
    auto p = inventory::ProfileDataset(dctx, ds);
    if (!p.status) return Fail(kErrFolderScan);
    return std::move(p.metrics);
  }
  inventory::Profiler profiler = inventory::NewProfiler();
  auto profileRecord = [&profiler](inventory::Record r) -> Status {
    inventory::Add(profiler, r);
    return Ok();
  };
  if (!eachRecord(profileRecord)) return Fail(kErrFolderScan);
  return inventory::Metrics(profiler);
}

// The report's entry for the metrics; two attributes whose sanitised names
// meet fail the scan.
Result<ScanDataset> datasetEntry(const inventory::Dataset& ds, const inventory::ProfileMetrics& metrics) {
  ScanDataset d{.dataset_id = ds.DatasetID,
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
    if (!names.insert(name).second) return Fail(kErrFolderScan);
    d.attributes.push_back({.name = std::move(name),
                            .type = a.Type,
                            .present_bp = a.PresentBP,
                            .distinct_estimate = a.DistinctEstimate,
                            .validity_bp = a.ValidityBP});
  }
  return d;
}

// One dataset profiled and, on request, measured for duplicates, under a
// context of its own: cancelled when the dataset is done either way, which
// also stops a sidecar still running for it.
Result<ScanDataset> scanDataset(const Context& ctx, const inventory::Dataset& ds, const datasetRun& run) {
  const Context dctx = ctx.WithCancel();
  Cleanup endDataset([&dctx] { dctx.Cancel(); });
  // Every record of the dataset, in file order, sidecar files through their
  // rows run: the profiler and the measurement see the same records.
  auto eachRecord = [&](const inventory::RecordFunc& fn) -> Status {
    for (const auto& f : ds.Files) {
      if (run.viaSidecar.contains(f.Relative)) {
        if (auto s = sidecarRows(dctx, run.rows, f.Relative, fn); !s) return s;
      } else if (auto r = inventory::Read(dctx, f, fn); !r.status) {
        return r.status;
      }
    }
    return Ok();
  };
  VEMRA_ASSIGN(inventory::ProfileMetrics metrics, datasetMetrics(dctx, ds, run, eachRecord));
  VEMRA_ASSIGN(ScanDataset d, datasetEntry(ds, metrics));
  if (run.options.Dedupe) {
    auto discardKept = [](const inventory::Record&, std::string_view) -> Status { return Ok(); };
    organize::Config cfg;
    cfg.OutDir = run.workDir;
    cfg.TextFields = run.options.NearFields;
    auto measured = organize::Run(dctx, eachRecord, discardKept, cfg);
    if (!measured.status) return Fail(kErrFolderScan);
    d.dedupe = ScanDedupe{.exact_removed = measured.report.ExactRemoved,
                          .near_removed = measured.report.NearRemoved,
                          .clusters = measured.report.Clusters};
  }
  return d;
}

// The scan inventory: the report and the absolute form of DIR, published
// as one private JSON line.
Status writeInventory(const std::string& out, const std::string& dir, const ScanReport& report) {
  auto root = files::AbsolutePath(dir);
  if (!root) return Fail(kErrFolderScan);
  ScanReport inventoryFile = report;
  inventoryFile.local = ScanLocal{.root = *root};
  auto line = json::TryWrite(inventoryFile);
  if (!line) return Fail(kErrFolderScan);
  if (auto s = files::PublishPrivateFile(out, *line + "\n", {.temp_prefix = ".vemra-data-scan-", .replace = true}); !s) {
    return Fail(s.error().Under(kErrFolderScan));
  }
  return Ok();
}

}  // namespace

Result<FolderScan> ScanFolder(const Context& ctx, const std::string& dir, const FolderScanOptions& options) {
  const auto started = options.Now();
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))) return Fail(kErrFolderScan);
  if (!options.ReportFile.empty()) VEMRA_TRY(checkReportFile(dir, options.ReportFile));
  const sidecarChoice choice = chooseSidecar(options.Sidecar, options.Getenv);
  const std::string& sidecar = choice.path;

  auto walked = inventory::Walk(ctx, dir, options.Limits, sanitize::ProtectedColumn);
  inventory::Skipped skips = std::move(walked.skipped);
  FolderScan scan;
  ScanReport& report = scan.report;
  splitFiles split = splitWalked(std::move(walked.files), !sidecar.empty(), report, skips);

  auto grouped = inventory::Group(ctx, split.plain);
  if (!grouped.status) return Fail(kErrFolderScan);
  skips["unreadable"] += grouped.unreadable;
  for (const auto& [why, n] : grouped.header_faults) skips[why] += n;
  skips["malformed-record"] += grouped.stats.Malformed;
  skips["oversize-record"] += grouped.stats.Oversize;
  std::vector<inventory::Dataset> datasets = std::move(grouped.datasets);
  std::set<std::string> viaSidecar;
  VEMRA_TRY(addSidecarDatasets(ctx, sidecar, dir, split.sidecar, datasets, viaSidecar, skips));

  workFolder work;
  if (options.Dedupe) VEMRA_TRY(makeWorkFolder(options.Getenv, work));
  const duckprofile::ExternalReader rows = sidecar.empty() ? nullptr : duckprofile::Reader(sidecar, dir);
  const datasetRun run{viaSidecar, rows, options, work.path};
  const int64_t total = static_cast<int64_t>(datasets.size());
  for (int64_t n = 0; n < total; ++n) {
    VEMRA_ASSIGN(ScanDataset d, scanDataset(ctx, datasets[n], run));
    report.records += d.record_count;
    report.datasets.push_back(std::move(d));
    if (options.Progress) VEMRA_TRY(options.Progress(n + 1, total));
  }
  if (ctx.Done()) return Fail(kErrFolderScan);

  for (const auto& [reason, count] : skips) {
    if (count > 0) report.skipped.push_back({.reason = reason, .count = count});
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(options.Now() - started).count();
  report.elapsed_ms = elapsed > 0 ? static_cast<int64_t>(elapsed) : 0;
  if (auto unread = skips.find(std::string(kNeedsSidecar)); unread != skips.end() && unread->second > 0) {
    scan.needs_sidecar = unread->second;
    scan.sidecar_looked_at = choice.where;
  }
  if (!options.ReportFile.empty()) VEMRA_TRY(writeInventory(options.ReportFile, dir, report));
  return scan;
}

}  // namespace vemra::folderscan
