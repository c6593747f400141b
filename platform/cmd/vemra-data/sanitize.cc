// sanitize DIR --out NEWDIR: de-identifies a private folder into a new one.
// Every record file is rewritten record by record through the column
// sanitiser, path components holding detected values get neutral names,
// and the written output is read back from disk and scanned again. An
// output that failed, or in which that scan still finds something, is
// moved aside under a ".rejected" name. Only counts are ever printed.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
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
#include "platform/cmd/vemra-data/sanitize.h"
#include "platform/tidewell/inventory/inventory.h"
#include "platform/tidewell/sanitize/sanitize.h"
#include "scanning/scanning.h"

namespace vemra::cli {

namespace detail {

std::string stripFormat(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out.push_back(text[i++]);
      continue;
    }
    size_t start = i;
    char32_t r = DecodeRune(text, i);
    // An invalid byte is kept as it is: only format characters go.
    if (r == 0xFFFD && i - start == 1) {
      out.append(text.substr(start, 1));
    } else if (u_charType(static_cast<UChar32>(r)) != U_FORMAT_CHAR) {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

bool localRelative(std::string_view rel) {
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

void appendCsvField(std::string& out, std::string_view field, char sep) {
  bool quote = false;
  if (!field.empty()) {
    quote = field == "\\." || field.find_first_of(std::string{sep, '"', '\r', '\n'}) != std::string_view::npos;
    if (!quote) {
      size_t i = 0;
      quote = IsSpaceRune(DecodeRune(field, i));
    }
  }
  if (!quote) {
    out.append(field);
    return;
  }
  out.push_back('"');
  for (char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

}  // namespace detail

namespace {

using detail::sanitizeReport;

constexpr std::string_view kSanitizeUsage =
    "Usage: vemra-data sanitize DIR --out NEWDIR [--report FILE] [--json] [--max-files N] [--max-file-bytes N]\n";
constexpr int64_t kResidualMaxFileBytes = int64_t{1} << 40;
constexpr int64_t kResidualMaxFiles = 1000000;
constexpr std::string_view kTempPrefix = ".vemra-sanitize-";

Error reason(std::string_view text) { return Error::Text(std::string(text)); }

sanitizeReport newReport(const std::string& ruleset) {
  sanitizeReport r;
  r.policy_sha256 = ruleset;
  r.detector_version = std::string(scanning::kDetectorVersion);
  r.limits = {
      "Detectors are rule-based only; names and street addresses in free text can be missed.",
      "Remaining quasi-identifiers can still allow re-identification; this is de-identification, not anonymization.",
      "Review the output before you package or share it.",
  };
  return r;
}

bool absent(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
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

// --- output files -----------------------------------------------------------

// One output file, written under a temporary name in its folder and put in
// place only when complete, so that no file under its final name is ever a
// part (an interrupt or a failure removes the temporary name).
class OutputFile {
 public:
  ~OutputFile() { Abandon(); }

  Status Open(int dir, std::string name) {
    uint8_t rnd[8];
    if (!SystemRandom(rnd)) return Fail(reason("output file not created"));
    std::string temp = std::string(kTempPrefix) + HexEncode(std::span<const uint8_t>(rnd, 8));
    auto fd = files::CreatePrivateFileAt(dir, temp);
    if (!fd) return Fail(reason("output file not created"));
    dir_ = dir;
    temp_ = std::move(temp);
    name_ = std::move(name);
    fd_ = std::move(*fd);
    return Ok();
  }
  Status Write(std::string_view bytes) { return FdWriter(fd_.get())(bytes); }
  // Flushes, closes and moves the file to its final name, which must be free.
  Status Finish() {
    if (::fsync(fd_.get()) != 0) return Fail(SysError("fsync", errno));
    int fd = fd_.Release();
    if (::close(fd) != 0) return Fail(SysError("close", errno));
    if (::renameat2(dir_, temp_.c_str(), dir_, name_.c_str(), RENAME_NOREPLACE) != 0) {
      return Fail(SysError("rename", errno));
    }
    temp_.clear();
    return Ok();
  }
  void Abandon() {
    fd_ = UniqueFd();
    if (!temp_.empty()) ::unlinkat(dir_, temp_.c_str(), 0);
    temp_.clear();
  }

 private:
  int dir_ = -1;
  std::string temp_, name_;
  UniqueFd fd_;
};

// The folder that holds `name` (a '/'-separated output name below the
// output folder), created private where missing, each step relative to the
// held folder before it and never through a link.
Result<UniqueFd> holdingFolder(int outDir, std::string_view name, std::string* last) {
  UniqueFd cur;
  int at = outDir;
  size_t from = 0;
  while (true) {
    size_t slash = name.find('/', from);
    if (slash == std::string_view::npos) break;
    std::string part(name.substr(from, slash - from));
    auto made = files::CreatePrivateDirAt(at, part);
    if (!made && made.error().Is(kErrExist)) made = files::OpenPrivateDirAt(at, part);
    if (!made) return Fail(reason("output folder not created"));
    cur = std::move(*made);
    at = cur.get();
    from = slash + 1;
  }
  *last = std::string(name.substr(from));
  if (!cur.valid()) {
    int fd = ::fcntl(outDir, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return Fail(reason("output folder not created"));
    cur = UniqueFd(fd);
  }
  return cur;
}

struct Run {
  const Context& ctx;
  const scanning::Engine& engine;
  const sanitize::Sanitizer& sanitizer;
  sanitizeReport& report;
};

// A buffered CSV writer; its first failure is kept.
struct CsvOut {
  OutputFile& file;
  char sep;
  std::string buf;
  bool failed = false;

  void Line(const std::vector<std::string_view>& fields) {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) buf.push_back(sep);
      detail::appendCsvField(buf, fields[i], sep);
    }
    buf.push_back('\n');
    if (buf.size() >= 4096) Flush();
  }
  bool Flush() {
    if (!failed && !buf.empty() && !file.Write(buf)) failed = true;
    buf.clear();
    return !failed;
  }
};

Status sanitizeFile(Run& run, int outDir, const std::string& name, int64_t& written, const inventory::File& in) {
  std::string last;
  VEMRA_ASSIGN(UniqueFd dir, holdingFolder(outDir, name, &last));
  OutputFile out;
  VEMRA_TRY(out.Open(dir.get(), last));
  const std::string& kind = in.Kind;
  const bool delimited = kind == inventory::kKindCsv || kind == inventory::kKindTsv;
  CsvOut csv{out, kind == inventory::kKindTsv ? '\t' : ',', {}, false};
  std::vector<std::string> headerKeys;
  std::set<std::string, std::less<>> headerSet;
  if (delimited) {
    auto cells = inventory::ReadHeader(run.ctx, in.Path, kind);
    if (!cells) return Fail(reason("input header unreadable"));
    std::vector<std::string> shown;
    for (size_t i = 0; i < cells->size(); ++i) {
      std::string cell = detail::stripFormat((*cells)[i]);
      auto spans = run.engine.DetectSpans(run.ctx, cell);
      std::string key = sanitize::SanitizeName(cell);
      bool clean = spans && spans->empty() && key == cell;
      if (!clean) run.report.header_cells_redacted += 1;
      shown.push_back(clean ? cell : Format("column_%zu", i + 1));
      headerSet.insert(key);
      headerKeys.push_back(std::move(key));
      Cleanse(cell.data(), cell.size());
    }
    std::vector<std::string_view> fields(shown.begin(), shown.end());
    csv.Line(fields);
    if (!csv.Flush()) return Fail(reason("output write failed"));
  }
  const bool array = kind == inventory::kKindJson;
  if (array && !out.Write("[\n")) return Fail(reason("output write failed"));
  bool first = true;

  auto writeRecord = [&](const sanitize::Values& released) -> Status {
    if (delimited) {
      std::vector<std::string_view> fields;
      for (const auto& [key, value] : released) {
        if (!headerSet.contains(key)) return Fail(reason("output columns differ from the input header"));
      }
      for (const std::string& key : headerKeys) {
        auto it = released.find(key);
        fields.push_back(it != released.end() && it->second ? std::string_view(*it->second) : std::string_view());
      }
      csv.Line(fields);
      return csv.failed ? Fail(reason("output write failed")) : Ok();
    }
    std::string line;
    if (kind == inventory::kKindText) {
      auto it = released.find("line");
      if (it != released.end() && it->second) {
        line = *it->second;
        std::replace(line.begin(), line.end(), '\n', ' ');
      }
      line.push_back('\n');
    } else {
      if (array && !first) line = ",\n";
      first = false;
      line += json::Write(released);
      if (!array) line.push_back('\n');
    }
    bool ok = out.Write(line).has_value();
    Cleanse(line.data(), line.size());
    return ok ? Ok() : Fail(reason("output write failed"));
  };

  auto oneRecord = [&](inventory::Record record) -> Status {
    sanitize::Values bare;
    for (auto& [key, value] : record) {
      if (!bare.emplace(detail::stripFormat(key), std::move(value)).second) {
        // Keys that only format characters told apart: withheld whole.
        run.report.records += 1;
        run.report.quarantined += 1;
        return Ok();
      }
    }
    sanitize::RecordResult rr = sanitize::Record(run.sanitizer, run.ctx, bare);
    run.report.records += 1;
    for (const auto& [column, rep] : rr.reports) {
      run.report.by_action[rep.action] += 1;
      if (rep.findings) {
        for (const auto& [k, n] : *rep.findings) run.report.detections_by_kind[k] += n;
      }
    }
    if (rr.rejected) {
      run.report.quarantined += 1;
      return Ok();
    }
    if (!rr.status || !rr.released) return Fail(reason("a record could not be protected"));
    VEMRA_TRY(writeRecord(*rr.released));
    written += 1;
    return Ok();
  };

  inventory::ReadResult read = inventory::Read(run.ctx, in.Path, kind, oneRecord);
  if (!read.status) return Fail(reason("sanitize stopped on an input file"));
  if (read.stats.Malformed > 0) run.report.skipped["malformed-record"] += read.stats.Malformed;
  if (read.stats.Oversize > 0) run.report.skipped["oversize-record"] += read.stats.Oversize;
  if (delimited && !csv.Flush()) return Fail(reason("output write failed"));
  if (array && !out.Write("\n]\n")) return Fail(reason("output write failed"));
  VEMRA_TRY(out.Finish());
  // Counted once the file has its name: a file that fails leaves nothing.
  run.report.records_written += written;
  return Ok();
}

// --- names and the residual scan ---------------------------------------------

Result<std::string> safeRelative(Run& run, std::string_view rel, std::span<const uint8_t> runKey) {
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
    auto spans = run.engine.DetectSpans(run.ctx, part);
    if (!spans) return Fail(reason("detector unavailable"));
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
      if (!ext.empty() && ext.size() <= 12) {
        auto extSpans = run.engine.DetectSpans(run.ctx, ext);
        if (!extSpans || extSpans->empty()) out.append(ext);
      }
    }
    run.report.path_names_redacted += 1;
  }
  return out;
}

Status residualText(Run& run, std::string_view text) {
  run.report.residual_values_scanned += 1;
  auto spans = run.engine.DetectSpans(run.ctx, text);
  if (!spans) return Fail(reason("residual scan failed"));
  for (const scanning::Span& s : *spans) {
    run.report.residual_findings += 1;
    run.report.residual_by_kind[s.kind] += 1;
  }
  return Ok();
}

Status residualScan(Run& run, const std::string& outputFolder, const std::map<std::string, int64_t>& table) {
  inventory::WalkResult walked =
      inventory::Walk(run.ctx, outputFolder, {.MaxFileBytes = kResidualMaxFileBytes, .MaxFiles = kResidualMaxFiles});
  for (const auto& [why, n] : walked.skipped) {
    if (n > 0) return Fail(reason("residual scan incomplete (" + why + ")"));
  }
  if (walked.files.size() != table.size()) return Fail(reason("residual scan saw a different set of output files"));
  for (const inventory::File& f : walked.files) {
    auto it = table.find(f.Relative);
    if (it == table.end()) return Fail(reason("residual scan found a file it did not write"));
    size_t at = 0;
    while (true) {
      size_t slash = f.Relative.find('/', at);
      VEMRA_TRY(residualText(run, std::string_view(f.Relative).substr(
                                      at, slash == std::string::npos ? std::string::npos : slash - at)));
      if (slash == std::string::npos) break;
      at = slash + 1;
    }
    inventory::ReadResult read = inventory::Read(run.ctx, f.Path, f.Kind, [&](inventory::Record record) -> Status {
      for (const auto& [key, value] : record) {
        VEMRA_TRY(residualText(run, key));
        if (value) VEMRA_TRY(residualText(run, *value));
      }
      return Ok();
    });
    if (!read.status) return Fail(reason("residual scan failed"));
    if (read.stats.Records != it->second || read.stats.Malformed > 0 || read.stats.Oversize > 0) {
      return Fail(reason(Format("residual scan read %lld records from an output file that was written with %lld",
                                static_cast<long long>(read.stats.Records), static_cast<long long>(it->second))));
    }
  }
  return Ok();
}

// --- moving aside -------------------------------------------------------------

Status moveAside(const std::string& folder) {
  for (int i = 0; i < 1000; ++i) {
    std::string candidate = i == 0 ? folder + ".rejected" : Format("%s.rejected-%d", folder.c_str(), i);
    if (!absent(candidate)) continue;
    // No replace: a name taken in between is never overwritten.
    if (::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) != 0) {
      return Fail(SysError("rename", errno));
    }
    return Ok();
  }
  return Fail(reason("no free rejected name"));
}

Error reject(const std::string& folder, sanitizeReport& report, Error err) {
  if (moveAside(folder)) {
    report.rejected_output = true;
    return err;
  }
  report.output_kept_on_error = true;
  return reason(err.text() + ", and the output could not be moved aside");
}

}  // namespace

namespace detail {

std::pair<std::optional<sanitizeReport>, Status> runSanitize(const Context& ctx, const std::string& input,
                                                             const std::string& output, inventory::Limits limits) {
  using Out = std::pair<std::optional<sanitizeReport>, Status>;
  auto engine = scanning::New(scanning::DefaultPolicy());
  if (!engine) return Out{std::nullopt, Fail(reason("detector unavailable"))};
  SecretArray<32> runKey;
  if (!SystemRandom(runKey.span())) return Out{std::nullopt, Fail(reason("randomness unavailable"))};
  sanitize::Sanitizer sanitizer = sanitize::New(&*engine, sanitize::ColumnRules{}, runKey.span());
  sanitizeReport report = newReport(sanitize::RulesetSHA256(sanitizer));
  inventory::WalkResult walked = inventory::Walk(ctx, input, limits);
  for (const auto& [why, n] : walked.skipped) report.skipped[why] += n;

  auto outDir = files::CreatePrivateDir(output);
  if (!outDir) return Out{std::nullopt, Fail(reason("output folder not created"))};
  auto failed = [&](Error err) { return Out{std::move(report), Fail(reject(output, report, std::move(err)))}; };
  Run run{ctx, *engine, sanitizer, report};
  std::map<std::string, int64_t> table;
  for (const inventory::File& f : walked.files) {
    if (ctx.Done()) return failed(reason("cancelled"));
    if (f.Kind != inventory::kKindCsv && f.Kind != inventory::kKindTsv && f.Kind != inventory::kKindJson &&
        f.Kind != inventory::kKindJsonl && f.Kind != inventory::kKindText) {
      report.skipped[std::string(inventory::kSkipUnsupportedType)] += 1;
      continue;
    }
    if (!localRelative(f.Relative)) {
      report.skipped["unsafe_path"] += 1;
      continue;
    }
    auto name = safeRelative(run, f.Relative, runKey.span());
    if (!name) return failed(name.error());
    if (table.contains(*name)) return failed(reason("two input files map to one output name"));
    int64_t written = 0;
    if (auto s = sanitizeFile(run, outDir->get(), *name, written, f); !s) return failed(s.error());
    table.emplace(std::move(*name), written);
    report.files += 1;
  }
  if (auto s = residualScan(run, output, table); !s) return failed(s.error());
  if (report.residual_findings > 0) {
    if (!moveAside(output)) {
      return Out{std::move(report), Fail(reason("residual findings, and the output could not be moved aside"))};
    }
    report.rejected_output = true;
  }
  return Out{std::move(report), Ok()};
}

Status writePrivateJSON(const std::string& path, const sanitizeReport& report) {
  VEMRA_ASSIGN(std::string bytes, json::TryWrite(report, json::Style{.indent = true, .trailing_newline = true}));
  Digest d = Sha256(path);
  const std::string temp = path + ".tmp-" + HexEncode(std::span<const uint8_t>(d.data(), 4));
  VEMRA_ASSIGN(files::PrivateParent parent, files::OpenParent(temp));
  // A temporary file left by an earlier run is removed only when it is a
  // regular file of this user; anything else planted under the name (a
  // link, another owner's file) refuses the write.
  struct stat st;
  if (::fstatat(parent.dir.get(), parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return Fail(reason("report not written"));
    if (::unlinkat(parent.dir.get(), parent.name.c_str(), 0) != 0) return Fail(SysError("unlink", errno));
  }
  if (auto s = files::WritePrivateFileAt(parent.dir.get(), parent.name, bytes); !s) {
    ::unlinkat(parent.dir.get(), parent.name.c_str(), 0);
    return s;
  }
  const std::string finalName = parent.name.substr(0, parent.name.size() - (temp.size() - path.size()));
  if (::renameat(parent.dir.get(), parent.name.c_str(), parent.dir.get(), finalName.c_str()) != 0) {
    return Fail(SysError("rename", errno));
  }
  return Ok();
}

}  // namespace detail

namespace {

int refuseWith(const Env& env, std::string_view why) {
  env.Stderr("sanitize: " + std::string(why) + "; no private details printed\n");
  return 1;
}

int sanitizeCmd(const Context& ctx, const std::vector<std::string>& args, const Env& env) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    env.Stdout(kSanitizeUsage);
    return 0;
  }
  if (args.empty() || args[0].starts_with("-")) {
    env.Stderr(kSanitizeUsage);
    return 2;
  }
  std::string out, reportPath;
  bool asJson = false;
  int64_t maxFiles = inventory::kDefaultMaxFiles;
  int64_t maxFileBytes = 268435456;
  Flag defs[] = {
      {"out", &out, "new output folder (must not exist)"},
      {"report", &reportPath, "write the report JSON here (parent must exist)"},
      {"json", &asJson, "print the report JSON"},
      {"max-files", &maxFiles, "maximum files"},
      {"max-file-bytes", &maxFileBytes, "maximum file size"},
  };
  std::vector<std::string> rest(args.begin() + 1, args.end());
  auto left = ParseFlags("sanitize", defs, rest, DiscardWriter());
  if (!left || !left->empty() || out.empty() || maxFiles < 1 || maxFileBytes < 1) {
    env.Stderr(kSanitizeUsage);
    return 2;
  }
  struct stat st;
  if (::lstat(args[0].c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return refuseWith(env, "input must be a folder");
  auto absIn = files::AbsolutePath(args[0]);
  auto absOut = files::AbsolutePath(out);
  if (!absIn || !absOut) return refuseWith(env, "paths unreadable");
  auto input = files::ResolvedPath(*absIn);
  if (!input) return refuseWith(env, "input unreadable");
  if (!absent(*absOut)) return refuseWith(env, "output folder already exists");
  auto [parent, last] = splitLast(*absOut);
  auto resolvedParent = files::ResolvedPath(parent);
  if (!resolvedParent) return refuseWith(env, "output parent folder must exist");
  const std::string output = (*resolvedParent == "/" ? "" : *resolvedParent) + "/" + last;
  struct stat inSt;
  if (::stat(input->c_str(), &inSt) != 0) return refuseWith(env, "input unreadable");
  if (output == *input || prefixedBy(output, *input) || prefixedBy(*input, output) ||
      files::InsideFolder(*resolvedParent, *input)) {
    return refuseWith(env, "output must be a new folder outside the input");
  }

  auto [report, status] = detail::runSanitize(
      ctx, *input, output, inventory::Limits{.MaxFileBytes = maxFileBytes, .MaxFiles = maxFiles});
  if (report && !reportPath.empty() && !detail::writePrivateJSON(reportPath, *report)) {
    return refuseWith(env, "report not written");
  }
  if (report && asJson) env.Stdout(json::Write(*report) + "\n");
  if (!status) return refuseWith(env, status.error().text());
  if (report->residual_findings > 0) {
    env.Stderr(Format("sanitize: %lld residual finding(s) in the output; it was moved to NEWDIR.rejected for review "
                      "and must not be packaged\n",
                      static_cast<long long>(report->residual_findings)));
    return 1;
  }
  if (asJson) return 0;
  env.Stdout(Format("sanitized %lld records in %lld files (%lld withheld); residual findings 0\n",
                    static_cast<long long>(report->records), static_cast<long long>(report->files),
                    static_cast<long long>(report->quarantined)));
  return 0;
}

}  // namespace

void RegisterSanitizeCommand() {
  Register({"sanitize", "de-identify a private local folder into a new folder (sanitize --help)", sanitizeCmd});
}

}  // namespace vemra::cli
