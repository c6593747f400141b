/*
 * Checks the plan validation and the column policy through tables. The refusal table breaks a
 * valid plan in one way per case and compares the full error text, so a case that trips an earlier
 * rule than intended fails. The policy tests use classifiers with a fixed answer, which separates
 * the mapping from the real sanitiser's rules; a few checks use the default classifier as well.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/tidewell/sampletest/internal.h"

namespace vemra::sampletest::detail {
namespace {

// A plan that passes every rule. The third source has an empty subject column on purpose: that is
// allowed in SubjectKeys and refused only once a cohort names it.
RiskPlan Plan() {
  RiskPlan p;
  p.SubjectKeys = {{"crm/a.csv", "id"}, {"crm/b.csv", "id"}, {"crm/c.csv", ""}};
  p.Cohorts = {{"crm/a.csv", "crm/b.csv"}};
  p.QI = {"city"};
  p.PHI = {"diagnosis"};
  p.Public = {"plan", "seat_band"};
  p.Drop = {"notes"};
  return p;
}

TEST(RiskPlanCheck, Refusals) {
  const std::string w = "deid: released-view disclosure risk refused: ";
  struct Case {
    std::function<void(RiskPlan&)> change;
    std::string text;
    const char* why;
  } cases[] = {
      {[](RiskPlan& p) { p.SubjectKeys.clear(); }, w + "an explicit subject key and QI/PHI plan is required",
       "no subject keys"},
      {[](RiskPlan& p) { p.Cohorts = {{"crm/a.csv"}}; }, w + "a cohort needs multiple declared sources",
       "a cohort of one source"},
      {[](RiskPlan& p) { p.Cohorts = {{"crm/a.csv", "crm/c.csv"}}; }, w + "invalid or repeated cohort source",
       "a cohort source whose subject column is empty"},
      {[](RiskPlan& p) { p.Cohorts = {{"crm/a.csv", "crm/x.csv"}}; }, w + "invalid or repeated cohort source",
       "a cohort source without a subject key"},
      {[](RiskPlan& p) { p.Cohorts = {{"crm/a.csv", "crm/b.csv"}, {"crm/b.csv", "crm/a.csv"}}; },
       w + "invalid or repeated cohort source", "a source in two cohorts"},
      {[](RiskPlan& p) { p.Cohorts = {{" ", "crm/a.csv"}}; }, w + "invalid or repeated cohort source",
       "a blank source"},
      {[](RiskPlan& p) { p.Drop.push_back("city"); }, w + "invalid or repeated risk column",
       "the same column in QI and Drop"},
      {[](RiskPlan& p) { p.QI.push_back("  "); }, w + "invalid or repeated risk column", "blanks only"},
      {[](RiskPlan& p) { p.PHI.push_back("\xff"); }, w + "invalid or repeated risk column", "invalid UTF-8"},
      {[](RiskPlan& p) { p.Public = {"id"}; }, w + "utility column \"id\" lacks a non-identifying contract",
       "record_id is identifying"},
      {[](RiskPlan& p) { p.Public = {"city"}; p.QI.clear(); },
       w + "utility column \"city\" lacks a non-identifying contract", "no contract"},
      {[](RiskPlan& p) { p.Public = {"email"}; }, w + "utility column \"email\" lacks a non-identifying contract",
       "pseudonymised by the sanitiser"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh plan, so changes do not add up.
    RiskPlan p = Plan();
    c.change(p);
    Status s = validateRiskPlan(p);
    ASSERT_FALSE(s.has_value()) << c.why;
    EXPECT_TRUE(s.error().Is(deid::kErrDisclosureRefused)) << c.why;
    // Reply code 7 is the place of the disclosure refusal in the builder's fixed error list, so a
    // reordering of that list fails here.
    EXPECT_EQ(localErrorCode(s.error()), 7) << c.why;
    EXPECT_EQ(s.error().text(), c.text) << c.why;
  }
  // An absent plan gives the same text as one without subject keys.
  Status absent = validateRiskPlan(std::nullopt);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().text(), w + "an explicit subject key and QI/PHI plan is required");
  EXPECT_TRUE(validateRiskPlan(Plan()).has_value()) << "Public plan and seat_band pass";

  // A column the table names but the sanitiser removes is refused too.
  auto removesPlan = [](std::string_view c) -> std::string_view { return c == "plan" ? "dropped" : ""; };
  // The same plan passed just above with the default classifier, so the refusal comes from the
  // injected answer alone.
  Status removed = validateRiskPlan(Plan(), removesPlan);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().text(), w + "utility column \"plan\" lacks a non-identifying contract");
}

TEST(ColumnPolicy, Kinds) {
  // A constant answer leaves the kind to the column's name alone.
  auto pseudo = [](std::string_view) -> std::string_view { return "pseudonymized"; };
  struct Case {
    const char* column;
    const char* kind;
  } cases[] = {
      {"contact_email", "email"}, {"mobile_number", "phone"}, {"client_ip", "ip_address"}, {"ip", "ip_address"},
      {"ip_address", "ip_address"}, {"home_address", "address"}, {"street", "address"}, {"first_name", "person"},
      {"account_ref", "identifier"}, {"user_email.ref", "identifier"},
  };
  for (const Case& c : cases) {
    ColumnAction a = columnPolicy(c.column, pseudo);
    EXPECT_EQ(a.action, "pseudonym") << c.column;
    EXPECT_EQ(a.kind, c.kind) << c.column;
  }
  // The returned lambda keeps a view, not a copy, of its argument; the string literals passed here
  // live for the whole program.
  auto answer = [](std::string_view a) { return [a](std::string_view) { return a; }; };
  EXPECT_EQ(columnPolicy("x", answer("dropped")).kind, "restricted");
  // This check and the next give the same answer for different columns: the health test alone
  // turns removal into generalisation.
  EXPECT_EQ(columnPolicy("zip", answer("redacted")).kind, "quasi_identifier");
  EXPECT_EQ(columnPolicy("diagnosis", answer("redacted")).action, "generalize");
  EXPECT_EQ(columnPolicy("x", answer("weird")).kind, "unknown_action");
  // Without a classifier argument the default is asked, so these two checks depend on the
  // sanitiser's own rules.
  EXPECT_EQ(columnPolicy("plan").action, "") << "the sanitiser has no rule for plan";
  EXPECT_EQ(columnPolicy("email").action, "pseudonym");
}

}  // namespace
}  // namespace vemra::sampletest::detail
