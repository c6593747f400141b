// The rules of catalog.json.
#include <set>

#include "platform/tidewell/format/format.h"
#include "platform/tidewell/format/shapes.h"

namespace vemra::format {
namespace {

using detail::isBP;
using detail::oneOf;

// One code for each group of rules, listed in the order in which Validate reaches them. The first
// broken rule decides the code, so moving a check changes what a catalog with several faults
// reports.
constexpr ErrorCode kErrHeader{"tidewell: invalid catalog header"};
constexpr ErrorCode kErrSourceCounts{"tidewell: invalid source counts"};
constexpr ErrorCode kErrSkipped{"tidewell: invalid skipped"};
constexpr ErrorCode kErrDatasets{"tidewell: invalid datasets"};
constexpr ErrorCode kErrDatasetOrder{"tidewell: invalid dataset id/order"};
constexpr ErrorCode kErrFormatTitle{"tidewell: invalid dataset format/title"};
constexpr ErrorCode kErrDatasetCounts{"tidewell: invalid dataset counts"};
constexpr ErrorCode kErrBasisPoints{"tidewell: invalid dataset basis points"};
constexpr ErrorCode kErrQuality{"tidewell: invalid quality formula"};
constexpr ErrorCode kErrDatasetFindings{"tidewell: invalid dataset findings"};
constexpr ErrorCode kErrAttributeLabels{"tidewell: invalid attribute labels"};
constexpr ErrorCode kErrAttributeCounts{"tidewell: invalid attribute counts"};
constexpr ErrorCode kErrLimits{"tidewell: invalid honest limits"};
constexpr ErrorCode kErrCatalogSize{"tidewell: invalid catalog size"};

// An absent list and an empty one both pass. A count of zero is allowed.
bool findingsOk(const std::optional<std::vector<Finding>>& findings) {
  if (!findings) return true;
  for (const Finding& f : *findings)
    if (f.kind.empty() || f.count < 0) return false;
  return true;
}

// Judges one attribute completely before the next, so bad counts in the first are reported ahead
// of bad labels in the second.
Status validateAttributes(const Dataset& d) {
  std::set<std::string_view> seen;
  for (const Attribute& a : d.attributes) {
    // The name is inserted only if it is not empty, and a failed insertion means a repeat within
    // this dataset. The comparison is by exact bytes, so email and EMAIL are two names.
    if (a.name.empty() || !seen.insert(a.name).second ||
        !oneOf(a.type, {"bool", "int", "decimal", "date", "datetime", "string", "empty"}) ||
        !oneOf(a.action, {"kept", "pseudonymized", "redacted", "dropped"})) {
      return Fail(kErrAttributeLabels);
    }
    if (!isBP(a.present_bp) || !isBP(a.validity_bp) || a.distinct_estimate < 0 || a.min_len < 0 ||
        a.max_len < 0 || a.max_len < a.min_len || !findingsOk(a.findings)) {
      return Fail(kErrAttributeCounts);
    }
  }
  return Ok();
}

Status validateDataset(const Dataset& d, std::string_view previous_id) {
  // std::string_view compares as unsigned bytes, a proper prefix first.
  if (!detail::isDatasetID(d.dataset_id) || d.dataset_id <= previous_id) return Fail(kErrDatasetOrder);
  if (!oneOf(d.format, {"csv", "tsv", "jsonl", "json", "text", "parquet"}) || d.title.empty()) {
    return Fail(kErrFormatTitle);
  }
  // The sign checks run first, so the cast below never sees a negative attribute_count. The
  // declared count must equal the length of the list: 3 with two attributes fails.
  if (d.file_count < 0 || d.record_count < 0 || d.attribute_count < 0 || d.quarantined_records < 0 ||
      d.sample_count < 0 || d.record_count == 0 ||
      static_cast<uint64_t>(d.attribute_count) != d.attributes.size() ||
      d.attributes.size() > kMaxCatalogAttributes || d.sample_count > static_cast<int64_t>(kMaxCatalogSamples) ||
      d.sample_count > d.record_count) {
    return Fail(kErrDatasetCounts);
  }
  if (!isBP(d.completeness_bp) || !isBP(d.validity_bp) || !isBP(d.duplicate_bp) || !isBP(d.quality_bp)) {
    return Fail(kErrBasisPoints);
  }
  // Runs after the range checks, which keep the formula's inputs within 0 to 10000. The stored
  // score must match exactly, with no tolerance.
  if (d.quality_bp != QualityBP(d.completeness_bp, d.validity_bp, d.duplicate_bp)) return Fail(kErrQuality);
  if (!findingsOk(d.findings)) return Fail(kErrDatasetFindings);
  return validateAttributes(d);
}

}  // namespace

// The weights are 5, 3 and 2 tenths, the last for the share without duplicates. For 9000, 8000 and
// 500 the sum is 45000 + 24000 + 19000 = 88000, giving 8800. Division comes last, so only the
// total is rounded, downwards for inputs in range.
int64_t QualityBP(int64_t completeness_bp, int64_t validity_bp, int64_t duplicate_bp) {
  return (5 * completeness_bp + 3 * validity_bp + 2 * (10000 - duplicate_bp)) / 10;
}

// Bounds only the list lengths, and lets an empty dataset list through. Validate tests the same
// two limits again under its own codes.
Status VemraDecodeCaps(const Catalog& c) {
  if (c.datasets.size() > kMaxCatalogDatasets) return Fail(kErrInvalidDatasetCount);
  for (const Dataset& d : c.datasets)
    if (d.attributes.size() > kMaxCatalogAttributes) return Fail(kErrInvalidAttributeCount);
  return Ok();
}

Status Validate(const Catalog& c) {
  if (c.schema != kCatalogSchema || !detail::isID26(c.upload_id) || c.created_at < 0) return Fail(kErrHeader);
  const SourceSummary& s = c.source;
  if (s.files_seen < 0 || s.files_cataloged < 0 || s.bytes_seen < 0 || s.files_seen < s.files_cataloged) {
    return Fail(kErrSourceCounts);
  }
  if (s.skipped) {
    for (const Skipped& k : *s.skipped)
      if (k.reason.empty() || k.count < 0) return Fail(kErrSkipped);
  }
  if (c.datasets.empty() || c.datasets.size() > kMaxCatalogDatasets) return Fail(kErrDatasets);
  std::string_view previous;
  for (const Dataset& d : c.datasets) {
    VEMRA_TRY(validateDataset(d, previous));
    // A view into the catalog, which stays unchanged during the loop.
    previous = d.dataset_id;
  }
  // Each required text must occur in full, byte for byte; order and additional texts do not
  // matter.
  for (std::string_view limit : kCatalogLimits) {
    bool found = false;
    for (const std::string& l : c.limits) found = found || l == limit;
    if (!found) return Fail(kErrLimits);
  }
  // Measures the canonical bytes, so white space in the catalog as received does not count.
  VEMRA_ASSIGN(std::string canonical, Canonical(c));
  if (canonical.size() > kMaxCatalogBytes) return Fail(kErrCatalogSize);
  return Ok();
}

}  // namespace vemra::format
