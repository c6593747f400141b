// Normalised and decoded views: every byte the detectors see is plain ASCII
// and remembers which bytes of the scanned text it stands for.
#include <re2/re2.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "scanning/internal.h"
#include "scanning/regex.h"

namespace vemra::scanning::detail {
namespace {

constexpr std::array<bool, 256> kAllowed = [] {
  std::array<bool, 256> t{};
  t['\t'] = t['\n'] = t['\r'] = true;
  for (int c = 32; c <= 126; ++c) t[c] = true;
  return t;
}();

bool allowedByte(unsigned char c) { return kAllowed[c]; }

// The characters the fold drops: zero-width spaces, joiners and marks.
constexpr std::array<char32_t, 5> kZeroWidth = {0x200B, 0x200C, 0x200D, 0x2060, 0xFEFF};

bool zeroWidth(char32_t c) { return std::find(kZeroWidth.begin(), kZeroWidth.end(), c) != kZeroWidth.end(); }

// Look-alike letters folded after NFKC.
char32_t confusable(char32_t c) {
  struct Pair {
    char32_t from;
    char to;
  };
  static constexpr Pair kPairs[] = {
      {0x0430, 'a'}, {0x0435, 'e'}, {0x043E, 'o'}, {0x0440, 'p'}, {0x0441, 'c'}, {0x0445, 'x'},
      {0x0443, 'y'}, {0x0456, 'i'}, {0x0458, 'j'}, {0x0391, 'A'}, {0x0392, 'B'}, {0x0397, 'H'},
      {0x0399, 'I'}, {0x039A, 'K'}, {0x039C, 'M'}, {0x039D, 'N'}, {0x039F, 'O'}, {0x03A1, 'P'},
      {0x03A4, 'T'}, {0x03A7, 'X'}, {0x03BF, 'o'}, {0x0395, 'E'}, {0x0410, 'A'}, {0x0412, 'B'},
      {0x0415, 'E'}, {0x041A, 'K'}, {0x041C, 'M'}, {0x041D, 'H'}, {0x041E, 'O'}, {0x0420, 'P'},
      {0x0421, 'C'}, {0x0422, 'T'}, {0x0425, 'X'},
  };
  if (c < 0x0391 || c > 0x0458) return c;
  for (const Pair& p : kPairs) {
    if (p.from == c) return static_cast<char32_t>(p.to);
  }
  return c;
}

const icu::Normalizer2* nfkc() {
  static const icu::Normalizer2* n = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* inst = icu::Normalizer2::getNFKCInstance(status);
    return U_SUCCESS(status) ? inst : nullptr;
  }();
  return n;
}

// Appends view bytes with their ranges; a uniform map needs no table.
struct ViewBuilder {
  MappedView view;
  bool uniform = false;

  explicit ViewBuilder(const RangeMap& in) {
    if (in.mode == RangeMap::Mode::kUniform) {
      uniform = true;
      view.map = in;
    } else {
      view.map.mode = RangeMap::Mode::kExplicit;
    }
  }
  void put(char c, RawRange r) {
    view.text.push_back(c);
    if (!uniform) view.map.ranges.push_back(r);
  }
};

}  // namespace

bool maySpellSeparators(std::string_view t) {
  static constexpr std::array<std::pair<char, char>, 3> kBrackets = {{{'[', ']'}, {'(', ')'}, {'{', '}'}}};
  for (auto [open, close] : kBrackets) {
    const char* p = t.data();
    const char* end = t.data() + t.size();
    while ((p = static_cast<const char*>(std::memchr(p, close, static_cast<size_t>(end - p)))) != nullptr) {
      size_t i = static_cast<size_t>(p - t.data());
      auto lowerAt = [&](size_t k) { return static_cast<char>(t[k] | 0x20); };
      if (i >= 3 && t[i - 3] == open && lowerAt(i - 2) == 'a' && lowerAt(i - 1) == 't') return true;
      if (i >= 4 && t[i - 4] == open && lowerAt(i - 3) == 'd' && lowerAt(i - 2) == 'o' && lowerAt(i - 1) == 't') {
        return true;
      }
      ++p;
    }
  }
  return false;
}

