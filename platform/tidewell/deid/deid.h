// deid: de-identification of released views. Splits field names into
// comparable word tokens; reads records for released views, sorts them on
// disk and assesses their re-identification risk.
#ifndef VEMRA_PLATFORM_TIDEWELL_DEID_DEID_H_
#define VEMRA_PLATFORM_TIDEWELL_DEID_DEID_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base.h"
#include "base/json/json.h"

// The run files' sealing is seal's; this header names its cipher only by
// pointer, so that its includers do not take in seal.h and the byte
// layouts behind it.
namespace vemra::seal {
class Gcm;
}  // namespace vemra::seal

namespace vemra::deid {

// ===========================================================================
// Field-name tokens
// ===========================================================================

// The lower-case word tokens of a field or column name, in order, so that
// snake_case, kebab-case, camelCase and names with acronyms and numbers
// compare as the same words:
//
//   NameTokens("patient_dob_2")  == {"patient", "dob", "2"}
//   NameTokens("patientDOB")     == {"patient", "dob"}
//   NameTokens("SSNNumber")      == {"ssn", "number"}
//   NameTokens("acct_no")        == {"account", "number"}
//   NameTokens("abc123def")      == {"abc", "123", "def"}
//   NameTokens("__")             == {}
//
// Letters are the Unicode letter categories, digits the decimal digits (Nd);
// every other code point (punctuation, symbols, marks, other numbers such as
// superscripts, invalid UTF-8) separates tokens. Within a run of letters and
// digits a token ends at a letter-digit change, before an upper-case letter
// that follows a lower-case one, and before the last capital of a run of
// capitals that begins a lower-case word ("HTTPServer" gives http, server).
// Title-case, modifier and caseless letters never make a boundary. Each token
// is lower-cased per code point; the whole tokens acct, pwd, dx, rx, no, num
// and nbr are expanded to account, password, diagnosis, prescription and
// number. Never fails; a name without letters or digits gives no tokens.
std::vector<std::string> NameTokens(std::string_view name);

// `text` with each code point mapped by the simple Unicode lower-case mapping
// (one code point to one, no context), the lower-casing that NameTokens uses.
// Invalid UTF-8 bytes come out as U+FFFD. Never fails.
std::string LowerCase(std::string_view text);

// ===========================================================================
// De-identification record reader
// ===========================================================================
//
// Read turns a csv, tsv or JSON-lines byte stream into records, one at a
// time, each a flat list of leaf values with the path of names that leads
// to it, under fixed limits. It stops at the first record that breaks a
// rule and names that record's number (the csv/tsv header is record 1):
//
//   int64_t rows = 0;
//   ReadResult r = Read(ctx, StringReader("a,b\n1,2\n"), "csv",
//                       [&](std::vector<Value> v) -> Status { ++rows; return Ok(); });
//   // r.records == 1, r.complete, v == {{[{a}], "string", "1"}, {[{b}], "string", "2"}}
//
//   Read(ctx, StringReader("{\"a\":[1,2],\"b\":{},\"c\":null}\n"), "jsonl", fn);
//   // fn gets [a, item] number "1"; [a, item] number "2"; [b] object ""; [c] null ""
//
//   Read(ctx, StringReader("[1]\n"), "jsonl", fn).status
//   // "deid: record 1: deid: malformed record" (Is(kErrMalformedRecord))
//
// Only the current record, the header names and the counters are held, so
// a stream of any length is read in bounded memory (one record of at most
// MaxRecordBytes plus a 32 KiB buffer).

// A negative option, a format other than "csv", "tsv" and "jsonl", or no
// record function; nothing is read.
inline constexpr ErrorCode kErrInvalidReaderOptions{"deid: invalid reader options"};
// Not valid text of its format: invalid UTF-8, a blank record, bad csv or
// tsv quoting, a field count other than the header's, bad JSON, a JSON root
// that is no object, data after it.
inline constexpr ErrorCode kErrMalformedRecord{"deid: malformed record"};
// A header name twice, or a key twice in one JSON object.
inline constexpr ErrorCode kErrDuplicateKey{"deid: duplicate key or header"};
// Any limit of Options; also a line of DiskSort longer than kMaxSortLine.
inline constexpr ErrorCode kErrCoverageLimit{"deid: coverage limit exceeded"};

// One step from a record's root towards a value: a JSON object member
// {key, false}, an item of a JSON array {"", true} (all items of one array
// share one path), a csv/tsv column {header name, false}.
struct Segment {
  std::string Name;
  bool Array = false;
  friend bool operator==(const Segment&, const Segment&) = default;
};
using Path = std::vector<Segment>;

// The kinds of a Value.
inline constexpr std::string_view kKindString = "string";
inline constexpr std::string_view kKindNumber = "number";
inline constexpr std::string_view kKindBoolean = "boolean";
inline constexpr std::string_view kKindNull = "null";
inline constexpr std::string_view kKindArray = "array";    // an empty array below the root
inline constexpr std::string_view kKindObject = "object";  // an empty object below the root

// One leaf of a record. Text: a string decoded; a number exactly as written
// (trailing zeros, minus zero and exponent kept); "true" or "false"; empty
// for null and empty containers. Every csv/tsv field is a "string", also
// when empty. Each Value owns its path.
struct Value {
  std::vector<Segment> Path;
  std::string Kind;
  std::string Text;
  friend bool operator==(const Value&, const Value&) = default;
};

// Limits of Read; a zero field takes its default, a negative one is
// refused (kErrInvalidReaderOptions).
struct Options {
  // Bytes of one record as framed from the stream, its final line feed
  // included (a quoted csv field's line feeds count).
  int64_t MaxRecordBytes = 0;  // 1,048,576
  // Nesting levels below the root object of a JSON record.
  int64_t MaxDepth = 0;  // 64
  // Values below the root of a JSON record, containers included; fields of
  // a csv/tsv record (the header too).
  int64_t MaxFields = 0;  // 4,096
  // Items of one JSON array.
  int64_t MaxItems = 0;  // 4,096
};

// Receives the values of one record in document (column) order; the list is
// fresh for each call and belongs to the function. An error stops Read.
using ValuesFunc = std::function<Status(std::vector<Value>)>;

struct ReadResult {
  int64_t records = 0;    // records for which fn returned no error
  bool complete = false;  // a clean end of the input was reached
  Status status;
};

// Reads `source` (never closed) as `format` ("csv", "tsv" or "jsonl",
// lower case) and calls fn with each record's values; the csv/tsv header
// names the columns and is not handed over. A byte order mark at the start
// is no part of the first name or record. complete is true only on a clean
// end. Errors:
//   - kErrInvalidReaderOptions, nothing read;
//   - the context's error, unwrapped, when cancelled between records;
//   - "deid: record N: ..." wrapping kErrMalformedRecord, kErrDuplicateKey,
//     kErrCoverageLimit, a read error of the source, or the context's error
//     when cancelled inside a record; N counts records from 1, header
//     included;
//   - fn's error, unchanged.
// Records accepted before the failure stay counted; nothing else is kept.
ReadResult Read(const Context& ctx, const Reader& source, std::string_view format, const ValuesFunc& fn,
                Options options = {});


// ===========================================================================
// External line sort
// ===========================================================================
//
// DiskSort sorts any number of text lines in ascending bytewise order within
// a memory budget and hands them back one by one. Lines are buffered; when
// the budget would be exceeded the buffer is sorted and spilled to a run
// file, and runs are merged pairwise like the carries of a binary counter
// (the RunLadder), so each line is rewritten about once per doubling of the
// data and only a handful of run files exist at any time.
//
//   VEMRA_ASSIGN(files::WorkFolder work, files::WorkFolder::Create(temp_dir, "risk-"));
//   DiskSort sort(ctx, work.fd(), 8 << 20);
//   VEMRA_TRY(sort.Add("b"));
//   VEMRA_TRY(sort.Add("a"));
//   VEMRA_TRY(sort.Each([](std::string_view line) { ...; return Ok(); }));  // "a", "b"
//   // ~WorkFolder (base/files) removes every run file, on every way out
//
// A sort belongs to one caller and one folder: it never removes the folder
// nor its final run; the owner removes the folder with everything in it.
// Run files ("run-1", "run-2", ...; names are never reused) are created
// exclusively and owner-only (0600) through the private-file layer, and
// hold their lines only sealed, under a key that each ladder draws for
// itself and keeps in memory: a process killed midway leaves no line
// readable on disk. A run
// file that a failed spill or merge was writing is removed at once; runs
// already complete stay for the owner to remove.

// The longest line that DiskSort takes (kErrCoverageLimit beyond).
inline constexpr int64_t kMaxSortLine = 1048576;

// How a run ladder orders the lines of its run files.
struct RunOrder {
  // The bytes by which a line sorts, ascending bytewise; absent: the line
  // itself. A sort of records passes the encoded form of its ordering
  // fields. An error (a line that does not decode) ends the merge.
  std::function<Status(std::string_view line, std::string* key)> Key;
  // On equal keys a merge takes the newer run's line first; false: the
  // older's.
  bool NewerFirstOnTies = false;
  // The longest line of a run file (without its line feed); a longer one
  // read back is kErrLineTooLong.
  int64_t MaxLine = kMaxSortLine;
};

// Writes the lines of one run, each followed by a line feed, sealed in
// chunks of the spool form of seal under the ladder's key.
class RunWriter {
 public:
  RunWriter(UniqueFd fd, std::shared_ptr<seal::Gcm> gcm);
  RunWriter(RunWriter&&) = default;
  ~RunWriter();
  Status Line(std::string_view line);
  // Writes what is buffered and closes the file; the first failure.
  Status Close();

