/*
 * Produces the lab folder's card, texts and manifest, and lists and reads that folder back. The
 * JSON card and the Markdown card are filled from the same report and both take their protection
 * wording from ProtectionCopy, so the two agree. WriteManifest hashes what is on disk, finding
 * paths through LabFiles and bytes through ReadLabFile. It therefore has to run after the other
 * lab files are written: a file added or changed later would not match the manifest or its root.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "base/files/files.h"
#include "platform/tidewell/labformat/labformat.h"
#include "platform/tidewell/sampletest/lab.h"

namespace vemra::sampletest {
namespace {

constexpr std::string_view kSyntheticStatement =
    "Synthetic demonstration of a layered de-identification pipeline. Real seller-data release remains disabled "
    "pending coverage, disclosure-risk and independent evaluation gates. Tasks use a fixed synthetic schema; "
    "fill-in tasks mix pseudonymous tokens and contracted values, and the frequency baseline still solves most "
    "estimates -- task difficulty is not representative of real data.";

// Depth-first, entries of each folder in byte order; the descriptor of
// each folder is opened relative to its parent with no link followed.
Status walk(int dir, const std::string& prefix, std::vector<std::string>& out) {
  VEMRA_ASSIGN(std::vector<std::string> names, files::ListNames(dir));
  for (const std::string& name : names) {
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(SysError("lstat", errno));
    std::string rel = prefix + name;
    // The stat does not follow links, so a link to a folder is listed as a plain entry and never
    // descended into.
    if (!S_ISDIR(st.st_mode)) {
      out.push_back(std::move(rel));
      continue;
    }
    // O_DIRECTORY and O_NOFOLLOW repeat the check at the open: a name exchanged for a link or a
    // file since the stat fails here instead of leading the walk elsewhere.
    UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.valid()) return Fail(SysError("open", errno));
    VEMRA_TRY(walk(sub.get(), rel + "/", out));
  }
  return Ok();
}

}  // namespace

// The route is matched exactly; any other text, an empty one included, gets the synthetic
// statement, and the admission is then not used.
std::string ProtectionCopy(std::string_view route, std::string_view admission) {
  if (route == "consented-real-data") {
    return "Seller-consented local sample-test preparation. Scanner admission: " + std::string(admission) +
           ". Review before sharing; no sale or training permission is granted.";
  }
  return std::string(kSyntheticStatement);
}

// Only the notes come from the options, so the report must already hold its final file cards,
// counts and admission. The synthetic flag follows the provenance check rather than the route, so
// a consented folder can still be marked synthetic.
DataCard DataCardOf(const Options& options, const Report& report) {
  DataCard card;
  card.consent_receipt_sha256 = report.consent_receipt_sha256;
  card.domain_notes = options.Notes;
  card.files = report.files;
  card.generator = report.provenance.generator;
  card.protection = {report.scanner_versions, report.redactions_by_kind, report.values_removed_by_kind};
  card.protection_statement = ProtectionCopy(report.release_route, report.scanner_admission);
  card.release_route = report.release_route;
  card.scanner_admission = report.scanner_admission;
  card.subset_records = report.subset_records;
  card.synthetic = report.provenance.verified;
  card.title = report.title;
  return card;
}

std::string CardMarkdown(const Options& options, const Report& report) {
  std::string md = "# Data card: " + report.title + "\n\nPackage format `" + std::string(labformat::kPackageVersion) +
                   "`. Subset of " + std::to_string(report.subset_records) + " records, " +
                   std::to_string(report.tasks) + " tasks.\n\n";
  if (!options.Notes.empty()) md += "## Domain notes\n\n" + options.Notes + "\n\n";
  // ProtectionCopy ends without a line break, so the blank line is added here; the sentence begun
  // here is finished by the next append, with the versions in parentheses.
  md += "## Protection\n\n" + ProtectionCopy(report.release_route, report.scanner_admission) +
        "\n\nEvery kept value is under a column contract or a catalog transform, and passed the local scanner";
  md += " (detector " + report.scanner_versions.detector + ", policy " + report.scanner_versions.policy +
        "). Sensitive values are replaced by placeholders; values the policy blocks were removed.\n\n";
  md += "## Files\n\n| Source | Records in source | Selected | Fields |\n|---|---|---|---|\n";
  for (const FileCard& f : report.files) {
    std::string fields;
    if (f.Fields) {
      for (const FieldCard& c : *f.Fields) {
        // The separator goes before each field but the first; a file without field cards gets an
        // empty last cell, which keeps the table at four columns.
        if (!fields.empty()) fields += ", ";
        fields += c.Name + " (" + c.Type + ")";
      }
    }
    md += "| " + f.Path + " | " + std::to_string(f.RecordsSeen) + " | " + std::to_string(f.Selected) + " | " +
          fields + " |\n";
  }
  md += "\nProvenance: each source file is identified by sha256 in data_card.json; the seller keeps the selection "
        "record.\n";
  return md;
}

Result<std::vector<std::string>> LabFiles(std::string_view lab) {
  // O_NOFOLLOW covers the last path component: a lab path that is itself a link is refused.
  UniqueFd dir(::open(std::string(lab).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return Fail(SysError("open", errno));
  std::vector<std::string> out;
  VEMRA_TRY(walk(dir.get(), "", out));
  // Sorting whole paths can differ from the walk's order: the walk yields "a/b" before "a.txt", as
  // the name "a" sorts first, but '.' is below '/', so "a.txt" leads here. The manifest's entries
  // follow this order.
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::string> ReadLabFile(std::string_view lab, std::string_view relative) {
  // Lab files are the build's own; the bound is the caller's memory.
  return files::ReadFileBelow(lab, relative, std::numeric_limits<size_t>::max());
}

Result<std::string> WriteManifest(std::string_view lab) {
  VEMRA_ASSIGN(std::vector<std::string> paths, LabFiles(lab));
  labformat::Manifest m;
  for (const std::string& p : paths) {
    if (p == labformat::kManifestFile) continue;  // never lists itself
    VEMRA_ASSIGN(std::string data, ReadLabFile(lab, p));
    // Digest and size come from the same bytes in memory, so an entry cannot mix two states of a
    // file.
    m.files.push_back({p, Sha256Hex(data), static_cast<int64_t>(data.size())});
  }
  m.root = labformat::ManifestRoot(m.files);
  VEMRA_TRY(WriteJSON(JoinPath(lab, labformat::kManifestFile), m, 0644));
  return m.root;
}

// Any mode but these two is refused with EINVAL before anything is written; the values are octal,
// so a decimal 600 is refused too.
Status WriteFileMode(std::string_view path, std::string_view bytes, uint32_t mode) {
  if (mode == 0600) return files::WritePrivateFile(path, bytes);
  if (mode == 0644) return files::WritePublicFile(path, bytes);
  return Fail(SysError("open", EINVAL));
}

// The first failure ends the sequence and leaves the earlier texts in place; cleaning up the
// folder is the caller's part.
Status WriteLabTexts(std::string_view lab, std::string_view title) {
  VEMRA_TRY(WriteFileMode(JoinPath(lab, labformat::kRubricFile), RubricText(), 0644));
  VEMRA_TRY(WriteFileMode(JoinPath(lab, labformat::kGraderFile), GraderScript(), 0644));
  VEMRA_TRY(WriteFileMode(JoinPath(lab, labformat::kReadmeFile), LabReadmeText(), 0644));
  VEMRA_TRY(WriteFileMode(JoinPath(lab, labformat::kLicenseFile), LicenseText(title), 0644));
  return Ok();
}

}  // namespace vemra::sampletest
