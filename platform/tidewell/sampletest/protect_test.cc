/*
 * Tests pseudonyms, column rules, counters and the single-text scan against an engine with the
 * default policy. A shared fixture derives the pseudonym key and the scanner session from one
 * fixed secret, so expected pseudonyms can be computed with the same key instead of being written
 * out. Classifiers are replaced by small lambdas where a test needs a certain answer. The last
 * test joins selection with protection and compares complete results under shuffled input.
 */
#include <gtest/gtest.h>

#include <random>

#include <re2/re2.h>

#include "platform/tidewell/sampletest/internal.h"

namespace vemra::sampletest::detail {
namespace {

// Holds the key, engine and session the tests share. Members are initialised in the order they are
// declared, so secret_ has to stay ahead of key_ and session_, which are derived from it.
class ProtectTest : public ::testing::Test {
 protected:
  ProtectTest()
      : secret_(std::string(32, 's')),
        key_(derive(secret_, kPseudonymLabel).span()),
        engine_(scanning::New(scanning::DefaultPolicy()).value()),
        session_(scanning::NewSession(derive(secret_, kScannerSessionLabel).span()).value()) {}

  // The sanitiser's classifier decides the action; these tests name it.
  Protection protection(ColumnClassifier classify = classifyColumn()) const {
    // The null last field leaves sanitizeName unset, and protectValues then falls back to
    // sanitize::SanitizeName.
    return Protection{key_, engine_, session_, std::move(classify), nullptr};
  }

  std::string secret_;
  HmacSha256Key key_;
  scanning::Engine engine_;
  scanning::Session session_;
};

TEST_F(ProtectTest, PseudonymIsKeyedAndStable) {
  const std::string p = pseudonym(key_, "email", "ann@example.com");
  EXPECT_TRUE(RE2::FullMatch(p, R"(\[email_[0-9a-f]{32}\])")) << p;
  EXPECT_EQ(pseudonym(key_, "email", "ann@example.com"), p) << "same key, kind and value";
  // Derived a second time from the same secret, to show that the pseudonym depends on the secret
  // and not on one key object.
  HmacSha256Key again(derive(secret_, kPseudonymLabel).span());
  EXPECT_EQ(pseudonym(again, "email", "ann@example.com"), p) << "another build with the same secret";
  HmacSha256Key other(derive(std::string(32, 't'), kPseudonymLabel).span());
  EXPECT_NE(pseudonym(other, "email", "ann@example.com"), p) << "another secret";
  // "[person_" is 8 characters long and "[email_" 7, so both cuts start at the first digit.
  // Without them the differing prefixes alone would satisfy the check.
  EXPECT_NE(pseudonym(key_, "person", "ann@example.com").substr(8), p.substr(7)) << "the kind is keyed in";
}

TEST_F(ProtectTest, PseudonymKinds) {
  // Gives every column the same answer, so the kind in each row comes from the column name alone.
  auto pseudonymized = [](std::string_view) -> std::string_view { return "pseudonymized"; };
  struct Case {
    const char* column;
    const char* kind;
    const char* why;
  } cases[] = {
      {"contact_email", "email", "contains email"},  {"mobile_number", "phone", "mobile"},
      {"client_ip", "ip_address", "ends in _ip"},    {"ip", "ip_address", "equal to ip"},
      {"ip_address", "ip_address", "ip_address"},    {"home_address", "address", "contains address"},
      {"street", "address", "equal to street"},      {"first_name", "person", "contains name"},
      {"account_ref", "identifier", "anything else"}, {"email.ref", "identifier", "only the last segment counts"},
      {"user.Email", "email", "lower-cased last segment"},
  };
  // Some rows hang on precedence: ip_address contains "address" and still has to come out as
  // ip_address, and email.ref must not be read as email.
  for (const Case& c : cases) {
    ColumnAction a = columnPolicy(c.column, pseudonymized);
    EXPECT_EQ(a.action, "pseudonym") << c.why;
    EXPECT_EQ(a.kind, c.kind) << c.column << ": " << c.why;
  }
}

TEST_F(ProtectTest, ColumnRulesAndCounters) {
  // Columns missing here get an empty answer from the lambda below, and those values go on to the
  // contract check.
  const std::map<std::string, std::string_view> answers{
      {"email", "pseudonymized"}, {"blank_email", "pseudonymized"}, {"password", "dropped"},
      {"zip", "redacted"},        {"odd", "kept-ish"},
  };
  auto classify = [&](std::string_view c) -> std::string_view {
    auto it = answers.find(std::string(c));
    return it == answers.end() ? std::string_view() : it->second;
  };
  Protection p = protection(classify);
  // Changes one name only. Since "attr_1" differs from "bad name", the column is removed before
  // its policy is asked.
  p.sanitizeName = [](std::string_view n) { return n == "bad name" ? std::string("attr_1") : std::string(n); };
  ProtectCounts counts;
  // Twelve values go in: four come out, seven are removed, each under its own counter, and the
  // blank email is simply absent.
  const std::map<std::string, std::string> values{
      {"email", "ann@example.com"},  // pseudonym
      {"blank_email", "  "},         // pseudonym column, blank: absent, not counted
      {"password", "hunter2"},       // removed, restricted
      {"zip", "12345"},              // removed, quasi-identifier (not a health column)
      {"odd", "x"},                  // an answer the policy does not know
      {"bad name", "x"},             // the name check comes first
      {"free_text", "hello"},        // no contract
      {"plan", "pro plan"},          // a blank inside a category
      {"seat_band", "10-20"},        // kept as it is
      {"amount_cents", " 1200 "},    // normalised
      {"id", "  r-17 "},             // record id over the trimmed value
      {"source", "10.1.2.3"},        // the engine finds an IP address
  };
  auto out = protectValues(Context::Background(), p, values, counts);
  ASSERT_TRUE(out) << out.error().text();
  const std::map<std::string, std::string> want{
      {"amount_cents", "1200"},
      {"email", pseudonym(key_, "email", "ann@example.com")},
      {"id", pseudonym(key_, "record", "r-17")},
      {"seat_band", "10-20"},
  };
  EXPECT_EQ(*out, want);
  const std::map<std::string, int64_t> redactions{{"field:email", 1}, {"field:record", 1}};
  const std::map<std::string, int64_t> removed{
      {"column:quasi_identifier", 1}, {"column:restricted", 1},     {"column:uncontracted", 1},
      {"column:unknown_action", 1},   {"column:unsafe_name", 1},    {"value:out_of_contract", 1},
      {"value:scanner_finding", 1},
  };
  EXPECT_EQ(counts.redactions_by_kind, redactions);
  EXPECT_EQ(counts.values_removed_by_kind, removed);
}

// The answer "redacted" leads to generalising for health columns, while zip in the test above is
// removed under the same answer. E11.9 falls within E08-E13; "not a code" cannot be generalised
// and is counted as removed.
TEST_F(ProtectTest, HealthColumnsAreGeneralised) {
  auto redacted = [](std::string_view) -> std::string_view { return "redacted"; };
  ProtectCounts counts;
  auto out = protectValues(Context::Background(), protection(redacted),
                           {{"icd_code", "E11.9"}, {"diagnosis_code", "not a code"}}, counts);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, (std::map<std::string, std::string>{{"icd_code", "E08-E13 Diabetes mellitus"}}));
  EXPECT_EQ(counts.redactions_by_kind, (std::map<std::string, int64_t>{{"field:health", 1}}));
  EXPECT_EQ(counts.values_removed_by_kind, (std::map<std::string, int64_t>{{"column:health", 1}}));
}

// Covers the outcomes of protect one by one: blank, unchanged, redacted and blocked.
TEST_F(ProtectTest, ScanOneText) {
  const Context ctx = Context::Background();
  auto blank = protect(ctx, engine_, session_, "  ");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->text, "  ");
  EXPECT_FALSE(changed(*blank, "  "));

