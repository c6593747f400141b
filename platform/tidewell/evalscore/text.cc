/*
 * Judges whether a predicted answer matches the expected one, and formats scores and values as
 * text. The grading entry point, correct, picks one of three comparisons from the task's kind:
 * parsed integers within a relative margin, parsed doubles within a fixed tolerance, or normalised
 * text. The parsers return nullopt for malformed input, which grades as wrong rather than as an
 * error. Both parsers and the normaliser share one definition of whitespace. The remaining
 * functions round ratios and write floats and strings the way Python's repr does.
 */
#include <gmp.h>
#include <re2/re2.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/tidewell/evalscore/evalscore.h"

namespace vemra::evalscore::detail {
namespace {

constexpr size_t kMaxDigits = 4300;

// Ties a GMP integer's storage to a scope, so early returns cannot leak it. Copying is deleted
// because a member-wise copy would share the limb pointer and clear it twice.
struct mpz {
  mpz_t v;
  mpz() { mpz_init(v); }
  ~mpz() { mpz_clear(v); }
  mpz(const mpz&) = delete;
  mpz& operator=(const mpz&) = delete;
};

}  // namespace

bool space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x1C: case 0x1D: case 0x1E: case 0x1F:
    case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string norm(std::string_view text) {
  // Full, language-neutral lower-casing (ICU's root locale), as Python's
  // str.lower: İ becomes i and a combining dot, a word-final Σ becomes ς.
  std::u16string wide;
  for (size_t i = 0; i < text.size();) {
    char32_t c = DecodeRune(text, i);
    if (c > 0xFFFF) {
      // The constant folds in the 0x10000 offset: U+1F600 gives 0xD7C0 + 0x7D = 0xD83D, then
      // 0xDE00 as the low half.
      wide.push_back(static_cast<char16_t>(0xD7C0 + (c >> 10)));
      wide.push_back(static_cast<char16_t>(0xDC00 | (c & 0x3FF)));
    } else {
      wide.push_back(static_cast<char16_t>(c));
    }
  }
  // Lower-casing can lengthen text, and ICU reports an error instead of a complete result when the
  // buffer is too small.
  std::u16string lower(wide.size() * 3 + 16, u'\0');
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = u_strToLower(reinterpret_cast<UChar*>(lower.data()), static_cast<int32_t>(lower.size()),
                           reinterpret_cast<const UChar*>(wide.data()), static_cast<int32_t>(wide.size()), "", &err);
  if (U_FAILURE(err)) n = 0;
  lower.resize(static_cast<size_t>(std::max<int32_t>(n, 0)));
  std::string out, word;
  // The separator is written only ahead of a later word, so whitespace runs collapse to one space
  // and none leads or trails.
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out.push_back(' ');
    out += word;
    word.clear();
  };
  for (size_t i = 0; i < lower.size(); ++i) {
    char32_t c = lower[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < lower.size()) {
      c = 0x10000 + ((c - 0xD800) << 10) + (lower[i + 1] - 0xDC00);
      ++i;
    }
    if (space(c)) {
      flush();
    } else {
      AppendRune(word, c);
    }
  }
  flush();
  return out;
}

// Reduces an integer in any script's decimal digits to ASCII for GMP: " +1_000 " becomes "1000".
// The plus sign is dropped because mpz_set_str rejects it. Leading zeros are kept and count
// towards kMaxDigits; underscores do not.
std::optional<std::string> integer(std::string_view text) {
  std::string_view s = TrimRunes(text, space);
  std::string out;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    if (s[0] == '-') out.push_back('-');
    s.remove_prefix(1);
  }
  size_t digits = 0;
  bool after_digit = false;
  for (size_t i = 0; i < s.size();) {
    char32_t c = DecodeRune(s, i);
    if (c == '_') {
      if (!after_digit) return std::nullopt;  // first, after the sign, or doubled
      after_digit = false;
      continue;
    }
    if (u_charType(static_cast<UChar32>(c)) != U_DECIMAL_DIGIT_NUMBER) return std::nullopt;
    int32_t v = u_charDigitValue(static_cast<UChar32>(c));
    if (v < 0 || v > 9) return std::nullopt;
    out.push_back(static_cast<char>('0' + v));
    after_digit = true;
    if (++digits > kMaxDigits) return std::nullopt;
  }
  // The second test rejects a trailing underscore, as in "1_".
  if (digits == 0 || !after_digit) return std::nullopt;
  return out;
}

