// labformat: the layout of a built sample test, owned here for both of its
// users: the build that writes the lab folder and the seller's files, and
// the verification that reads them back before grading. It holds the
// package version, the names of the folders and files, the manifest records
// and the manifest root, so the writer and the reader cannot drift apart.
//
//   labformat::Manifest m;
//   m.files = {{"README.md", Sha256Hex(readme), 538}, ...};   // sorted by path
//   m.root = labformat::ManifestRoot(m.files);
//   // lab/manifest.json is json::Write of m
#ifndef VEMRA_PLATFORM_TIDEWELL_LABFORMAT_LABFORMAT_H_
#define VEMRA_PLATFORM_TIDEWELL_LABFORMAT_LABFORMAT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"

namespace vemra::labformat {

inline constexpr std::string_view kPackageVersion = "vemra-sample-test/v1";

// The buyer's folder and the seller's, side by side in a build's output.
inline constexpr std::string_view kLabFolder = "lab";
inline constexpr std::string_view kSellerFolder = "seller";

// Files of the lab folder.
inline constexpr std::string_view kManifestFile = "manifest.json";
inline constexpr std::string_view kTasksFile = "tasks.jsonl";
inline constexpr std::string_view kDataCardFile = "data_card.json";
inline constexpr std::string_view kDataCardText = "DATA_CARD.md";
inline constexpr std::string_view kRubricFile = "RUBRIC.md";
inline constexpr std::string_view kReadmeFile = "README.md";
inline constexpr std::string_view kLicenseFile = "LICENSE.md";
inline constexpr std::string_view kGraderFile = "grader.py";
// The lab files that a lab is not complete without.
inline constexpr std::string_view kRequiredLabFiles[] = {kTasksFile, kReadmeFile, kRubricFile, kLicenseFile,
                                                         kGraderFile};

// Files of the seller folder.
inline constexpr std::string_view kQualityReportFile = "quality_report.json";
inline constexpr std::string_view kAnswersFile = "answers.jsonl";
inline constexpr std::string_view kHoldoutFile = "holdout.jsonl";
inline constexpr std::string_view kProtectedRecordsFile = "protected_records.jsonl";

// One lab file as lab/manifest.json lists it.
struct ManifestEntry {
  std::string path;  // relative to the lab folder, "/" separated
  std::string sha256;
  int64_t bytes = 0;
  friend bool operator==(const ManifestEntry&, const ManifestEntry&) = default;
};
VEMRA_JSON_FIELDS(ManifestEntry, VEMRA_F(path), VEMRA_F(sha256), VEMRA_F(bytes))

// lab/manifest.json: every lab file but the manifest itself, sorted by path.
struct Manifest {
  std::vector<ManifestEntry> files;
  std::string root;
  std::string version = std::string(kPackageVersion);
};
VEMRA_JSON_FIELDS(Manifest, VEMRA_F(files), VEMRA_F(root), VEMRA_F(version))

// Lowercase hex SHA-256 over "sha256 path\n" of each entry in the given order.
std::string ManifestRoot(const std::vector<ManifestEntry>& entries);

}  // namespace vemra::labformat

#endif  // VEMRA_PLATFORM_TIDEWELL_LABFORMAT_LABFORMAT_H_
