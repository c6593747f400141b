// Deciding the kind of a record file from its first bytes and its name.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "platform/tidewell/inventory/internal.h"
#include "scanning/scanning.h"

namespace vemra::inventory::detail {
namespace {

std::string_view extension(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    if (c == '/' || c == '\\') return {};
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

bool isScalar(Tok t) {
  return t == Tok::kString || t == Tok::kNumber || t == Tok::kTrue || t == Tok::kFalse || t == Tok::kNull;
}

bool skip(json::Lexer& lx, Tok first) {
  bool deep;
  return json::SkipValue(lx, first, -1, &deep);
}

// After '[': the elements up to ']' are all objects.
bool arrayOfObjects(json::Lexer& lx) {
  Tok t = lx.Next();
  if (t == Tok::kEndArray) return true;
  while (true) {
    if (t != Tok::kBeginObject || !skip(lx, t)) return false;
    t = lx.Next();
    if (t == Tok::kEndArray) return true;
    if (t != Tok::kComma) return false;
    t = lx.Next();
  }
}

// The whole body is an array of objects, or an object with exactly one
// array-valued member, every array-valued member holding only objects.
bool jsonDocument(std::string_view body) {
  json::Lexer lx{body};
  Tok t = lx.Next();
  if (t == Tok::kBeginArray) return arrayOfObjects(lx) && lx.Next() == Tok::kEnd;
  if (t != Tok::kBeginObject) return false;
  int arrays = 0;
  t = lx.Next();
  if (t != Tok::kEndObject) {
    while (true) {
      if (t != Tok::kString || lx.Next() != Tok::kColon) return false;
      Tok v = lx.Next();
      if (v == Tok::kBeginArray) {
        ++arrays;
        if (!arrayOfObjects(lx)) return false;
      } else if (!skip(lx, v)) {
        return false;
      }
      t = lx.Next();
      if (t == Tok::kEndObject) break;
      if (t != Tok::kComma) return false;
      t = lx.Next();
    }
  }
  return lx.Next() == Tok::kEnd && arrays == 1;
}

// One JSON object with at least one member, and nothing else.
bool objectLine(std::string_view piece) {
  json::Lexer lx{piece};
  if (lx.Next() != Tok::kBeginObject) return false;
  json::Lexer probe = lx;
  if (probe.Next() != Tok::kString) return false;
  return skip(lx, Tok::kBeginObject) && lx.Next() == Tok::kEnd;
}

// The pieces of the body between line feeds; for a cut file the last piece
// (likely incomplete) is dropped when there is more than one.
std::vector<std::string_view> pieces(std::string_view body, bool cut) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (true) {
    size_t j = body.find('\n', i);
    if (j == std::string_view::npos) {
      out.push_back(body.substr(i));
      break;
    }
    out.push_back(body.substr(i, j - i));
    i = j + 1;
  }
  if (cut && out.size() > 1) out.pop_back();
  return out;
}

// A cut document that begins like an array of records: '[' then '{' or ']',
// directly or as the first array-valued member of a wrapper object reached
// over scalar members only.
bool jsonPrefix(std::string_view body) {
  json::Lexer lx{body};
  Tok t = lx.Next();
  auto arrayStart = [&] {
    Tok n = lx.Next();
    return n == Tok::kBeginObject || n == Tok::kEndArray;
  };
  if (t == Tok::kBeginArray) return arrayStart();
  if (t != Tok::kBeginObject) return false;
  while (true) {
    if (lx.Next() != Tok::kString || lx.Next() != Tok::kColon) return false;
    Tok v = lx.Next();
    if (v == Tok::kBeginArray) return arrayStart();
    if (!isScalar(v) || lx.Next() != Tok::kComma) return false;
  }
}

struct Candidate {
  bool qualifies = false;
  size_t width = 0;
};

Candidate delimitedCandidate(std::string_view sample, bool cut, char delim) {
  size_t pos = 0, width = 0;
  int64_t records = 0;
  bool consistent = false;
  std::vector<std::string> fields;
  while (true) {
    auto r = nextDelimited(sample, &pos, delim, &fields);
    if (!r) {
      consistent = cut;
      break;
    }
    if (!*r) {
      consistent = true;
      break;
    }
    if (cut && pos == sample.size() && sample.back() != '\n') {
      consistent = true;  // the record the cut broke off is not judged
      break;
    }
    if (records == 0) {
      width = fields.size();
    } else if (fields.size() != width) {
      break;
    }
    ++records;
  }
  return {consistent && width >= 2 && records >= 2, width};
}

// The words of a cell: runs of characters between spaces.
int wordCount(std::string_view cell) {
  const std::string_view t = TrimSpace(cell);
  if (t.empty()) return 0;
  int words = 1;
  for (size_t i = 1; i < t.size(); ++i) {
    if (t[i] == ' ' && t[i - 1] != ' ') ++words;
  }
  return words;
}

// A cell of a number, a date or a time: digits, with signs, points, commas,
// colons and slashes among them; with `spaced`, also spaces, "T" and "Z"
// (a date and a time: "2024-05-01 12:00:00", "2024-05-01T12:00:00Z").
bool numberCell(std::string_view cell, bool spaced = false) {
  bool digit = false;
  for (char c : TrimSpace(cell)) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (std::string_view("+-.,:/").find(c) == std::string_view::npos &&
               !(spaced && (c == ' ' || c == 'T' || c == 'Z'))) {
      return false;
    }
  }
  return digit;
}

// A header cell as sellers name columns: a few words, not a sentence, a
// setting ("level=info", "name: ci") or a number, date or time (a log's
// first line is no header: a header names columns).
bool nameLike(std::string_view cell) {
  const std::string_view name = TrimSpace(cell);
  if (name.empty() || name.size() > 64) return false;
  if (name.back() == '.' || name.back() == '!' || name.back() == '?') return false;
  if (name.find('=') != std::string_view::npos || name.find(": ") != std::string_view::npos || name.back() == ':' ||
      numberCell(name, true)) {
    return false;
  }
  return wordCount(name) <= 4;
}

// A cell under a protected column that reads as part of a sentence rather
// than as a value typed into a table: five words or more, or two or more
// ending as a sentence ends. Values are a word or a few: a password, a
// name, an address, a date written out.
bool sentenceCell(std::string_view cell) {
  const std::string_view t = TrimSpace(cell);
  const int words = wordCount(t);
  return words >= 5 || (words >= 2 && (t.back() == '.' || t.back() == '!' || t.back() == '?'));
}

bool wordChar(char c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_';
}

// A line that opens with a name of up to three words and ": " (or ends
// there): a mail header, a YAML key, an item of minutes.
bool keyLine(std::string_view line) {
  int words = 1;
  bool letter = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ':') return letter && (i + 1 == line.size() || line[i + 1] == ' ');
    if (c == ' ') {
      if (++words > 3) return false;
    } else if (!wordChar(c) && c != '-' && c != '.') {
      return false;
    }
    letter = letter || (wordChar(c) && !(c >= '0' && c <= '9'));
  }
  return false;
}

