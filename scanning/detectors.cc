// The detector and segment tables, their validators and the cheap windows
// that decide where each row's pattern has to run at all.
#include <arpa/inet.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <phonenumbers/phonenumber.pb.h>
#include <phonenumbers/phonenumberutil.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>

#include "scanning/internal.h"
#include "scanning/regex.h"

namespace vemra::scanning::detail {

std::unique_ptr<const re2::RE2> compile(std::string_view pattern) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  // Room for the DFA of the larger patterns (counted repetitions), so that
  // dense input does not fall back to the slower NFA.
  options.set_max_mem(int64_t{32} << 20);
  auto re = std::make_unique<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) {
    std::fputs("scanning: a built-in pattern does not compile\n", stderr);
    std::abort();
  }
  return re;
}

namespace {

Patterns compilePatterns() {
  Patterns q;
  q.separator = compile(R"((?i)[ \t]*(?:\[at\]|\(at\)|\{at\})[ \t]*|[ \t]*(?:\[dot\]|\(dot\)|\{dot\})[ \t]*)");
  q.base64Run = compile(R"([A-Za-z0-9+/]{12,}={0,2})");
  q.hexRun = compile(R"((?:hex:|0x)[0-9a-fA-F]+)");
  q.percentRun = compile(R"((?:[A-Za-z0-9._~+/@:-]|%[0-9A-Fa-f]{2})+)");
  q.sshLine = compile(R"([ \t]*ssh[ \t]+[^\s@]+@)");
  q.ninoShape = compile(R"([A-CEGHJ-PR-TW-Z][A-CEGHJ-NPR-TW-Z][0-9]{6}[A-D])");
  return q;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool asciiWord(char c) { return isDigit(c) || isAlpha(c) || c == '_'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

bool allZero(std::string_view digits) {
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c == '0'; });
}

// ---------------------------------------------------------------------------
// Windows
// ---------------------------------------------------------------------------

// The literals of the windows.
constexpr std::string_view kCaseLiterals[] = {
    "AIza", "_live_", "_test_", "whsec_", "https://hooks.slack.com/", "SK", "SG.", "npm_",
    "pypi-AgEIcHlwaS5vcmc", "DefaultEndpointsProtocol=", "-----BEGIN ", "AKIA", "ASIA", "ghp_", "gho_", "ghu_",
    "ghs_", "ghr_", "github_pat_", "sk-", "xox", "eyJ", "://", "/home/", "/Users/", "C:\\Users\\",
    "C:\\\\Users\\\\",
};
constexpr std::string_view kFoldLiterals[] = {
    "pass", "secret", "api", "access", "authorization", "basic", "bearer", "notrain", "train", "confidential",
    "proprietary",
};

static_assert(std::size(kCaseLiterals) == kCaseLiteralCount && std::size(kFoldLiterals) == kFoldLiteralCount);

// A literal by its text; one that is in neither table does not compile.
consteval Literal literal(std::string_view text, bool folded) {
  if (folded) {
    for (size_t k = 0; k < std::size(kFoldLiterals); ++k) {
      if (kFoldLiterals[k] == text) return {true, static_cast<uint8_t>(k)};
    }
  } else {
    for (size_t k = 0; k < std::size(kCaseLiterals); ++k) {
      if (kCaseLiterals[k] == text) return {false, static_cast<uint8_t>(k)};
    }
  }
  throw "unknown literal";
}
consteval Literal caseLit(std::string_view text) { return literal(text, false); }
consteval Literal foldLit(std::string_view text) { return literal(text, true); }

using ByteSet = std::array<bool, 256>;

constexpr ByteSet byteSet(std::string_view chars, bool digits = false) {
  ByteSet s{};
  for (char c : chars) s[static_cast<unsigned char>(c)] = true;
  if (digits) {
    for (int c = '0'; c <= '9'; ++c) s[c] = true;
  }
  return s;
}

// Occurrences of literals: each opens [p - back, p + maxLen) (maxLen 0: to
// the end of the text, so that only the first occurrence counts). A row may
// use this only when each of its matches holds one of the literals at most
// `back` bytes after its start and is at most maxLen bytes long. Folded
// literals are matched in any ASCII letter case.
void literalWindows(ViewScan& scan, std::vector<Window>& out, std::initializer_list<Literal> literals, size_t back,
                    size_t maxLen) {
  size_t n = scan.text.size();
  if (maxLen == 0) {
    size_t first = std::string_view::npos;
    for (Literal lit : literals) {
      const std::vector<uint32_t>& at = scan.occurrences(lit);
      if (!at.empty()) first = std::min<size_t>(first, at.front());
    }
    if (first != std::string_view::npos) out.push_back({first > back ? first - back : 0, n});
    return;
  }
  size_t before = out.size();
  for (Literal lit : literals) {
    for (uint32_t p : scan.occurrences(lit)) out.push_back({p > back ? p - back : 0, std::min<size_t>(n, p + maxLen)});
  }
  // Overlapping windows are joined, so that no match is seen twice.
  std::sort(out.begin() + static_cast<std::ptrdiff_t>(before), out.end(),
            [](const Window& a, const Window& b) { return a.start < b.start; });
  size_t w = before;
  for (size_t r = before; r < out.size(); ++r) {
    if (w > before && out[r].start < out[w - 1].end) {
      out[w - 1].end = std::max(out[w - 1].end, out[r].end);
    } else {
      out[w++] = out[r];
    }
  }
  out.resize(w);
}

constexpr ByteSet kPhoneChars = byteSet(" .()+-", true);

// What every match of a number row is known to have, which rules out a
// window of bare digits without running the pattern (hex digests and ids
// are full of those, next to letters).
enum class NumberMatch : uint8_t {
  kAny,
  // A byte that is not a digit: a separator or a sign.
  kHoldsSeparator,
  // A digit first and last, each at a word boundary ("\b" on both sides):
  // in bare digits that is only the whole window, between two bytes that
  // are not word bytes.
  kWordBounded,
};

// Whether a window of `digits` digits over t[s, e) may hold a match of a row
// whose matches have `shape`.
bool mayHoldNumber(std::string_view t, size_t s, size_t e, size_t digits, NumberMatch shape) {
  if (digits != e - s) return true;
  switch (shape) {
    case NumberMatch::kAny:
      return true;
    case NumberMatch::kHoldsSeparator:
      return false;
    case NumberMatch::kWordBounded:
      return (s == 0 || !asciiWord(t[s - 1])) && (e == t.size() || !asciiWord(t[e]));
  }
  return true;
}

// Runs of `alphabet` inside the number runs that hold at least minDigits
// digits and minDots dots, and may hold a match of `shape`: every match of
// a row whose bytes all lie in the alphabet lies inside one such run.
void numberWindows(ViewScan& scan, std::vector<Window>& out, const ByteSet& alphabet, size_t minDigits,
                   size_t minDots, NumberMatch shape) {
  std::string_view t = scan.text;
  if (&alphabet == &kPhoneChars) {
    // The number runs' own alphabet: each run is one, counted already.
    for (const ViewScan::NumberRun& run : scan.numbers()) {
      if (run.digits >= minDigits && run.dots >= minDots && mayHoldNumber(t, run.start, run.end, run.digits, shape)) {
        out.push_back({run.start, run.end});
      }
    }
    return;
  }
  for (const ViewScan::NumberRun& run : scan.numbers()) {
    if (run.digits < minDigits) continue;
    size_t i = run.start;
    while (i < run.end) {
      while (i < run.end && !alphabet[static_cast<unsigned char>(t[i])]) ++i;
      size_t s = i;
      size_t digits = 0;
      size_t dots = 0;
      for (; i < run.end && alphabet[static_cast<unsigned char>(t[i])]; ++i) {
        digits += isDigit(t[i]) ? 1 : 0;
        dots += t[i] == '.' ? 1 : 0;
      }
      if (i > s && digits >= minDigits && dots >= minDots && mayHoldNumber(t, s, i, digits, shape)) {
        out.push_back({s, i});
      }
    }
  }
}

// Maximal runs of `alphabet` that hold `key` at least `minKeys` times.
void keyedRuns(std::string_view t, std::vector<Window>& out, const ByteSet& alphabet, char key, size_t minKeys) {
  size_t from = 0;
  while (from < t.size()) {
    const void* p = std::memchr(t.data() + from, key, t.size() - from);
    if (p == nullptr) return;
    size_t k = static_cast<size_t>(static_cast<const char*>(p) - t.data());
    size_t s = k;
    while (s > from && alphabet[static_cast<unsigned char>(t[s - 1])]) --s;
    size_t e = k + 1;
    size_t keys = 1;
    while (e < t.size() && alphabet[static_cast<unsigned char>(t[e])]) {
      keys += t[e] == key ? 1 : 0;
      ++e;
    }
    if (keys >= minKeys) out.push_back({s, e});
    from = e;
  }
}

// Candidate starts from ViewScan::lettersThenDigits: each opens [p, p + maxLen).
// The rows that take these windows open with "\b" before the letters, so a
// start right after a word byte is passed by: none of their matches begins
// there.
void pairWindows(ViewScan& scan, std::vector<Window>& out, size_t maxLen, bool (*accept)(std::string_view t, size_t p)) {
  std::string_view t = scan.text;
  for (size_t p : scan.lettersThenDigits()) {
    if ((p > 0 && asciiWord(t[p - 1])) || !accept(t, p)) continue;
    size_t e = std::min(t.size(), p + maxLen);
    if (!out.empty() && p < out.back().end) {
      out.back().end = std::max(out.back().end, e);
    } else {
      out.push_back({p, e});
    }
  }
}

constexpr ByteSet kCardChars = byteSet(" -", true);
constexpr ByteSet kSsnChars = byteSet("-", true);
constexpr ByteSet kDigitChars = byteSet("", true);
constexpr ByteSet kSpacedDigitChars = byteSet(" ", true);
constexpr ByteSet kDottedChars = byteSet(".", true);
constexpr ByteSet kColonChars = byteSet("abcdefABCDEF:", true);
constexpr ByteSet kEmailChars =
    byteSet(".!#$%&'*+/=?^_`{|}~-@abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ", true);

constexpr std::array<std::pair<std::string_view, int>, 13> kIbanLengths = {{
    {"AT", 20}, {"BE", 16}, {"DE", 22}, {"ES", 24}, {"FI", 18}, {"FR", 27}, {"GB", 22},
    {"GR", 27}, {"IE", 22}, {"IT", 27}, {"LU", 20}, {"NL", 18}, {"PT", 25},
}};

int ibanLength(char a, char b) {
  for (const auto& [code, len] : kIbanLengths) {
    if (code[0] == a && code[1] == b) return len;
  }
  return 0;
}

// Whether a national insurance number may start at p: after the two
// letters there, three pairs of digits and a letter A to D, each after an
// optional space. Every match of the row has this shape, and no two of its
// matches overlap, so the windows of the other starts find the same.
bool ninoShapeAt(std::string_view t, size_t p) {
  size_t i = p + 2;
  for (int pair = 0; pair < 3; ++pair) {
    if (i < t.size() && t[i] == ' ') ++i;
    if (i + 1 >= t.size() || !isDigit(t[i]) || !isDigit(t[i + 1])) return false;
    i += 2;
  }
  if (i < t.size() && t[i] == ' ') ++i;
  return i < t.size() && upper(t[i]) >= 'A' && upper(t[i]) <= 'D';
}

// A credential assignment needs its key word followed, after the rest of
// the word, an optional quote and white space, by "=" or ":" (which also
// open ":=" and "=>": the value after them goes with the key word).
bool assignmentFollows(std::string_view t, size_t p) {
  size_t i = p;
  while (i < t.size() && (isAlpha(t[i]) || t[i] == '_' || t[i] == '-')) ++i;
  if (i < t.size() && (t[i] == '"' || t[i] == '\'')) ++i;
  while (i < t.size() && isSpace(t[i])) ++i;
  return i < t.size() && (t[i] == '=' || t[i] == ':');
}

constexpr Literal kAssignmentWords[] = {foldLit("pass"), foldLit("secret"), foldLit("api"), foldLit("access"),
                                        foldLit("authorization")};

constexpr uint64_t assignmentLiterals() {
  uint64_t m = 0;
  for (Literal lit : kAssignmentWords) m |= lit.bit();
  return m;
}

void assignmentWindows(ViewScan& scan, std::vector<Window>& out) {
  size_t first = std::string_view::npos;
  for (Literal lit : kAssignmentWords) {
    for (uint32_t p : scan.occurrences(lit)) {
      if (p >= first) break;
      if (assignmentFollows(scan.text, p)) {
        first = p;
        break;
      }
    }
  }
  // "client_secret": the key word may begin up to seven bytes before "secret".
  if (first != std::string_view::npos) out.push_back({first > 7 ? first - 7 : 0, scan.text.size()});
}

// A row whose windows open at its literals (see literalWindows); the
// literals are named once, for the windows and for what they need.
template <size_t Back, size_t MaxLen, Literal... Lits>
void literalRowWindows(ViewScan& scan, std::vector<Window>& out) {
  literalWindows(scan, out, {Lits...}, Back, MaxLen);
}
template <size_t Back, size_t MaxLen, Literal... Lits>
constexpr RowWindows atLiterals() {
  return {literalRowWindows<Back, MaxLen, Lits...>, (Lits.bit() | ...), 0};
}

// A row whose windows lie in the number runs (see numberWindows).
template <const ByteSet* Alphabet, size_t MinDigits, size_t MinDots, NumberMatch Shape>
void numberRowWindows(ViewScan& scan, std::vector<Window>& out) {
  numberWindows(scan, out, *Alphabet, MinDigits, MinDots, Shape);
}
template <const ByteSet* Alphabet, size_t MinDigits, size_t MinDots = 0, NumberMatch Shape = NumberMatch::kAny>
constexpr RowWindows inNumbers() {
  static_assert(MinDigits > 0);
  return {numberRowWindows<Alphabet, MinDigits, MinDots, Shape>, 0, MinDigits, MinDots};
}

// ---------------------------------------------------------------------------
// Length validators of the vendor rows
// ---------------------------------------------------------------------------

bool length39(std::string_view m) { return m.size() == 39; }
bool length8To107(std::string_view m) { return m.size() >= 8 && m.size() <= 107; }
bool length34(std::string_view m) { return m.size() == 34; }
bool length69(std::string_view m) { return m.size() == 69; }
bool length40(std::string_view m) { return m.size() == 40; }

bool parseDotted(std::string_view s) {
  int fields = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    int value = 0;
    while (i < s.size() && isDigit(s[i]) && i - start < 4) value = value * 10 + (s[i++] - '0');
    size_t len = i - start;
    if (len == 0 || len > 3 || value > 255 || (len > 1 && s[start] == '0')) return false;
    ++fields;
    if (i == s.size()) break;
    if (s[i] != '.' || fields == 4) return false;
    ++i;
  }
  return fields == 4;
}

