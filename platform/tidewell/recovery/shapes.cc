// The text shapes of the records: digests and the origin of an account, an
// https URL that is a scheme, a host and perhaps a port, nothing more.
#include <algorithm>
#include <cctype>
#include <string_view>

#include "platform/tidewell/recovery/internal.h"

namespace vemra::recovery::detail {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A host name or IPv4 address: the unreserved and sub-delimiter characters
// of RFC 3986 and UTF-8 bytes of an internationalised name. No '%': an
// escape in a host buys nothing here and two spellings of one host would
// then compare unequal in the byte-for-byte checks of a restore.
bool regNameByte(char c) {
  return isAlpha(c) || isDigit(c) || static_cast<unsigned char>(c) >= 0x80 ||
         std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool validPort(std::string_view port) { return !port.empty() && std::all_of(port.begin(), port.end(), isDigit); }

}  // namespace

bool CanonicalDigest(std::string_view s) { return IsHexDigest(s); }

bool ValidOrigin(std::string_view origin) {
  // The scheme as a URL parser reads it (a letter, then letters, digits,
  // '+', '-', '.'), folded to lower case before it is judged.
  size_t colon = origin.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(origin[0])) return false;
  std::string scheme;
  for (char c : origin.substr(0, colon)) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
    scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (scheme != "https" || origin.substr(colon + 1, 2) != "//") return false;
  // Everything after "//" is the authority: any '/', '?' or '#' would begin
  // a path, query or fragment, and '@' ends user information.
  std::string_view authority = origin.substr(colon + 3);
  if (authority.find_first_of("/?#@") != std::string_view::npos) return false;
  if (std::any_of(authority.begin(), authority.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
    return false;
  }
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    std::string_view ip = authority.substr(1, close - 1);
    if (ip.find(':') == std::string_view::npos ||
        !std::all_of(ip.begin(), ip.end(), [](char c) { return isHex(c) || c == ':' || c == '.'; })) {
      return false;
    }
    std::string_view rest = authority.substr(close + 1);
    return rest.empty() || (rest.front() == ':' && validPort(rest.substr(1)));
  }
  size_t port = authority.rfind(':');
  std::string_view host = authority.substr(0, port);
  if (host.empty() || !std::all_of(host.begin(), host.end(), regNameByte)) return false;
  return port == std::string_view::npos || validPort(authority.substr(port + 1));
}

}  // namespace vemra::recovery::detail
