// Re-identification risk of a released view, measured in two ordered passes
// over external sorts.
//
// Sort lines are JSON lists of texts. A JSON string ends at its first
// unescaped quote, so lines sharing their first element form one block in
// bytewise order (and so on for the first two and three elements), and
// within a class its class lines ([key, "", "", subject]: the prefix goes on
// with a quote) precede its value lines ([key, "phi-…", value, subject]:
// the prefix goes on with 'p'). Both passes rely on that.
#include <initializer_list>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/files/files.h"
#include "base/json/json.h"
#include "platform/tidewell/deid/deid.h"

namespace vemra::deid {
namespace {

// Decides whether a view may be released by counting subjects, classes of equal quasi-identifier
// values and the spread of sensitive values within them. AssessRisk opens two disk sorts and runs
// the feed, whose emit calls check each record and add its lines to the sorts. subjectPass and
// then classPass read the sorted lines back and count groups by comparing each line with the one
// before, so they hold one group's state instead of the whole view. Broken thresholds set a shared
// flag that is looked at after both passes, so a view refused for them still has its full counts
// in the report.
inline constexpr ErrorCode kErrSortLine{"deid: unreadable sort line"};

inline constexpr char kRetained[] = "retained";
inline constexpr char kSuppressed[] = "suppressed";

// The `n` texts of a sort line, as RiskTuple wrote them.
Status parseTuple(std::string_view line, size_t n, std::string* out) {
  size_t pos = 0;
  if (line.empty() || line[pos++] != '[') return Fail(kErrSortLine);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0 && (pos >= line.size() || line[pos++] != ',')) return Fail(kErrSortLine);
    out[i].clear();
    if (pos >= line.size() || line[pos] != '"' || !json::ReadString(line, &pos, &out[i])) return Fail(kErrSortLine);
  }
  // The closing bracket must be the last byte, so a line with more texts than asked for is refused
  // too.
  if (pos + 1 != line.size() || line[pos] != ']') return Fail(kErrSortLine);
  return Ok();
}

// RiskTuple of `values` into `out` (cleared first).
void tuple(std::string& out, std::initializer_list<std::string_view> values) {
  // None of the values may point into out, as it is cleared before they are read.
  out.clear();
  out.push_back('[');
  bool first = true;
  for (std::string_view v : values) {
    if (!first) out.push_back(',');
    first = false;
    json::AppendString(out, v, json::Escape::kStandard);
  }
  out.push_back(']');
}

// Returns true for an empty, malformed or repeated name. The set holds views, so the names have to
// outlive it.
bool badName(const std::string& name, std::set<std::string_view>& seen) {
  return name.empty() || !ValidUtf8(name) || !seen.insert(name).second;
}

// State shared by the feed and both passes. It borrows the context, the report and the sorts,
// which AssessRisk owns and keeps alive longer.
struct Assessment {
  const Context& ctx;
  RiskOptions opt;
  RiskReport& report;
  DiskSort* subjects = nullptr;
  DiskSort* classes = nullptr;
  bool active = false;  // emit is valid only during the feed
  bool refused = false;
  std::string line;  // scratch for the line being added

  // Takes one record from the feed. The shape and encoding checks come before the counters, so a
  // record refused by them leaves the report unchanged.
  Status emit(std::string_view subject, const std::vector<std::string>& qi, const std::vector<std::string>& phi,
              bool suppressed) {
    VEMRA_TRY(ctx.Err());
    if (!active || subject.empty() || !ValidUtf8(subject) || qi.size() != opt.QI.size() ||
        phi.size() != opt.PHI.size()) {
      return Fail(kErrDisclosureRefused);
    }
    for (const auto& v : qi) {
      if (!ValidUtf8(v)) return Fail(kErrDisclosureRefused);
    }
    for (const auto& v : phi) {
      if (!ValidUtf8(v)) return Fail(kErrDisclosureRefused);
    }
    ++report.Records;
    if (suppressed) {
      ++report.SuppressedRecords;
    } else {
      ++report.RetainedRecords;
    }
    tuple(line, {subject, suppressed ? kSuppressed : kRetained});
    VEMRA_TRY(subjects->Add(line));
    // A suppressed record's values are not released, so not examined.
    if (suppressed) return Ok();
    // The key is a JSON list used as one text inside another list. Quoting keeps {"a,b"} and
    // {"a","b"} in different classes, which a plain join with commas would merge.
    const std::string key = RiskTuple(qi);
    // The class line counts the subject towards the class size. It is needed even without
    // sensitive columns, which add no value lines.
    tuple(line, {key, "", "", subject});
    VEMRA_TRY(classes->Add(line));
    for (size_t i = 0; i < phi.size(); ++i) {
      // Found after the record was counted and its first lines were added, so this refusal leaves
      // Records one higher than the refusals above.
      if (phi[i].empty()) return Fail(kErrDisclosureRefused);
      // Zero padding makes byte order follow the column index: phi-00000002 sorts before
      // phi-00000010.
      tuple(line, {key, Format("phi-%08zu", i), phi[i], subject});
      VEMRA_TRY(classes->Add(line));
    }
    return Ok();
  }

