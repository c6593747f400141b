// Private-key blocks carried across the records of one file.
#include <string>
#include <string_view>
#include <utility>

#include "platform/tidewell/sanitize/sanitize.h"

namespace vemra::sanitize {
namespace {

// Written in place of the lines of a key's block: an empty block, which the
// scan in Record finds as a private key, so that the line is released as
// "[REMOVED:private_key]" and counted as removed, in sanitize's report and
// in pack's counts alike (pack sanitises its records after spooling them).
constexpr std::string_view kCutKey = "-----BEGIN PRIVATE KEY----------END PRIVATE KEY-----";

// The narrowest first line of a key's body taken as one: key tools write 64
// (PEM), 70 (OpenSSH) or 76 columns, and a shorter base64 word after a
// mention of a begin marker is a number or a word of prose.
constexpr size_t kMinBodyWidth = 16;

// A line without what a paste puts around it: an indent or a "> " or "# "
// quote before it, white space and a CR after it, and the quotes and comma
// of a list of the key's lines.
std::string_view bare(std::string_view line) {
  const size_t to = line.find_last_not_of(" \t\r\"',");
  if (to == std::string_view::npos) return {};
  line = line.substr(0, to + 1);
  const size_t from = line.find_first_not_of(" \t>#\"'");
  return from == std::string_view::npos ? std::string_view() : line.substr(from);
}

bool base64(std::string_view v) {
  for (char c : v) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
    if (!ok) return false;
  }
  return true;
}

enum class Shape { kBlank, kBody, kOther };

// Whether `line` can be the next line of the block's body: the encryption
// headers before the body, then base64 lines of the first one's width and
// one shorter last line. Notes in `block` the width and the last line.
Shape nextLine(KeyBlock& block, std::string_view line) {
  const std::string_view v = bare(line);
  if (v.empty()) return Shape::kBlank;
  if (block.width == 0 && (v.starts_with("Proc-Type:") || v.starts_with("DEK-Info:"))) return Shape::kBody;
  if (block.last || !base64(v)) return Shape::kOther;
  if (block.width == 0) {
    if (v.size() < kMinBodyWidth) return Shape::kOther;
    block.width = v.size();
  } else if (v.size() > block.width) {
    return Shape::kOther;
  } else if (v.size() < block.width) {
    block.last = true;
  }
  return Shape::kBody;
}

// Cuts from `value` the lines that go on the block carried into it, up to
// the first line that cannot be body (kept) or through the end marker at
// `first_end`. False when the block ends in the value.
bool cutCarried(KeyBlock& block, std::string& value, size_t first_end) {
  size_t cut = 0;
  bool open = true;
  for (size_t at = 0; at <= value.size();) {
    size_t eol = value.find('\n', at);
    if (eol == std::string::npos) eol = value.size();
    if (first_end != std::string::npos && first_end <= eol) {
      cut = first_end;
      open = false;
      break;
    }
    const Shape shape = nextLine(block, std::string_view(value).substr(at, eol - at));
    if (shape == Shape::kOther) {
      open = false;
      break;
    }
    if (shape == Shape::kBody) cut = eol;
    at = eol + 1;
  }
  if (cut > 0) {
    Cleanse(value.data(), cut);
    value.replace(0, cut, kCutKey);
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
    if (open == carry.open.end() && doubt) open = carry.open.emplace(column, KeyBlock{}).first;
    if (open != carry.open.end()) {
      if (cutCarried(open->second, *value, edges.first_end)) continue;
      carry.open.erase(open);
    }
    if (edges.leaves_open) carry.open.emplace(column, KeyBlock{});
  }
}

}  // namespace vemra::sanitize
