/*
 * Writes the shared stderr lines of the commands and lays tab-separated text out in padded
 * columns. SkipNotes and LeftOutLine return whether their writes succeeded, so a caller can
 * refuse; the other two line writers return nothing. AlignColumns cuts its text into lines of
 * cells, and flushBlock passes each gathered block to Layout, which finds the column widths and
 * builds the padded text.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "base/files/files.h"
#include "platform/cmd/vemra-data/cli.h"
#include "platform/tidewell/inventory/inventory.h"

namespace vemra::cli {

// Takes basis points of zero or more; the remainder is zero-padded, so 1234 gives "12.34" and 5
// gives "0.05".
std::string percent(int64_t bp) {
  return Format("%lld.%02lld", static_cast<long long>(bp / 100), static_cast<long long>(bp % 100));
}

bool SkipNotes(const Env& env, const std::vector<std::string_view>& reasons) {
  for (std::string_view reason : reasons) {
    std::string_view note = inventory::SkipNote(reason);
    if (!note.empty() && !env.Stderr(std::string(note) + "\n")) return false;
  }
  return true;
}

bool LeftOutLine(const Env& env, std::string_view command, std::string_view reason, int64_t count, LeftOut why) {
  // Nothing left out is a success without a line, so callers need not test the count first.
  if (count <= 0) return true;
  const char* words = why == LeftOut::kOversize
                          ? "lines or records larger than a record may be: 1 MiB, or 4096 names"
                          : "rows with another number of cells than their header, or lines that are no record";
  return env.Stderr(Format("%s: %lld row(s) left out as %s, counted neither as records nor as withheld: %s\n",
                           std::string(command).c_str(), static_cast<long long>(count), std::string(reason).c_str(),
                           words))
      .has_value();
}

void OthersCanChangeLine(const Env& env, const Error& cause) {
  if (cause.Is(files::kErrOthersCanChange)) env.Stderr(std::string(files::kErrOthersCanChange.text) + "\n");
}

void InterruptedLine(const Context& ctx, const Env& env, std::string_view command) {
  ::vemra::InterruptedLine(ctx, env.Stderr, command);
}

namespace {

constexpr size_t kPadding = 2;

// The text is a view into AlignColumns' argument, which must outlive the layout.
struct Cell {
  std::string_view text;
  size_t width = 0;  // code points
};
using Line = std::vector<Cell>;

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    DecodeRune(s, i);
    ++n;
  }
  return n;
}

// Go's tabwriter column-block layout: the widths of the columns to the left
// are known while a block of lines that share column `widths.size()` is laid
// out recursively.
struct Layout {
  const std::vector<Line>& lines;
  std::vector<size_t> widths;
  std::string out;

  void writeLines(size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      const Line& line = lines[i];
      for (size_t j = 0; j < line.size(); ++j) {
        out.append(line[j].text);
        // A cell past the known widths, such as the last on its line, gets no padding; the min
        // keeps the unsigned subtraction from wrapping.
        if (j < widths.size()) out.append(widths[j] - std::min(widths[j], line[j].width), ' ');
      }
      out.push_back('\n');
    }
  }

  // Consecutive lines with a tab-ended cell in this column share one width, and the recursion
  // settles the columns to its right. For "a\tbb\tc" over "ddd\te\tf", column 0 gets 3 + 2 = 5,
  // then column 1 gets 2 + 2 = 4.
  void format(size_t line0, size_t line1) {
    const size_t column = widths.size();
    for (size_t cur = line0; cur < line1; ++cur) {
      if (column + 1 >= lines[cur].size()) continue;
      // Lines before the run must go out before its width is pushed, or they would be padded to
      // it.
      writeLines(line0, cur);
      line0 = cur;
      size_t width = 0;
      for (; cur < line1 && column + 1 < lines[cur].size(); ++cur) {
        width = std::max(width, lines[cur][column].width + kPadding);
      }
      widths.push_back(width);
      format(line0, cur);
      widths.pop_back();
      // The line that ended the run has no cell in this column, so ++cur may step over it; line0
      // keeps it for the next write.
      line0 = cur;
      if (cur == line1) break;
    }
    writeLines(line0, line1);
  }
};

void flushBlock(std::vector<Line>& lines, std::string& out, bool openLast) {
  Layout layout{.lines = lines, .widths = {}, .out = {}};
  layout.format(0, lines.size());
  // writeLines ends each line, so the newline added to an unterminated last line comes off again.
  if (openLast && !layout.out.empty()) layout.out.pop_back();
  out += layout.out;
  lines.clear();
}

}  // namespace

std::string AlignColumns(std::string_view text) {
  std::string out;
  std::vector<Line> lines;
  Line line;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\t' && c != '\n' && c != '\f') continue;
    std::string_view cell = text.substr(start, i - start);
    line.push_back({cell, runeCount(cell)});
    start = i + 1;
    if (c == '\t') continue;
    lines.push_back(std::move(line));
    line.clear();
    // A form feed ends every block, like a flush.
    if (c == '\f') flushBlock(lines, out, false);
  }
  // Text after the last line end is an unterminated last line, laid out
  // with the lines before it but given no line end.
  const bool open = start < text.size() || !line.empty();
  if (open) {
    std::string_view cell = text.substr(start);
    line.push_back({cell, runeCount(cell)});
    lines.push_back(std::move(line));
  }
  flushBlock(lines, out, open);
  return out;
}

}  // namespace vemra::cli
