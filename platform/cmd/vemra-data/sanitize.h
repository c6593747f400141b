// Internals of the sanitize command, open to its own tests.
#ifndef VEMRA_PLATFORM_CMD_VEMRA_DATA_SANITIZE_H_
#define VEMRA_PLATFORM_CMD_VEMRA_DATA_SANITIZE_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base.h"
#include "base/json/json.h"
#include "platform/tidewell/inventory/inventory.h"

namespace vemra::cli::detail {

// The sanitize report: counts only, never a value or a path.
struct sanitizeReport {
  std::string schema = "vemra-data-sanitize-v1";
  int64_t records = 0;          // handed to the per-record step, withheld ones included
  int64_t records_written = 0;
  int64_t quarantined = 0;      // withheld: keys clashing once format characters go, or rejected
  int64_t files = 0;            // input files rewritten completely
  std::map<std::string, int64_t> by_action;           // attribute reports by action
  std::map<std::string, int64_t> detections_by_kind;  // their findings by kind
  int64_t residual_values_scanned = 0;
  int64_t residual_findings = 0;
  std::map<std::string, int64_t> residual_by_kind;
  std::map<std::string, int64_t> skipped;  // by reason
  std::string policy_sha256;
  std::string detector_version;
  int64_t header_cells_redacted = 0;
  int64_t path_names_redacted = 0;
  bool rejected_output = false;       // left out when false
  bool output_kept_on_error = false;  // left out when false
  std::vector<std::string> limits;
};
VEMRA_JSON_FIELDS(sanitizeReport, VEMRA_F(schema), VEMRA_F(records), VEMRA_F(records_written), VEMRA_F(quarantined),
                  VEMRA_F(files), VEMRA_F(by_action), VEMRA_F(detections_by_kind), VEMRA_F(residual_values_scanned),
                  VEMRA_F(residual_findings), VEMRA_F(residual_by_kind), VEMRA_F(skipped), VEMRA_F(policy_sha256),
                  VEMRA_F(detector_version), VEMRA_F(header_cells_redacted), VEMRA_F(path_names_redacted),
                  VEMRA_FE(rejected_output), VEMRA_FE(output_kept_on_error), VEMRA_F(limits))

// Sanitises the resolved `input` folder into the new folder `output`. No
// report only for a failure before the output folder exists; after that the
// report always comes back, and a failed output has been moved aside.
std::pair<std::optional<sanitizeReport>, Status> runSanitize(const Context& ctx, const std::string& input,
                                                             const std::string& output, inventory::Limits limits);

// Publishes the report as indented JSON at `path` through the fixed
// temporary name `path` + ".tmp-" + 8 hex digits of SHA-256(path), created
// exclusively and owner-only, never through a link.
Status writePrivateJSON(const std::string& path, const sanitizeReport& report);

// `text` without its Unicode format characters (category Cf).
std::string stripFormat(std::string_view text);
// A '/'-separated relative path of non-empty components, none "." or "..".
bool localRelative(std::string_view rel);
// Appends one CSV field, quoted as Go's encoding/csv quotes.
void appendCsvField(std::string& out, std::string_view field, char sep);

}  // namespace vemra::cli::detail

#endif  // VEMRA_PLATFORM_CMD_VEMRA_DATA_SANITIZE_H_
