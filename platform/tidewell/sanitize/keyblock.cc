// Private-key blocks carried across the records of one file.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/tidewell/sanitize/sanitize.h"

namespace vemra::sanitize {
namespace {

// Written in place of the lines of a key's block: an empty block, which the
// scan in Record finds as a private key, so that the line is released as
// "[REMOVED:private_key]" and counted as removed, in sanitize's report and
// in pack's counts alike (pack sanitises its records after spooling them).
constexpr std::string_view kCutKey = "-----BEGIN PRIVATE KEY----------END PRIVATE KEY-----";

// Cuts from `value` the lines of the block carried into it
// (scanning::NextKeyLine), each run of them with the blank lines inside it
// as one cut line, and through the end marker at `first_end`, the end
// line's prefix too. False when the block ends in the value.
bool cutCarried(scanning::KeyBlock& block, std::string& value, size_t first_end) {
  std::vector<std::pair<size_t, size_t>> cuts;
  size_t run = std::string::npos, run_end = 0;
  auto close = [&] {
    if (run != std::string::npos) cuts.emplace_back(run, run_end);
    run = std::string::npos;
  };
  bool open = true;
  for (size_t at = 0; at <= value.size();) {
    size_t eol = value.find('\n', at);
    if (eol == std::string::npos) eol = value.size();
    if (first_end != std::string::npos && first_end <= eol) {
      cuts.emplace_back(run == std::string::npos ? at : run, first_end);
      run = std::string::npos;
      open = false;
      break;
    }
    const scanning::KeyLine line = scanning::NextKeyLine(block, std::string_view(value).substr(at, eol - at));
    if (line == scanning::KeyLine::kBody) {
      if (run == std::string::npos) run = at;
      run_end = eol;
    } else if (line != scanning::KeyLine::kBlank) {
      close();
      if (line == scanning::KeyLine::kOver) {
        open = false;
        break;
      }
    }
    at = eol + 1;
  }
  close();
  // From the last, so that the offsets of the ones before hold.
  for (auto it = cuts.rbegin(); it != cuts.rend(); ++it) {
    Cleanse(value.data() + it->first, it->second - it->first);
    value.replace(it->first, it->second - it->first, kCutKey);
  }
  return open;
}

}  // namespace

void CutKeyBlocks(KeyBlockCarry& carry, Values& record) {
  const bool doubt = std::exchange(carry.passed_over, false);
  for (auto& [column, value] : record) {
    if (!value) continue;
    const scanning::KeyBlockEdges edges = scanning::FindKeyBlockEdges(*value);
    auto open = carry.open.find(column);
    if (open == carry.open.end() && doubt) {
      open = carry.open.emplace(column, scanning::KeyBlock{.short_ok = false, .doubted = true}).first;
    }
    if (open != carry.open.end()) {
      if (cutCarried(open->second, *value, edges.first_end)) continue;
      carry.open.erase(open);
    }
    if (edges.leaves_open) carry.open.emplace(column, scanning::KeyBlock{});
  }
}

}  // namespace vemra::sanitize
