/*
 * Splits a field name into lower-case word tokens, and lower-cases text one code point at a time.
 * NameTokens first decodes the whole name into runes, each with its class, then walks them once,
 * opening a token at a letter or digit and closing it at a separator or a change of class. Classes
 * are taken before lower-casing, since capitals mark word starts. Abbreviations are looked up only
 * when a token is closed, so they match a whole token whatever its case was.
 */
#include <unicode/uchar.h>

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/tidewell/deid/deid.h"

namespace vemra::deid {
namespace {

// Whole tokens that are written short in field names.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kAbbreviations{{
    {"acct", "account"},
    {"pwd", "password"},
    {"dx", "diagnosis"},
    {"rx", "prescription"},
    {"no", "number"},
    {"num", "number"},
    {"nbr", "number"},
}};

enum class Class : uint8_t { kSeparator, kDigit, kUpper, kLower, kOtherLetter };

// Beyond ASCII the Unicode general category decides; marks, symbols and numbers that are not
// decimal digits fall to the default and so end a token.
Class classOf(char32_t c) {
  if (c < 0x80) {
    if (c >= '0' && c <= '9') return Class::kDigit;
    if (c >= 'A' && c <= 'Z') return Class::kUpper;
    if (c >= 'a' && c <= 'z') return Class::kLower;
    return Class::kSeparator;
  }
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_UPPERCASE_LETTER: return Class::kUpper;
    case U_LOWERCASE_LETTER: return Class::kLower;
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER: return Class::kOtherLetter;
    case U_DECIMAL_DIGIT_NUMBER: return Class::kDigit;
    default: return Class::kSeparator;
  }
}

struct Rune {
  char32_t c;
  Class cls;
};

void appendLower(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
  } else {
    AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
  }
}

void closeToken(const std::vector<Rune>& runes, size_t from, size_t to, std::vector<std::string>& out) {
  std::string token;
  token.reserve(to - from);
  for (size_t i = from; i < to; ++i) appendLower(token, runes[i].c);
  // The table holds lower-case keys, so the lookup has to follow the lower-casing above.
  for (const auto& [shortForm, expansion] : kAbbreviations) {
    if (token == shortForm) {
      token = expansion;
      break;
    }
  }
  out.push_back(std::move(token));
}

}  // namespace

std::string LowerCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) appendLower(out, DecodeRune(text, i));
  return out;
}

std::vector<std::string> NameTokens(std::string_view name) {
  std::vector<Rune> runes;
  runes.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    char32_t c = DecodeRune(name, i);
    runes.push_back({c, classOf(c)});
  }

  std::vector<std::string> tokens;
  constexpr size_t kNone = static_cast<size_t>(-1);
  size_t open = kNone;
  for (size_t g = 0; g < runes.size(); ++g) {
    Class c = runes[g].cls;
    if (c == Class::kSeparator) {
      if (open != kNone) closeToken(runes, open, g, tokens);
      open = kNone;
      continue;
    }
    if (open != kNone) {
      // An open token means the rune before g belongs to it, so g is at least 1 and p is not a
      // separator.
      Class p = runes[g - 1].cls;
      bool hasNext = g + 1 < runes.size();
      // Digits split from letters on both sides, and a capital after a lower-case letter starts a
      // word. In a run of capitals the last one starts a word if a lower-case letter follows: in
      // SSNNumber the second N (g = 3) has u after it, which gives ssn and number.
      bool boundary = (c == Class::kDigit) != (p == Class::kDigit) ||
                      (c == Class::kUpper && p == Class::kLower) ||
                      (c == Class::kUpper && p == Class::kUpper && hasNext && runes[g + 1].cls == Class::kLower);
      if (boundary) {
        closeToken(runes, open, g, tokens);
        open = kNone;
      }
    }
    // The rune that caused a boundary opens the next token itself, so it is not lost.
    if (open == kNone) open = g;
  }
  if (open != kNone) closeToken(runes, open, runes.size(), tokens);
  return tokens;
}

}  // namespace vemra::deid
