// deid: de-identification of released views. Splits field names into
// comparable word tokens; reads records for released views, sorts them on
// disk and assesses their re-identification risk.
#ifndef VEMRA_PLATFORM_TIDEWELL_DEID_DEID_H_
#define VEMRA_PLATFORM_TIDEWELL_DEID_DEID_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"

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
// names the columns and is not handed over. complete is true only on a clean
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

// ===========================================================================
// Re-identification risk assessment
// ===========================================================================

}  // namespace vemra::deid

#endif  // VEMRA_PLATFORM_TIDEWELL_DEID_DEID_H_