bool lineIsSshCommand(std::string_view text, size_t at) {
  // Find where the line would begin if it were "[ \t]*ssh[ \t]+user@", looking
  // back no further than that form allows; then let the pattern decide.
  size_t k = at;
  while (k > 0 && !isSpace(text[k - 1]) && text[k - 1] != '@') --k;
  if (k == at || k == 0 || text[k - 1] == '@') return false;
  size_t m = k;
  while (m > 0 && (text[m - 1] == ' ' || text[m - 1] == '\t')) --m;
  if (m == k || m < 3) return false;
  size_t q = m - 3;
  while (q > 0 && (text[q - 1] == ' ' || text[q - 1] == '\t')) --q;
  if (q > 0 && text[q - 1] != '\r' && text[q - 1] != '\n') return false;
  return re2::RE2::FullMatch(re2::StringPiece(text.data() + q, at + 1 - q), *patterns().sshLine);
}

}  // namespace

// ---------------------------------------------------------------------------
// ViewScan
// ---------------------------------------------------------------------------

namespace {

// The literals, found for all rows in one pass: a byte pair filter (8 KiB,
// stays in cache) and, for pairs that pass, a mask of the literals that
// begin with them.
constexpr std::array<unsigned char, 256> kFold = [] {
  std::array<unsigned char, 256> f{};
  for (int c = 0; c < 256; ++c) f[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return f;
}();

struct LiteralSet {
  std::array<uint64_t, 1024> pairs{};  // one bit per byte pair
  std::vector<uint32_t> masks;         // per byte pair: the literals starting with it

  explicit LiteralSet(std::span<const std::string_view> literals) : masks(65536, 0) {
    for (size_t k = 0; k < literals.size(); ++k) {
      uint16_t pair = static_cast<uint16_t>(static_cast<unsigned char>(literals[k][0]) |
                                            (static_cast<unsigned char>(literals[k][1]) << 8));
      pairs[pair >> 6] |= uint64_t{1} << (pair & 63);
      masks[pair] |= uint32_t{1} << k;
    }
  }
  bool has(uint16_t pair) const { return (pairs[pair >> 6] >> (pair & 63)) & 1; }
};

const LiteralSet& caseSet() {
  static const LiteralSet s{kCaseLiterals};
  return s;
}
const LiteralSet& foldSet() {
  static const LiteralSet s{kFoldLiterals};
  return s;
}

// The byte pairs, as they stand in the text, that begin a literal of either
// table (a folded literal in any letter case): most pairs begin none, and
// one bit test passes them by.
const std::array<uint64_t, 1024>& anyPairs() {
  static const std::array<uint64_t, 1024> bits = [] {
    std::array<uint64_t, 1024> b{};
    const LiteralSet& cs = caseSet();
    const LiteralSet& fs = foldSet();
    for (uint32_t q = 0; q < 65536; ++q) {
      uint16_t pair = static_cast<uint16_t>(q);
      uint16_t folded2 = static_cast<uint16_t>(kFold[q & 0xff] | (kFold[q >> 8] << 8));
      if (cs.has(pair) || fs.has(folded2)) b[q >> 6] |= uint64_t{1} << (q & 63);
    }
    return b;
  }();
  return bits;
}

constexpr std::array<uint8_t, 256> kByteClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    bool allowed = c == '\t' || c == '\n' || c == '\r' || (c >= 32 && c <= 126);
    if (!allowed) t[c] |= kClassOther;
    if (kPhoneChars[c]) t[c] |= kClassPhone;
  }
  for (int c = '0'; c <= '9'; ++c) t[c] |= kClassDigit;
  t['@'] |= kClassAt;
  t[':'] |= kClassColon;
  t['%'] |= kClassPercent;
  t[']'] |= kClassClose;
  t[')'] |= kClassClose;
  t['}'] |= kClassClose;
  t['x'] |= kClassHexX;
  return t;
}();

