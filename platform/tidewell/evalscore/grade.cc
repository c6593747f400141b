/*
 * Reads a model's predictions as a stream of lines and scores them against a Store. Grade cuts the
 * stream into lines, and predictionLine turns each into an id and the text Python would show for
 * its prediction. To do so it first rewrites Python's extra number words into plain JSON, then
 * parses, then renders the value. The last text for each id is kept in a map, and scoring starts
 * only after the whole stream is read, so a later line can still replace an earlier one.
 */
#include <cstdlib>
#include <set>

#include "platform/tidewell/evalscore/evalscore.h"

namespace vemra::evalscore {
namespace detail {
namespace {

// Counts the newline too, so a line holds at most 1048575 bytes of its own.
constexpr size_t kMaxLine = 1 << 20;
// Malformed lines count towards this limit, blank ones do not.
constexpr int64_t kMaxLines = 10000;

// Python's json module takes NaN, Infinity and -Infinity as numbers. They
// become a "0" of the same length, and the word is kept by its offset.
std::string pythonJSON(std::string_view text, std::map<size_t, std::string>& words) {
  // Offsets must stay equal between text and out, because display finds a replaced word by the
  // offset of its number. For example {"a":NaN} becomes {"a":0  } with "nan" kept under offset 5.
  std::string out(text);
  bool in_string = false, escaped = false;
  // A word counts only where a value can begin and, by ends_word, where one can end. So NaNs is
  // left as it is, and the Infinity inside -Infinity is not matched separately.
  auto starts_value = [&](size_t i) {
    if (i == 0) return true;
    char p = text[i - 1];
    return p == ' ' || p == '\t' || p == '\r' || p == '\n' || p == '[' || p == ':' || p == ',';
  };
  auto ends_word = [&](size_t j) {
    if (j == text.size()) return true;
    char c = text[j];
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ']' || c == '}';
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Text inside quotes is skipped, with escapes followed so that \" does not end the string. A
    // prediction of "NaN" stays a string.
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (!starts_value(i)) continue;
    static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
        {"NaN", "nan"}, {"Infinity", "inf"}, {"-Infinity", "-inf"}};
    for (const auto& [word, display] : kWords) {
      if (text.substr(i).starts_with(word) && ends_word(i + word.size())) {
        out[i] = '0';
        for (size_t k = 1; k < word.size(); ++k) out[i + k] = ' ';
        words[i] = std::string(display);
        i += word.size() - 1;
        break;
      }
    }
  }
  return out;
}

// Renders a value as Python's str() would. top is true only for the prediction itself: there a
// string is shown bare, while inside a list or object it is quoted.
std::string display(const json::Value& v, const std::map<size_t, std::string>& words, bool top) {
  switch (v.kind) {
    case json::Value::Kind::kNull:
      return "None";
    case json::Value::Kind::kBool:
      return v.boolean ? "True" : "False";
    case json::Value::Kind::kNumber: {
      if (auto w = words.find(v.begin); w != words.end()) return w->second;
      // Without a point or exponent the number is an integer and keeps its digits as written, so
      // its size has no limit here. Others pass through a double, which turns 1e16 into 1e+16.
      if (v.text.find_first_of(".eE") == std::string::npos) return v.text == "-0" ? "0" : v.text;
      return pythonFloat(std::strtod(v.text.c_str(), nullptr));
    }
    case json::Value::Kind::kString:
      return top ? v.text : pythonString(v.text);
    case json::Value::Kind::kArray: {
      std::string s = "[";
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) s += ", ";
        s += display(v.items[i], words, false);
      }
      return s + "]";
    }
    case json::Value::Kind::kObject: {
      // A repeated name keeps its first place and takes the later value.
      std::vector<std::pair<std::string, const json::Value*>> entries;
      for (const json::Member& m : v.members) {
        auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == m.key; });
        if (it != entries.end()) {
          it->second = &m.value;
        } else {
          entries.emplace_back(m.key, &m.value);
        }
      }
      std::string s = "{";
      for (size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) s += ", ";
        s += pythonString(entries[i].first) + ": " + display(*entries[i].second, words, false);
      }
      return s + "}";
    }
  }
  return "";
}

