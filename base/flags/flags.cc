/*
 * Turns command-line words into typed values and reports bad ones with a message and a flag list.
 * ParseFlags first takes a snapshot of the targets through describe, then walks the words, looks
 * up the flag by name and hands its text to setValue, which picks a parser by the target's type.
 * The parsers return nullptr on success or a static fault text, which ParseFlags puts at the end
 * of its message. The snapshot must come before the first assignment, because flagList prints
 * defaults from it after targets may have changed. ParseInt, ParseUint and ParseFloat run the same
 * parsers, so both routes accept the same numbers.
 */
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "base/flags/flags.h"

namespace vemra::flags {
namespace {

// The flag package's two value faults.
constexpr const char* kParseError = "parse error";
// Differs from a syntax fault only in the message text; the exported number functions turn both
// into nullopt.
constexpr const char* kRangeError = "value out of range";

// Setting bit 0x20 folds ASCII capitals onto small letters: 'X' (0x58) becomes 'x' (0x78). Other
// characters may change as well, so the result is only good for comparing with letters.
char lower(char c) { return static_cast<char>(c | 0x20); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// strconv's underscoreOK: underscores only between digits, or between a base
// prefix and a digit.
bool underscoreOK(std::string_view s) {
  // The kind of the last character seen: '^' at the start, '0' for a digit or base prefix, '_' for
  // an underscore, '!' for anything else.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, which lets an underscore follow it directly, as in "0x_1p0".
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if (isDigit(s[i]) || (hex && lower(s[i]) >= 'a' && lower(s[i]) <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // An underscore needs a digit after it as well: "1_.5" fails here, and a trailing underscore
    // fails in the final return.
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Counts and money are decimal: digits only, and no leading zero before
// another digit, so "0500", "0x10" and "1_000" are faults rather than 320,
// 16 and 1000 (strconv's base-0 forms). nullptr or the fault.
const char* parseUint(std::string_view s, uint64_t& out) {
  out = 0;
  // The length test lets a plain "0" through while "00" and "0500" are refused.
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return kParseError;
  uint64_t n = 0;
  for (char c : s) {
    if (!isDigit(c)) return kParseError;
    const unsigned d = static_cast<unsigned>(c - '0');
    // Tests before multiplying, so n never wraps. With n = 1844674407370955161 a next digit 5
    // gives exactly UINT64_MAX and passes; a 6 lowers the bound to 1844674407370955160 and is out
    // of range.
    if (n > (UINT64_MAX - d) / 10) return kRangeError;
    n = n * 10 + d;
  }
  out = n;
  return nullptr;
}

// A decimal with an optional sign, as strconv.ParseInt(s, 10, 64): "+5" is
// 5 and "-0" is 0.
const char* parseInt(std::string_view s, int64_t& out) {
  out = 0;
  if (s.empty()) return kParseError;
  bool neg = false;
  // Strips one sign at most. "+-1" leaves "-1", which parseUint refuses because it takes no sign,
  // and "-" leaves an empty text, refused too.
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t un = 0;
  if (const char* err = parseUint(s, un); err != nullptr) return err;
  // 2^63 is the magnitude of INT64_MIN but one more than INT64_MAX, hence the two different
  // comparisons below.
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  if (!neg && un >= kCutoff) return kRangeError;
  if (neg && un > kCutoff) return kRangeError;
  // Negates while still unsigned, since the magnitude 2^63 has no positive int64_t form; the
  // conversion then yields INT64_MIN.
  out = neg ? static_cast<int64_t>(0 - un) : static_cast<int64_t>(un);
  return nullptr;
}

// The syntax of strconv.ParseFloat: decimal or 0x-hexadecimal (with a
// mandatory p exponent), underscores between digits, inf/infinity/nan.
const char* parseFloat(std::string_view s, double& out) {
  out = 0;
  if (s.empty()) return kParseError;
  {
    // The named values are settled on a copy without its sign, so the digit scan below still
    // starts from the whole text.
    std::string_view t = s;
    bool neg = false;
    if (t[0] == '+' || t[0] == '-') {
      neg = t[0] == '-';
      t.remove_prefix(1);
    }
    if (EqualFold(t, "inf") || EqualFold(t, "infinity")) {
      out = neg ? -INFINITY : INFINITY;
      return nullptr;
    }
    // Equal sizes mean that no sign was removed. "+nan" therefore falls through to the digit scan
    // and fails there.
    if (t.size() == s.size() && EqualFold(t, "nan")) {
      out = NAN;
      return nullptr;
    }
  }
  size_t i = 0;
  if (s[i] == '+' || s[i] == '-') ++i;
  bool hex = false;
  // Something must follow the prefix. A bare "0x" is scanned as the decimal 0 and refused for the
  // leftover 'x'.
  if (i + 2 < s.size() && s[i] == '0' && lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  // The scan only checks the syntax and finds where the number ends; strtod works out the value
  // later.
  bool underscores = false, sawDot = false, sawDigits = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      // A second dot ends the scan: "1..2" stops at index 2 and is refused because the text is not
      // used up.
      if (sawDot) break;
      sawDot = true;
    } else if (isDigit(c) || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      sawDigits = true;
    } else {
      break;
    }
  }
  if (!sawDigits) return kParseError;
  // In hexadecimal 'e' is a digit, so 'p' marks the exponent there. The exponent's own digits are
  // decimal in both forms, and at least one is required.
  if (i < s.size() && lower(s[i]) == (hex ? 'p' : 'e')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !isDigit(s[i])) return kParseError;
    for (; i < s.size() && (isDigit(s[i]) || s[i] == '_'); ++i) {
      if (s[i] == '_') underscores = true;
    }
  } else if (hex) {
    return kParseError;
  }
  if (underscores && !underscoreOK(s.substr(0, i))) return kParseError;
  if (i != s.size()) return kParseError;
  // strtod knows no underscores and needs a terminating null, which a string_view does not
  // promise.
  std::string plain;
  for (char c : s) {
    if (c != '_') plain.push_back(c);
  }
  errno = 0;
  char* end = nullptr;
  double v = strtod(plain.c_str(), &end);
  if (end != plain.c_str() + plain.size()) return kParseError;
  // The spelled-out infinities have returned above, so an infinite result here means overflow, as
  // for "1e400". A value too small for a double is not refused.
  if (std::isinf(v)) return kRangeError;
  out = v;
  return nullptr;
}

// Matches whole spellings exactly, so "tRUE" and "yes" are faults. On a fault `out` is left as it
// was.
const char* parseBool(std::string_view s, bool& out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), s) != std::end(kTrue)) {
    out = true;
    return nullptr;
  }
  if (std::find(std::begin(kFalse), std::end(kFalse), s) != std::end(kFalse)) {
    out = false;
    return nullptr;
  }
  return kParseError;
}

// strconv.FormatFloat(v, 'g', -1, 64).
std::string formatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char sci[64];
  // The scientific form comes first because its exponent decides the layout. Without a precision,
  // to_chars writes the shortest digits that read back as the same double.
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view s(sci, static_cast<size_t>(r.ptr - sci));
  size_t e = s.find('e');
  int exp = 0;
  // from_chars accepts no plus sign, so it is stepped over; a minus sign is kept.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  // 1000000 has exponent 6 and stays "1e+06"; 100000 has exponent 5 and becomes "100000"; 0.85 has
  // exponent -1 and becomes "0.85".
  if (exp < -4 || exp >= 6) return std::string(s);  // to_chars writes e+XX as Go does
  char fixed[400];
  auto f = std::to_chars(fixed, fixed + sizeof fixed, v, std::chars_format::fixed);
  return std::string(fixed, f.ptr);
}

