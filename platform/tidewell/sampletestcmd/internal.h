// Internals of the sample-test sub-commands, shared by them and open to
// their own tests.
#ifndef VEMRA_PLATFORM_TIDEWELL_SAMPLETESTCMD_INTERNAL_H_
#define VEMRA_PLATFORM_TIDEWELL_SAMPLETESTCMD_INTERNAL_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "base/flags/flags.h"
#include "base/json/json.h"
#include "platform/tidewell/sampletestcmd/sampletestcmd.h"

namespace vemra::sampletestcmd::detail {

// The value of the repeatable --reference flag: every occurrence appends
// its text (an empty one too), in order.
using references = std::vector<std::string>;

// A sub-command's flag set. Its parser's own messages (error lines, flag
// listings) are always discarded; faults come back to the caller.
struct FlagSet {
  std::string name;
  std::vector<flags::Flag> defs;
  void Add(std::string_view flag, flags::FlagTarget target, std::string_view help) {
    defs.push_back({flag, target, help});
  }
};

// A new, empty flag set named `name`.
FlagSet flags(std::string_view name);

// Flags and positional words in any order. "--" makes every later word
// positional; a word not starting with "-", "-" alone and "" are
// positional; any other word is a flag, whose name (leading dashes gone,
// cut at the first "=") must be defined, and which takes the next word as
// its value unless it carries "=" or is a boolean. The flag words are then
// applied in order with the flag parser (the last occurrence wins; a list
// flag gathers). nullopt for any fault, and when `want` >= 0 and the
// number of positional words differs from it.
std::optional<std::vector<std::string>> parse(FlagSet& set, const std::vector<std::string>& args, int want);

// The usage text and a line feed on `stderr_w`; returns 2.
int usage(const Writer& stderr_w);
// The failure line and a line feed on `stderr_w`; returns 1.
int failed(const Writer& stderr_w);

// One compact standard JSON line on `stdout_w`; 0 when written, else 1.
template <class T>
int emit(const Writer& stdout_w, const T& value) {
  std::string line = json::Write(value);
  line.push_back('\n');
  return stdout_w && stdout_w(line) ? 0 : 1;
}

// Opens the regular file `relative` ("/"-separated) below `root` without
// passing through a link: the root and every component are looked at
// without following links; a link, a ".." component or a final object that
// is not a regular file is refused with the permission-denied SysError; a
// missing component is returned as its SysError (kErrNotExist). The file
// is open for reading.
Result<UniqueFd> local(std::string_view root, std::string_view relative);

// The sub-commands.
int generate(const std::vector<std::string>& args, const Writer& stdout_w, const Writer& stderr_w);
int build(const Context& ctx, const std::vector<std::string>& args, const Writer& stdout_w, const Writer& stderr_w,
          const sampletest::RealData& real);

// What the build's checks make of its words: the builder's options (with
// the real-data binding, its receipts read, only under --real-data), the
// --json flag and the reference documents. nullopt for a usage error, and
// with *secret_unreadable set when the secret file could not be read (the
// one operational failure before the build).
int reviewQueue(const Context& ctx, const std::vector<std::string>& args, const Writer& stdout_w,
                const Writer& stderr_w);
int reviewImport(const Context& ctx, const std::vector<std::string>& args, const Writer& stdout_w,
                 const Writer& stderr_w);
// ---- grade ----
int grade(const Context& ctx, const std::vector<std::string>& args, const Writer& stdout_w, const Writer& stderr_w);

struct BuildRequest {
  sampletest::Options options;
  bool json = false;
  detail::references references;
};
std::optional<BuildRequest> buildRequest(const std::vector<std::string>& args, const sampletest::RealData& real,
                                         bool* secret_unreadable);

}  // namespace vemra::sampletestcmd::detail

#endif  // VEMRA_PLATFORM_TIDEWELL_SAMPLETESTCMD_INTERNAL_H_