bool blank(std::string_view line) {
  for (size_t i = 0; i < line.size();) {
    if (!space(DecodeRune(line, i))) return false;
  }
  return true;
}

}  // namespace

std::optional<Prediction> predictionLine(std::string_view line) {
  std::map<size_t, std::string> words;
  std::string rewritten = pythonJSON(line, words);
  auto tree = json::Parse(rewritten);
  if (!tree || tree->kind != json::Value::Kind::kObject) return std::nullopt;
  const json::Value* id = nullptr;
  const json::Value* prediction = nullptr;
  for (const json::Member& m : tree->members) {  // the last of equal names counts
    if (m.key == "id") id = &m.value;
    if (m.key == "prediction") prediction = &m.value;
  }
  if (id == nullptr || id->kind != json::Value::Kind::kString) return std::nullopt;
  // An absent prediction gives empty text, whereas an explicit null gives None.
  return Prediction{id->text, prediction != nullptr ? display(*prediction, words, true) : std::string()};
}

}  // namespace detail

Graded Grade(const Store& store, const Reader& predictions) {
  GradeResult r;
  std::map<std::string, std::string> seen;
  std::set<std::string> ids;
  for (const Task& t : store.tasks) ids.insert(t.ID);
  int64_t lines = 0;
  Status stop = Ok();
  auto take = [&](std::string_view line) -> Status {
    // Drops one carriage return, so lines ended by CR LF read like those ended by LF.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (detail::blank(line)) return Ok();
    if (++lines > detail::kMaxLines) return Fail(kErrInvalidPredictions);
    auto p = detail::predictionLine(line);
    if (!p) {
      ++r.malformed_prediction_lines;
      return Ok();
    }
    // Both counts go up per line, so three lines for one unknown id add 3 to unknown and 2 to
    // duplicate.
    if (seen.contains(p->id)) ++r.duplicate;
    if (!ids.contains(p->id)) ++r.unknown;
    seen[p->id] = std::move(p->text);
    return Ok();
  };
  std::string pending;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto n = predictions(buf);
    if (!n) return {GradeResult{}, Fail(n.error())};
    if (*n == 0) break;
    pending.append(reinterpret_cast<const char*>(buf.data()), *n);
    size_t start = 0;
    // The views handed to take point into pending, so the used part is erased only after this
    // loop. An unfinished last line stays for the next read.
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (nl - start + 1 > detail::kMaxLine) return {GradeResult{}, Fail(kErrInvalidPredictions)};
      if (auto s = take(std::string_view(pending).substr(start, nl - start)); !s) return {GradeResult{}, s};
    }
    pending.erase(0, start);
    // Stops an endless line from growing the buffer without bound, before its newline is ever
    // seen.
    if (pending.size() >= detail::kMaxLine) return {GradeResult{}, Fail(kErrInvalidPredictions)};
  }
  // The last line need not end in a newline.
  if (!pending.empty()) {
    if (auto s = take(pending); !s) return {GradeResult{}, s};
  }
  for (const Task& t : store.tasks) {
    Count& k = r.by_kind[t.Kind];
    ++r.tasks;
    ++k.tasks;
    auto p = seen.find(t.ID);
    if (p == seen.end()) {
      ++r.missing;
      continue;
    }
    auto a = store.answers.find(t.ID);
    if (a != store.answers.end() && detail::correct(t, p->second, a->second)) {
      ++r.correct;
      ++k.correct;
    }
  }
  for (auto& [kind, k] : r.by_kind) k.score = detail::ratio(k.correct, k.tasks);
  r.score = detail::ratio(r.correct, r.tasks);
  // Comes after the scores are set, so the caller gets the full result along with the error.
  if (r.duplicate > 0) return {r, Fail(kErrDuplicateTaskID)};
  return {r, Ok()};
}

}  // namespace vemra::evalscore
