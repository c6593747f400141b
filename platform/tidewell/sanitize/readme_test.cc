// The README's section "What it does not do" tells a seller what the
// detectors find in free text and what they leave, and docs/detection.md
// gives the full lists it links to. Their example lists are held to the
// sanitiser here, each value on its own, so that neither can promise more
// than the rules find: a mismatch names the line to change.
#include <stdlib.h>

#include <array>
#include <filesystem>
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
constexpr std::string_view kReadme = "README.md";
constexpr std::string_view kDetection = "docs/detection.md";
// The free-text column every example value is put in: a name that no rule
// knows.
constexpr std::string_view kFreeText = "notes";
constexpr std::string_view kUnscannable = "[REMOVED:unscannable]";

// The section's example lists, each a second-level bullet that opens with
// its label and a colon; every backticked value in it is an example. Values
// under "Found in part" come in pairs: the value, then the part that stays;
// under "Generalised" in threes: the column, its value, what it becomes.
// The lists from "Handled by name" on hold column names rather than values;
// the file lists hold a file's name and bytes ("\n", "\r" and "\t" written
// so), a table's with the number of its rows read.
enum class List {
  kFound,
  kFoundInPart,
  kNotFound,
  kRemovedWhole,
  kWithheld,
  kByName,
  kByValue,
  kDropped,
  kPseudonymised,
  kGeneralised,
  kDroppedByKeyword,
  kNotDropped,
  // Files, read as a scan reads them: a name and its bytes (with a table's
  // rows read after them).
  kTable,
  kText,
  kUnsplit,
  kBelowText,
  kCrLineEnds,
};
constexpr std::array<std::pair<std::string_view, List>, 17> kLists{{
    {"Found in part:", List::kFoundInPart},
    {"Found:", List::kFound},
    {"Not found:", List::kNotFound},
    {"Removed whole:", List::kRemovedWhole},
    {"Withheld:", List::kWithheld},
    {"Handled by name:", List::kByName},
    {"Handled by value alone:", List::kByValue},
    {"Dropped:", List::kDropped},
    {"Pseudonymised:", List::kPseudonymised},
    {"Generalised:", List::kGeneralised},
    // Apart from "Dropped" so that a fault here reads as the one rule.
    {"Dropped by a credential keyword:", List::kDroppedByKeyword},
    {"Not dropped:", List::kNotDropped},
    {"Read as a table:", List::kTable},
    {"Read as text:", List::kText},
    {"Left out as unsplit_table:", List::kUnsplit},
    {"Left out as table_below_text:", List::kBelowText},
    {"Left out as cr_line_ends:", List::kCrLineEnds},
}};

// How many backticked values one example takes.
size_t arity(List list) {
  if (list == List::kFoundInPart || list == List::kText || list >= List::kUnsplit) return 2;
  if (list == List::kGeneralised || list == List::kTable) return 3;
  return 1;
}

bool fileList(List list) { return list >= List::kTable; }
bool columnList(List list) { return list >= List::kByName && !fileList(list); }

struct Example {
  std::string_view file;  // kReadme or kDetection
  int line = 0;           // from 1
  List list = List::kFound;
  std::string label;
  std::string value;               // or the column name
  std::vector<std::string> more;  // the example's further values, by arity
};

struct Section {
  std::vector<Example> examples;
  std::vector<std::string> faults;  // of the section's structure
};

std::string where(std::string_view file, int line) { return std::string(file) + ":" + std::to_string(line) + ": "; }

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

