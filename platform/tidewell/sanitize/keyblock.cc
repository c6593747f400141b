// Private-key blocks carried across the records of one file.
#include <string>
#include <string_view>

#include "platform/tidewell/sanitize/sanitize.h"

namespace vemra::sanitize {
namespace {

constexpr std::string_view kRemovedKey = "[REMOVED:private_key]";

// A line of a key's body as key tools write it: base64, an encryption
// header or the blank line after the headers.
bool keyBodyShape(std::string_view v) {
  if (v.starts_with("Proc-Type:") || v.starts_with("DEK-Info:")) return true;
  for (char c : v) {
    bool base64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                  c == '/' || c == '=';
    if (!base64) return false;
  }
  return true;
}

void cutThrough(std::string& value, size_t end) {
  Cleanse(value.data(), end);
  value.replace(0, end, kRemovedKey);
}

}  // namespace

void CutKeyBlocks(KeyBlockCarry& carry, Values& record) {
  bool doubtEnds = false;
  for (auto& [column, value] : record) {
    if (!value) continue;
    const scanning::KeyBlockEdges edges = scanning::FindKeyBlockEdges(*value);
    const bool ends = edges.first_end != std::string_view::npos;
    const bool carried = carry.open.contains(column);
    const bool doubted = carry.passed_over && (ends || keyBodyShape(*value));
    if (carry.passed_over && !doubted) doubtEnds = true;
    if (!carried && !doubted) {
      if (edges.leaves_open) carry.open.insert(column);
      continue;
    }
    if (!ends) {
      cutThrough(*value, value->size());
      continue;
    }
    cutThrough(*value, edges.first_end);
    doubtEnds = true;
    if (edges.leaves_open) {
      carry.open.insert(column);
    } else {
      carry.open.erase(column);
    }
  }
  if (doubtEnds) carry.passed_over = false;
}

}  // namespace vemra::sanitize
