#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/tidewell/sampletestcmd/internal.h"
#include "platform/tidewell/synth/synth.h"

namespace vemra::sampletestcmd {
namespace detail {

FlagSet flags(std::string_view name) { return FlagSet{std::string(name), {}}; }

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

Result<UniqueFd> local(std::string_view root, std::string_view relative) {
  std::vector<std::string> parts;
  for (size_t start = 0; start <= relative.size();) {
    size_t slash = std::min(relative.find('/', start), relative.size());
    std::string_view part = relative.substr(start, slash - start);
    // ".." would climb out of the folder, and "." or "" name nothing new.
    if (part == "..") return Fail(SysError("open", EACCES));
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = slash + 1;
  }
  if (parts.empty()) return Fail(SysError("open", EACCES));
  // The root itself first: it must not be a link either.
  const std::string top = root.empty() ? "." : std::string(root);
  struct stat st;
  if (::lstat(top.c_str(), &st) != 0) return Fail(SysError("lstat", errno));
  if (S_ISLNK(st.st_mode)) return Fail(SysError("open", EACCES));
  // Each step is opened relative to the folder before it, with no link
  // followed, so nothing can be swapped in between the look and the open.
  UniqueFd dir(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return Fail(SysError("open", errno));
  for (size_t k = 0; k < parts.size(); ++k) {
    const char* name = parts[k].c_str();
    if (::fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(SysError("lstat", errno));
    if (S_ISLNK(st.st_mode)) return Fail(SysError("open", EACCES));
    if (k + 1 < parts.size()) {
      UniqueFd next(::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next.valid()) return Fail(SysError("open", errno == ELOOP ? EACCES : errno));
      dir = std::move(next);
    }
  }
  UniqueFd file(::openat(dir.get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.valid()) return Fail(SysError("open", errno == ELOOP ? EACCES : errno));
  if (::fstat(file.get(), &st) != 0) return Fail(SysError("stat", errno));
  if (!S_ISREG(st.st_mode)) return Fail(SysError("open", EACCES));
  // Reads block as usual once the file is known to be regular.
  int fl = ::fcntl(file.get(), F_GETFL);
  if (fl >= 0) ::fcntl(file.get(), F_SETFL, fl & ~O_NONBLOCK);
  return file;
}

int generate(const std::vector<std::string>& args, const Writer&, const Writer& stderr_w) {
  std::string out, scale = "small";
  int64_t seed = 1;
  FlagSet set = flags("generate");
  set.Add("out", &out, "output corpus directory (must not contain dump or truth.json)");
  set.Add("seed", &seed, "synthetic generation seed");
  set.Add("scale", &scale, "synthetic scale: small or demo");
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
  if (word.starts_with("--")) return detail::build(ctx, args, stdout_w, stderr_w, real);
  if (word == "build") return detail::build(ctx, rest, stdout_w, stderr_w, real);
  if (word == "generate") return detail::generate(rest, stdout_w, stderr_w);
  // review-queue, review-import and grade are not part of this tool yet:
  // they refuse with the failure line and publish nothing.
  if (word == "review-queue" || word == "review-import" || word == "grade") return detail::failed(stderr_w);
  return detail::usage(stderr_w);
}

}  // namespace vemra::sampletestcmd
