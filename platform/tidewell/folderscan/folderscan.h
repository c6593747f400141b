// folderscan: the seller's look at a private folder before packing. It
// walks the folder, groups its files into datasets, profiles each and, on
// request, measures its duplicates, without changing or copying anything in
// the folder; the report it gives is printed by the scan command and, as
// the scan inventory, read back by the sample-test build. Nothing here
// packs: the package builder has its own scan.
#ifndef VEMRA_PLATFORM_TIDEWELL_FOLDERSCAN_FOLDERSCAN_H_
#define VEMRA_PLATFORM_TIDEWELL_FOLDERSCAN_FOLDERSCAN_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "base/json/json.h"
#include "platform/tidewell/inventory/inventory.h"

namespace vemra::folderscan {

// ===========================================================================
// Scan report
// ===========================================================================

// The report of a profiling scan of a private folder, "vemra-data-scan-v1":
// printed as one JSON line, and written with the absolute path of the
// scanned folder (`local`) as the scan inventory, a private file that the
// sample-test build reads back through ScanInventoryHeader. Every writer
// and reader of either form uses these records.
inline constexpr std::string_view kScanSchema = "vemra-data-scan-v1";

// The fixed limitation lines of every report.
inline const std::vector<std::string>& ScanLimits() {
  static const std::vector<std::string> limits = {
      "Detectors are rule-based only; no model-based detection.",
      "Remaining quasi-identifiers can still allow re-identification.",
      "Scan reads values only to profile them and prints none; data remains local.",
      "Duplicate and distinct metrics are estimates; dedupe counts are measured when requested.",
  };
  return limits;
}

struct ScanSkip {
  std::string reason;
  int64_t count = 0;
};
VEMRA_JSON_FIELDS(ScanSkip, VEMRA_F(reason), VEMRA_F(count))

struct ScanAttribute {
  std::string name;
  std::string type;
  int64_t present_bp = 0;
  int64_t distinct_estimate = 0;
  int64_t validity_bp = 0;
};
VEMRA_JSON_FIELDS(ScanAttribute, VEMRA_F(name), VEMRA_F(type), VEMRA_F(present_bp), VEMRA_F(distinct_estimate),
                  VEMRA_F(validity_bp))

struct ScanDedupe {
  int64_t exact_removed = 0;
  int64_t near_removed = 0;
  int64_t clusters = 0;
};
VEMRA_JSON_FIELDS(ScanDedupe, VEMRA_F(exact_removed), VEMRA_F(near_removed), VEMRA_F(clusters))

struct ScanDataset {
  std::string dataset_id;
  std::string title = "dataset";
  std::string format;
  int64_t file_count = 0;
  int64_t record_count = 0;
  int64_t attribute_count = 0;
  int64_t completeness_bp = 0;
  int64_t validity_bp = 0;
  int64_t duplicate_bp = 0;
  int64_t quality_bp = 0;
  std::optional<ScanDedupe> dedupe;  // measured on request only; the key is left out otherwise
  std::vector<ScanAttribute> attributes;
};
VEMRA_JSON_FIELDS(ScanDataset, VEMRA_F(dataset_id), VEMRA_F(title), VEMRA_F(format), VEMRA_F(file_count),
                  VEMRA_F(record_count), VEMRA_F(attribute_count), VEMRA_F(completeness_bp), VEMRA_F(validity_bp),
                  VEMRA_F(duplicate_bp), VEMRA_F(quality_bp), VEMRA_FE(dedupe), VEMRA_F(attributes))

// Where the scanned folder is: its absolute path.
struct ScanLocal {
  std::string root;
};
VEMRA_JSON_FIELDS(ScanLocal, VEMRA_F(root))

struct ScanReport {
  std::string schema = std::string(kScanSchema);
  int64_t records = 0;
  int64_t files_seen = 0;
  int64_t bytes_seen = 0;
  std::vector<ScanSkip> skipped;
  std::vector<ScanDataset> datasets;
  std::vector<std::string> limits = ScanLimits();
  int64_t elapsed_ms = 0;
  std::optional<ScanLocal> local;  // the inventory file only; left out of the printed report
};
VEMRA_JSON_FIELDS(ScanReport, VEMRA_F(schema), VEMRA_F(records), VEMRA_F(files_seen), VEMRA_F(bytes_seen),
                  VEMRA_F(skipped), VEMRA_F(datasets), VEMRA_F(limits), VEMRA_F(elapsed_ms), VEMRA_FE(local))

// The part of a scan inventory that the sample-test build reads; every other
// key of the file is ignored.
struct ScanInventoryHeader {
  std::string schema;
  ScanLocal local;
};
VEMRA_JSON_FIELDS(ScanInventoryHeader, VEMRA_F(schema), VEMRA_F(local))

// ===========================================================================
// The scan
// ===========================================================================

// ScanFolder profiles the private folder `dir` into a ScanReport without
// changing or copying anything in it. The folder is walked safely within
// `Limits`; parquet files and files over 256 MiB go to the columnar
// profiler sidecar (one profile run per file, a rows run per read) and all
// other files to the record reader; files of one kind and one attribute set
// form a dataset, profiled attribute by attribute (names after
// SanitizeName) and, with `Dedupe`, measured for duplicates in a private
// work folder "vemra-data-scan-<random>" of the user's cache folder
// ($XDG_CACHE_HOME when absolute, else $HOME/.cache), removed on every way
// out. With `ReportFile` the report and the absolute form of `dir` are
// published there as the scan inventory, after everything else succeeded.
//
//   VEMRA_ASSIGN(folderscan::FolderScan scan, folderscan::ScanFolder(ctx, dir, {.Getenv = getenv, .Now = now}));
//   // scan.report.datasets ...
//
// Errors: kErrReportInsideFolder for a ReportFile whose folder is `dir` or
// lies below it (by the identity of its ancestors, so no spelling and no
// link makes a difference); kErrReportNameTaken for a ReportFile naming an
// existing file that is neither an earlier report nor empty (a link, a
// folder, any other file); both before anything is read. kErrFolderScan for every other
// failure (a `dir` that is neither a folder nor a link, a report folder
// that does not exist or that the file layer refuses, judged before
// anything is read, carrying the file layer's identities, such as
// files::kErrOthersCanChange, as does a report that cannot be published; a sidecar, read, grouping or measurement error, two
// attributes of a dataset with one sanitised name, a cancelled context);
// the error of `Progress` unchanged. No report file is left by a failure.
inline constexpr ErrorCode kErrFolderScan{"folderscan: local scan failed"};
inline constexpr ErrorCode kErrReportInsideFolder{"folderscan: scan report inside the scanned folder"};
inline constexpr ErrorCode kErrReportNameTaken{"folderscan: scan report name taken by another file"};

struct FolderScanOptions {
  inventory::Limits Limits;
  // The scan inventory's path; empty: none is written.
  std::string ReportFile;
  bool Dedupe = false;
  // Fields of the near-duplicate signature (with Dedupe); empty: exact
  // duplicates only.
  std::vector<std::string> NearFields;
  // The sidecar to run, taken unchecked (the adapter refuses a relative or
  // unrunnable path when it starts it). Empty: $VEMRA_QX_DUCKDB when it
  // names a runnable file (any other value means none), else the place
  // beside the program when usable.
  std::string Sidecar;
  ::vemra::Getenv Getenv;  // the sidecar's and the cache folder's variables
  ::vemra::Clock Now;      // elapsed_ms
  // Called after each dataset with the count done and the total; an error
  // ends the scan with that error.
  std::function<Status(int64_t done, int64_t total)> Progress;
};

struct FolderScan {
  ScanReport report;  // without `local`
  // Sidecar files left unread for want of a sidecar, and where it was
  // looked for ("PATH (source)", or why nowhere); 0 and empty otherwise.
  int64_t needs_sidecar = 0;
  std::string sidecar_looked_at;
};

vemra::Result<FolderScan> ScanFolder(const Context& ctx, const std::string& dir, const FolderScanOptions& options);

}  // namespace vemra::folderscan

#endif  // VEMRA_PLATFORM_TIDEWELL_FOLDERSCAN_FOLDERSCAN_H_
