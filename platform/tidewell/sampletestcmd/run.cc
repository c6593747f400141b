/*
 * Turns the words of a sample-test command line into an exit code. Run picks the sub-command,
 * mostly by the first word, hands the other words on and returns the code it gets back. parse
 * separates flags from positional words and fills the variables bound to the FlagSet, so generate
 * reads its own variables only once parse has succeeded. usage and failed pair the two fixed
 * messages with exit codes 2 and 1.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/tidewell/sampletestcmd/internal.h"
#include "platform/tidewell/evalscore/evalscore.h"
#include "platform/tidewell/synth/synth.h"

namespace vemra::sampletestcmd {
namespace detail {

FlagSet flags(std::string_view name) { return FlagSet{std::string(name), {}}; }

// Gathers first, applies second: an undefined flag or a missing value returns before ParseFlags
// runs, so no bound variable changes. A bad value or a wrong word count shows up later, when
// variables may already be set. A negative `want` accepts any number of positional words.
std::optional<std::vector<std::string>> parse(FlagSet& set, const std::vector<std::string>& args, int want) {
  std::vector<std::string> positional, flag_words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (a.empty() || a == "-" || a[0] != '-') {
      positional.push_back(a);
      continue;
    }
    std::string_view name = a;
    // "--out=A" becomes "out=A", then "out". A word of dashes alone finds npos, and min clamps it
    // because remove_prefix may not go past the end.
    name.remove_prefix(std::min(name.find_first_not_of('-'), name.size()));
    name = name.substr(0, name.find('='));
    auto def = std::find_if(set.defs.begin(), set.defs.end(), [&](const flags::Flag& f) { return f.name == name; });
    if (def == set.defs.end()) return std::nullopt;  // -h and --help among them
    flag_words.push_back(a);
    if (a.find('=') == std::string::npos && !flags::IsBool(*def)) {
      if (i + 1 == args.size()) return std::nullopt;
      flag_words.push_back(args[++i]);  // the value, whatever it looks like
    }
  }
  auto rest = flags::ParseFlags(set.name, set.defs, flag_words, DiscardWriter());
  if (!rest || !rest->empty()) return std::nullopt;
  if (want >= 0 && positional.size() != static_cast<size_t>(want)) return std::nullopt;
  return positional;
}

int usage(const Writer& stderr_w) {
  if (stderr_w) stderr_w(std::string(kUsage) + "\n");
  return 2;
}

int failed(const Writer& stderr_w) {
  if (stderr_w) stderr_w(std::string(kFailureLine) + "\n");
  return 1;
}

int generate(const std::vector<std::string>& args, const Writer&, const Writer& stderr_w) {
  std::string out, scale = "small";
  int64_t seed = 1;
  FlagSet set = flags("generate");
  set.Add("out", &out, "output corpus directory (must not contain dump or truth.json)");
  set.Add("seed", &seed, "synthetic generation seed");
  set.Add("scale", &scale, "synthetic scale: small or demo");
  // parse has to stand first: the tests after it read what it stored in out and scale.
  if (!parse(set, args, 0) || out.empty() || (scale != "small" && scale != "demo")) return usage(stderr_w);
  if (!synth::Generate(out, seed, scale)) return failed(stderr_w);
  return 0;
}

}  // namespace detail

int Run(const Context& ctx, const std::vector<std::string>& args, const Writer& stdout_w, const Writer& stderr_w) {
  return Run(ctx, args, stdout_w, stderr_w, sampletest::RealData{});
}

int Run(const Context& ctx, const std::vector<std::string>& args, const Writer& stdout_w, const Writer& stderr_w,
        const sampletest::RealData& real) {
  if (args.empty() || args[0].size() < 2) return detail::usage(stderr_w);
  const std::string& word = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  // A sub-command's help request alone is answered, never taken for a usage error.
  if (rest.size() == 1 && (rest[0] == "--help" || rest[0] == "-h") && !word.starts_with("-")) {
    // A missing writer or a failed write gives 1, so 0 means the text was handed over.
    return stdout_w && stdout_w(std::string(kUsage) + "\n") ? 0 : 1;
  }
  // Here the first word is itself a flag, so build gets args whole; passing rest would lose it.
  if (word.starts_with("--")) return detail::build(ctx, args, stdout_w, stderr_w, real);
  if (word == "build") return detail::build(ctx, rest, stdout_w, stderr_w, real);
  if (word == "generate") return detail::generate(rest, stdout_w, stderr_w);
  if (word == "grade") return detail::grade(ctx, rest, stdout_w, stderr_w);
  if (word == "review-queue") return detail::reviewQueue(ctx, rest, stdout_w, stderr_w);
  if (word == "review-import") return detail::reviewImport(ctx, rest, stdout_w, stderr_w);
  return detail::usage(stderr_w);
}

}  // namespace vemra::sampletestcmd
