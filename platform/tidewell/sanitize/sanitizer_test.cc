#include <algorithm>
#include <array>
#include <cctype>
#include <atomic>
#include <ctime>
#include <map>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/tidewell/format/format.h"
#include "platform/tidewell/sanitize/internal.h"
#include "platform/tidewell/sanitize/sanitize.h"
#include "scanning/scanning.h"

namespace vemra::sanitize {
namespace {

using ::testing::MatchesRegex;
using Findings = std::map<std::string, int64_t>;

const scanning::Engine& engine() {
  static const scanning::Engine kEngine = *scanning::New(scanning::DefaultPolicy());
  return kEngine;
}

std::array<uint8_t, 32> keyOf(uint8_t seed) {
  std::array<uint8_t, 32> k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + i);
  return k;
}

Sanitizer newSanitizer(const ColumnRules& rules = {}, uint8_t seed = 1) { return New(&engine(), rules, keyOf(seed)); }

// The pseudonym as defined: HMAC-SHA256(key, kind 0 value), 16 bytes in hex.
std::string expectedPseudonym(uint8_t seed, std::string kind, std::string_view value, std::string upper) {
  auto key = keyOf(seed);
  std::string input = kind + std::string(1, '\0') + std::string(value);
  Digest mac = HmacSha256(key, input);
  return "[" + upper + "_" + HexEncode(std::span<const uint8_t>(mac.data(), 16)) + "]";
}

int cutoffYear() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_year + 1900 - 90;
}

// Sanitises one column alone.
RecordResult one(const Sanitizer& s, const std::string& column, std::optional<std::string> value) {
  return Record(s, Context::Background(), Values{{column, std::move(value)}});
}

TEST(Record, EmptyRecord) {
  RecordResult r = Record(newSanitizer(), Context::Background(), {});
  ASSERT_TRUE(r.status);
  EXPECT_FALSE(r.rejected);
  ASSERT_TRUE(r.released.has_value());
  EXPECT_TRUE(r.released->empty());
  EXPECT_TRUE(r.reports.empty());
  EXPECT_EQ(r.ruleset_sha256, DefaultRulesetSHA256());
}

struct ColumnCase {
  const char* column;
  std::optional<std::string> in;
  std::optional<std::optional<std::string>> out;  // outer nullopt: column not released
  const char* action;
  Findings findings;
  const char* why;
};

TEST(Record, ColumnsOneByOne) {
  const std::string pooled = std::to_string(cutoffYear()) + " or earlier";
  const std::string lastPooled = std::to_string(cutoffYear());
  const std::string firstKept = std::to_string(cutoffYear() + 1);
  const Findings rule{{"column_rule", 1}};
  const ColumnCase cases[] = {
      // Dropped.
      {"password", "hunter2", std::nullopt, "dropped", rule, "default rule drops a present value"},
      {"password", std::nullopt, std::nullopt, "dropped", {}, "a null value counts nothing"},
      {"user_pwd", "hunter2", std::nullopt, "dropped", rule, "classification drops"},
      {"account_number", "12345678", std::nullopt, "dropped", rule, "numbered account"},
      // Kept and null.
      {"amount", "12.50", "12.50", "kept", {}, "nothing found"},
      {"notes", std::nullopt, std::optional<std::string>(), "kept", {}, "null stays null"},
      {"email", std::nullopt, std::optional<std::string>(), "pseudonymized", {}, "null of a pseudonymised column"},
      {"diagnostic_code", "A1-77", "A1-77", "kept", {}, "health stem but no health word"},
      // Ages.
      {"age", "95", "90+", "redacted", rule, "top-coded"},
      {"age", "89", "89", "redacted", rule, "last plain age"},
      {"age", "90", "90+", "redacted", rule, "first top-coded age"},
      {"age", "129", "90+", "redacted", rule, "last top-coded age"},
      {"age", "130", "[REMOVED:column]", "redacted", rule, "implausible age"},
      {"age", "-1", "[REMOVED:column]", "redacted", rule, "negative"},
      {"age", " 42 ", "42", "redacted", rule, "white space trimmed"},
      {"age", "007", "7", "redacted", rule, "leading zeros dropped"},
      {"age", "0", "0", "redacted", rule, "zero"},
      {"age", "42 years", "[REMOVED:column]", "redacted", rule, "not a number"},
      {"age", "99999999999999999999", "[REMOVED:column]", "redacted", rule, "overflow"},
      {"age_group", "30-39", "[REMOVED:column]", "redacted", rule, "age column that is no number"},
      // Postal codes.
      {"zip", "94110", "941", "redacted", rule, "first three"},
      {"zip", "12", "[REMOVED:column]", "redacted", rule, "too short"},
      {"postal_code", "SW1A 1AA", "SW1", "redacted", rule, "postal code"},
      // Dates of birth.
      {"dob", "1980-05-17", "1980", "redacted", rule, "year kept"},
      {"dob", lastPooled + "-12-31", pooled, "redacted", rule, "cutoff year is pooled"},
      {"dob", firstKept + "-01-01", firstKept, "redacted", rule, "first year after the cutoff"},
      {"dob", "1900-01-01", pooled, "redacted", rule, "long ago"},
      {"dob", "1985", "1985", "redacted", rule, "a year alone"},
      {"dob", lastPooled, pooled, "redacted", rule, "a pooled year alone"},
      {"dob", "1980-02-30", "[REMOVED:column]", "redacted", rule, "no such day"},
      {"dob", "2000-02-29", "2000", "redacted", rule, "leap day"},
      {"dob", " 1980-05-17", "[REMOVED:column]", "redacted", rule, "the whole value must be the date"},
      {"dob", "05/17/1980", "[REMOVED:column]", "redacted", rule, "other date forms"},
      {"birth_date", "1980-05-17", "1980", "redacted", rule, "birth in the name"},
      // Health.
      {"diagnosis", "E11.9", "E08-E13 Diabetes mellitus", "redacted", rule, "ICD block"},
      {"diagnosis", "broken leg", "[REMOVED:column]", "redacted", rule, "no category"},
      {"diagnosis_date", "2020-01-01", "[REMOVED:column]", "redacted", rule, "health column, not health-only"},
      {"glucose_mg_dl", "85", "glucose: normal", "redacted", rule, "lab band"},
      {"medication", "metformin 500 mg", "A10B Blood glucose lowering drugs, excl. insulins", "redacted", rule,
       "drug class"},
      // Redacted by a rule without a generalised form.
      {"clinical_notes", "patient doing well", "[REMOVED:column]", "redacted", rule, "health word, no category"},
  };
  Sanitizer s = newSanitizer();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.column) + ": " + c.why);
    RecordResult r = one(s, c.column, c.in);
    ASSERT_TRUE(r.status) << r.status.error().text();
    ASSERT_TRUE(r.released.has_value());
    if (c.out.has_value()) {
      ASSERT_TRUE(r.released->contains(c.column));
      EXPECT_EQ(r.released->at(c.column), *c.out);
    } else {
      EXPECT_FALSE(r.released->contains(c.column));
    }
    ASSERT_TRUE(r.reports.contains(c.column));
    EXPECT_EQ(r.reports.at(c.column).action, c.action);
    EXPECT_EQ(r.reports.at(c.column).findings, c.findings);
    EXPECT_EQ(r.reports.at(c.column).health_opt_in, "");
  }
}