  // All lines of one subject are adjacent. The flags note which kinds occurred, so repeated
  // records count once and a subject with both kinds is added to both totals.
  Status subjectPass() {
    std::string current, fields[2];
    bool have = false, retained = false, suppressed = false;
    auto finish = [&] {
      if (!have) return;
      ++report.Subjects;
      if (retained) ++report.RetainedSubjects;
      if (suppressed) ++report.SuppressedSubjects;
    };
    VEMRA_TRY(subjects->Each([&](std::string_view line) -> Status {
      VEMRA_TRY(parseTuple(line, 2, fields));
      if (!have || fields[0] != current) {
        finish();
        current = fields[0];
        have = true;
        retained = suppressed = false;
      }
      (fields[1] == kRetained ? retained : suppressed) = true;
      return Ok();
    }));
    // The last subject has no following line to close it. With no lines at all, have is still
    // false and nothing is counted.
    finish();
    return Ok();
  }

  // Groups are nested: class, column, value, subject. Class lines come first within a class, so
  // classSize is final before the share of any value is worked out.
  Status classPass() {
    std::string key, column, value, subject, f[4];
    bool have = false;
    int64_t classSize = 0, distinct = 0, holders = 0;
    // Closes one sensitive value. In a class of 11 with MaxShare 0.8 the bound is 8.8, so 8
    // holders pass and 9 refuse the view. An empty column marks the class lines, which hold no
    // value.
    auto finishValue = [&] {
      if (column.empty() || holders < 1) return;
      ++distinct;
      if (static_cast<double>(holders) > static_cast<double>(classSize) * opt.MaxShare) refused = true;
    };
    auto finishColumn = [&] {
      if (!column.empty() && distinct < opt.L) refused = true;
    };
    auto finishClass = [&] {
      if (!have) return;
      ++report.Classes;
      ++(*report.ClassSizes)[std::to_string(classSize)];
      // Zero stands for no class yet; it cannot be a real size, since a class exists through at
      // least one subject.
      if (report.MinK == 0 || classSize < report.MinK) report.MinK = classSize;
      if (classSize == 1) ++report.SingletonSubjects;
      if (classSize < opt.K) {
        report.BelowKSubjects += classSize;
        refused = true;
      }
    };
    VEMRA_TRY(classes->Each([&](std::string_view line) -> Status {
      VEMRA_TRY(parseTuple(line, 4, f));
      if (!have || f[0] != key) {
        // The inner groups are closed first: finishValue adds to the distinct count that
        // finishColumn tests, and needs the old classSize, which is reset further down.
        finishValue();
        finishColumn();
        finishClass();
        key = f[0];
        have = true;
        column.clear();
        value.clear();
        subject.clear();
        classSize = distinct = holders = 0;
      }
      if (f[1] != column) {
        finishValue();
        finishColumn();
        column = f[1];
        value.clear();
        subject.clear();
        distinct = holders = 0;
      }
      if (f[2] != value) {
        finishValue();
        value = f[2];
        subject.clear();
        holders = 0;
      }
      // Equal subjects are adjacent within a value, so repeats count once. emit refuses empty
      // subjects, so a cleared subject differs from the next real one.
      if (f[3] != subject) {
        if (column.empty()) {
          ++classSize;
        } else {
          ++holders;
        }
        subject = f[3];
      }
      return Ok();
    }));
    finishValue();
    finishColumn();
    finishClass();
    return Ok();
  }
};

