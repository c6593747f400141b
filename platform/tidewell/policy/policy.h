// policy: the seller's rights attestation.
//
// Before an upload with rights attested, the seller's answers are rendered
// as a short text and signed, with the same answers as data, as one
// statement whose subject is that text:
//
//   Predicate p{.upload_id = id, .catalog_sha256 = digest,
//               .policy_version = std::string(kPolicyVersion), .category = "marketing",
//               .exclusivity = "non_exclusive", .statements = RequiredStatements(),
//               .attested_at = now};
//   VEMRA_ASSIGN(Attestation a, SignAttestation(sign_priv, p));
//   // a.envelope and a.text go to the marketplace.
//
// The predicate type is an extension of format's registry, registered once
// per process on first use (Register), so format::VerifyStatement judges it
// afterwards. Every refusal of a predicate is the one error kErrInvalid.
#ifndef VEMRA_PLATFORM_TIDEWELL_POLICY_POLICY_H_
#define VEMRA_PLATFORM_TIDEWELL_POLICY_POLICY_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "base/json/json.h"
#include "platform/tidewell/format/format.h"

namespace vemra::policy {

inline constexpr ErrorCode kErrInvalid{"policy: invalid rights attestation"};

// "https://" + the marketplace domain + "/tidewell/policy/rights-attestation/v1".
inline constexpr std::string_view kPredicateType = format::kPredicateType<"policy/rights-attestation">;
inline constexpr std::string_view kSubjectName = "attestation.txt";
inline constexpr std::string_view kPolicyVersion = "vemra-qx-policy-v1";

// The rights attestation. Rules (validated on signing and verifying):
// upload_id 26 of [0-9a-z]; catalog_sha256 and text_sha256 64 lowercase hex;
// policy_version kPolicyVersion; category an allowed one (business,
// product_usage, marketing, ecommerce, web_analytics, ai_interactions,
// consumer_deidentified, public_aggregate, health, biometric, geolocation,
// other); sensitive entries of health/biometric/geolocation strictly
// ascending, holding the category when it is one of those three;
// exclusivity "exclusive" or "non_exclusive"; statements exactly
// RequiredStatements(); attested_at >= 0; text_sha256 the SHA-256 of
// AttestationText of this record.
struct Predicate {
  std::string upload_id;
  std::string catalog_sha256;
  std::string policy_version;
  std::string category;
  std::vector<std::string> sensitive;
  std::string exclusivity;
  bool brokerage_requested = false;
  std::vector<std::string> statements;
  std::string text_sha256;
  int64_t attested_at = 0;
};
VEMRA_JSON_FIELDS(Predicate, VEMRA_F(upload_id), VEMRA_F(catalog_sha256), VEMRA_F(policy_version),
                  VEMRA_F(category), VEMRA_F(sensitive), VEMRA_F(exclusivity), VEMRA_F(brokerage_requested),
                  VEMRA_F(statements), VEMRA_F(text_sha256), VEMRA_F(attested_at))

// The seven statement codes, in their order; the caller copies them into
// Predicate::statements.
const std::vector<std::string>& RequiredStatements();

// The human-readable text of the record: a title with the policy version,
// the seven numbered sentences, category, sensitive entries, exclusivity and
// brokerage lines, each ended by "\n". Upload id, catalog digest, codes and
// time are not part of it. Never fails.
std::string AttestationText(const Predicate& predicate);

// kErrInvalid unless every rule above holds.
Status Validate(const Predicate& predicate);

// Registers the predicate type with format's registry the first time it is
// called in the process and returns that registration's result on this and
// every later call; concurrent first calls wait for the one registration.
Status Register();

struct Attestation {
  std::string envelope;  // canonical DSSE envelope
  std::string text;      // the attestation text, its subject
};

// Registers the type (its error returned as it is), renders the text, signs
// a copy of `predicate` whose text_sha256 is the text's digest (the caller's
// record is untouched) with the 64-byte Ed25519 signing key. A rule broken:
// kErrInvalid; key faults: format's signing errors.
Result<Attestation> SignAttestation(std::string_view signing_key, const Predicate& predicate);

}  // namespace vemra::policy

#endif  // VEMRA_PLATFORM_TIDEWELL_POLICY_POLICY_H_
