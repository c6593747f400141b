// organize: duplicate measurement of one dataset's records. Run counts the
// records that are exact duplicates (the same fields and values as a record
// earlier in the walk) or near duplicates (same group as a kept record with
// text, MinHash signatures of the text fields agreeing in at least
// Threshold of 64 slots, candidates found through 16 band keys) and hands
// every other record to emit. The walk meets each group's records in time
// order, so the record kept of a set of duplicates is the earliest one.
//
//   Config cfg{.OutDir = cache_dir, .TextFields = {"comment"}};
//   RunResult r = Run(ctx, [&](const AddFunc& add) -> Status {
//     return inventory::Read(ctx, walked_file, add).status;
//   }, [](const inventory::Record&, std::string_view cluster) { return Ok(); }, cfg);
//   // r.report.ExactRemoved, r.report.NearRemoved, r.report.Clusters
//
// Memory is bounded whatever the dataset's size: records go through an
// external sort (deid's run ladder) into walk order within MemoryBytes, and
// the walk remembers what it has seen in a disk index (a hash table of
// pages on disk, so a look-up costs the same however large it grows)
// and a file of the kept records with text. All of it lives in one private
// work folder "organize-<random>" in OutDir, removed with everything in it
// on every way out.
#ifndef VEMRA_PLATFORM_TIDEWELL_ORGANIZE_ORGANIZE_H_
#define VEMRA_PLATFORM_TIDEWELL_ORGANIZE_ORGANIZE_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "platform/tidewell/inventory/inventory.h"

namespace vemra::organize {

// A bad Config, or no produce or emit; nothing is created.
inline constexpr ErrorCode kErrInvalidConfig{"organize: invalid config"};
// A record whose JSON form is longer than 1,048,576 bytes (from add).
inline constexpr ErrorCode kErrRecordLimit{"organize: record limit"};
// An index page that does not decode.
inline constexpr ErrorCode kErrCorruptIndex{"organize: corrupt index"};

struct Config {
  // Folder under which the work folder is made; created with its missing
  // parents (0700) when absent. Required.
  std::string OutDir;
  // Field whose value is a record's group; records are compared only
  // within their group. Empty: every record in the empty group.
  std::string EntityKey;
  // Field of a record's time. Empty: the first of timestamp, created_at,
  // time, date, signup_date whose value is present and not empty.
  std::string TimestampField;
  // Fields whose words make the near-duplicate signature; empty: exact
  // duplicates only.
  std::vector<std::string> TextFields;
  // Least share of equal signature slots of a near duplicate: 0 means
  // 0.85; accepted from 0 to 1 (NaN refused).
  double Threshold = 0;
  // Memory budget of the external sort; during the walk, half of it holds
  // the band entries of the group being walked and an eighth caches index
  // pages. 0 means 8,388,608; negative is refused.
  int64_t MemoryBytes = 0;
};

struct Report {
  int64_t Input = 0;         // records accepted by add
  int64_t Output = 0;        // records kept and accepted by emit
  int64_t ExactRemoved = 0;
  int64_t NearRemoved = 0;
  int64_t Clusters = 0;      // kept records that absorbed a duplicate
  int64_t Groups = 0;        // distinct groups met in the walk
  // Records without a usable time, plus records met right after a record
  // of the same group with a higher input position.
  int64_t OrderingConflicts = 0;
  int64_t SpillRuns = 0;     // run files written by the sort's spills
};

// add copies the record (the caller may reuse its map); it refuses with the
// context's error, kErrRecordLimit, or the sort's failure.
using AddFunc = inventory::RecordFunc;
// Calls add once for every record and returns add's first error (or one of
// its own).
using Produce = std::function<Status(const AddFunc& add)>;
// Receives each kept record, in walk order, with its cluster (64 lowercase
// hex digits of SHA-256 over the record's JSON form).
using Emit = std::function<Status(const inventory::Record& record, std::string_view cluster)>;

struct RunResult {
  Report report;  // what was counted, on every way out
  Status status;
};

// Measures the records that produce adds. Errors: kErrInvalidConfig; the
// failures to create OutDir or the work folder; produce's and emit's errors
// unchanged; kErrRecordLimit; the context's error; the file-system failures
// of the sort, the index and the retained file; kErrCorruptIndex. SpillRuns
// is set only once produce has returned without error. When the
// measurement completes, Output + ExactRemoved + NearRemoved = Input.
RunResult Run(const Context& ctx, const Produce& produce, const Emit& emit, Config config);

}  // namespace vemra::organize

#endif  // VEMRA_PLATFORM_TIDEWELL_ORGANIZE_ORGANIZE_H_