// A separator between brackets (outside double quotes): the arguments of a
// call, the items of a list in code or configuration.
bool bracketedSeparator(std::string_view line, char delim) {
  int depth = 0;
  bool quoted = false;
  for (char c : line) {
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    if (c == '(' || c == '[' || c == '{') ++depth;
    if ((c == ')' || c == ']' || c == '}') && depth > 0) --depth;
    if (c == delim && depth > 0) return true;
  }
  return false;
}

// A call or a definition (a name directly before "("), or an assignment or
// a setting (a name first, then "=").
bool codeLine(std::string_view line) {
  for (size_t i = 1; i < line.size(); ++i) {
    if (line[i] == '(' && wordChar(line[i - 1])) return true;
  }
  size_t i = 0;
  while (i < line.size() && wordChar(line[i])) ++i;
  if (i == 0) return false;
  while (i < line.size() && line[i] == ' ') ++i;
  return i < line.size() && line[i] == '=' && (i + 1 == line.size() || line[i + 1] != '=');
}

// A line written by hand, as prose, code, configuration or a shell command
// are, rather than a row a program exported: a space after every separator
// ("Thanks, see you", "ls -la | less"), a separator between brackets, a call
// or an assignment, a key and ": " first, a comment or list mark first, a
// statement's or a block's end, or, unsplit, a sentence's end. A line with
// a number among its cells is a row however it is spaced. `cells` is the
// line's split, empty when it does not split.
bool writtenLine(std::string_view line, const std::vector<std::string>& cells, char delim) {
  for (const std::string& c : cells) {
    if (numberCell(c)) return false;
  }
  const std::string_view t = TrimSpace(line);
  if (t.empty()) return false;
  bool spaced = cells.size() >= 2;
  for (size_t i = 1; spaced && i < cells.size(); ++i) {
    spaced = !cells[i].empty() && (cells[i][0] == ' ' || cells[i][0] == '\t');
  }
  if (spaced || bracketedSeparator(t, delim) || codeLine(t) || keyLine(t)) return true;
  for (std::string_view mark : {"#", "//", "/*", "- ", "* ", "$ ", "> "}) {
    if (t.starts_with(mark)) return true;
  }
  const char last = t.back();
  if (last == '{' || last == '}' || last == ':' || last == '\\' || (last == ';' && delim != ';')) return true;
  return cells.size() < 2 && (last == '.' || last == '!' || last == '?');
}

