// Internal to the sanitize component: its fixed tables and the operations
// that the component's parts share. Other components include sanitize.h.
#ifndef VEMRA_PLATFORM_TIDEWELL_SANITIZE_INTERNAL_H_
#define VEMRA_PLATFORM_TIDEWELL_SANITIZE_INTERNAL_H_

#include <re2/re2.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/tidewell/sanitize/sanitize.h"

namespace vemra::sanitize::detail {

using WordSet = std::unordered_set<std::string_view>;

// RE2 options of every pattern of the component: UTF-8, quiet.
RE2::Options QuietOptions();

// `text` without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view text);

// ---------------------------------------------------------------------------
// Classification
// ---------------------------------------------------------------------------

struct DefaultRule {
  std::string_view name;
  std::string_view action;
};
// The 26 built-in rules in their table order.
std::span<const DefaultRule> DefaultRules();

// "_" + word + "_": the form in which words and phrases are looked for in
// a "_"-joined name.
std::string FramedWord(std::string_view word);

// The normalised name (see ColumnRules): folded as a scan folds it, lower
// case per code point, with "_", "-", "." and white space removed. Every
// rule that compares a whole name goes through it.
std::string Normalize(std::string_view name);

// The action of a name from its words; with `withHealth` false the health
// rule is left out, so the result says whether the name speaks of anything
// besides health.
std::string_view ClassifyName(std::string_view name, bool withHealth);

// The word sets of released header names, fixed at start.
struct HeaderWords {
  std::vector<std::string_view> sensitive;   // sensitiveHeaderWords, in order
  std::vector<std::string_view> namespaces;  // headerNamespaces, in order
  std::unordered_set<std::string> known;     // knownHeaderWords
};
const HeaderWords& HeaderWordSets();

// ---------------------------------------------------------------------------
// Health
// ---------------------------------------------------------------------------

struct Band {
  std::string_view name;
  double lo;
  double hi;
  std::string_view unit;
};

// The health name: ".", "-" and white space as "_", a "_" before camel-case
// capitals, lower case ("HbA1c" gives "hb_a1c").
std::string HealthName(std::string_view name);
// The band of the first "_" part of a health name that is a band key.
const Band* Analyte(std::string_view healthName);
// Whether `text` (a run of tokens written together) is a band key.
bool BandKey(std::string_view text);
// A health column whose name classifies as nothing with health left out.
bool HealthOnly(std::string_view name);
// Whether a keyword of the diagnosis or procedure tables (through its word
// forms) stands between word boundaries in the lower-case `text`.
bool ClinicalWord(std::string_view text, std::string_view keyword);
// Which health tables a column's values go through, from its name alone:
// GeneralizeHealth(n, v) == GeneralizeHealthWith(HealthTableOf(n), n, v).
struct HealthTable {
  bool only = false;  // HealthOnly: without it nothing is generalised
  bool lab = false;
  bool procedure = false;
  bool cpt = false;
  bool icd = false;
  bool medication = false;
};
HealthTable HealthTableOf(std::string_view name);
std::optional<std::string> GeneralizeHealthWith(const HealthTable& table, std::string_view name,
                                                std::string_view value);

// Whether a value of an opted-in health column is a plain structured code,
// band, drug list or condition that may be released unchanged.
bool StructuredHealth(std::string_view name, std::string_view value);

// ---------------------------------------------------------------------------
// Sanitiser
// ---------------------------------------------------------------------------

// What New fixes; never changes afterwards.
struct SanitizerState {
  std::string policySHA256;
  SecretArray<32> key;
  std::shared_ptr<const HmacSha256Key> mac;  // `key` set up once for pseudonyms
  ColumnRules rules;                 // keyed by normalised name
  std::set<std::string> keepHealth;  // health opt-ins, as the caller wrote them
  bool invalid = false;
  scanning::DetectFunc detect;       // empty without engine or with a zero key
};

// How a redacted column's values are generalised, by its name alone.
enum class Generalization : uint8_t { kRemove, kHealth, kBirth, kAge, kPostal };

// What a column's name alone decides, worked out once per column.
struct ColumnPlan {
  std::string plainName;     // output name without released header names
  std::string releasedName;  // output name with released header names
  std::string_view action;
  bool optIn = false;   // an accepted health opt-in (before its values are seen)
  bool denied = false;  // a "kept" rule on a health column that is no opt-in
  std::string kind;     // pseudonym kind
  Generalization generalization = Generalization::kRemove;
  HealthTable health;   // for Generalization::kHealth
};

// Columns whose plans are kept, and clean texts remembered; past these a
// record stream works the rest out per record, so memory stays bounded.
inline constexpr size_t kMaxPlans = 4096;
inline constexpr size_t kMaxCleanTexts = 8192;
inline constexpr size_t kMaxCleanTextBytes = 64;

// Short texts that scanned clean, in an open-addressed table: a lookup is
// one hash and mostly one probe of a flat array, and a text too long to be
// kept is not looked for at all. The table starts small and doubles, and
// the texts sit end to end in one buffer: every worker's sanitiser has a
// memo of its own, and most hold few texts.
class CleanMemo {
 public:
  CleanMemo() = default;
  CleanMemo(const CleanMemo&) = default;
  CleanMemo& operator=(const CleanMemo&) = default;
  ~CleanMemo();
  bool Contains(std::string_view text) const;
  // Nothing once kMaxCleanTexts are held, or for a text longer than
  // kMaxCleanTextBytes.
  void Insert(std::string_view text);

