// The rules of the four built-in predicates.
#include <set>

#include "platform/tidewell/format/format.h"
#include "platform/tidewell/format/shapes.h"

namespace vemra::format {
namespace {

using detail::hashes;
using detail::isID26;

constexpr ErrorCode kErrCatalogPredicate{"tidewell: invalid catalog predicate"};
constexpr ErrorCode kErrCommitment{"tidewell: invalid commitment"};
constexpr ErrorCode kErrDatasetCommitment{"tidewell: invalid dataset commitment"};
constexpr ErrorCode kErrSeal{"tidewell: invalid seal"};
constexpr ErrorCode kErrSanitizer{"tidewell: invalid sanitizer"};
constexpr ErrorCode kErrConsent{"tidewell: invalid consent"};
constexpr ErrorCode kErrConsentScope{"tidewell: invalid consent scope"};
constexpr ErrorCode kErrKeyRelease{"tidewell: invalid key release"};
constexpr ErrorCode kErrVerification{"tidewell: invalid verification"};
constexpr ErrorCode kErrVerificationChecks{"tidewell: invalid verification checks"};
constexpr ErrorCode kErrVerificationResult{"tidewell: invalid verification result"};

}  // namespace

// Looks only at the number of datasets, and exactly kMaxCommitmentDatasets passes. An empty list
// also passes here; Validate refuses it.
Status VemraDecodeCaps(const CatalogPredicate& p) {
  if (p.commitment.datasets.size() > kMaxCommitmentDatasets) return Fail(kErrInvalidCommitmentDatasetCount);
  return Ok();
}

// Checks go from the outer fields to the commitment, seal and sanitizer, and the first failure
// picks the error, so a predicate with two faults reports one.
Status Validate(const CatalogPredicate& p) {
  if (!isID26(p.upload_id) ||
      !hashes({p.seller_sign_key, p.seller_wrap_key, p.catalog_sha256, p.samples_sha256, p.consent_sha256}) ||
      p.created_at < 0) {
    return Fail(kErrCatalogPredicate);
  }
  const Commitment& c = p.commitment;
  if (c.scheme != kMerkleScheme || !IsHexDigest(c.top_root) || c.datasets.empty() ||
      c.datasets.size() > kMaxCommitmentDatasets) {
    return Fail(kErrCommitment);
  }
  // IDs must rise strictly, which refuses duplicates as well as a wrong order: for X < Y, the list
  // X, Y, Y fails at the third entry. The empty start value lets a first non-empty ID pass the
  // comparison.
  std::string_view previous;
  for (const DatasetCommitment& d : c.datasets) {
    if (!detail::isDatasetID(d.dataset_id) || d.dataset_id <= previous || d.count < 1 || !IsHexDigest(d.root)) {
      return Fail(kErrDatasetCommitment);
    }
    previous = d.dataset_id;
  }
  const Seal& s = p.seal;
  if (s.scheme != kSealScheme || !hashes({s.ciphertext_sha256, s.key_commit}) || s.ciphertext_size < 1) {
    return Fail(kErrSeal);
  }
  const Sanitizer& z = p.sanitizer;
  if (z.detector_version.empty() || z.policy_version.empty() || !IsHexDigest(z.ruleset_sha256)) {
    return Fail(kErrSanitizer);
  }
  return Ok();
}

Status Validate(const ConsentPredicate& p) {
  if (!isID26(p.upload_id) || p.purpose != kConsentPurpose || !IsHexDigest(p.text_sha256) || p.accepted_at < 0 ||
      p.scope.size() != 3) {
    return Fail(kErrConsent);
  }
  // Three entries, all distinct and all from a list of three names, mean the scope holds each name
  // exactly once; the order is free. The views point into p.scope, which outlives the set.
  std::set<std::string_view> seen;
  for (const std::string& entry : p.scope) {
    if (!detail::oneOf(entry, {"catalog", "samples", "ciphertext"}) || !seen.insert(entry).second) {
      return Fail(kErrConsentScope);
    }
  }
  return Ok();
}

// Only the form of each value is checked here; the hashes and IDs are not compared with those of
// another record.
Status Validate(const KeyReleasePredicate& p) {
  if (!isID26(p.deal_id) || !isID26(p.upload_id) ||
      !hashes({p.ciphertext_sha256, p.key_commit, p.buyer_wrap_key, p.wrapped_sha256}) || p.released_at < 0) {
    return Fail(kErrKeyRelease);
  }
  return Ok();
}

Status Validate(const VerificationPredicate& p) {
  if (!isID26(p.deal_id) || !isID26(p.upload_id) || !detail::oneOf(p.result, {"verified", "failed"}) ||
      !IsHexDigest(p.computed_top_root) || p.verified_at < 0 || p.checks.empty()) {
    return Fail(kErrVerification);
  }
  // Check ids must be unique, so one check cannot appear twice with different statuses.
  std::set<std::string_view> seen;
  bool any_failed = false;
  for (const Check& c : p.checks) {
    if (c.id.empty() || !seen.insert(c.id).second || !detail::oneOf(c.status, {"pass", "fail"})) {
      return Fail(kErrVerificationChecks);
    }
    any_failed = any_failed || c.status == "fail";
  }
  // The rule runs one way: a single failed check rules out "verified", but "failed" is accepted
  // whatever the statuses are.
  if (p.result == "verified" && any_failed) return Fail(kErrVerificationResult);
  return Ok();
}

}  // namespace vemra::format
