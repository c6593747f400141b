#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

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
    if (!S_ISDIR(st.st_mode)) {
      out.push_back(std::move(rel));
      continue;
    }
    UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.valid()) return Fail(SysError("open", errno));
    VEMRA_TRY(walk(sub.get(), rel + "/", out));
  }
  return Ok();
}

}  // namespace

std::string ProtectionCopy(std::string_view route, std::string_view admission) {
  if (route == "consented-real-data") {
    return "Seller-consented local sample-test preparation. Scanner admission: " + std::string(admission) +
           ". Review before sharing; no sale or training permission is granted.";
  }
  return std::string(kSyntheticStatement);
}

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
  md += "## Protection\n\n" + ProtectionCopy(report.release_route, report.scanner_admission) +
        "\n\nEvery kept value is under a column contract or a catalog transform, and passed the local scanner";
  md += " (detector " + report.scanner_versions.detector + ", policy " + report.scanner_versions.policy +
        "). Sensitive values are replaced by placeholders; values the policy blocks were removed.\n\n";
  md += "## Files\n\n| Source | Records in source | Selected | Fields |\n|---|---|---|---|\n";
  for (const FileCard& f : report.files) {
    std::string fields;
    if (f.Fields) {
      for (const FieldCard& c : *f.Fields) {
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
  UniqueFd dir(::open(std::string(lab).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return Fail(SysError("open", errno));
  std::vector<std::string> out;
  VEMRA_TRY(walk(dir.get(), "", out));
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::string> ReadLabFile(std::string_view lab, std::string_view relative) {
  UniqueFd dir(::open(std::string(lab).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return Fail(SysError("open", errno));
  // Each folder step and the file itself are opened with no link followed.
  std::string_view rest = relative;
  for (size_t slash; (slash = rest.find('/')) != std::string_view::npos; rest.remove_prefix(slash + 1)) {
    std::string part(rest.substr(0, slash));
    if (part.empty() || part == "." || part == "..") return Fail(SysError("open", EACCES));
    UniqueFd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return Fail(SysError("open", errno));
    dir = std::move(next);
  }
  if (rest.empty() || rest == "." || rest == "..") return Fail(SysError("open", EACCES));
  UniqueFd fd(::openat(dir.get(), std::string(rest).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return Fail(SysError("open", errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(SysError("stat", errno));
  if (!S_ISREG(st.st_mode)) return Fail(SysError("open", EACCES));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysError("read", errno));
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

Result<std::string> WriteManifest(std::string_view lab) {
  VEMRA_ASSIGN(std::vector<std::string> paths, LabFiles(lab));
  labformat::Manifest m;
  for (const std::string& p : paths) {
    if (p == labformat::kManifestFile) continue;  // never lists itself
    VEMRA_ASSIGN(std::string data, ReadLabFile(lab, p));
    m.files.push_back({p, Sha256Hex(data), static_cast<int64_t>(data.size())});
  }
  m.root = labformat::ManifestRoot(m.files);
  VEMRA_TRY(WriteJSON(JoinPath(lab, labformat::kManifestFile), m, 0644));
  return m.root;
}

Status WriteFileMode(std::string_view path, std::string_view bytes, uint32_t mode) {
  if (mode == 0600) return files::WritePrivateFile(path, bytes);
  UniqueFd fd(::open(std::string(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return Fail(SysError("open", errno));
  // The mode asked for, whatever the process's umask or an earlier file had.
  if (::fchmod(fd.get(), mode) != 0) return Fail(SysError("chmod", errno));
  VEMRA_TRY(WriteAll(fd.get(), bytes));
  if (::close(fd.Release()) != 0) return Fail(SysError("close", errno));
  return Ok();
}

Status WriteLabTexts(std::string_view lab, std::string_view title) {
  VEMRA_TRY(WriteFileMode(JoinPath(lab, labformat::kRubricFile), RubricText(), 0644));
  VEMRA_TRY(WriteFileMode(JoinPath(lab, labformat::kGraderFile), GraderScript(), 0644));
  VEMRA_TRY(WriteFileMode(JoinPath(lab, labformat::kReadmeFile), LabReadmeText(), 0644));
  VEMRA_TRY(WriteFileMode(JoinPath(lab, labformat::kLicenseFile), LicenseText(title), 0644));
  return Ok();
}

}  // namespace vemra::sampletest
