// DetectSpans reads any text a user's files hold. Properties: it never
// crashes; a refusal is always the one blocked error; spans lie inside the
// text, are non-empty, sorted and disjoint, and carry a known kind with the
// engine's action for it; the same text gives the same answer twice. The
// first byte picks the packs, so that every row runs under the fuzzer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "scanning/scanning.h"

namespace {

using namespace vemra;

const scanning::Engine& engineFor(uint8_t bits) {
  static const auto engines = [] {
    std::vector<scanning::Engine> out;
    const char* kPacks[] = {"US", "CA", "EU"};
    for (int mask = 1; mask < 8; ++mask) {
      scanning::Policy p = scanning::DefaultPolicy();
      p.Packs.clear();
      for (int i = 0; i < 3; ++i) {
        if (mask & (1 << i)) p.Packs.push_back(kPacks[i]);
      }
      out.push_back(*scanning::New(p));
    }
    return out;
  }();
  return engines[bits % engines.size()];
}

bool knownKind(std::string_view k) {
  for (std::string_view kind : scanning::kKinds) {
    if (kind == k) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const scanning::Engine& engine = engineFor(data[0]);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto got = engine.DetectSpans(Context::Background(), text);
  if (!got) {
    if (!got.error().Is(scanning::kErrBlocked)) std::abort();
    return 0;
  }
  size_t last = 0;
  for (const scanning::Span& s : *got) {
    if (s.start >= s.end || s.end > text.size() || s.start < last) std::abort();
    if (!knownKind(s.kind) || s.action != engine.ActionFor(s.kind)) std::abort();
    last = s.end;
  }
  auto again = engine.DetectSpans(Context::Background(), text);
  if (!again || *again != *got) std::abort();
  return 0;
}
