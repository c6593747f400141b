// sanitize: the column sanitiser. It turns one tabular record (column name
// to text or null) into a released record: from a column's name alone it
// decides whether the values stay, become keyed pseudonyms, are generalised
// to a coarse form (dates of birth, ages, postal codes, health values) or
// whether the column is dropped; kept text is scanned by the detection engine
// and every span found is replaced. It also gives each column its released
// name and states a digest of the rules in force. SanitizeFolder runs it
// over a whole private folder into a new one (below).
//
// Every table of this component (word sets, health tables, patterns, the
// default ruleset digest) is built once, on first use, and only read
// afterwards; every function here is safe to call from any thread.
//
//   Classify("user_pwd")        == "dropped"
//   Classify("patient_id")      == "pseudonymized"
//   Classify("zip_code")        == "redacted"
//   Classify("page")            == ""
//   GeneralizeHealth("icd_code", "E11.9") == "E08-E13 Diabetes mellitus"
//   LabBand("glucose_mg_dl", "85")        == "glucose: normal"
#ifndef VEMRA_PLATFORM_TIDEWELL_SANITIZE_SANITIZE_H_
#define VEMRA_PLATFORM_TIDEWELL_SANITIZE_SANITIZE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base.h"
#include "base/json/json.h"
#include "platform/tidewell/inventory/inventory.h"
#include "scanning/scanning.h"