 private:
  struct Slot {
    uint64_t hash = 0;  // 0: empty
    uint32_t at = 0;    // of the text in texts_
    uint32_t size = 0;
  };
  static constexpr size_t kFirstSlots = 256;              // a power of two
  static constexpr size_t kMaxSlots = 2 * kMaxCleanTexts;  // a power of two
  std::string_view textOf(const Slot& s) const { return std::string_view(texts_).substr(s.at, s.size); }
  size_t slotOf(std::string_view text, uint64_t hash) const;
  void grow();
  std::vector<Slot> slots_;
  std::string texts_;
  size_t count_ = 0;
};

// Generalised values worked out before, by kept column plan and value: a
// health category depends on those alone and takes pattern searches to
// find, and a column's values repeat. Each of a fixed number of slots holds
// the last value that fell in it; the table is made on first use.
class CategoryMemo {
 public:
  CategoryMemo() = default;
  CategoryMemo(const CategoryMemo&) = delete;
  CategoryMemo& operator=(const CategoryMemo&) = delete;
  ~CategoryMemo();
  // The generalised value remembered for `value` under `plan`, or null.
  const std::string* Find(const ColumnPlan* plan, std::string_view value) const;
  // Nothing for a value longer than kMaxCleanTextBytes.
  void Put(const ColumnPlan* plan, std::string_view value, std::string_view generalized);

