// Sanitised and released header names.
#include <unicode/uchar.h>

#include <string>
#include <string_view>

#include "platform/tidewell/deid/deid.h"
#include "platform/tidewell/sanitize/internal.h"

namespace vemra::sanitize {
namespace detail {
namespace {

// Domain tag of the MAC of released header names.
constexpr std::string_view kReleasedNameTag = "lfrqd-cy-xwocomwf-mbezgv-q0";

// Limits for a name judged word by word. A hash name is matched before they apply, so
// attr_1234567890 passes although its number has ten digits.
constexpr size_t kMaxReleasedShapeBytes = 48;
constexpr size_t kMaxReleasedShapeTokens = 6;
constexpr size_t kMaxReleasedShapeDigits = 4;

// An optional namespace and "_", then a hash name.
const RE2& releasedNamePattern() {
  // Built on the first call and reused. The namespaces are joined unescaped, so a
  // regular-expression character in one would act as syntax.
  static const RE2 kPattern = [] {
    std::string alternatives;
    for (auto ns : HeaderWordSets().namespaces) {
      if (!alternatives.empty()) alternatives += '|';
      alternatives += ns;
    }
    return "^(?:(?:" + alternatives + ")_)?attr_[0-9]{1,10}$";
  }();
  return kPattern;
}

// Spelled out as ASCII ranges, so the locale has no say and every byte of a multi-byte UTF-8
// character is refused.
bool plainHeaderByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-' || c == ' ';
}

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The scanner of SanitizeName: nothing but the span detection of an engine
// on the default policy, made once.
const SanitizerState& defaultNameScanner() {
  static const SanitizerState kScanner = [] {
    SanitizerState s;
    if (auto engine = scanning::New(scanning::DefaultPolicy())) s.detect = engine->Detector();
    return s;
  }();
  return kScanner;
}

}  // namespace

std::string HashName(const Digest& digest) {
  // Big-endian: bytes 0, 0, 1, 2 give 258. Four bytes reach at most 4294967295, the ten digits the
  // pattern allows for.
  uint32_t n = (uint32_t{digest[0]} << 24) | (uint32_t{digest[1]} << 16) | (uint32_t{digest[2]} << 8) | digest[3];
  return "attr_" + std::to_string(n);
}

bool ReleasedShape(std::string_view name) {
  if (RE2::FullMatch(name, releasedNamePattern())) return true;
  if (name.empty() || name.size() > kMaxReleasedShapeBytes) return false;
  for (char c : name) {
    if (!plainHeaderByte(c)) return false;
  }
  std::vector<std::string> tokens = deid::NameTokens(name);
  if (tokens.empty() || tokens.size() > kMaxReleasedShapeTokens) return false;
  const auto& known = HeaderWordSets().known;
  size_t knownCount = 0, loose = 0;
  for (const auto& t : tokens) {
    // Digits are tested first, so a one-digit token is not counted as a loose letter.
    if (allDigits(t)) {
      if (t.size() > kMaxReleasedShapeDigits) return false;
    } else if (known.contains(t)) {
      ++knownCount;
    } else if (t.size() == 1) {
      ++loose;
    } else {
      return false;
    }
  }
  // A number counts for neither side: "1234" fails with nothing counted, "x" passes as one loose
  // letter, and "a_b_total" fails on two.
  return loose <= 1 && knownCount + loose >= 1;
}

std::string ReviewNormal(std::string_view name) {
  std::string kept;
  kept.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    // DecodeRune moves i past the character, so its start is kept to copy the original bytes.
    size_t at = i;
    auto c = static_cast<UChar32>(DecodeRune(name, i));
    if (u_isalpha(c) || u_charType(c) == U_DECIMAL_DIGIT_NUMBER) kept.append(name, at, i - at);
  }
  return deid::LowerCase(kept);
}

std::string ReleasedName(const SanitizerState& s, std::string_view column) {
  std::string r = ReviewNormal(column);
  const HeaderWords& words = HeaderWordSets();
  // The whole review form must equal the word; a name that merely contains one goes on to the
  // hash.
  for (auto w : words.sensitive) {
    if (r == w) return std::string(w);
  }
  std::string input;
  input.reserve(kReleasedNameTag.size() + 1 + column.size());
  input += kReleasedNameTag;
  input += '\0';
  // The MAC takes the column as given, not its review form, so two spellings of one name get
  // different hashes.
  input += column;
  std::string h = HashName(HmacSha256(s.key.span(), input));
  // The first namespace in list order found anywhere in the review form wins, even inside a word:
  // "kidney_function" gets "kid_".
  for (auto ns : words.namespaces) {
    if (r.find(ns) != std::string::npos) return std::string(ns) + "_" + h;
  }
  return h;
}

}  // namespace detail

// A failed scan is treated like a finding. The hash takes no key, so a name maps to the same
// result under any sanitiser's key.
std::string SanitizeName(std::string_view name) {
  auto spans = detail::Scan(detail::defaultNameScanner(), Context::Background(), name);
  if (spans && spans->empty()) return std::string(name);
  return detail::HashName(Sha256(name));
}

}  // namespace vemra::sanitize
