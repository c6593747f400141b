// The folder run: the places checked, every record file rewritten into a
// new private folder, the output read back by the residual scan, and an
// output that failed or still shows a finding moved aside under a
// ".rejected" name, so that it cannot be taken for a finished result.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <utility>

#include "base/files/files.h"
#include "base/json/json.h"
#include "platform/tidewell/sanitize/internal.h"

namespace vemra::sanitize {
namespace {

using detail::FolderReason;

FolderReport newReport(const std::string& ruleset) {
  FolderReport r;
  r.policy_sha256 = ruleset;
  r.detector_version = std::string(scanning::kDetectorVersion);
  r.limits = {
      "Detectors are rule-based only; names and street addresses in free text can be missed.",
      "Remaining quasi-identifiers can still allow re-identification; this is de-identification, not anonymization.",
      "Review the output before you package or share it.",
  };
  return r;
}

std::pair<std::string, std::string> splitLast(const std::string& abs) {
  size_t slash = abs.rfind('/');
  if (slash == 0) return {"/", abs.substr(1)};
  return {abs.substr(0, slash), abs.substr(slash + 1)};
}

bool prefixedBy(const std::string& path, const std::string& folder) {
  if (folder == "/") return true;
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// The resolved input folder and the output path in its resolved parent.
struct places {
  std::string input;
  std::string output;
};

// The refusals before anything is created: the input must be a folder
// itself (not a link), the output new, its parent existing, neither of the
// two inside the other, and the report's folder reached as the output's is.
Result<places> checkPlaces(std::string_view inputArg, std::string_view outputArg, std::string_view reportArg) {
  struct stat st;
  if (::lstat(std::string(inputArg).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail(FolderReason("input must be a folder"));
  }
  auto absIn = files::AbsolutePath(inputArg);
  auto absOut = files::AbsolutePath(outputArg);
  if (!absIn || !absOut) return Fail(FolderReason("paths unreadable"));
  auto input = files::ResolvedPath(*absIn);
  if (!input) return Fail(FolderReason("input unreadable"));
  if (!files::Absent(*absOut)) return Fail(FolderReason("output folder already exists"));
  // Reached as every private output is: through trusted links only, every
  // folder on the way judged, so that no other user can redirect it.
  auto trusted = files::TrustedFolderPath(*absOut);
  if (!trusted && trusted.error().Is(kErrNotExist)) return Fail(FolderReason("output parent folder must exist"));
  if (!trusted) return Fail(trusted.error().WithText("output folder not created"));
  std::string output = std::move(*trusted);
  const std::string parent = splitLast(output).first;
  if (::stat(input->c_str(), &st) != 0) return Fail(FolderReason("input unreadable"));
  if (output == *input || prefixedBy(output, *input) || prefixedBy(*input, output) ||
      files::InsideFolder(parent, *input)) {
    return Fail(FolderReason("output must be a new folder outside the input"));
  }
  // A report refused only after the run would leave a whole output behind
  // a failed command. A missing folder is left to the write, which then
  // fails with the output kept.
  // A folder at the report's path, the output's own among them, would
  // take no report either.
  if (!reportArg.empty()) {
    auto held = files::OpenParent(reportArg);
    if (!held && !held.error().Is(kErrNotExist)) return Fail(held.error().WithText("report not written"));
    struct stat at, outParent;
    if (held && ::fstatat(held->dir.get(), held->name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(at.st_mode)) {
      return Fail(FolderReason("report not written"));
    }
    if (held && held->name == splitLast(output).second && ::stat(parent.c_str(), &outParent) == 0 &&
        ::fstat(held->dir.get(), &at) == 0 && at.st_dev == outParent.st_dev && at.st_ino == outParent.st_ino) {
      return Fail(FolderReason("report not written"));
    }
  }
  return places{std::move(*input), std::move(output)};
}

Status moveAside(const std::string& folder) {
  for (int i = 0; i < 1000; ++i) {
    std::string candidate = i == 0 ? folder + ".rejected" : Format("%s.rejected-%d", folder.c_str(), i);
    if (!files::Absent(candidate)) continue;
    // No replace: a name taken in between is never overwritten.
    if (::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) != 0) {
      return Fail(SysError("rename", errno));
    }
    return Ok();
  }
  return Fail(FolderReason("no free rejected name"));
}

Error reject(const std::string& folder, FolderReport& report, Error err) {
  if (moveAside(folder)) {
    report.rejected_output = true;
    return err;
  }
  report.output_kept_on_error = true;
  return FolderReason(err.text() + ", and the output could not be moved aside");
}

bool rewrittenKind(const std::string& kind) {
  return kind == inventory::kKindCsv || kind == inventory::kKindTsv || kind == inventory::kKindJson ||
         kind == inventory::kKindJsonl || kind == inventory::kKindText;
}

// Output names to what was written into each file.
using writtenTable = std::map<std::string, detail::WrittenFile>;

// One walked file: passed over (counted under its reason) or rewritten
// under its output name and entered in the table.
Status rewriteListed(detail::FolderWork& work, int outDir, std::span<const uint8_t> runKey, writtenTable& table,
                     const inventory::File& f) {
  if (!rewrittenKind(f.Kind)) {
    work.report.skipped[std::string(inventory::kSkipUnsupportedType)] += 1;
    return Ok();
  }
  if (!detail::LocalRelative(f.Relative)) {
    work.report.skipped["unsafe_path"] += 1;
    return Ok();
  }
  detail::InputHeader header = std::vector<std::string>();
  UniqueFd input;
  if (detail::SkippedForHeader(work, f, input, header)) return Ok();
  VEMRA_ASSIGN(std::string name, detail::SafeRelative(work, f.Relative, runKey));
  if (table.contains(name)) return Fail(FolderReason("two input files map to one output name"));
  int64_t written = 0;
  VEMRA_TRY(detail::SanitizeFile(work, outDir, name, written, f, header, input.get()));
  table.emplace(std::move(name), detail::WrittenFile{f.Kind, written, f.Delimiter});
  work.report.files += 1;
  return Ok();
}

// Sanitises the resolved `input` folder into the new folder `output`.
FolderResult runFolder(const Context& ctx, const std::string& input, const std::string& output,
                       const inventory::Limits& limits) {
  auto engine = scanning::New(scanning::DefaultPolicy());
  if (!engine) return {std::nullopt, Fail(FolderReason("detector unavailable"))};
  SecretArray<32> runKey;
  if (!SystemRandom(runKey.span())) return {std::nullopt, Fail(FolderReason("randomness unavailable"))};
  Sanitizer sanitizer = New(&*engine, ColumnRules{}, runKey.span());
  FolderReport report = newReport(RulesetSHA256(sanitizer));
  inventory::WalkResult walked = inventory::Walk(ctx, input, limits, ProtectedColumn);
  for (const auto& [why, n] : walked.skipped) report.skipped[why] += n;

  auto outDir = files::CreatePrivateDir(output);
  if (!outDir) {
    // Another run may take the name after the look before the walk; it is
    // refused as if it had come first.
    if (outDir.error().Is(kErrExist)) return {std::nullopt, Fail(FolderReason("output folder already exists"))};
    return {std::nullopt, Fail(FolderReason("output folder not created"))};
  }
  detail::FolderWork work{ctx, *engine, sanitizer, report};
  // From here on the output exists: every failure moves it aside, with the
  // files written whole under their names, as a review expects them.
  // An interrupt reaches the readers, the detector and the walks as a
  // cancelled context, which each of them reports as its own fault (an
  // unreadable header, a stopped read, an incomplete residual walk): it is
  // told as what it is, never as a fault of the seller's data.
  auto failed = [&](Error err) {
    if (ctx.Done()) err = FolderReason("cancelled");
    (void)detail::NamePending(work, outDir->get(), /*durable=*/false);
    Error moved = reject(output, report, std::move(err));
    return FolderResult{std::move(report), Fail(std::move(moved))};
  };
  writtenTable table;
  for (const inventory::File& f : walked.files) {
    if (ctx.Done()) return failed(FolderReason("cancelled"));
    if (auto s = rewriteListed(work, outDir->get(), runKey.span(), table, f); !s) return failed(s.error());
  }
  if (auto s = detail::NamePending(work, outDir->get(), /*durable=*/true); !s) return failed(s.error());
  if (auto s = detail::ResidualScan(work, output, table); !s) return failed(s.error());
  if (report.residual_findings > 0) {
    if (!moveAside(output)) {
      return {std::move(report), Fail(FolderReason("residual findings, and the output could not be moved aside"))};
    }
    report.rejected_output = true;
  }
  return {std::move(report), Ok()};
}

}  // namespace

namespace detail {

Error FolderReason(std::string_view text) { return Error::Text(std::string(text)); }

ReportTemp JudgeReportTemp(const struct stat& st, uid_t euid) {
  if (!S_ISREG(st.st_mode) || st.st_uid != euid) return ReportTemp::kPlanted;
  if (st.st_nlink == 0) return ReportTemp::kGone;
  return st.st_nlink == 1 ? ReportTemp::kOurs : ReportTemp::kPlanted;
}

}  // namespace detail

FolderResult SanitizeFolder(const Context& ctx, std::string_view input, std::string_view output,
                            const inventory::Limits& limits, std::string_view report) {
  auto at = checkPlaces(input, output, report);
  if (!at) return {std::nullopt, Fail(at.error())};
  return runFolder(ctx, at->input, at->output, limits);
}

Status WriteFolderReport(const std::string& path, const FolderReport& report) {
  VEMRA_ASSIGN(std::string bytes, json::TryWrite(report, json::Style{.indent = true, .trailing_newline = true}));
  Digest d = Sha256(path);
  const std::string temp = path + ".tmp-" + HexEncode(std::span<const uint8_t>(d.data(), 4));
  VEMRA_ASSIGN(files::PrivateParent parent, files::OpenParent(temp));
  const std::string finalName = parent.name.substr(0, parent.name.size() - (temp.size() - path.size()));
  // Runs that write one report path share its temporary name. Each holds
  // the temporary file under an exclusive flock from before it empties it
  // until it has renamed it, so no run empties, writes or renames a file
  // that another is still writing. One left by an earlier run is taken over
  // only when it is a regular file of this user with no other name; anything
  // else planted under the name (a link, another owner's file, a hard link
  // to some other file, which emptying would destroy) refuses the write.
  for (;;) {
    // What is no file under the name is refused from its listing, unopened:
    // a FIFO's reader would see a writer come and go.
    struct stat listed;
    if (::fstatat(parent.dir.get(), parent.name.c_str(), &listed, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(listed.st_mode)) {
      return Fail(FolderReason("report not written"));
    }
    UniqueFd fd(::openat(parent.dir.get(), parent.name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                         0600));
    if (!fd.valid()) {
      if (errno == ELOOP) return Fail(FolderReason("report not written"));
      return Fail(SysError("open", errno));
    }
    struct stat held;
    if (::fstat(fd.get(), &held) != 0) return Fail(SysError("fstat", errno));
    // Judged before the wait too: the lock of a file that is not ours is
    // never waited for. Between the open and this look the file may have
    // been published and replaced by two other runs.
    const detail::ReportTemp opened = detail::JudgeReportTemp(held, ::geteuid());
    if (opened == detail::ReportTemp::kGone) continue;
    if (opened == detail::ReportTemp::kPlanted) return Fail(FolderReason("report not written"));
    VEMRA_TRY(files::LockExclusive(fd.get()));
    // The run held before may have renamed the file meanwhile: then the
    // name is free again, or another run's new file, and this one starts over.
    struct stat named;
    if (::fstatat(parent.dir.get(), parent.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
      continue;
    }
    // Judged again once held, just before the file is emptied: a link may
    // have been added while this run waited.
    if (::fstat(fd.get(), &held) != 0) return Fail(SysError("fstat", errno));
    if (detail::JudgeReportTemp(held, ::geteuid()) != detail::ReportTemp::kOurs) {
      return Fail(FolderReason("report not written"));
    }
    if (::fchmod(fd.get(), 0600) != 0) return Fail(SysError("chmod", errno));
    if (::ftruncate(fd.get(), 0) != 0) return Fail(SysError("ftruncate", errno));
    if (auto s = WriteAll(fd.get(), bytes); !s) {
      ::unlinkat(parent.dir.get(), parent.name.c_str(), 0);
      return s;
    }
    if (::fsync(fd.get()) != 0) {
      ::unlinkat(parent.dir.get(), parent.name.c_str(), 0);
      return Fail(SysError("fsync", errno));
    }
    if (::renameat(parent.dir.get(), parent.name.c_str(), parent.dir.get(), finalName.c_str()) != 0) {
      const int err = errno;
      ::unlinkat(parent.dir.get(), parent.name.c_str(), 0);
      return Fail(SysError("rename", err));
    }
    return Ok();
  }
}

}  // namespace vemra::sanitize