// A cheaper filter of the same pairs: every byte that begins a pair of
// anyPairs has a group, and a pair (x, y) passes when y goes on a pair of
// x's group. One AND of two look-ups passes most pairs by (no pair of
// anyPairs fails it); those that pass are checked exactly by literalsAt.
// The look-up of the first byte also gives its class (kByteClass).
struct PairFilter {
  std::array<uint64_t, 256> first{};   // kByteClass, and the group's bit above bit 8
  std::array<uint64_t, 256> second{};  // the groups of the pairs that this byte ends
};

const PairFilter& pairFilter() {
  static const PairFilter f = [] {
    PairFilter pf;
    for (int c = 0; c < 256; ++c) pf.first[c] = kByteClass[c];
    const std::array<uint64_t, 1024>& any = anyPairs();
    std::array<int, 256> group;
    group.fill(-1);
    int groups = 0;
    for (uint32_t q = 0; q < 65536; ++q) {
      if (((any[q >> 6] >> (q & 63)) & 1) == 0) continue;
      unsigned x = q & 0xff;
      unsigned y = q >> 8;
      if (group[x] < 0) {
        if (groups == 56) {
          std::fputs("scanning: more literal groups than the pair filter holds\n", stderr);
          std::abort();
        }
        group[x] = groups++;
      }
      uint64_t bit = uint64_t{1} << (8 + group[x]);
      pf.first[x] |= bit;
      pf.second[y] |= bit;
    }
    return pf;
  }();
  return f;
}

// The literals of one set that begin at p[i] (of n bytes), each byte
// compared through `fold` (the identity for the case-exact set).
template <size_t N, class Fold>
void setLiteralsAt(ViewScan& scan, const LiteralSet& set, const std::string_view (&literals)[N],
                   std::array<std::vector<uint32_t>, N>& hits, unsigned maskShift, Fold fold,
                   const unsigned char* p, size_t i, size_t n) {
  uint16_t pair = static_cast<uint16_t>(fold(p[i]) | (fold(p[i + 1]) << 8));
  if (!set.has(pair)) return;
  for (uint32_t m = set.masks[pair]; m != 0; m &= m - 1) {
    size_t k = static_cast<size_t>(__builtin_ctz(m));
    std::string_view l = literals[k];
    if (i + l.size() > n) continue;
    // The first two bytes are known; literals are short.
    size_t j = 2;
    while (j < l.size() && fold(p[i + j]) == static_cast<unsigned char>(l[j])) ++j;
    if (j == l.size()) {
      hits[k].push_back(static_cast<uint32_t>(i));
      scan.literalMask |= uint64_t{1} << (maskShift + k);
    }
  }
}

// The literals that begin at p[i] (of n bytes): none, unless the pair there
// is one of anyPairs.
void literalsAt(ViewScan& scan, const unsigned char* p, size_t i, size_t n) {
  setLiteralsAt(scan, caseSet(), kCaseLiterals, scan.caseHits, 0, [](unsigned char c) { return c; }, p, i, n);
  setLiteralsAt(scan, foldSet(), kFoldLiterals, scan.foldHits, kCaseLiteralCount,
                [](unsigned char c) { return kFold[c]; }, p, i, n);
}

}  // namespace

void ViewScan::reset(std::string_view t) {
  text = t;
  // Only the literals that occurred left positions behind.
  for (uint64_t m = literalMask; m != 0; m &= m - 1) {
    size_t k = static_cast<size_t>(__builtin_ctzll(m));
    if (k < kCaseLiteralCount) {
      caseHits[k].clear();
    } else {
      foldHits[k - kCaseLiteralCount].clear();
    }
  }
  scanned = false;
  classSet = 0;
  literalMask = 0;
  mostDigits = 0;
  mostDots = 0;
  numberRuns.clear();
  letterPairs.clear();
}