namespace {

// Step 4 of the normalised view: each spelled-out separator, with the spaces
// and tabs around it, becomes one "@" or "." standing for the whole run.
MappedView foldSeparators(MappedView in) {
  if (!maySpellSeparators(in.text)) return in;
  const re2::RE2& re = *patterns().separator;
  ViewBuilder b(in.map);
  size_t copied = 0;
  forEachMatch(re, in.text, 0, in.text.size(), [&](size_t s, size_t e) {
    for (size_t i = copied; i < s; ++i) b.put(in.text[i], in.map.at(i));
    std::string_view m(in.text.data() + s, e - s);
    bool at = m.find_first_of("aA") != std::string_view::npos;
    b.put(at ? '@' : '.', in.map.cover(s, e));
    copied = e;
    return true;
  });
  if (copied == 0 && b.view.text.empty()) return in;  // no match after all
  for (size_t i = copied; i < in.text.size(); ++i) b.put(in.text[i], in.map.at(i));
  return std::move(b.view);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::array<int8_t, 256> kBase64 = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(a[i])] = static_cast<int8_t>(i);
  return t;
}();

// The matches of the base64 run pattern, [A-Za-z0-9+/]{12,}={0,2}, left
// to right: its greedy repetition takes a whole maximal run of the
// alphabet and up to two "=" after it, and a run shorter than 12 holds no
// match. Found without the pattern, which costs more than the rest of the
// scan of a short text (a test holds the two to each other).
void base64Runs(std::string_view t, std::vector<Window>& out) {
  static constexpr std::array<bool, 256> kRun = [] {
    std::array<bool, 256> r{};
    for (int c = 'A'; c <= 'Z'; ++c) r[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) r[c] = true;
    for (int c = '0'; c <= '9'; ++c) r[c] = true;
    r['+'] = r['/'] = true;
    return r;
  }();
  // From each start of a run, the last byte outside the alphabet among the
  // next twelve (if any) ends every run that starts before it short of 12
  // bytes: the search goes on behind it, and no byte is looked at twice.
  const size_t n = t.size();
  auto in = [&](size_t k) { return kRun[static_cast<unsigned char>(t[k])]; };
  size_t i = 0;
  size_t known = 0;  // t[i, known) are in the alphabet
  while (true) {
    while (i < n && !in(i)) ++i;
    if (n - i < 12) return;  // also i == n
    size_t lo = std::max(i, known);
    size_t k = i + 12;
    while (k > lo && in(k - 1)) --k;
    if (k > lo) {
      known = i + 12;
      i = k;  // behind the byte k - 1, outside the alphabet
      continue;
    }
    size_t s = i;
    i += 12;
    while (i < n && in(i)) ++i;
    for (int fill = 0; fill < 2 && i < n && t[i] == '='; ++fill) ++i;
    out.push_back({s, i});
  }
}

// Runs of [A-Za-z0-9._~+/@:%-] that hold a "%": the only places where a
// percent run can lie (a run never crosses a byte outside that set).
void percentWindows(std::string_view t, std::vector<Window>& out) {
  static constexpr std::array<bool, 256> kRun = [] {
    std::array<bool, 256> r{};
    for (int c = 'A'; c <= 'Z'; ++c) r[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) r[c] = true;
    for (int c = '0'; c <= '9'; ++c) r[c] = true;
    for (char c : std::string_view("._~+/@:-%")) r[static_cast<unsigned char>(c)] = true;
    return r;
  }();
  size_t from = 0;
  while (from < t.size()) {
    const void* p = std::memchr(t.data() + from, '%', t.size() - from);
    if (p == nullptr) break;
    size_t i = static_cast<size_t>(static_cast<const char*>(p) - t.data());
    size_t s = i;
    while (s > from && kRun[static_cast<unsigned char>(t[s - 1])]) --s;
    size_t e = i + 1;
    while (e < t.size() && kRun[static_cast<unsigned char>(t[e])]) ++e;
    out.push_back({s, e});
    from = e;
  }
}

}  // namespace

RawRange RangeMap::at(size_t i) const {
  switch (mode) {
    case Mode::kIdentity:
      return {static_cast<uint32_t>(i), static_cast<uint32_t>(i + 1)};
    case Mode::kUniform:
      return uniform;
    case Mode::kExplicit:
      break;
  }
  return ranges[i];
}

