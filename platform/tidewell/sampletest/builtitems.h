// Built items and the contamination scan.
//
// After a build, its tasks (lab/tasks.jsonl) and hidden answers
// (seller/answers.jsonl) are joined line by line into built items, one
// compact JSON line each: the task's keys and then "answer". The scan looks
// for overlap between splits of built items and reference documents the
// user names: a field whose whole word sequence equals a whole field or
// reference line ("exact"), or any shared run of n words ("ngram"). Words
// are runs of Unicode letters and numbers, lower-cased; every other
// character separates them.
//
//   VEMRA_TRY(WriteBuiltItems(ctx, tasks_reader, answers_reader, out_writer));
//   VEMRA_TRY(Scan(ctx, {{"sample", items_path}}, references, count, 13, 1 << 20, 8 << 20));
//
// Each source is summarised in a Bloom filter of fixed size, so memory does
// not grow with a reference document; every match the filter admits is
// confirmed on a second read of the source, and each signature of a checked
// field is reported once, for its first occurrence in that source.
#ifndef VEMRA_PLATFORM_TIDEWELL_SAMPLETEST_BUILTITEMS_H_
#define VEMRA_PLATFORM_TIDEWELL_SAMPLETEST_BUILTITEMS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "base/json/json.h"

namespace vemra::sampletest {

inline constexpr ErrorCode kErrMissingAnswer{"check: missing hidden answer"};
inline constexpr ErrorCode kErrAnswerIdentity{"check: task/answer identities differ"};
inline constexpr ErrorCode kErrExtraAnswers{"check: extra hidden answers"};
inline constexpr ErrorCode kErrScanOptions{"check: invalid scan options"};
inline constexpr ErrorCode kErrSplit{"check: empty or duplicate split"};
inline constexpr ErrorCode kErrItemShape{"item requires id and kind"};
// A reference document that does not open as a regular file (OpenInputFile)
// or fails while read; the cause's identity is kept.
inline constexpr ErrorCode kErrReferenceUnreadable{"check: reference document unreadable"};

// The longest line of a tasks, answers or built-items file, line feed
// included.
inline constexpr size_t kMaxItemLine = 8 << 20;

// One line of built-items.jsonl: the task's fields in its key order, then
// the hidden answer (left out when empty).
struct Item {
  std::string ID;
  std::string Kind;
  std::string Prompt;
  std::vector<std::map<std::string, std::string>> Context;
  std::string Field;
  std::string Scoring;
  int64_t Population = 0;
  std::string Answer;
  friend bool operator==(const Item&, const Item&) = default;
};
VEMRA_JSON_FIELDS(Item, VEMRA_FK(ID, "id"), VEMRA_FK(Kind, "kind"), VEMRA_FK(Prompt, "prompt"),
                  VEMRA_FK(Context, "context"), VEMRA_FK(Field, "field"), VEMRA_FK(Scoring, "scoring"),
                  ::vemra::json::Field("population", &Item::Population, true),
                  ::vemra::json::Field("answer", &Item::Answer, true))

// Joins the two files line by line into `out` (one Item line and a line
// feed per task). Lines end at a line feed (a carriage return before it is
// dropped) and are at most kMaxItemLine bytes. Task and answer lines are
// read tolerantly (keys in any case, unknown keys ignored); a line that
// does not decode fails with the decoder's error. kErrMissingAnswer,
// kErrAnswerIdentity (an empty task id or one unequal to the answer's) and
// kErrExtraAnswers; the context's error when it is cancelled. On failure
// `out` holds the items written before it.
Status WriteBuiltItems(const Context& ctx, const Reader& tasks, const Reader& answers, const Writer& out);

// Calls `fn` with every item of a built-items file and the byte offset of
// its line. An item without id or kind is kErrItemShape; an error of `fn`,
// a decoding error or kErrItemShape comes back as "PATH at byte N: ERROR"
// (identities kept); a line longer than `max_line` is kErrLineTooLong as
// it is; the open error as it is.
Status EachItem(const Context& ctx, std::string_view path, size_t max_line,
                const std::function<Status(const Item&, int64_t offset)>& fn);

// One split of built items to scan.
struct SplitFile {
  std::string Split;  // non-empty, unique in one scan
  std::string Path;
};

// One confirmed overlap. Offsets are bytes: Start/End in the checked
// field's text, SourceStart/SourceEnd in the source field's text for an
// item and in the whole file for a reference document.
struct Match {
  std::string Split;
  std::string ID;
  std::string Field;   // "prompt", "answer" or "context/J/KEY"
  std::string Method;  // "exact" or "ngram"
  std::string SourcePath;
  std::string SourceSplit;  // empty for a reference document
  std::string SourceID;     // empty for a reference document
  std::string SourceField;  // "text" for a reference line
  int64_t Start = 0, End = 0, SourceStart = 0, SourceEnd = 0;
};
using MatchFunc = std::function<Status(const Match&)>;

// The scan's limits.
inline constexpr int64_t kMaxNgram = 1024;
inline constexpr int64_t kMaxBloomBytes = 64 << 20;
inline constexpr int64_t kMinScanLine = 4096;
inline constexpr int64_t kMaxScanLine = 64 << 20;

// Compares every split with every reference document and with every other
// split (in both directions), calling `on_match` once per signature of a
// checked field and source. Settings outside n 1..kMaxNgram, bloom_bytes
// 1..kMaxBloomBytes, max_line kMinScanLine..kMaxScanLine, or no callback:
// kErrScanOptions; an empty or repeated split: kErrSplit (both before any
// file is read). An error of the callback ends the scan and comes back
// under the line prefixes of both readers; file errors as EachItem, those
// of opening or reading a reference document under kErrReferenceUnreadable.
Status Scan(const Context& ctx, const std::vector<SplitFile>& splits, const std::vector<std::string>& references,
            const MatchFunc& on_match, int64_t n, int64_t bloom_bytes, int64_t max_line);

}  // namespace vemra::sampletest

#endif  // VEMRA_PLATFORM_TIDEWELL_SAMPLETEST_BUILTITEMS_H_