// One pass over the view for every prefilter: each byte's class, the
// literals that begin at it (the pair filter first: few pairs pass), and at
// each digit the walk over its number run, which finds the letter pairs on
// the way (every two digits in a row lie inside one number run). A run is
// a maximal run of [0-9 .()+-] around a digit; the walk ends on the first
// byte outside it, which the pass then takes as any other.
void scanTextBytewise(ViewScan& scan) {
  scan.scanned = true;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(scan.text.data());
  const size_t n = scan.text.size();
  const PairFilter& pairs = pairFilter();
  // Literals have two bytes or more: none begins at the last byte.
  auto literalCheck = [&](size_t i, uint64_t c) {
    if (i + 1 < n && (c & pairs.second[p[i + 1]]) != 0) literalsAt(scan, p, i, n);
  };
  auto alpha = [&](size_t k) { return isAlpha(static_cast<char>(p[k])); };
  uint64_t seen = 0;
  size_t i = 0;
  while (i < n) {
    uint64_t c = pairs.first[p[i]];
    seen |= c;
    literalCheck(i, c);
    if ((c & kClassDigit) == 0) {
      ++i;
      continue;
    }
    size_t s = i;
    while (s > 0 && (kByteClass[p[s - 1]] & kClassPhone) != 0) --s;
    size_t digits = 0;
    size_t dots = 0;
    // p[i] is a digit, its class and literals taken above.
    while (true) {
      if ((c & kClassDigit) == 0) {
        dots += p[i] == '.' ? 1 : 0;
      } else {
        ++digits;
        // Two letters, an optional space, then this digit and the next.
        // Positions only grow from one digit to the next, so the pairs
        // come out sorted and without repeats.
        if (i >= 2 && i + 1 < n && (kByteClass[p[i + 1]] & kClassDigit) != 0) {
          if (i >= 3 && p[i - 1] == ' ' && alpha(i - 3) && alpha(i - 2)) scan.letterPairs.push_back(i - 3);
          if (alpha(i - 2) && alpha(i - 1)) scan.letterPairs.push_back(i - 2);
        }
      }
      if (++i == n) break;
      c = pairs.first[p[i]];
      if ((c & kClassPhone) == 0) break;
      seen |= c;
      literalCheck(i, c);
    }
    if (digits >= 4) {
      scan.numberRuns.push_back({s, i, digits, dots});
      scan.mostDigits = std::max(scan.mostDigits, digits);
      scan.mostDots = std::max(scan.mostDots, dots);
    }
  }
  scan.classSet = static_cast<uint8_t>(seen);
}

#if defined(__x86_64__)

namespace {

// The byte pass's tables for the wide pass, one byte an entry for the 128
// ASCII bytes: the class, and the pair filter's groups folded into sixteen
// bits, group g on bit g % 16, in two tables of eight. A pair that passes
// the pair filter passes the folded one; those that pass the folded one are
// tested exactly. Every byte above 127 has the class kClassOther and begins
// and ends no pair, which `usable` checks.
struct WideTables {
  alignas(64) std::array<uint8_t, 128> classes{};
  alignas(64) std::array<std::array<uint8_t, 128>, 2> begins{};
  alignas(64) std::array<std::array<uint8_t, 128>, 2> ends{};
  bool usable = true;
};

// Groups g with g % 16 in [8 * half, 8 * half + 8), as eight bits.
uint8_t foldGroups(uint64_t groups, unsigned half) {
  uint8_t out = 0;
  for (unsigned g = 0; g < 56; ++g) {
    if (((groups >> (8 + g)) & 1) != 0 && (g % 16) / 8 == half) out |= static_cast<uint8_t>(1u << (g % 8));
  }
  return out;
}

const WideTables& wideTables() {
  static const WideTables t = [] {
    WideTables w;
    const PairFilter& pairs = pairFilter();
    for (int c = 0; c < 256; ++c) {
      if (c >= 128) {
        if (pairs.first[c] != kClassOther || pairs.second[c] != 0) w.usable = false;
        continue;
      }
      w.classes[c] = kByteClass[c];
      for (unsigned half = 0; half < 2; ++half) {
        w.begins[half][c] = foldGroups(pairs.first[c], half);
        w.ends[half][c] = foldGroups(pairs.second[c], half);
      }
    }
    return w;
  }();
  return t;
}

// The bits below bit k of a 64-bit mask (all of them from k = 64 on).
uint64_t bitsBelow(size_t k) { return k >= 64 ? ~uint64_t{0} : (uint64_t{1} << k) - 1; }

// The wide pass: 64 bytes at a time, each prefilter from masks of the
// block's bytes. The classes are gathered whole; the literals are tested
// exactly where the folded pair filter lets a pair through; the letter
// pairs come from the masks of digits, letters and spaces; and each number
// run is found from the first digit in it, its ends and counts from the
// masks (a byte at a time only where it reaches past the block).
__attribute__((target("avx512f,avx512bw,avx512vbmi,bmi,popcnt,lzcnt")))
void scanTextWideAt(ViewScan& scan, const WideTables& w) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(scan.text.data());
  const size_t n = scan.text.size();
  const PairFilter& pairs = pairFilter();
  // Each table of 128 bytes as two registers, for vpermi2b.
  const __m512i classLo = _mm512_load_si512(w.classes.data());
  const __m512i classHi = _mm512_load_si512(w.classes.data() + 64);
  const __m512i beginLo[2] = {_mm512_load_si512(w.begins[0].data()), _mm512_load_si512(w.begins[1].data())};
  const __m512i beginHi[2] = {_mm512_load_si512(w.begins[0].data() + 64), _mm512_load_si512(w.begins[1].data() + 64)};
  const __m512i endLo[2] = {_mm512_load_si512(w.ends[0].data()), _mm512_load_si512(w.ends[1].data())};
  const __m512i endHi[2] = {_mm512_load_si512(w.ends[0].data() + 64), _mm512_load_si512(w.ends[1].data() + 64)};
  const __m512i other = _mm512_set1_epi8(static_cast<char>(kClassOther));
  const __m512i digitClass = _mm512_set1_epi8(static_cast<char>(kClassDigit));
  const __m512i phoneClass = _mm512_set1_epi8(static_cast<char>(kClassPhone));
  auto isPhone = [](unsigned char c) { return (kByteClass[c] & kClassPhone) != 0; };
  __m512i seen = _mm512_setzero_si512();
  uint64_t lastLetters = 0;  // the letters and spaces of the block before
  uint64_t lastSpaces = 0;
  size_t next = 0;  // digits before it lie in runs taken already
  for (size_t b = 0; b < n; b += 64) {
    const uint64_t valid = bitsBelow(n - b);
    const uint64_t validNext = bitsBelow(n - b - 1);  // p[b + j + 1] inside the text
    const __m512i x = _mm512_maskz_loadu_epi8(valid, p + b);
    const __m512i y = _mm512_maskz_loadu_epi8(validNext, p + b + 1);
    const uint64_t xAscii = ~_mm512_movepi8_mask(x);
    const uint64_t yAscii = ~_mm512_movepi8_mask(y);
    const __m512i cls = _mm512_mask_blend_epi8(xAscii, other, _mm512_permutex2var_epi8(classLo, x, classHi));
    seen = _mm512_or_si512(seen, _mm512_maskz_mov_epi8(valid, cls));

    uint64_t pairsMayBegin = 0;
    for (int half = 0; half < 2; ++half) {
      const __m512i b8 = _mm512_maskz_permutex2var_epi8(xAscii & valid, beginLo[half], x, beginHi[half]);
      const __m512i e8 = _mm512_maskz_permutex2var_epi8(yAscii & validNext, endLo[half], y, endHi[half]);
      pairsMayBegin |= _mm512_test_epi8_mask(b8, e8);
    }
    for (uint64_t m = pairsMayBegin; m != 0; m &= m - 1) {
      const size_t i = b + static_cast<size_t>(__builtin_ctzll(m));
      if ((pairs.first[p[i]] & pairs.second[p[i + 1]]) != 0) literalsAt(scan, p, i, n);
    }

    const uint64_t digits = _mm512_test_epi8_mask(cls, digitClass) & valid;
    const uint64_t letters =
        _mm512_cmp_epu8_mask(_mm512_sub_epi8(_mm512_or_si512(x, _mm512_set1_epi8(0x20)), _mm512_set1_epi8('a')),
                             _mm512_set1_epi8(26), _MM_CMPINT_LT) & valid;
    const uint64_t spaces = _mm512_cmpeq_epi8_mask(x, _mm512_set1_epi8(' ')) & valid;
    // Two letters, an optional space, then a digit and the next; each digit
    // gives its spaced pair before its close one, so the positions come out
    // sorted and without repeats, as a byte at a time.
    const bool nextIsDigit = b + 64 < n && p[b + 64] >= '0' && p[b + 64] <= '9';
    const uint64_t twoDigits = digits & ((digits >> 1) | (uint64_t{nextIsDigit} << 63));
    if (twoDigits != 0) {
      const uint64_t letter1 = (letters << 1) | (lastLetters >> 63);
      const uint64_t letter2 = (letters << 2) | (lastLetters >> 62);
      const uint64_t letter3 = (letters << 3) | (lastLetters >> 61);
      const uint64_t space1 = (spaces << 1) | (lastSpaces >> 63);
      const uint64_t spaced = twoDigits & space1 & letter2 & letter3;
      const uint64_t close = twoDigits & letter1 & letter2;
      for (uint64_t m = spaced | close; m != 0; m &= m - 1) {
        const size_t j = static_cast<size_t>(__builtin_ctzll(m));
        if ((spaced >> j) & 1) scan.letterPairs.push_back(b + j - 3);
        if ((close >> j) & 1) scan.letterPairs.push_back(b + j - 2);
      }
    }
    lastLetters = letters;
    lastSpaces = spaces;

    const uint64_t phone = _mm512_test_epi8_mask(cls, phoneClass) & valid;
    const uint64_t dots = _mm512_cmpeq_epi8_mask(x, _mm512_set1_epi8('.')) & valid;
    // A run of four digits or more has four bytes or more: the digits of
    // shorter runs (most in hex text) are passed by. A run that goes on
    // past the block is kept whole; one that came into it from the block
    // before was taken there, or has all its digits here.
    const uint64_t four = phone & (phone >> 1) & (phone >> 2) & (phone >> 3);
    uint64_t mayCount = four | (four << 1) | (four << 2) | (four << 3);
    if (n - b > 64 && (phone >> 63) != 0) {
      mayCount |= ~phone == 0 ? ~uint64_t{0} : ~bitsBelow(64 - static_cast<size_t>(__builtin_clzll(~phone)));
    }
    for (uint64_t open = digits & mayCount & ~bitsBelow(next > b ? next - b : 0); open != 0;) {
      const size_t j = static_cast<size_t>(__builtin_ctzll(open));
      // The run's start: behind the last byte outside it in the block, or
      // before the block. No digit lies before j in the run, and the dots
      // there are not counted, as a byte at a time.
      const uint64_t outsideBelow = ~phone & bitsBelow(j);
      size_t s = b;
      if (outsideBelow != 0) {
        s = b + 64 - static_cast<size_t>(__builtin_clzll(outsideBelow));
      } else {
        while (s > 0 && isPhone(p[s - 1])) --s;
      }
      // Its end: the first byte outside it after j (the bytes past the
      // text are outside), or past the block and on a byte at a time.
      const uint64_t outsideAbove = ~phone & ~bitsBelow(j + 1);
      size_t e = outsideAbove != 0 ? b + static_cast<size_t>(__builtin_ctzll(outsideAbove)) : b + 64;
      const uint64_t run = bitsBelow(e - b) & ~bitsBelow(j);
      size_t runDigits = static_cast<size_t>(__builtin_popcountll(digits & run));
      size_t runDots = static_cast<size_t>(__builtin_popcountll(dots & run));
      for (; outsideAbove == 0 && e < n && isPhone(p[e]); ++e) {
        runDigits += p[e] >= '0' && p[e] <= '9' ? 1 : 0;
        runDots += p[e] == '.' ? 1 : 0;
      }
      if (runDigits >= 4) {
        scan.numberRuns.push_back({s, e, runDigits, runDots});
        scan.mostDigits = std::max(scan.mostDigits, runDigits);
        scan.mostDots = std::max(scan.mostDots, runDots);
      }
      next = e;
      open &= ~bitsBelow(e - b);
    }
  }
  alignas(64) std::array<uint64_t, 8> lanes;
  _mm512_store_si512(lanes.data(), seen);
  uint64_t any = 0;
  for (uint64_t lane : lanes) any |= lane;
  for (int shift = 32; shift >= 8; shift /= 2) any |= any >> shift;
  scan.classSet = static_cast<uint8_t>(any);
}