std::optional<double> number(std::string_view text) {
  static const RE2 kDecimal(R"([+-]?([0-9]+[.]?[0-9]*|[.][0-9]+)([eE][+-]?[0-9]+)?)");
  static const RE2 kHex(R"([+-]?0[xX]([0-9a-fA-F]+[.]?[0-9a-fA-F]*|[.][0-9a-fA-F]+)([pP][+-]?[0-9]+)?)");
  std::string s(TrimRunes(text, space));
  // The patterns keep out forms strtod would accept by itself, such as "inf", "nan" or a number
  // with trailing text.
  if (!RE2::FullMatch(s, kDecimal) && !RE2::FullMatch(s, kHex)) return std::nullopt;
  double v = std::strtod(s.c_str(), nullptr);
  // Only overflow gets here, for example "1e999".
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// Rounds by printing and reparsing, so 2/3 becomes the double nearest 0.6667. A zero denominator
// gives 0.
double ratio(int64_t a, int64_t b) {
  if (b == 0) return 0;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4f", static_cast<double>(a) / static_cast<double>(b));
  return std::strtod(buf, nullptr);
}

bool correct(const Task& task, std::string_view prediction, std::string_view answer) {
  if (task.Kind == "estimate_count") {
    auto p = integer(prediction);
    auto a = integer(answer);
    if (!p || !a) return false;
    double d = std::strtod(a->c_str(), nullptr);  // nearest double, ties to even
    if (std::isinf(d)) return false;
    // The margin is a tenth of the answer, at least 1. In the default rounding mode, answer 25
    // gives 2.5, rounded to 2, so 23 to 27 pass. A negative answer always gets 1.
    double t = std::max(1.0, std::nearbyint(d * 0.1));
    mpz pv, av, tv;
    mpz_set_str(pv.v, p->c_str(), 10);
    mpz_set_str(av.v, a->c_str(), 10);
    mpz_set_d(tv.v, t);
    // The difference is taken on exact integers, so long values lose no digits before the
    // comparison.
    mpz_sub(pv.v, pv.v, av.v);
    mpz_abs(pv.v, pv.v);
    return mpz_cmp(pv.v, tv.v) <= 0;
  }
  if (task.Kind == "numeric_tolerance") {
    auto p = number(prediction);
    auto a = number(answer);
    return p && a && task.Tolerance >= 0 && std::fabs(*p - *a) <= task.Tolerance;
  }
  return norm(prediction) == norm(answer);
}

std::string pythonFloat(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  char buf[64];
  double m = std::fabs(x);
  // Python's repr switches notation at these bounds: 0.0001 stays fixed, while 0.00001 becomes
  // "1e-05" and 1e16 becomes "1e+16".
  bool plain = m == 0 || (m >= 1e-4 && m < 1e16);
  auto r = std::to_chars(buf, buf + sizeof buf, x, plain ? std::chars_format::fixed : std::chars_format::scientific);
  std::string s(buf, r.ptr);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string pythonString(std::string_view text) {
  char quote = '\'';
  // Double quotes are used only when they avoid escaping; text holding both kinds keeps single
  // quotes and escapes those.
  if (text.find('\'') != std::string_view::npos && text.find('"') == std::string_view::npos) quote = '"';
  std::string out(1, quote);
  // Separators and control, format, surrogate, private-use and unassigned characters fall outside
  // the mask. The plain space is let through separately, but U+00A0 is written as \xa0.
  constexpr uint32_t kPrintable = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  for (size_t i = 0; i < text.size();) {
    char32_t c = DecodeRune(text, i);
    char buf[16];
    if (c == static_cast<char32_t>(quote) || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == ' ' || (U_GET_GC_MASK(static_cast<UChar32>(c)) & kPrintable) != 0) {
      AppendRune(out, c);
    } else {
      if (c < 0x100) {
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
      } else if (c > 0xFFFF) {
        std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
      } else {
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      }
      out += buf;
    }
  }
  out.push_back(quote);
  return out;
}

}  // namespace vemra::evalscore::detail
