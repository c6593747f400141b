// The column sanitiser: rules, pseudonyms, generalisation, span removal and
// the final scan of every released record.
#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/tidewell/format/format.h"
#include "platform/tidewell/sanitize/internal.h"
#include "training/training.h"

namespace vemra::sanitize {
namespace detail {
namespace {

// Inputs of the ruleset digest besides the rules.
constexpr std::string_view kSanitizePolicyVersion = "vemra-qx-sanitize-v2";
constexpr std::string_view kHealthPolicy = "health-interval-vemra-v1";

// Spans of these kinds are removed; spans of every other kind become
// pseudonyms.
constexpr std::array<std::string_view, 4> kRemovalKinds{"credential", "private_key", "payment_card", "restricted"};

constexpr std::string_view kRemovedColumn = "[REMOVED:column]";
constexpr std::string_view kRemovedUnscannable = "[REMOVED:unscannable]";
constexpr std::string_view kFindingColumnRule = "column_rule";
constexpr std::string_view kFindingUnscannable = "unscannable";
constexpr std::string_view kLocalPhoneKind = "phone";
constexpr std::string_view kLocalPhonePattern = R"(\b[0-9]{3}-[0-9]{4}\b)";
constexpr std::string_view kPseudonymFallbackKind = "column";

// Dates of birth more than this many years ago are pooled; ages from the
// top-coding age on are released as "90+", ages past the maximum not at all.
constexpr int kBirthYearsPooled = 90;
constexpr int64_t kAgeTopCoded = 90;
constexpr int64_t kAgeMaximum = 129;
constexpr size_t kPostalPrefixBytes = 3;

struct Ruleset {
  std::string detector_version;
  std::string health_policy;
  std::string policy_version;
  std::map<std::string, std::string> rules;
};
VEMRA_JSON_FIELDS(Ruleset, VEMRA_F(detector_version), VEMRA_F(health_policy), VEMRA_F(policy_version),
                  VEMRA_F(rules))

// One a thread, as the health patterns.
const RE2& localPhone() {
  thread_local const RE2 kPattern(kLocalPhonePattern, QuietOptions());
  return kPattern;
}

// Whether a "-" stands between two digits somewhere, as in every match of
// the local number pattern: most texts have none, and then the pattern
// need not run.
bool mayHoldLocalPhone(std::string_view text) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (size_t i = text.find('-'); i != std::string_view::npos; i = text.find('-', i + 1)) {
    if (i > 0 && i + 1 < text.size() && digit(text[i - 1]) && digit(text[i + 1])) return true;
  }
  return false;
}

std::string_view ruleOf(const SanitizerState& s, std::string_view normalized) {
  auto it = s.rules.find(normalized);
  return it == s.rules.end() ? std::string_view() : std::string_view(it->second);
}

// The action constant with the text of `a` (rules hold only the four).
std::string_view actionConstant(std::string_view a) {
  for (auto c : {kKept, kPseudonymized, kRedacted, kDropped}) {
    if (a == c) return c;
  }
  return {};
}

bool validAction(std::string_view a) { return !actionConstant(a).empty(); }

std::string rulesetHash(const std::map<std::string, std::string>& rules) {
  Ruleset r{std::string(scanning::kDetectorVersion), std::string(kHealthPolicy), std::string(kSanitizePolicyVersion),
            rules};
  auto canonical = format::Canonical(r);
  if (!canonical) return {};
  return Sha256Hex(*canonical);
}

// The default rules under their own names with the effective rules and
// opt-ins applied.
std::string rulesetDigest(const SanitizerState& s) {
  std::map<std::string, std::string> out;
  for (const auto& d : DefaultRules()) out[std::string(d.name)] = d.action;
  for (const auto& [n, action] : s.rules) {
    bool matched = false;
    for (const auto& d : DefaultRules()) {
      if (Normalize(d.name) == n) {
        out[std::string(d.name)] = action;
        matched = true;
      }
    }
    if (!matched) out[n] = action;
  }
  for (const auto& name : s.keepHealth) out[name] = kKept;
  return rulesetHash(out);
}

bool optedIn(const SanitizerState& s, std::string_view column) {
  return s.keepHealth.contains(std::string(column)) && HealthOnly(column) && ruleOf(s, Normalize(column)).empty();
}

std::string_view actionOf(const SanitizerState& s, std::string_view column) {
  if (optedIn(s, column)) return kKept;
  std::string_view a = Stronger(ruleOf(s, Normalize(column)), ruleOf(s, Normalize(LastSegment(column))));
  a = Stronger(a, Classify(column));
  return a.empty() ? kKept : actionConstant(a);
}

std::string columnKind(std::string_view column) {
  for (std::string_view candidate : {column, LastSegment(column)}) {
    std::string n = Normalize(candidate);
    for (const auto& d : DefaultRules()) {
      if (d.action == kPseudonymized && Normalize(d.name) == n) return std::string(d.name);
    }
  }
  return std::string(kPseudonymFallbackKind);
}

ColumnPlan makePlan(const SanitizerState& s, std::string_view column) {
  ColumnPlan p;
  p.plainName = SanitizeName(column);
  p.releasedName = p.plainName == column && ReleasedShape(column) ? p.plainName : ReleasedName(s, column);
  p.action = actionOf(s, column);
  p.optIn = optedIn(s, column);
  p.denied = !p.optIn && HealthColumn(column) && ruleOf(s, Normalize(column)) == kKept;
  p.kind = columnKind(column);
  p.generalization = GeneralizationOf(column);
  if (p.generalization == Generalization::kHealth) p.health = HealthTableOf(column);
  return p;
}

// ---------------------------------------------------------------------------
// Generalisation
// ---------------------------------------------------------------------------

int currentLocalYear() {
  // localtime_r takes a lock that every thread shares; within one second
  // the year is the one worked out last.
  thread_local std::time_t last = -1;
  thread_local int year = 0;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm local{};
    localtime_r(&now, &local);
    year = local.tm_year + 1900;
    last = now;
  }
  return year;
}

bool digitsAt(std::string_view s, size_t from, size_t n, int* out) {
  if (from + n > s.size()) return false;
  int v = 0;
  for (size_t i = from; i < from + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// A whole-value calendar date YYYY-MM-DD; gives its year.
bool parseIsoDate(std::string_view v, int* year) {
  int y, m, d;
  if (v.size() != 10 || v[4] != '-' || v[7] != '-') return false;
  if (!digitsAt(v, 0, 4, &y) || !digitsAt(v, 5, 2, &m) || !digitsAt(v, 8, 2, &d)) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  int days = kDays[m - 1] + (m == 2 && leapYear(y) ? 1 : 0);
  if (d > days) return false;
  *year = y;
  return true;
}

std::string generalizeBirth(std::string_view v, int currentYear) {
  int cutoff = currentYear - kBirthYearsPooled;
  std::string pooled = std::to_string(cutoff) + " or earlier";
  int year;
  if (parseIsoDate(v, &year)) return year <= cutoff ? pooled : std::string(v.substr(0, 4));
  if (v.size() == 4 && digitsAt(v, 0, 4, &year)) return year > cutoff ? std::string(v) : pooled;
  return std::string(kRemovedColumn);
}

// A decimal integer with an optional sign, as a plain number parser reads
// it; nothing on overflow.
std::optional<int64_t> parseInteger(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  if (magnitude > uint64_t{std::numeric_limits<int64_t>::max()}) return std::nullopt;
  auto n = static_cast<int64_t>(magnitude);
  return negative ? -n : n;
}

std::string generalizeAge(std::string_view v) {
  auto age = parseInteger(TrimSpace(v));
  if (!age || *age < 0 || *age > kAgeMaximum) return std::string(kRemovedColumn);
  if (*age >= kAgeTopCoded) return "90+";
  return std::to_string(*age);
}

// The first bytes of a postal code, cut back to a character boundary so
// that no UTF-8 sequence is split.
std::string generalizePostal(std::string_view v) {
  if (v.size() < kPostalPrefixBytes) return std::string(kRemovedColumn);
  size_t cut = 0;
  for (size_t i = 0; i < v.size();) {
    DecodeRune(v, i);
    if (i > kPostalPrefixBytes) break;
    cut = i;
  }
  if (cut == 0) return std::string(kRemovedColumn);
  return std::string(v.substr(0, cut));
}

}  // namespace

Generalization GeneralizationOf(std::string_view column) {
  if (HealthColumn(column)) return HealthOnly(column) ? Generalization::kHealth : Generalization::kRemove;
  std::string n = Normalize(column);
  std::string t = Normalize(LastSegment(column));
  if (t == "dob" || n.find("birth") != std::string::npos) return Generalization::kBirth;
  if (t.starts_with("age")) return Generalization::kAge;
  if (t == "zip" || n.find("postalcode") != std::string::npos || n.find("postcode") != std::string::npos ||
      n.find("zipcode") != std::string::npos) {
    return Generalization::kPostal;
  }
  return Generalization::kRemove;
}

std::string GeneralizeAs(Generalization g, std::string_view column, std::string_view v, int currentYear,
                         const HealthTable* health) {
  switch (g) {
    case Generalization::kHealth:
      if (auto h = health != nullptr ? GeneralizeHealthWith(*health, column, v) : GeneralizeHealth(column, v)) return *h;
      break;
    case Generalization::kBirth:
      return generalizeBirth(v, currentYear);
    case Generalization::kAge:
      return generalizeAge(v);
    case Generalization::kPostal:
      return generalizePostal(v);
    case Generalization::kRemove:
      break;
  }
  return std::string(kRemovedColumn);
}

std::string Generalize(std::string_view column, std::string_view v, int currentYear) {
  return GeneralizeAs(GeneralizationOf(column), column, v, currentYear);
}

namespace {

// The white space the engine reads.
bool plainSpace(char32_t r) { return r == ' ' || r == '\t' || r == '\r' || r == '\n'; }

bool removalKind(std::string_view kind) {
  return std::find(kRemovalKinds.begin(), kRemovalKinds.end(), kind) != kRemovalKinds.end();
}

// A redacted column's released value. Health categories of a plan that the
// state keeps are remembered there.
std::string generalized(HealthState* health, const ColumnPlan& plan, bool planKept, const std::string& column,
                        const std::string& v, int year) {
  if (health == nullptr || !planKept || plan.generalization != Generalization::kHealth) {
    return GeneralizeAs(plan.generalization, column, v, year, &plan.health);
  }
  if (const std::string* known = health->categories.Find(&plan, v)) return *known;
  std::string out = GeneralizeAs(plan.generalization, column, v, year, &plan.health);
  health->categories.Put(&plan, v, out);
  return out;
}

bool knownClean(const HealthState* health, const std::string& text) {
  return health != nullptr && health->cleanTexts.Contains(text);
}

void rememberClean(HealthState* health, const std::string& text) {
  if (health != nullptr) health->cleanTexts.Insert(text);
}

}  // namespace

std::optional<std::string> CanonicalRecord(const Values& record) {
  // Written directly when the names already stand in canonical order (byte
  // order is code point order, which is UTF-16 order unless a name holds a
  // character above U+FFFF) and every text is valid UTF-8, so that both
  // writers escape alike; any other record, and one whose standard form
  // could pass the canonical reader's size limit, takes the general road.
  bool direct = true;
  const std::string* prev = nullptr;
  for (const auto& [name, v] : record) {
    if ((prev != nullptr && !training::KeyLess(*prev, name)) || !ValidUtf8(name) || (v && !ValidUtf8(*v))) {
      direct = false;
      break;
    }
    prev = &name;
  }
  std::string out;
  if (direct) {
    // Room for the record unescaped: one allocation, where growing by
    // appends took several.
    size_t size = 2;
    for (const auto& [name, v] : record) size += name.size() + (v ? v->size() : 4) + 6;
    out.reserve(size);
    out.push_back('{');
    for (const auto& [name, v] : record) {
      if (out.size() > 1) out.push_back(',');
      json::AppendString(out, name, json::Escape::kCanonical);
      out.push_back(':');
      if (v) {
        json::AppendString(out, *v, json::Escape::kCanonical);
      } else {
        out += "null";
      }
    }
    out.push_back('}');
    // A standard escape is at most six bytes for one.
    if (out.size() <= training::kMaxInputBytes / 6) return out;
  }
  auto canonical = format::Canonical(record);
  if (!canonical) return std::nullopt;
  return std::move(*canonical);
}

namespace {

// Every released value, and the released record as canonical JSON, must
// scan clean. Values in `scannedClean` (released keys) are the very texts
// that scanned clean earlier in this record or were found remembered
// then: the engine gives a text the same answer every time, so they are
// neither scanned nor looked up again, as remembered ones are not
// scanned. Gives the canonical JSON, or nothing when the record fails.
std::optional<std::string> finalClean(const SanitizerState& s, HealthState* health, const Context& ctx,
                                      const Values& released, std::span<const std::string* const> scannedClean) {
  for (const auto& [name, v] : released) {
    if (!v || std::find(scannedClean.begin(), scannedClean.end(), &name) != scannedClean.end()) continue;
    if (knownClean(health, *v)) continue;
    auto spans = Scan(s, ctx, *v);
    if (!spans || !spans->empty()) return std::nullopt;
    rememberClean(health, *v);
  }
  std::optional<std::string> canonical = CanonicalRecord(released);
  if (!canonical) return std::nullopt;
  auto spans = Scan(s, ctx, *canonical);
  if (!spans || !spans->empty() || ctx.Done()) return std::nullopt;
  return std::move(*canonical);
}

Sanitizer newSanitizer(scanning::DetectFunc detect, const ColumnRules& rules, std::span<const uint8_t, 32> key) {
  auto st = std::make_shared<SanitizerState>();
  std::copy(key.begin(), key.end(), st->key.data());
  st->mac = std::make_shared<const HmacSha256Key>(st->key.span());
  bool zeroKey = std::all_of(key.begin(), key.end(), [](uint8_t b) { return b == 0; });
  if (!detect || zeroKey) {
    st->invalid = true;
  } else {
    st->detect = std::move(detect);
  }
  for (const auto& d : DefaultRules()) st->rules[Normalize(d.name)] = d.action;
  for (const auto& [name, action] : rules) {
    std::string n = Normalize(name);
    auto it = st->rules.find(n);
    if (action == kKept && HealthOnly(name) && (it == st->rules.end() || it->second.empty())) {
      st->keepHealth.insert(name);
      continue;
    }
    if (!validAction(action)) {
      st->invalid = true;
      continue;
    }
    // A caller rule may add, repeat or tighten to "dropped", never loosen.
    if (it != st->rules.end() && it->second != action && action != kDropped) {
      st->invalid = true;
      continue;
    }
    st->rules[n] = action;
  }
  st->policySHA256 = rulesetDigest(*st);
  return Sanitizer{std::move(st), std::make_shared<HealthState>(), false};
}

}  // namespace

namespace {

uint64_t memoHash(std::string_view text) {
  // Never 0, which marks an empty slot.
  return static_cast<uint64_t>(std::hash<std::string_view>{}(text)) | 1;
}

}  // namespace

CleanMemo::~CleanMemo() {
  // The texts are record values: clean of findings, but private.
  Cleanse(texts_.data(), texts_.size());
}

size_t CleanMemo::slotOf(std::string_view text, uint64_t hash) const {
  // The home slot from the high bits: the lowest bit is always set.
  const size_t mask = slots_.size() - 1;
  size_t i = static_cast<size_t>(hash >> 40) & mask;
  while (slots_[i].hash != 0 && (slots_[i].hash != hash || textOf(slots_[i]) != text)) i = (i + 1) & mask;
  return i;
}

bool CleanMemo::Contains(std::string_view text) const {
  if (count_ == 0 || text.size() > kMaxCleanTextBytes) return false;
  return slots_[slotOf(text, memoHash(text))].hash != 0;
}

void CleanMemo::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? kFirstSlots : 2 * old.size(), Slot{});
  for (const Slot& s : old) {
    if (s.hash != 0) slots_[slotOf(textOf(s), s.hash)] = s;
  }
}