RawRange RangeMap::cover(size_t s, size_t e) const {
  switch (mode) {
    case Mode::kIdentity:
      return {static_cast<uint32_t>(s), static_cast<uint32_t>(e)};
    case Mode::kUniform:
      return uniform;
    case Mode::kExplicit:
      break;
  }
  RawRange r = ranges[s];
  for (size_t i = s + 1; i < e; ++i) {
    r.start = std::min(r.start, ranges[i].start);
    r.end = std::max(r.end, ranges[i].end);
  }
  return r;
}

// The UTF-8 forms of the characters whose NFKC form holds U+002D (small
// and full-width hyphen-minus), and of those the fold drops. Kept as data:
// asking the normaliser about every code point cost a run's first text
// outside ASCII some 14 ms; a test holds the list to the normaliser.
const std::vector<std::string>& foldedHyphens() {
  static const std::vector<std::string> kHyphens = {"\xef\xb9\xa3", "\xef\xbc\x8d"};  // U+FE63, U+FF0D
  return kHyphens;
}

const std::vector<std::string>& droppedByFold() {
  static const std::vector<std::string> kDropped = [] {
    std::vector<std::string> out;
    for (char32_t c : kZeroWidth) {
      std::string utf8;
      icu::UnicodeString(static_cast<UChar32>(c)).toUTF8String(utf8);
      out.push_back(std::move(utf8));
    }
    return out;
  }();
  return kDropped;
}

