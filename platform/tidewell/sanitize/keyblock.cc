// Private-key blocks carried across the records of one file.
#include <string>
#include <string_view>

#include "platform/tidewell/sanitize/sanitize.h"

namespace vemra::sanitize {

void CutKeyBlocks(KeyBlockCarry& carry, Values& record) {
  static constexpr std::string_view kRemovedKey = "[REMOVED:private_key]";
  for (auto& [column, value] : record) {
    if (!value) continue;
    const scanning::KeyBlockEdges edges = scanning::FindKeyBlockEdges(*value);
    auto carried = carry.open.find(column);
    if (carried == carry.open.end()) {
      if (edges.leaves_open) carry.open.insert(column);
      continue;
    }
    if (edges.first_end == std::string_view::npos) {
      Cleanse(value->data(), value->size());
      *value = kRemovedKey;
      continue;
    }
    Cleanse(value->data(), edges.first_end);
    value->replace(0, edges.first_end, kRemovedKey);
    if (!edges.leaves_open) carry.open.erase(carried);
  }
}

}  // namespace vemra::sanitize