// Step 1 and 2 of the assessment: defaults, then the ranges.
bool acceptOptions(RiskOptions& o) {
  if (o.K == 0) o.K = 5;
  // With sensitive columns a lower K is raised, not refused: 7 acts as 11. Without them a K of 4
  // reaches the range check below and fails.
  if (!o.PHI.empty() && o.K < 11) o.K = 11;
  if (o.L == 0) o.L = 2;
  if (o.MaxShare == 0) o.MaxShare = 0.8;  // -0 too
  if (o.MaxSuppression == 0) o.MaxSuppression = 0.05;
  if (o.SortBytes == 0) o.SortBytes = 8388608;
  // NaN fails every comparison below and is refused with them.
  if (o.K < 5 || o.L < 2 || !(o.MaxShare > 0 && o.MaxShare <= 0.8) ||
      !(o.MaxSuppression >= 0 && o.MaxSuppression <= 0.05) || o.SortBytes <= 0 || o.TempDir.empty()) {
    return false;
  }
  // One set serves both lists, so a name in QI and PHI is refused like one given twice.
  std::set<std::string_view> seen;
  for (const auto& n : o.QI) {
    if (badName(n, seen)) return false;
  }
  for (const auto& n : o.PHI) {
    if (badName(n, seen)) return false;
  }
  return true;
}

}  // namespace

// An empty list gives [], so without quasi-identifiers all retained records fall into one class.
std::string RiskTuple(std::span<const std::string> values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back(',');
    json::AppendString(out, values[i], json::Escape::kStandard);
  }
  out.push_back(']');
  return out;
}

RiskResult AssessRisk(const Context& ctx, const RiskFeed& feed, RiskOptions options) {
  RiskResult out;
  // Filled in before the first return, so a refused call also has a class map and this text in its
  // report.
  out.report.ClassSizes.emplace();
  out.report.PopulationUniqueness = "unknown";
  if (!feed || !acceptOptions(options)) {
    out.status = Fail(kErrDisclosureRefused);
    return out;
  }
  // Moves the result out with the counts gathered so far, so a call to it has to be the function's
  // last step.
  auto fail = [&](Error e) {
    out.status = Fail(std::move(e));
    return std::move(out);
  };
  auto work = files::WorkFolder::Create(options.TempDir, "risk-");
  if (!work) return fail(work.error());
  auto subjectsDir = files::CreatePrivateDirAt(work->fd(), "subjects");
  if (!subjectsDir) return fail(subjectsDir.error());
  auto classesDir = files::CreatePrivateDirAt(work->fd(), "classes");
  if (!classesDir) return fail(classesDir.error());
  // The sorts are declared after the folders they write to and so are destroyed before them.
  DiskSort subjects(ctx, subjectsDir->get(), options.SortBytes);
  DiskSort classes(ctx, classesDir->get(), options.SortBytes);

  Assessment a{ctx, std::move(options), out.report, &subjects, &classes, false, false, {}};
  const RiskEmit emit = [&a](std::string_view subject, const std::vector<std::string>& qi,
                             const std::vector<std::string>& phi, bool suppressed) {
    return a.emit(subject, qi, phi, suppressed);
  };
  a.active = true;
  Status fed = feed(emit);
  // Closed before the passes read the sorts, so that no line is added once reading has begun.
  a.active = false;
  if (!fed) return fail(fed.error());
  if (auto s = a.subjectPass(); !s) return fail(s.error());
  const RiskReport& r = out.report;
  const double share = a.opt.MaxSuppression;
  // Uses the totals from subjectPass, so it has to follow it. Multiplying avoids a division by
  // zero for an empty view, which the first condition refuses. With 20 subjects and a share of
  // 0.05, one suppressed subject passes and two do not.
  if (r.RetainedSubjects == 0 || static_cast<double>(r.SuppressedSubjects) > static_cast<double>(r.Subjects) * share ||
      static_cast<double>(r.SuppressedRecords) > static_cast<double>(r.Records) * share) {
    a.refused = true;
  }
  if (auto s = a.classPass(); !s) return fail(s.error());
  if (auto s = ctx.Err(); !s) return fail(s.error());
  if (a.refused) return fail(kErrDisclosureRefused);
  return out;
}

}  // namespace vemra::deid
