// Internal to the sanitize component: its fixed tables and the operations
// that the component's parts share. Other components include sanitize.h.
#ifndef VEMRA_PLATFORM_TIDEWELL_SANITIZE_INTERNAL_H_
#define VEMRA_PLATFORM_TIDEWELL_SANITIZE_INTERNAL_H_

#include <re2/re2.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/tidewell/sanitize/sanitize.h"

namespace vemra::sanitize::detail {

using WordSet = std::unordered_set<std::string_view>;

// RE2 options of every pattern of the component: UTF-8, quiet.
RE2::Options QuietOptions();

// `text` without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view text);

// ---------------------------------------------------------------------------
// Classification
// ---------------------------------------------------------------------------

struct DefaultRule {
  std::string_view name;
  std::string_view action;
};
// The 26 built-in rules in their table order.
std::span<const DefaultRule> DefaultRules();

// Lower case per code point, with "_", "-" and "." removed.
std::string Normalize(std::string_view name);

// The action of a name from its words; with `withHealth` false the health
// rule is left out, so the result says whether the name speaks of anything
// besides health.
std::string_view ClassifyName(std::string_view name, bool withHealth);

// The word sets of released header names, fixed at start.
struct HeaderWords {
  std::vector<std::string_view> sensitive;   // sensitiveHeaderWords, in order
  std::vector<std::string_view> namespaces;  // headerNamespaces, in order
  std::unordered_set<std::string> known;     // knownHeaderWords
};
const HeaderWords& HeaderWordSets();

// ---------------------------------------------------------------------------
// Health
// ---------------------------------------------------------------------------

struct Band {
  std::string_view name;
  double lo;
  double hi;
  std::string_view unit;
};

// The health name: ".", "-" and white space as "_", a "_" before camel-case
// capitals, lower case ("HbA1c" gives "hb_a1c").
std::string HealthName(std::string_view name);
// The band of the first "_" part of a health name that is a band key.
const Band* Analyte(std::string_view healthName);
// Whether `text` (a run of tokens written together) is a band key.
bool BandKey(std::string_view text);
// A health column whose name classifies as nothing with health left out.
bool HealthOnly(std::string_view name);
// Whether a keyword of the diagnosis or procedure tables (through its word
// forms) stands between word boundaries in the lower-case `text`.
bool ClinicalWord(std::string_view text, std::string_view keyword);
// Whether a value of an opted-in health column is a plain structured code,
// band, drug list or condition that may be released unchanged.
bool StructuredHealth(std::string_view name, std::string_view value);

}  // namespace vemra::sanitize::detail

#endif  // VEMRA_PLATFORM_TIDEWELL_SANITIZE_INTERNAL_H_