bool wideScanWorks() {
  static const bool works = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                            __builtin_cpu_supports("avx512vbmi") && wideTables().usable;
  return works;
}

}  // namespace

bool scanTextWide(ViewScan& scan) {
  if (!wideScanWorks()) return false;
  scan.scanned = true;
  scanTextWideAt(scan, wideTables());
  return true;
}

#else

bool scanTextWide(ViewScan&) { return false; }

#endif  // __x86_64__

// Where the wide pass begins to pay (measured on the packer's texts).
constexpr size_t kWideScanFrom = 32;

void ViewScan::scanText() {
  // The wide pass costs more to start: a short text goes a byte at a time.
  if (text.size() < kWideScanFrom || !scanTextWide(*this)) scanTextBytewise(*this);
}

// ---------------------------------------------------------------------------
// Validators
// ---------------------------------------------------------------------------

std::optional<std::string> decimalDigits(std::string_view text) {
  std::string digits;
  digits.reserve(text.size());
  for (char c : text) {
    if (isDigit(c)) {
      digits.push_back(c);
    } else if (c != ' ' && c != '-') {
      return std::nullopt;
    }
  }
  return digits;
}

bool basicAuth(std::string_view match) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < match.size()) {
    while (i < match.size() && isSpace(match[i])) ++i;
    size_t s = i;
    while (i < match.size() && !isSpace(match[i])) ++i;
    if (i > s) fields.push_back(match.substr(s, i - s));
  }
  if (fields.size() != 2) return false;
  std::optional<std::string> decoded = decodeBase64(fields[1], true);
  bool ok = decoded && decoded->find(':') != std::string::npos;
  if (decoded) Cleanse(decoded->data(), decoded->size());
  return ok;
}

bool validPhone(std::string_view match) {
  using i18n::phonenumbers::PhoneNumber;
  using i18n::phonenumbers::PhoneNumberUtil;
  const PhoneNumberUtil* util = PhoneNumberUtil::GetInstance();
  PhoneNumber number;
  if (util->Parse(std::string(match), "US", &number) != PhoneNumberUtil::NO_PARSING_ERROR) return false;
  // Every valid number has a possible length; the length test is far cheaper.
  return util->IsPossibleNumber(number) && util->IsValidNumber(number);
}

bool luhn(std::string_view match) {
  std::optional<std::string> digits = decimalDigits(match);
  if (!digits || digits->size() < 9 || allZero(*digits)) return false;
  int sum = 0;
  bool twice = false;
  for (auto it = digits->rbegin(); it != digits->rend(); ++it) {
    int d = *it - '0';
    if (twice) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
    twice = !twice;
  }
  return sum % 10 == 0;
}

bool validSSN(std::string_view m) {
  if (m.size() != 11 || m[3] != '-' || m[6] != '-') return false;
  for (size_t i = 0; i < m.size(); ++i) {
    if (i != 3 && i != 6 && !isDigit(m[i])) return false;
  }
  std::string_view area = m.substr(0, 3);
  return area != "000" && area != "666" && m[0] != '9' && m.substr(4, 2) != "00" && m.substr(7, 4) != "0000";
}

bool iban(std::string_view match) {
  std::string s;
  for (char c : match) {
    if (c != ' ') s.push_back(upper(c));
  }
  if (s.size() < 4 || static_cast<int>(s.size()) != ibanLength(s[0], s[1])) return false;
  std::rotate(s.begin(), s.begin() + 4, s.end());
  int rem = 0;
  for (char c : s) {
    if (isDigit(c)) {
      rem = (rem * 10 + (c - '0')) % 97;
    } else if (c >= 'A' && c <= 'Z') {
      int v = c - 'A' + 10;
      rem = (rem * 100 + v) % 97;
    } else {
      return false;
    }
  }
  return rem == 1;
}

