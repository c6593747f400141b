// Lexical path rules of the inventory: clean, join, absolute.
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/tidewell/inventory/internal.h"

namespace vemra::inventory::detail {

// Normalizes paths as text, without looking at links: "a/../b" becomes "b" whatever a is. Both
// joinPath and absPath finish through cleanPath, so non-empty results have single slashes, no
// trailing slash except in "/", and ".." only at the front of a relative path.
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // At the root ".." has nowhere to go and is dropped: "/../a" gives "/a", while "../../a"
      // keeps both.
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string s = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) s += '/';
    s += out[k];
  }
  return s.empty() ? "." : s;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? "" : cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  return cleanPath(s);
}

Result<std::string> absPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return cleanPath(path);
  std::string cwd(PATH_MAX, '\0');
  // ERANGE means the buffer was too short, so it doubles until the directory fits.
  while (getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return Fail(SysError("getcwd", errno));
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(cwd.find('\0'));
  return joinPath(cwd, path);
}

}  // namespace vemra::inventory::detail
