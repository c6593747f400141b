// The publication risk gate: every subject's released view, gathered from
// the lab files as they will be published, measured by the
// re-identification risk assessment.
#include <set>

#include "platform/tidewell/deid/deid.h"
#include "platform/tidewell/labformat/labformat.h"
#include "platform/tidewell/sampletest/internal.h"
#include "platform/tidewell/sampletest/lab.h"

namespace vemra::sampletest::detail {
namespace {

// The one quasi-identifier column the assessment sees.
constexpr std::string_view kProfileColumn = "combined_released_qi_profile";

// What the lab shows of one subject: quasi-identifier tuples (compact JSON
// arrays) and, per sensitive column, the values shown.
struct exposure {
  // Each entry is one encoded tuple. As a set, a tuple shown by several tasks counts once, and the
  // order of showing has no effect on the profile.
  std::set<std::string> qi;
  // The number of values under a column matters to feed: exactly one is accepted, while none or
  // two stops the gate.
  std::map<std::string, std::set<std::string>> phi;
};

// Merges what tasks and card examples show into one exposure per subject. It borrows the plan,
// which must outlive it, and declared has to be filled before the first call of expose, or every
// field counts as undeclared.
struct releasedView {
  const RiskPlan& plan;
  std::set<std::string> declared;  // QI, PHI and Public
  std::map<std::string, exposure> subjects;

  // Adds one shown record to its subject. With partial set, values holds only some columns and the
  // missing ones are skipped; otherwise a missing quasi-identifier is recorded as missing, since a
  // full record shows that too.
  Status expose(const std::string& subject, std::string_view alias, std::string_view origin, const Values& values,
                bool partial) {
    if (subject.empty() || !ValidUtf8(subject)) {
      return Fail(disclosureRefused("missing or malformed subject linkage"));
    }
    // All fields are checked before subjects is touched, so a refused record leaves no half-merged
    // exposure behind.
    for (const auto& [name, value] : values) {
      if (!declared.contains(name) || !ValidUtf8(value)) {
        return Fail(disclosureRefused(Format("undeclared or malformed released field %s", Quote(name).c_str())));
      }
    }
    exposure& view = subjects[subject];
    const std::string o(origin);
    const std::string a(alias);
    // The place of showing is itself a tuple, so subjects shown in different sources or origins
    // get different profiles even when the plan lists no quasi-identifier.
    view.qi.insert(deid::RiskTuple(std::vector<std::string>{o, a}));
    for (const std::string& column : plan.QI) {
      auto it = values.find(column);
      const bool present = it != values.end();
      if (partial && !present) continue;
      std::string tuple = "[";
      for (const std::string* text : {&o, &a, &column}) {
        json::AppendString(tuple, *text, json::Escape::kStandard);
        tuple += ',';
      }
      // The flag keeps an absent column apart from an empty one: seat band 1-10 in a task gives
      // ["task","source_01","seat_band",true,"1-10"], a record without it ends in false,"".
      tuple += present ? "true," : "false,";
      json::AppendString(tuple, present ? std::string_view(it->second) : std::string_view(), json::Escape::kStandard);
      tuple += ']';
      view.qi.insert(std::move(tuple));
    }
    for (const std::string& column : plan.PHI) {
      auto it = values.find(column);
      // Empty and masked values reveal nothing and are not stored, so a subject shown only that
      // way has no entry here and is refused in feed.
      if (it != values.end() && !it->second.empty() && it->second != kMask) view.phi[column].insert(it->second);
    }
    return Ok();
  }