// How far a sample reads as a header line and the rows under it, one line
// at a time (a quoted cell may carry a row over line breaks), so that a row
// of another width or a broken quote costs only its own line.
struct HeaderRows {
  bool header = false;  // the first line splits into name-like cells
  size_t width = 0;
  int64_t whole = 0;  // later rows of the header's width
  int64_t other = 0;  // later non-blank lines of another width or not splitting
  int64_t unsplit = 0;  // of those, the lines of one cell
  int64_t broken = 0;   // of those, lines of the header's width but for a stray quote
  int64_t written = 0;  // non-blank lines, the header's among them, that writtenLine takes
  bool named = false;  // a header name is one the column rules act on
  int64_t values = 0;     // cells under such a name that read as values
  int64_t sentences = 0;  // cells under such a name that read as sentences
};

// A header over rows is a table unless at least half of its lines read as
// written by hand, or most lines under it do not split at all: prose, code,
// configuration, shell and logs hold separators too, and a table read as
// lines would withhold every line of another width. A header naming a
// column the rules act on stays a table however it was typed (read as
// lines, its values would pass as free text), as long as the cells under
// that name read as values more often than as sentences: "user, pwd" over
// "ann, hunter2" is a table, "Password help, for the front desk" over
// instructions is prose.
bool exportedRows(const HeaderRows& h) {
  if (!h.header) return false;
  if (h.named && h.values > h.sentences && h.whole + h.broken > 0) return true;
  return 2 * h.written < 1 + h.whole + h.other && 2 * h.unsplit <= h.whole + h.other;
}