void CleanMemo::Insert(std::string_view text) {
  if (text.size() > kMaxCleanTextBytes || count_ >= kMaxCleanTexts) return;
  // At most half full, so probes stay short.
  if (2 * (count_ + 1) > slots_.size() && slots_.size() < kMaxSlots) grow();
  uint64_t hash = memoHash(text);
  size_t i = slotOf(text, hash);
  if (slots_[i].hash != 0) return;
  if (texts_.size() + text.size() > texts_.capacity()) ReserveWiped(&texts_, 2 * (texts_.size() + text.size()));
  slots_[i] = Slot{hash, static_cast<uint32_t>(texts_.size()), static_cast<uint32_t>(text.size())};
  texts_.append(text);
  count_ += 1;
}

CategoryMemo::~CategoryMemo() {
  // The values are record values: private.
  for (Slot& s : slots_) Cleanse(s.value.data(), s.value.size());
}

size_t CategoryMemo::slotOf(const ColumnPlan* plan, std::string_view value) {
  const uint64_t h = memoHash(value) ^ (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(plan)) * 0x9e3779b97f4a7c15u);
  return static_cast<size_t>(h >> 40) & (kSlots - 1);
}

const std::string* CategoryMemo::Find(const ColumnPlan* plan, std::string_view value) const {
  if (slots_.empty() || value.size() > kMaxCleanTextBytes) return nullptr;
  const Slot& s = slots_[slotOf(plan, value)];
  return s.plan == plan && s.value == value ? &s.generalized : nullptr;
}

