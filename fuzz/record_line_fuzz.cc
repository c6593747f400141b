// The verifier reads each decrypted bundle line quickly when it can and
// strictly otherwise. Properties: whenever the quick reading takes a line,
// the strict reading accepts it with the same dataset, index and canonical
// record bytes; and the canonical form of any line the strict reading
// accepts is taken by the quick one unless its id or a key needs an escape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/tidewell/verifykit/internal.h"

namespace {

using vemra::verifykit::detail::bundleLine;
using vemra::verifykit::detail::recordLine;

bool same(const recordLine& a, const recordLine& b) { return a.d == b.d && a.i == b.i && a.canon == b.canon; }

bool needsEscape(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') return true;
  return false;
}

void agree(std::string_view line) {
  recordLine quick, strict;
  const bool strict_ok = vemra::verifykit::detail::strictRecordLine(line, &strict);
  if (vemra::verifykit::detail::quickRecordLine(line, &quick) && (!strict_ok || !same(quick, strict))) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vemra;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  agree(in);
  bundleLine bl;
  if (!format::Decode(in, &bl) || !bl.r) return 0;
  auto canon = format::Canonical(bl);
  if (!canon) return 0;
  agree(*canon);
  bool plain = !needsEscape(bl.d);
  for (const auto& [key, value] : *bl.r) plain = plain && !needsEscape(key);
  recordLine quick;
  const bool fits = canon->size() <= format::kDefaultDecodeLimit;
  if (plain && bl.i >= 0 && fits && !verifykit::detail::quickRecordLine(*canon, &quick)) abort();
  return 0;
}
