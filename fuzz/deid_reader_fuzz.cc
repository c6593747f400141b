// Reads outside bytes as csv, tsv and JSON lines through the record reader
// of released views, under limits drawn from the input. Properties: every
// value handed over is valid UTF-8 and within the limits, the count is the
// number of records handed over, and complete holds only without an error.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/tidewell/deid/deid.h"

using namespace vemra;
using namespace vemra::deid;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static constexpr std::string_view kFormats[] = {"csv", "tsv", "jsonl"};
  const std::string_view format = kFormats[data[0] % 3];
  Options opt;
  opt.MaxRecordBytes = 1 + (data[1] & 0x0f) * 64;
  opt.MaxDepth = 1 + (data[1] >> 4);
  opt.MaxFields = 1 + data[1] % 7;
  opt.MaxItems = 1 + data[1] % 5;
  const std::string input(reinterpret_cast<const char*>(data + 2), size - 2);
  int64_t handed = 0;
  ReadResult r = Read(Context::Background(), StringReader(input), format, [&](std::vector<Value> values) -> Status {
    if (static_cast<int64_t>(values.size()) > opt.MaxFields) abort();
    for (const auto& v : values) {
      if (!ValidUtf8(v.Text)) abort();
      if (format == "jsonl" && static_cast<int64_t>(v.Path.size()) > opt.MaxDepth) abort();
      for (const auto& seg : v.Path) {
        if (!ValidUtf8(seg.Name)) abort();
      }
    }
    ++handed;
    return Ok();
  }, opt);
  if (r.records != handed || (r.complete && !r.status) || (!r.complete && r.status)) abort();
  return 0;
}