// `lines` are a sample's pieces (or those below its first lines), views of
// one text; with `namedOnly` the rows are not read under a header that names
// no protected column.
HeaderRows headerRows(std::span<const std::string_view> lines, char delim, const ColumnNameFunc& protectedColumn,
                      bool namedOnly = false) {
  HeaderRows out;
  std::vector<size_t> named;  // the header's cells that the column rules act on
  bool endsEmpty = false;
  std::vector<std::string> fields;
  if (lines.empty()) return out;
  const char* const end = lines.back().data() + lines.back().size();
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (TrimSpace(line).empty()) {
      if (!out.header) return out;  // a blank first line is no header
      continue;
    }
    size_t pos = 0;
    auto r = nextDelimited(line, &pos, delim, &fields);
    bool split = r && *r;
    if (out.header && !split && line.find('"') != std::string_view::npos) {
      // A quoted cell holding a line break: the row runs on below.
      const std::string_view rest(line.data(), static_cast<size_t>(end - line.data()));
      pos = 0;
      r = nextDelimited(rest, &pos, delim, &fields);
      if (r && *r && fields.size() == out.width) {
        line = rest.substr(0, pos);
        split = true;
        while (i + 1 < lines.size() && static_cast<size_t>(lines[i + 1].data() - rest.data()) < pos) ++i;
      }
    }
    if (!split) fields.clear();
    if (writtenLine(line, fields, delim)) ++out.written;
    if (!out.header) {
      if (!split || fields.size() < 2) return out;
      // Every line may end with a separator, the header's too: its last
      // name is then empty, as is every row's last cell.
      endsEmpty = fields.size() >= 3 && fields.back().empty();
      for (size_t k = 0; k + (endsEmpty ? 1 : 0) < fields.size(); ++k) {
        if (!nameLike(fields[k])) return out;
        if (protectedColumn && protectedColumn(TrimSpace(fields[k]))) named.push_back(k);
      }
      out.header = true;
      out.named = !named.empty();
      out.width = fields.size();
      if (namedOnly && !out.named) return out;
      continue;
    }
    if (endsEmpty && split && fields.size() == out.width && !fields.back().empty()) return HeaderRows{};
    if (!split && r) fields.assign(1, std::string(line));
    if (!r) {
      // A quote that breaks the line (typed after a space): its cells as
      // the separator alone splits them, so that its values count as
      // evidence; read, the row is withheld.
      fields.clear();
      for (size_t at = 0;;) {
        const size_t next = line.find(delim, at);
        fields.emplace_back(line.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
        if (next == std::string_view::npos) break;
        at = next + 1;
      }
      out.broken += fields.size() == out.width;
    }
    if (fields.size() < 2) ++out.unsplit;
    (split && fields.size() == out.width ? out.whole : out.other) += 1;
    for (size_t k : named) {
      if (k < fields.size()) (sentenceCell(fields[k]) ? out.sentences : out.values) += 1;
    }
  }
  return out;
}

// A sample's HeaderRows by each separator.
using HeaderOf = std::function<const HeaderRows&(char delim)>;

// The first line's header by the delimiter under which most later lines
// are whole rows (then the wider one; then the earlier); a header with no
// whole row under it is no table, unless it names a protected column over
// rows that a stray quote broke.
std::optional<char> headedTable(const HeaderOf& headerOf) {
  std::optional<char> best;
  HeaderRows kept;
  for (char d : {',', '\t', ';', '|'}) {
    const HeaderRows& h = headerOf(d);
    if (!exportedRows(h) || h.whole + (h.named ? h.broken : 0) == 0) continue;
    if (!best || h.whole > kept.whole || (h.whole == kept.whole && h.width > kept.width)) {
      best = d;
      kept = h;
    }
  }
  return best;
}

// The widest qualifying candidate among `delims` (with `named`, only one
// whose first line is a header of names); the first wins on equal widths.
std::optional<Candidate> widest(std::string_view rows, bool cut, std::initializer_list<char> delims, bool named,
                                const HeaderOf& headerOf, char* won) {
  std::optional<Candidate> best;
  for (char d : delims) {
    Candidate c = delimitedCandidate(rows, cut, d);
    if (c.qualifies && named && !exportedRows(headerOf(d))) continue;
    if (c.qualifies && (!best || c.width > best->width)) {
      best = c;
      *won = d;
    }
  }
  return best;
}

// The separator of a file named as a table: the one that splits its first
// line into the most cells, else the name's own; nullopt when that line
// does not split.
std::optional<char> namedSeparator(std::string_view rows, char named) {
  std::vector<std::string> fields;
  const std::string_view first = pieces(rows, false).front();
  std::optional<char> best;
  size_t most = 0;
  for (char d : {named, ',', '\t', ';', '|'}) {
    size_t pos = 0;
    auto r = nextDelimited(first, &pos, d, &fields);
    if (!r || !*r) continue;
    if (!best || fields.size() > most) {
      best = d;
      most = fields.size();
    }
  }
  return best;
}