// What flagList needs to know about a target, copied out so that later assignments to the target
// do not show in it.
struct Value {
  std::string text;  // the current value as the flag list shows it
  bool isBool = false;
  bool isString = false;
  std::string_view typeName;  // "" for booleans
  bool isZero = false;
};

// Reads through the target pointer, so it must not be null. The order of the braces follows the
// fields of Value.
Value describe(const FlagTarget& target) {
  return std::visit(
      [](auto* p) -> Value {
        using T = std::remove_pointer_t<decltype(p)>;
        if constexpr (std::is_same_v<T, bool>) {
          return {*p ? "true" : "false", true, false, "", !*p};
        } else if constexpr (std::is_same_v<T, std::string>) {
          return {*p, false, true, "string", p->empty()};
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return {std::to_string(*p), false, false, "int", *p == 0};
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          return {std::to_string(*p), false, false, "uint", *p == 0};
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          // A list is reported as zero even when it already holds items, so no default is printed
          // for it.
          return {"", false, false, "value", true};
        } else {
          // Negative zero does not count as zero and is listed as "(default -0)".
          return {formatFloat(*p), false, false, "float", *p == 0 && !std::signbit(*p)};
        }
      },
      target);
}

const char* setValue(const FlagTarget& target, std::string_view text) {
  return std::visit(
      [text](auto* p) -> const char* {
        using T = std::remove_pointer_t<decltype(p)>;
        if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          p->emplace_back(text);  // a list flag gathers every occurrence
          return nullptr;
        } else {
          // Parses into a local and assigns only on success, so a refused value leaves the target
          // untouched.
          T v{};
          const char* err;
          if constexpr (std::is_same_v<T, bool>) {
            err = parseBool(text, v);
          } else if constexpr (std::is_same_v<T, std::string>) {
            v = std::string(text);
            err = nullptr;
          } else if constexpr (std::is_same_v<T, int64_t>) {
            err = parseInt(text, v);
          } else if constexpr (std::is_same_v<T, uint64_t>) {
            err = parseUint(text, v);
          } else {
            err = parseFloat(text, v);
          }
          if (err == nullptr) *p = std::move(v);
          return err;
        }
      },
      target);
}