 private:
  Status sealAndWrite();
  UniqueFd fd_;
  std::shared_ptr<seal::Gcm> gcm_;
  std::string chunk_;  // kSpoolPrefix blank bytes, then plain lines
};

// A run file open for reading, line by line: each line without its line
// feed (a carriage return is data), a line over RunOrder::MaxLine bytes
// failing with kErrLineTooLong, a chunk that does not open with
// seal::kErrAuthentication, a file cut inside a chunk with kErrTruncatedRun.
struct RunReader {
  UniqueFd fd;
  LineReader lines;
};
inline constexpr ErrorCode kErrTruncatedRun{"deid: truncated run file"};

// The run ladder of the external sorts: run files in one folder, merged
// pairwise as they come so that slot i holds the run of 2^i spills. The
// caller sorts each spill itself and writes it through Spill; Finish folds
// the ladder from slot 0 upward into one run. Used by DiskSort and by the
// row sort of the duplicate measurement, each with its own RunOrder.
class RunLadder {
 public:
  // `dir` is an open folder of the private-file layer that outlives the
  // ladder. The context is consulted for every line merged.
  RunLadder(Context ctx, int dir, RunOrder order = {});

  // Creates the next run file, lets `fill` write the run's lines (already
  // in order) and merges it up the ladder. Errors: the private-file
  // layer's, fill's, write, close, read and removal failures, the context's
  // error, RunOrder::Key's. The run being written is removed on failure.
  Status Spill(const std::function<Status(RunWriter&)>& fill);
  // Folds the ladder into one run and returns its file name in the folder
  // (the caller reads it with OpenRun); empty when nothing was spilled.
  // Errors as for Spill. Called once, last.
  Result<std::string> Finish();
  // Run files written by spills.
  int64_t spills() const { return spills_; }
  // The runs on the ladder now, oldest lines first (from the top slot
  // down), for owners that search their runs between spills.
  std::vector<std::string> Runs() const;