// The first line is one cell by `sep` while a line below it splits into
// cells by a separator: a title line above a table, or a header that lost
// its separators. Read as one column, those lines would pass whole.
bool cellsBelowOneName(std::string_view rows, bool cut, char sep) {
  std::vector<std::string> fields;
  const std::vector<std::string_view> lines = pieces(rows, cut);
  size_t pos = 0;
  auto r = nextDelimited(lines.front(), &pos, sep, &fields);
  if (!r || !*r || fields.size() != 1) return false;
  for (size_t i = 1; i < lines.size(); ++i) {
    for (char d : {',', '\t', ';', '|'}) {
      pos = 0;
      r = nextDelimited(lines[i], &pos, d, &fields);
      if (r && *r && fields.size() >= 2) return true;
    }
  }
  return false;
}

// Every row below the header has one field more than it, and that last
// field is empty: the rows end with a separator, as some exports write
// them. A row the cut broke off is not judged.
bool trailingSeparator(std::string_view rows, bool cut, char delim) {
  std::vector<std::string> fields;
  size_t pos = 0;
  auto r = nextDelimited(rows, &pos, delim, &fields);
  if (!r || !*r) return false;
  const size_t width = fields.size();
  int64_t ending = 0;
  while (true) {
    r = nextDelimited(rows, &pos, delim, &fields);
    if (!r) return cut && ending > 0;
    if (!*r || (cut && pos == rows.size() && rows.back() != '\n')) break;
    if (fields.size() != width + 1 || !fields.back().empty()) return false;
    ++ending;
  }
  return ending > 0;
}

Sniffed delimited(char delim, bool trailing = false) {
  return {Kind(delim == '\t' ? kKindTsv : kKindCsv), delim == ',' || delim == '\t' ? '\0' : delim, trailing};
}

// The first line holds nothing: no header, so no table.
bool blankFirstLine(std::string_view rows) { return TrimSpace(rows.substr(0, rows.find('\n'))).empty(); }

// The table below a spreadsheet's "sep=" line, split by what it names (the
// line itself is no row of it; the readers pass over it too). A file named
// as a table is one unless its header is missing or one cell over cells;
// another only when its rows read as a table by that separator.
Sniffed belowSeparatorLine(std::string_view below, bool cut, char sep, bool tableName,
                           const ColumnNameFunc& protectedColumn) {
  const Sniffed none{Kind(tableName ? kKindUnsplitTable : kKindText), 0};
  if (sep != ',' && sep != '\t' && sep != ';' && sep != '|') return none;
  if (TrimSpace(below).empty()) return tableName ? delimited(sep) : none;
  if (blankFirstLine(below)) return none;
  const bool trailing = trailingSeparator(below, cut, sep);
  if (tableName) return trailing || !cellsBelowOneName(below, cut, sep) ? delimited(sep, trailing) : none;
  char won = 0;
  const HeaderRows h = headerRows(pieces(below, cut), sep, protectedColumn);
  return widest(below, cut, {sep}, sep == ';' || sep == '|', [&](char) -> const HeaderRows& { return h; }, &won)
             ? delimited(sep)
             : none;
}

// Lines above a table whose header names a column the rules act on (a
// title, a blank line, a preamble of any length within the sample), in a
// file not named as a table: read as lines, the table's values would pass
// as free text.
bool protectedTableBelow(std::span<const std::string_view> lines, const ColumnNameFunc& protectedColumn) {
  for (size_t above = 1; above < lines.size(); ++above) {
    for (char d : {',', '\t', ';', '|'}) {
      const HeaderRows h = headerRows(lines.subspan(above), d, protectedColumn, true);
      if (h.named && exportedRows(h)) return true;
    }
  }
  return false;
}

// The body begins one object whose member names in the sample (of nested
// objects too, as the reader names them; not inside arrays, which it keeps
// as text) are more than 4,096.
bool manyNamedObject(std::string_view body) {
  constexpr int kNames = 4096;
  json::Lexer lx{body};
  if (lx.Next() != Tok::kBeginObject) return false;
  int names = 0, arrays = 0;
  std::vector<bool> open{true};  // per open value: an object (else an array)
  bool key = true;               // a string here names a member
  while (true) {
    const Tok t = lx.Next();
    if (t == Tok::kEnd || t == Tok::kError) return false;
    if (t == Tok::kString && key && arrays == 0 && ++names > kNames) return true;
    if (t == Tok::kBeginObject || t == Tok::kBeginArray) {
      open.push_back(t == Tok::kBeginObject);
      arrays += t == Tok::kBeginArray;
    }
    if ((t == Tok::kEndObject || t == Tok::kEndArray) && open.size() > 1) {
      arrays -= !open.back();
      open.pop_back();
    }
    key = t == Tok::kBeginObject || (t == Tok::kComma && open.back());
  }
}

}  // namespace

