// Reads outside bytes as every record-file kind and sniffs them. Properties:
// every record handed over keeps the reader's limits, counts never go
// negative, and a file that is read to its end hands over exactly the
// records it counted.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/tidewell/inventory/internal.h"
#include "platform/tidewell/sanitize/sanitize.h"

using namespace vemra;
using namespace vemra::inventory;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kKinds[] = {kKindCsv, kKindTsv, kKindJsonl, kKindText, kKindJson};
  const std::string_view kind = kKinds[data[0] % 5];
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);

  int64_t handed = 0;
  auto check = [&](std::string_view as) {
    return [&handed, as](Record rec) -> Status {
      int64_t bytes = 0;
      for (const auto& [name, value] : rec) bytes += static_cast<int64_t>(name.size() + (value ? value->size() : 0));
      if (static_cast<int64_t>(rec.size()) > kMaxRecordNames || bytes > kMaxRecordBytes) abort();
      if (as != kKindCsv && as != kKindTsv) {
        for (const auto& [name, value] : rec) {
          if (!ValidUtf8(name) || (value && !ValidUtf8(*value))) abort();
        }
      }
      ++handed;
      return Ok();
    };
  };
  ReadResult r = detail::readFrom(Context::Background(), StringReader(input), kind, check(kind));
  if (r.stats.Records != handed || r.stats.Oversize < 0 || r.stats.Malformed < 0) abort();

  static constexpr const char* kNames[] = {"x", "x.csv", "x.jsonl", "x.jsonl"};
  detail::Sniffed sniffed = detail::sniffShape(input.substr(0, detail::kSniffBytes + 1), kNames[data[0] >> 6],
                                                sanitize::ProtectedColumn);
  if (sniffed.kind.empty()) abort();
  if (sniffed.kind == kKindCsv || sniffed.kind == kKindTsv) {
    // Read as the walk hands the file on: by its separator and row ends.
    handed = 0;
    r = detail::readFrom(Context::Background(), StringReader(input), sniffed.kind, check(sniffed.kind),
                         sniffed.delimiter, sniffed.trailing);
    if (r.stats.Records != handed || r.stats.Oversize < 0 || r.stats.Malformed < 0) abort();
  }
  // A separator of its own only for a csv file saved with ';' or '|'.
  if (sniffed.delimiter != 0 && !(sniffed.kind == kKindCsv && (sniffed.delimiter == ';' || sniffed.delimiter == '|'))) {
    abort();
  }
  // Rows ending with a separator only in a table.
  if (sniffed.trailing && sniffed.kind != kKindCsv && sniffed.kind != kKindTsv) abort();
  (void)detail::decodeObject(input);
  return 0;
}
