// The build report and the files a build leaves for the two parties: the
// buyer's lab folder (tasks, data card, fixed texts, manifest), its
// deterministic archive, and the seller's private files.
//
//   Report report = ...;                            // filled by the stages
//   VEMRA_TRY(WriteLabTexts(lab, options.Title));   // RUBRIC, README, LICENSE, grader.py
//   VEMRA_TRY(WriteJSON(JoinPath(lab, labformat::kDataCardFile), DataCardOf(options, report), 0644));
//   VEMRA_ASSIGN(report.manifest_root, WriteManifest(lab));
//   VEMRA_ASSIGN(report.lab_bundle_sha256, TarDir(lab, archive));
//   VEMRA_TRY(ReadbackBundle(archive, lab));        // kErrLeakCheck on any difference
//
// Lab files are ordinary 0644 files; a mode of 0600 sends the write
// through the owner-only file layer (seller files).
#ifndef VEMRA_PLATFORM_TIDEWELL_SAMPLETEST_LAB_H_
#define VEMRA_PLATFORM_TIDEWELL_SAMPLETEST_LAB_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "base/json/json.h"
#include "platform/tidewell/deid/deid.h"
#include "platform/tidewell/labformat/labformat.h"
#include "platform/tidewell/sampletest/sampletest.h"
#include "platform/tidewell/sampletest/tasks.h"
#include "scanning/scanning.h"

