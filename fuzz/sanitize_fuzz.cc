// Column names and values from outside through the column sanitiser. Lines
// alternate name and value; a value line of one "\x01" byte is null.
// Properties: tokens are non-empty; classification is an action; a record
// that is released holds no column whose report drops it, and a refused
// record releases nothing.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/tidewell/deid/deid.h"
#include "platform/tidewell/sanitize/sanitize.h"
#include "scanning/scanning.h"

using namespace vemra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const scanning::Engine engine = *scanning::New(scanning::DefaultPolicy());
  std::string_view in(reinterpret_cast<const char*>(data), size);
  sanitize::Values values;
  std::string name;
  bool haveName = false;
  while (!in.empty()) {
    size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    if (!haveName) {
      name = std::string(line);
      haveName = true;
      for (const auto& t : deid::NameTokens(name)) {
        if (t.empty()) std::abort();
      }
      if (sanitize::ActionRank(sanitize::Classify(name)) < 0) std::abort();
      continue;
    }
    haveName = false;
    if (line == "\x01") {
      values[name] = std::nullopt;
    } else {
      values[name] = std::string(line);
      (void)sanitize::GeneralizeHealth(name, line);
      (void)sanitize::LabBand(name, line);
    }
  }
  std::array<uint8_t, 32> key{};
  key.fill(0x5a);
  sanitize::ColumnRules rules{{"diagnosis_code", "kept"}};
  sanitize::Sanitizer s = sanitize::ReleasedHeaders(sanitize::New(&engine, rules, key));
  sanitize::RecordResult r = sanitize::Record(s, Context::Background(), values);
  if (r.rejected != !r.status || r.rejected == r.released.has_value()) std::abort();
  if (r.released) {
    for (const auto& [out, v] : *r.released) {
      auto it = r.reports.find(out);
      if (it == r.reports.end() || it->second.action == sanitize::kDropped) std::abort();
    }
  }
  return 0;
}