void CategoryMemo::Put(const ColumnPlan* plan, std::string_view value, std::string_view generalized) {
  if (plan == nullptr || value.size() > kMaxCleanTextBytes) return;
  if (slots_.empty()) slots_.resize(kSlots);
  Slot& s = slots_[slotOf(plan, value)];
  Cleanse(s.value.data(), s.value.size());
  s.plan = plan;
  s.value.assign(value);
  s.generalized.assign(generalized);
}

std::string_view LastSegment(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

Result<std::vector<scanning::Span>> Scan(const SanitizerState& s, const Context& ctx, std::string_view text) {
  if (!s.detect) return Fail(scanning::kErrBlocked);
  VEMRA_ASSIGN(std::vector<scanning::Span> spans, s.detect(ctx, text));
  size_t found = spans.size();
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  size_t pos = mayHoldLocalPhone(text) ? 0 : text.size() + 1;
  while (pos <= text.size() && localPhone().Match(input, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
    size_t start = static_cast<size_t>(match.data() - text.data());
    size_t end = start + match.size();
    bool overlaps = false;
    for (size_t i = 0; i < found && !overlaps; ++i) overlaps = start < spans[i].end && end > spans[i].start;
    if (!overlaps) {
      spans.push_back({std::string(kLocalPhoneKind), start, end, std::string(scanning::kActionRedact)});
    }
    pos = end > start ? end : start + 1;
  }
  std::stable_sort(spans.begin(), spans.end(),
                   [](const scanning::Span& a, const scanning::Span& b) { return a.start < b.start; });
  return spans;
}

std::string Pseudonym(const SanitizerState& s, std::string_view kind, std::string_view value) {
  std::string out;
  out.reserve(kind.size() + 35);  // "[", "_", 32 digits, "]": one allocation
  out += '[';
  for (char c : kind) out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c;
  out += '_';
  if (s.mac) {
    AppendPseudonymDigits(out, *s.mac, kind, value);
  } else {
    AppendPseudonymDigits(out, HmacSha256Key(s.key.span()), kind, value);
  }
  out += ']';
  return out;
}

}  // namespace detail

using detail::ColumnPlan;
using detail::HealthState;
using detail::SanitizerState;

Sanitizer New(const scanning::Engine* engine, const ColumnRules& rules, std::span<const uint8_t, 32> key) {
  return detail::newSanitizer(engine != nullptr ? engine->Detector() : scanning::DetectFunc(), rules, key);
}

Sanitizer NewWithDetectorForTesting(scanning::DetectFunc detect, const ColumnRules& rules,
                                    std::span<const uint8_t, 32> key) {
  return detail::newSanitizer(std::move(detect), rules, key);
}

Sanitizer ReleasedHeaders(const Sanitizer& s) {
  Sanitizer copy = s;
  copy.released = true;
  return copy;
}

Sanitizer Fork(const Sanitizer& s) {
  Sanitizer copy = s;
  copy.health = std::make_shared<HealthState>();
  if (s.health) {
    std::lock_guard<std::mutex> lock(s.health->mu);
    copy.health->invalidated = s.health->invalidated;
  }
  return copy;
}

std::string RulesetSHA256(const Sanitizer& s) {
  if (s.state && !s.state->policySHA256.empty()) return s.state->policySHA256;
  if (s.state) return detail::rulesetDigest(*s.state);
  return DefaultRulesetSHA256();
}

namespace {

// The state of a sanitiser made without caller rules: the default rules alone.
const SanitizerState& defaultState() {
  static const SanitizerState kState = [] {
    SanitizerState s;
    for (const auto& d : detail::DefaultRules()) s.rules[detail::Normalize(d.name)] = d.action;
    return s;
  }();
  return kState;
}

}  // namespace

const std::string& DefaultRulesetSHA256() {
  static const std::string kDigest = detail::rulesetDigest(defaultState());
  return kDigest;
}

bool ProtectedColumn(std::string_view name) { return detail::actionOf(defaultState(), name) != kKept; }

namespace {

using FlatFindings = std::vector<std::pair<std::string, int64_t>>;

// Adds `n` findings of `kind`; a column has few kinds.
void addFindings(FlatFindings& findings, std::string_view kind, int64_t n) {
  for (auto& [k, c] : findings) {
    if (k == kind) {
      c += n;
      return;
    }
  }
  findings.emplace_back(kind, n);
}

// One column's report while its record is worked on. Flat, so that the
// reports of one record reuse the storage of the last record's.
struct PendingReport {
  std::string name;
  std::string_view action;
  std::string_view optIn;
  bool hasFindings = true;
  FlatFindings findings;

  void count(std::string_view kind) { addFindings(findings, kind, 1); }
};

// The reports of one record, in the order made.
class PendingReports {
 public:
  void clear() {
    size_ = 0;
    wide_.clear();
  }
  size_t size() const { return size_; }
  const PendingReport& operator[](size_t i) const { return items_[i]; }

  bool contains(std::string_view name) const {
    if (size_ > kLinear) return wide_.contains(name);
    for (size_t i = 0; i < size_; ++i) {
      if (items_[i].name == name) return true;
    }
    return false;
  }

  // A fresh report under `name`, or the one already there (a later report
  // of a name replaces the earlier, as in a map).
  PendingReport& put(std::string_view name, std::string_view action) {
    if (size_ <= kLinear || wide_.contains(name)) {
      for (size_t i = 0; i < size_; ++i) {
        if (items_[i].name == name) return reset(items_[i], action);
      }
    }
    if (size_ == items_.size()) items_.emplace_back();
    PendingReport& r = items_[size_++];
    r.name.assign(name);
    if (size_ == kLinear + 1) {
      for (size_t i = 0; i < size_; ++i) wide_.insert(items_[i].name);
    } else if (size_ > kLinear + 1) {
      wide_.insert(r.name);
    }
    return reset(r, action);
  }

  // Takes back the last report made.
  void dropLast() {
    if (size_ == 0) return;
    if (size_ > kLinear) wide_.erase(items_[size_ - 1].name);
    size_ -= 1;
  }

 private:
  // Past this many names a record's names are also kept in a set, so that
  // a wide record is not checked in quadratic time.
  static constexpr size_t kLinear = 16;
  static PendingReport& reset(PendingReport& r, std::string_view action) {
    r.action = action;
    r.optIn = {};
    r.hasFindings = true;
    r.findings.clear();
    return r;
  }
  std::vector<PendingReport> items_;
  size_t size_ = 0;
  std::set<std::string, std::less<>> wide_;
};

std::map<std::string, AttributeReport> asReports(const PendingReports& pending) {
  std::map<std::string, AttributeReport> out;
  for (size_t i = 0; i < pending.size(); ++i) {
    const PendingReport& p = pending[i];
    AttributeReport r{std::nullopt, std::string(p.optIn), std::string(p.action)};
    if (p.hasFindings) r.findings.emplace(p.findings.begin(), p.findings.end());
    out[p.name] = std::move(r);
  }
  return out;
}

ReportTally::Column& columnOf(ReportTally& tally, std::string_view name, size_t hint) {
  // Records of a dataset mostly repeat their columns in the same order.
  if (hint < tally.columns.size() && tally.columns[hint].name == name) return tally.columns[hint];
  for (ReportTally::Column& c : tally.columns) {
    if (c.name == name) return c;
  }
  tally.columns.push_back({std::string(name), kKept, {}});
  return tally.columns.back();
}

// Adds a report's action and findings (a flat list or a map) to its column.
template <class Findings>
void addReport(ReportTally::Column& c, std::string_view action, const Findings& findings) {
  if (std::max(0, ActionRank(action)) > std::max(0, ActionRank(c.action))) c.action = detail::actionConstant(action);
  for (const auto& [kind, n] : findings) addFindings(c.findings, kind, n);
}

bool anyInvalidated(const PendingReports& pending) {
  for (size_t i = 0; i < pending.size(); ++i) {
    if (pending[i].optIn == kOptInInvalidated) return true;
  }
  return false;
}

// The plan of a member of an object inside an array value, by its dotted
// name: kept with the columns' plans while there is room.
const ColumnPlan& memberPlan(const SanitizerState& st, HealthState* health, const std::string& name,
                             ColumnPlan& scratch) {
  if (health != nullptr) {
    if (auto it = health->plans.find(name); it != health->plans.end()) return it->second;
    if (health->plans.size() < detail::kMaxPlans) {
      return health->plans.emplace(name, detail::makePlan(st, name)).first->second;
    }
  }
  return scratch = detail::makePlan(st, name);
}

// The members of the objects inside an array value, each judged by the
// name rules as the column `path` + "." + its name would be (a nested
// object's members further dotted, as a record's are): a dropped member
// goes, a pseudonymised or generalised one gets its column's form, a kept
// one stays for the scan of the whole value. Counts what it changed into
// the column's report.
struct MemberRules {
  const SanitizerState& st;
  HealthState* health;
  int year;
  PendingReport& report;
  bool changed = false;

  void count(std::string_view action) {
    report.count(detail::kFindingColumnRule);
    if (action == kPseudonymized && report.action != kRedacted) report.action = kPseudonymized;
    if (action != kPseudonymized) report.action = kRedacted;
    changed = true;
  }

  // The text a member's value stands for as a column value: a string's
  // text, a number's literal, true or false, a container's JSON.
  static std::string scalarText(const json::Value& v) {
    switch (v.kind) {
      case json::Value::Kind::kString:
      case json::Value::Kind::kNumber:
        return v.text;
      case json::Value::Kind::kBool:
        return v.boolean ? "true" : "false";
      default:
        return json::WriteValue(v);
    }
  }

  void inside(json::Value& v, const std::string& path) {
    if (v.kind == json::Value::Kind::kArray) {
      for (json::Value& item : v.items) inside(item, path);
      return;
    }
    if (v.kind != json::Value::Kind::kObject) return;
    std::vector<json::Member> kept;
    kept.reserve(v.members.size());
    for (json::Member& m : v.members) {
      std::string name = m.key;
      inventory::StripFormat(name);
      name.insert(0, path + ".");
      ColumnPlan scratch;
      const ColumnPlan& plan = memberPlan(st, health, name, scratch);
      if (plan.action == kDropped) {
        if (m.value.kind != json::Value::Kind::kNull) count(kDropped);
        changed = true;
        json::Wipe(m.value);
        Cleanse(m.key.data(), m.key.size());
        continue;
      }
      if (m.value.kind == json::Value::Kind::kNull || plan.action == kKept || plan.action.empty()) {
        inside(m.value, name);
        kept.push_back(std::move(m));
        continue;
      }
      std::string text = scalarText(m.value);
      if (TrimRunes(text, detail::plainSpace).empty() && m.value.kind == json::Value::Kind::kString) {
        kept.push_back(std::move(m));
        continue;
      }
      std::string released = plan.action == kPseudonymized
                                 ? detail::Pseudonym(st, plan.kind, text)
                                 : detail::generalized(health, plan, &plan != &scratch, name, text, year);
      Cleanse(text.data(), text.size());
      json::Wipe(m.value);
      m.value = json::Value{};
      m.value.kind = json::Value::Kind::kString;
      m.value.text = std::move(released);
      count(plan.action);
      kept.push_back(std::move(m));
    }
    v.members = std::move(kept);
  }
};

// `value` with the name rules applied to the members of the objects inside
// it (MemberRules), when it is a JSON array holding an object one of whose
// members a rule acts on; nothing otherwise.
std::optional<std::string> withMemberRules(MemberRules& rules, const std::string& column, const std::string& value) {
  std::string_view t = TrimSpace(value);
  if (t.empty() || t.front() != '[' || t.back() != ']' || t.find('{') == std::string_view::npos) return std::nullopt;
  auto tree = json::Parse(t);
  if (!tree) return std::nullopt;
  rules.inside(*tree, column);
  std::optional<std::string> out;
  if (rules.changed) {
    std::string written = json::WriteValue(*tree);
    auto canonical = training::Canonical(written);
    out = canonical ? std::move(*canonical) : written;
    if (canonical) Cleanse(written.data(), written.size());
  }
  json::Wipe(*tree);
  return out;
}

RecordResult recordWith(const Sanitizer& s, const Context& ctx, const Values& values, ReportTally* tally) {
  RecordResult out;
  out.ruleset_sha256 = RulesetSHA256(s);
  thread_local PendingReports pending;
  pending.clear();
  // The record's reports go to the tally, or to `reports` when there is
  // none or one of them tells of an invalidated opt-in.
  auto hand = [&]() {
    if (tally == nullptr || anyInvalidated(pending)) {
      out.reports = asReports(pending);
      return;
    }
    for (size_t i = 0; i < pending.size(); ++i) {
      const PendingReport& p = pending[i];
      addReport(columnOf(*tally, p.name, i), p.action, p.findings);
    }
  };
  auto refuse = [&]() {
    hand();
    out.released.reset();
    out.rejected = true;
    out.status = Fail(scanning::kErrBlocked);
    return std::move(out);
  };
  if (!s.state || s.state->invalid || !s.state->detect || ctx.Done()) return refuse();
  const SanitizerState& st = *s.state;
  HealthState* health = s.health.get();

  // One record at a time across all copies, so that the test and growth of
  // the invalidated set are atomic with the record that causes them.
  std::unique_lock<std::mutex> lock;
  if (health != nullptr) lock = std::unique_lock<std::mutex>(health->mu);

  // Records mostly repeat the last record's columns in the same order, so
  // the k-th column's plan is first looked for at the k-th place of the
  // last record's.
  size_t position = 0;
  auto planFor = [&](const std::string& column, ColumnPlan& scratch) -> const ColumnPlan& {
    if (health == nullptr) return scratch = detail::makePlan(st, column);
    auto& recent = health->recentPlans;
    const size_t k = position++;
    if (k < recent.size() && recent[k].first == column) return *recent[k].second;
    const ColumnPlan* plan = nullptr;
    if (auto it = health->plans.find(column); it != health->plans.end()) {
      plan = &it->second;
    } else if (health->plans.size() >= detail::kMaxPlans) {
      return scratch = detail::makePlan(st, column);
    } else {
      plan = &health->plans.emplace(column, detail::makePlan(st, column)).first->second;
    }
    if (k < recent.size()) {
      recent[k] = {column, plan};
    } else if (k == recent.size() && k < detail::kMaxPlans) {
      recent.emplace_back(column, plan);
    }
    return *plan;
  };
  auto outputName = [&](const ColumnPlan& p) -> const std::string& { return s.released ? p.releasedName : p.plainName; };

  ColumnPlan scratch;
  if (health != nullptr && !health->invalidated.empty()) {
    for (const auto& column : health->invalidated) {
      PendingReport& r = pending.put(outputName(planFor(column, scratch)), kDropped);
      r.optIn = kOptInInvalidated;
      r.hasFindings = false;
    }
    return refuse();
  }

  const int year = detail::currentLocalYear();
  Values released;
  // Released keys whose value is the input value, scanned clean just now
  // or known clean from the memo (the thread's list, kept from record to
  // record for its room).
  thread_local std::vector<const std::string*> scannedClean;
  scannedClean.clear();
  // Two spellings of one name (pass_word and pass-word) meet in one released
  // name: none of them is that name's value, so all are dropped, with or
  // without released names, and the record is kept. `met` holds their
  // output names; `spelled` the released and output names of the columns
  // whose released name is not their output name (kept by index, so that
  // their strings keep their room from record to record).
  thread_local std::set<std::string, std::less<>> met;
  thread_local std::vector<std::pair<std::string, std::string>> spelled;
  met.clear();
  size_t respelled = 0;
  for (const auto& [column, v] : values) {  // std::map: ascending by bytes
    const ColumnPlan& plan = planFor(column, scratch);
    const std::string& f = outputName(plan);
    if (pending.contains(f)) {
      met.emplace(f);
      continue;
    }
    if (plan.releasedName != f) {
      if (respelled == spelled.size()) spelled.emplace_back();
      spelled[respelled].first.assign(plan.releasedName);
      spelled[respelled++].second.assign(f);
    }
    PendingReport& report = pending.put(f, plan.action);

    if (plan.optIn && health != nullptr) {
      report.optIn = kOptInAccepted;
      if (v) {
        auto spans = detail::Scan(st, ctx, *v);
        if (!spans || !spans->empty() || !detail::StructuredHealth(column, *v)) {
          health->invalidated.insert(column);
          report.optIn = kOptInInvalidated;
          report.action = kDropped;
          return refuse();
        }
      }
    } else if (plan.denied) {
      report.optIn = kOptInDenied;
    }

    if (plan.action == kDropped) {
      if (v) report.count(detail::kFindingColumnRule);
      continue;
    }
    if (!v) {
      released.insert_or_assign(released.end(), f, std::nullopt);
      continue;
    }
    // An empty cell, or one of white space alone, holds nothing to hide:
    // it stays as it is, as a null stays null. A pseudonym of it would be
    // one value shared by every record without one, and would show a value
    // where the record has none. (Other white space, which the engine
    // refuses to read, goes the way of any other value.)
    if (TrimRunes(*v, detail::plainSpace).empty()) {
      released.insert_or_assign(released.end(), f, *v);
      continue;
    }
    std::string value;
    if (plan.action == kPseudonymized) {
      value = detail::Pseudonym(st, plan.kind, *v);
      report.count(detail::kFindingColumnRule);
    } else if (plan.action == kRedacted) {
      value = detail::generalized(health, plan, &plan != &scratch, column, *v, year);
      report.count(detail::kFindingColumnRule);
    } else {
      // Objects inside an array hold members that the name rules judge as
      // columns; the scan then reads the value they leave.
      MemberRules members{st, health, year, report};
      std::optional<std::string> judged = withMemberRules(members, column, *v);
      const std::string& text = judged ? *judged : *v;
      bool known = detail::knownClean(health, text);
      auto spans = known ? Result<std::vector<scanning::Span>>() : detail::Scan(st, ctx, text);
      if (spans && spans->empty()) {
        if (!known) detail::rememberClean(health, text);
        auto it = released.insert_or_assign(released.end(), f, text);
        scannedClean.push_back(&it->first);
        continue;
      }
      if (!spans) {
        value = detail::kRemovedUnscannable;
        report.count(detail::kFindingUnscannable);
        report.action = kRedacted;
      } else {
        size_t p = 0;
        for (const auto& span : *spans) {
          if (span.start < p || span.end > text.size() || span.start >= span.end) {
            // A column cut short by a bad span is not reported.
            pending.dropLast();
            return refuse();
          }
          value.append(text, p, span.start - p);
          report.count(span.kind);
          if (detail::removalKind(span.kind)) {
            value += "[REMOVED:" + span.kind + "]";
            report.action = kRedacted;
          } else {
            value += detail::Pseudonym(st, span.kind, std::string_view(text).substr(span.start, span.end - span.start));
            if (report.action != kRedacted) report.action = kPseudonymized;
          }
          p = span.end;
        }
        value.append(text, p);
      }
    }
    // Output names mostly come in the order of the input names.
    released.insert_or_assign(released.end(), f, std::move(value));
  }

  // Sorted by released name, spellings that meet each other lie side by
  // side: a wide record is not checked in quadratic time.
  std::sort(spelled.begin(), spelled.begin() + static_cast<std::ptrdiff_t>(respelled));
  for (size_t i = 0; i < respelled; ++i) {
    const auto& [releasedAs, output] = spelled[i];
    const bool byAnother = (i > 0 && spelled[i - 1].first == releasedAs) ||
                           (i + 1 < respelled && spelled[i + 1].first == releasedAs);
    const bool byItsName = pending.contains(releasedAs);
    if (!byAnother && !byItsName) continue;
    met.emplace(output);
    if (byItsName) met.emplace(releasedAs);
  }
  if (!met.empty()) {
    std::erase_if(scannedClean, [&](const std::string* name) { return met.contains(*name); });
    for (const std::string& name : met) {
      released.erase(name);
      pending.put(name, kDropped).count(detail::kFindingColumnRule);
    }
  }

  std::optional<std::string> canonical = detail::finalClean(st, health, ctx, released, scannedClean);
  if (!canonical) return refuse();
  hand();
  out.released = std::move(released);
  out.canonical = std::move(*canonical);
  return out;
}

}  // namespace

RecordResult Record(const Sanitizer& s, const Context& ctx, const Values& values) {
  return recordWith(s, ctx, values, nullptr);
}

RecordResult Record(const Sanitizer& s, const Context& ctx, const Values& values, ReportTally& tally) {
  return recordWith(s, ctx, values, &tally);
}

void Merge(ReportTally& into, const std::map<std::string, AttributeReport>& reports) {
  static const std::map<std::string, int64_t> kNone;
  for (const auto& [name, r] : reports) {
    addReport(columnOf(into, name, into.columns.size()), r.action, r.findings ? *r.findings : kNone);
  }
}

void Merge(ReportTally& into, const ReportTally& part) {
  for (size_t i = 0; i < part.columns.size(); ++i) {
    const ReportTally::Column& c = part.columns[i];
    addReport(columnOf(into, c.name, i), c.action, c.findings);
  }
}

std::map<std::string, AttributeReport> Reports(const ReportTally& tally) {
  std::map<std::string, AttributeReport> out;
  for (const ReportTally::Column& c : tally.columns) {
    out[c.name] = AttributeReport{std::map<std::string, int64_t>(c.findings.begin(), c.findings.end()), "",
                                  std::string(c.action)};
  }
  return out;
}

std::string PseudonymDigits(const HmacSha256Key& key, std::string_view kind, std::string_view value) {
  std::string out;
  AppendPseudonymDigits(out, key, kind, value);
  return out;
}

void AppendPseudonymDigits(std::string& out, const HmacSha256Key& key, std::string_view kind, std::string_view value) {
  static constexpr char kZero = '\0';
  Digest mac = key.Sum({kind, std::string_view(&kZero, 1), value});
  AppendHex(out, std::span<const uint8_t>(mac.data(), 16));
}

}  // namespace vemra::sanitize
