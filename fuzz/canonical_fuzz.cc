// The strict reader takes outside bytes. Properties: Canonical never
// crashes; whatever it accepts, it accepts again and maps to the same bytes
// (idempotence); Check gives Canonical's verdict; the platform reader reads
// every accepted text; and the strict record decoder, which starts with the
// same reader, never accepts what Canonical refuses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/tidewell/format/format.h"
#include "training/training.h"

namespace {

struct Rec {
  std::string name;
  int64_t n = 0;
  std::optional<std::vector<Rec>> kids;
  std::map<std::string, std::string> tags;
  vemra::json::Raw raw;
};
VEMRA_JSON_FIELDS(Rec, VEMRA_F(name), VEMRA_F(n), VEMRA_F(kids), VEMRA_F(tags), VEMRA_F(raw))

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vemra;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto once = training::Canonical(in);
  auto checked = training::Check(in);
  if (checked.has_value() != once.has_value()) abort();
  if (!once && checked.error().text() != once.error().text()) abort();
  Rec rec;
  auto decoded = format::Decode(in, &rec);
  if (!once) {
    if (decoded) abort();  // Decode runs the same reader first
    return 0;
  }
  auto twice = training::Canonical(*once);
  if (!twice || *twice != *once) abort();
  if (!json::Parse(in)) abort();
  if (decoded) {
    // A decoded record writes back to a canonical form that reads again.
    auto canon = format::Canonical(rec);
    if (!canon) abort();
    Rec again;
    if (!format::Decode(*canon, &again)) abort();
    if (*format::Canonical(again) != *canon) abort();
  }
  return 0;
}
