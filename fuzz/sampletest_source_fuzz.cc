// Reads outside bytes as a sample-test source file (CSV, TSV or JSON lines,
// by the first byte), as a risk plan and as a receipt envelope. Properties:
// records come in file order with 0-based indexes; a JSON-lines record has
// a 64-digit lineage and a delimited one none; reading the same bytes twice
// gives the same records; nothing crashes or verifies without a signature.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/tidewell/sampletest/internal.h"

using namespace vemra;
using namespace vemra::sampletest;

namespace {

std::vector<detail::record> readAll(std::string_view name, const std::string& input, bool* ok) {
  std::vector<detail::record> out;
  *ok = detail::readRecords(Context::Background(), StringReader(input), name, [&](detail::record r) {
          out.push_back(std::move(r));
          return Ok();
        }).has_value();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kNames[] = {"a.csv", "b.tsv", "c.jsonl"};
  const std::string_view name = kNames[data[0] % 3];
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);

  bool ok = false, again_ok = false;
  auto records = readAll(name, input, &ok);
  auto again = readAll(name, input, &again_ok);
  if (ok != again_ok || records != again) abort();
  for (size_t i = 0; i < records.size(); ++i) {
    const detail::record& r = records[i];
    if (r.index != static_cast<int64_t>(i) || r.file != name || !r.subject.empty()) abort();
    if ((name == "c.jsonl") != (r.lineage.size() == 64)) abort();
    if (detail::recordDigest(r).size() != 64) abort();
  }

  (void)ReadRiskPlan(input);
  // No key signed these bytes: they must never verify.
  if (detail::verifyReceipt(input, std::string(32, '\x01'), "setting")) abort();
  return 0;
}
