// Egress reads request bodies that a caller built from private texts.
// Properties: it never crashes; a refusal is always the one blocked error
// with a "blocked" result and no body; an accepted body is one JSON value,
// accepted by the same protocol with as many free-text fields, and equal to
// the input byte for byte outside them. The first byte picks the protocol
// and whether the rest is a raw body or texts (split at NUL) wrapped into
// one, so that both the parser and the detectors behind it are reached.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "scanning/internal.h"
#include "scanning/scanning.h"

namespace {

using namespace vemra;

constexpr std::string_view kProtocols[] = {"openai.chat.v1", "anthropic.messages.2023-06-01",
                                           "openai.responses.v1", "openai.chat.v2"};

std::string wrap(std::string_view protocol, std::string_view rest) {
  bool responses = protocol == "openai.responses.v1";
  std::string out = responses ? R"({"input":[)" : R"({"messages":[)";
  size_t at = 0;
  bool first = true;
  while (true) {
    size_t end = rest.find('\0', at);
    std::string_view text = rest.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (!first) out += ",";
    first = false;
    out += R"({"role":"user","content":)";
    json::AppendString(out, text, json::Escape::kCanonical);
    out += "}";
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return out + "]}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const scanning::Engine engine = *scanning::New(scanning::DefaultPolicy());
  if (size == 0) return 0;
  std::string_view protocol = kProtocols[data[0] & 3];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string body = (data[0] & 4) != 0 ? wrap(protocol, rest) : std::string(rest);
  static const std::vector<uint8_t> key(32, 1);
  scanning::Session session = *scanning::NewSession(key);
  auto [result, status] = engine.Egress(Context::Background(), protocol, body, session);
  if (!status) {
    if (!status.error().Is(scanning::kErrBlocked) || result.Action != "blocked" || result.Done ||
        !result.Body.empty()) {
      std::abort();
    }
    return 0;
  }
  if (!result.Done || !json::Parse(result.Body)) std::abort();
  if (!scanning::detail::sameOutsideMarkedForTesting(protocol, body, result.Body)) std::abort();
  if (result.Action == "allow" && result.Body != body) std::abort();
  return 0;
}
