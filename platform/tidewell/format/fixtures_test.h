// Test-only: valid records of the catalog and the four built-in predicates,
// for the rule and statement tests to break one field at a time.
#ifndef VEMRA_PLATFORM_TIDEWELL_FORMAT_FIXTURES_TEST_H_
#define VEMRA_PLATFORM_TIDEWELL_FORMAT_FIXTURES_TEST_H_

#include <string>

#include "platform/tidewell/format/format.h"

namespace vemra::format::testing {

// Distinct 64-digit hex digests.
inline std::string Hex64(char c) { return std::string(64, c); }

// The two ids have the same length and differ only in their last two characters, so both have the
// same form and a mix-up still shows.
inline constexpr std::string_view kUploadID = "01hzy3k9w2m4n6p8q0r2s4t6v8";
inline constexpr std::string_view kDealID = "01hzy3k9w2m4n6p8q0r2s4t6dd";

// Returns a new catalog on each call, so a test can change its copy without touching another's.
inline Catalog ValidCatalog() {
  Catalog c;
  c.schema = std::string(kCatalogSchema);
  c.upload_id = std::string(kUploadID);
  c.created_at = 1700000000;
  // The numbers agree with each other: three files seen are two cataloged and one skipped as
  // oversized.
  c.source = SourceSummary{.files_seen = 3, .files_cataloged = 2, .bytes_seen = 4096,
                           .skipped = std::vector<Skipped>{{"oversized", 1}}};
  Dataset d;
  d.dataset_id = "customers-1";
  d.title = "customers";
  d.format = "csv";
  d.file_count = 2;
  d.record_count = 10;
  d.completeness_bp = 9000;
  d.validity_bp = 8000;
  d.duplicate_bp = 500;
  d.quality_bp = 8800;
  // Repeats the finding of the email attribute below, with the same count of 4.
  d.findings = std::vector<Finding>{{"email", 4}};
  d.attributes = {
      Attribute{.name = "email", .type = "string", .present_bp = 10000, .distinct_estimate = 9, .validity_bp = 9000,
                .min_len = 5, .max_len = 30, .findings = std::vector<Finding>{{"email", 4}}, .action = "pseudonymized"},
      Attribute{.name = "age", .type = "int", .present_bp = 8000, .distinct_estimate = 7, .validity_bp = 10000,
                .min_len = 1, .max_len = 2, .findings = std::nullopt, .action = "kept"},
  };
  // Must follow the length of the list above; a test that adds or drops an attribute changes both
  // unless the mismatch is its point.
  d.attribute_count = 2;
  d.sample_count = 5;
  c.datasets.push_back(d);
  // Copied once d is complete, so it inherits the attributes and counts. d is already stored by
  // value, and the edits below do not reach it.
  Dataset e = d;
  e.dataset_id = "orders";
  e.format = "jsonl";
  // An empty list, where the age attribute has no list at all, so the catalog holds both forms.
  e.findings = std::vector<Finding>{};
  c.datasets.push_back(e);
  c.limits.assign(std::begin(kCatalogLimits), std::end(kCatalogLimits));
  return c;
}

// Every digest uses a different digit, so two swapped fields cannot compare equal by chance.
inline CatalogPredicate ValidCatalogPredicate() {
  CatalogPredicate p;
  p.upload_id = std::string(kUploadID);
  p.seller_sign_key = Hex64('1');
  p.seller_wrap_key = Hex64('2');
  p.catalog_sha256 = Hex64('3');
  p.samples_sha256 = Hex64('4');
  p.consent_sha256 = Hex64('5');
  // The dataset ids are those of ValidCatalog in the same order, and the top root is the one that
  // ValidVerificationPredicate reports as computed.
  p.commitment = Commitment{.scheme = std::string(kMerkleScheme), .top_root = Hex64('6'),
                            .datasets = {{"customers-1", 10, Hex64('7')}, {"orders", 3, Hex64('8')}}};
  p.seal = Seal{.scheme = std::string(kSealScheme), .ciphertext_sha256 = Hex64('9'), .ciphertext_size = 1,
                .key_commit = Hex64('a')};
  p.sanitizer = Sanitizer{.detector_version = "det-1", .policy_version = "pol-1", .ruleset_sha256 = Hex64('b')};
  p.created_at = 1700000000;
  return p;
}

inline ConsentPredicate ValidConsentPredicate() {
  // accepted_at is 0, so this fixture also shows zero as a valid time.
  return ConsentPredicate{.upload_id = std::string(kUploadID), .scope = {"catalog", "samples", "ciphertext"},
                          .purpose = std::string(kConsentPurpose), .text_sha256 = Hex64('c'), .accepted_at = 0};
}

inline KeyReleasePredicate ValidKeyReleasePredicate() {
  // Shares the upload id with ValidCatalogPredicate but not the digests: the ciphertext is all 1s
  // here and all 9s there. A test that links the two records has to align them first.
  return KeyReleasePredicate{.deal_id = std::string(kDealID), .upload_id = std::string(kUploadID),
                             .ciphertext_sha256 = Hex64('1'), .key_commit = Hex64('2'),
                             .buyer_wrap_key = Hex64('3'), .wrapped_sha256 = Hex64('4'), .released_at = 1700000001};
}

inline VerificationPredicate ValidVerificationPredicate() {
  // The result is verified and both checks pass, so changing one of them is enough to make the
  // record contradict itself. Its time is one second after the key release.
  return VerificationPredicate{.deal_id = std::string(kDealID), .upload_id = std::string(kUploadID),
                               .result = "verified", .checks = {{"signature", "pass"}, {"top_root", "pass"}},
                               .computed_top_root = Hex64('6'), .verified_at = 1700000002};
}

}  // namespace vemra::format::testing

#endif  // VEMRA_PLATFORM_TIDEWELL_FORMAT_FIXTURES_TEST_H_