// ProtectedColumn is what Record does to a column of that name under the
// default rules: every default rule in several spellings, names the
// classification acts on, and names it leaves alone, against the action
// Record reports for a plain value.
TEST(ProtectedColumn, IsWhatRecordDoesToTheColumn) {
  std::vector<std::string> names = {"user_pwd", "Pass Word ", "pwd", "otp", "pin", "account_number", "date_of_birth",
                                    "diagnosis", "zip_code", "patient_id", "age", "card number", "refresh token",
                                    // Left alone.
                                    "city", "note", "amount", "page", "tokens", "id", "secretary", "diagnostic_code",
                                    "fruit", "colour"};
  for (const auto& [name, action] : DefaultColumnRules()) {
    std::string upper = name, spaced = name, hyphened = name;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    std::replace(spaced.begin(), spaced.end(), '_', ' ');
    std::replace(hyphened.begin(), hyphened.end(), '_', '-');
    spaced[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(spaced[0])));
    names.insert(names.end(), {name, upper, " " + spaced + "\t", hyphened});
  }
  const Sanitizer s = newSanitizer();
  int acted = 0;
  for (const std::string& name : names) {
    RecordResult r = one(s, name, "plain value");
    ASSERT_TRUE(r.status) << name;
    ASSERT_EQ(r.reports.size(), 1u) << name;
    const bool changed = r.reports.begin()->second.action != kKept;
    EXPECT_EQ(ProtectedColumn(name), changed) << name;
    acted += changed;
  }
  EXPECT_EQ(acted, static_cast<int>(names.size()) - 10);  // all but the ten left alone
}

