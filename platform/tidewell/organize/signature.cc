// Content digests, MinHash signatures, band keys and the walk-order key.
#include <unicode/uchar.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>

#include "base/json/json.h"
#include "platform/tidewell/organize/internal.h"

namespace vemra::organize::detail {
namespace {

// A word is a run of code points in the letter or number categories, so punctuation, spaces and
// combining marks all end one.
bool wordRune(char32_t c) {
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

// Most significant byte first, so that comparing the strings bytewise orders them as the unsigned
// numbers; walkKey depends on this.
void putBig(std::string& out, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
}

uint64_t first8(const Digest& d) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | d[i];
  return v;
}

}  // namespace

std::string digest(std::string_view bytes) { return Sha256Hex(bytes); }

// Equal records give equal text because the map fixes the key order, which lets the digest of this
// text name an exact cluster. Null and the empty string stay distinct here.
std::string recordJson(const inventory::Record& record) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, v] : record) {  // std::map: keys in bytewise order
    if (!first) out.push_back(',');
    first = false;
    json::AppendString(out, name, json::Escape::kStandard);
    out.push_back(':');
    if (v) {
      json::AppendString(out, *v, json::Escape::kStandard);
    } else {
      out += "null";
    }
  }
  out.push_back('}');
  return out;
}

// A missing field, a null and an empty string all read as empty. The view points into the record,
// which must outlive it.
std::string_view value(const inventory::Record& record, std::string_view name) {
  auto it = record.find(std::string(name));
  if (it == record.end() || !it->second) return {};
  return *it->second;
}

Signature signature(const inventory::Record& record, const std::vector<std::string>& fields, bool* has_text) {
  Signature sig;
  // All ones is the start value for the minimum. Records without words keep it in every slot and
  // would look identical, so callers must check has_text before comparing.
  sig.fill(~uint64_t{0});
  *has_text = false;
  std::string token;
  for (const auto& f : fields) {
    const std::string lower = deid::LowerCase(value(record, f));
    // Repeated words change nothing, so each is hashed once.
    std::set<std::string> words;
    std::string word;
    for (size_t i = 0; i < lower.size();) {
      const size_t at = i;
      const char32_t c = DecodeRune(lower, i);
      if (wordRune(c)) {
        word.append(lower, at, i - at);
      } else if (!word.empty()) {
        words.insert(std::move(word));
        word.clear();
      }
    }
    if (!word.empty()) words.insert(std::move(word));
    for (const auto& w : words) {
      *has_text = true;
      for (int slot = 0; slot < 64; ++slot) {
        // The slot number turns one hash into 64 different ones, and the field name keeps the same
        // word in two fields apart. Each slot keeps its smallest hash over all words.
        token.assign("organize-v1/");
        token.append(std::to_string(slot)).append("/").append(f).append("/").append(w);
        sig[slot] = std::min(sig[slot], first8(Sha256(token)));
      }
    }
  }
  return sig;
}

std::array<std::string, 16> bands(const Signature& sig) {
  std::array<std::string, 16> out;
  for (int b = 0; b < 16; ++b) {
    // The leading band number keeps equal slots in different bands from sharing a key. Band 2
    // covers slots 8 to 11, and two rows meet there only if all four agree. With 55 of 64 slots
    // equal, the 9 others spoil at most 9 bands, so at least 7 still match.
    std::string bytes(1, static_cast<char>(b));
    for (int k = 0; k < 4; ++k) putBig(bytes, sig[4 * b + k]);
    out[b] = digest(bytes);
  }
  return out;
}

double similar(const Signature& a, const Signature& b) {
  int equal = 0;
  for (int i = 0; i < 64; ++i) equal += a[i] == b[i];
  // At a threshold of 0.85, 55 equal slots pass (0.859) and 54 do not (0.844).
  return equal / 64.0;
}

std::string walkKey(std::string_view group, const std::optional<Time>& time, int64_t seq) {
  std::string key;
  key.reserve(group.size() + 24);
  // The group, its zero bytes escaped, ends with 0x00 0x00: a group sorts
  // before every longer group it begins.
  for (char c : group) {
    key.push_back(c);
    if (c == '\0') key.push_back('\x01');
  }
  key.append(2, '\0');
  key.push_back(time ? '\0' : '\x01');  // rows with a time first
  constexpr uint64_t kBias = uint64_t{1} << 63;
  if (time) {
    // Flipping the sign bit makes signed order match bytewise order: -1 becomes 0x7FFF… and sorts
    // before 0, which becomes 0x8000….
    putBig(key, static_cast<uint64_t>(time->sec) ^ kBias);
    putBig(key, static_cast<uint64_t>(time->nsec));
  }
  // Seq breaks the remaining ties. RowSort::flush sorts by this same order without building keys,
  // so the two must change together.
  putBig(key, static_cast<uint64_t>(seq) ^ kBias);
  return key;
}

}  // namespace vemra::organize::detail
