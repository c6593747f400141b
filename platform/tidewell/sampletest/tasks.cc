// Fill-in and estimate-count tasks over the settled pools.
#include <unicode/uchar.h>

#include <algorithm>
#include <set>

#include <re2/re2.h>

#include "platform/tidewell/sampletest/internal.h"

namespace vemra::sampletest::detail {
namespace {

// A fill_in task shows up to this many context records after the masked target; a source with
// fewer shows what it has.
constexpr size_t kFillContext = 5;
constexpr size_t kCountContext = 20;
constexpr size_t kMinHoldout = 3;
// Counted in bytes and without the dots, so a clipped value is 83 bytes long.
constexpr size_t kClipBytes = 80;

// Built once on first use and never deleted, so no destructor runs at program exit.
const RE2& placeholderPattern() {
  static const RE2* re = [] {
    RE2::Options o;
    o.set_log_errors(false);
    return new RE2(R"(^\[[a-z_]+_[0-9a-f]{32}\]$)", o);
  }();
  return *re;
}

std::string ref(const record& r) { return Format("%s#%lld", r.file.c_str(), static_cast<long long>(r.index)); }

bool printable(char32_t r) {
  if (r == U' ') return true;
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_UPPERCASE_LETTER: case U_LOWERCASE_LETTER: case U_TITLECASE_LETTER: case U_MODIFIER_LETTER:
    case U_OTHER_LETTER: case U_NON_SPACING_MARK: case U_ENCLOSING_MARK: case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER: case U_LETTER_NUMBER: case U_OTHER_NUMBER: case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION: case U_END_PUNCTUATION: case U_CONNECTOR_PUNCTUATION: case U_OTHER_PUNCTUATION:
    case U_INITIAL_PUNCTUATION: case U_FINAL_PUNCTUATION: case U_MATH_SYMBOL: case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL: case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

// The `candidate` of a fill-in task: a record and the field to mask.
struct cand {
  // Points into the fill_in pool given to generate, which must outlive the candidate list.
  const record* target;
  std::string field;
  std::string order;  // its rank text
};

}  // namespace

// The placeholder test comes first because the second rule refuses a bracket and more than 64
// bytes. A placeholder with a 30-letter kind is 65 bytes and still passes, while "a[b" does not.
bool eligible(std::string_view value) {
  if (value.empty()) return false;
  if (RE2::FullMatch(value, placeholderPattern())) return true;
  return value.size() <= 64 && value.find('[') == std::string_view::npos && value.find('\n') == std::string_view::npos;
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = i;
    const char32_t r = DecodeRune(text, i);
    // A genuine U+FFFD takes three bytes in UTF-8, so the length of one tells a bad byte from a
    // real replacement character, which is printable and stays.
    if (r == 0xFFFD && i - start == 1) {  // an invalid byte
      out += Format("\\x%02x", static_cast<uint8_t>(text[start]));
      continue;
    }
    switch (r) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\a': out += "\\a"; continue;
      case U'\b': out += "\\b"; continue;
      case U'\f': out += "\\f"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\v': out += "\\v"; continue;
      default: break;
    }
    if (r < U' ' || r == 0x7F) {
      out += Format("\\x%02x", static_cast<unsigned>(r));
    } else if (printable(r)) {
      out.append(text, start, i - start);
    } else if (r > 0xFFFF) {
      out += Format("\\U%08x", static_cast<unsigned>(r));
    } else {
      out += Format("\\u%04x", static_cast<unsigned>(r));
    }
  }
  out += '"';
  return out;
}

std::string fillPrompt(std::string_view source, std::string_view field) {
  const std::string f = quote(field);
  return Format("The first record in context comes from %s with the field %s masked as %s. The other records are "
                "from the same source. Give the most likely value of %s for the first record.",
                std::string(source).c_str(), f.c_str(), std::string(kMask).c_str(), f.c_str());
}

std::string clip(std::string_view value) {
  if (value.size() <= kClipBytes) return std::string(value);
  return std::string(value.substr(0, kClipBytes)) + "...";
}

// Masks the field, then looks for the value as a plain substring of the record's JSON, names
// included, and of the prompt. It is stricter than a word test: "a" leaks through the name
// "amount_cents", and "MASK" through the mask itself. An empty value always counts as a leak.
bool answerLeaks(const record& r, std::string_view field) {
  const std::string name(field);
  const std::string v(fieldValue(r.values, name));
  Values masked = r.values;
  masked[name] = std::string(kMask);
  std::string escaped;
  // The value is escaped like the JSON it is sought in; otherwise one holding a quote or "<" would
  // be missed there. The enclosing quotes are then dropped so that "pro" also matches inside "a
  // pro user".
  json::AppendString(escaped, v, json::Escape::kStandard);
  std::string_view e = escaped;
  while (!e.empty() && e.front() == '"') e.remove_prefix(1);
  while (!e.empty() && e.back() == '"') e.remove_suffix(1);
  if (json::Write(masked).find(e) != std::string::npos) return true;
  // The prompt is plain text, so here the unescaped value is sought.
  return fillPrompt(r.file, field).find(v) != std::string::npos;
}