Sniffed sniffShape(std::string_view head, std::string_view path, const ColumnNameFunc& protectedColumn) {
  const bool cut = head.size() > kSniffBytes;
  const std::string_view sample = head.substr(0, kSniffBytes);
  auto begins = [&](std::string_view p) { return sample.substr(0, p.size()) == p; };
  if (begins("PK\x03\x04") || begins("PK\x05\x06") || begins("PK\x07\x08") || begins("\x1f\x8b") ||
      (sample.size() > 262 && sample.substr(257, 5) == "ustar")) {
    return {Kind(kKindArchive), 0};
  }
  std::string_view text = sample;
  // A cut can split the last character; up to three of its bytes may go.
  for (int k = 0; cut && k < 3 && !text.empty() && !ValidUtf8(text); ++k) text.remove_suffix(1);
  if (!ValidUtf8(text)) return {Kind(kKindBinary), 0};
  for (unsigned char c : text) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\f' && c != '\r') return {Kind(kKindBinary), 0};
  }
  // The record readers take a byte order mark as no part of the first line,
  // name or record: so is it judged (a quoted first name would otherwise be
  // a bare quote, a first object no object).
  const std::string_view rows = WithoutLeadingMarks(sample);
  const std::string_view body = TrimSpace(rows);
  const std::string_view ext = extension(path);
  const bool jsonlName = json::FoldEqual(ext, ".jsonl");
  if (!body.empty() && (body.front() == '[' || body.front() == '{')) {
    if (jsonDocument(body)) return {Kind(kKindJson), 0};
    int64_t good = 0, bad = 0;
    for (std::string_view p : pieces(body, cut)) {
      // A mark opening a later line is no part of its record either.
      std::string_view t = TrimSpace(WithoutLeadingMarks(p));
      if (t.empty()) continue;
      (objectLine(t) ? good : bad) += 1;
    }
    if (good > 0 && (bad == 0 || jsonlName)) return {Kind(kKindJsonl), 0};
    if (cut && jsonPrefix(body)) return {Kind(kKindJson), 0};
    // One object, too long for the sample, that already names more than a
    // record may: a record, so that the readers' limits leave it out as they
    // do the same object in an array or in JSON Lines (read as text, its
    // values would pass as free text). Spread over lines, each line is
    // withheld as no record.
    if (cut && manyNamedObject(body)) return {Kind(kKindJsonl), 0};
  }
  if (jsonlName) {
    // Marks fill the whole sample: they open the first record, which the
    // name says is an object.
    if (cut && TrimSpace(WithoutLeadingMarks(text)).empty()) return {Kind(kKindJsonl), 0};
    for (std::string_view p : pieces(body, cut)) {
      if (objectLine(WithoutLeadingMarks(p))) return {Kind(kKindJsonl), 0};
    }
    if (cut && !body.empty() && body.front() == '{') {
      json::Lexer lx{body};
      if (lx.Next() == Tok::kBeginObject && lx.Next() == Tok::kString) return {Kind(kKindJsonl), 0};
    }
  }
  const bool csvName = json::FoldEqual(ext, ".csv"), tsvName = json::FoldEqual(ext, ".tsv");
  // Lines ending in a carriage return alone (as some spreadsheets save):
  // the readers split at line feeds, so a table would be one header line
  // holding every row. A file named as a table, or one that reads as a
  // table once its line ends are line feeds, is left out.
  const size_t cr = rows.find('\r');
  if (rows.find('\n') == std::string_view::npos && cr != std::string_view::npos && cr + 1 < rows.size()) {
    if (csvName || tsvName) return {Kind(kKindCrLineEnds), 0};
    std::string fed(head);
    std::replace(fed.begin(), fed.end(), '\r', '\n');
    const Kind as = sniffShape(fed, path, protectedColumn).kind;
    return {Kind(as == kKindCsv || as == kKindTsv || as == kKindTableBelowText ? kKindCrLineEnds : kKindText), 0};
  }
  const size_t firstEnd = rows.find('\n');
  if (auto sep = separatorLine(rows.substr(0, firstEnd))) {
    const std::string_view below = firstEnd == std::string_view::npos ? std::string_view() : rows.substr(firstEnd + 1);
    return belowSeparatorLine(below, cut, *sep, csvName || tsvName, protectedColumn);
  }
  // A blank first line is no header: a file named as a table is not one
  // as it stands, and no other file reads as one (its rows would have no
  // names); but a table below it whose header names a protected column is
  // left out, as its values would pass as free text.
  if (!body.empty() && blankFirstLine(rows)) {
    if (csvName || tsvName) return {Kind(kKindUnsplitTable), 0};
    return {Kind(protectedTableBelow(pieces(rows, cut), protectedColumn) ? kKindTableBelowText : kKindText), 0};
  }
  char delim = 0;
  // Comma and tab first, as they always were read; then the separators
  // that spreadsheets save under other locales. Under another name than a
  // table's, only under a header of names: a line of code, a log or a
  // sentence holds a comma as often as a semicolon, every line alike.
  const bool tableName = csvName || tsvName;
  // Each separator's reading of the header and its rows, worked out once.
  const std::vector<std::string_view> lines = pieces(rows, cut);
  std::array<std::optional<HeaderRows>, 4> headers;
  const HeaderOf headerOf = [&](char d) -> const HeaderRows& {
    std::optional<HeaderRows>& h = headers[d == ',' ? 0 : d == '\t' ? 1 : d == ';' ? 2 : 3];
    if (!h) h = headerRows(lines, d, protectedColumn);
    return *h;
  };
  if (widest(rows, cut, {',', '\t'}, !tableName, headerOf, &delim) ||
      widest(rows, cut, {';', '|'}, true, headerOf, &delim)) {
    return delimited(delim);
  }
  // A header above rows that are not all whole is still a table: its
  // columns are what the rules reach, and a ragged row is one record lost,
  // not a file of plain lines.
  if (auto headed = headedTable(headerOf)) return delimited(*headed);
  // A file named as a table is one, however many columns it has.
  if (csvName || tsvName) {
    const char named = tsvName ? '\t' : ',';
    // An empty one holds nothing to read by columns, and no header to write.
    if (TrimSpace(rows).empty()) return {Kind(kKindText), 0};
    // Its rows of another width than the header are withheld, as in any table.
    auto sep = namedSeparator(rows, named);
    const bool trailing = sep && trailingSeparator(rows, cut, *sep);
    if (sep && (trailing || !cellsBelowOneName(rows, cut, *sep))) return delimited(*sep, trailing);
    return {Kind(kKindUnsplitTable), 0};
  }
  if (protectedTableBelow(lines, protectedColumn)) return {Kind(kKindTableBelowText), 0};
  return {Kind(kKindText), 0};
}

Sniffed sniffFile(int fd, std::string_view path, const ColumnNameFunc& protectedColumn) {
  std::string head(kSniffBytes + 1, '\0');
  size_t got = 0;
  while (got < head.size()) {
    ssize_t n = read(fd, head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a read error ends the reading; what was read is used
    got += static_cast<size_t>(n);
  }
  head.resize(got);
  if (head.size() >= 4 && head.compare(0, 4, "PAR1") == 0) {
    off_t end = lseek(fd, -4, SEEK_END);
    if (end < 4) return {Kind(kKindBinary), 0};
    char tail[4];
    size_t have = 0;
    while (have < sizeof tail) {
      ssize_t n = read(fd, tail + have, sizeof tail - have);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      have += static_cast<size_t>(n);
    }
    return {Kind(have == 4 && std::string_view(tail, 4) == "PAR1" ? kKindParquet : kKindBinary), 0};
  }
  return sniffShape(head, path, protectedColumn);
}

}  // namespace vemra::inventory::detail
