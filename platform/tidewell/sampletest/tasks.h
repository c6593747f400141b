// The published and private records of the task stage and the cards stage,
// as the lab writers and the grader read them: Task (lab tasks.jsonl),
// Answer (seller answers.jsonl), FileCard and FieldCard (data card and
// report), LeakCheck (the answer-leak gate's verdict in the report).
//
// Only the written forms live here; the stages that fill them keep their
// hidden parts (a task's answer and target records) to themselves.
#ifndef VEMRA_PLATFORM_TIDEWELL_SAMPLETEST_TASKS_H_
#define VEMRA_PLATFORM_TIDEWELL_SAMPLETEST_TASKS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"

namespace vemra::sampletest {

struct Task {
  std::string ID;                                         // "t%04d", from 1
  std::string Kind;                                       // "fill_in" or "estimate_count"
  std::string Prompt;
  std::vector<std::map<std::string, std::string>> Context;  // records shown; fill_in: masked target first
  std::string Field;
  std::string Scoring;                                    // "exact_normalized" or "within_10pct"
  int64_t Population = 0;                                 // estimate_count: holdout size; left out when 0
  friend bool operator==(const Task&, const Task&) = default;
};
VEMRA_JSON_FIELDS(Task, VEMRA_FK(ID, "id"), VEMRA_FK(Kind, "kind"), VEMRA_FK(Prompt, "prompt"),
                  VEMRA_FK(Context, "context"), VEMRA_FK(Field, "field"), VEMRA_FK(Scoring, "scoring"),
                  ::vemra::json::Field("population", &Task::Population, true))

struct Answer {
  std::string ID;
  std::string Answer;
  friend bool operator==(const struct Answer&, const struct Answer&) = default;
};
VEMRA_JSON_FIELDS(Answer, VEMRA_FK(ID, "id"), VEMRA_FK(Answer, "answer"))

struct FieldCard {
  std::string Name;
  std::string Type;  // "empty", "integer", "number", "date" or "string"
  int64_t NonEmpty = 0;
  int64_t Distinct = 0;
  std::optional<std::vector<std::string>> Examples;  // null when none or omitted
  friend bool operator==(const FieldCard&, const FieldCard&) = default;
};
VEMRA_JSON_FIELDS(FieldCard, VEMRA_FK(Name, "name"), VEMRA_FK(Type, "type"), VEMRA_FK(NonEmpty, "non_empty"),
                  VEMRA_FK(Distinct, "distinct"), VEMRA_FK(Examples, "examples"))

struct FileCard {
  std::string Path;  // released name (alias)
  std::string SourceSHA;
  int64_t RecordsSeen = 0;
  int64_t Selected = 0;
  int64_t Context = 0;
  std::optional<std::vector<FieldCard>> Fields;  // null without a context record
  friend bool operator==(const FileCard&, const FileCard&) = default;
};
VEMRA_JSON_FIELDS(FileCard, VEMRA_FK(Path, "path"), VEMRA_FK(SourceSHA, "source_sha256"),
                  VEMRA_FK(RecordsSeen, "records_in_source"), VEMRA_FK(Selected, "records_selected"),
                  VEMRA_FK(Context, "context_records"), VEMRA_FK(Fields, "fields"))

struct LeakCheck {
  bool passed = false;
  bool answers_file_in_lab = false;
  int64_t tasks_checked = 0;
  std::optional<std::vector<std::string>> leaked_task_ids;
  bool answer_digest_in_lab = false;
  int64_t lab_records_compared = 0;
  int64_t holdout_records_checked = 0;
  int64_t holdout_records_in_lab = 0;
  std::optional<std::vector<std::string>> card_example_leaks;
  friend bool operator==(const LeakCheck&, const LeakCheck&) = default;
};
VEMRA_JSON_FIELDS(LeakCheck, VEMRA_F(passed), VEMRA_F(answers_file_in_lab), VEMRA_F(tasks_checked),
                  VEMRA_F(leaked_task_ids), VEMRA_F(answer_digest_in_lab), VEMRA_F(lab_records_compared),
                  VEMRA_F(holdout_records_checked), VEMRA_F(holdout_records_in_lab), VEMRA_F(card_example_leaks))

// ---------------------------------------------------------------------------
// Leak tests over shown records, for the readers of built tasks
// ---------------------------------------------------------------------------

// Lower-cased per code point, runs of Unicode white space folded to one
// blank, trimmed.
std::string NormalizeLeak(std::string_view text);
// NormalizeLeak(word) occurs in `text` (searched as it stands) with no
// letter, decimal digit or "_" right before or after it. False for a word
// that normalises to nothing.
bool WordIn(std::string_view text, std::string_view word);
// `other` differs from `target` in at most one field besides `field` (after
// NormalizeLeak) and holds the target's `field` value as a word in one of
// its values.
bool RevealsRecord(const std::map<std::string, std::string>& other, const std::map<std::string, std::string>& target,
                   std::string_view field);
// Whether a task gives its own hidden answer away: never for a kind other
// than "fill_in"; always without context records or for an answer that is
// only white space; when its first context record does not show exactly
// "<MASKED>" in the task's field, shows the answer as a word in another
// field, or its normalised prompt contains the normalised answer.
bool AnswerLeaks(std::string_view answer, const Task& task);

}  // namespace vemra::sampletest

#endif  // VEMRA_PLATFORM_TIDEWELL_SAMPLETEST_TASKS_H_