  // Opens a run file of the folder for reading (OpenPrivateFileAt).
  Result<RunReader> OpenRun(std::string_view name) const;

 private:
  Result<std::string> merge(const std::string& older, const std::string& newer);
  std::string nextName();
  Result<RunWriter> createRun(const std::string& name);

  Context ctx_;
  int dir_;
  RunOrder order_;
  std::shared_ptr<seal::Gcm> gcm_;  // made with the first run file
  int64_t serial_ = 0;
  int64_t spills_ = 0;
  std::vector<std::string> slots_;  // "" for an empty slot
};

// The external line sort (see above). Memory: at most `budget` accounted
// bytes of buffered lines (a line accounts its length plus 16) plus one
// line, plus the run files' I/O buffers.
class DiskSort {
 public:
  DiskSort(Context ctx, int dir, int64_t budget);

  // Buffers one line (no line feed inside; the sort's users write JSON),
  // spilling first when the buffer holds a line and the line would take it
  // over budget; a line over budget on its own is still taken. Errors: the
  // context's error and kErrCoverageLimit (a line over kMaxSortLine bytes),
  // both before anything is buffered; Spill's errors.
  Status Add(std::string_view line);
  // Calls fn with every line in order; fn's error ends the walk unchanged.
  // When nothing was spilled the buffer is walked in memory and no file is
  // made (no line ever added: fn is never called); otherwise what is
  // buffered is spilled and everything merged into one run, which is read.
  // Called once, last.
  Status Each(const std::function<Status(std::string_view line)>& fn);