 private:
  struct Slot {
    const ColumnPlan* plan = nullptr;  // null: empty
    std::string value;
    std::string generalized;
  };
  static constexpr size_t kSlots = 1024;  // a power of two
  static size_t slotOf(const ColumnPlan* plan, std::string_view value);
  std::vector<Slot> slots_;
};

// Shared by a sanitiser and all its copies. `mu` is held for the whole of
// one record; it also guards the memos.
struct HealthState {
  std::mutex mu;
  std::set<std::string> invalidated;  // only grows
  std::unordered_map<std::string, ColumnPlan> plans;
  // The plans of the last record's columns by position (plans' nodes
  // stay where they are).
  std::vector<std::pair<std::string, const ColumnPlan*>> recentPlans;
  // Short texts that scanned clean. The engine never changes, so a text
  // that scanned clean once scans clean again; generalised values (years,
  // ages, categories) repeat across records and are scanned once.
  CleanMemo cleanTexts;
  // Health categories of the plans above.
  CategoryMemo categories;
};

// format::Canonical(record), or nothing where it fails; most records are
// written directly.
std::optional<std::string> CanonicalRecord(const Values& record);

// The engine's spans of `text` plus local numbers (three digits, "-", four
// digits) that no span covers, as phone spans; sorted by start.
Result<std::vector<scanning::Span>> Scan(const SanitizerState& s, const Context& ctx, std::string_view text);

// "[" + upper-case kind + "_" + 32 hex digits of HMAC-SHA256(key, kind 0 value) + "]".
std::string Pseudonym(const SanitizerState& s, std::string_view kind, std::string_view value);

// The generalised value of a redacted column: a health category, a year of
// birth, an age, a postal prefix or "[REMOVED:column]".
std::string Generalize(std::string_view column, std::string_view value, int currentYear);
// The same in two steps, so that the name is looked at once per column:
// Generalize(c, v, y) == GeneralizeAs(GeneralizationOf(c), c, v, y).
Generalization GeneralizationOf(std::string_view column);
// `health` is HealthTableOf(column) where g is kHealth.
std::string GeneralizeAs(Generalization g, std::string_view column, std::string_view value, int currentYear,
                         const HealthTable* health = nullptr);

// The part of a column name after its last ".", the whole name without one.
std::string_view LastSegment(std::string_view name);

// "attr_" + the decimal of the first four bytes of `digest`, big-endian.
std::string HashName(const Digest& digest);

// Whether a name may stay unchanged as a released header.
bool ReleasedShape(std::string_view name);

// Letters and decimal digits only, letters in lower case.
std::string ReviewNormal(std::string_view name);

// The released header name of a column that does not keep its own name.
std::string ReleasedName(const SanitizerState& s, std::string_view column);

// ---------------------------------------------------------------------------
// Folder sanitising
// ---------------------------------------------------------------------------

// A whole output file not named yet: it stands under `temp` in the folder
// of `name` ('/'-separated below the output folder).
struct PendingFile {
  std::string name;
  std::string temp;
};

// What is done to an output object's descriptor to put it on stable
// storage.
enum class FlushStep : uint8_t {
  kStart,  // starts the writeback of a file's data, waits for nothing
  kData,   // the file's data and size on stable storage (fdatasync)
  kWhole,  // the object whole, a folder's names too (fsync)
};
// Runs `step` on `fd`: 0, or -1 with errno set.
using FlushFunc = std::function<int(int fd, FlushStep step)>;
// The system's call for each step.
int RunFlushStep(int fd, FlushStep step);

// The folder of a folder run last reached below the output folder, held
// open, so that the next is reached from it: up through "..", down by
// name. Visiting the folders of a tree in the order of their names (the
// walk's order) costs steps linear in the number of folders, where
// opening each from the output folder costs its depth.
struct FolderCursor {
  int root = -1;   // the output folder; not owned
  std::string at;  // '/'-separated below root; empty for root itself
  UniqueFd held;   // folder `at`; not open while at root
};

// The folder `folder` ('/'-separated below `root`, empty for root), open
// and owned by the cursor until its next move; missing folders are created
// private when `create`. Every step is relative to the folder held before
// it and never through a link. A failure leaves the cursor at a folder it
// reached and returns the files layer's error.
Result<int> ReachFolder(FolderCursor& cursor, int root, std::string_view folder, bool create);

// An object of the output to put on stable storage: the file `name` in
// `folder` ('/'-separated below the output folder), with an empty name the
// folder itself, or the object already open in `held`.
struct FlushTarget {
  std::string folder;
  std::string name;
  UniqueFd held;
};

// Puts every target on stable storage with `step` (kData for files, kWhole
// for folders): each object with a flush of its own, never the whole file
// system, so that the wait is for what this run wrote, whatever else the
// machine writes. A few threads of their own each take a contiguous share
// of the list in order and reopen the objects by name through a cursor of
// their own from `root` (a few descriptors each, fewer threads under a
// small limit of open files, none under a very small one: then the
// caller's). Flushes under way together share the file system's commits.
// Returns the first failure ("output write failed"; the system's error of
// a close), or kErrCanceled as soon as `ctx` is done: flushes under way are
// not waited for then, as their result no longer matters (their threads end
// with them, or with the process), and no other is begun.
Status FlushEach(const Context& ctx, int root, std::vector<FlushTarget> targets, FlushStep step,
                 const FlushFunc& run);

// What every file of a folder run and its residual scan share.
struct FolderWork {
  const Context& ctx;
  const scanning::Engine& engine;
  const Sanitizer& sanitizer;
  FolderReport& report;
  // Files written whole, in the order written, waiting for NamePending.
  std::vector<PendingFile> pending = {};
  // How each output file and folder is put on stable storage.
  FlushFunc flush = RunFlushStep;
  // Where the output's folders are reached from.
  FolderCursor folders = {};
};

// A fixed reason of the folder run.
Error FolderReason(std::string_view text);

// What WriteFolderReport makes of the file it opened under the report's
// temporary name, judged by its fstat: a regular file of `euid` with that
// one name is taken over; one with no name left was renamed to the report
// by the run before and then replaced by another's report (the name is
// free again: start over); anything else was planted and refuses the write.
enum class ReportTemp { kOurs, kGone, kPlanted };
ReportTemp JudgeReportTemp(const struct stat& st, uid_t euid);

// A '/'-separated relative path of non-empty components, none "." or "..".
bool LocalRelative(std::string_view rel);

// The header cells of a csv or tsv input, or the error of reading them.
using InputHeader = Result<std::vector<std::string>>;

// Whether the walked csv or tsv file `in` is left out for its header (a
// name twice, or over the header limits): then it is counted in the
// report's skips under its reason and nothing of it is written. Otherwise
// `header` holds what reading the header gave (left as it is for another
// kind), for SanitizeFile, so that the header is read once, and `input`
// the file opened for it, so that it is opened once and its records come
// from the object its header came from (none when the open failed or for
// another kind).
bool SkippedForHeader(FolderWork& work, const inventory::File& in, UniqueFd& input, InputHeader& header);

// Rewrites the walked file `in` into the output file `name` ('/'-separated,
// below the folder open at `outDir`), adding to the report; `written`
// counts its records; `header` is SkippedForHeader's, its cells wiped once
// used; `input` SkippedForHeader's descriptor of `in`, read from its start,
// or -1 to open it here. The whole file is left under a temporary name in
// work.pending; a failure leaves nothing of it.
Status SanitizeFile(FolderWork& work, int outDir, const std::string& name, int64_t& written,
                    const inventory::File& in, InputHeader& header, int input = -1);

// Gives each file of work.pending its name (never over an existing one),
// removing it from the list. `durable`: every file is on stable storage
// before the first rename (its writeback started as it was closed), and
// after the last the folders that got new names are flushed, the output
// folder's own folder too (one this user may not read: its whole file
// system; a failed flush is "output write failed"), so that a crash at any
// moment leaves no file under its final name that is not whole, and after
// success every file and name is on stable storage. An interrupt ends the
// waits at once (kErrCanceled, FlushEach). Not `durable`: the names only,
// for an output that is moved aside next. On failure the files not named
// yet stay in the list.
Status NamePending(FolderWork& work, int outDir, bool durable);

// The output name of a relative input path: every component in which the
// engine finds a value replaced by "item_" + 12 hex digits of
// SHA-256(run key || component), the last keeping a short clean extension.
Result<std::string> SafeRelative(FolderWork& work, std::string_view rel, std::span<const uint8_t> runKey);

// What was written into one output file: its kind (the input's) and records.
struct WrittenFile {
  std::string kind;
  int64_t records = 0;
  char delimiter = 0;  // as the input's File.Delimiter
};

// Walks the finished output folder and reads every file back as the kind
// written, not as sniffed (a delimited file of no records is its header
// line alone, which sniffs as text): each must be in `table` (output name
// to what was written) with that many records, and every name, key and
// value is scanned again into the report's residual counts.
Status ResidualScan(FolderWork& work, const std::string& outputFolder, const std::map<std::string, WrittenFile>& table);

}  // namespace vemra::sanitize::detail

#endif  // VEMRA_PLATFORM_TIDEWELL_SANITIZE_INTERNAL_H_