TEST(Generalize, PostalCodesCutAtCharacterBoundaries) {
  const struct {
    const char* column;
    const char* in;
    const char* out;
    const char* why;
  } cases[] = {
      {"home.postcode", "\u00c4\u00d61", "\u00c4", "three bytes would end inside the second letter"},
      {"zip", "\u00c41", "\u00c41", "three bytes end on a boundary"},
      {"zipcode", "\U0001f600", "[REMOVED:column]", "no whole character within three bytes"},
      {"zip", "\u00c4", "[REMOVED:column]", "two bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::Generalize(c.column, c.in, 2026), c.out) << c.why;
}

TEST(Record, NonAsciiGeneralisedValueFailsTheFinalScan) {
  // The engine refuses non-ASCII text in which it finds nothing; the final
  // scan of the released value fails closed.
  RecordResult r = one(newSanitizer(), "zip", "\u00c4\u00d61");
  EXPECT_TRUE(r.rejected);
  EXPECT_EQ(r.reports.at("zip").action, "redacted");
}

TEST(Record, PseudonymKinds) {
  const struct {
    const char* column;
    const char* kind;
    const char* upper;
    const char* why;
  } cases[] = {
      {"email", "email", "EMAIL", "default rule"},
      {"contact_email", "column", "COLUMN", "pseudonymised by classification only"},
      {"customer.email", "email", "EMAIL", "last segment names the kind"},
      {"First-Name", "first_name", "FIRST_NAME", "kind through the normalised name"},
      {"patient_id", "column", "COLUMN", "person identifier"},
      {"First Name", "first_name", "FIRST_NAME", "a space between words is no part of the normalised name"},
      {"email ", "email", "EMAIL", "nor is white space around it"},
  };
  Sanitizer s = newSanitizer();
  for (const auto& c : cases) {
    RecordResult r = one(s, c.column, "bob@example.com");
    ASSERT_TRUE(r.status) << c.column;
    EXPECT_EQ(r.released->at(c.column), expectedPseudonym(1, c.kind, "bob@example.com", c.upper))
        << c.column << ": " << c.why;
    EXPECT_EQ(r.reports.at(c.column).action, "pseudonymized");
  }
}

TEST(Record, PseudonymsStableForOneKeyOnly) {
  Sanitizer a = newSanitizer({}, 1);
  Sanitizer b = newSanitizer({}, 2);
  auto ra1 = one(a, "email", "bob@example.com");
  auto ra2 = one(newSanitizer({}, 1), "email", "bob@example.com");
  auto rb = one(b, "email", "bob@example.com");
  auto other = one(a, "email", "alice@example.com");
  ASSERT_TRUE(ra1.status && ra2.status && rb.status && other.status);
  EXPECT_THAT(*ra1.released->at("email"), MatchesRegex(R"(\[EMAIL_[0-9a-f]{32}\])"));
  EXPECT_EQ(ra1.released->at("email"), ra2.released->at("email"));
  EXPECT_NE(ra1.released->at("email"), rb.released->at("email"));
  EXPECT_NE(ra1.released->at("email"), other.released->at("email"));
}

TEST(Record, SpansInKeptText) {
  const struct {
    const char* in;
    std::string out;
    const char* action;
    Findings findings;
    const char* why;
  } cases[] = {
      {"call 555-1234 today", "call " + expectedPseudonym(1, "phone", "555-1234", "PHONE") + " today",
       "pseudonymized", {{"phone", 1}}, "local number"},
      {"key AKIAIOSFODNN7EXAMPLE here", "key [REMOVED:credential] here", "redacted", {{"credential", 1}},
       "credential removed"},
      {"AKIAIOSFODNN7EXAMPLE or 555-1234",
       "[REMOVED:credential] or " + expectedPseudonym(1, "phone", "555-1234", "PHONE"), "redacted",
       {{"credential", 1}, {"phone", 1}}, "redacted wins over pseudonymised"},
      {"mail bob@example.com", "mail " + expectedPseudonym(1, "email", "bob@example.com", "EMAIL"),
       "pseudonymized", {{"email", 1}}, "engine span"},
      {"\uff11\uff12\uff13", "[REMOVED:unscannable]", "redacted", {{"unscannable", 1}},
       "the engine refuses a non-ASCII text without a hit"},
  };
  Sanitizer s = newSanitizer();
  for (const auto& c : cases) {
    RecordResult r = one(s, "notes", c.in);
    ASSERT_TRUE(r.status) << c.why;
    EXPECT_EQ(r.released->at("notes"), c.out) << c.why;
    EXPECT_EQ(r.reports.at("notes").action, c.action) << c.why;
    EXPECT_EQ(r.reports.at("notes").findings, c.findings) << c.why;
  }
}

TEST(Record, NoInputValueSurvivesRedactedOrDropped) {
  const Values in{
      {"password", "Zq7-secret-pass"}, {"ssn", "123-45-6789"},      {"card_number", "4111111111111111"},
      {"dob", "1983-07-21"},           {"zip", "94110"},            {"diagnosis", "Q87.40 rare marfan"},
      {"email", "zed@example.org"},    {"full_name", "Zed Quux"},   {"age", "131"},
      {"postal_code", "K1A 0B1"},      {"treatment", "hydrotherapy at home"},
  };
  RecordResult r = Record(newSanitizer(), Context::Background(), in);
  ASSERT_TRUE(r.status);
  for (const auto& [column, value] : in) {
    for (const auto& [name, out] : *r.released) {
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(out->find(*value), std::string::npos) << column << " shows in " << name;
    }
  }
  for (const char* dropped : {"password", "ssn", "card_number"}) EXPECT_FALSE(r.released->contains(dropped));
}

TEST(Record, RecordOfTenColumns) {
  const Values in{
      {"customer_id", "C-1001"},   {"name", "Bob Jones"},  {"email", "bob@example.com"},
      {"phone", "+1 415 555 0100"}, {"dob", "1980-05-17"}, {"age", "44"},
      {"zip", "94110"},            {"icd_code", "E11.9"}, {"amount", "12.50"},
      {"note", "call 555-1234"},
  };
  Sanitizer s = newSanitizer();
  RecordResult r = Record(s, Context::Background(), in);
  ASSERT_TRUE(r.status);
  // What the sanitiser remembers between records changes no outcome.
  for (int again = 0; again < 2; ++again) {
    RecordResult r2 = Record(s, Context::Background(), in);
    ASSERT_TRUE(r2.status);
    EXPECT_EQ(r2.released, r.released);
    EXPECT_EQ(r2.reports, r.reports);
  }
  EXPECT_EQ(r.released->size(), 10u);
  EXPECT_EQ(r.canonical, *format::Canonical(*r.released));
  EXPECT_EQ(r.released->at("icd_code"), "E08-E13 Diabetes mellitus");
  EXPECT_EQ(r.released->at("age"), "44");
  EXPECT_EQ(r.released->at("note"), "call " + expectedPseudonym(1, "phone", "555-1234", "PHONE"));
  EXPECT_EQ(r.reports.at("phone").action, "pseudonymized");
  EXPECT_EQ(r.reports.size(), 10u);
}

TEST(Record, CopiesOnManyThreads) {
  Sanitizer s = newSanitizer();
  const Values in{{"email", "bob@example.com"}, {"age", "44"}, {"note", "call 555-1234"}};
  const RecordResult want = Record(s, Context::Background(), in);
  ASSERT_TRUE(want.status);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, copy = s] {
      for (int i = 0; i < 10; ++i) {
        RecordResult r = Record(copy, Context::Background(), in);
        if (!r.status || r.released != want.released || r.reports != want.reports) ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(New, InvalidSanitizersRefuseEveryRecord) {
  const std::array<uint8_t, 32> zero{};
  const struct {
    Sanitizer s;
    const char* why;
  } cases[] = {
      {New(&engine(), {}, zero), "all-zero key"},
      {New(nullptr, {}, keyOf(1)), "no engine"},
      {newSanitizer({{"email", "redacted"}}), "a default rule loosened to another action"},
      {newSanitizer({{"notes", "drop"}}), "no action text"},
      {newSanitizer({{"notes", ""}}), "empty action text"},
      {newSanitizer({{"zip_code", "kept"}, {"zip", "kept"}}), "a default rule changed to kept"},
      {Sanitizer{}, "a zero value"},
  };
  for (const auto& c : cases) {
    RecordResult r = Record(c.s, Context::Background(), Values{{"amount", "1"}});
    EXPECT_TRUE(r.rejected) << c.why;
    ASSERT_FALSE(r.status) << c.why;
    EXPECT_TRUE(r.status.error().Is(scanning::kErrBlocked)) << c.why;
    EXPECT_FALSE(r.released.has_value()) << c.why;
    EXPECT_TRUE(r.reports.empty()) << c.why;
    EXPECT_EQ(r.ruleset_sha256.size(), 64u) << c.why;
  }
}

TEST(New, RulesetDigests) {
  const struct {
    ColumnRules rules;
    const char* digest;
    const char* why;
  } cases[] = {
      {{}, "f6ca4e8083885494e5b28ce64210e8116291b3333cb65eece62eb361ac1bf8f9", "default rules"},
      {{{"email", "pseudonymized"}}, "f6ca4e8083885494e5b28ce64210e8116291b3333cb65eece62eb361ac1bf8f9",
       "a repeated rule changes nothing"},
      {{{"email", "dropped"}}, "ccd3f0f5fd711378178065cf5108835f51b417cba20d6d46913a6fb5f3eeabbb",
       "tightened to dropped"},
      {{{"notes", "kept"}}, "0f5342b8d4a5d0bdf779641f2a33f996d501cdb1710453de4ea04434b08edf5f", "an added rule"},
      {{{"diagnosis_code", "kept"}}, "030b0a5c6ee3b911ceb7f3c2f88040c28d6440d3fe056da18d16be59fabfaa0a",
       "a health opt-in under its own name"},
      {{{"E-Mail", "dropped"}}, "ccd3f0f5fd711378178065cf5108835f51b417cba20d6d46913a6fb5f3eeabbb",
       "a caller name normalises onto the default name"},
  };
  EXPECT_EQ(DefaultRulesetSHA256(), "f6ca4e8083885494e5b28ce64210e8116291b3333cb65eece62eb361ac1bf8f9");
  for (const auto& c : cases) {
    Sanitizer s = newSanitizer(c.rules);
    EXPECT_EQ(RulesetSHA256(s), c.digest) << c.why;
    RecordResult r = Record(s, Context::Background(), {});
    EXPECT_TRUE(r.status) << c.why;
    EXPECT_EQ(r.ruleset_sha256, c.digest) << c.why;
  }
  EXPECT_EQ(RulesetSHA256(Sanitizer{}), DefaultRulesetSHA256());

  // Two opt-ins whose names differ only in invalid bytes meet as one JSON
  // key: the rules have no canonical form and the digest is empty.
  Sanitizer clash = newSanitizer({{"diagnosis\xfe", "kept"}, {"diagnosis\xff", "kept"}});
  EXPECT_EQ(RulesetSHA256(clash), "");
  EXPECT_EQ(Record(clash, Context::Background(), {}).ruleset_sha256, "");
}

TEST(New, AcceptedCallerRulesAct) {
  Sanitizer s = newSanitizer({{"email", "dropped"}, {"notes", "dropped"}, {"amount", "pseudonymized"}});
  RecordResult r = Record(s, Context::Background(), {{"email", "a@b.c"}, {"notes", "x"}, {"amount", "5"}});
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.released->size(), 1u);
  EXPECT_EQ(r.released->at("amount"), expectedPseudonym(1, "column", "5", "COLUMN"));
  EXPECT_EQ(r.reports.at("email").action, "dropped");
  EXPECT_EQ(r.reports.at("notes").action, "dropped");
}

TEST(HealthOptIn, AcceptedThenInvalidatedForGood) {
  Sanitizer s = newSanitizer({{"diagnosis_code", "kept"}});
  Sanitizer copy = ReleasedHeaders(s);

  RecordResult ok = Record(s, Context::Background(), {{"diagnosis_code", "E11.9"}, {"amount", "3"}});
  ASSERT_TRUE(ok.status);
  EXPECT_EQ(ok.released->at("diagnosis_code"), "E11.9");
  EXPECT_EQ(ok.reports.at("diagnosis_code").health_opt_in, "accepted");
  EXPECT_EQ(ok.reports.at("diagnosis_code").action, "kept");
  EXPECT_EQ(ok.reports.at("diagnosis_code").findings, Findings{});

  RecordResult nul = Record(s, Context::Background(), {{"diagnosis_code", std::nullopt}});
  ASSERT_TRUE(nul.status);
  EXPECT_EQ(nul.reports.at("diagnosis_code").health_opt_in, "accepted");

  RecordResult bad = Record(s, Context::Background(), {{"amount", "3"}, {"diagnosis_code", "no E11.9"}});
  EXPECT_TRUE(bad.rejected);
  EXPECT_TRUE(bad.status.error().Is(scanning::kErrBlocked));
  EXPECT_FALSE(bad.released.has_value());
  ASSERT_TRUE(bad.reports.contains("diagnosis_code"));
  EXPECT_EQ(bad.reports.at("diagnosis_code").health_opt_in, "invalidated");
  EXPECT_EQ(bad.reports.at("diagnosis_code").action, "dropped");
  EXPECT_TRUE(bad.reports.contains("amount"));  // reports made so far

  // Every later record of this sanitiser and its copies, with or without
  // the column, is refused with one report per invalidated column.
  for (const Sanitizer* later : {&s, &copy}) {
    RecordResult r = Record(*later, Context::Background(), {{"amount", "3"}});
    EXPECT_TRUE(r.rejected);
    ASSERT_EQ(r.reports.size(), 1u);
    const AttributeReport& rep = r.reports.at("diagnosis_code");
    EXPECT_EQ(rep.health_opt_in, "invalidated");
    EXPECT_EQ(rep.action, "dropped");
    EXPECT_FALSE(rep.findings.has_value());
  }
  // A fresh sanitiser starts over.
  EXPECT_TRUE(Record(newSanitizer({{"diagnosis_code", "kept"}}), Context::Background(), {{"amount", "3"}}).status);
}

TEST(HealthOptIn, ValuesThatInvalidate) {
  const struct {
    const char* column;
    const char* value;
    const char* why;
  } cases[] = {
      {"diagnosis_code", "type 2 diabetes with complications", "free text"},
      {"diagnosis_code", "no E11.9", "negated code"},
      {"diagnosis_code", "E11.9 bob@example.com", "a finding"},
      {"medication", "metformin for diabetes", "not a drug list"},
      {"glucose", "85", "no band without a unit"},
  };
  for (const auto& c : cases) {
    Sanitizer s = newSanitizer({{c.column, "kept"}});
    RecordResult r = one(s, c.column, c.value);
    EXPECT_TRUE(r.rejected) << c.why;
    EXPECT_EQ(r.reports.at(c.column).health_opt_in, "invalidated") << c.why;
  }
}

TEST(HealthOptIn, DeniedOnAColumnThatSaysMore) {
  // patient_diagnosis_id is a health column that also names a patient.
  Sanitizer s = newSanitizer({{"patient_diagnosis_id", "kept"}});
  RecordResult r = one(s, "patient_diagnosis_id", "P-77");
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.reports.at("patient_diagnosis_id").health_opt_in, "denied");
  EXPECT_EQ(r.reports.at("patient_diagnosis_id").action, "pseudonymized");
  EXPECT_EQ(r.released->at("patient_diagnosis_id"), expectedPseudonym(1, "column", "P-77", "COLUMN"));
}

// Wraps the engine's detection to reach paths that no engine takes.
struct SpyDetector {
  std::function<std::optional<std::vector<scanning::Span>>(const Context&, std::string_view)> before;
  scanning::DetectFunc Func() const {
    auto b = before;
    return [b](const Context& ctx, std::string_view text) -> Result<std::vector<scanning::Span>> {
      if (auto spans = b(ctx, text)) return *spans;
      return engine().DetectSpans(ctx, text);
    };
  }
};

TEST(Record, BadSpansRefuseTheRecord) {
  const struct {
    std::vector<scanning::Span> spans;
    const char* why;
  } cases[] = {
      {{{"email", 0, 4, "redact"}, {"email", 2, 6, "redact"}}, "overlapping spans"},
      {{{"email", 2, 99, "redact"}}, "span past the end"},
      {{{"email", 3, 3, "redact"}}, "empty span"},
  };
  for (const auto& c : cases) {
    SpyDetector spy{[&](const Context&, std::string_view text) -> std::optional<std::vector<scanning::Span>> {
      if (text == "abcdefgh") return c.spans;
      return std::nullopt;
    }};
    Sanitizer s = NewWithDetectorForTesting(spy.Func(), {}, keyOf(1));
    RecordResult r = one(s, "notes", "abcdefgh");
    EXPECT_TRUE(r.rejected) << c.why;
    EXPECT_TRUE(r.status.error().Is(scanning::kErrBlocked)) << c.why;
  }
}

TEST(Record, ContextEnds) {
  Context before = Context::Background().WithCancel();
  before.Cancel();
  RecordResult r = Record(newSanitizer(), before, {{"amount", "1"}});
  EXPECT_TRUE(r.rejected);
  EXPECT_TRUE(r.reports.empty());

  // Cancelled while the record is handled: refused at the final clean.
  Context during = Context::Background().WithCancel();
  SpyDetector spy{[&](const Context&, std::string_view) -> std::optional<std::vector<scanning::Span>> {
    during.Cancel();
    return std::vector<scanning::Span>{};
  }};
  Sanitizer s = NewWithDetectorForTesting(spy.Func(), {}, keyOf(1));
  RecordResult r2 = Record(s, during, {{"amount", "1"}});
  EXPECT_TRUE(r2.rejected);
  EXPECT_TRUE(r2.status.error().Is(scanning::kErrBlocked));
  EXPECT_TRUE(r2.canonical.empty());
  EXPECT_EQ(r2.reports.at("amount").action, "kept");
}

TEST(Record, EachTextIsScannedOncePastTheMemo) {
  // Past the memo's limit a kept value that scanned clean is not scanned
  // again by the final scan of its own record; the record as a whole is.
  std::map<std::string, int> scans;
  SpyDetector spy{[&](const Context&, std::string_view text) -> std::optional<std::vector<scanning::Span>> {
    ++scans[std::string(text)];
    return std::nullopt;
  }};
  Sanitizer s = NewWithDetectorForTesting(spy.Func(), {}, keyOf(1));
  for (size_t i = 0; i <= detail::kMaxCleanTexts; ++i) ASSERT_TRUE(one(s, "amount", std::to_string(i)).status);
  scans.clear();
  RecordResult r = Record(s, Context::Background(), {{"amount", "v-late"}, {"note", "also late"}});
  ASSERT_TRUE(r.status);
  EXPECT_EQ(scans, (std::map<std::string, int>{{"v-late", 1}, {"also late", 1}, {r.canonical, 1}}));
}

TEST(Record, RememberedCategoriesAreThoseWorkedOutAnew) {
  // Health columns read the same values by other tables; a sanitiser that
  // has seen them (and remembers their categories) releases each record as
  // one that sees it first.
  const char* columns[] = {"diagnosis", "procedure", "cpt", "icd10", "medication", "glucose_mg_dl", "diagnosis_date"};
  const char* values[] = {"E11.9", "71046", "I15", "metformin 500 mg", "not metformin", "85", "diabetes",
                          "no history of diabetes", "CT scan without contrast", "0001F", "covid"};
  Sanitizer seasoned = newSanitizer();
  uint32_t seed = 9;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };
  for (int i = 0; i < 400; ++i) {
    Values record;
    for (const char* column : columns) {
      if (next() % 3 != 0) record[column] = values[next() % std::size(values)];
    }
    RecordResult got = Record(seasoned, Context::Background(), record);
    RecordResult want = Record(newSanitizer(), Context::Background(), record);
    ASSERT_EQ(got.rejected, want.rejected) << i;
    ASSERT_EQ(got.released, want.released) << i;
    ASSERT_EQ(got.canonical, want.canonical) << i;
  }
}

TEST(CategoryMemoTest, ByPlanAndValueOnly) {
  detail::CategoryMemo memo;
  detail::ColumnPlan a, b;
  EXPECT_EQ(memo.Find(&a, "E11.9"), nullptr);
  memo.Put(&a, "E11.9", "diabetes");
  memo.Put(&b, "E11.9", "[REMOVED:column]");
  ASSERT_NE(memo.Find(&a, "E11.9"), nullptr);
  EXPECT_EQ(*memo.Find(&a, "E11.9"), "diabetes");
  EXPECT_EQ(*memo.Find(&b, "E11.9"), "[REMOVED:column]");
  EXPECT_EQ(memo.Find(&a, "E11.90"), nullptr);
  const std::string tooLong(detail::kMaxCleanTextBytes + 1, 'x');
  memo.Put(&a, tooLong, "x");
  EXPECT_EQ(memo.Find(&a, tooLong), nullptr);
  // A slot holds the last value put there: the others are found anew.
  for (int i = 0; i < 5000; ++i) memo.Put(&a, "v" + std::to_string(i), std::to_string(i));
  int held = 0;
  for (int i = 0; i < 5000; ++i) {
    if (const std::string* g = memo.Find(&a, "v" + std::to_string(i))) {
      ASSERT_EQ(*g, std::to_string(i));
      ++held;
    }
  }
  EXPECT_GT(held, 0);
  EXPECT_LE(held, 1024);
}

TEST(CleanMemoTest, KeepsWhatItTookThroughEveryGrowth) {
  detail::CleanMemo memo;
  EXPECT_FALSE(memo.Contains(""));
  const std::string tooLong(detail::kMaxCleanTextBytes + 1, 'x');
  memo.Insert(tooLong);
  EXPECT_FALSE(memo.Contains(tooLong));
  for (size_t i = 0; i < detail::kMaxCleanTexts + 10; ++i) {
    memo.Insert("t" + std::to_string(i));
    if (i % 997 == 0) memo.Insert("t" + std::to_string(i));  // again: no second copy
  }
  for (size_t i = 0; i < detail::kMaxCleanTexts; ++i) ASSERT_TRUE(memo.Contains("t" + std::to_string(i))) << i;
  for (size_t i = detail::kMaxCleanTexts; i < detail::kMaxCleanTexts + 10; ++i)
    EXPECT_FALSE(memo.Contains("t" + std::to_string(i))) << "past the limit";
  EXPECT_FALSE(memo.Contains("t"));
  EXPECT_FALSE(memo.Contains("u1"));
  detail::CleanMemo copy = memo;
  EXPECT_TRUE(copy.Contains("t42"));
}

TEST(Record, FinalCleanRefusesARecordTooLargeToScan) {
  // Each value scans on its own; the record as a whole exceeds the engine's
  // byte limit.
  std::string half;
  while (half.size() < 600 * 1024) half += "plain words ";
  RecordResult r = Record(newSanitizer(), Context::Background(), {{"a", half}, {"b", half}});
  EXPECT_TRUE(r.rejected);
  EXPECT_TRUE(r.status.error().Is(scanning::kErrBlocked));
  EXPECT_EQ(r.reports.size(), 2u);
}

// The released record's canonical form is mostly written directly; it must
// be the very bytes of the general writer, and fail where that fails.
TEST(CanonicalRecordTest, SameBytesAsTheGeneralWriter) {
  struct Case {
    Values record;
    const char* why;
  };
  const std::vector<Case> cases = {
      {{}, "no columns"},
      {{{"a", "1"}, {"b", std::nullopt}}, "text and null"},
      {{{"", "empty name"}}, "an empty name"},
      {{{"q", "say \"hi\" \\ back\n\t\r\b\f"}}, "short escapes"},
      {{{"c", std::string("nul\0 and \x01\x1f", 11)}}, "other controls as \\u00xx"},
      {{{"h", "<a href=x>&amp;</a>"}}, "<, > and & stay bytes"},
      {{{"u", "line\xe2\x80\xa8sep \x7f caf\xc3\xa9"}}, "U+2028, DEL and accents stay bytes"},
      {{{"\xef\xbc\xa1", "1"}, {"\xf0\x9f\x98\x80", "2"}}, "a name above U+FFFF sorts before U+E000 and up"},
      {{{"a", "bad \xff byte"}}, "invalid UTF-8 in a text"},
      {{{"a\xff", "1"}}, "invalid UTF-8 in a name"},
      {{{"a\xfe", "1"}, {"a\xff", "2"}}, "names equal once replaced: a duplicate"},
      {{{"e", "\xed\xa0\x80"}}, "an encoded surrogate"},
  };
  for (const Case& c : cases) {
    auto general = format::Canonical(c.record);
    std::optional<std::string> direct = detail::CanonicalRecord(c.record);
    ASSERT_EQ(direct.has_value(), general.has_value()) << c.why;
    if (direct) {
      EXPECT_EQ(*direct, *general) << c.why;
    }
  }
}

// Reports merged as the packer merged them before tallies: the strongest
// action wins, findings add up, absent findings add nothing.
void mergeInto(std::map<std::string, AttributeReport>& into, const std::map<std::string, AttributeReport>& reports) {
  for (const auto& [name, r] : reports) {
    AttributeReport& t = into[name];
    if (!t.findings) t.findings.emplace();
    if (std::max(0, ActionRank(r.action)) > std::max(0, ActionRank(t.action))) {
      t.action = r.action;
    } else if (t.action.empty()) {
      t.action = kKept;
    }
    if (r.findings) {
      for (const auto& [kind, n] : *r.findings) (*t.findings)[kind] += n;
    }
  }
}

TEST(ReportTally, HoldsWhatEachRecordsReportsMergeTo) {
  // A detector that finds an e-mail in "mail:" texts and gives an
  // out-of-range span for "BAD", which refuses the record part way.
  scanning::DetectFunc detect = [](const Context&, std::string_view text) -> Result<std::vector<scanning::Span>> {
    if (text.find("BAD") != std::string_view::npos) return std::vector<scanning::Span>{{"email", 0, text.size() + 1, "redact"}};
    size_t at = text.find("mail:");
    if (at == std::string_view::npos || text.front() == '{') return std::vector<scanning::Span>{};
    return std::vector<scanning::Span>{{"email", at, at + 5, "redact"}};
  };
  const ColumnRules rules{{"diagnosis_code", "kept"}};
  const std::vector<Values> records{
      {{"amount", "3"}, {"diagnosis_code", "E11.9"}, {"email", "a@b.c"}, {"notes", "mail: x"}},
      {{"amount", std::nullopt}, {"password", "pw"}, {"zip", "94110"}},
      {{"amount", "4"}, {"notes", "a BAD one"}, {"zip", "10001"}},
      {{"diagnosis_code", std::nullopt}, {"notes", "plain"}, {"phone", "+1 415 555 0100"}},
      {{"amount", "5"}, {"diagnosis_code", "no E11.9"}, {"notes", "mail: y"}},
      {{"amount", "6"}, {"notes", "after"}},
  };
  for (bool released : {false, true}) {
    Sanitizer plain = NewWithDetectorForTesting(detect, rules, keyOf(3));
    Sanitizer tallied = NewWithDetectorForTesting(detect, rules, keyOf(3));
    if (released) {
      plain = ReleasedHeaders(plain);
      tallied = ReleasedHeaders(tallied);
    }
    std::map<std::string, AttributeReport> want;
    ReportTally tally;
    std::vector<ReportTally> parts(2);
    for (size_t i = 0; i < records.size(); ++i) {
      RecordResult a = Record(plain, Context::Background(), records[i]);
      ReportTally before = tally;
      RecordResult b = Record(tallied, Context::Background(), records[i], tally);
      EXPECT_EQ(a.released, b.released) << i;
      EXPECT_EQ(a.canonical, b.canonical) << i;
      EXPECT_EQ(a.rejected, b.rejected) << i;
      if (i == 2) {
        // Cut short by the bad span: the column is not reported, those
        // before it are.
        EXPECT_TRUE(a.rejected);
        EXPECT_FALSE(a.reports.contains("notes"));
        EXPECT_TRUE(a.reports.contains("amount"));
      }
      mergeInto(want, a.reports);
      bool invalidated = false;
      for (const auto& [name, r] : a.reports) invalidated = invalidated || r.health_opt_in == kOptInInvalidated;
      if (invalidated) {
        // Left out of the tally, kept whole in the result.
        EXPECT_EQ(b.reports, a.reports) << i;
        EXPECT_EQ(Reports(tally), Reports(before)) << i;
        Merge(tally, b.reports);
      } else {
        EXPECT_TRUE(b.reports.empty()) << i;
      }
      Merge(parts[i % 2], a.reports);
    }
    std::map<std::string, AttributeReport> got = Reports(tally);
    for (auto& [name, r] : want) r.health_opt_in.clear();
    EXPECT_EQ(got, want) << released;
    // Parts merged in either order give the whole.
    ReportTally whole;
    Merge(whole, parts[1]);
    Merge(whole, parts[0]);
    EXPECT_EQ(Reports(whole), want) << released;
    // The records refused after the revocation report the invalidated
    // column as dropped.
    EXPECT_EQ(want.at("diagnosis_code").action, "dropped");
  }
}

}  // namespace
}  // namespace vemra::sanitize
