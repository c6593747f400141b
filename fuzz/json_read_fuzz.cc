// The platform reader takes marketplace answers and other outside bytes.
// Properties: Parse, Compact and the lenient record reader never crash; a
// parsed tree written out reads back to the same bytes; Compact is
// idempotent; a record read leniently writes out to a text that reads back
// to the same record bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/json.h"

namespace {

struct Rec {
  std::string name;
  int64_t n = 0;
  uint32_t u = 0;
  double x = 0;
  bool b = false;
  std::optional<std::vector<Rec>> kids;
  std::map<std::string, std::optional<std::string>> tags;
  vemra::json::Raw raw;
  vemra::json::Bytes bytes;
  vemra::json::Value any;
};
VEMRA_JSON_FIELDS(Rec, VEMRA_F(name), VEMRA_F(n), VEMRA_F(u), VEMRA_F(x), VEMRA_F(b), VEMRA_F(kids), VEMRA_F(tags),
                  VEMRA_F(raw), VEMRA_F(bytes), VEMRA_F(any))

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vemra;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto tree = json::Parse(in)) {
    const std::string once = json::WriteValue(*tree);
    auto again = json::Parse(once);
    if (!again || json::WriteValue(*again) != once) abort();
    auto compact = json::Compact(in);
    if (!compact) abort();
    auto twice = json::Compact(*compact);
    if (!twice || *twice != *compact) abort();
  } else if (json::Compact(in)) {
    abort();  // Compact accepts exactly what Parse accepts
  }
  if (auto rec = json::ReadLenient<Rec>(in)) {
    auto written = json::TryWrite(*rec);
    if (written) {
      auto back = json::ReadLenient<Rec>(*written);
      if (!back || json::Write(*back) != *written) abort();
    }
  }
  return 0;
}
