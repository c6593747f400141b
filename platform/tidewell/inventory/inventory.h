// inventory: turns a seller's private folder into profiled datasets.
//
//   - Walk lists the candidate record files of a folder without ever
//     following a symbolic link, entering ".git"/".svn" or opening anything
//     but regular files, and reports what it passed over as counts by reason
//     (never as paths). Each accepted file's kind is sniffed from its first
//     bytes and its name.
//   - Read streams the records of one file of a known kind (csv, tsv, jsonl,
//     json, text) to a callback. A record is a flat map from attribute name
//     to an optional text value; JSON objects are flattened into dotted
//     names. Records over the size limits or that do not parse are counted,
//     not passed on. Memory stays bounded by the largest allowed record.
//   - Group gathers files of the same kind and the same set of attribute
//     names into datasets with stable ids; ProfileDataset runs the attribute
//     profiler over one dataset.
//   - Profiler measures records as they stream past: per attribute presence,
//     lengths, a HyperLogLog distinct estimate and the fitting value type;
//     for the dataset completeness, validity, duplicate share and quality in
//     basis points. Memory does not grow with the number of records.
//
//   auto walked = inventory::Walk(ctx, "/data/export", {});
//   auto grouped = inventory::Group(ctx, walked.files);
//   for (const auto& ds : grouped.datasets) {
//     auto p = inventory::ProfileDataset(ctx, ds);   // p.metrics.quality ...
//   }
//
// Every error text begins with "inventory: " and carries no path and no
// value of the data; the file system's own errors are base's SysError values.
#ifndef VEMRA_PLATFORM_TIDEWELL_INVENTORY_INVENTORY_H_
#define VEMRA_PLATFORM_TIDEWELL_INVENTORY_INVENTORY_H_

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "base/json/json.h"