// Reads the example lists of `file` into `s`: those of the section headed
// `section`, or of the whole file when `section` is empty. A list item is a
// line that opens with "  - " and the lines after it that open with four
// spaces.
void readLists(std::string_view file, std::string_view section, Section& s) {
  std::ifstream in(std::string(VEMRA_SOURCE_DIR) + "/" + std::string(file));
  if (!in) {
    s.faults.push_back(std::string(file) + " not readable");
    return;
  }
  bool inSection = section.empty();
  bool sawSection = inSection;
  std::optional<Example> open;  // the list item being read: its label and first line
  std::vector<std::pair<int, std::string>> values;
  auto close = [&] {
    if (!open) return;
    const size_t n = arity(open->list);
    if (values.size() % n != 0) {
      s.faults.push_back(where(file, open->line) + "a \"" + open->label + "\" list takes its values in groups of " +
                         std::to_string(n));
    }
    for (size_t i = 0; i + n <= values.size(); i += n) {
      Example e = *open;
      e.line = values[i].first;
      e.value = values[i].second;
      for (size_t k = 1; k < n; ++k) e.more.push_back(values[i + k].second);
      s.examples.push_back(std::move(e));
    }
    open.reset();
    values.clear();
  };
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (!section.empty() && line.starts_with("## ")) {
      close();
      inSection = line == section;
      sawSection = sawSection || inSection;
      continue;
    }
    if (!inSection) continue;
    if (line.starts_with("  - ")) {
      close();
      std::string_view item = std::string_view(line).substr(4);
      for (const auto& [label, list] : kLists) {
        if (item.starts_with(label)) {
          open = Example{file, n, list, std::string(label), "", {}};
          item.remove_prefix(label.size());
          break;
        }
      }
      if (!open) {
        std::string labels;
        for (const auto& [label, list] : kLists) labels += (labels.empty() ? "\"" : ", \"") + std::string(label) + "\"";
        s.faults.push_back(where(file, n) + "a list must open with one of " + labels);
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
  if (!sawSection) s.faults.push_back(std::string(file) + " has no section \"" + std::string(section) + "\"");
}

// The lists of the README's section and of the whole of the page it links.
Section readAll() {
  Section s;
  readLists(kReadme, kSection, s);
  readLists(kDetection, "", s);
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
// A name the rules cannot read is released under a hashed one: the column
// is the record's one column whatever its name.
struct Outcome {
  bool withheld = false;
  std::optional<std::string> released;
  std::string name;  // the released column's
};

Outcome sanitizeOne(std::string_view column, const std::string& value) {
  RecordResult r = Record(sanitizer(), Context::Background(), Values{{std::string(column), value}});
  Outcome o;
  o.withheld = r.rejected;
  if (r.released && r.released->size() == 1 && r.released->begin()->second) {
    o.name = r.released->begin()->first;
    o.released = *r.released->begin()->second;
  }
  return o;
}

std::string shown(const Outcome& o) {
  if (o.withheld) return "the record withheld";
  if (!o.released) return "the column dropped";
  return "\"" + *o.released + "\" named `" + o.name + "`";
}

// The fault of one example, or the empty text when the sanitiser does what
// the README says.
std::string check(const Example& e) {
  const bool column = columnList(e.list);
  const std::string plain = "plain text";
  const std::string& held = e.list == List::kGeneralised ? e.more[0] : plain;
  Outcome o = column ? sanitizeOne(e.value, held) : sanitizeOne(kFreeText, e.value);
  const bool kept = !o.withheld && o.released == e.value;
  const bool replaced = !o.withheld && o.released && *o.released != e.value && *o.released != kUnscannable;
  bool ok = false;
  std::string also;  // what else the fault should show
  switch (e.list) {
    case List::kFound:
      ok = replaced;
      break;
    case List::kFoundInPart:
      ok = replaced && o.released->find(e.more[0]) != std::string::npos;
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
    case List::kDropped:
    case List::kDroppedByKeyword:
      ok = !o.withheld && !o.released;
      break;
    case List::kNotDropped:
      ok = !o.withheld && o.released.has_value();
      break;
    case List::kPseudonymised: {
      // Equal values give equal pseudonyms, other values others.
      Outcome again = sanitizeOne(e.value, plain);
      Outcome other = sanitizeOne(e.value, "other text");
      ok = !o.withheld && o.released && *o.released != plain && o.released->starts_with("[") &&
           again.released == o.released && !other.withheld && other.released && other.released != o.released;
      if (!ok) also = " (again " + shown(again) + ", another value " + shown(other) + ")";
      break;
    }
    case List::kGeneralised:
      ok = !o.withheld && o.released == e.more[1];
      break;
    case List::kTable:
    case List::kText:
    case List::kUnsplit:
    case List::kBelowText:
    case List::kCrLineEnds:
      return "";  // files, not values: FilesReadAsTheListsSay
  }
  if (ok) return "";
  std::string what = column ? "a column `" + e.value + "` holding \"" + held + "\"" : "`" + e.value + "`";
  std::string fault = where(e.file, e.line) + "under \"" + e.label + "\" " + what;
  if (e.list == List::kFoundInPart) fault += " keeping `" + e.more[0] + "`";
  if (e.list == List::kGeneralised) fault += " becoming `" + e.more[1] + "`";
  return fault + ", but the sanitiser gives " + shown(o) + also + "; change this line";
}

TEST(Readme, ExamplesOfWhatItDoesNotDoHold) {
  Section s = readAll();
  for (const std::string& f : s.faults) ADD_FAILURE() << f;
  // Every list is there, in one file or the other, so that a rewrite that
  // loses their structure fails here instead of checking nothing.
  std::map<List, int> counts;
  for (const Example& e : s.examples) counts[e.list] += 1;
  for (const auto& [label, list] : kLists) {
    EXPECT_GT(counts[list], 0) << kReadme << " (its section \"" << kSection << "\") and " << kDetection
                               << " have no example under \"" << label << "\"";
  }
  for (const Example& e : s.examples) {
    std::string fault = check(e);
    if (!fault.empty()) ADD_FAILURE() << fault;
  }
}

// A file example's bytes, its escapes read.
std::string unescaped(std::string_view written) {
  std::string out;
  for (size_t i = 0; i < written.size(); ++i) {
    if (written[i] != '\\' || i + 1 == written.size()) {
      out += written[i];
      continue;
    }
    const char c = written[++i];
    out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
  }
  return out;
}

// What a walk and a read make of one file example, as `scan` reads it: its
// kind and rows read, or the reason it was left out.
std::string fileFault(const Example& e, const std::string& folder) {
  std::filesystem::create_directory(folder);
  std::ofstream(folder + "/" + e.value, std::ios::binary) << unescaped(e.more[0]);
  inventory::WalkResult walked = inventory::Walk(Context::Background(), folder, {}, ProtectedColumn);
  std::string got;
  int64_t rows = 0;
  if (walked.files.size() == 1) {
    const inventory::File& f = walked.files[0];
    inventory::ReadResult read = inventory::Read(Context::Background(), f, [](inventory::Record) { return Ok(); });
    rows = read.stats.Records;
    const bool table = f.Kind == "csv" || f.Kind == "tsv";
    got = table ? "a table of " + std::to_string(rows) + " rows read" : "read as " + f.Kind;
    if (!read.status) got += " failing (" + std::string(read.status.error().text()) + ")";
    if (e.list == List::kTable && table && read.status && std::to_string(rows) == e.more[1]) return "";
    if (e.list == List::kText && f.Kind == "text") return "";
  } else {
    for (const auto& [reason, count] : walked.skipped) got += (got.empty() ? "left out as " : ", ") + reason;
    for (const auto& [list, reason] : {std::pair{List::kUnsplit, inventory::kSkipUnsplitTable},
                                       std::pair{List::kBelowText, inventory::kSkipTableBelowText},
                                       std::pair{List::kCrLineEnds, inventory::kSkipCrLineEnds}}) {
      if (e.list == list && walked.skipped.contains(std::string(reason))) return "";
    }
  }
  std::string fault = where(e.file, e.line) + "under \"" + e.label + "\" `" + e.value + "`";
  if (e.list == List::kTable) fault += " with " + e.more[1] + " rows read";
  return fault + ", but a scan finds it " + got + "; change this line";
}

// The lists of files read as tables, as text or left out hold to what a
// scan makes of each.
TEST(Readme, FilesReadAsTheListsSay) {
  Section s = readAll();
  char tmpl[] = "/tmp/vemra-readme-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  int n = 0;
  for (const Example& e : s.examples) {
    if (!fileList(e.list)) continue;
    std::string fault = fileFault(e, root + "/" + std::to_string(n++));
    if (!fault.empty()) ADD_FAILURE() << fault;
  }
  std::filesystem::remove_all(root);
}

// The credential keywords stand once, as examples of the list that drops a
// column by them, so that a keyword the rules gain or lose shows there.
TEST(Readme, ListsEveryCredentialKeyword) {
  Section s = readAll();
  for (std::string_view word : scanning::kCredentialKeyWords) {
    bool listed = false;
    for (const Example& e : s.examples) listed = listed || (e.list == List::kDroppedByKeyword && e.value == word);
    EXPECT_TRUE(listed) << "the credential keyword `" << word
                        << "` is no example under \"Dropped by a credential keyword:\"";
  }
}

}  // namespace
}  // namespace vemra::sanitize
