// Internals of the sample-test builder, shared by its stages and open to its
// own tests.
#ifndef VEMRA_PLATFORM_TIDEWELL_SAMPLETEST_INTERNAL_H_
#define VEMRA_PLATFORM_TIDEWELL_SAMPLETEST_INTERNAL_H_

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
#include "platform/tidewell/deid/deid.h"
#include "platform/tidewell/sampletest/build.h"
#include "platform/tidewell/sampletest/builtitems.h"
#include "platform/tidewell/sampletest/sampletest.h"
#include "platform/tidewell/sampletest/tasks.h"

namespace vemra::sampletest::detail {

// ---------------------------------------------------------------------------
// Error list
// ---------------------------------------------------------------------------

// The error values in their fixed order: position + 1 is the reply code.
std::span<const ErrorCode* const> localErrors();
// The 1-based position of the first entry that `err` is or wraps; 0 for
// none (and for success).
int localErrorCode(const Error& err);
int localErrorCode(const Status& status);

// ---------------------------------------------------------------------------
// Records, aliases, keys and helpers
// ---------------------------------------------------------------------------

// One source record, passed by value through every stage.
struct record {
  std::string file;                           // source path ("/"), or its alias in lab-facing copies
  int64_t index = 0;                          // 0-based data row (CSV/TSV) or line (JSON lines)
  std::map<std::string, std::string> values;  // column -> value
  std::string subject;                        // raw subject-key value once protected; empty as read
  std::string lineage;                        // JSON lines: SHA-256 of the object's standard JSON
  friend bool operator==(const record&, const record&) = default;
};

// "source_%02d" with the 1-based position of `path` in the byte-wise sorted
// list of paths that yielded records: source_01 ... source_99, source_100.
// Aliases for every path of `paths` (sorted here; repeats count once).
std::map<std::string, std::string> sourceAliases(std::vector<std::string> paths);

// The smallest seller secret.
inline constexpr size_t kMinSecretBytes = 32;
// True when every byte is zero (also for an empty secret).
bool allZero(std::string_view secret);
// kErrInvalidOptions wrapped "%w: secret must be at least 32 bytes and not
// all zero" for a short or all-zero secret.
Status checkSecret(std::string_view secret);

// HMAC-SHA256 keyed with the whole secret over "vemra-sample-test/v1|" and
// the label: 32 bytes.
SecretArray<32> derive(std::string_view secret, std::string_view label);
inline constexpr std::string_view kPseudonymLabel = "pseudonym";
inline constexpr std::string_view kScannerSessionLabel = "scanner-session";

// The seeded rank: the first 8 bytes of SHA-256("%d|%s|%d" of seed, label,
// index) as 16 lowercase hex digits. Ranks compare as texts, smaller first.
std::string rank(int64_t seed, std::string_view label, int64_t index);

// The field-card type over the values of one field (empty values ignored):
// "empty", "integer" (all signed 64-bit decimal integers, optional sign),
// "number" (all finite 64-bit floats), "date" (all YYYY-MM-DD dates or RFC
// 3339 date-times), else "string".
std::string fieldType(std::span<const std::string> values);

// Calendar and RFC 3339 readings shared by fieldType and the "year"
// contract: the year of a valid date / date-time, or nullopt.
std::optional<int> dateYear(std::string_view text);
std::optional<int> dateTimeYear(std::string_view text);

// ---------------------------------------------------------------------------
// Column contracts
// ---------------------------------------------------------------------------

// The contract type of a column of the fixed table (seat_band, industry,
// plan and source "category"; amount_cents "integer"; signup_date and date
// "year"; id "record_id"), or nullopt for a column without one.
std::optional<std::string_view> contractOf(std::string_view column);

// The normal form of `value` under `contract`, or nullopt when the contract
// refuses it (or is unknown). The value is trimmed of white space first.
std::optional<std::string> contractValue(std::string_view contract, std::string_view value);

// ---------------------------------------------------------------------------
// Column policy and the risk plan check
// ---------------------------------------------------------------------------

// The column classifier of the sanitiser ("dropped", "redacted",
// "pseudonymized" or ""), passed as a value so tests can stand in for it.
using ColumnClassifier = std::function<std::string_view(std::string_view)>;
ColumnClassifier classifyColumn();  // the sanitiser's Classify

// What protection does to a column: action "remove", "generalize" or
// "pseudonym" with its kind, or both empty for a column without action.
struct ColumnAction {
  std::string action;
  std::string kind;
};
ColumnAction columnPolicy(std::string_view column, const ColumnClassifier& classify = classifyColumn());

// kErrDisclosureRefused under the text "deid: ...: DETAIL": the refusals of
// the risk gate.
Error disclosureRefused(std::string_view detail);

// The plan check of the risk gate, first failure returned, every one
// wrapping deid::kErrDisclosureRefused: a plan (absent or without subject
// keys), its cohorts (two sources at least, each declared with a subject
// column and listed once), its columns (not blank, valid UTF-8, each in one
// list once) and its utility columns (no protection action and a contract
// other than record_id).
Status validateRiskPlan(const std::optional<RiskPlan>& plan, const ColumnClassifier& classify = classifyColumn());

// ---------------------------------------------------------------------------
// Source records
// ---------------------------------------------------------------------------

// The record callback of readRecords.
using RecordFunc = std::function<Status(record)>;

// The source paths below `folder`: regular files (never a link, a FIFO or a
// device: those are not opened) whose final extension is .csv, .tsv or
// .jsonl in any case, kept when some pattern matches the path as a glob
// ("/" ordinary, so * crosses folders) or equals it, or when there are no
// patterns; sorted byte-wise. The first error of the walk is returned.
Result<std::vector<std::string>> sourceFiles(std::string_view folder, std::span<const std::string> patterns);

// Go's path.Match over the whole text with "/" an ordinary character;
// nullopt for a malformed pattern.
std::optional<bool> globMatch(std::string_view pattern, std::string_view text);

// The records of one source file and the lowercase hex SHA-256 of its bytes.
struct FileRecords {
  std::vector<record> records;
  std::string sha256;
};
// Opens folder/path without following a link at its end, refuses a file
// that is not regular, and reads it with readRecords; any error is returned
// alone.
Result<FileRecords> readFile(std::string_view folder, std::string_view path);

// Calls `fn` once per record of the bytes of `r`, in file order. The lower-
// cased extension of `name` decides the format: .jsonl JSON lines, .tsv TSV,
// anything else CSV. One bad row or line fails the whole read.
Status readRecords(const Context& ctx, const Reader& r, std::string_view name, const RecordFunc& fn);

// Adds the leaves of `value` to `out` under `prefix` (null: ""; object:
// members under prefix.key; array: its standard JSON; text as is; number as
// its literal; true/false). Of two members that flatten to one name, the
// later one stays.
void flatten(std::string_view prefix, const json::Value& value, std::map<std::string, std::string>& out);

// The standard JSON of a value tree with object keys sorted (byte order) at
// every level, numbers as their literal text: the lineage form.
std::string sortedJSON(const json::Value& value);

// The identity of a source record: its lineage when it has one, else the
// lowercase hex SHA-256 of the compact standard JSON of its values map.
std::string recordDigest(const record& r);

// ---------------------------------------------------------------------------
// Record selection
// ---------------------------------------------------------------------------

// Whether the plan lets the record of `path` with `values` be selected: a
// source that the first cohort listing it sorts to position p keeps only
// the subjects whose SHA-256 (first 8 bytes, big-endian) mod the cohort
// size is p. No plan, no cohort, or a blank subject: always a member.
bool cohortMember(const std::optional<RiskPlan>& plan, std::string_view path,
                  const std::map<std::string, std::string>& values);

// The selected records, sorted by path then index: a quota of n x size /
// total per source (at least 1, at most its eligible records), filled in
// rank order, then topped up one record per source in order of the quota's
// remainder. Can exceed n when there are more sources than n.
std::vector<record> stratified(const std::map<std::string, std::vector<record>>& sources, int64_t n, int64_t seed,
                               const std::optional<RiskPlan>& plan);

// ---------------------------------------------------------------------------
// Field protection
// ---------------------------------------------------------------------------

// "[" + kind + "_" + 32 hex digits of the keyed pseudonym digits + "]".
std::string pseudonym(const HmacSha256Key& key, std::string_view kind, std::string_view value);

// One text through the engine's chat egress with the build's placeholder
// store. `blocked` with no text or kinds on a refusal or an unreadable
// rewrite; kinds once per counted finding, in the engine's order.
struct Scanned {
  std::string text;
  std::vector<std::string> kinds;
  bool blocked = false;
};
// The chat request body that carries one text through the engine's egress:
// {"messages":[{"content":TEXT,"role":"user"}]}, compact standard JSON.
std::string chatBody(std::string_view text);
Result<Scanned> protect(const Context& ctx, const scanning::Engine& engine, const scanning::Session& session,
                        std::string_view text);
// True when the scan changed the text in any way (blocked, a finding, or
// another text).
bool changed(const Scanned& scanned, std::string_view text);

// The counters of the quality report that protection feeds.
struct ProtectCounts {
  std::map<std::string, int64_t> redactions_by_kind;
  std::map<std::string, int64_t> values_removed_by_kind;
  friend bool operator==(const ProtectCounts&, const ProtectCounts&) = default;
};

// What the column rules need besides the values.
struct Protection {
  const HmacSha256Key& key;  // the build's pseudonym key
  const scanning::Engine& engine;
  const scanning::Session& session;
  ColumnClassifier classify = classifyColumn();
  std::function<std::string(std::string_view)> sanitizeName;  // empty: the sanitiser's SanitizeName
};

// The protected values of one record under the column rules, counted into
// `counts`. A scan error ends the build and is returned; `counts` may then
// hold the columns handled before it.
Result<std::map<std::string, std::string>> protectValues(const Context& ctx, const Protection& p,
                                                          const std::map<std::string, std::string>& values,
                                                          ProtectCounts& counts);

// ---------------------------------------------------------------------------
// Record-reveal index and leak words
// ---------------------------------------------------------------------------

using Values = std::map<std::string, std::string>;
// The value of `field`, or the empty text for a record without it.
inline std::string_view fieldValue(const Values& v, const std::string& field) {
  auto it = v.find(field);
  return it == v.end() ? std::string_view() : std::string_view(it->second);
}
inline constexpr std::string_view kMask = "<MASKED>";

// Lower-cased per code point, white space runs folded to one space, trimmed.
std::string normalizeLeak(std::string_view text);
// normalizeLeak(needle) as a whole word of normalizeLeak(haystack): no
// letter, Nd digit or "_" on either side. False for an empty needle.
bool leakWord(std::string_view haystack, std::string_view needle);
// normalizeLeak(needle) as a whole word of `text` searched as it stands.
bool wordIn(std::string_view text, std::string_view needle);
// `other` differs from `target` in at most one field besides `field` (after
// normalizeLeak) and holds the target's `field` value as a word somewhere.
bool RevealsRecord(const Values& other, const Values& target, std::string_view field);

// Records filed by (field, value) pairs. Rows point at the callers' maps,
// which must outlive the index.
struct recIndex {
  std::vector<const Values*> rows;
  std::map<std::string, std::vector<size_t>, std::less<>> postings;
};
recIndex newIndex(std::span<const Values* const> records);
bool revealing(const recIndex& index, const Values& target, std::string_view field,
               const std::function<bool(size_t, const Values&)>& skip);
bool holding(const recIndex& index, const Values& record);
// The rows whose `field` is exactly `value`, in row order.
std::span<const size_t> rowsWith(const recIndex& index, std::string_view field, std::string_view value);
bool alternate(const recIndex& index, const Values& target, std::string_view field, size_t own);

// ---------------------------------------------------------------------------
// Pools and context cards
// ---------------------------------------------------------------------------

using Pool = std::map<std::string, std::vector<record>>;
struct Pools {
  Pool context;
  Pool fill_in;
  Pool holdout;
};

// The compact standard JSON of a record's values.
std::string fingerprint(const Values& values);
// Deals each record by SHA-256("%d|pool|%s" of seed and fingerprint): first
// byte mod 5 of 0-1 context, 2-3 fill-in, 4 holdout; lists by index.
Pools split(const std::vector<record>& selected, int64_t seed);
// Moves to context every holdout record that one context or fill-in record
// holds whole (judged against the pools as they were before any move).
void settleHoldout(Pools& pools);

// The card records are the written ones of tasks.h.
using ::vemra::sampletest::FieldCard;
using ::vemra::sampletest::FileCard;

// One card per released source with a selected record, in name order.
std::vector<FileCard> cards(const std::map<std::string, int64_t>& records_seen, const std::vector<record>& selected,
                            const Pool& context, const std::map<std::string, std::string>& digests);

// ---------------------------------------------------------------------------
// Task generation
// ---------------------------------------------------------------------------

struct Task {
  std::string ID;
  std::string Kind;
  std::string Prompt;
  std::vector<Values> Context;
  std::string Field;
  std::string Scoring;
  int64_t Population = 0;
  // Hidden: never written to the lab.
  std::string answer;
  std::vector<record> contextRecords;
  Values target;
};
VEMRA_JSON_FIELDS(Task, VEMRA_FK(ID, "id"), VEMRA_FK(Kind, "kind"), VEMRA_FK(Prompt, "prompt"),
                  VEMRA_FK(Context, "context"), VEMRA_FK(Field, "field"), VEMRA_FK(Scoring, "scoring"),
                  ::vemra::json::Field("population", &Task::Population, true))
using ::vemra::sampletest::Answer;

// A protected value (a whole bracketed placeholder) or 1..64 bytes without
// "[" or a line feed.
bool eligible(std::string_view value);
// Go's %q of a text.
std::string quote(std::string_view text);
std::string fillPrompt(std::string_view source, std::string_view field);
// The first 80 bytes and "..." for a longer value.
std::string clip(std::string_view value);
// The masked record's JSON, or the fill-in prompt, still shows the value.
bool answerLeaks(const record& r, std::string_view field);

// The fill-in tasks (7/10 of `count`, at least 1) then estimate-count tasks
// up to `count`, numbered t0001...; empty when none can be made. A
// cancelled `ctx` stops it with its error.
Result<std::vector<Task>> generate(const Context& ctx, const Pool& context, const Pool& fill_in, const Pool& holdout,
                                   int64_t count, int64_t seed);
// Takes every fill-in answer (clipped) out of the examples of the field cards
// of its field name, in every source: a card must not list what a task asks.
// A field card left without examples has none (null).
void withholdAnswerExamples(std::vector<FileCard>& files, const std::vector<Task>& tasks);

// ---------------------------------------------------------------------------
// Residual and answer-leak gates
// ---------------------------------------------------------------------------

// The lines of a JSON-lines file as the gates read it: the text trimmed of
// white space at both ends, split at each line feed (at least one line).
std::vector<std::string_view> trimmedLines(std::string_view text);

// Finding kind -> count over every piece of every lab file, plus "blocked"
// for the pieces the engine refused.
using ResidualCounts = std::map<std::string, int64_t>;
struct ResidualResult {
  ResidualCounts counts;  // gathered so far, also on an error
  Status status;
};
// The 32 KiB pieces of one file's bytes, cut just before the last line feed
// of each full window when there is one past its first byte; always at
// least one piece (the last may be empty).
inline constexpr size_t kResidualPiece = 32768;
std::vector<std::string_view> residualPieces(std::string_view bytes);
// Every lab file, piece by piece, through the engine's chat egress with one
// fixed placeholder session. Walk, read and scan errors stop the scan.
ResidualResult residual(const Context& ctx, const scanning::Engine& engine, std::string_view lab);

// One record visible in the lab folder: a task's context record ("tasks.jsonl",
// its id, its 0-based position) or a flat text-only object of another JSON
// file (empty task, pos -1).
struct labRecord {
  std::string file;
  std::string task;
  int64_t pos = -1;
  Values values;
  friend bool operator==(const labRecord&, const labRecord&) = default;
};
struct LabRecords {
  std::vector<labRecord> records;
  std::map<std::string, std::vector<std::string>> examples;  // field name -> card examples, in order
};
// The records and card examples of the lab folder, walked in lexical order.
Result<LabRecords> labRecords(std::string_view lab);

// The answer-leak gate over the finished lab folder: `tasks` with their
// hidden parts, the value maps of the holdout records, and the seller's
// answers file. Only file-system errors are returned.
Result<LeakCheck> leakCheck(std::string_view lab, std::span<const Task> tasks, std::span<const Values> holdout,
                            std::string_view answers_path);

// True when the task gives its own answer away (only "fill_in" tasks can):
// the public AnswerLeaks on the task as the lab sees it.
bool AnswerLeaks(std::string_view answer, const Task& task);

// The compact standard JSON string of `text` without its quotes at either
// end.
std::string jsonEscaped(std::string_view text);

// ---------------------------------------------------------------------------
// Publication risk gate
// ---------------------------------------------------------------------------

// Every selected record (after protection) must carry a non-blank subject,
// except a record of a source without a subject column whose values are
// empty. Refusals wrap deid::kErrDisclosureRefused.
Status checkSubjectKeys(const RiskPlan& plan, std::span<const record> selected);

// The released view of every subject, re-read from the lab's tasks.jsonl and
// data_card.json and checked against the build's own `tasks` and `cards`,
// measured by deid::AssessRisk. `context` is the split's context pool by
// source alias. Refusals wrap deid::kErrDisclosureRefused; read and decode
// failures of the lab files come back unchanged. Before the assessment runs
// the report is the zero one (ClassSizes null, PopulationUniqueness empty).
deid::RiskResult assessPublicationRisk(const Context& ctx, std::string_view lab, const std::optional<RiskPlan>& plan,
                                       std::span<const Task> tasks, const Pool& context,
                                       std::span<const FileCard> cards,
                                       const ColumnClassifier& classify = classifyColumn());

// ---------------------------------------------------------------------------
// Synthetic corpus verification
// ---------------------------------------------------------------------------

// Proves that the records read from `record_folder` (`digests`: source path
// -> SHA-256 of the file as read, only files that yielded records) are the
// generator's own: the folder must be `corpus_root`/dump, the truth record
// must name a known scale, a regenerated corpus must give a byte-identical
// truth.json, and each file must equal its twin byte for byte or hold a
// sub-multiset of its records. Every refusal is kErrRealSellerData with an
// empty Provenance; only a failure to make the temporary folder is returned
// as it is, and a cancelled `ctx` gives its error (checked between the
// steps, while the corpus is regenerated and between files). The temporary
// folder ("sampletest-regen-*" under TMPDIR) is gone on every way out.
Result<Provenance> verifySynthetic(const Context& ctx, std::string_view corpus_root, std::string_view record_folder,
                                   const std::map<std::string, std::string>& digests);
// The part of that proof the folder's layout decides, before any record is
// read: `record_folder` is `corpus_root`/dump and the root's truth record
// names a known scale. Its refusal is kErrRealSellerData.
Status syntheticLayout(std::string_view corpus_root, std::string_view record_folder);

// ---------------------------------------------------------------------------
// Receipts and admission
// ---------------------------------------------------------------------------

// "application/vnd.fernhollow.sampletest." + kind + "+json".
std::string receiptType(std::string_view kind);

// The receipt of `envelope` when every check holds (32-byte key, at most
// 1 MiB, a strictly decoded envelope of the kind's payload type with one
// signature by this key, strict base64, a valid Ed25519 signature over the
// PAE, a strictly decoded receipt of this kind and version); else nullopt.
std::optional<Receipt> verifyReceipt(std::string_view envelope, std::string_view public_key, std::string_view kind);

// kErrRealDataSwitch unless the stored switch is enabled for the binding's
// key, credentials and party.
Status checkSwitch(const RealData& real);

// The admission of a real-data build: the switch, then the consent receipt
// (party, key id, folder, catalog digest and purpose exactly), then the
// synthetic flag, then the network marker. On success the consent
// receipt's digest and "verified-synthetic".
struct Admission {
  std::string consent_sha256;
  std::string scanner_admission;
};
Result<Admission> admit(const RealData& real, std::string_view folder, std::string_view catalog_sha256,
                        bool synthetic, const scanning::Versions& versions);

// A folder's supported files with their records and digests.
struct FolderSnapshot {
  std::map<std::string, std::vector<record>> records;
  std::map<std::string, std::string> digests;
  std::string record_folder;
  std::string resolved;
};
Result<FolderSnapshot> folderSnapshot(std::string_view folder);

// SHA-256 of the compact JSON object of path -> digest.
std::string catalogDigest(const std::map<std::string, std::string>& digests);

// ---------------------------------------------------------------------------
// Build pipeline and the isolated worker
// ---------------------------------------------------------------------------

// The build itself, in this process: every step in order, the first
// failure ending it (see Build in build.h for what each failure leaves).
BuildResult buildPrepared(const Context& ctx, Options options);

// Makes the output folder: its parents as trusted folders, reached from "/"
// without following a link (MakePrivateDirs), and its last name created
// new (0755) and opened without following a link. A name taken in any way,
// even since an earlier look, is the output-exists error; it is never
// reused. Returns the folder's descriptor.
Result<UniqueFd> createOutput(std::string_view out);

// The worker's input and reply; JSON keys are the field names.
struct localRequest {
  ::vemra::sampletest::Options Options;  // RealData with NetworkClient cleared
  bool NetworkClient = false;            // the caller's binding carried the marker
};
VEMRA_JSON_FIELDS(localRequest, VEMRA_F(Options), VEMRA_F(NetworkClient))
struct localResponse {
  ::vemra::sampletest::Report Report;  // empty when the build did not run
  std::string Error;                   // the build error's text; empty on success
  int64_t Code = 0;                    // localErrorCode of the error
};
VEMRA_JSON_FIELDS(localResponse, VEMRA_F(Report), VEMRA_F(Error), VEMRA_F(Code))

// The most request bytes the worker reads.
inline constexpr size_t kMaxLocalRequest = 8 << 20;

// How buildLocal starts the worker: the executable and the environment
// (exactly these "NAME=value" entries).
struct WorkerLaunch {
  std::string executable;
  std::vector<std::string> environment;
};
// /proc/self/exe resolved, and the environment of the worker: TMPDIR (the
// parent's, else /tmp) and the resolver setting. Empty executable when the
// program's path is unknown.
WorkerLaunch workerLaunch();
// The worker's environment entry that keeps name resolution to the
// program's own resolver.
inline constexpr std::string_view kResolverSetting = "VEMRA_RESOLVER=builtin";

// The parent side of the worker: sends the request on the child's standard
// input while reading its reply, then decodes it (see Build).
BuildResult buildLocal(const Context& ctx, const Options& options, const WorkerLaunch& launch);
// The reply the worker gives in this tool: the network-build refusal.
localResponse closedGateReply();
// The worker behind an open gate: reads one request from `in` (at most
// kMaxLocalRequest bytes; a longer one is cut and fails to decode), refuses
// one without RealData (kErrInvalidOptions), sets the network marker when
// the request says so, and runs the pipeline with a context never
// cancelled.
localResponse serveLocal(const Reader& in);
// The error a reply stands for: none, a list entry (codes 1..11) wrapped
// with the reply's text, or a plain error with that text.
Status replyError(const localResponse& reply);

// ---------------------------------------------------------------------------
// Contamination scan
// ---------------------------------------------------------------------------

// One scanned text: an item's field, or a reference line named "text".
struct field {
  std::string id;    // the item's id; empty for a reference line
  std::string name;  // "prompt", "answer", "context/J/KEY" or "text"
  std::string text;
  size_t base = 0;   // offset of text in its file: 0 for item fields
};
// A run of letters and numbers, lower-cased, with its byte offsets.
struct token {
  std::string text;
  size_t start = 0, end = 0;
};
// One signature: "e:" + all words, or "n:" + n words in a row.
struct span {
  std::string key;
  size_t start = 0, end = 0;
  std::string method;  // "exact" or "ngram"
};
struct source {
  std::string path;
  std::string split;  // empty for a reference document
  bool reference = false;
};
// Bit p is the bit 2^(p mod 8) of byte p / 8; seven positions per key from
// the SHA-256 of the key (double hashing).
struct bloom {
  std::vector<uint8_t> bits;
  std::array<uint64_t, 7> positions(std::string_view key) const;
  void add(std::string_view key);
  bool has(std::string_view key) const;
};

// The lines of a file without their line feed (carriage returns kept), with
// the byte offset of each; an error of fn comes back as "PATH at byte N:
// ERROR"; a line longer than max_line is kErrLineTooLong as it is. A
// reference document may be reached through a link; a built-items file may
// not end in one. Either must be a regular file.
Status lines(const Context& ctx, std::string_view path, bool reference, size_t max_line,
             const std::function<Status(std::string_view line, int64_t offset)>& fn);
std::vector<field> fields(const Item& item);
std::vector<token> tokens(std::string_view text);
std::vector<span> signatures(std::string_view text, int64_t n);
// Every field of a built-items file, or every line of a reference document.
Status eachField(const Context& ctx, std::string_view path, bool reference, size_t max_line,
                 const std::function<Status(const field&)>& fn);

}  // namespace vemra::sampletest::detail

#endif  // VEMRA_PLATFORM_TIDEWELL_SAMPLETEST_INTERNAL_H_
