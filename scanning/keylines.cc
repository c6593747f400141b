// The shape of a private key's lines after its begin line.
#include <algorithm>
#include <string_view>

#include "scanning/internal.h"

namespace vemra::scanning {
namespace {

// The narrowest base64 word taken as a key's line on its own: key tools
// wrap at 64 (PEM), 70 (OpenSSH) or 76 columns, and a shorter word in a
// log line is a number, a name or a word of prose.
constexpr size_t kFullWord = 16;
// The narrowest shorter word taken after a body line: a last line holds at
// least one group of four.
constexpr size_t kShortWord = 4;

bool base64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}
bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool quote(char c) { return c == '"' || c == '\'' || c == '`'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool upper(char c) { return c >= 'A' && c <= 'Z'; }

// The base64 word `line` ends in, once the close of a string literal after
// it is set aside (detail::literalClose). Empty when the line ends in
// something else.
std::string_view lastWord(std::string_view line) {
  const size_t end = detail::literalClose(line);
  size_t from = end;
  for (int pad = 0; pad < 2 && from > 0 && line[from - 1] == '='; ++pad) --from;
  const size_t core = from;
  while (from > 0 && base64Char(line[from - 1])) --from;
  if (from == core) return {};
  return line.substr(from, end - from);
}

// Hex digits alone, in one letter case, "/" and "+" aside: a digest, a
// number, a date written with slashes or a divider of slashes, which a
// key's line of random base64 never is.
bool hexDigits(std::string_view w) {
  bool lo = true, up = true;
  for (char c : w) {
    if (c == '/' || c == '+') continue;
    lo = lo && (digit(c) || (c >= 'a' && c <= 'f'));
    up = up && (digit(c) || (c >= 'A' && c <= 'F'));
  }
  return lo || up;
}

// Letters alone, lower case, upper case or capitalised: a word of prose.
bool proseWord(std::string_view w) {
  for (char c : w) {
    if (!lower(c) && !upper(c)) return false;
  }
  bool rest_lower = true, all_upper = true;
  for (size_t i = 0; i < w.size(); ++i) {
    if (i > 0) rest_lower = rest_lower && lower(w[i]);
    all_upper = all_upper && upper(w[i]);
  }
  return rest_lower || all_upper;
}

bool otherMarker(std::string_view line) {
  return line.find("-----BEGIN ") != std::string_view::npos || line.find("-----END ") != std::string_view::npos;
}

bool header(std::string_view line) {
  return line.find("Proc-Type:") != std::string_view::npos || line.find("DEK-Info:") != std::string_view::npos;
}

}  // namespace

size_t detail::literalClose(std::string_view line) {
  size_t end = line.size();
  while (end > 0 && space(line[end - 1])) --end;
  size_t e = end;
  if (e > 0 && (line[e - 1] == ',' || line[e - 1] == ';' || line[e - 1] == '+' || line[e - 1] == ')')) {
    --e;
    while (e > 0 && space(line[e - 1])) --e;
  }
  // A "+" after a base64 word is its own, not a join: only a quote closes.
  if (e > 0 && quote(line[e - 1])) {
    end = e - 1;
    while (end >= 2 && line[end - 2] == '\\' && (line[end - 1] == 'n' || line[end - 1] == 'r')) end -= 2;
  }
  return end;
}

bool detail::opensKeyBlock(std::string_view rest) {
  rest = rest.substr(0, literalClose(rest));
  size_t n = rest.size();
  for (int pad = 0; pad < 2 && n > 0 && rest[n - 1] == '='; ++pad) --n;
  return std::all_of(rest.begin(), rest.begin() + static_cast<ptrdiff_t>(n), base64Char);
}

KeyLine NextKeyLine(KeyBlock& block, std::string_view line) {
  if (++block.lines > kKeyBlockReach) return KeyLine::kOver;
  size_t blank = 0;
  while (blank < line.size() && space(line[blank])) ++blank;
  if (blank == line.size()) return KeyLine::kBlank;
  if (otherMarker(line)) return KeyLine::kOver;
  if (header(line)) {
    block.short_ok = true;
    return KeyLine::kBody;
  }
  const std::string_view word = lastWord(line);
  // A patch's added line puts a "+" before the word it quotes.
  const std::string_view own = word.substr(std::min(word.find_first_not_of('+'), word.size()));
  if (word.size() >= kShortWord && !hexDigits(own) && !proseWord(own)) {
    if (word.size() >= kFullWord) {
      block.short_ok = true;
      return KeyLine::kBody;
    }
    if (block.short_ok) {
      block.short_ok = false;
      return KeyLine::kBody;
    }
  }
  return block.doubted ? KeyLine::kOver : KeyLine::kBetween;
}

}  // namespace vemra::scanning