bool validABA(std::string_view match) {
  std::optional<std::string> d = decimalDigits(match);
  if (!d || d->size() != 9 || allZero(*d)) return false;
  int prefix = ((*d)[0] - '0') * 10 + ((*d)[1] - '0');
  bool prefixOk = prefix <= 12 || (prefix >= 21 && prefix <= 32) || (prefix >= 61 && prefix <= 72) || prefix == 80;
  if (!prefixOk) return false;
  static constexpr int kWeights[9] = {3, 7, 1, 3, 7, 1, 3, 7, 1};
  int sum = 0;
  for (int i = 0; i < 9; ++i) sum += kWeights[i] * ((*d)[i] - '0');
  return sum % 10 == 0;
}

bool validNINO(std::string_view match) {
  std::string s;
  for (char c : match) {
    if (c != ' ') s.push_back(upper(c));
  }
  if (!re2::RE2::FullMatch(s, *patterns().ninoShape)) return false;
  std::string_view prefix(s.data(), 2);
  for (std::string_view bad : {"BG", "GB", "KN", "NK", "NT", "TN", "ZZ"}) {
    if (prefix == bad) return false;
  }
  return true;
}

bool validNHS(std::string_view match) {
  std::optional<std::string> d = decimalDigits(match);
  if (!d || d->size() != 10 || allZero(*d)) return false;
  int sum = 0;
  for (int i = 0; i < 9; ++i) sum += (10 - i) * ((*d)[i] - '0');
  int check = 11 - sum % 11;
  if (check == 11) check = 0;
  return check != 10 && check == (*d)[9] - '0';
}

bool validAadhaar(std::string_view match) {
  static constexpr uint8_t kD[10][10] = {
      {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 3, 4, 0, 6, 7, 8, 9, 5}, {2, 3, 4, 0, 1, 7, 8, 9, 5, 6},
      {3, 4, 0, 1, 2, 8, 9, 5, 6, 7}, {4, 0, 1, 2, 3, 9, 5, 6, 7, 8}, {5, 9, 8, 7, 6, 0, 4, 3, 2, 1},
      {6, 5, 9, 8, 7, 1, 0, 4, 3, 2}, {7, 6, 5, 9, 8, 2, 1, 0, 4, 3}, {8, 7, 6, 5, 9, 3, 2, 1, 0, 4},
      {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}};
  static constexpr uint8_t kP[8][10] = {
      {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 5, 7, 6, 2, 8, 3, 0, 9, 4}, {5, 8, 0, 3, 7, 9, 6, 1, 4, 2},
      {8, 9, 1, 6, 0, 4, 3, 5, 2, 7}, {9, 4, 5, 3, 1, 2, 6, 8, 7, 0}, {4, 2, 8, 6, 5, 7, 3, 9, 0, 1},
      {2, 7, 9, 3, 8, 0, 6, 4, 1, 5}, {7, 0, 4, 6, 9, 1, 3, 2, 5, 8}};
  std::optional<std::string> d = decimalDigits(match);
  if (!d || d->size() != 12 || (*d)[0] < '2') return false;
  int c = 0;
  for (size_t i = 0; i < 12; ++i) c = kD[c][kP[i % 8][(*d)[11 - i] - '0']];
  return c == 0;
}

bool validHomeSegment(std::string_view text, size_t start, size_t end) {
  auto separator = [](char c) {
    return c == '/' || c == '\\' || c == '"' || c == '\'' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
  };
  if (end < text.size() && !separator(text[end])) return false;
  std::string_view name = text.substr(start, end - start);
  if (EqualFold(name, "all") && end + 6 <= text.size() && EqualFold(text.substr(end, 6), " users") &&
      (end + 6 == text.size() || separator(text[end + 6]))) {
    return false;
  }
  for (std::string_view service : {"app", "git", "node", "root", "user", "admin", "guest", "shared", "ubuntu",
                                   "public", "runner", "default", "jenkins", "vagrant", "ec2-user", "postgres",
                                   "www-data"}) {
    if (EqualFold(name, service)) return false;
  }
  return true;
}

bool validIPSegment(std::string_view text, size_t start, size_t end) {
  if (end <= start) return false;
  std::string_view cand = text.substr(start, end - start);
  bool colon = cand.find(':') != std::string_view::npos;
  if (start > 0) {
    char b = text[start - 1];
    if (asciiWord(b) || (!colon && b == '.') || (colon && b == ':')) return false;
  }
  if (end < text.size()) {
    char a = text[end];
    if (asciiWord(a) || (colon && a == ':')) return false;
    if (!colon && a == '.' && end + 1 < text.size() && (asciiWord(text[end + 1]) || text[end + 1] == '.')) {
      return false;
    }
  }
  if (colon) {
    // The longest IPv6 text without an embedded IPv4 part has 39 bytes.
    if (cand.size() > 39) return false;
    char buf[40];
    std::memcpy(buf, cand.data(), cand.size());
    buf[cand.size()] = '\0';
    unsigned char addr[16];
    if (inet_pton(AF_INET6, buf, addr) != 1) return false;
    static constexpr unsigned char kZero[16] = {};
    static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(addr, kZero, 16) == 0 || std::memcmp(addr, kLoopback, 16) == 0) return false;
    int groups = 0;
    size_t i = 0;
    while (i <= cand.size()) {
      size_t j = cand.find(':', i);
      if (j == std::string_view::npos) j = cand.size();
      if (j > i) ++groups;
      i = j + 1;
    }
    if (groups < 3) return false;
  } else {
    if (!parseDotted(cand)) return false;
    if (cand.starts_with("127.") || cand == "0.0.0.0" || cand == "255.255.255.255") return false;
  }
  if (start > 0 && text[start - 1] == '@' && !lineIsSshCommand(text, start - 1)) return false;
  if (end + 2 <= text.size() && (text[end] == '-' || text[end] == '+') &&
      (isAlpha(text[end + 1]) || isDigit(text[end + 1]))) {
    return false;
  }
  // "version 1.2.3.4": a version number, not an address.
  std::string_view before = text.substr(start > 16 ? start - 16 : 0, start > 16 ? 16 : start);
  size_t cut = before.find_last_of("\r\n");
  if (cut != std::string_view::npos) before.remove_prefix(cut + 1);
  while (!before.empty() && (isSpace(before.back()) || before.back() == '"' || before.back() == '\'' ||
                             before.back() == '=' || before.back() == ':')) {
    before.remove_suffix(1);
  }
  return !(before.size() >= 7 && EqualFold(before.substr(before.size() - 7), "version"));
}

std::string credentialKeyAlternation() {
  std::string out;
  for (std::string_view word : kCredentialKeyWords) {
    if (!out.empty()) out += '|';
    for (char c : word) {
      if (c == '_') {
        out += "[_-]?";
      } else {
        out += c;
      }
    }
  }
  return out;
}

std::string ibanCandidate() {
  std::string alternatives;
  for (const auto& [code, len] : kIbanLengths) {  // the table is in ascending order of code
    if (!alternatives.empty()) alternatives += "|";
    alternatives += std::string(code) + "[0-9]{2}(?: ?[A-Z0-9]){" + std::to_string(len - 4) + "}";
  }
  return "(?i)\\b(?:" + alternatives + ")\\b";
}

// ---------------------------------------------------------------------------
// The tables
// ---------------------------------------------------------------------------

