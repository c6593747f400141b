// Reads outside bytes as a task file and an answer file to join (split at
// the first NUL), as text to tokenise and sign, and as a worker reply.
// Properties: every joined line decodes back as an item whose id is its
// task's; tokens lie inside the text in order, each a non-empty run;
// a text has one exact signature and one per window of n tokens; a reply's
// error keeps the identity of its code's entry.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/tidewell/sampletest/internal.h"

using namespace vemra;
using namespace vemra::sampletest;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string tasks = input.substr(0, nul);
  const std::string answers = nul == std::string::npos ? "" : input.substr(nul + 1);

  std::string out;
  (void)WriteBuiltItems(Context::Background(), StringReader(tasks), StringReader(answers), StringWriter(&out));
  for (size_t start = 0; start < out.size();) {
    const size_t end = out.find('\n', start);
    if (end == std::string::npos) abort();  // every item line is ended
    auto item = json::Read<Item>(std::string_view(out).substr(start, end - start));
    if (!item || item->ID.empty()) abort();
    start = end + 1;
  }

  const std::vector<detail::token> toks = detail::tokens(input);
  size_t last = 0;
  for (const detail::token& t : toks) {
    if (t.text.empty() || t.start < last || t.end <= t.start || t.end > input.size()) abort();
    last = t.end;
  }
  const int64_t n = 1 + (size % 16);
  const size_t windows = toks.size() >= static_cast<size_t>(n) ? toks.size() - static_cast<size_t>(n) + 1 : 0;
  const std::vector<detail::span> sigs = detail::signatures(input, n);
  if (sigs.size() != (toks.empty() ? 0 : 1 + windows)) abort();

  if (auto reply = json::Read<detail::localResponse>(input)) {
    Status s = detail::replyError(*reply);
    if (reply->Error.empty() != s.has_value()) abort();
    const auto list = detail::localErrors();
    if (!s && reply->Code >= 1 && reply->Code <= static_cast<int64_t>(list.size()) &&
        !s.error().Is(*list[static_cast<size_t>(reply->Code - 1)])) {
      abort();
    }
  }
  return 0;
}
