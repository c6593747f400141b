// Lines of the columnar profiler sidecar, read as a profile, a record and a
// summary. Properties: an accepted record keeps within the record limits;
// a valid profile written back by the standard writer reads back equal and
// valid.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/tidewell/duckprofile/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vemra;
  using namespace vemra::duckprofile;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)detail::ValidSummary(in);
  if (auto rec = detail::DecodeRecord(in)) {
    int64_t bytes = 0;
    for (const auto& [k, v] : *rec) bytes += static_cast<int64_t>(k.size() + (v ? v->size() : 0));
    if (rec->size() > static_cast<size_t>(inventory::kMaxRecordNames) || bytes > inventory::kMaxRecordBytes) abort();
  }
  auto p = detail::DecodeProfile(in);
  if (!p || !detail::ValidProfile(*p)) return 0;
  auto again = detail::DecodeProfile(json::Write(*p));
  if (!again || !detail::ValidProfile(*again) || json::Write(*again) != json::Write(*p)) abort();
  return 0;
}
