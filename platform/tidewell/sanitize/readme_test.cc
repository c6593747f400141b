// The README's section "What it does not do" tells a seller what the
// detectors find in free text and what they leave. Its example lists are
// held to the sanitiser here, each value on its own, so that the section
// cannot promise more than the rules find: a mismatch names the README line
// to change.
#include <array>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/tidewell/sanitize/sanitize.h"
#include "scanning/scanning.h"

namespace vemra::sanitize {
namespace {

constexpr std::string_view kSection = "## What it does not do";
// The free-text column every example value is put in: a name that no rule
// knows.
constexpr std::string_view kFreeText = "notes";
constexpr std::string_view kUnscannable = "[REMOVED:unscannable]";

// The section's example lists, each a second-level bullet that opens with
// its label and a colon; every backticked value in it is an example. Values
// under "Found in part" come in pairs: the value, then the part that stays.
// The two column lists hold column names rather than values.
enum class List { kFound, kFoundInPart, kNotFound, kRemovedWhole, kWithheld, kByName, kByValue };
constexpr std::array<std::pair<std::string_view, List>, 7> kLists{{
    {"Found in part:", List::kFoundInPart},
    {"Found:", List::kFound},
    {"Not found:", List::kNotFound},
    {"Removed whole:", List::kRemovedWhole},
    {"Withheld:", List::kWithheld},
    {"Handled by name:", List::kByName},
    {"Handled by value alone:", List::kByValue},
}};

struct Example {
  int line = 0;  // of README.md, from 1
  List list = List::kFound;
  std::string label;
  std::string value;
  std::string stays;  // Found in part only
};

struct Section {
  std::vector<Example> examples;
  std::vector<std::string> faults;  // of the section's structure
};

std::string where(int line) { return "README.md:" + std::to_string(line) + ": "; }

// The backticked values of one line, in order.
std::vector<std::string> backticked(std::string_view line) {
  std::vector<std::string> out;
  size_t at = 0;
  while ((at = line.find('`', at)) != std::string_view::npos) {
    size_t end = line.find('`', at + 1);
    if (end == std::string_view::npos) break;
    out.emplace_back(line.substr(at + 1, end - at - 1));
    at = end + 1;
  }
  return out;
}

// Reads the example lists of the section. A list item is a line that opens
// with "  - " and the lines after it that open with four spaces.
Section readSection(const std::string& path) {
  Section s;
  std::ifstream in(path);
  if (!in) {
    s.faults.push_back("README.md not readable");
    return s;
  }
  bool inSection = false;
  bool sawSection = false;
  std::optional<Example> open;  // the list item being read: its label and first line
  std::vector<std::pair<int, std::string>> values;
  auto close = [&] {
    if (!open) return;
    if (open->list == List::kFoundInPart && values.size() % 2 != 0) {
      s.faults.push_back(where(open->line) + "a \"Found in part:\" list pairs each value with the part that stays");
    }
    for (size_t i = 0; i < values.size(); ++i) {
      Example e = *open;
      e.line = values[i].first;
      e.value = values[i].second;
      if (e.list == List::kFoundInPart) {
        if (i + 1 >= values.size()) break;
        e.stays = values[++i].second;
      }
      s.examples.push_back(std::move(e));
    }
    open.reset();
    values.clear();
  };
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (line.starts_with("## ")) {
      close();
      inSection = line == kSection;
      sawSection = sawSection || inSection;
      continue;
    }
    if (!inSection) continue;
    if (line.starts_with("  - ")) {
      close();
      std::string_view item = std::string_view(line).substr(4);
      for (const auto& [label, list] : kLists) {
        if (item.starts_with(label)) {
          open = Example{n, list, std::string(label), "", ""};
          item.remove_prefix(label.size());
          break;
        }
      }
      if (!open) {
        s.faults.push_back(where(n) + "a list in the section must open with \"Found:\", \"Found in part:\", "
                                      "\"Not found:\", \"Removed whole:\", \"Withheld:\", \"Handled by name:\" "
                                      "or \"Handled by value alone:\"");
        continue;
      }
      for (auto& v : backticked(item)) values.emplace_back(n, std::move(v));
    } else if (open && line.starts_with("    ")) {
      for (auto& v : backticked(line)) values.emplace_back(n, std::move(v));
    } else {
      close();
    }
  }
  close();
  if (!sawSection) s.faults.push_back("README.md has no section \"" + std::string(kSection) + "\"");
  return s;
}

const Sanitizer& sanitizer() {
  static const scanning::Engine kEngine = *scanning::New(scanning::DefaultPolicy());
  static const Sanitizer kSanitizer = [] {
    std::array<uint8_t, 32> key{};
    key.fill(7);
    return New(&kEngine, {}, key);
  }();
  return kSanitizer;
}

// What the sanitiser makes of one value in one column: the released value,
// nothing when the column is dropped, and whether the record was withheld.
struct Outcome {
  bool withheld = false;
  std::optional<std::string> released;
};

Outcome sanitizeOne(std::string_view column, const std::string& value) {
  RecordResult r = Record(sanitizer(), Context::Background(), Values{{std::string(column), value}});
  Outcome o;
  o.withheld = r.rejected;
  if (r.released) {
    auto it = r.released->find(std::string(column));
    if (it != r.released->end() && it->second) o.released = *it->second;
  }
  return o;
}

std::string shown(const Outcome& o) {
  if (o.withheld) return "the record withheld";
  if (!o.released) return "the column dropped";
  return "\"" + *o.released + "\"";
}

// The fault of one example, or the empty text when the sanitiser does what
// the README says.
std::string check(const Example& e) {
  const bool column = e.list == List::kByName || e.list == List::kByValue;
  const std::string plain = "plain text";
  Outcome o = column ? sanitizeOne(e.value, plain) : sanitizeOne(kFreeText, e.value);
  bool kept = !o.withheld && o.released == e.value;
  bool ok = false;
  switch (e.list) {
    case List::kFound:
      ok = !o.withheld && o.released && *o.released != e.value && *o.released != kUnscannable;
      break;
    case List::kFoundInPart:
      ok = !o.withheld && o.released && *o.released != e.value && *o.released != kUnscannable &&
           o.released->find(e.stays) != std::string::npos;
      break;
    case List::kNotFound:
      ok = kept;
      break;
    case List::kRemovedWhole:
      ok = !o.withheld && o.released == kUnscannable;
      break;
    case List::kWithheld:
      ok = o.withheld;
      break;
    case List::kByName:
      ok = !o.withheld && o.released != plain;
      break;
    case List::kByValue:
      ok = !o.withheld && o.released == plain;
      break;
  }
  if (ok) return "";
  std::string what = column ? "a column `" + e.value + "` holding \"" + plain + "\"" : "`" + e.value + "`";
  std::string fault = where(e.line) + "under \"" + e.label + "\" " + what;
  if (e.list == List::kFoundInPart) fault += " keeping `" + e.stays + "`";
  return fault + ", but the sanitiser gives " + shown(o) + "; change this README line";
}

TEST(Readme, ExamplesOfWhatItDoesNotDoHold) {
  Section s = readSection(std::string(VEMRA_SOURCE_DIR) + "/README.md");
  for (const std::string& f : s.faults) ADD_FAILURE() << f;
  // Every list is there, so that a rewrite of the section that loses its
  // structure fails here instead of checking nothing.
  std::map<List, int> counts;
  for (const Example& e : s.examples) counts[e.list] += 1;
  for (const auto& [label, list] : kLists) {
    EXPECT_GT(counts[list], 0) << "README.md: the section \"" << kSection << "\" has no example under \"" << label
                               << "\"";
  }
  for (const Example& e : s.examples) {
    std::string fault = check(e);
    if (!fault.empty()) ADD_FAILURE() << fault;
  }
}

}  // namespace
}  // namespace vemra::sanitize