 private:
  Status flush();

  Context ctx_;
  int64_t budget_;
  int64_t bytes_ = 0;
  std::string arena_;                              // the buffered lines' bytes
  std::vector<std::pair<size_t, size_t>> lines_;  // offset and length in arena_
  RunLadder ladder_;
};


// ===========================================================================
// Re-identification risk assessment
// ===========================================================================
//
// AssessRisk measures the re-identification risk of a released view and
// refuses a view whose risk is too high. Each record belongs to a subject,
// carries one value per quasi-identifier column and one per sensitive
// column, and is retained or suppressed. Retained records sharing all their
// quasi-identifier values form one equivalence class. The view is refused
// (kErrDisclosureRefused) unless
//   - every class holds at least K distinct subjects (k-anonymity);
//   - in every class each sensitive column shows at least L distinct
//     values (l-diversity);
//   - in every class no value of a sensitive column is held by more than
//     MaxShare of the class's subjects;
//   - at most MaxSuppression of the subjects, and of the records, are
//     suppressed, and at least one subject keeps a retained record.
//
//   RiskOptions opt{.QI = {"zip3", "age_band"}, .PHI = {"diagnosis"}, .TempDir = dir};
//   RiskResult r = AssessRisk(ctx, [&](const RiskEmit& emit) -> Status {
//     for (const auto& row : rows)
//       VEMRA_TRY(emit(row.id, {row.zip3, row.band}, {row.dx}, row.suppressed));
//     return Ok();
//   }, opt);
//   if (!r.status && r.status.error().Is(kErrDisclosureRefused)) ...  // r.report is complete
//
// The records go as text lines into two DiskSorts inside a private work
// folder "risk-<random>" in TempDir and are measured in two ordered passes,
// so memory stays within the two sorts' budgets whatever the view's size
// (a view that fits in the budgets is measured without touching the disk).
// The work folder is removed with everything in it on every way out.

// The view's risk is too high, or it cannot be measured as given (bad
// options or column names, a bad record). Returned unwrapped.
inline constexpr ErrorCode kErrDisclosureRefused{"deid: released-view disclosure risk refused"};

struct RiskOptions {
  // Names of the quasi-identifier and sensitive columns, in the order in
  // which each record brings its values: non-empty, valid UTF-8, no name
  // twice in both lists together. Columns are otherwise known by position.
  std::vector<std::string> QI;
  std::vector<std::string> PHI;
  // Least distinct subjects per class: 0 means 5; with a sensitive column a
  // K below 11 is raised to 11; below 5 is refused.
  int64_t K = 0;
  // Least distinct values of each sensitive column per class: 0 means 2;
  // below 2 is refused.
  int64_t L = 0;
  // Largest share of a class's subjects holding one value of a sensitive
  // column: 0 (or -0) means 0.8; accepted above 0 up to 0.8.
  double MaxShare = 0;
  // Largest share of subjects, and of records, suppressed: 0 (or -0) means
  // 0.05; accepted up to 0.05. NaN is refused for both shares.
  double MaxSuppression = 0;
  // Existing folder in which the work folder is made (required).
  std::string TempDir;
  // Memory budget of each of the two sorts: 0 means 8,388,608.
  int64_t SortBytes = 0;
};

struct RiskReport {
  int64_t Records = 0;             // records accepted by emit
  int64_t Subjects = 0;            // distinct subjects among them
  int64_t RetainedRecords = 0;
  int64_t RetainedSubjects = 0;    // subjects with a retained record
  int64_t SuppressedRecords = 0;
  int64_t SuppressedSubjects = 0;  // subjects with a suppressed record (may also be retained)
  int64_t MinK = 0;                // distinct subjects of the smallest class; 0 without a class
  int64_t Classes = 0;
  int64_t SingletonSubjects = 0;   // classes of exactly one subject
  int64_t BelowKSubjects = 0;      // subjects of the classes smaller than K, summed
  // Number of classes by their subject count, the count in decimal (the
  // report's JSON form keys it so).
  std::optional<std::map<std::string, int64_t>> ClassSizes;
  std::string PopulationUniqueness;
};
// A default RiskReport is the zero one of an assessment that never ran:
// ClassSizes null, PopulationUniqueness empty. AssessRisk's report starts
// fresh instead: ClassSizes {} and PopulationUniqueness "unknown".
VEMRA_JSON_FIELDS(RiskReport, VEMRA_F(Records), VEMRA_F(Subjects), VEMRA_F(RetainedRecords),
                  VEMRA_F(RetainedSubjects), VEMRA_F(SuppressedRecords), VEMRA_F(SuppressedSubjects), VEMRA_F(MinK),
                  VEMRA_F(Classes), VEMRA_F(SingletonSubjects), VEMRA_F(BelowKSubjects), VEMRA_F(ClassSizes),
                  VEMRA_F(PopulationUniqueness))

// Accepts one record of the view. Refuses (kErrDisclosureRefused, nothing
// counted) an empty or invalid-UTF-8 subject, a qi or phi list of the wrong
// length, a value that is not valid UTF-8 (empty qi values are fine) and,
// after counting, a retained record with an empty sensitive value. Also
// returns the context's error and the sorts' (kErrCoverageLimit for a
// record whose line would pass kMaxSortLine). Valid only during the feed,
// on its thread.
using RiskEmit = std::function<Status(std::string_view subject, const std::vector<std::string>& qi,
                                      const std::vector<std::string>& phi, bool suppressed)>;
// Calls emit once per record of the view, in any order, and returns the
// first error emit gives (or one of its own).
using RiskFeed = std::function<Status(const RiskEmit& emit)>;

struct RiskResult {
  RiskReport report;  // what was counted, on every way out
  Status status;
};

// Measures the view that `feed` emits. Errors:
//   - kErrDisclosureRefused at once, nothing created, for a missing feed,
//     options out of range or bad column names (the report fresh);
//   - the failure to create the work folder or its sub-folders, unchanged;
//   - emit's refusals and feed's own errors, unchanged;
//   - the sorts' failures, and a sort line that does not parse;
//   - the context's error when cancelled (after complete passes too);
//   - kErrDisclosureRefused when a measure is over its limit; both passes
//     have completed, so the report is complete.
RiskResult AssessRisk(const Context& ctx, const RiskFeed& feed, RiskOptions options);

// The compact standard JSON text of a list of texts (<, > and & escaped):
// the line form of the assessment's sorts and its class key.
std::string RiskTuple(std::span<const std::string> values);

}  // namespace vemra::deid

#endif  // VEMRA_PLATFORM_TIDEWELL_DEID_DEID_H_
