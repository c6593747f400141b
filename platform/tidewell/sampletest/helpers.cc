/*
 * Supplies the deterministic helpers that the sample-test stages share: reply codes, source
 * aliases, derived keys, seeded ranks, readings of field values, and the checks of options and
 * risk plans. Field typing and the "year" contract rest on the same calendar reader, so a change
 * to it moves both. Nothing carries over between calls except constant tables and two patterns
 * compiled once. Bad input comes back as a value (nullopt, false, 0 or a failed status) for the
 * caller to act on.
 */
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cinttypes>

#include "base/flags/flags.h"
#include "platform/tidewell/sampletest/internal.h"

namespace vemra::sampletest {
namespace detail {
namespace {

// The order is part of the worker's reply format, because a code is index + 1 and replyError maps
// it back: inserting an entry in the middle renumbers all later ones. The array size must match
// the entries, since a missing one would be a null pointer that localErrorCode dereferences.
constexpr std::array<const ErrorCode*, 11> kLocalErrors = {
    &kErrRealDataSwitch, &kErrConsent,          &kErrScannerAdmission, &kErrNetworkBuild,
    &kErrRealSellerData, &kErrInvalidOptions,   &deid::kErrDisclosureRefused,
    &kErrLeakCheck,      &kErrResidualFindings, &kErrCanceled,         &kErrDeadline,
};

// Unlike std::isdigit, this ignores the locale and is defined for negative char values, which
// bytes above 127 can be.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The value of exactly `n` decimal digits at text[at], or -1.
int digits(std::string_view text, size_t at, size_t n) {
  // The length test lets callers probe short texts: on "2024-03", two digits at 5 give 3 and two
  // digits at 8 give -1.
  if (at + n > text.size()) return -1;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (!isDigit(text[i])) return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

// The month must already be 1 to 12, because it indexes the table unchecked.
int daysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // By this rule 2024 and 2000 are leap years and 1900 is not.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// "YYYY-MM-DD" at the start of `text`, checked as a calendar date.
std::optional<int> datePrefix(std::string_view text) {
  int y = digits(text, 0, 4), m = digits(text, 5, 2), d = digits(text, 8, 2);
  // The order matters: a valid day proves that the text has at least 10 bytes, which keeps the
  // reads of text[4] and text[7] in range.
  if (y < 0 || m < 0 || d < 0 || text[4] != '-' || text[7] != '-') return std::nullopt;
  // The month is tested before daysIn uses it. For 2023-02-29 daysIn gives 28, so day 29 is
  // refused.
  if (m < 1 || m > 12 || d < 1 || d > daysIn(y, m)) return std::nullopt;
  return y;
}

// strconv.ParseInt(v, 10, 64): an optional sign, decimal digits, in range.
bool isInteger(std::string_view v) {
  std::string_view d = v;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) d.remove_prefix(1);
  if (d.empty() || !std::all_of(d.begin(), d.end(), isDigit)) return false;
  // std::from_chars accepts a leading minus but no plus, so only the plus is cut off. Reading v[0]
  // is fine because an empty text has already returned.
  std::string_view text = v[0] == '+' ? v.substr(1) : v;
  int64_t x = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), x);
  // Digits beyond the 64-bit range set an error code here, so 9223372036854775808 is no integer
  // and fieldType goes on to consider it as a number.
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// Any name other than "integer" selects the category pattern, so callers must pass one of those
// two names.
const RE2& pattern(std::string_view which) {
  static const auto make = [](const char* p) {
    RE2::Options o;
    o.set_log_errors(false);
    return new RE2(p, o);
  };
  // The patterns are compiled on first use and never freed, so the returned references stay valid
  // until the process ends. The limit of 12 counts digits only, not the minus sign.
  static const RE2* kInteger = make("^-?[0-9]{1,12}$");
  static const RE2* kCategory = make("^[A-Za-z0-9_.-]{1,32}$");
  return which == "integer" ? *kInteger : *kCategory;
}

}  // namespace

std::span<const ErrorCode* const> localErrors() { return kLocalErrors; }

int localErrorCode(const Error& err) {
  for (size_t i = 0; i < kLocalErrors.size(); ++i) {
    if (err.Is(*kLocalErrors[i])) return static_cast<int>(i) + 1;
  }
  return 0;
}

int localErrorCode(const Status& status) { return status ? 0 : localErrorCode(status.error()); }

std::map<std::string, std::string> sourceAliases(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  // std::unique drops only neighbours, hence the sort first. Without this step {"a", "a", "b"}
  // would number b as source_03 instead of source_02.
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  std::map<std::string, std::string> out;
  // Two digits are a minimum width, so from 100 on the aliases no longer sort as text in number
  // order: source_100 comes before source_11.
  for (size_t i = 0; i < paths.size(); ++i) out[paths[i]] = Format("source_%02zu", i + 1);
  return out;
}

bool allZero(std::string_view secret) {
  return std::all_of(secret.begin(), secret.end(), [](char c) { return c == 0; });
}

Status checkSecret(std::string_view secret) {
  if (secret.size() < kMinSecretBytes || allZero(secret)) {
    return Fail(Error(kErrInvalidOptions, Format("%s: secret must be at least %zu bytes and not all zero",
                                                 kErrInvalidOptions.text, kMinSecretBytes)));
  }
  return Ok();
}

SecretArray<32> derive(std::string_view secret, std::string_view label) {
  // The label keeps keys from one secret apart, and changing this prefix would change every
  // derived key.
  std::string message = "vemra-sample-test/v1|";
  message += label;
  Digest d = HmacSha256(AsBytes(secret), message);
  SecretArray<32> out;
  std::copy(d.begin(), d.end(), out.data());
  // The digest is key material too, so the local copy is wiped, and only after it has been copied
  // out.
  Cleanse(d.data(), d.size());
  return out;
}

std::string rank(int64_t seed, std::string_view label, int64_t index) {
  Digest d = Sha256(Format("%" PRId64 "|%.*s|%" PRId64, seed, static_cast<int>(label.size()), label.data(), index));
  // The fixed width of 16 lowercase hex digits makes text order equal numeric order.
  return HexEncode(std::span<const uint8_t>(d.data(), 8));
}

std::optional<int> dateYear(std::string_view text) {
  // The exact length keeps a date-time, whose first 10 bytes are also a date, from passing as a
  // plain date.
  if (text.size() != 10) return std::nullopt;
  return datePrefix(text);
}

std::optional<int> dateTimeYear(std::string_view t) {
  // time.RFC3339: YYYY-MM-DDThh:mm:ss, optional fraction, then Z or +hh:mm.
  std::optional<int> year = datePrefix(t);
  // The shortest accepted form, "2021-03-04T10:00:00Z", has 20 bytes, so t[19] can be read below
  // without another check.
  if (!year || t.size() < 20 || t[10] != 'T' || t[13] != ':' || t[16] != ':') return std::nullopt;
  int hh = digits(t, 11, 2), mm = digits(t, 14, 2), ss = digits(t, 17, 2);
  if (hh < 0 || hh > 23 || mm < 0 || mm > 59 || ss < 0 || ss > 59) return std::nullopt;
  size_t i = 19;
  if (t[i] == '.' || t[i] == ',') {
    size_t start = ++i;
    while (i < t.size() && isDigit(t[i])) ++i;
    // A fraction mark needs at least one digit after it, so "10:00:00.Z" is refused.
    if (i == start) return std::nullopt;
  }
  // When the fraction runs to the end of the text, the zone is empty and fails both forms below.
  std::string_view zone = t.substr(i);
  if (zone == "Z") return year;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return std::nullopt;
  int zh = digits(zone, 1, 2), zm = digits(zone, 4, 2);
  if (zh < 0 || zh > 23 || zm < 0 || zm > 59) return std::nullopt;
  // The year is the one written, not converted to UTC: 2021-01-01T00:30:00+05:30 gives 2021.
  return year;
}

std::string fieldType(std::span<const std::string> values) {
  bool any = false, integers = true, numbers = true, dates = true;
  for (const std::string& v : values) {
    if (v.empty()) continue;
    any = true;
    if (integers && !isInteger(v)) integers = false;
    if (numbers && !flags::ParseFloat(v).has_value()) numbers = false;
    if (dates && !dateYear(v) && !dateTimeYear(v)) dates = false;
  }
  // With no value seen, every flag is still true, so this must come first; likewise integers come
  // before numbers, since an integer normally reads as a float too.
  if (!any) return "empty";
  if (integers) return "integer";
  if (numbers) return "number";
  if (dates) return "date";
  return "string";
}

std::optional<std::string_view> contractOf(std::string_view column) {
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"seat_band", "category"},  {"industry", "category"}, {"plan", "category"}, {"source", "category"},
      {"amount_cents", "integer"}, {"signup_date", "year"},  {"date", "year"},     {"id", "record_id"},
  };
  for (const auto& [name, contract] : kTable) {
    if (name == column) return contract;
  }
  return std::nullopt;
}

