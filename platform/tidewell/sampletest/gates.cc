// The residual and answer-leak gates: the finished lab folder read back
// exactly as the buyer will get it.
#include <algorithm>

#include "base/files/files.h"
#include "platform/tidewell/labformat/labformat.h"
#include "platform/tidewell/sampletest/internal.h"
#include "platform/tidewell/sampletest/lab.h"

namespace vemra::sampletest::detail {
namespace {

// The fixed label of the residual scan's placeholder key. The placeholders
// are thrown away; the key only has to be the same in every build.
constexpr std::string_view kResidualLabel = "vemra-residual";
// Pins the length of the label, so an edit that adds or drops a character stops the build. The key
// is the SHA-256 of this text, so any edit gives another key.
static_assert(kResidualLabel.size() == 14);

// The seller's answers file is small (one short answer per task); this only
// bounds a file that is not one.
constexpr size_t kMaxAnswersBytes = size_t{64} << 20;

// The members of an object as a decoder into a map would keep them: the
// last of two equal keys wins, keys in byte order.
std::map<std::string, const json::Value*> membersOf(const json::Value& object) {
  // The map points into `object` and copies no values, so the parsed value has to outlive it.
  std::map<std::string, const json::Value*> out;
  for (const json::Member& m : object.members) out[m.key] = &m.value;
  return out;
}

// Depth-first search for records and card examples. An object with two or more members, all of
// them strings, is one record; any other object is searched member by member.
// {"x":{"n":1,"inner":{"p":"q","r":"s"}}} therefore gives the single record p, r. Scalars on their
// own give nothing.
void walkValue(const json::Value& value, const std::string& file, LabRecords& out) {
  using Kind = json::Value::Kind;
  if (value.kind == Kind::kArray) {
    for (const json::Value& item : value.items) walkValue(item, file, out);
    return;
  }
  if (value.kind != Kind::kObject) return;
  const std::map<std::string, const json::Value*> members = membersOf(value);
  // Counted after equal keys are merged: {"a":"1","a":"2"} has one member left and is no record.
  bool flat = members.size() >= 2;
  for (const auto& [key, v] : members) flat = flat && v->kind == Kind::kString;
  if (flat) {
    // An empty task and position -1 mark a record that is not part of a task's context; leakCheck
    // relies on this to find the masked records.
    labRecord r{file, "", -1, {}};
    for (const auto& [key, v] : members) r.values[key] = v->text;
    out.records.push_back(std::move(r));
    return;
  }
  // The early return above loses no examples, because an object whose "examples" is an array is
  // not flat.
  auto name = members.find("name");
  auto examples = members.find("examples");
  if (name != members.end() && name->second->kind == Kind::kString && examples != members.end() &&
      examples->second->kind == Kind::kArray) {
    // Lists under the same name add up over all files, and repeated examples stay in the list.
    std::vector<std::string>& list = out.examples[name->second->text];
    for (const json::Value& item : examples->second->items) {
      if (item.kind == Kind::kString) list.push_back(item.text);
    }
  }
  for (const auto& [key, v] : members) walkValue(*v, file, out);
}

std::string_view baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Changes only the letters A to Z, so the result does not depend on the locale.
std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// The lines are views into `text`, so its bytes must stay alive while they are used. Only the ends
// of the whole text are trimmed: "a\n\nb\n" gives "a", "" and "b", and empty text gives one empty
// line.
std::vector<std::string_view> trimmedLines(std::string_view text) {
  text = TrimSpace(text);
  std::vector<std::string_view> lines;
  for (;;) {
    size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) return lines;
    text.remove_prefix(nl + 1);
  }
}

// Joined in order, the pieces give back exactly the input bytes. Cutting before a line feed keeps
// a line whole whenever the window has a usable one; a longer line is cut at kResidualPiece bytes.
std::vector<std::string_view> residualPieces(std::string_view bytes) {
  std::vector<std::string_view> pieces;
  while (bytes.size() > kResidualPiece) {
    size_t cut = bytes.substr(0, kResidualPiece).rfind('\n');
    // A line feed at 0 would give an empty piece and no progress.
    if (cut == std::string_view::npos || cut == 0) cut = kResidualPiece;
    pieces.push_back(bytes.substr(0, cut));
    bytes.remove_prefix(cut);
  }
  // At least one byte is left after each cut, so this piece is empty only when the whole input is.
  pieces.push_back(bytes);
  return pieces;
}

// An error ends the scan with `status` set and leaves in `counts` what was found up to then, so a
// caller must look at `status` before it trusts the counts.
ResidualResult residual(const Context& ctx, const scanning::Engine& engine, std::string_view lab) {
  ResidualResult out;
  const Digest key = Sha256(kResidualLabel);
  auto session = scanning::NewSession(key);
  if (!session) {
    out.status = Fail(std::move(session).error());
    return out;
  }
  auto paths = LabFiles(lab);
  if (!paths) {
    out.status = Fail(std::move(paths).error());
    return out;
  }
  for (const std::string& path : *paths) {
    auto data = ReadLabFile(lab, path);
    if (!data) {
      out.status = Fail(std::move(data).error());
      return out;
    }
    for (std::string_view piece : residualPieces(*data)) {
      // The engine reports a cancelled call as a block; a cancelled build
      // must stop, not count every remaining piece as blocked.
      if (Status done = ctx.Err(); !done) {
        out.status = std::move(done);
        return out;
      }
      auto [result, status] = engine.Egress(ctx, "openai.chat.v1", chatBody(piece), *session);
      if (!status) {
        // A block is a result of the scan and adds one for the piece, however much the piece
        // holds. Any other engine error means the piece was not judged, so the scan ends.
        if (!status.error().Is(scanning::kErrBlocked)) {
          out.status = std::move(status);
          return out;
        }
        ++out.counts["blocked"];
        continue;
      }
      for (const scanning::Finding& f : result.Findings) out.counts[f.type] += f.count;
    }
  }
  out.status = Ok();
  return out;
}

// Collects what a reader of the lab could compare: task context records, flat JSON objects and the
// examples by field name. Files with other endings are listed but add nothing. Text that does not
// parse is skipped, while a file that cannot be read is an error.
Result<LabRecords> labRecords(std::string_view lab) {
  LabRecords out;
  VEMRA_ASSIGN(std::vector<std::string> paths, LabFiles(lab));
  for (const std::string& path : paths) {
    VEMRA_ASSIGN(std::string data, ReadLabFile(lab, path));
    // Has to come before the .jsonl branch, which would also take this file and lose the task ids
    // and positions.
    if (path == labformat::kTasksFile) {
      for (std::string_view line : trimmedLines(data)) {
        auto task = json::ReadAsDeclared<Task>(line);
        if (!task) continue;
        for (size_t j = 0; j < task->Context.size(); ++j) {
          out.records.push_back({path, task->ID, static_cast<int64_t>(j), std::move(task->Context[j])});
        }
      }
    } else if (path.ends_with(".jsonl")) {
      for (std::string_view line : trimmedLines(data)) {
        auto value = json::Parse(line);
        if (value) walkValue(*value, path, out);
      }
    } else if (path.ends_with(".json")) {
      auto value = json::Parse(data);
      if (value) walkValue(*value, path, out);
    }
  }
  return out;
}

// Gives the text as it stands inside a JSON string, for the search in a record's fingerprint.
// Every quote at either end is stripped, not just the outer pair: "q" with its quotes is written
// as "\"q\"" and comes out as \"q\.
std::string jsonEscaped(std::string_view text) {
  std::string quoted;
  json::AppendString(quoted, text, json::Escape::kStandard);
  std::string_view s = quoted;
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

// Leaks are reported in the returned check, with `passed` false; an error is returned only when
// the answers or the lab cannot be read. The lab is judged from its files, while the tasks supply
// the hidden answers and targets.
Result<LeakCheck> leakCheck(std::string_view lab, std::span<const Task> tasks, std::span<const Values> holdout,
                            std::string_view answers_path) {
  LeakCheck check;
  VEMRA_ASSIGN(std::string answers, files::ReadPrivateFile(answers_path, kMaxAnswersBytes));
  const std::string digest = Sha256Hex(answers);

  VEMRA_ASSIGN(std::vector<std::string> paths, LabFiles(lab));
  for (const std::string& path : paths) {
    if (asciiLower(baseName(path)).find("answer") != std::string::npos) check.answers_file_in_lab = true;
    VEMRA_ASSIGN(std::string data, ReadLabFile(lab, path));
    // An empty answers file is in every file; it gives nothing away.
    if (data.find(digest) != std::string::npos || (!answers.empty() && data.find(answers) != std::string::npos)) {
      check.answer_digest_in_lab = true;
    }
  }
  // The raw answers are not needed past this point, so their buffer is wiped before the records
  // are compared.
  Cleanse(answers.data(), answers.size());

  VEMRA_ASSIGN(LabRecords lab_records, labRecords(lab));
  const std::vector<labRecord>& records = lab_records.records;
  check.lab_records_compared = static_cast<int64_t>(records.size());
  std::vector<const Values*> rows;
  // Row i is record i, so positions from the index can be compared with those in `masked_row`.
  // Both refer into `records`, which must not change from here on.
  rows.reserve(records.size());
  std::map<std::string_view, size_t> masked_row;  // task id -> its first context record
  for (size_t i = 0; i < records.size(); ++i) {
    rows.push_back(&records[i].values);
    if (!records[i].task.empty() && records[i].pos == 0) masked_row[records[i].task] = i;
  }
  const recIndex index = newIndex(rows);

  // One flag per task, so a task that leaks in several ways is still listed once, and in task
  // order.
  std::vector<bool> leaked(tasks.size(), false);
  for (size_t t = 0; t < tasks.size(); ++t) {
    const Task& task = tasks[t];
    if (task.Kind != "fill_in") continue;
    ++check.tasks_checked;
    auto found = masked_row.find(task.ID);
    // Without a masked record or a target nothing can be compared, so the task counts as leaked
    // instead of passing unchecked.
    if (found == masked_row.end() || task.target.empty()) {
      leaked[t] = true;
      continue;
    }
    const size_t own = found->second;
    const Values& m = records[own].values;
    if (auto it = m.find(task.Field); it == m.end() || it->second != kMask) leaked[t] = true;
    // A plain substring search, so an empty answer is found at position 0 and counts as a leak.
    if (fingerprint(m).find(jsonEscaped(task.answer)) != std::string::npos) leaked[t] = true;
    if (revealing(index, task.target, task.Field, [own](size_t pos, const Values&) { return pos == own; })) {
      leaked[t] = true;
    }
    auto examples = lab_records.examples.find(task.Field);
    if (examples == lab_records.examples.end()) continue;
    // The card is compared in clipped form, but the rows below are looked up by the full answer.
    const std::string clipped = clip(task.answer);
    for (const std::string& example : examples->second) {
      if (example != clipped) continue;
      std::span<const size_t> shown = rowsWith(index, task.Field, task.answer);
      // An example on the card alone is no leak; some record other than the task's own must show
      // the value too.
      if (std::any_of(shown.begin(), shown.end(), [own](size_t pos) { return pos != own; })) {
        if (!check.card_example_leaks) check.card_example_leaks.emplace();
        check.card_example_leaks->push_back(task.ID);
        break;
      }
    }
  }
  // A separate pass, so it also covers tasks that left the loop above early. The match is exact,
  // including letter case.
  for (size_t t = 0; t < tasks.size(); ++t) {
    if (tasks[t].Kind == "fill_in" && tasks[t].Prompt.find(tasks[t].answer) != std::string::npos) leaked[t] = true;
  }
  for (const Values& h : holdout) {
    ++check.holdout_records_checked;
    if (holding(index, h)) ++check.holdout_records_in_lab;
  }
  for (size_t t = 0; t < tasks.size(); ++t) {
    if (!leaked[t]) continue;
    if (!check.leaked_task_ids) check.leaked_task_ids.emplace();
    check.leaked_task_ids->push_back(tasks[t].ID);
  }
  // The two lists stay null until something is added, so null here means that no task was listed.
  check.passed = !check.answers_file_in_lab && !check.answer_digest_in_lab && !check.leaked_task_ids &&
                 !check.card_example_leaks && check.holdout_records_in_lab == 0;
  return check;
}

// The copy leaves out `answer` and `target`, so the public check sees just the task's other
// fields. They are passed by position and must follow the order of sampletest::Task.
bool AnswerLeaks(std::string_view answer, const Task& task) {
  return sampletest::AnswerLeaks(
      answer, sampletest::Task{task.ID, task.Kind, task.Prompt, task.Context, task.Field, task.Scoring, task.Population});
}

}  // namespace vemra::sampletest::detail
