// Shared tests of whether shown records give a hidden value away.
#include <unicode/uchar.h>

#include "platform/tidewell/deid/deid.h"
#include "platform/tidewell/sampletest/internal.h"
#include "platform/tidewell/sampletest/tasks.h"

namespace vemra::sampletest::detail {
namespace {

bool wordRune(char32_t r) {
  if (r == U'_') return true;
  if (r == 0xFFFD) return false;  // also a malformed byte
  int8_t type = u_charType(static_cast<UChar32>(r));
  // The range test rests on ICU numbering its five letter categories consecutively, from uppercase
  // to other letter. Combining marks and punctuation fall outside and so count as word boundaries.
  return type == U_DECIMAL_DIGIT_NUMBER || (type >= U_UPPERCASE_LETTER && type <= U_OTHER_LETTER);
}

// The code point ending just before byte `end`; a malformed byte reads as
// U+FFFD.
char32_t runeBefore(std::string_view s, size_t end) {
  // `end` must be above 0. The loop steps back over at most three continuation bytes to a possible
  // lead byte.
  size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) --start;
  size_t i = start;
  char32_t r = DecodeRune(s, i);
  // A decode that stops elsewhere means the last byte belongs to no whole character: for "a\x80"
  // with end 2 the start moves to 'a', decoding ends at 1, and the result is U+FFFD.
  return i == end ? r : 0xFFFD;
}

// The zero byte keeps pairs apart that would otherwise join alike, such as "ab" with "c" and "a"
// with "bc"; this holds as long as field names contain none.
std::string pairKey(std::string_view field, std::string_view value) {
  std::string key(field);
  key.push_back('\0');
  key.append(value);
  return key;
}

// The shortest posting list among the pairs of `target` other than `skip`
// (nullptr for all fields); nullptr when there is no such pair, an empty
// list when some pair is filed by no row.
const std::vector<size_t>* shortestList(const recIndex& index, const Values& target, const std::string* skip,
                                        bool* any) {
  // Static, so that the returned pointer stays valid after the call.
  static const std::vector<size_t> kNone;
  const std::vector<size_t>* best = nullptr;
  *any = false;
  for (const auto& [f, v] : target) {
    if (skip != nullptr && f == *skip) continue;
    *any = true;
    auto it = index.postings.find(pairKey(f, v));
    const std::vector<size_t>* list = it == index.postings.end() ? &kNone : &it->second;
    // A row that carries all the pairs is in each of their lists, so searching the shortest one
    // misses none; the caller still has to check the other pairs.
    if (best == nullptr || list->size() < best->size()) best = list;
  }
  return best;
}

}  // namespace

std::string normalizeLeak(std::string_view text) {
  std::string lower = deid::LowerCase(text);
  std::string out;
  size_t i = 0;
  bool pendingSpace = false;
  while (i < lower.size()) {
    size_t start = i;
    char32_t r = DecodeRune(lower, i);
    if (IsSpaceRune(r)) {
      // The space is only noted here and written before the next visible character, which drops
      // white space at both ends and folds a run into one.
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) out.push_back(' ');
    pendingSpace = false;
    out.append(lower, start, i - start);
  }
  return out;
}

bool leakWord(std::string_view haystack, std::string_view needle) {
  return wordIn(normalizeLeak(haystack), needle);
}

// `h` must already be normalised, while the needle is normalised here; leakWord does both.
bool wordIn(std::string_view h, std::string_view needle) {
  const std::string n = normalizeLeak(needle);
  if (n.empty()) return false;
  // The search resumes one byte on, so a rejected hit does not hide a later one: in "abcabc abc"
  // the hits at 0 and 3 touch letters and the one at 7 stands alone.
  for (size_t at = h.find(n); at != std::string::npos; at = h.find(n, at + 1)) {
    bool before = false;
    if (at > 0) before = wordRune(runeBefore(h, at));
    bool after = false;
    if (at + n.size() < h.size()) {
      size_t i = at + n.size();
      after = wordRune(DecodeRune(h, i));
    }
    if (!before && !after) return true;
  }
  return false;
}