std::optional<std::string> contractValue(std::string_view contract, std::string_view value) {
  std::string_view v = TrimSpace(value);
  if (contract == "year") {
    std::optional<int> year = dateYear(v);
    if (!year) year = dateTimeYear(v);
    if (!year && v.size() == 4) {
      if (int y = digits(v, 0, 4); y >= 0) year = y;
    }
    if (!year) return std::nullopt;
    // Going through int drops leading zeros, so "0050" becomes "50".
    return std::to_string(*year);
  }
  if (contract == "integer" || contract == "category") {
    // The contract's name also picks the pattern, and the matched text is returned as written, so
    // "-000123" keeps its zeros.
    if (!RE2::FullMatch(v, pattern(contract))) return std::nullopt;
    return std::string(v);
  }
  if (contract == "record_id") {
    if (v.empty()) return std::nullopt;
    return std::string(v);
  }
  return std::nullopt;
}

std::string recordDigest(const record& r) {
  if (!r.lineage.empty()) return r.lineage;
  return Sha256Hex(json::Write(r.values));
}

}  // namespace detail

bool ValidOptions(const Options& o) {
  // Only the two paths and the two counts are judged here; the secret has its own check in
  // checkSecret.
  return !o.Corpus.empty() && !o.Out.empty() && o.Records >= 1 && o.Records <= 100000 && o.Tasks >= 1 &&
         o.Tasks <= 10000;
}

Result<RiskPlan> ReadRiskPlan(std::string_view bytes) {
  auto tree = json::Parse(bytes);  // one value, white space around it only
  // Testing the kind first refuses null and lists before anything is filled in.
  if (!tree || tree->kind != json::Value::Kind::kObject) return Fail(kErrRiskPlan);
  RiskPlan plan;
  // A missing SubjectKeys leaves the member empty, so the same test covers an absent and an empty
  // one.
  if (!json::Fill(*tree, bytes, &plan, json::DeclaredOptions<RiskPlan>()) || plan.SubjectKeys.empty()) {
    return Fail(kErrRiskPlan);
  }
  return plan;
}

}  // namespace vemra::sampletest