namespace vemra::sampletest {

inline constexpr std::string_view kDefaultTitle = "Sample dataset";
inline constexpr std::string_view kLabArchiveName = "sample-test-lab.tar.gz";
inline constexpr std::string_view kArchivePrefix = "sample-test/";

// The three pools of one source, each in the order the split made it.
struct Pools {
  std::vector<int64_t> context;
  std::vector<int64_t> fill_in_targets;
  std::vector<int64_t> holdout;
  friend bool operator==(const Pools&, const Pools&) = default;
};
VEMRA_JSON_FIELDS(Pools, VEMRA_F(context), VEMRA_F(fill_in_targets), VEMRA_F(holdout))

// The build report, kept by the seller as seller/quality_report.json. The
// route and admission stay empty until the build has decided them.
struct Report {
  std::string release_route;
  std::string consent_receipt_sha256;
  std::string scanner_admission;
  std::string version = std::string(labformat::kPackageVersion);
  std::string title;
  int64_t seed = 0;
  int64_t subset_records = 0;
  std::vector<FileCard> files;
  int64_t tasks = 0;
  std::map<std::string, int64_t> tasks_by_kind;
  std::map<std::string, int64_t> redactions_by_kind;
  std::map<std::string, int64_t> values_removed_by_kind;
  std::map<std::string, int64_t> residual_findings_in_lab_files;
  LeakCheck leak_check;
  std::map<std::string, std::vector<int64_t>> selection;
  std::map<std::string, Pools> pools;
  Provenance provenance;
  std::map<std::string, std::string> source_names;
  std::string secret_file;
  std::string lab_bundle;
  std::string lab_bundle_sha256;
  std::string manifest_root;
  scanning::Versions scanner_versions;
  deid::RiskReport sample_risk;
};
VEMRA_JSON_FIELDS(Report, VEMRA_F(release_route), VEMRA_FE(consent_receipt_sha256), VEMRA_F(scanner_admission),
                  VEMRA_F(version), VEMRA_F(title), VEMRA_F(seed), VEMRA_F(subset_records), VEMRA_F(files),
                  VEMRA_F(tasks), VEMRA_F(tasks_by_kind), VEMRA_F(redactions_by_kind),
                  VEMRA_F(values_removed_by_kind), VEMRA_F(residual_findings_in_lab_files), VEMRA_F(leak_check),
                  VEMRA_F(selection), VEMRA_F(pools), VEMRA_F(provenance), VEMRA_F(source_names),
                  VEMRA_FE(secret_file), VEMRA_F(lab_bundle), VEMRA_F(lab_bundle_sha256), VEMRA_F(manifest_root),
                  VEMRA_F(scanner_versions), VEMRA_F(sample_risk))

// ---------------------------------------------------------------------------
// Data card
// ---------------------------------------------------------------------------

struct CardProtection {
  scanning::Versions scanner;
  std::map<std::string, int64_t> redactions_by_kind;
  std::map<std::string, int64_t> values_removed;
};
VEMRA_JSON_FIELDS(CardProtection, VEMRA_F(scanner), VEMRA_F(redactions_by_kind), VEMRA_F(values_removed))

struct CardProvenance {
  std::string method = "stratified sample; source bytes identified by sha256";
  std::string selection_record = "kept by the seller (seller/quality_report.json)";
};
VEMRA_JSON_FIELDS(CardProvenance, VEMRA_F(method), VEMRA_F(selection_record))

// lab/data_card.json. Declared in the file's (sorted) key order.
struct DataCard {
  std::string consent_receipt_sha256;
  std::string domain_notes;
  std::vector<FileCard> files;
  std::string generator;
  CardProtection protection;
  std::string protection_statement;
  CardProvenance provenance;
  std::string release_route;
  std::string scanner_admission;
  int64_t subset_records = 0;
  bool synthetic = false;
  std::string title;
  std::string version = std::string(labformat::kPackageVersion);
};
VEMRA_JSON_FIELDS(DataCard, VEMRA_F(consent_receipt_sha256), VEMRA_F(domain_notes), VEMRA_F(files),
                  VEMRA_F(generator), VEMRA_F(protection), VEMRA_F(protection_statement), VEMRA_F(provenance),
                  VEMRA_F(release_route), VEMRA_F(scanner_admission), VEMRA_F(subset_records),
                  VEMRA_F(synthetic), VEMRA_F(title), VEMRA_F(version))

// The protection statement of a release route.
std::string ProtectionCopy(std::string_view route, std::string_view admission);
DataCard DataCardOf(const Options& options, const Report& report);
// The text of DATA_CARD.md; nothing in it is escaped for Markdown.
std::string CardMarkdown(const Options& options, const Report& report);

// ---------------------------------------------------------------------------
// Manifest
// ---------------------------------------------------------------------------

// Lists every regular file of the lab folder (sorted by path, the manifest
// itself left out), writes lab/manifest.json (0644) and returns its root.
// File-system errors come back unchanged.
Result<std::string> WriteManifest(std::string_view lab);

// The relative "/"-separated paths of every entry of the lab folder that
// is not a folder, in ascending byte order; links are listed (and then
// refused by ReadLabFile), never followed.
Result<std::vector<std::string>> LabFiles(std::string_view lab);
// The whole content of one lab file, opened as files::OpenFileBelow opens
// it: no link is followed on the way.
Result<std::string> ReadLabFile(std::string_view lab, std::string_view relative);

// ---------------------------------------------------------------------------
// JSON writers
// ---------------------------------------------------------------------------

// Standard JSON indented by two spaces plus "\n" / one compact line per
// item. Mode 0600 writes a private file (files::WritePrivateFile), 0644 a
// public one that may replace an earlier file (files::WritePublicFile); no
// other mode is written.
Status WriteFileMode(std::string_view path, std::string_view bytes, uint32_t mode);
template <class T>
Status WriteJSON(std::string_view path, const T& value, uint32_t mode) {
  VEMRA_ASSIGN(std::string text, json::TryWrite(value, json::Style{.indent = true, .trailing_newline = true}));
  return WriteFileMode(path, text, mode);
}
template <class T>
Status WriteJSONL(std::string_view path, const std::vector<T>& items, uint32_t mode) {
  std::string text;
  for (const T& item : items) {  // every item encodes before anything is written
    VEMRA_ASSIGN(std::string line, json::TryWrite(item));
    text += line;
    text.push_back('\n');
  }
  return WriteFileMode(path, text, mode);
}

// ---------------------------------------------------------------------------
// Fixed lab texts
// ---------------------------------------------------------------------------

std::string_view RubricText();
std::string_view LabReadmeText();
std::string_view GraderScript();
std::string LicenseText(std::string_view title);
// RUBRIC.md, README.md, LICENSE.md and grader.py into the lab folder (0644).
Status WriteLabTexts(std::string_view lab, std::string_view title);

// ---------------------------------------------------------------------------
// Archive
// ---------------------------------------------------------------------------

// Packs every regular file of the lab folder, in byte order of its path,
// into a POSIX tar under "sample-test/" (mode 0644, time 0, owner 0, no
// names), gzip without name or time. Returns the SHA-256 of the bytes
// written. The same files always give the same archive.
Result<std::string> TarDir(std::string_view lab, std::string_view archive);
// Reads the archive back and compares it with the lab folder entry by
// entry: kErrLeakCheck "...: bundle readback mismatch at NAME" for a
// differing, unreadable or repeated entry, "...: PATH missing from the
// bundle" for a lab file the archive lacks.
Status ReadbackBundle(std::string_view archive, std::string_view lab);

}  // namespace vemra::sampletest

#endif  // VEMRA_PLATFORM_TIDEWELL_SAMPLETEST_LAB_H_