namespace vemra::inventory {

// ===========================================================================
// File kinds
// ===========================================================================

// The kind of a record file, one of the texts below. "parquet" is read only
// by an external reader; "archive" and "binary" are only ever results of
// sniffing (the walk drops such files), as are "unsplit_table",
// "table_below_text" and "cr_line_ends".
using Kind = std::string;
inline constexpr std::string_view kKindCsv = "csv";
inline constexpr std::string_view kKindTsv = "tsv";
inline constexpr std::string_view kKindJson = "json";    // one document: an array of records
inline constexpr std::string_view kKindJsonl = "jsonl";  // one object per line
inline constexpr std::string_view kKindText = "text";    // one record per line
inline constexpr std::string_view kKindParquet = "parquet";
inline constexpr std::string_view kKindArchive = "archive";
inline constexpr std::string_view kKindBinary = "binary";
// A file named .csv or .tsv whose first line is not the header of its rows.
inline constexpr std::string_view kKindUnsplitTable = "unsplit_table";
// A file of another name whose first lines (a title, a blank line) stand
// above a table whose header names a column the column rules act on.
inline constexpr std::string_view kKindTableBelowText = "table_below_text";
// A table whose lines end in a carriage return alone: read by line feeds, it
// is one header line holding every row.
inline constexpr std::string_view kKindCrLineEnds = "cr_line_ends";

// ===========================================================================
// Safe walk
// ===========================================================================

// Limits of a walk, passed by value; 0 or less means the default.
struct Limits {
  // Largest accepted file size; a file of exactly this size is accepted.
  int64_t MaxFileBytes = 0;  // default 2 GiB
  // Number of non-folder entries examined; later ones are counted "limit".
  int64_t MaxFiles = 0;  // default 1,000,000
};
inline constexpr int64_t kDefaultMaxFileBytes = int64_t{2} << 30;
inline constexpr int64_t kDefaultMaxFiles = 1000000;

// What a walk passed over: reason -> count. A reason appears only once it
// was counted. Callers may add reasons of their own after the walk.
using Skipped = std::map<std::string, int64_t>;
inline constexpr std::string_view kSkipSymlink = "symlink";        // root behind a link (once), or a link entry
inline constexpr std::string_view kSkipUnreadable = "unreadable";  // cannot open/list/stat; hardened open failed; name not UTF-8
inline constexpr std::string_view kSkipSpecial = "special";        // .git/.svn below the root; not a regular file
inline constexpr std::string_view kSkipLimit = "limit";            // beyond MaxFiles; (once) cancelled
inline constexpr std::string_view kSkipTooLarge = "too_large";     // larger than MaxFileBytes
inline constexpr std::string_view kSkipUnsupportedType = "unsupported_type";  // sniffed as an archive
inline constexpr std::string_view kSkipBinary = "binary";          // sniffed as binary
// Added by the walk: named as a table, its first line not the header of its
// rows: it does not split, is one cell over lines that split into cells, or
// is blank (also below a "sep=" line), or a "sep=" line names no separator
// of tables (',', tab, ';', '|') or not the one the rows are split by.
inline constexpr std::string_view kSkipUnsplitTable = "unsplit_table";
// Added by the walk: a table below a file's first lines (kKindTableBelowText),
// or a table of carriage-return line ends (kKindCrLineEnds).
inline constexpr std::string_view kSkipTableBelowText = "table_below_text";
inline constexpr std::string_view kSkipCrLineEnds = "cr_line_ends";
// Added by the readers' callers: a csv or tsv file left out whole for its
// header, which names a column twice (kErrDuplicateHeader) or is over the
// header limits (kErrTooManyHeaderNames, kErrOversizedHeader).
inline constexpr std::string_view kSkipDuplicateHeader = "duplicate_header";
inline constexpr std::string_view kSkipHeaderTooLarge = "header_too_large";
// Added by the callers that keep a file's names (Group, the package scan):
// a file whose records use more than 4,096 names together. It has no header
// to blame, so it has a reason and a line of its own.
inline constexpr std::string_view kSkipTooManyNames = "too_many_names";

// The skip reason of a header fault, or empty for any other error: a file
// whose header cannot name its columns one each is that file's skip, never
// the whole run's failure.
std::string_view HeaderSkip(const Error& e);
// The fixed line a command says once beside a skip reason that the seller
// can mend (a header fault, too many names, a table it cannot read), telling what
// to change; empty for every other reason. Names no value.
std::string_view SkipNote(std::string_view reason);

// One accepted file. `Path` and `Relative` are private: the JSON form of a
// File leaves both out, so no private path reaches an output through it.
struct File {
  std::string Path;      // the root as given, joined with Relative (cleaned)
  std::string Relative;  // '/'-separated path below the root; "." when the root is a file
  std::string Kind;      // sniffed kind: csv, tsv, json, jsonl, text or parquet
  int64_t Bytes = 0;     // size when the entry was examined; its records are read up to it
  // The cell separator of a csv file saved with ';' or '|'; 0 for the kind's
  // own (',' for csv, tab for tsv).
  char Delimiter = 0;
  // Every row of a csv or tsv file ends with one separator more than its
  // header, as some exports write them: the empty field after it is no
  // field, and a row without it is malformed.
  bool TrailingSeparator = false;
};
// The separator that a csv or tsv file's cells are split by.
char DelimiterOf(const File& file);
VEMRA_JSON_FIELDS(File, VEMRA_F(Kind), VEMRA_F(Bytes))

struct WalkResult {
  std::vector<File> files;  // sorted by Relative, ascending byte order
  Skipped skipped;
};

// Walks the folder (or single file) `root` depth first, entries of a folder
// in ascending byte order of their names, and returns the accepted record
// files with the counts of what it passed over. The root is opened with the
// hardened open below; every entry under it is opened relative to its
// already open folder with O_NOFOLLOW and must be the entry that was
// listed. For each entry, the first rule that applies decides: a cancelled
// context ("limit", once, and the walk stops); a listing or information
// error ("unreadable"); a symbolic link ("symlink", never followed, not
// counted toward MaxFiles); a folder named ".git" or ".svn" below the root
// ("special", not entered), or one whose name is not UTF-8 ("unreadable");
// other folders are entered. Other entries count toward MaxFiles ("limit"
// beyond it); then not a regular file ("special", never opened), larger
// than MaxFileBytes ("too_large"), failing its open ("unreadable"), sniffed
// as an archive ("unsupported_type"), binary ("binary") or a table whose
// first line is not the header of its columns ("unsplit_table"), below a
// title or a blank line ("table_below_text") or of carriage-return line
// ends ("cr_line_ends"), or a relative path that is not UTF-8
// ("unreadable"). It never fails as a whole: a
// missing root is "unreadable" 1, a root with a symbolic link anywhere in
// its absolute path is "symlink" 1 (nothing is walked). Any depth of
// folders is walked, with a bounded stack and a bounded number of open
// descriptors; a deep folder that cannot be reached again after its
// subfolder (it was moved meanwhile) has the rest of its entries passed
// over as "unreadable". Every descriptor is closed on return.
//
// `protectedColumn` tells whether a column name is one whose values the
// column rules act on; the sniffing asks it of a first line's cells, as a
// header naming such a column keeps its lines a table however they were
// typed (read as lines, its values would pass as free text). Every caller
// hands in sanitize::ProtectedColumn, which lies above the inventory; an
// empty function names no column.
using ColumnNameFunc = std::function<bool(std::string_view name)>;
WalkResult Walk(const Context& ctx, std::string_view root, Limits limits, const ColumnNameFunc& protectedColumn);

// The cause a command names beside its result when Walk found its root
// behind a link: the folder is walked only by its real path.
inline constexpr ErrorCode kErrRootThroughLink{"the folder is reached through a symbolic link: give its real path"};
// Whether `root`, made absolute, has a symbolic link anywhere in its path:
// the case in which Walk walks nothing and counts "symlink" 1.
bool RootThroughLink(std::string_view root);

// The hardened open: every component of the absolute, cleaned path, from
// "/" down, is inspected without following links, opened relative to its
// already verified parent with O_NOFOLLOW and compared by identity
// (st_dev, st_ino) with what was inspected. Ancestors must be folders; the
// last component may be a folder or a regular file. Errors below, or the
// system's error of a step (kErrSystem). Nothing stays open on failure.
inline constexpr ErrorCode kErrUnsafePath{"inventory: unsafe path component"};
inline constexpr ErrorCode kErrNoIdentity{"inventory: unavailable file identity"};
inline constexpr ErrorCode kErrPathChanged{"inventory: path changed during open"};
inline constexpr ErrorCode kErrNotRegular{"inventory: not a regular file"};
// The hardened open of a regular file (for reading).
Result<UniqueFd> OpenRegular(std::string_view path);

// ===========================================================================
// Record reader
// ===========================================================================

// One record: attribute name -> value; std::nullopt stands for JSON null and
// differs from the empty text.
using Record = std::map<std::string, std::optional<std::string>>;

struct ReadStats {
  int64_t Records = 0;    // handed to the callback and accepted by it
  int64_t Oversize = 0;   // lines, elements or records over a size or name-count limit
  int64_t Malformed = 0;  // lines or elements that do not parse as a record of the kind
  // Of Malformed: JSON records whose keys are the same only once format
  // characters are removed, which a record with its own keys would be.
  int64_t Clashed = 0;
};
// Adds `from` to `to`, field by field.
void Add(ReadStats& to, const ReadStats& from);

// The record callback: called once per accepted record, in file order, on
// the caller's thread. An error stops Read at once and becomes its result
// unchanged; the record is then not counted.
using RecordFunc = std::function<Status(Record)>;

// The outcome of a read: the counts gathered (also on failure) and the error.
struct ReadResult {
  ReadStats stats;
  Status status;
};

// Size limits of the reader, in bytes.
inline constexpr int64_t kMaxLineBytes = 1048578;     // a line with its line end
inline constexpr int64_t kMaxElementBytes = 1048576;  // a JSON document's array element
inline constexpr int64_t kMaxRecordBytes = 1048576;   // names plus present values
inline constexpr int64_t kMaxRecordNames = 4096;
inline constexpr int64_t kMaxHeaderNames = 4096;
inline constexpr int kMaxObjectDepth = 32;  // levels below the record's own object

// The record-limit error of object decoding; Read tells it apart by identity
// (counts Oversize) from every other decoding error (counts Malformed).
inline constexpr ErrorCode kErrRecordLimit{"inventory: record limit"};

// Errors that end a Read.
inline constexpr ErrorCode kErrExternalReader{"inventory: external reader required"};  // parquet
inline constexpr ErrorCode kErrUnsupportedKind{"inventory: unsupported kind"};  // text: "inventory: unsupported kind %q"
inline constexpr ErrorCode kErrEndOfInput{"inventory: end of input"};  // json: empty document; csv: blank header line
inline constexpr ErrorCode kErrBareQuote{"inventory: bare quote in field"};
inline constexpr ErrorCode kErrQuote{"inventory: extraneous or missing quote in field"};
inline constexpr ErrorCode kErrOversizedHeader{"inventory: oversized header"};
inline constexpr ErrorCode kErrTooManyHeaderNames{"inventory: too many header attributes"};
inline constexpr ErrorCode kErrDuplicateHeader{"inventory: duplicate header"};
inline constexpr ErrorCode kErrExpectedArray{"inventory: expected JSON array"};
inline constexpr ErrorCode kErrArraySeparator{"inventory: array separator"};
inline constexpr ErrorCode kErrWrapperKeyLimit{"inventory: wrapper key limit"};
inline constexpr ErrorCode kErrWrapperKey{"inventory: wrapper key"};
inline constexpr ErrorCode kErrExpected{"inventory: expected"};  // text: "inventory: expected ':'"
inline constexpr ErrorCode kErrMultipleWrapperArrays{"inventory: multiple wrapper arrays"};
inline constexpr ErrorCode kErrWrapperValue{"inventory: wrapper value"};
inline constexpr ErrorCode kErrWrapperSeparator{"inventory: wrapper separator"};
inline constexpr ErrorCode kErrWrapperArrayMissing{"inventory: wrapper array missing"};
inline constexpr ErrorCode kErrTrailingDocument{"inventory: trailing document"};

// Streams the records of the walked `file`, its Path read as its Kind, to
// `fn`. The file is opened with OpenRegular, closed on every way out, and
// read only up to the size at which the walk judged it (Bytes): what is
// appended meanwhile is never read, so a file that grows while it is read
// ends where it was judged, within the walk's MaxFileBytes; a file cut
// shorter ends where it ends. Every reader below opens and bounds a file so,
// and takes a byte order mark at its start as no part of its first line,
// name or record, whatever its kind. Names are read without their Unicode
// format characters (category Cf: a byte order mark, a zero-width space or
// joiner, a soft hyphen, a direction mark), which show nothing and tell no
// name from another: every command names, judges and groups an attribute as
// the name without them, and two names that are the same without them are
// a duplicate header or key.
//   csv/tsv: a header line, then one record per line mapping each header name
//            to the field at its position (quoted fields may span lines; a
//            CR before LF is dropped; blank lines hold no record). A first
//            line "sep=" and the file's separator, as spreadsheets save it,
//            is no header: the line after it is.
//   jsonl:   one object per non-blank line, flattened into dotted names.
//   text:    one record {"line": the line} per line, blank lines included.
//   json:    an array of objects, or an object whose one array member holds
//            the objects.
// Ends with an error only for a structural fault of the file (the errors
// above), the hardened open's error, a read error, the context's error or
// the callback's error; the counts gathered so far are returned with it.
// A caller that reads one file twice (its header, then its records) opens
// it once with OpenRegular(file.Path) and passes the descriptor as
// `opened`: each read then starts at the file's start, bounded as above,
// and leaves the descriptor open; both reads see one object, and the
// component walk is paid once. -1 opens and closes the file within.
ReadResult Read(const Context& ctx, const File& file, const RecordFunc& fn, int opened = -1);

// Takes the Unicode format characters out of the attribute name `name`, as
// Read does; an invalid byte stays. For names that other readers (the
// columnar sidecar) hand in, so that every name passes one rule.
void StripFormat(std::string& name);

// A csv or tsv file's rows, as Read reads them (the same rows, counts and
// errors), without a record made for each: `fn` gets the header's names
// and the row's values, both in ascending name order, good for the call.
// kErrUnsupportedKind for any other kind.
using RowFunc = std::function<Status(std::span<const std::string> names, std::span<const std::string> values)>;
ReadResult ReadRows(const Context& ctx, const File& file, const RowFunc& fn);

// A csv, tsv, jsonl or text file read in two steps, so that its lines can
// be made rows or records on other threads: FrameBlocks frames the lines
// (after a delimited file's header) as Read does and hands them on in
// blocks, in order; ParseBlock makes a delimited block's lines rows as
// ReadRows makes them, ReadBlock a jsonl or text block's lines records as
// Read makes them. Framing a file and reading its blocks in order gives
// ReadRows' rows, or Read's records, counts and errors.
struct DelimitedShape {  // empty for jsonl and text
  char delimiter = ',';
  bool trailing = false;           // as File.TrailingSeparator
  std::vector<std::string> names;  // the header's, ascending
  std::vector<size_t> order;       // names[k] is the order[k]-th header cell
};
struct LineBlock {
  struct Line {
    size_t at = 0, size = 0;  // in bytes; nothing kept of an oversized line
    bool oversized = false;
  };
  std::string bytes;  // the lines end to end, each with its line feed
  std::vector<Line> lines;
};
using BlockFunc = std::function<Status(const DelimitedShape& shape, LineBlock&& block)>;
// Blocks of at least `block_bytes` bytes of lines, the last one shorter.
// Ends with the header's errors, the hardened open's, a read error (after
// the block of the lines before it), the context's or `fn`'s error;
// kErrUnsupportedKind for any other kind.
Status FrameBlocks(const Context& ctx, const File& file, size_t block_bytes, const BlockFunc& fn);
// Each adds the block's counts to `stats`; ends with the context's or
// `fn`'s error (ReadBlock: kErrUnsupportedKind for a kind not jsonl or text).
Status ReadBlock(const Context& ctx, std::string_view kind, const LineBlock& block, ReadStats& stats,
                 const RecordFunc& fn);
Status ParseBlock(const Context& ctx, const DelimitedShape& shape, const LineBlock& block, ReadStats& stats,
                  const RowFunc& fn);

// The header cells of a csv or tsv file, in their order, as Read reads the
// header line (same line, quoting, size and distinct-name rules). kErrEndOfInput for an
// empty file or a blank header line; the structural errors above; the
// hardened open's error; kErrUnsupportedKind for any other kind. `opened`
// as for Read.
Result<std::vector<std::string>> ReadHeader(const Context& ctx, const File& file, int opened = -1);

// ===========================================================================
// Attribute profiler and distinct-count sketch
// ===========================================================================

// HyperLogLog of precision 14: 16,384 one-byte registers, all 0 when new.
inline constexpr int kSketchRegisters = 16384;
struct HLL {
  std::array<uint8_t, kSketchRegisters> registers{};
};
// Adds `value`: the first 8 bytes of its SHA-256, big-endian, as the hash.
void Add(HLL& sketch, std::string_view value);
// The estimated number of distinct values added: 0 for an empty sketch, 1
// for one value; bias-corrected up to 5*m, linear counting up to 11,500.
int64_t Estimate(const HLL& sketch);

// One result row per attribute.
struct Attribute {
  std::string Name;
  // "bool", "int", "decimal", "date", "datetime", "string", or "empty" when
  // no row had a non-empty value.
  std::string Type;
  int64_t PresentBP = 0;         // rows with a non-empty value, basis points of all rows
  int64_t DistinctEstimate = 0;  // of the non-empty values
  int64_t ValidityBP = 0;        // non-empty values that parse as Type (10,000 for string/empty)
  int64_t MinLen = 0;            // bytes of the shortest non-empty value (0 for empty)
  int64_t MaxLen = 0;            // bytes of the longest non-empty value
};

namespace detail {
struct AttributeState {
  int64_t present = 0;
  std::array<int64_t, 6> parses{};  // bool, int, decimal, date, datetime, string
  int64_t min = 0;
  int64_t max = 0;
  HLL distinct;
};
}  // namespace detail

// The profiler of one dataset. About 16 KiB per attribute plus 16 KiB for
// the row sketch, whatever the number of rows. One thread at a time.
struct Profiler {
  int64_t rows = 0;
  // Every attribute seen or registered, in ascending byte order of names.
  std::map<std::string, detail::AttributeState, std::less<>> attributes;
  HLL row_sketch;  // whole-row hashes, for the duplicate share
};

Profiler NewProfiler();
// Registers `name` so that it is part of every result even when no record
// gives it a value.
void Register(Profiler& p, std::string_view name);
// Adds one record. An absent value and the empty text count as not present.
void Add(Profiler& p, const Record& record);
// Adds records in their order, as that many calls of Add would, but
// faster; stops before a record with more than `name_limit` values or
// when the profiler has more than `name_limit` attributes. Returns how
// many records it added.
size_t Add(Profiler& p, std::span<const Record* const> records, size_t name_limit = SIZE_MAX);
// Adds everything `from` was given, exactly as if its records had been
// added to `into` (the measures do not depend on the order of records):
// profilers of parts of a dataset, built apart, merge into its profiler.
void Merge(Profiler& into, const Profiler& from);

// The measures of a profiler: counts and basis points.
struct ProfileMetrics {
  int64_t rows = 0;
  int64_t completeness = 0;  // mean PresentBP over the attributes
  int64_t validity = 0;      // mean ValidityBP over the attributes
  int64_t duplicates = 0;    // estimated share of rows that repeat another row
  int64_t quality = 0;       // (5*completeness + 3*validity + 2*(10,000 - duplicates)) / 10
  std::vector<Attribute> attributes;  // sorted by Name
};
// The measures so far; does not change the profiler.
ProfileMetrics Metrics(const Profiler& p);

// ===========================================================================
// Dataset grouping
// ===========================================================================

// Files of one kind whose records use exactly the same set of names.
struct Dataset {
  std::string DatasetID;                // DatasetIDFor(Kind, fingerprint)
  std::string Title;                    // always "dataset"
  std::string Kind;                     // shared by the files
  std::vector<std::string> Attributes;  // sorted, unique
  std::vector<File> Files;              // sorted by Relative
};

// The schema fingerprint of a set of names: the names sorted, without
// duplicates, written by the standard JSON writer as a compact array ("[]"
// for none). The dataset id and the package builder's keyed ids hash these
// exact bytes.
std::string Fingerprint(std::vector<std::string> names);
// The id of a dataset of `kind` with that fingerprint: kind "-" 8 hex
// digits of SHA-256(fingerprint). Every grouping of files into datasets
// uses it, so that the same files get the same id.
std::string DatasetIDFor(std::string_view kind, std::string_view fingerprint);

// Stops the read of a file whose records use more than 4,096 names; Group
// counts the file as kSkipTooManyNames and does not return it.
inline constexpr ErrorCode kErrSchemaLimit{"inventory: file schema exceeds attribute limit"};
inline constexpr ErrorCode kErrIdCollision{"inventory: dataset id hash collision"};

struct GroupResult {
  std::vector<Dataset> datasets;  // sorted by DatasetID; empty on failure
  ReadStats stats;                // summed over every file read
  int64_t unreadable = 0;         // JSON documents passed over
  Skipped header_faults;          // files passed over for their names: HeaderSkip reason, kSkipTooManyNames
  Status status;
};
// Reads every file (parquet files are passed over, neither read nor counted)
// to learn its names and groups the files that gave at least one record by
// kind and fingerprint. A JSON document whose wrapper object holds several
// arrays (kErrMultipleWrapperArrays) or none (kErrWrapperArrayMissing) has
// no one list of records: a summary or settings file beside the records. It
// joins no dataset, its counts are left out and it counts in `unreadable`.
// A file whose header is at fault (HeaderSkip) joins no dataset either and
// counts in `header_faults` under its reason, and so does a file whose
// records use more than 4,096 names together (kSkipTooManyNames; the read
// stops there, its counts are left out): one file's width is that file's
// skip, never the whole grouping's. Fails with any other Read error or
// kErrIdCollision; then no dataset is returned, but the counts are. The
// result does not depend on the order of `files`.
GroupResult Group(const Context& ctx, const std::vector<File>& files);

struct DatasetProfile {
  ProfileMetrics metrics;  // partial on failure
  ReadStats stats;         // summed over the files read
  Status status;
};
// Profiles every record of the dataset's files, with every attribute of
// `Attributes` in the result. A Read error ends it at once with the metrics
// of what was read (kErrExternalReader for a parquet member).
DatasetProfile ProfileDataset(const Context& ctx, const Dataset& dataset);

}  // namespace vemra::inventory

#endif  // VEMRA_PLATFORM_TIDEWELL_INVENTORY_INVENTORY_H_