namespace {

RowIndex indexRows(const Tables& t) {
  if (t.detectors.size() > 32 || t.segments.size() > 32) {
    std::fputs("scanning: more rows than the row index holds\n", stderr);
    std::abort();
  }
  RowIndex x;
  x.withClasses.fill(0);
  x.withPacks.fill(0);
  auto add = [&](const RowWindows& w, uint64_t row) {
    if (w.literals == 0) x.withoutLiterals |= row;
    for (uint64_t m = w.literals; m != 0; m &= m - 1) x.byLiteral[static_cast<size_t>(__builtin_ctzll(m))] |= row;
    if (w.minDigits == 0) {
      x.withoutNumbers |= row;
    } else {
      x.numberRows.push_back({w.minDigits, w.minDots, row});
    }
    for (unsigned set = 0; set < 256; ++set) {
      if ((set & w.classes) == w.classes) x.withClasses[set] |= row;
    }
  };
  auto addPack = [&](uint8_t pack, uint64_t row) {
    for (unsigned set = 0; set < 8; ++set) {
      if (pack == 0 || (set & pack) != 0) x.withPacks[set] |= row;
    }
  };
  for (size_t i = 0; i < t.detectors.size(); ++i) {
    const DetectorRow& r = t.detectors[i];
    add(r.windows, uint64_t{1} << i);
    addPack(r.pack, uint64_t{1} << i);
  }
  for (size_t j = 0; j < t.segments.size(); ++j) {
    add(t.segments[j].windows, uint64_t{1} << (32 + j));
    addPack(0, uint64_t{1} << (32 + j));
  }
  return x;
}

// The tables over patterns kept in `owned`.
Tables compileTables(std::vector<std::unique_ptr<const re2::RE2>>& owned) {
  auto re = [&](std::string_view p) {
    owned.push_back(compile(p));
    return owned.back().get();
  };
  Tables tb;
  auto& d = tb.detectors;
  d.push_back({kCredential, 0, re(R"(\bAIza[0-9A-Za-z_-]{35,})"), length39,
               atLiterals<0, 0, caseLit("AIza")>()});
  d.push_back({kCredential, 0, re(R"(\b(?:sk|rk)_(?:live|test)_[0-9A-Za-z]{24,})"), length8To107,
               atLiterals<2, 0, caseLit("_live_"), caseLit("_test_")>()});
  d.push_back({kCredential, 0, re(R"(\bwhsec_[A-Za-z0-9]{32,})"), nullptr,
               atLiterals<0, 0, caseLit("whsec_")>()});
  d.push_back({kCredential, 0,
               re(R"(\bhttps://hooks\.slack\.com/(?:services|workflows|triggers)/[A-Za-z0-9/_-]{20,})"), nullptr,
               atLiterals<0, 0, caseLit("https://hooks.slack.com/")>()});
  d.push_back({kCredential, 0, re(R"(\bSK[0-9a-f]{32,}\b)"), length34,
               atLiterals<0, 0, caseLit("SK")>()});
  d.push_back({kCredential, 0, re(R"(\bSG\.[A-Za-z0-9_-]{22}\.[A-Za-z0-9_-]{43,})"), length69,
               atLiterals<0, 0, caseLit("SG.")>()});
  d.push_back({kCredential, 0, re(R"(\bnpm_[A-Za-z0-9]{36,}\b)"), length40,
               atLiterals<0, 0, caseLit("npm_")>()});
  d.push_back({kCredential, 0, re(R"(\bpypi-AgEIcHlwaS5vcmc[A-Za-z0-9_-]{50,})"), nullptr,
               atLiterals<0, 0, caseLit("pypi-AgEIcHlwaS5vcmc")>()});
  d.push_back({kCredential, 0,
               re(R"(\bDefaultEndpointsProtocol=https?;AccountName=[^;\s]+;AccountKey=[A-Za-z0-9+/]{40,}={0,2})"),
               nullptr,
               atLiterals<0, 0, caseLit("DefaultEndpointsProtocol=")>()});
  d.push_back({kPrivateKey, 0,
               re("-----BEGIN " + std::string(kPrivateKeyLabel) + "-----(?s:.*?)(?:-----END " +
                  std::string(kPrivateKeyLabel) + "-----|$)"),
               nullptr,
               atLiterals<0, 0, caseLit("-----BEGIN ")>()});
  d.push_back({kCredential, 0, re(R"((?:AKIA|ASIA)[A-Z0-9]{16})"), nullptr,
               atLiterals<0, 20, caseLit("AKIA"), caseLit("ASIA")>()});
  d.push_back({kCredential, 0,
               re(R"(gh[pousr]_[A-Za-z0-9]{20,}|github_pat_[A-Za-z0-9_]{20,}|sk-(?:ant-)?[A-Za-z0-9_-]{16,})"
                  R"(|xox[baprs]-[A-Za-z0-9-]{10,})"),
               nullptr, atLiterals<0, 0, caseLit("ghp_"), caseLit("gho_"), caseLit("ghu_"), caseLit("ghs_"), caseLit("ghr_"), caseLit("github_pat_"), caseLit("sk-"), caseLit("xox")>()});
  d.push_back({kCredential, 0,
               re("(?i)(?:" + credentialKeyAlternation() + ")" +
                  R"re(["']?\s*(?::=|=>|[=:])\s*(?:"(?:[^"\\]|\\(?s:.))*(?:"|\\?$)|'(?:[^'\\]|\\(?s:.))*(?:'|\\?$)|[^\s"',;]+))re"),
               nullptr, {assignmentWindows, assignmentLiterals()}});
  d.push_back({kCredential, 0, re(R"((?i)\bBasic[ \t]+[A-Za-z0-9+/]+={0,2})"), basicAuth,
               atLiterals<0, 0, foldLit("basic")>()});
  d.push_back({kCredential, 0, re(R"((?i)\bBearer[ \t]+[A-Za-z0-9._~+/-]{8,}={0,2})"), nullptr,
               atLiterals<0, 0, foldLit("bearer")>()});
  d.push_back({kCredential, 0, re(R"(\beyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+)"), nullptr,
               atLiterals<0, 0, caseLit("eyJ")>()});
  d.push_back({kCredential, 0,
               re(R"((?i)(?:postgres(?:ql)?|mysql|mongodb(?:\+srv)?|redis)://[^\s/@:]+:[^\s/@]+@[^\s]+)"), nullptr,
               atLiterals<11, 0, caseLit("://")>()});
  d.push_back({kEmail, 0,
               re(R"((?i)[a-z0-9.!#$%&'*+/=?^_\x60{|}~-]+@[a-z0-9](?:[a-z0-9.-]*[a-z0-9])?\.[a-z]{2,63})"), nullptr,
               {[](ViewScan& s, std::vector<Window>& o) { keyedRuns(s.text, o, kEmailChars, '@', 1); }, 0, 0, 0,
                kClassAt}});
  d.push_back({kPhone, 0, re(R"((?:\+?[0-9]{1,3}[ .-])?\(?[0-9]{3}\)?[ .-][0-9]{3}[ .-][0-9]{4}\b)"), nullptr,
               inNumbers<&kPhoneChars, 10, 0, NumberMatch::kHoldsSeparator>()});
  d.push_back({kPhone, 0,
               re(R"((?:\+?[0-9]{1,3}[ .-]?)?\(?[0-9]{2,4}\)?[ .-][0-9]{3,4}[ .-][0-9]{4}\b|\+[1-9][0-9]{7,14}\b)"),
               validPhone, inNumbers<&kPhoneChars, 8, 0, NumberMatch::kHoldsSeparator>()});
  d.push_back({kPaymentCard, 0, re(R"(\b(?:[0-9][ -]?){12,18}[0-9]\b)"), luhn,
               inNumbers<&kCardChars, 13, 0, NumberMatch::kWordBounded>()});
  d.push_back({kUsSsn, kPackUS, re(R"(\b[0-9]{3}-[0-9]{2}-[0-9]{4}\b)"), validSSN,
               inNumbers<&kSsnChars, 9, 0, NumberMatch::kHoldsSeparator>()});
  d.push_back({kCaSin, kPackCA, re(R"(\b[0-9]{3}[ -]?[0-9]{3}[ -]?[0-9]{3}\b)"), luhn,
               inNumbers<&kCardChars, 9, 0, NumberMatch::kWordBounded>()});
  d.push_back({kEuIban, kPackEU, re(ibanCandidate()), iban, {[](ViewScan& s, std::vector<Window>& o) {
                 // Country code, check digits, then up to 30 characters each after an optional space.
                 pairWindows(s, o, 4 + 2 * 23, [](std::string_view t, size_t p) {
                   return isDigit(t[p + 2]) && ibanLength(upper(t[p]), upper(t[p + 1])) != 0;
                 });
               }}});
  d.push_back({kAbaRouting, kPackUS, re(R"(\b[0-9]{9}\b)"), validABA,
               inNumbers<&kDigitChars, 9, 0, NumberMatch::kWordBounded>()});
  d.push_back({kUkNino, kPackEU, re(R"((?i)\b[A-Z]{2} ?[0-9]{2} ?[0-9]{2} ?[0-9]{2} ?[A-D]\b)"), validNINO,
               {[](ViewScan& s, std::vector<Window>& o) { pairWindows(s, o, 13, ninoShapeAt); }}});
  d.push_back({kUkNhs, kPackEU, re(R"(\b[0-9]{3} ?[0-9]{3} ?[0-9]{4}\b)"), validNHS,
               inNumbers<&kSpacedDigitChars, 10, 0, NumberMatch::kWordBounded>()});
  d.push_back({kInAadhaar, 0, re(R"(\b[0-9]{4} ?[0-9]{4} ?[0-9]{4}\b)"), validAadhaar,
               inNumbers<&kSpacedDigitChars, 12, 0, NumberMatch::kWordBounded>()});
  d.push_back({kRestricted, 0, re(R"((?i)\b(?:NOTRAIN|DO[ -]NOT[ -]TRAIN|CONFIDENTIAL|PROPRIETARY)\b)"), nullptr,
               atLiterals<7, 12, foldLit("notrain"), foldLit("train"), foldLit("confidential"), foldLit("proprietary")>()});

  auto& g = tb.segments;
  g.push_back({kHomePath, re(R"((?:/home/|/Users/|C:\\Users\\|C:\\\\Users\\\\)([A-Za-z_][A-Za-z0-9_.-]{0,31}))"), 1,
               validHomeSegment, atLiterals<0, 11 + 32, caseLit("/home/"), caseLit("/Users/"), caseLit("C:\\Users\\"), caseLit("C:\\\\Users\\\\")>()});
  g.push_back({kIpAddress, re(R"([0-9]+(?:\.[0-9]+){3})"), 0, validIPSegment,
               inNumbers<&kDottedChars, 4, 3>()});
  g.push_back({kIpAddress, re(R"([0-9A-Fa-f:]+)"), 0, validIPSegment,
               {[](ViewScan& s, std::vector<Window>& o) {
                 // A run without two colons cannot be an address: no dots, under three groups.
                 keyedRuns(s.text, o, kColonChars, ':', 2);
               },
                0, 0, 0, kClassColon}});
  tb.index = indexRows(tb);
  return tb;
}

// One compiled copy of every pattern that scans run: the tables' and the
// views'. RE2 takes a lock on an object's DFA cache for each search, so
// threads that share objects pass that lock's cache line back and forth;
// each thread scans with a copy of its own instead. A copy takes about
// 0.4 MiB once compiled (38 patterns); each pattern's DFA cache then grows
// with the states that scans reach, within the budget that compile() gives
// it, and in practice by well under a MiB for the whole copy.
struct Compiled {
  std::vector<std::unique_ptr<const re2::RE2>> owned;  // the tables' patterns
  Tables tables;
  Patterns patterns;
};

// The copies that no thread holds. A thread takes one on its first scan and
// gives it back when it ends, so copies are compiled at most as many times
// as threads ever scan at once, however many come and go.
struct Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<Compiled>> free;
  size_t made = 0;
};

// Never destroyed: a thread may end, and give its copy back, after the
// program's static objects are gone.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

std::unique_ptr<Compiled> takeCopy() {
  Pool& p = pool();
  {
    std::lock_guard lock(p.mu);
    if (!p.free.empty()) {
      std::unique_ptr<Compiled> c = std::move(p.free.back());
      p.free.pop_back();
      return c;
    }
    ++p.made;
  }
  // Compiled outside the lock: it takes milliseconds.
  auto c = std::make_unique<Compiled>();
  c->tables = compileTables(c->owned);
  c->patterns = compilePatterns();
  return c;
}

void giveBack(std::unique_ptr<Compiled> c) {
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  p.free.push_back(std::move(c));
}

struct HeldCopy {
  std::unique_ptr<Compiled> copy;
  ~HeldCopy() {
    if (copy) giveBack(std::move(copy));
  }
};

thread_local HeldCopy held;

const Compiled& threadCopy() {
  if (!held.copy) held.copy = takeCopy();
  return *held.copy;
}

}  // namespace

const Tables& tables() { return threadCopy().tables; }
const Patterns& patterns() { return threadCopy().patterns; }

void compilePatternsOnce() {
  {
    std::lock_guard lock(pool().mu);
    if (pool().made != 0) return;
  }
  giveBack(takeCopy());
}

size_t compiledCopiesForTesting() {
  std::lock_guard lock(pool().mu);
  return pool().made;
}

const re2::RE2& keyMarker() {
  static const auto kMarker = compile("-----(BEGIN|END) " + std::string(kPrivateKeyLabel) + "-----");
  return *kMarker;
}

}  // namespace vemra::scanning::detail

