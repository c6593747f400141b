/*
 * Picks the data directory from the environment and cleans paths as text alone, without asking the
 * file system, so a ".." after a symbolic link is resolved by its spelling.
 */
#include <string>
#include <vector>

#include "platform/cmd/vemra-data/cli.h"

namespace vemra::cli {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    // "a/../../b" gives "../b": the first ".." removes "a", the second finds nothing left to
    // remove and is kept.
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path may climb; a rooted one stops at "/"
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

std::string Home(const Env& env) {
  // An empty variable counts as unset. This value is returned as given, without CleanPath, even
  // when it is relative.
  std::string home = env.Getenv("VEMRA_DATA_HOME");
  if (!home.empty()) return home;
  // A relative XDG_DATA_HOME is ignored, as the base-directory convention says.
  std::string data = env.Getenv("XDG_DATA_HOME");
  if (data.starts_with('/')) return CleanPath(data + "/vemra-data");
  std::string user = env.Getenv("HOME");
  if (!user.empty()) return CleanPath(user + "/.local/share/vemra-data");
  return "vemra-data";
}

}  // namespace vemra::cli
