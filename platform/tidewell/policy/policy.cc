/*
 * Renders a seller's answers into a fixed text, checks the record against its rules, and signs the
 * record with that text's digest as the subject. AttestationText ties the steps together:
 * SignAttestation hashes its output into text_sha256, and Validate renders it again and compares,
 * so the record cannot drift from the wording. The callback that Register hands to format decodes
 * raw bytes and ends in the same Validate.
 */
#include "platform/tidewell/policy/policy.h"

#include <algorithm>
#include <array>
#include <mutex>

namespace vemra::policy {
namespace {

// Sentence i words code i of RequiredStatements, so the two lists must keep one order. Changing a
// sentence changes the digest, and records signed over the old wording then fail Validate.
constexpr std::array<std::string_view, 7> kSentences = {
    "I hold the rights to license this data.",
    "The people in this data consented or another lawful basis exists for this sale.",
    "This data contains no children's data.",
    "This data contains no government IDs.",
    "This data contains no credentials or secrets.",
    "This data contains no financial account data.",
    "Every health, biometric or geolocation element is disclosed below.",
};

constexpr std::array<std::string_view, 12> kAllowedCategories = {
    "business",       "product_usage",         "marketing",        "ecommerce", "web_analytics", "ai_interactions",
    "consumer_deidentified", "public_aggregate", "health",          "biometric", "geolocation",   "other",
};

bool sensitiveKind(std::string_view s) { return s == "health" || s == "biometric" || s == "geolocation"; }

// Exact length, digits and lowercase only, with letters up to 'z' or up to 'f' for hex; an
// uppercase digest is refused.
bool shaped(std::string_view s, size_t n, bool letters_to_z) {
  if (s.size() != n) return false;
  return std::all_of(s.begin(), s.end(), [&](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= (letters_to_z ? 'z' : 'f'));
  });
}

std::string digest(std::string_view bytes) { return Sha256Hex(bytes); }

Status rightsAttestationValidator(std::string_view raw) {
  Predicate p;
  VEMRA_TRY(format::Decode(raw, &p));
  return Validate(p);
}

}  // namespace

const std::vector<std::string>& RequiredStatements() {
  static const std::vector<std::string> codes = {
      "rights_to_sell",         "consent_or_lawful_basis", "no_children_data",   "no_government_ids",
      "no_credentials_secrets", "no_financial_accounts",   "sensitive_disclosed",
  };
  return codes;
}

std::string AttestationText(const Predicate& p) {
  std::string t = "Fernhollow seller rights attestation (" + p.policy_version + ")\n";
  for (size_t i = 0; i < kSentences.size(); ++i) {
    t += std::to_string(i + 1) + ". " + std::string(kSentences[i]) + "\n";
  }
  t += "Category: " + p.category + "\nSensitive: ";
  for (size_t i = 0; i < p.sensitive.size(); ++i) t += (i ? ", " : "") + p.sensitive[i];
  t += "\n";
  // Any value but "exclusive" gets the second wording; Validate is what refuses unknown values.
  t += p.exclusivity == "exclusive" ? "Exclusive: delisted after the first sale\n"
                                    : "Non-exclusive: may be sold to several buyers; a buyer may bid for exclusivity\n";
  t += std::string("Brokerage requested: ") + (p.brokerage_requested ? "true" : "false") + "\n";
  return t;
}

Status Validate(const Predicate& p) {
  bool ok = shaped(p.upload_id, 26, true) && shaped(p.catalog_sha256, 64, false) &&
            p.policy_version == kPolicyVersion &&
            std::find(kAllowedCategories.begin(), kAllowedCategories.end(), p.category) != kAllowedCategories.end() &&
            p.attested_at >= 0 && p.statements == RequiredStatements() && shaped(p.text_sha256, 64, false) &&
            (p.exclusivity == "non_exclusive" || p.exclusivity == "exclusive");
  // Strict order also refuses repeats: {"health", "health"} fails at i = 1 because equal strings
  // are not less.
  for (size_t i = 0; ok && i < p.sensitive.size(); ++i) {
    ok = sensitiveKind(p.sensitive[i]) && (i == 0 || p.sensitive[i - 1] < p.sensitive[i]);
  }
  if (ok && sensitiveKind(p.category)) {
    ok = std::find(p.sensitive.begin(), p.sensitive.end(), p.category) != p.sensitive.end();
  }
  // The text is rendered and hashed only once the cheaper rules have passed.
  if (!ok || digest(AttestationText(p)) != p.text_sha256) return Fail(kErrInvalid);
  return Ok();
}

Status Register() {
  static std::once_flag once;
  static Status kept = Ok();
  // The first result is kept even when it is an error, so a failed registration is not tried
  // again.
  std::call_once(once, [] { kept = format::RegisterExtensionPredicate(kPredicateType, kSubjectName,
                                                                     rightsAttestationValidator); });
  return kept;
}

Result<Attestation> SignAttestation(std::string_view signing_key, const Predicate& predicate) {
  VEMRA_TRY(Register());
  Attestation a;
  a.text = AttestationText(predicate);
  // The text does not include text_sha256, so whatever the caller left there has no effect.
  Predicate signed_copy = predicate;
  signed_copy.text_sha256 = digest(a.text);
  VEMRA_ASSIGN(a.envelope,
               format::SignStatement(signing_key, kSubjectName, signed_copy.text_sha256, kPredicateType, signed_copy));
  return a;
}

}  // namespace vemra::policy