// True when the other record agrees with the target in all but at most one field besides `field`,
// and shows the hidden value as a whole word in any of its own fields, `field` included.
bool RevealsRecord(const Values& other, const Values& target, std::string_view field) {
  int mismatches = 0;
  bool hasOther = false;
  for (const auto& [f, v] : target) {
    if (f == field) continue;
    hasOther = true;
    auto it = other.find(f);
    if (it == other.end() || normalizeLeak(it->second) != normalizeLeak(v)) {
      if (++mismatches == 2) return false;
    }
  }
  if (!hasOther) return false;
  auto hidden = target.find(std::string(field));
  // A target without the field gives an empty value, which leakWord never finds, so the result is
  // false.
  std::string_view value = hidden == target.end() ? std::string_view() : std::string_view(hidden->second);
  for (const auto& [f, v] : other) {
    if (leakWord(v, value)) return true;
  }
  return false;
}

// The index keeps pointers, so the records must outlive it. Rows are filed in rising position,
// which leaves each posting list sorted.
recIndex newIndex(std::span<const Values* const> records) {
  recIndex index;
  index.rows.assign(records.begin(), records.end());
  for (size_t pos = 0; pos < index.rows.size(); ++pos) {
    for (const auto& [f, v] : *index.rows[pos]) index.postings[pairKey(f, v)].push_back(pos);
  }
  return index;
}

// Scans every row instead of using the postings, because those file exact values while this
// comparison normalises and tolerates one mismatch.
bool revealing(const recIndex& index, const Values& target, std::string_view field,
               const std::function<bool(size_t, const Values&)>& skip) {
  for (size_t pos = 0; pos < index.rows.size(); ++pos) {
    const Values& row = *index.rows[pos];
    if (skip && skip(pos, row)) continue;
    if (RevealsRecord(row, target, field)) return true;
  }
  return false;
}

bool holding(const recIndex& index, const Values& record) {
  bool any = false;
  const std::vector<size_t>* list = shortestList(index, record, nullptr, &any);
  if (!any) return false;
  for (size_t pos : *list) {
    const Values& row = *index.rows[pos];
    bool all = true;
    // The row may have more fields than the record; it only has to carry each of the record's
    // pairs exactly.
    for (const auto& [f, v] : record) {
      auto it = row.find(f);
      if (it == row.end() || it->second != v) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  return false;
}

// The span points into the index and is valid only while the index is alive and unchanged.
std::span<const size_t> rowsWith(const recIndex& index, std::string_view field, std::string_view value) {
  auto it = index.postings.find(pairKey(field, value));
  if (it == index.postings.end()) return {};
  return it->second;
}

bool alternate(const recIndex& index, const Values& target, std::string_view field, size_t own) {
  const std::string name(field);
  bool any = false;
  // The hidden field is left out of the choice; its list would hold only rows with the same value
  // and miss the differing ones.
  const std::vector<size_t>* list = shortestList(index, target, &name, &any);
  if (!any) return false;
  for (size_t pos : *list) {
    // The own row is excluded by position, so a second row with equal content still counts.
    if (pos == own) continue;
    const Values& row = *index.rows[pos];
    auto it = row.find(name);
    if (it == row.end() || it->second.empty() || it->second == kMask) continue;
    bool agrees = true;
    for (const auto& [f, v] : target) {
      if (f == name) continue;
      if (fieldValue(row, f) != v) {
        agrees = false;
        break;
      }
    }
    if (agrees) return true;
  }
  return false;
}

}  // namespace vemra::sampletest::detail

namespace vemra::sampletest {

std::string NormalizeLeak(std::string_view text) { return detail::normalizeLeak(text); }

bool WordIn(std::string_view text, std::string_view word) { return detail::wordIn(text, word); }

bool RevealsRecord(const std::map<std::string, std::string>& other, const std::map<std::string, std::string>& target,
                   std::string_view field) {
  return detail::RevealsRecord(other, target, field);
}

// True means the task must not be used. A fill_in task that cannot be judged, with no context, an
// answer empty after normalising or a first row that is not masked, also counts as leaking; other
// kinds never do.
bool AnswerLeaks(std::string_view answer, const Task& task) {
  if (task.Kind != "fill_in") return false;
  if (task.Context.empty() || detail::normalizeLeak(answer).empty()) return true;
  const auto& shown = task.Context.front();
  auto masked = shown.find(task.Field);
  if (masked == shown.end() || masked->second != detail::kMask) return true;
  for (const auto& [name, value] : shown) {
    if (name != task.Field && detail::leakWord(value, answer)) return true;
  }
  // The prompt is held to a stricter test than the fields: any substring counts, so the answer
  // "123" leaks through "item 1234".
  return detail::normalizeLeak(task.Prompt).find(detail::normalizeLeak(answer)) != std::string::npos;
}

}  // namespace vemra::sampletest