Result<std::vector<Task>> generate(const Context& ctx, const Pool& context, const Pool& fill_in, const Pool& holdout,
                                   int64_t count, int64_t seed) {
  // The sorted union of source names fixes the order of the loops below, so equal pools are walked
  // in the same order.
  std::set<std::string> sources;
  for (const Pool* pool : {&context, &fill_in, &holdout}) {
    for (const auto& [name, list] : *pool) sources.insert(name);
  }
  static const std::vector<record> kEmpty;
  // Returns a reference, with a static empty list for an absent source, because the code below
  // keeps pointers to the records; a returned copy would leave them dangling.
  auto listOf = [](const Pool& pool, const std::string& name) -> const std::vector<record>& {
    auto it = pool.find(name);
    return it == pool.end() ? kEmpty : it->second;
  };

  std::vector<const Values*> rows;
  for (const std::string& s : sources) {
    for (const record& r : listOf(context, s)) rows.push_back(&r.values);
  }
  // Remembers where a fill-in record's own row sits among the rows, so that it can be told apart
  // from the others when the record is weighed as a target.
  std::map<std::string, size_t> position;
  for (const std::string& s : sources) {
    for (const record& r : listOf(fill_in, s)) {
      position[ref(r)] = rows.size();
      rows.push_back(&r.values);
    }
  }
  const recIndex index = newIndex(rows);

  std::set<std::pair<std::string, std::string>> constant;
  for (const std::string& s : sources) {
    const std::vector<record>& ctx = listOf(context, s);
    // One record would make its fields all look constant, so such a source rules none out.
    if (ctx.size() < 2) continue;
    std::map<std::string, std::set<std::string_view>> seen;
    for (const record& r : ctx) {
      for (const auto& [f, v] : r.values) seen[f].insert(v);
    }
    // Only records that have the field add to its set, so a field held by one context record also
    // counts as constant. The value is then readable from the context, whatever the target itself
    // holds.
    for (const auto& [f, vals] : seen) {
      if (vals.size() == 1) constant.emplace(s, f);
    }
  }

  std::vector<cand> cands;
  for (const std::string& s : sources) {
    for (const record& r : listOf(fill_in, s)) {
      // Each candidate is weighed against every pooled row: with thousands
      // of records this is the longest loop of a build.
      VEMRA_TRY(ctx.Err());
      const size_t own = position.at(ref(r));
      for (const auto& [f, v] : r.values) {
        if (!eligible(v) || f == "id" || f.ends_with(".id") || constant.contains({s, f})) continue;
        if (answerLeaks(r, f)) continue;
        if (revealing(index, r.values, f, [own](size_t pos, const Values&) { return pos == own; })) continue;
        if (alternate(index, r.values, f, own)) continue;
        // The seed, source, field and record index decide the rank, so the choice of targets does
        // not follow pool order.
        cands.push_back({&r, f, rank(seed, s + "#" + f, r.index)});
      }
    }
  }
  std::stable_sort(cands.begin(), cands.end(), [](const cand& a, const cand& b) { return a.order < b.order; });

  std::vector<Task> tasks;
  // At most seven tenths are fill-ins, rounded down but at least one: 7 for a count of 10, 3 for
  // 5. If fewer are found, the estimates below may fill the gap.
  const int64_t fills = std::max<int64_t>(count * 7 / 10, 1);
  std::set<std::string> used;
  for (const cand& c : cands) {
    if (static_cast<int64_t>(tasks.size()) >= fills) break;
    const record& t = *c.target;
    const std::string tref = ref(t);
    // A record is asked about once, through its best-ranked field. A second task could show in its
    // context the value that the first one masks.
    if (used.contains(tref)) continue;
    const std::string& v = t.values.at(c.field);
    std::vector<std::pair<std::string, const record*>> ordered;
    // The target's reference is part of the rank, so two targets of one source can be shown
    // different context records.
    for (const record& r : listOf(context, t.file)) ordered.emplace_back(rank(seed, "ctx|" + tref, r.index), &r);
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<const record*> shown;
    for (size_t i = 0; i < ordered.size() && shown.size() < kFillContext; ++i) shown.push_back(ordered[i].second);
    used.insert(tref);
    Task task;
    task.Kind = "fill_in";
    task.Scoring = "exact_normalized";
    task.Field = c.field;
    Values masked = t.values;
    masked[c.field] = std::string(kMask);
    task.Context.push_back(std::move(masked));
    // Keeps the unmasked record at the same position as its masked copy; Context and
    // contextRecords must stay in step.
    task.contextRecords.push_back(t);
    for (const record* r : shown) {
      task.Context.push_back(r->values);
      task.contextRecords.push_back(*r);
    }
    task.Prompt = fillPrompt(t.file, c.field);
    task.answer = v;
    task.target = t.values;
    tasks.push_back(std::move(task));
  }

  std::vector<std::string> qualifying;
  for (const std::string& s : sources) {
    // The non-empty context also keeps n below at one or more, so r % n is defined.
    if (listOf(holdout, s).size() >= kMinHoldout && !listOf(context, s).empty()) qualifying.push_back(s);
  }
  std::set<std::tuple<std::string, std::string, std::string>> drawn;
  const int64_t k = static_cast<int64_t>(qualifying.size());
  // Takes the sources in turn: with k = 2, a = 0 and 1 are round 0 of both, a = 2 starts round 1.
  // Rounds may yield nothing, so the limit of 4 * count tries ends the loop when the pools run
  // dry.
  for (int64_t a = 0; k > 0 && static_cast<int64_t>(tasks.size()) < count && a < 4 * count; ++a) {
    VEMRA_TRY(ctx.Err());
    const std::string& s = qualifying[a % k];
    const int64_t r = a / k;
    const std::vector<record>& ctx = listOf(context, s);
    const size_t n = std::min(kCountContext, ctx.size());
    const record& b = ctx[r % n];
    std::vector<std::string> fields;
    for (const auto& [f, v] : b.values) {
      if (!eligible(v)) continue;
      auto contract = contractOf(f);
      if (!contract || (*contract != "category" && *contract != "integer")) continue;
      std::set<std::string_view> distinct;
      for (size_t i = 0; i < n; ++i) distinct.insert(fieldValue(ctx[i].values, f));
      // A field with a single value in the shown sample gives nothing to estimate from.
      if (distinct.size() >= 2) fields.push_back(f);
    }
    if (fields.empty()) continue;
    const std::string& f = fields[r % static_cast<int64_t>(fields.size())];
    const std::string& x = b.values.at(f);
    // The same source, field and value would repeat the same question. The triple is noted before
    // the count is checked, so a rejected value is not counted again.
    if (!drawn.emplace(s, f, x).second) continue;
    const std::vector<record>& held = listOf(holdout, s);
    const int64_t c = std::count_if(held.begin(), held.end(), [&](const record& h) { return fieldValue(h.values, f) == x; });
    const int64_t total = static_cast<int64_t>(held.size());
    // A value held by none or by the whole holdout makes no task.
    if (c == 0 || c == total) continue;
    Task task;
    task.Kind = "estimate_count";
    task.Scoring = "within_10pct";
    task.Field = f;
    task.Population = total;
    for (size_t i = 0; i < n; ++i) {
      task.Context.push_back(ctx[i].values);
      task.contextRecords.push_back(ctx[i]);
    }
    task.Prompt = Format("The seller holds %lld further records from %s that are not shown. Using the context records "
                         "as a sample, estimate how many of those %lld have %s equal to %s. Answer with an integer.",
                         static_cast<long long>(total), s.c_str(), static_cast<long long>(total), quote(f).c_str(),
                         quote(x).c_str());
    task.answer = std::to_string(c);
    tasks.push_back(std::move(task));
  }
  // Numbered last, when the order is final: fill-ins first, then estimates.
  for (size_t i = 0; i < tasks.size(); ++i) tasks[i].ID = Format("t%04zu", i + 1);
  return tasks;
}

void withholdAnswerExamples(std::vector<FileCard>& files, const std::vector<Task>& tasks) {
  // The names are views into the tasks, which outlive this set.
  std::set<std::pair<std::string_view, std::string>> answers;
  for (const Task& t : tasks) {
    // Clipped because the card examples are clipped too; a long answer would not match otherwise.
    // An estimate's answer is a count, not a value of the field, so it is left out.
    if (t.Kind == "fill_in") answers.emplace(t.Field, clip(t.answer));
  }
  for (FileCard& f : files) {
    if (!f.Fields) continue;
    for (FieldCard& c : *f.Fields) {
      if (!c.Examples) continue;
      std::erase_if(*c.Examples, [&](const std::string& e) { return answers.contains({c.Name, e}); });
      // An emptied list becomes null, the same form as a field without examples.
      if (c.Examples->empty()) c.Examples.reset();
    }
  }
}

}  // namespace vemra::sampletest::detail