bool safeText(std::string_view text) {
  // Eight bytes at a time while all are printable (32..126); a word with
  // any other byte, also tab, line feed or carriage return, is looked at
  // byte by byte.
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = kOnes * 0x80;
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    uint64_t below = (w - kOnes * 0x20) & ~w & kHigh;  // some byte < 32
    uint64_t above = ((w + kOnes) | w) & kHigh;        // some byte >= 127
    if ((below | above) == 0) continue;
    for (size_t k = i; k < i + 8; ++k) {
      if (!allowedByte(static_cast<unsigned char>(text[k]))) return false;
    }
  }
  for (; i < text.size(); ++i) {
    if (!allowedByte(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

namespace {

// Where normalizeView's work on `text` begins: the first byte outside plain
// ASCII (the size when there is none), or nothing when it refuses the text
// at once: too long, a control byte before any byte outside ASCII, or bytes
// that are not UTF-8. Most decoded runs are binary and end here, without
// the cost of an error.
std::optional<size_t> firstToNormalise(std::string_view text) {
  if (text.size() > kMaxViewBytes) return std::nullopt;
  size_t first = 0;
  while (first < text.size() && allowedByte(static_cast<unsigned char>(text[first]))) ++first;
  if (first == text.size()) return first;
  if (static_cast<unsigned char>(text[first]) < 0x80 || !ValidUtf8(text)) return std::nullopt;
  return first;
}

}  // namespace

Result<MappedView> normalizeView(std::string_view text, const RangeMap& map) {
  const std::optional<size_t> first = firstToNormalise(text);
  if (!first) return Fail(kErrBlocked);
  MappedView out;
  if (*first == text.size()) {
    // Plain ASCII is its own NFKC form: no normaliser call.
    out.text.assign(text);
    out.map = map;
  } else {
    const icu::Normalizer2* norm = nfkc();
    if (norm == nullptr) return Fail(kErrBlocked);
    ViewBuilder b(map);
    size_t i = 0;
    while (i < text.size()) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      bool nextAscii = i + 1 == text.size() || static_cast<unsigned char>(text[i + 1]) < 0x80;
      if (c < 0x80 && nextAscii) {
        if (!allowedByte(c)) return Fail(kErrBlocked);
        b.put(static_cast<char>(c), map.at(i));
        ++i;
        continue;
      }
      // One segment: a code point and those that follow it without a
      // normalisation boundary (combining marks and the like).
      size_t j = i;
      DecodeRune(text, j);
      while (j < text.size()) {
        size_t k = j;
        char32_t cp = DecodeRune(text, k);
        if (cp < 0x80 || norm->hasBoundaryBefore(static_cast<UChar32>(cp))) break;
        j = k;
      }
      RawRange r = map.cover(i, j);
      if (j == i + 1) {
        if (!allowedByte(c)) return Fail(kErrBlocked);
        b.put(static_cast<char>(c), r);
      } else {
        UErrorCode status = U_ZERO_ERROR;
        icu::UnicodeString src = icu::UnicodeString::fromUTF8(
            icu::StringPiece(text.data() + i, static_cast<int32_t>(j - i)));
        icu::UnicodeString dst;
        norm->normalize(src, dst, status);
        if (U_FAILURE(status)) return Fail(kErrBlocked);
        for (int32_t k = 0; k < dst.length(); k = dst.moveIndex32(k, 1)) {
          char32_t cp = static_cast<char32_t>(dst.char32At(k));
          if (zeroWidth(cp)) continue;
          cp = confusable(cp);
          if (cp >= 0x80 || !allowedByte(static_cast<unsigned char>(cp))) return Fail(kErrBlocked);
          b.put(static_cast<char>(cp), r);
        }
      }
      // Compatibility forms can expand; stop before memory does.
      if (b.view.text.size() > kMaxViewBytes) return Fail(kErrBlocked);
      i = j;
    }
    out = std::move(b.view);
  }
  out = foldSeparators(std::move(out));
  if (out.text.size() > kMaxViewBytes) return Fail(kErrBlocked);
  return out;
}

bool decodeBase64Into(std::string_view in, bool padded, std::string& out) {
  auto refuse = [&] {
    // What was decoded so far may be a piece of a credential.
    Cleanse(out.data(), out.size());
    out.clear();
    return false;
  };
  size_t n = in.size();
  if (padded) {
    if (n % 4 != 0) return refuse();
    size_t pad = 0;
    while (pad < 2 && n > pad && in[n - 1 - pad] == '=') ++pad;
    n -= pad;
  } else if (n % 4 == 1) {
    return refuse();
  }
  // Six bits per character: exactly n * 3 / 4 whole bytes, four characters
  // to three bytes, then what the last two or three characters hold.
  out.resize(n * 3 / 4);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(in.data());
  char* o = out.data();
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    int a = kBase64[p[i]];
    int b = kBase64[p[i + 1]];
    int c = kBase64[p[i + 2]];
    int d = kBase64[p[i + 3]];
    if ((a | b | c | d) < 0) return refuse();
    uint32_t v = (static_cast<uint32_t>(a) << 18) | (static_cast<uint32_t>(b) << 12) |
                 (static_cast<uint32_t>(c) << 6) | static_cast<uint32_t>(d);
    *o++ = static_cast<char>(v >> 16);
    *o++ = static_cast<char>((v >> 8) & 0xFF);
    *o++ = static_cast<char>(v & 0xFF);
  }
  uint32_t v = 0;
  for (size_t k = i; k < n; ++k) {
    int x = kBase64[p[k]];
    if (x < 0) return refuse();
    v = (v << 6) | static_cast<uint32_t>(x);
  }
  if (n - i == 2) {
    *o++ = static_cast<char>((v >> 4) & 0xFF);
  } else if (n - i == 3) {
    *o++ = static_cast<char>((v >> 10) & 0xFF);
    *o++ = static_cast<char>((v >> 2) & 0xFF);
  }
  if (padded && (n % 4) == 1) return refuse();
  return true;
}

std::optional<std::string> decodeBase64(std::string_view in, bool padded) {
  std::string out;
  if (!decodeBase64Into(in, padded, out)) return std::nullopt;
  return out;
}

Result<std::vector<MappedView>> decodedViews(std::string_view t, const RangeMap& map) {
  return decodedViews(t, map, kAllClasses);
}

Result<std::vector<MappedView>> decodedViews(std::string_view t, const RangeMap& map, uint8_t classes) {
  std::vector<MappedView> out;
  size_t total = 0;
  bool refused = false;

  // A base64 or hex decoded text: every byte stands for the whole run; text
  // that does not fold to ASCII is skipped.
  auto addDecoded = [&](std::string_view decoded, RawRange run) {
    total += decoded.size();
    if (decoded.size() > kMaxRunBytes || total > kMaxViewBytes) {
      refused = true;
      return false;
    }
    if (decoded.empty() || !firstToNormalise(decoded)) return true;
    if (auto v = normalizeView(decoded, RangeMap::Uniform(run))) out.push_back(std::move(*v));
    return true;
  };

  // Offsets, and the decoded bytes of one run at a time, reused by the
  // thread's next scan; the bytes are wiped after each run and on every
  // way out.
  thread_local std::vector<Window> windows;
  thread_local std::string runBytes;
  Cleanup wipe([&] { Cleanse(runBytes.data(), runBytes.size()); });
  windows.clear();
  base64Runs(t, windows);
  for (const Window& w : windows) {
    if (w.end - w.start > kMaxRunBytes) return Fail(kErrBlocked);
    std::string_view run(t.data() + w.start, w.end - w.start);
    if (!decodeBase64Into(run, true, runBytes) && !decodeBase64Into(run, false, runBytes)) continue;
    bool more = addDecoded(runBytes, map.cover(w.start, w.end));
    Cleanse(runBytes.data(), runBytes.size());
    if (!more) return Fail(kErrBlocked);
  }

  bool mayHex = ((classes & kClassHexX) != 0 && t.find("0x") != std::string::npos) ||
                ((classes & kClassColon) != 0 && t.find("hex:") != std::string::npos);
  if (mayHex) {
    forEachMatch(*patterns().hexRun, t, 0, t.size(), [&](size_t s, size_t e) {
      if (e - s > kMaxRunBytes) {
        refused = true;
        return false;
      }
      std::string_view digits(t.data() + s, e - s);
      digits.remove_prefix(digits.starts_with("hex:") ? 4 : 2);
      if (digits.size() % 2 != 0) return true;
      std::string decoded(digits.size() / 2, '\0');
      for (size_t i = 0; i < decoded.size(); ++i) {
        decoded[i] = static_cast<char>(hexValue(digits[2 * i]) * 16 + hexValue(digits[2 * i + 1]));
      }
      bool more = addDecoded(decoded, map.cover(s, e));
      Cleanse(decoded.data(), decoded.size());
      return more;
    });
    if (refused) return Fail(kErrBlocked);
  }

  if ((classes & kClassPercent) == 0) return out;
  windows.clear();
  percentWindows(t, windows);
  for (const Window& w : windows) {
    forEachMatch(*patterns().percentRun, t, w.start, w.end, [&](size_t s, size_t e) {
      std::string_view run(t.data() + s, e - s);
      if (run.find('%') == std::string_view::npos) return true;
      if (run.size() > kMaxRunBytes) {
        refused = true;
        return false;
      }
      std::string decoded;
      Cleanup wipe([&] { Cleanse(decoded.data(), decoded.size()); });
      RangeMap decodedMap;
      decodedMap.mode = RangeMap::Mode::kExplicit;
      for (size_t i = 0; i < run.size(); ++i) {
        if (run[i] == '%' && i + 2 < run.size() && hexValue(run[i + 1]) >= 0 && hexValue(run[i + 2]) >= 0) {
          decoded.push_back(static_cast<char>(hexValue(run[i + 1]) * 16 + hexValue(run[i + 2])));
          decodedMap.ranges.push_back(map.cover(s + i, s + i + 3));
          i += 2;
        } else {
          decoded.push_back(run[i]);
          decodedMap.ranges.push_back(map.at(s + i));
        }
      }
      total += decoded.size();
      if (total > kMaxViewBytes) {
        refused = true;
        return false;
      }
      auto v = normalizeView(decoded, decodedMap);
      if (!v) {
        refused = true;
        return false;
      }
      out.push_back(std::move(*v));
      return true;
    });
    if (refused) return Fail(kErrBlocked);
  }
  return out;
}

}  // namespace vemra::scanning::detail

namespace vemra::scanning {

bool MayHoldKeyMarker(std::string_view text) {
  const bool run = text.find("-----") != std::string_view::npos;
  // Plain ASCII is its own folded view: a run of hyphens is a marker only
  // where the marker pattern matches.
  if (detail::safeText(text)) return run && re2::RE2::PartialMatch(text, detail::keyMarker());
  if (run) return true;
  for (const std::string& h : detail::foldedHyphens()) {
    if (text.find(h) != std::string_view::npos) return true;
  }
  if (text.find('-') == std::string_view::npos) return false;
  for (const std::string& z : detail::droppedByFold()) {
    if (text.find(z) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace vemra::scanning