  // Subjects in byte order, each with its combined profile and its one
  // value of every sensitive column.
  Status feed(const deid::RiskEmit& emit) const {
    for (const auto& [subject, view] : subjects) {
      const std::vector<std::string> tuples(view.qi.begin(), view.qi.end());
      std::vector<std::string> sensitive;
      for (const std::string& column : plan.PHI) {
        auto it = view.phi.find(column);
        if (it == view.phi.end() || it->second.size() != 1) {
          return Fail(disclosureRefused(Format("absent or multi-valued released PHI %s", Quote(column).c_str())));
        }
        // Values follow the order of plan.PHI, the same list that is passed to the assessment as
        // options.PHI.
        sensitive.push_back(*it->second.begin());
      }
      // The whole tuple set becomes one combined value, so two subjects agree only if every tuple
      // agrees.
      VEMRA_TRY(emit(subject, {deid::RiskTuple(tuples)}, sensitive, false));
    }
    return Ok();
  }
};

// The report of a gate that stopped before the assessment ran.
deid::RiskResult stopped(Error err) {
  deid::RiskResult out;
  out.status = Fail(std::move(err));
  return out;
}

// The folder that holds `lab` (the build's staging folder).
std::string parentOf(std::string_view lab) {
  while (lab.size() > 1 && lab.back() == '/') lab.remove_suffix(1);
  // Trailing slashes are gone by now: "stage/lab/" gives "stage", a bare "lab" gives "." and
  // "/lab" gives "/".
  size_t slash = lab.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(lab.substr(0, slash));
}

// The one member of data_card.json that the gate compares.
struct cardFiles {
  std::optional<std::vector<FileCard>> files;
};
VEMRA_JSON_FIELDS(cardFiles, VEMRA_F(files))

}  // namespace

// Requires a subject for each record that comes from a keyed source or carries values, and stops
// at the first record without one.
Status checkSubjectKeys(const RiskPlan& plan, std::span<const record> selected) {
  for (const record& r : selected) {
    auto key = plan.SubjectKeys.find(r.file);
    // A source missing from the plan and one declared with an empty column name are treated alike.
    const bool keyless = key == plan.SubjectKeys.end() || key->second.empty();
    if (keyless && r.values.empty()) continue;
    if (TrimSpace(r.subject).empty()) {
      return Fail(disclosureRefused(Format("missing declared subject key for %s", r.file.c_str())));
    }
  }
  return Ok();
}

// Proves that the written tasks and card equal the build's own, then measures the values read from
// disk, using the in-memory records only to tell whose they are. Failures before the assessment
// return a default report; refusals raised in feed come back through AssessRisk.
deid::RiskResult assessPublicationRisk(const Context& ctx, std::string_view lab, const std::optional<RiskPlan>& plan,
                                       std::span<const Task> tasks, const Pool& context,
                                       std::span<const FileCard> cards, const ColumnClassifier& classify) {
  // Must come first: an absent plan is refused here, and the next statement dereferences it.
  if (Status valid = validateRiskPlan(plan, classify); !valid) return stopped(std::move(valid).error());
  releasedView view{*plan, {}, {}};
  for (const std::vector<std::string>* list : {&plan->QI, &plan->PHI, &plan->Public}) {
    // Drop is left out, so a dropped column that still appears in a task is refused as undeclared.
    view.declared.insert(list->begin(), list->end());
  }

  auto text = ReadLabFile(lab, labformat::kTasksFile);
  if (!text) return stopped(std::move(text).error());
  const std::vector<std::string_view> lines = trimmedLines(*text);
  if (lines.size() != tasks.size()) return stopped(disclosureRefused("task count changed"));
  for (size_t i = 0; i < lines.size(); ++i) {
    auto decoded = json::ReadAsDeclared<Task>(lines[i]);
    if (!decoded) return stopped(std::move(decoded).error());
    const Task& own = tasks[i];
    // The size check also keeps contextRecords[j] in range below, where the loop runs over the
    // decoded Context.
    if (json::Write(own) != json::Write(*decoded) || decoded->Context.size() != own.contextRecords.size()) {
      return stopped(disclosureRefused("task bytes or source alignment changed"));
    }
    for (size_t j = 0; j < decoded->Context.size(); ++j) {
      const record& r = own.contextRecords[j];
      if (Status s = view.expose(r.subject, r.file, "task", decoded->Context[j], false); !s) {
        return stopped(std::move(s).error());
      }
    }
  }

  auto card_text = ReadLabFile(lab, labformat::kDataCardFile);
  if (!card_text) return stopped(std::move(card_text).error());
  auto card = json::ReadAsDeclared<cardFiles>(*card_text);
  if (!card) return stopped(std::move(card).error());
  if (json::Write(std::vector<FileCard>(cards.begin(), cards.end())) != json::Write(card->files)) {
    return stopped(disclosureRefused("card bytes changed"));
  }
  // Stands in for a source without context records, so any example on its card ends as unlinked.
  static const std::vector<record> kNoRecords;
  for (const FileCard& file : card->files.value_or(std::vector<FileCard>{})) {
    auto pool = context.find(file.Path);
    const std::vector<record>& records = pool == context.end() ? kNoRecords : pool->second;
    for (const FieldCard& field : file.Fields.value_or(std::vector<FieldCard>{})) {
      for (const std::string& example : field.Examples.value_or(std::vector<std::string>{})) {
        bool linked = false;
        for (const record& r : records) {
          auto it = r.values.find(field.Name);
          // Every record whose clipped value equals the example is linked, not just the first,
          // because the example says something about all subjects sharing that value.
          if (it == r.values.end() || clip(it->second) != example) continue;
          linked = true;
          if (Status s = view.expose(r.subject, file.Path, "card", {{field.Name, example}}, true); !s) {
            return stopped(std::move(s).error());
          }
        }
        if (!linked) return stopped(disclosureRefused("unlinked card example"));
      }
    }
  }

  deid::RiskOptions options;
  options.QI = {std::string(kProfileColumn)};
  options.PHI = plan->PHI;
  // Temporary files go beside the lab folder, not into it, so they cannot become part of what is
  // published.
  options.TempDir = parentOf(lab);
  return deid::AssessRisk(ctx, [&view](const deid::RiskEmit& emit) { return view.feed(emit); }, std::move(options));
}

}  // namespace vemra::sampletest::detail
