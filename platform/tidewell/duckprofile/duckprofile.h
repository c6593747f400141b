// duckprofile: the adapter to the columnar profiler sidecar.
//
// Parquet files, and files too large for the in-process reader, are read by
// an outside program, `vemra-data-duckdb`, run as a child process. This
// component finds it, starts it with a fixed argument vector, reads its
// standard output as JSON lines under strict validation, keeps a bounded
// copy of its standard error, and stops it. Nothing the sidecar prints ever
// reaches an error text: every failure is one of two fixed errors, or a
// file's header fault in inventory's fixed error for it.
//
//   auto [path, usable] = duckprofile::Find(ProcessGetenv());
//   auto profiles = duckprofile::Profile(ctx, path, root, {"sales/2024.parquet"});
//   auto read = duckprofile::Reader(path, root);
//   auto next = read(ctx, "sales/2024.parquet");          // one "rows" run
//   while (auto rec = (*next)()) { if (!*rec) break; ... }  // nullopt: the end
//
// The protocol. The argument vector is exactly
//   SIDECAR profile|rows --root ROOT -- FILE...
// with ROOT as the caller gives it and each FILE '/'-separated below it.
//   profile: one JSON line per file, in request order,
//     {"file","kind","row_count","columns":[{"name","duckdb_type","null_bp",
//      "approx_distinct","min_len","max_len"}],"elapsed_ms"}
//     with no other key; the file must equal the one requested at that
//     position byte for byte (a backslash is an ordinary character of a
//     Linux file name, so "a\b" never stands for "a/b").
//   rows: one JSON object per line whose values are strings or null (null is
//     an absent value), then, on standard error, the summary
//     {"oversize_records":N,"malformed_records":N}.
// Each line ends with a line feed (a cut-off last line is refused) and is at
// most 2,097,152 bytes.
//
// The child runs with the tool's environment and working folder, standard
// input from /dev/null, no descriptor of the tool but its two pipes, default
// signal dispositions, in a process group of its own. It is killed (with
// whatever it started in its group) and reaped on every way out: an invalid
// line, the caller's context being cancelled (an interrupt included), an
// iterator dropped before its end. Once the context is cancelled, the child
// has exited or its standard output has ended, waiting for it and for its
// streams is bounded by one second; then it is killed and its streams are
// closed.
#ifndef VEMRA_PLATFORM_TIDEWELL_DUCKPROFILE_DUCKPROFILE_H_
#define VEMRA_PLATFORM_TIDEWELL_DUCKPROFILE_DUCKPROFILE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "base/json/json.h"
#include "platform/tidewell/inventory/inventory.h"

namespace vemra::duckprofile {

// The sidecar could not be run, exited other than with status 0, was
// killed, or wrote more than 65,536 bytes to standard error.
inline constexpr ErrorCode kErrSidecarFailed{"duckprofile: sidecar failed"};
// A line that breaks the protocol, a cut-off or overlong line, too few or
// too many lines, a missing or invalid "rows" summary.
inline constexpr ErrorCode kErrInvalidOutput{"duckprofile: invalid sidecar output"};

inline constexpr std::string_view kSidecarName = "vemra-data-duckdb";
inline constexpr std::string_view kSidecarEnv = "VEMRA_QX_DUCKDB";

// Bounds of the protocol.
inline constexpr size_t kMaxLineBytes = 2097152;     // one output line without its line feed
inline constexpr size_t kMaxStderrBytes = 65536;     // standard error kept; more fails the run
inline constexpr size_t kMaxColumns = 4096;          // columns of one profile line
inline constexpr size_t kMaxColumnTextBytes = 1048576;  // names plus type names of one line
inline constexpr std::chrono::seconds kWaitBound{1};

// One column of a profile line.
struct Column {
  std::string Name;        // unique within the line (the empty name is a name)
  std::string DuckDBType;  // not empty: the sidecar's type name
  int64_t NullBP = 0;      // 0 ... 10,000: share of null values
  int64_t ApproxDistinct = 0;
  int64_t MinLen = 0;
  int64_t MaxLen = 0;      // >= MinLen
};
VEMRA_JSON_FIELDS(Column, VEMRA_FK(Name, "name"), VEMRA_FK(DuckDBType, "duckdb_type"),
                  VEMRA_FK(NullBP, "null_bp"), VEMRA_FK(ApproxDistinct, "approx_distinct"),
                  VEMRA_FK(MinLen, "min_len"), VEMRA_FK(MaxLen, "max_len"))

// One line of "profile" output.
struct FileProfile {
  std::string File;  // the requested path
  std::string Kind;  // csv, tsv, json, jsonl or parquet
  int64_t RowCount = 0;
  std::vector<Column> Columns;  // at most 4,096
  int64_t ElapsedMS = 0;        // milliseconds the sidecar spent
};
VEMRA_JSON_FIELDS(FileProfile, VEMRA_FK(File, "file"), VEMRA_FK(Kind, "kind"), VEMRA_FK(RowCount, "row_count"),
                  VEMRA_FK(Columns, "columns"), VEMRA_FK(ElapsedMS, "elapsed_ms"))

// Where the sidecar is: the value of VEMRA_QX_DUCKDB when it is set and not
// empty, else "vemra-data-duckdb" beside the running program (empty when
// the program's own path cannot be read). `usable` is Executable(path).
struct Found {
  std::string path;
  bool usable = false;
};
Found Find(const Getenv& getenv);

// True when `path` is absolute, names (following links) a regular file and
// has at least one execute bit. A relative path is never executable here.
bool Executable(std::string_view path);

// Runs "profile" over `files` (relative to `root`) and returns one profile
// per file in request order. Column names come without their Unicode format
// characters, as the in-process reader reads names. A line that keeps the
// protocol but whose columns could not be a header of the in-process
// reader fails the run with the header fault that reader gives: more than
// 4,096 columns inventory::kErrTooManyHeaderNames, names and type names
// above 1,048,576 bytes inventory::kErrOversizedHeader, two names that are
// one (once without format characters too) inventory::kErrDuplicateHeader.
// An empty list is kErrInvalidOutput without starting anything. Errors:
// kErrSidecarFailed, kErrInvalidOutput, those header faults.
Result<std::vector<FileProfile>> Profile(const Context& ctx, std::string_view sidecar, std::string_view root,
                                         const std::vector<std::string>& files);

// Records of one file read by an outside reader: each call gives the next
// record, std::nullopt after the last one, or an error; after the end or an
// error every further call gives the same result again. (The shape of the
// package builder's external reader.) Dropping every copy of an iterator
// before its end kills and reaps the sidecar.
using RecordIterator = std::function<Result<std::optional<inventory::Record>>()>;
using ExternalReader = std::function<Result<RecordIterator>(const Context&, const std::string&)>;

// An external reader over the sidecar: each call starts one "rows" run for
// one file relative to `root` (kErrSidecarFailed when it cannot start). The
// iterator fails with kErrInvalidOutput on a line that is not an object of
// strings and nulls within the record limits of the in-process reader
// (4,096 names, 1,048,576 bytes of names and values; a name twice is
// refused too), with inventory::kErrDuplicateHeader on one whose names meet
// once their format characters are dropped (as by Profile), and at the end with kErrSidecarFailed or, when the summary
// is missing or invalid, kErrInvalidOutput. The summary's counts are
// checked, not passed on. The context of the call that started the run
// bounds it: cancelling it kills the sidecar.
ExternalReader Reader(std::string sidecar, std::string root);

}  // namespace vemra::duckprofile

#endif  // VEMRA_PLATFORM_TIDEWELL_DUCKPROFILE_DUCKPROFILE_H_