// Go's FlagSet.PrintDefaults after "Usage of NAME:".
std::string flagList(std::string_view name, std::span<const Flag> flags, const std::vector<Value>& defaults) {
  std::string out = name.empty() ? "Usage:\n" : "Usage of " + std::string(name) + ":\n";
  // Sorts indices, not flags, because flags[i] and defaults[i] must stay paired.
  std::vector<size_t> order(flags.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return flags[a].name < flags[b].name; });
  for (size_t i : order) {
    const Flag& f = flags[i];
    const Value& def = defaults[i];
    // Indent, hyphen and one letter make four characters. A type name pushes the line past that,
    // so only a one-letter boolean gets the tab.
    std::string line = "  -" + std::string(f.name);
    if (!def.typeName.empty()) line += " " + std::string(def.typeName);
    // One-letter booleans keep their help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : f.usage) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line.push_back(c);
      }
    }
    if (!def.isZero) {
      line += " (default " + (def.isString ? Quote(def.text) : def.text) + ")";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace

std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t v;
  if (parseInt(s, v) != nullptr) return std::nullopt;
  return v;
}

std::optional<uint64_t> ParseUint(std::string_view s) {
  uint64_t v;
  if (parseUint(s, v) != nullptr) return std::nullopt;
  return v;
}

std::optional<double> ParseFloat(std::string_view s) {
  double v;
  if (parseFloat(s, v) != nullptr) return std::nullopt;
  return v;
}

Result<std::vector<std::string>> ParseFlags(std::string_view name, std::span<const Flag> flags,
                                            std::span<const std::string> args, const Writer& messages) {
  std::vector<Value> defaults;
  defaults.reserve(flags.size());
  for (const Flag& f : flags) defaults.push_back(describe(f.target));
  // The same line goes to the writer, followed by the flag list, and into the returned error.
  auto fail = [&](std::string line) -> Result<std::vector<std::string>> {
    messages(line + "\n" + flagList(name, flags, defaults));
    return Fail(Error(kErrFlag, std::move(line)));
  };

  size_t i = 0;
  while (i < args.size()) {
    const std::string& word = args[i];
    // A word left here is not consumed: i still points at it, so it heads the returned rest.
    if (word.size() < 2 || word[0] != '-') break;
    size_t minuses = 1;
    if (word[1] == '-') {
      minuses = 2;
      if (word.size() == 2) {
        ++i;  // "--" ends the flags
        break;
      }
    }
    std::string_view flag = std::string_view(word).substr(minuses);
    // With two hyphens removed, "---json" leaves "-json" and "--=x" leaves "=x"; neither can be a
    // name.
    if (flag.empty() || flag[0] == '-' || flag[0] == '=') return fail("bad flag syntax: " + word);
    ++i;
    std::optional<std::string_view> value;
    if (size_t eq = flag.find('=', 1); eq != std::string_view::npos) {
      value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
    }
    auto it = std::find_if(flags.begin(), flags.end(), [&](const Flag& f) { return f.name == flag; });
    if (it == flags.end()) {
      // Checked only after the lookup failed, so a command may define its own -h or -help.
      if (flag == "help" || flag == "h") {
        messages(flagList(name, flags, defaults));
        return Fail(kErrHelp);
      }
      return fail("flag provided but not defined: -" + std::string(flag));
    }
    if (std::holds_alternative<bool*>(it->target)) {
      if (!value) {
        *std::get<bool*>(it->target) = true;
      } else if (const char* err = setValue(it->target, *value); err != nullptr) {
        return fail(Format("invalid boolean value %s for -%s: %s", Quote(*value).c_str(),
                           std::string(flag).c_str(), err));
      }
      continue;
    }
    if (!value) {
      // i has already moved past the flag, so reaching the end means there is no word left to
      // take.
      if (i == args.size()) return fail("flag needs an argument: -" + std::string(flag));
      value = args[i++];
    }
    if (const char* err = setValue(it->target, *value); err != nullptr) {
      return fail(Format("invalid value %s for flag -%s: %s", Quote(*value).c_str(), std::string(flag).c_str(), err));
    }
  }
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

}  // namespace vemra::flags
