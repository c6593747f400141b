/*
 * Judges whether a risk plan can stand and which treatment a column gets. validateRiskPlan checks
 * the plan's shape first, then asks columnPolicy and the contract table about each utility column,
 * returning the first failure. columnPolicy turns the classifier's one-word answer into an action
 * and a kind. Refusals share one error code and differ only in their detail text.
 */
#include <set>

#include "platform/tidewell/sampletest/internal.h"
#include "platform/tidewell/sanitize/sanitize.h"

namespace vemra::sampletest::detail {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only ASCII letters change, so the result does not depend on the locale and UTF-8 bytes stay
    // intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The pseudonym kind of a column by the last segment of its name.
std::string pseudonymKind(std::string_view column) {
  std::string name = lower(column);
  // Only the last segment counts: "user_email.ref" becomes "ref" and ends as "identifier".
  if (size_t dot = name.rfind('.'); dot != std::string::npos) name = name.substr(dot + 1);
  auto has = [&](std::string_view part) { return name.find(part) != std::string::npos; };
  // The order of tests decides: "email_address" is an email, and "ip_address" must be caught
  // before the general address test.
  if (has("email")) return "email";
  if (has("phone") || has("mobile")) return "phone";
  if (name == "ip" || name.ends_with("_ip") || name == "ip_address") return "ip_address";
  if (has("address") || name == "street") return "address";
  if (has("name")) return "person";
  return "identifier";
}

}  // namespace

Error disclosureRefused(std::string_view detail) {
  return Error(deid::kErrDisclosureRefused, std::string(deid::kErrDisclosureRefused.text) + ": " + std::string(detail));
}

ColumnClassifier classifyColumn() {
  return [](std::string_view column) { return sanitize::Classify(column); };
}

ColumnAction columnPolicy(std::string_view column, const ColumnClassifier& classify) {
  std::string_view answer = classify(column);
  // No rule for the column gives an empty action, which validateRiskPlan requires of utility
  // columns.
  if (answer.empty()) return {};
  if (answer == "dropped") return {"remove", "restricted"};
  if (answer == "redacted") {
    return sanitize::HealthColumn(column) ? ColumnAction{"generalize", "health"}
                                          : ColumnAction{"remove", "quasi_identifier"};
  }
  if (answer == "pseudonymized") return {"pseudonym", pseudonymKind(column)};
  // An answer not known here leads to removal, so a new classifier word cannot let a column
  // through.
  return {"remove", "unknown_action"};
}

Status validateRiskPlan(const std::optional<RiskPlan>& plan, const ColumnClassifier& classify) {
  if (!plan || plan->SubjectKeys.empty()) return Fail(disclosureRefused("an explicit subject key and QI/PHI plan is required"));
  // Shared by all cohorts, so a source may stand in one cohort only, and once.
  std::set<std::string> sources;
  for (const std::vector<std::string>& cohort : plan->Cohorts) {
    if (cohort.size() < 2) return Fail(disclosureRefused("a cohort needs multiple declared sources"));
    for (const std::string& source : cohort) {
      auto key = plan->SubjectKeys.find(source);
      if (TrimSpace(source).empty() || key == plan->SubjectKeys.end() || key->second.empty() ||
          !sources.insert(source).second) {
        return Fail(disclosureRefused("invalid or repeated cohort source"));
      }
    }
  }
  // Shared by the four lists, so a column has exactly one role.
  std::set<std::string> columns;
  for (const std::vector<std::string>* list : {&plan->QI, &plan->PHI, &plan->Public, &plan->Drop}) {
    for (const std::string& name : *list) {
      if (TrimSpace(name).empty() || !ValidUtf8(name) || !columns.insert(name).second) {
        return Fail(disclosureRefused("invalid or repeated risk column"));
      }
    }
  }
  for (const std::string& name : plan->Public) {
    std::optional<std::string_view> contract = contractOf(name);
    // Both sides must agree: the classifier has no rule for the column, and a contract other than
    // record_id exists.
    if (!columnPolicy(name, classify).action.empty() || !contract || *contract == "record_id") {
      return Fail(disclosureRefused(Format("utility column %s lacks a non-identifying contract", Quote(name).c_str())));
    }
  }
  return Ok();
}

}  // namespace vemra::sampletest::detail
