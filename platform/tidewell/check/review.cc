// The expert-review queue and the verdict import.
#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <utility>

#include "platform/tidewell/check/internal.h"

namespace vemra::check {
namespace detail {

double erfinv(double y) {
  if (std::isnan(y) || y < -1 || y > 1) return std::numeric_limits<double>::quiet_NaN();
  if (y == 1 || y == -1) return std::copysign(std::numeric_limits<double>::infinity(), y);
  if (y == 0) return y;
  const double a = std::fabs(y);
  // Winitzki's closed form (relative error below 2e-3) as the start, then
  // Halley steps on erf(x) = a. Near 1 the residual is taken through erfc:
  // 1 - a is exact there, erf(x) - a would cancel to nothing.
  const double k = 0.147;
  const double ln = std::log1p(-a) + std::log1p(a);
  const double t = 2 / (M_PI * k) + ln / 2;
  double x = std::sqrt(std::sqrt(t * t - ln / k) - t);
  for (int i = 0; i < 4; ++i) {
    double r = a < 0.5 ? std::erf(x) - a : (1 - a) - std::erfc(x);
    double d = 2 / std::sqrt(M_PI) * std::exp(-x * x);
    if (d == 0) break;
    x -= r / (d + x * r);
  }
  return std::copysign(x, y);
}

Reader budgetReader(Reader r, size_t budget) {
  auto remaining = std::make_shared<size_t>(budget);
  return [r = std::move(r), remaining](std::span<uint8_t> out) -> Result<size_t> {
    if (out.empty()) return size_t{0};
    if (*remaining > 0) {
      VEMRA_ASSIGN(size_t n, r(out.first(std::min(out.size(), *remaining))));
      *remaining -= std::min(n, *remaining);
      return n;
    }
    // The budget is spent: only the end of the input may follow.
    uint8_t one = 0;
    VEMRA_ASSIGN(size_t n, r(std::span<uint8_t>(&one, 1)));
    if (n == 0) return size_t{0};
    return Fail(kErrInputBudget);
  };
}

}  // namespace detail

namespace {

using sampletest::Item;
using Record = std::map<std::string, std::string>;
using Identity = std::pair<std::string, std::string>;  // split, task id
using Stratum = std::pair<std::string, std::string>;   // split, kind

bool numericKind(std::string_view kind) { return kind == "count" || kind == "estimate_count"; }

// The item's task as the lab sees it.
sampletest::Task taskOf(const Item& i) {
  return {i.ID, i.Kind, i.Prompt, i.Context, i.Field, i.Scoring, i.Population};
}

// A deterministic generator for the reservoir draw (SplitMix64), with an
// unbiased draw below k by rejection.
class Draw {
 public:
  explicit Draw(int64_t seed) : gen_{static_cast<uint64_t>(seed)} {}
  uint64_t Below(uint64_t k) {
    const uint64_t floor = (0 - k) % k;  // 2^64 mod k values are redrawn
    for (;;) {
      uint64_t v = next();
      if (v >= floor) return v % k;
    }
  }

