// flags: the one command-line flag parser of the system, in the syntax and
// with the messages of Go's flag package, for the console commands and for
// the sample-test sub-commands that sit below them.
//
// One or two leading hyphens; a value after "=" or as the next word; a
// boolean alone or with "=value"; parsing stops at the first word that is not
// a flag (a lone "-" included) or after "--". Integers are decimal: an
// optional sign (signed flags only), then digits with no leading zero before
// another digit; a base prefix, a leading-zero octal or an underscore is a
// fault, never read in another base ("+5" is 5, "-0" is 0, "0500" and "0x10"
// are refused). Booleans take 1 t T TRUE true True 0 f F FALSE false False. The last occurrence of a flag wins, except
// for a list flag, which gathers every occurrence in order.
//
//   bool json = false;
//   std::string keys;
//   Flag defs[] = {{"keys", &keys, "private key file"}, {"json", &json, "JSON output"}};
//   auto rest = ParseFlags("show", defs, args, env.Stderr);  // or DiscardWriter()
#ifndef VEMRA_BASE_FLAGS_FLAGS_H_
#define VEMRA_BASE_FLAGS_FLAGS_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/base.h"

namespace vemra::flags {

inline constexpr ErrorCode kErrHelp{"flag: help requested"};
inline constexpr ErrorCode kErrFlag{"flag: invalid arguments"};

// Where a flag's value goes; the target's value when parsing starts is the
// default shown in the flag list. A std::vector<std::string> target is a
// repeatable text flag: each occurrence appends its value (an empty one
// too) and never fails.
using FlagTarget = std::variant<bool*, std::string*, int64_t*, uint64_t*, double*, std::vector<std::string>*>;

struct Flag {
  std::string_view name;  // without hyphens
  FlagTarget target;
  std::string_view usage;  // description in the flag list
};

// True for a flag that takes no value word (a boolean).
inline bool IsBool(const Flag& f) { return std::holds_alternative<bool*>(f.target); }

// Parses `args` against `flags`. Returns the words left after the flags.
// A help request (-h, -help, --help when not defined) writes the flag list
// ("Usage of NAME:" and the defaults in Go's layout) to `messages` and fails
// with kErrHelp; any other fault writes Go's message line (such as "flag
// provided but not defined: -x") and the flag list, and fails with kErrFlag
// carrying that line as its text. Pass DiscardWriter() to keep the parser
// quiet. Targets of flags parsed before a fault keep their new values.
Result<std::vector<std::string>> ParseFlags(std::string_view name, std::span<const Flag> flags,
                                            std::span<const std::string> args, const Writer& messages);

// The flag forms of the numbers: decimal integers as above (64-bit signed
// and unsigned), floats as Go's strconv.ParseFloat(s, 64); nullopt on a
// syntax or range fault.
std::optional<int64_t> ParseInt(std::string_view s);
std::optional<uint64_t> ParseUint(std::string_view s);
std::optional<double> ParseFloat(std::string_view s);

}  // namespace vemra::flags

#endif  // VEMRA_BASE_FLAGS_FLAGS_H_