  // The characters <, > and & must survive the trip into the JSON body and back, or ordinary text
  // would be reported as changed.
  auto clean = protect(ctx, engine_, session_, "quarterly <sales> & more");
  ASSERT_TRUE(clean);
  EXPECT_EQ(clean->text, "quarterly <sales> & more");
  EXPECT_FALSE(changed(*clean, "quarterly <sales> & more"));

  auto mail = protect(ctx, engine_, session_, "write to bob@example.com");
  ASSERT_TRUE(mail);
  EXPECT_FALSE(mail->blocked);
  EXPECT_EQ(mail->kinds, std::vector<std::string>{"email"});
  // Checks only that the address is gone, which leaves the wording of the replacement open.
  EXPECT_EQ(mail->text.find("bob@example.com"), std::string::npos);
  EXPECT_TRUE(changed(*mail, "write to bob@example.com"));

  // A default-constructed session stands for the inactive case. The call must still succeed, with
  // the refusal carried in the blocked flag.
  auto refused = protect(ctx, engine_, scanning::Session(), "hello");
  ASSERT_TRUE(refused) << "an inactive session blocks, it does not fail";
  EXPECT_TRUE(refused->blocked);
  EXPECT_TRUE(refused->text.empty());
}

// Selection and protection together, over the same records handed over in
// another order: the same seed gives the same protected subset.
TEST_F(ProtectTest, SameSeedSameProtectedSubsetWhateverTheOrder) {
  // Selects and protects in one go and returns the counters with the values, so a difference in
  // either shows up in the comparison.
  auto build = [&](const std::vector<std::pair<std::string, std::vector<record>>>& files) {
    std::map<std::string, std::vector<record>> sources;
    // The map sorts the paths again, so the order of files is levelled out here; the order of
    // records inside a file does reach stratified.
    for (const auto& [path, recs] : files) sources.emplace(path, recs);
    std::vector<std::map<std::string, std::string>> out;
    ProtectCounts counts;
    for (const record& r : stratified(sources, 7, 42, std::nullopt)) {
      out.push_back(protectValues(Context::Background(), protection(), r.values, counts).value());
    }
    return std::pair(out, counts);
  };
  std::vector<std::pair<std::string, std::vector<record>>> files;
  for (const char* f : {"b.csv", "a.csv", "c.csv"}) {
    std::vector<record> recs;
    for (int i = 0; i < 6; ++i) {
      // Email and id contain both file and index, such as "a.csv-0", so all 18 records differ and
      // a different pick cannot go unnoticed.
      recs.push_back({f, i, {{"email", Format("u%d@%s.example", i, f)}, {"plan", i % 2 ? "pro" : "basic"},
                             {"id", Format("%s-%d", f, i)}}, "", ""});
    }
    files.emplace_back(f, recs);
  }
  // Taken before any shuffle, as the reference for every round.
  auto want = build(files);
  // A fixed seed repeats the same shuffles with a given library, so a failing round can be
  // reproduced. Each round shuffles the result of the one before.
  std::mt19937 gen(9);
  for (int round = 0; round < 5; ++round) {
    std::shuffle(files.begin(), files.end(), gen);
    for (auto& [path, recs] : files) std::shuffle(recs.begin(), recs.end(), gen);
    EXPECT_EQ(build(files), want) << "round " << round;
  }
}

}  // namespace
}  // namespace vemra::sampletest::detail