 private:
  uint64_t next() { return gen_.Next(); }
  SplitMix64 gen_;
};

struct reservoir {
  int64_t count = 0;  // items of the stratum in the first pass
  int64_t seen = 0;   // items met in the second pass
  int64_t quota = 0;
  std::vector<size_t> sizes;  // encoded size of each kept item
  std::vector<Item> items;    // kept items by slot
};

// A context record that the queue shows: the item it belongs to, its
// position there, and the fill target of that item (-1 for none).
struct shownRecord {
  int64_t fill = -1;
  size_t pos = 0;
  size_t item = 0;
};

// The hidden cell of a queued "fill_in" item.
struct fillTarget {
  Record record;  // the item's first context record, as shown
  std::string field;
  std::string answer;
};

// The answer as it stands inside a JSON line: its standard JSON string
// without the enclosing quotes.
std::string encodedAnswer(std::string_view answer) {
  std::string quoted;
  json::AppendString(quoted, answer, json::Escape::kStandard);
  return quoted.substr(1, quoted.size() - 2);
}

void collectTexts(const json::Value& v, std::set<std::string>& out) {
  if (v.kind == json::Value::Kind::kString) {
    out.insert(sampletest::NormalizeLeak(v.text));
    return;
  }
  for (const json::Value& e : v.items) collectTexts(e, out);
  for (const json::Member& m : v.members) collectTexts(m.value, out);
}

// The normalised text values of the item with its context removed (its
// split, id, kind, prompt, field and scoring), read back from its JSON.
std::set<std::string> leakScanValues(ReviewItem item) {
  item.task.Context.clear();
  std::set<std::string> out;
  if (auto tree = json::Parse(json::Write(item))) collectTexts(*tree, out);
  return out;
}

bool valuesLeak(const std::set<std::string>& values, std::string_view answer) {
  return std::any_of(values.begin(), values.end(),
                     [&](const std::string& v) { return sampletest::WordIn(v, answer); });
}

// The form of the keyed placeholders that the detection engine writes.
const RE2& placeholder() {
  static const RE2* re = [] {
    RE2::Options o;
    o.set_log_errors(false);
    return new RE2(R"(\[[a-z]+_[0-9a-f]+\])", o);
  }();
  return *re;
}

std::string cellKey(std::string_view key, std::string_view value) {
  std::string k(key);
  k.push_back('\0');
  k.append(sampletest::NormalizeLeak(value));
  return k;
}

// Whether a fill target's hidden answer shows through the queue: a shown
// record (other than the target's own) that reveals the complete record,
// or the answer as a word of the items' texts.
Status crossCheck(size_t target_index, const fillTarget& t, const std::vector<shownRecord>& shown,
                  const std::vector<ReviewItem>& queued, const std::map<std::string, std::vector<size_t>>& index,
                  const std::set<std::string>& shown_values, const std::vector<std::string>& placeholder_values,
                  std::string_view texts) {
  Record complete = t.record;
  complete[t.field] = t.answer;
  static const std::vector<size_t> kNone;
  std::vector<const std::vector<size_t>*> lists;
  for (const auto& [key, value] : complete) {
    if (key == t.field) continue;
    auto it = index.find(cellKey(key, value));
    lists.push_back(it == index.end() ? &kNone : &it->second);
  }
  std::stable_sort(lists.begin(), lists.end(), [](const auto* a, const auto* b) { return a->size() < b->size(); });
  auto rec = [&](size_t s) -> const Record& { return queued[shown[s].item].task.Context[shown[s].pos]; };
  auto judge = [&](size_t s) -> bool {
    if (shown[s].fill == static_cast<int64_t>(target_index) && shown[s].pos == 0) return false;
    return sampletest::RevealsRecord(rec(s), complete, t.field);
  };
  if (lists.size() >= 2) {
    // A record that reveals the complete one differs from it in at most one
    // other cell, so it is on one of the two shortest lists.
    std::set<size_t> done;
    for (const auto* list : {lists[0], lists[1]}) {
      for (size_t s : *list) {
        if (done.insert(s).second && judge(s)) return Fail(kErrCrossLeak);
      }
    }
  } else {
    for (size_t s = 0; s < shown.size(); ++s) {
      if (judge(s)) return Fail(kErrCrossLeak);
    }
  }
  // An answer that the queue shows as a cell anyway is a leak only in a
  // text that also holds a placeholder, which it could tie to the value.
  if (shown_values.contains(sampletest::NormalizeLeak(t.answer))) {
    for (const std::string& p : placeholder_values) {
      if (sampletest::WordIn(p, t.answer)) return Fail(kErrCrossLeak);
    }
  } else if (sampletest::WordIn(texts, t.answer)) {
    return Fail(kErrCrossLeak);
  }
  return Ok();
}

// Reads the whole input (bounded by the caller's budget reader) and calls
// `fn` with each JSON value of the stream and the text it was read from.
Status eachValue(const Reader& r, const std::function<Status(const json::Value&, std::string_view)>& fn) {
  std::string bytes;
  std::string chunk(64 << 10, '\0');
  for (;;) {
    VEMRA_ASSIGN(size_t n, r(std::span<uint8_t>(reinterpret_cast<uint8_t*>(chunk.data()), chunk.size())));
    if (n == 0) break;
    bytes.append(chunk, 0, n);
  }
  std::string_view rest = bytes;
  for (;;) {
    size_t skip = rest.find_first_not_of(" \t\r\n");
    if (skip == std::string_view::npos) return Ok();
    rest.remove_prefix(skip);
    size_t used = 0;
    VEMRA_ASSIGN(json::Value v, json::ParseFirst(rest, &used));
    VEMRA_TRY(fn(v, rest));
    rest.remove_prefix(used);
  }
}

}  // namespace

Result<int64_t> SampleSize(double confidence, double margin) {
  if (!(confidence > 0 && confidence < 1 && margin > 0 && margin < 1)) return Fail(kErrConfidence);
  const double z = std::sqrt(2.0) * detail::erfinv(confidence);
  const double s = std::ceil(z * z / (margin * (4 * margin)));
  if (!(s <= static_cast<double>(kQueueCapacity))) return Fail(kErrCapacity);  // infinity too
  return std::max<int64_t>(1, static_cast<int64_t>(s));
}

Result<std::vector<ReviewItem>> WriteQueue(const Context& ctx, std::span<const sampletest::SplitFile> splits, int64_t seed,
                                           const Writer& out, double confidence, double margin) {
  VEMRA_ASSIGN(const int64_t n, SampleSize(confidence, margin));

  // First pass: count the strata.
  std::map<Stratum, reservoir> strata;  // (split, kind), in byte order
  int64_t total = 0;
  std::set<std::string> names;
  for (const sampletest::SplitFile& split : splits) {
    if (split.Split.empty() || !names.insert(split.Split).second) return Fail(kErrSplit);
    VEMRA_TRY(sampletest::EachItem(ctx, split.Path, sampletest::kMaxItemLine, [&](const Item& item, int64_t) -> Status {
      auto it = strata.find(Stratum(split.Split, item.Kind));
      if (it == strata.end()) {
        if (strata.size() >= kMaxStrata) return Fail(kErrStrata);
        it = strata.emplace(Stratum(split.Split, item.Kind), reservoir{}).first;
      }
      ++it->second.count;
      ++total;
      return Ok();
    }));
  }
  if (total == 0) return Fail(kErrEmptyPopulation);
  for (auto& [key, r] : strata) {
    double share = std::ceil(static_cast<double>(r.count) * static_cast<double>(n) / static_cast<double>(total));
    r.quota = std::min(r.count, std::max<int64_t>(1, static_cast<int64_t>(share)));
  }

  // Second pass: one reservoir draw per stratum, all from one generator.
  Draw draw(seed);
  size_t kept = 0;
  for (const sampletest::SplitFile& split : splits) {
    VEMRA_TRY(sampletest::EachItem(ctx, split.Path, sampletest::kMaxItemLine, [&](const Item& item, int64_t) -> Status {
      auto it = strata.find(Stratum(split.Split, item.Kind));
      if (it == strata.end() || it->second.seen >= it->second.count) return Fail(kErrPopulationChanged);
      reservoir& r = it->second;
      const int64_t k = ++r.seen;
      size_t slot = r.items.size();
      if (static_cast<int64_t>(slot) >= r.quota) {
        uint64_t j = draw.Below(static_cast<uint64_t>(k));
        if (j >= static_cast<uint64_t>(r.quota)) return Ok();
        slot = static_cast<size_t>(j);
      }
      const size_t size = json::Write(item).size();
      const size_t replaced = slot < r.sizes.size() ? r.sizes[slot] : 0;
      kept = kept - replaced + size;
      if (kept > kReservoirBudget) return Fail(kErrReservoirBudget);
      if (slot == r.items.size()) {
        r.items.push_back(item);
        r.sizes.push_back(size);
      } else {
        r.items[slot] = item;
        r.sizes[slot] = size;
      }
      return Ok();
    }));
  }
  for (const auto& [key, r] : strata) {
    if (r.seen != r.count) return Fail(kErrPopulationChanged);
  }

  // The queue in memory, each item checked against its own answer.
  std::string queue;
  std::vector<ReviewItem> queued;
  std::set<Identity> ids;
  std::vector<shownRecord> shown;
  std::vector<fillTarget> targets;
  std::vector<std::string> answers;  // encoded answers of the other kinds
  std::set<std::string> shown_values;
  std::set<std::string> leak_values;  // L, a set: only membership matters
  for (auto& [key, r] : strata) {
    for (Item& item : r.items) {
      if (!ids.insert(Identity(key.first, item.ID)).second) return Fail(kErrDuplicateSample);
      ReviewItem review{key.first, taskOf(item)};
      std::string line = json::Write(review);
      std::set<std::string> values = leakScanValues(review);
      const std::string encoded = encodedAnswer(item.Answer);
      bool leaks = false;  // counts are never checked
      if (item.Kind == "fill_in") {
        leaks = item.Answer.empty() || sampletest::AnswerLeaks(item.Answer, review.task) ||
                valuesLeak(values, item.Answer);
      } else if (!numericKind(item.Kind)) {
        leaks = item.Answer.empty() || line.find(encoded) != std::string::npos;
      }
      if (leaks) return Fail(Error(kErrItemLeak, Format("%s %s", kErrItemLeak.text, item.ID.c_str())));
      if (queue.size() + line.size() + 1 > kQueueBudget) return Fail(kErrQueueBudget);
      int64_t fill = -1;
      if (item.Kind == "fill_in" && !item.Context.empty()) {
        fill = static_cast<int64_t>(targets.size());
        targets.push_back({item.Context.front(), item.Field, item.Answer});
      } else if (!numericKind(item.Kind)) {
        answers.push_back(encoded);
      }
      for (size_t pos = 0; pos < item.Context.size(); ++pos) {
        shown.push_back({fill, pos, queued.size()});
        for (const auto& [cell, value] : item.Context[pos]) shown_values.insert(sampletest::NormalizeLeak(value));
      }
      leak_values.merge(values);
      queue += line;
      queue.push_back('\n');
      queued.push_back(std::move(review));
    }
  }

  // Across items: every fill target against the records and texts shown.
  std::string texts;
  std::vector<std::string> placeholder_values;
  for (const std::string& v : leak_values) {
    if (!texts.empty()) texts.push_back('\n');
    texts += v;
    if (RE2::PartialMatch(v, placeholder())) placeholder_values.push_back(v);
  }
  std::map<std::string, std::vector<size_t>> index;  // (cell key, normalised value) -> shown records
  for (size_t s = 0; s < shown.size(); ++s) {
    for (const auto& [cell, value] : queued[shown[s].item].task.Context[shown[s].pos]) {
      index[cellKey(cell, value)].push_back(s);
    }
  }
  for (size_t t = 0; t < targets.size(); ++t) {
    VEMRA_TRY(ctx.Err());
    VEMRA_TRY(crossCheck(t, targets[t], shown, queued, index, shown_values, placeholder_values, texts));
  }
  for (const std::string& a : answers) {
    if (queue.find(a) != std::string::npos) return Fail(kErrCrossLeak);
  }

  VEMRA_TRY(ctx.Err());
  if (out) VEMRA_TRY(out(queue));
  return queued;
}

Imported ImportVerdicts(const Reader& queue, const Reader& verdicts, double threshold) {
  Imported got;
  auto refuse = [&](Error e) {
    got.report.AcceptRate = got.report.RejectRate = 0;
    got.report.Passed = false;
    got.status = Fail(std::move(e));
    return got;
  };
  if (!(threshold >= 0 && threshold <= 1)) return refuse(kErrThreshold);

  std::set<Identity> items;
  Status read = eachValue(detail::budgetReader(queue, kImportBudget), [&](const json::Value& v, std::string_view src) -> Status {
    ReviewItem item;
    VEMRA_TRY(json::Fill(v, src, &item, json::DeclaredOptions<ReviewItem>()));
    if (item.split.empty() || item.task.ID.empty() || !items.insert(Identity(item.split, item.task.ID)).second) {
      return Fail(kErrQueueIdentity);
    }
    if (items.size() > static_cast<size_t>(kMaxQueueItems)) return Fail(kErrQueueTooLarge);
    return Ok();
  });
  if (!read) return refuse(read.error());
  if (items.empty()) return refuse(kErrEmptyQueue);

  std::set<Identity> judged;
  read = eachValue(detail::budgetReader(verdicts, kImportBudget), [&](const json::Value& v, std::string_view src) -> Status {
    Verdict verdict;
    VEMRA_TRY(json::Fill(v, src, &verdict, json::DeclaredOptions<Verdict>()));
    Identity id(verdict.split, verdict.id);
    if (!items.contains(id) || !judged.insert(std::move(id)).second) return Fail(kErrUnknownVerdict);
    if (verdict.verdict == "accept") {
      ++got.report.Accepted;
    } else if (verdict.verdict == "reject") {
      ++got.report.Rejected;
    } else {
      return Fail(kErrVerdictText);
    }
    return Ok();
  });
  if (!read) return refuse(read.error());
  if (judged.size() != items.size()) return refuse(kErrIncomplete);

  const double queued = static_cast<double>(items.size());
  got.report.AcceptRate = static_cast<double>(got.report.Accepted) / queued;
  got.report.RejectRate = static_cast<double>(got.report.Rejected) / queued;
  got.report.Passed = threshold <= got.report.AcceptRate;
  if (!got.report.Passed) got.status = Fail(kErrReviewBlocksDelivery);
  return got;
}

}  // namespace vemra::check