namespace vemra::sanitize {

// ===========================================================================
// Column actions and default rules
// ===========================================================================

// The four column actions, weakest first. The empty text means that no
// action applies; it ranks with "kept".
inline constexpr std::string_view kKept = "kept";
inline constexpr std::string_view kPseudonymized = "pseudonymized";
inline constexpr std::string_view kRedacted = "redacted";
inline constexpr std::string_view kDropped = "dropped";

// The rank of an action: 0 for "kept" and the empty text, 1 pseudonymized,
// 2 redacted, 3 dropped; -1 for a text that is no action.
int ActionRank(std::string_view action);

// The action of higher rank; `a` on equal rank. Where several actions meet
// (a rule and a classification, the reports of many records) this one wins.
std::string_view Stronger(std::string_view a, std::string_view b);

// Column name to action text. Rules match through the normalised name, the
// one form in which every rule compares names: read as a scan reads it
// (full-width and look-alike letters folded), in lower case, with every
// "_", "-", "." and white space removed (so "First-Name", "First Name" and
// " first_name\t" all meet "first_name").
using ColumnRules = std::map<std::string, std::string, std::less<>>;

// A fresh copy of the 26 built-in rules, which the caller may change:
//   dropped:       password passwd secret api_key apikey token access_token
//                  private_key ssn sin card card_number cvv iban
//   pseudonymized: email phone first_name last_name full_name name user_id
//                  customer_id
//   redacted:      dob birth_date zip postal_code
ColumnRules DefaultColumnRules();

// The action that a column's name alone calls for, from the words of the
// name (deid::NameTokens): "dropped" for secrets, keys, payment, bank and
// national identifiers; "redacted" for birth dates, ages, dated health
// columns, postal codes and health columns; "pseudonymized" for contact data
// and person identifiers; the empty text when the name says nothing. Matches
// whole words only: "tokens", "page" and "id" alone classify as nothing;
// but a word that ends in a credential key word, or holds one and is no
// ordinary word ("secretary"), is dropped, also when the key word runs
// across words from a word's start to a word's end: " userpassword ",
// "dbpassword_old", "passwordhash", "authtoken", "UserPassWord ", "pass
// word"; a word's tail joined to the next one's head is none ("msec_retry",
// "bypass_word_filter" classify as nothing).
// The result points at static storage.
std::string_view Classify(std::string_view name);

// Whether the default column rules act on a column of this name: drop,
// pseudonymise or generalise its values, by the rules and the
// classification that Record applies (every spelling they accept: " pwd",
// "Card Number", "date_of_birth", "name"). The record sniffer asks it of a
// header's names, so that a header is judged by the very rule that acts on
// its columns.
//   ProtectedColumn(" Pass Word ") == true
//   ProtectedColumn("city")        == false
bool ProtectedColumn(std::string_view name);

// ===========================================================================
// Health values
// ===========================================================================

// True when a column holds health values: its health name (the name split
// before camel-case capitals, with ".", "-" and white space as "_", in lower
// case: "LabResult" gives "lab_result") contains one of the stems diagnos,
// condition, medication, prescription, drug, procedure, treatment,
// lab_result, lab_value, allerg, symptom, icd, cpt, snomed, disease,
// illness, health_status, medical_history, or one of its "_" parts names a
// laboratory analyte (glucose, hba1c, a1c, ldl, hdl, cholesterol,
// triglycerides, creatinine, potassium, sodium, hemoglobin, tsh, systolic,
// diastolic).
bool HealthColumn(std::string_view name);

// The coarse category of a health value, or nothing when the value has none
// or the column is not health-only (a health column whose name says nothing
// else, so not "diagnosis_date" or "patient_icd_id"): a laboratory band for
// lab columns, nothing for any negated value ("no history of diabetes"), a
// CPT section for procedure-code columns, an ICD-10 block or chapter for
// diagnosis-code columns, drug classes for medication columns, a CPT section
// or procedure keyword for procedure columns, and an ICD-10 label from a
// code or a diagnosis keyword otherwise.
std::optional<std::string> GeneralizeHealth(std::string_view name, std::string_view value);

// The ICD-10 block (12 blocks first) or chapter of the first ICD-10 code in
// `value`: "E11.9" gives "E08-E13 Diabetes mellitus", "C50.9" gives
// "C00-D49 Neoplasms". Categories compare by bytes, so "I15" lies in
// I10-I1A. Nothing when there is no code or no range holds it.
std::optional<std::string> ICDCategory(std::string_view value);

// The CPT section of the first five-character CPT code in `value`: by a
// fifth character F, T or U (Category II, III, proprietary laboratory), else
// by number ("99202" gives "CPT Evaluation and Management", "00100" "CPT
// Anesthesia"). Nothing without a code or for a number in no section.
std::optional<std::string> CPTSection(std::string_view value);

// The drug classes of a list of drug names with doses and forms, distinct,
// sorted and joined by "; ". Every word must be one of the 33 known drug
// names or mg, ml, mcg, g, and, tablet(s), capsule(s); anything else (for
// instance "metformin daily") gives nothing.
std::optional<std::string> DrugClass(std::string_view value);

// The laboratory band of a value in a lab column, as "<band>: low", ": high"
// or ": normal" ("glucose: normal"), or a lower-case result word
// ("positive", "not detected", ...). The unit comes from the value or from
// one unit hint in the column name (mg_dl, mmol_l, g_dl, miu_l, mmhg) and
// must be the band's own: a bare number in a column without a hint, two
// hints, or a mismatched unit give nothing. A comparator ("<60") bands only
// when the bound decides it.
std::optional<std::string> LabBand(std::string_view name, std::string_view value);

// ===========================================================================
// Column sanitiser
// ===========================================================================

// What the sanitiser did with one output column of one record.
//   findings: finding kind to count: the detection kinds of the spans
//     replaced, "column_rule" (a rule or the classification replaced or
//     dropped a present value) and "unscannable" (the engine refused the
//     value). Empty when nothing was counted; absent only in the reports of
//     invalidated health columns that open a refusal.
//   health_opt_in: "accepted", "invalidated", "denied" or empty.
//   action: the action applied.
// The JSON writer gives "health_opt_in":"" for an empty opt-in.
struct AttributeReport {
  std::optional<std::map<std::string, int64_t>> findings;
  std::string health_opt_in;
  std::string action;
  friend bool operator==(const AttributeReport&, const AttributeReport&) = default;
};
VEMRA_JSON_FIELDS(AttributeReport, VEMRA_F(findings), VEMRA_F(health_opt_in), VEMRA_F(action))

inline constexpr std::string_view kOptInAccepted = "accepted";
inline constexpr std::string_view kOptInInvalidated = "invalidated";
inline constexpr std::string_view kOptInDenied = "denied";

// One tabular record: column name to text, or null (nullopt).
using Values = std::map<std::string, std::optional<std::string>>;

// The outcome of Record. On success `released` holds the released record
// (output column name to text or null; dropped columns absent) and
// `canonical` its canonical JSON (format::Canonical, as the final scan read
// it), `rejected` is false and `status` is Ok. On refusal `released` is
// absent, `canonical` empty, `reports` holds the reports made so far,
// `rejected` is true and `status` is scanning::kErrBlocked.
// `ruleset_sha256` is set on every path.
struct RecordResult {
  std::optional<Values> released;
  std::string canonical;
  std::map<std::string, AttributeReport> reports;
  bool rejected = false;
  std::string ruleset_sha256;
  Status status;
};

namespace detail {
struct SanitizerState;
struct HealthState;
}  // namespace detail

// A column sanitiser: a plain value, cheap to copy. Every copy shares the
// rules, the key and the health state of the sanitiser it was copied from,
// and Record on any of them handles one record at a time. The key is held
// in a secret buffer, zeroed when the last copy goes. A default-constructed
// Sanitizer refuses every record.
struct Sanitizer {
  std::shared_ptr<const detail::SanitizerState> state;
  std::shared_ptr<detail::HealthState> health;
  bool released = false;  // output names are released header names
};

// A sanitiser over `engine`'s DetectSpans with the default rules, tightened
// or extended by `rules`, whose pseudonyms and released names are keyed by
// `key`. A caller rule may add a rule, repeat one, or change any rule to
// "dropped"; a "kept" rule on a health-only column (a health column whose
// name says nothing else) that no other rule covers is a health opt-in: its
// values are released unchanged while each is a plain structured code, band,
// drug list or condition. Never fails: no engine, an all-zero key, an action
// text that is none of the four, or a rule that changes a rule to anything
// but "dropped" gives a sanitiser that refuses every record. `engine` may
// be null (no engine); the sanitiser keeps its own copy of it and of `key`.
Sanitizer New(const scanning::Engine* engine, const ColumnRules& rules, std::span<const uint8_t, 32> key);

// As New, over `detect` in place of an engine's DetectSpans: lets tests
// hand in spans that no engine returns. Not for production use.
Sanitizer NewWithDetectorForTesting(scanning::DetectFunc detect, const ColumnRules& rules,
                                    std::span<const uint8_t, 32> key);

// A copy whose output column names are released header names; it shares
// rules, key and health state with `s`. Only the names change: actions,
// values and reports are still worked out from the input names. A name
// keeps its sanitised form when that is the name itself and it is a plain
// header of at most 48 bytes of ASCII letters, digits, "_", ".", "-" and
// spaces, in 1 to 6 tokens of common header words, numbers of at most four
// digits and at most one loose letter ("order_date", "ItemQty2",
// "Child Email 2"), or already a hash name ("attr_12345",
// "student_attr_7"). Any other name becomes the sensitive category word
// that its letters and digits spell ("S.S.N." gives "ssn") or
// "attr_<digits>" of an HMAC-SHA256 under the key, behind the first of the
// namespaces child, children, minor, kid, student, grade, guardian, parent,
// coppa that it contains ("Child Xylophone" gives "child_attr_<digits>").
Sanitizer ReleasedHeaders(const Sanitizer& s);

// A copy with the rules, key and names of `s` and a health state and memos
// of its own, starting from the opt-ins that `s` has seen invalidated. Its
// records and those of `s` no longer wait for each other; an opt-in that
// one of them sees invalidated from then on the other does not. For
// workers whose results are put in order by one caller.
Sanitizer Fork(const Sanitizer& s);

// The digest of the rules in force: SHA-256 (64 lowercase hex digits) of the
// canonical JSON of {"detector_version", "health_policy", "policy_version",
// "rules"}, where the rules are the default rules under their own names with
// the caller's rules and health opt-ins applied. Empty when the rules cannot
// be written in canonical form.
std::string RulesetSHA256(const Sanitizer& s);

// The ruleset digest of the default rules (that of a sanitiser made without
// caller rules), computed once.
const std::string& DefaultRulesetSHA256();

// Sanitises one record. Columns are handled in byte order of their names;
// each gets its action from the rules (whole name and its part after the
// last ".") and its classification, the stronger winning:
//   dropped:       left out of the released record;
//   pseudonymized: "[KIND_" + 32 hex digits of an HMAC-SHA256 under the key
//                  + "]", KIND from the column name ("EMAIL", ..., else
//                  "COLUMN");
//   redacted:      generalised (year of birth or "<year> or earlier", age or
//                  "90+", the first three bytes of a postal code, a health
//                  category) or "[REMOVED:column]";
//   kept:          scanned; spans of credentials, private keys, payment cards
//                  and restricted text become "[REMOVED:<kind>]", others a
//                  pseudonym; a value the engine refuses "[REMOVED:unscannable]".
// In every column that is not dropped a null stays null and an empty text
// stays empty (a text of spaces is a value).
// Every released value and the released record as canonical JSON are then
// scanned again; anything found refuses the record. Columns that are
// spellings of one name, meeting in one released header name ("pass_word"
// and "pass-word", "ssn" and "S.S.N."), are all dropped, with released
// names or without, and the record is kept. Refused (see RecordResult) when
// the sanitiser is invalid, the context has ended, a health opt-in was
// invalidated by this or an earlier record of any copy (from then on every
// record is refused), the engine returns an overlapping, empty or
// out-of-range span, or the final scan fails.
RecordResult Record(const Sanitizer& s, const Context& ctx, const Values& values);

// A private-key block carried from one record of a file to the next. A
// text file is read one record a line, so a key in it is a begin marker
// line, body lines and an end marker line, and a scan of each line alone
// finds only the begin line: its body lines would pass as clean text.
struct KeyBlockCarry {
  std::map<std::string, scanning::KeyBlock, std::less<>> open;  // columns inside a block
  // Set by the caller when the reader leaves out a line (malformed or
  // oversized), which may have been a begin line; cleared by CutKeyBlocks.
  bool passed_over = false;
};

// Replaces in `record` what lies inside a block that `carry` brings in from
// the records before: the lines scanning::NextKeyLine judges a key's, up to
// its end line, whatever stands before each (a log's prefix, a quote, a
// comment mark) and whatever closes a string literal after it, are
// released as "[REMOVED:private_key]" by Record and counted as removed, the
// end line through its marker too. The other lines between them stay, for
// Record's rules as any other, and the block goes on, as far as
// scanning::kKeyBlockReach lines past its begin line; a marker of another
// block (a certificate) ends it. A block inside one value (a CSV cell, a
// JSON string) is cut the same way, its begin line from the marker on with
// its lines, so that Record's scan, which takes a begin marker through its
// end marker, takes none of the lines between; a begin marker with other
// text after it on its line is a mention, cut from the marker to its line's
// end. Then carries into the next record each column whose value ends in a
// begin marker that opens a block (scanning::FindKeyBlockEdges): a begin
// marker within a value, with its body or without, leaves the next record
// alone. A begin line that ends its value is left to Record, whose scan
// removes it from its marker on. The records of one file go through one
// carry, in file order, before Record; both `sanitize` and `pack` do so. A
// line passed over opens a block in every column of the next record, which
// the first line of no body ends.
void CutKeyBlocks(KeyBlockCarry& carry, Values& record);

// The column reports of many records merged per output column: the
// strongest action ("kept" when none ranks higher) and the findings added
// up. Any grouping of the same records merges to the same tally, so the
// tallies of parts merge into the tally of the whole. Flat: a record whose
// columns repeat the last record's adds to it without allocating.
struct ReportTally {
  struct Column {
    std::string name;
    std::string_view action;  // one of the four action constants
    std::vector<std::pair<std::string, int64_t>> findings;
  };
  std::vector<Column> columns;  // in the order first seen
};

// As Record, with the record's column reports added to `tally` and
// `reports` left empty; except that a record with a report of an
// invalidated health opt-in leaves the tally as it was and keeps its
// reports in `reports`, so that a caller which redoes the records after a
// revocation has nothing to take back.
RecordResult Record(const Sanitizer& s, const Context& ctx, const Values& values, ReportTally& tally);

// Adds one record's reports, or a tally, to `into`.
void Merge(ReportTally& into, const std::map<std::string, AttributeReport>& reports);
void Merge(ReportTally& into, const ReportTally& part);

// The tally as reports by column name: findings by kind, no opt-in.
std::map<std::string, AttributeReport> Reports(const ReportTally& tally);

// The digits of a keyed pseudonym: the first 16 bytes, as 32 lowercase hex
// digits, of HMAC-SHA256 under `key` over kind, one zero byte and value. The
// sanitiser's "[KIND_...]" pseudonyms and the sample-test builder's
// "[kind_...]" ones are both made of these digits.
std::string PseudonymDigits(const HmacSha256Key& key, std::string_view kind, std::string_view value);
// The same digits appended to `out`.
void AppendPseudonymDigits(std::string& out, const HmacSha256Key& key, std::string_view kind, std::string_view value);

// ===========================================================================
// Sanitised and released header names
// ===========================================================================

// `name` unchanged unless the default detection engine finds something in it
// (or refuses it): then "attr_" + the decimal of the first four bytes of its
// SHA-256, big-endian. The engine is made once, on the first call.
//   SanitizeName("customer_id")       == "customer_id"
//   SanitizeName("bob@example.com")   == "attr_<digits>"
std::string SanitizeName(std::string_view name);

// ===========================================================================
// Folder sanitising
// ===========================================================================

// SanitizeFolder de-identifies a private folder into a new one. Every record
// file (csv, tsv, json, jsonl, text) is rewritten record by record through a
// sanitiser of the default rules under a key of the run alone, into a file
// of its kind; a path component holding a detected value gets the name
// "item_" + 12 hex digits of a keyed digest. Each output file is written
// under a temporary name, its writeback started as it closes; once all are
// whole, each is flushed on its own, then they are renamed into place and
// the folders holding the new names flushed (only this output's objects,
// never its whole file system), so that a crash never leaves a part under
// a final name and a finished output is on stable storage. Then the
// output is walked and read back from disk and scanned again (the residual
// scan). An output that failed on the way, or in which the residual scan
// found anything, is moved aside to OUTPUT.rejected (or .rejected-1 ...
// -999); nothing in it is ever deleted.
//
//   auto [report, status] = SanitizeFolder(ctx, "records", "records-clean", {}, "report.json");
//   if (report) VEMRA_TRY(WriteFolderReport("report.json", *report));
//
// Errors are fixed reasons, shown after "sanitize: ". Before anything is
// created: "input must be a folder" (missing, not a folder, or a link),
// "paths unreadable", "input unreadable", "output folder already exists",
// "output parent folder must exist", "output folder not created" (a folder
// on the way to the output that the file layer refuses, reached through
// trusted links only; with that error's identities, such as
// files::kErrOthersCanChange), "output must be a new folder outside
// the input" (by spelling, or by the identity of the output's ancestors),
// "report not written" (a folder on the way to the report that the file
// layer refuses, judged as the output's, with that error's identities; a
// folder at the report's path, the output's own path among them; a
// missing folder is left to WriteFolderReport); then, still without a
// report, "detector unavailable", "randomness
// unavailable", "output folder already exists" (another run made it
// meanwhile), "output folder not created". After the output exists, with
// the report: "cancelled" (an interrupt, whatever step it stopped; no
// other reason is given once the context is cancelled), "two input files
// map to one output name",
// "detector unavailable" (a path component the engine refuses), the file
// reasons "output folder not created", "output file not created", "input
// header unreadable", "output write failed" (also for a write that failed
// within a file's read and for a want of descriptors, memory or room, never
// told as an input's fault), "sanitize stopped on an input file" (or the
// system's text of a failed close), the residual scan's
// "residual scan incomplete (REASON)", "residual scan saw a different set
// of output files", "residual scan found a file it did not write",
// "residual scan failed", "residual scan read N records from an output
// file that was written with M"; each followed by ", and the output could
// not be moved aside" when that failed too. Residual findings alone are no
// error: the report says so (residual_findings, rejected_output), except
// "residual findings, and the output could not be moved aside".

// The folder run's report: counts only, never a value or a path.
struct FolderReport {
  std::string schema = "vemra-data-sanitize-v1";
  int64_t records = 0;          // handed to the per-record step, withheld ones included
  int64_t records_written = 0;  // in output files that were completed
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
VEMRA_JSON_FIELDS(FolderReport, VEMRA_F(schema), VEMRA_F(records), VEMRA_F(records_written), VEMRA_F(quarantined),
                  VEMRA_F(files), VEMRA_F(by_action), VEMRA_F(detections_by_kind), VEMRA_F(residual_values_scanned),
                  VEMRA_F(residual_findings), VEMRA_F(residual_by_kind), VEMRA_F(skipped), VEMRA_F(policy_sha256),
                  VEMRA_F(detector_version), VEMRA_F(header_cells_redacted), VEMRA_F(path_names_redacted),
                  VEMRA_FE(rejected_output), VEMRA_FE(output_kept_on_error), VEMRA_F(limits))

struct FolderResult {
  // None for a failure before the output folder exists; after that the
  // report always comes back, and a failed output has been moved aside.
  std::optional<FolderReport> report;
  Status status;
};

// Sanitises the folder `input` into the new folder `output` (both as the
// user gave them), walking `input` within `limits`. `report`, unless empty,
// is the path the report is to be written to, judged with the output
// before anything is created.
FolderResult SanitizeFolder(const Context& ctx, std::string_view input, std::string_view output,
                            const inventory::Limits& limits, std::string_view report = {});

// Publishes the report as indented JSON at `path` through the fixed
// temporary name `path` + ".tmp-" + 8 hex digits of SHA-256(path), created
// or emptied owner-only, never through a link and never when the file
// there has another name too ("report not written" when something else
// holds that name: a link, another owner's file, a hard link; the system's
// errors otherwise). Runs that share `path` take the temporary file in turn
// (an exclusive flock from emptying to renaming), so each publishes its
// whole report and the last rename wins; an interrupt ends the wait for
// the turn (kErrCanceled).
Status WriteFolderReport(const std::string& path, const FolderReport& report);

}  // namespace vemra::sanitize

#endif  // VEMRA_PLATFORM_TIDEWELL_SANITIZE_SANITIZE_H_
