/*
 * Loads a built folder into a Store, checking each layer against the one before it. The manifest's
 * root is recomputed first, then each listed file is read and compared with its size and hash, and
 * only then are the quality report, the tasks and the answers held against that content. The order
 * matters: tasks are parsed from the bytes already hashed, and answers are matched to the task ids
 * just collected. Failures of reading and parsing are turned into the single error from invalid().
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "base/files/files.h"
#include "platform/tidewell/evalscore/evalscore.h"
#include "platform/tidewell/labformat/labformat.h"

namespace vemra::evalscore {
namespace {

constexpr size_t kMaxManifest = 4 << 20;
constexpr size_t kMaxFile = 8 << 20;
// Bounds the sum over all listed files; kMaxFile bounds each one.
constexpr size_t kMaxLabTotal = 64 << 20;
constexpr size_t kMaxEntries = 1000;
constexpr size_t kMaxLine = 1 << 20;
constexpr int64_t kMaxLines = 10000;

struct leakView {
  // Starts as false, so a report that leaves the member out is refused like one that says false.
  bool passed = false;
};
VEMRA_JSON_FIELDS(leakView, VEMRA_F(passed))
struct qualityView {
  std::string manifest_root;
  int64_t tasks = 0;
  leakView leak_check;
  std::map<std::string, int64_t> residual_findings_in_lab_files;
};
VEMRA_JSON_FIELDS(qualityView, VEMRA_F(manifest_root), VEMRA_F(tasks), VEMRA_F(leak_check),
                  VEMRA_F(residual_findings_in_lab_files))
struct taskView {
  std::string id, kind, scoring;
  std::optional<double> tolerance;
};
VEMRA_JSON_FIELDS(taskView, VEMRA_F(id), VEMRA_F(kind), VEMRA_F(scoring), VEMRA_F(tolerance))
struct answerView {
  std::string id;
  // Optional so that a missing answer can be refused while an empty one is kept apart from it.
  std::optional<std::string> answer;
};
VEMRA_JSON_FIELDS(answerView, VEMRA_F(id), VEMRA_F(answer))

Error invalid() { return Error(kErrInvalidPackage).Wrap("package"); }

// Finds Windows device names, which stay reserved with an extension and in any letter case:
// con.txt and COM1 match, COM0 and COM10 do not.
bool reservedName(std::string_view part) {
  std::string base(part.substr(0, part.find('.')));
  for (char& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
  return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '1' && base[3] <= '9';
}

// A clean, local, "/"-separated path below the folder.
bool cleanLocal(std::string_view rel) {
  if (rel.empty() || rel[0] == '/' || rel.find(':') != std::string_view::npos ||
      rel.find('\\') != std::string_view::npos) {
    return false;
  }
  // Runs while start is at most the size, so a trailing slash yields one more, empty part: "a/" is
  // refused, as is "a//b".
  for (size_t start = 0; start <= rel.size();) {
    size_t slash = std::min(rel.find('/', start), rel.size());
    std::string_view part = rel.substr(start, slash - start);
    if (part.empty() || part == "." || part == ".." || reservedName(part)) return false;
    start = slash + 1;
  }
  return true;
}

// Replaces whatever the read reports with the common error, so a missing file looks like a damaged
// one.
Result<std::string> readLocal(std::string_view folder, std::string_view rel, size_t limit) {
  if (!cleanLocal(rel)) return Fail(invalid());
  auto data = files::ReadFileBelow(folder, rel, limit);
  if (!data) return Fail(invalid());
  return std::move(*data);
}

// Calls fn for each non-blank line, trimmed of Python's white space, and stops at the first
// failure. Blank lines do not count towards kMaxLines, but an overlong one is still refused.
Status lines(std::string_view bytes, const std::function<Status(std::string_view)>& fn) {
  int64_t count = 0;
  for (size_t start = 0; start < bytes.size();) {
    size_t nl = bytes.find('\n', start);
    size_t end = nl == std::string_view::npos ? bytes.size() : nl;
    // The newline counts as part of the line when there is one.
    if (end - start + (nl == std::string_view::npos ? 0 : 1) > kMaxLine) return Fail(invalid());
    std::string_view line = bytes.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view trimmed = TrimRunes(line, detail::space);
    if (trimmed.empty()) continue;
    if (++count > kMaxLines) return Fail(invalid());
    VEMRA_TRY(fn(trimmed));
  }
  return Ok();
}

std::string lowerASCII(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

Result<Store> Open(std::string_view folder) {
  const std::string lab(labformat::kLabFolder), seller(labformat::kSellerFolder);
  VEMRA_ASSIGN(std::string mtext, readLocal(folder, JoinPath(lab, labformat::kManifestFile), kMaxManifest));
  // Filled over an empty version: the default would stand in for a missing one.
  labformat::Manifest m;
  m.version.clear();
  auto tree = json::Parse(mtext);
  if (!tree || !json::Fill(*tree, mtext, &m) || !IsHexDigest(m.root) || m.version.empty() || m.files.empty() ||
      m.files.size() > kMaxEntries) {
    return Fail(invalid());
  }
  // The root is defined over entries in path order, so a copy is sorted and the manifest's own
  // order does not matter.
  std::vector<labformat::ManifestEntry> entries = m.files;
  std::stable_sort(entries.begin(), entries.end(),
                   [](const labformat::ManifestEntry& a, const labformat::ManifestEntry& b) { return a.path < b.path; });
  if (labformat::ManifestRoot(entries) != m.root) return Fail(invalid());

  Store store;
  store.root = m.root;
  size_t total = 0;
  for (const labformat::ManifestEntry& e : entries) {
    // A manifest may not list itself, the same path twice, or anything that looks like the hidden
    // answers. The name test ignores case, so docs/Answers.txt is refused too.
    if (e.path == labformat::kManifestFile || e.path.empty() || store.files.contains(e.path) ||
        !IsHexDigest(e.sha256) || e.bytes < 0 || lowerASCII(e.path).find("answers") != std::string::npos ||
        e.path.starts_with(seller + "/")) {
      return Fail(invalid());
    }
    VEMRA_ASSIGN(std::string data, readLocal(folder, JoinPath(lab, e.path), kMaxFile));
    // The size is compared first, which spares the hash when it already differs.
    if (static_cast<int64_t>(data.size()) != e.bytes || Sha256Hex(data) != e.sha256) return Fail(invalid());
    total += data.size();
    if (total > kMaxLabTotal) return Fail(invalid());
    store.files.emplace(e.path, std::move(data));
  }
  for (std::string_view required : labformat::kRequiredLabFiles) {
    if (!store.files.contains(std::string(required))) return Fail(invalid());
  }

  VEMRA_ASSIGN(std::string qtext, readLocal(folder, JoinPath(seller, labformat::kQualityReportFile), kMaxFile));
  auto q = json::ReadLenient<qualityView>(qtext);
  if (!q || q->manifest_root != store.root || !q->leak_check.passed) return Fail(invalid());
  // Any non-zero count refuses the folder, while an empty map passes.
  for (const auto& [kind, n] : q->residual_findings_in_lab_files) {
    if (n != 0) return Fail(invalid());
  }

  std::set<std::string> ids;
  VEMRA_TRY(lines(store.files.at(std::string(labformat::kTasksFile)), [&](std::string_view line) -> Status {
    auto t = json::ReadLenient<taskView>(line);
    // insert reports false for an id already present, so a repeated task id is refused here.
    if (!t || t->id.empty() || !ids.insert(t->id).second) return Fail(invalid());
    double tol = t->tolerance.value_or(0);
    // Each kind goes with exactly one scoring. The tolerance is checked only for
    // numeric_tolerance, where NaN, infinity and negative values are refused; a missing one counts
    // as 0.
    bool pair = (t->kind == "fill_in" && t->scoring == "exact_normalized") ||
                (t->kind == "estimate_count" && t->scoring == "within_10pct") ||
                (t->kind == "numeric_tolerance" && t->scoring == "numeric_tolerance" && std::isfinite(tol) &&
                 tol >= 0);
    if (!pair) return Fail(invalid());
    store.tasks.push_back({t->id, t->kind, t->scoring, tol});
    return Ok();
  }));
  if (store.tasks.empty() || static_cast<int64_t>(store.tasks.size()) != q->tasks) return Fail(invalid());

  VEMRA_ASSIGN(std::string atext, readLocal(folder, JoinPath(seller, labformat::kAnswersFile), kMaxFile));
  VEMRA_TRY(lines(atext, [&](std::string_view line) -> Status {
    auto a = json::ReadLenient<answerView>(line);
    // Refuses an answer for an unknown task, a line without an answer, and a second answer for one
    // task.
    if (!a || !ids.contains(a->id) || !a->answer || store.answers.contains(a->id)) return Fail(invalid());
    store.answers.emplace(a->id, *a->answer);
    return Ok();
  }));
  // The answers have distinct ids, all taken from the tasks, so equal counts mean that every task
  // has one. The at() below relies on this.
  if (store.answers.size() != store.tasks.size()) return Fail(invalid());
  for (const Task& t : store.tasks) {
    const std::string& a = store.answers.at(t.ID);
    // Answers that are to be compared as numbers must read as such now, so that a task nobody
    // could get right is not accepted.
    if (t.Kind == "estimate_count" && !detail::integer(a)) return Fail(invalid());
    if (t.Kind == "numeric_tolerance" && !detail::number(a)) return Fail(invalid());
  }
  return store;
}

}  // namespace vemra::evalscore
