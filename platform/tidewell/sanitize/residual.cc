// Names and the residual scan of a folder run: an output name below the
// output folder in which no component shows a detected value, and the
// independent read-back of everything written.
#include <map>
#include <string>
#include <vector>

#include "platform/tidewell/sanitize/internal.h"

namespace vemra::sanitize::detail {
namespace {

// One file may hold 1 TiB (2 to the 40th bytes). ResidualScan fails on whatever the walk reports
// as skipped, so a lower limit here could turn a large but sound output into a failed run.
constexpr int64_t kResidualMaxFileBytes = int64_t{1} << 40;
constexpr int64_t kResidualMaxFiles = 1000000;

// A finding is counted, not returned as an error: a text with two spans adds 1 to the values
// scanned and 2 to the findings. Only a refusal by the engine fails.
Status residualText(FolderWork& work, std::string_view text) {
  work.report.residual_values_scanned += 1;
  auto spans = work.engine.DetectSpans(work.ctx, text);
  if (!spans) return Fail(FolderReason("residual scan failed"));
  for (const scanning::Span& s : *spans) {
    work.report.residual_findings += 1;
    work.report.residual_by_kind[s.kind] += 1;
  }
  return Ok();
}

}  // namespace

// Judges each component alone, so "a/b.csv" keeps "a" even when "b.csv" is replaced. The digest
// depends only on key and component, so one folder name maps to the same new name for every file
// below it.
Result<std::string> SafeRelative(FolderWork& work, std::string_view rel, std::span<const uint8_t> runKey) {
  std::vector<std::string_view> parts;
  size_t at = 0;
  while (true) {
    size_t slash = rel.find('/', at);
    parts.push_back(rel.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    auto spans = work.engine.DetectSpans(work.ctx, part);
    if (!spans) return Fail(FolderReason("detector unavailable"));
    if (!out.empty()) out.push_back('/');
    if (spans->empty()) {
      out.append(part);
      continue;
    }
    // item_ + 12 hex digits of SHA-256(run key || component)
    std::string keyed(reinterpret_cast<const char*>(runKey.data()), runKey.size());
    keyed.append(part);
    Digest d = Sha256(keyed);
    Cleanse(keyed.data(), keyed.size());
    out += "item_" + HexEncode(std::span<const uint8_t>(d.data(), 6));
    if (i + 1 == parts.size()) {
      size_t dot = part.rfind('.');
      std::string_view ext = dot == std::string_view::npos ? std::string_view() : part.substr(dot);
      // Only the last component can keep its extension, so the file's type still shows. The 12
      // bytes include the dot, and the extension is scanned on its own because it is released as
      // written.
      if (!ext.empty() && ext.size() <= 12) {
        auto extSpans = work.engine.DetectSpans(work.ctx, ext);
        if (!extSpans || extSpans->empty()) out.append(ext);
      }
    }
    work.report.path_names_redacted += 1;
  }
  return out;
}

// Ok means that everything was read back, not that nothing was found: the caller must also look at
// residual_findings in the report.
Status ResidualScan(FolderWork& work, const std::string& outputFolder, const std::map<std::string, WrittenFile>& table) {
  inventory::WalkResult walked =
      inventory::Walk(work.ctx, outputFolder, {.MaxFileBytes = kResidualMaxFileBytes, .MaxFiles = kResidualMaxFiles},
                      ProtectedColumn);
  for (const auto& [why, n] : walked.skipped) {
    if (n > 0) return Fail(FolderReason("residual scan incomplete (" + why + ")"));
  }
  // Equal counts here, with the lookup of each walked file below, make the two sets the same: a
  // lost file fails here, a swapped one there.
  if (walked.files.size() != table.size()) return Fail(FolderReason("residual scan saw a different set of output files"));
  for (inventory::File& f : walked.files) {
    auto it = table.find(f.Relative);
    if (it == table.end()) return Fail(FolderReason("residual scan found a file it did not write"));
    // The writer's kind and delimiter replace what the walk judged from the file, so it is parsed
    // in the form it was written in.
    f.Kind = it->second.kind;
    f.Delimiter = it->second.delimiter;
    size_t at = 0;
    while (true) {
      size_t slash = f.Relative.find('/', at);
      VEMRA_TRY(residualText(work, std::string_view(f.Relative).substr(
                                      at, slash == std::string::npos ? std::string::npos : slash - at)));
      if (slash == std::string::npos) break;
      at = slash + 1;
    }
    inventory::ReadResult read = inventory::Read(work.ctx, f, [&](inventory::Record record) -> Status {
      // Column names are scanned again with each record, since they are released text too; a null
      // value has nothing to scan.
      for (const auto& [key, value] : record) {
        VEMRA_TRY(residualText(work, key));
        if (value) VEMRA_TRY(residualText(work, *value));
      }
      return Ok();
    });
    if (!read.status) return Fail(FolderReason("residual scan failed"));
    const int64_t written = it->second.records;
    // A record that the reader passed over was never scanned, so 4 read of 5 written is a failure
    // even when no finding was made.
    if (read.stats.Records != written || read.stats.Malformed > 0 || read.stats.Oversize > 0) {
      return Fail(FolderReason(Format("residual scan read %lld records from an output file that was written with %lld",
                                static_cast<long long>(read.stats.Records), static_cast<long long>(written))));
    }
  }
  return Ok();
}

// Judges spelling alone and resolves no links: "a/b" passes, while "/a", "a//b", "a/" and "a/../b"
// fail.
bool LocalRelative(std::string_view rel) {
  if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string_view::npos) return false;
  size_t at = 0;
  while (true) {
    size_t slash = rel.find('/', at);
    std::string_view part = rel.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    at = slash + 1;
  }
}

}  // namespace vemra::sanitize::detail
