// The bundle-line codec reads each line quickly when it can and strictly
// otherwise; the strict reading is the oracle. Properties: whenever the
// quick reading takes a line, the strict reading accepts it with the same
// dataset, index and canonical record bytes; the canonical form of any line
// the strict reading accepts is taken by the quick one unless its id or a
// key needs an escape; and the writer, given that line's parts (an id free
// of escapes), gives that canonical form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/tidewell/format/format.h"

namespace {

using vemra::format::RecordLine;

bool same(const RecordLine& a, const RecordLine& b) { return a.d == b.d && a.i == b.i && a.canon == b.canon; }

bool needsEscape(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') return true;
  return false;
}

void agree(std::string_view line) {
  RecordLine quick, strict;
  const bool strict_ok = vemra::format::StrictBundleLine(line, &strict);
  if (vemra::format::QuickBundleLine(line, &quick) && (!strict_ok || !same(quick, strict))) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vemra;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  agree(in);
  format::BundleLine bl;
  if (!format::Decode(in, &bl) || !bl.r) return 0;
  auto canon = format::Canonical(bl);
  if (!canon) return 0;
  agree(*canon);
  bool plain = !needsEscape(bl.d);
  for (const auto& [key, value] : *bl.r) plain = plain && !needsEscape(key);
  RecordLine quick;
  const bool fits = canon->size() <= format::kMaxLineBytes;
  if (plain && bl.i >= 0 && fits && !format::QuickBundleLine(*canon, &quick)) abort();
  if (!needsEscape(bl.d) && bl.i >= 0) {
    std::string written;
    format::AppendBundleLine(written, bl.d, bl.i, *format::Canonical(*bl.r));
    if (written != *canon + "\n") abort();
  }
  return 0;
}
