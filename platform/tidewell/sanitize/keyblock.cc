// Private-key blocks carried across the records of one file, and the lines
// of a block inside one value.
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

using Marker = scanning::KeyBlockEdges::Marker;
using Cuts = std::vector<std::pair<size_t, size_t>>;

// For each marker, the first end marker from it on (null when none), so
// that a value of many markers is read once.
std::vector<const Marker*> nextEnds(const std::vector<Marker>& markers) {
  if (markers.empty()) return {};  // most values: nothing to allocate
  std::vector<const Marker*> next(markers.size() + 1, nullptr);
  for (size_t i = markers.size(); i-- > 0;) next[i] = markers[i].begin ? next[i + 1] : &markers[i];
  return next;
}

struct Walked {
  size_t stop = 0;    // where the value's text after the block begins
  bool open = false;  // the block runs on past the value
};

// Walks the lines of `value` from `at` in `block` (scanning::NextKeyLine),
// noting in `cuts` each run of a key's lines with the blank lines inside it
// as one cut, from `run` on when the begin line is cut with them, and
// through the end marker `end`, the end line's prefix too. A line between ends a
// run and is kept; a line that ends the block is kept and is where the
// text after the block begins.
Walked walk(scanning::KeyBlock& block, std::string_view value, size_t at, size_t run, size_t run_end,
            const Marker* end, Cuts& cuts) {
  constexpr size_t kNone = std::string_view::npos;
  auto close = [&] {
    if (run != kNone) cuts.emplace_back(run, run_end);
    run = kNone;
  };
  for (; at <= value.size();) {
    const size_t eol = std::min(value.find('\n', at), value.size());
    if (end != nullptr && end->from <= eol) {
      cuts.emplace_back(run == kNone ? at : run, end->to);
      return {end->to, false};
    }
    const scanning::KeyLine line = scanning::NextKeyLine(block, value.substr(at, eol - at));
    if (line == scanning::KeyLine::kBody) {
      if (run == kNone) run = at;
      run_end = eol;
    } else if (line != scanning::KeyLine::kBlank) {
      close();
      if (line == scanning::KeyLine::kOver) return {at, false};
    }
    at = eol + 1;
  }
  close();
  return {value.size(), true};
}

}  // namespace

void CutKeyBlocks(KeyBlockCarry& carry, Values& record) {
  const bool doubt = std::exchange(carry.passed_over, false);
  for (auto& [column, value] : record) {
    if (!value) continue;
    const scanning::KeyBlockEdges edges = scanning::FindKeyBlockEdges(*value);
    const std::string_view text = *value;
    const std::vector<const Marker*> next_end = nextEnds(edges.markers);
    Cuts cuts;
    size_t pos = 0;
    auto open = carry.open.find(column);
    if (open == carry.open.end() && doubt) {
      open = carry.open.emplace(column, scanning::KeyBlock{.short_ok = false, .doubted = true}).first;
    }
    bool carried = false;
    if (open != carry.open.end()) {
      const Walked w = walk(open->second, text, 0, std::string_view::npos, 0, next_end.empty() ? nullptr : next_end[0], cuts);
      pos = w.stop;
      carried = w.open;
      if (!w.open) carry.open.erase(open);
    }
    // A block inside the value: its begin line is cut from the marker on
    // with its lines, so that the scan's match from a begin marker to its
    // end marker takes none of the lines between. A begin line that ends
    // the value is the scan's.
    for (size_t i = 0; i < edges.markers.size() && !carried; ++i) {
      const Marker& m = edges.markers[i];
      if (!m.begin || m.from < pos) continue;
      const size_t eol = text.find('\n', m.to);
      if (eol == std::string_view::npos) break;
      const Marker* end = next_end[i + 1];
      if (end != nullptr && end->from < eol) continue;  // a block on one line: the scan's
      if (!m.opens) {
        cuts.emplace_back(m.from, eol);
        pos = eol;
        continue;
      }
      scanning::KeyBlock block;
      pos = walk(block, text, eol + 1, m.from, eol, end, cuts).stop;
    }
    if (!carried && edges.leaves_open) carry.open.emplace(column, scanning::KeyBlock{});
    // From the last, so that the offsets of the ones before hold.
    std::string& v = *value;
    for (auto it = cuts.rbegin(); it != cuts.rend(); ++it) {
      Cleanse(v.data() + it->first, it->second - it->first);
      v.replace(it->first, it->second - it->first, kCutKey);
    }
  }
}

}  // namespace vemra::sanitize