namespace vemra::scanning {

bool CredentialKeyName(std::string_view name) {
  // The key of the detector's row followed by what a name is followed by
  // in JSON: its closing quote and the colon.
  static const auto kKey = detail::compile("(?i)(?:" + detail::credentialKeyAlternation() + R"re()["']?\s*[=:])re");
  // A scan sees the folded view; a name that does not fold is no key.
  std::optional<std::string> folded = FoldedText(name);
  if (!folded) return false;
  std::string view = std::move(*folded);
  view += "\":";
  bool key = RE2::PartialMatch(view, *kKey);
  Cleanse(view.data(), view.size());
  return key;
}

KeyBlockEdges FindKeyBlockEdges(std::string_view text) {
  if (!MayHoldKeyMarker(text)) return {};
  return detail::keyBlockEdges(text);
}

KeyBlockEdges detail::keyBlockEdges(std::string_view text) {
  KeyBlockEdges edges;
  // The markers as a scan sees them: in the folded view, which maps back
  // to the text; a text that does not fold is looked at as it is.
  detail::MappedView folded;
  Cleanup wipe([&folded] { Cleanse(folded.text.data(), folded.text.size()); });
  std::string_view view = text;
  const detail::RangeMap identity = detail::RangeMap::Identity();
  const detail::RangeMap* map = &identity;
  if (!detail::safeText(text)) {
    if (auto f = detail::normalizeView(text, identity)) {
      folded = std::move(*f);
      view = folded.text;
      map = &folded.map;
    }
  }
  re2::StringPiece whole(view.data(), view.size());
  re2::StringPiece sub[2];
  size_t pos = 0;
  bool opens_last_line = false;
  while (detail::keyMarker().Match(whole, pos, view.size(), re2::RE2::UNANCHORED, sub, 2)) {
    const size_t start = static_cast<size_t>(sub[0].data() - view.data());
    pos = start + sub[0].size();
    const detail::RawRange bytes = map->cover(start, pos);
    KeyBlockEdges::Marker m{.from = bytes.start, .to = bytes.end, .begin = sub[1].size() == 5};
    const size_t eol = std::min(view.find('\n', pos), view.size());
    if (m.begin) m.opens = detail::opensKeyBlock(view.substr(pos, eol - pos));
    if (!m.begin && edges.first_end == std::string_view::npos) edges.first_end = m.to;
    // Only a begin line that ends the text has its body in the texts after
    // it; one with lines after it is whole here.
    opens_last_line = m.opens && view.find_first_not_of(" \t\r\n", eol) == std::string_view::npos;
    edges.markers.push_back(m);
  }
  edges.leaves_open = opens_last_line;
  return edges;
}

std::optional<std::string> FoldedText(std::string_view text) {
  if (detail::safeText(text)) return std::string(text);
  auto folded = detail::normalizeView(text, detail::RangeMap::Identity());
  if (!folded) return std::nullopt;
  return std::move(folded->text);
}

}  // namespace vemra::scanning
