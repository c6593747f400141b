// Decoding one JSON object into a flat record: nested objects become dotted
// names, arrays their canonical JSON text, numbers their literal text.
#include <set>
#include <string>
#include <vector>

#include "platform/tidewell/inventory/internal.h"
#include "training/training.h"

namespace vemra::inventory::detail {
namespace {

inline constexpr ErrorCode kErrInvalidUtf8{"inventory: invalid utf8"};
inline constexpr ErrorCode kErrExpectedObject{"inventory: expected object"};
inline constexpr ErrorCode kErrTrailingJson{"inventory: trailing JSON"};
inline constexpr ErrorCode kErrDepth{"inventory: JSON depth"};
inline constexpr ErrorCode kErrDuplicateKey{"inventory: duplicate key"};
inline constexpr ErrorCode kErrNameCollision{"inventory: flattened name collision"};
inline constexpr ErrorCode kErrInvalidScalar{"inventory: invalid scalar"};
inline constexpr ErrorCode kErrInvalidValue{"inventory: invalid value"};
inline constexpr ErrorCode kErrObjectEnd{"inventory: object end"};

// Past this many keys an object's keys are also kept in a set, so that
// looking for a duplicate stays short however wide the object.
inline constexpr size_t kFewKeys = 16;
// The room of a longer key is given back when its object ends, so that
// what the thread keeps stays small whatever the records hold.
inline constexpr size_t kKeptKeyBytes = 256;

struct Flattener {
  json::Lexer lx;
  Record record;
  int64_t total = 0;
  std::string name;  // scratch
  // The keys of the objects being read, outermost first: keys[0, keyCount)
  // are in use, and the rest keep their room for the next object (and,
  // being the thread's, the next record).
  std::vector<std::string>& keys;
  size_t keyCount = 0;

  // Adds `key` to those of the object whose keys begin at keys[from];
  // false when it is there already.
  bool addKey(size_t from, std::set<std::string, std::less<>>& wide, const std::string& key) {
    if (!wide.empty()) return wide.insert(key).second;
    for (size_t i = from; i < keyCount; ++i) {
      if (keys[i] == key) return false;
    }
    if (keyCount - from == kFewKeys) {
      wide.insert(keys.begin() + static_cast<std::ptrdiff_t>(from), keys.begin() + static_cast<std::ptrdiff_t>(keyCount));
      wide.insert(key);
      return true;
    }
    if (keyCount == keys.size()) keys.emplace_back();
    keys[keyCount++] = key;
    return true;
  }

  // The members of an object whose '{' was just read, at `level`.
  Status object(const std::string& prefix, int level) {
    if (level > kMaxObjectDepth) return Fail(kErrDepth);
    const size_t from = keyCount;
    Cleanup forget([&] {
      for (size_t i = from; i < keyCount; ++i) {
        if (keys[i].capacity() > kKeptKeyBytes) std::string().swap(keys[i]);
      }
      keyCount = from;
    });
    std::set<std::string, std::less<>> wide;
    // The keys that lost format characters: a key met twice among them
    // clashes only once they are gone (mostly empty).
    std::set<std::string, std::less<>> stripped;
    Tok t = lx.Next();
    if (t == Tok::kEndObject) return Ok();
    while (true) {
      if (t != Tok::kString) return Fail(kErrObjectEnd);
      if (!json::Unquote(lx.Text(), &name)) return Fail(kErrInvalidValue);
      const size_t written = name.size();
      StripFormat(name);
      if (name.size() != written) stripped.insert(name);
      if (!addKey(from, wide, name)) {
        return Fail(name.size() != written || stripped.contains(name) ? kErrKeysClash : kErrDuplicateKey);
      }
      std::string full = level == 0 ? name : prefix + "." + name;
      if (static_cast<int64_t>(full.size()) > kMaxRecordBytes) return Fail(kErrRecordLimit);
      if (lx.Next() != Tok::kColon) return Fail(kErrInvalidValue);
      Tok v = lx.Next();
      if (v == Tok::kBeginObject) {
        VEMRA_TRY(object(full, level + 1));
      } else {
        // Taken before the value is read: a record that fails is dropped whole.
        auto [slot, added] = record.try_emplace(std::move(full));
        if (!added) return Fail(kErrNameCollision);
        std::optional<std::string>& value = slot->second;
        switch (v) {
          case Tok::kTrue: value = "true"; break;
          case Tok::kFalse: value = "false"; break;
          case Tok::kNumber: value = std::string(lx.Text()); break;
          case Tok::kNull: break;
          case Tok::kString:
            value.emplace();
            if (!json::Unquote(lx.Text(), &*value)) return Fail(kErrInvalidScalar);
            break;
          case Tok::kBeginArray: {
            // The array sits one level below this object; its containers
            // count on from there.
            const size_t begin = lx.start;
            bool deep = false;
            if (!json::SkipValue(lx, v, kMaxObjectDepth - level, &deep)) {
              return Fail(deep ? kErrDepth : kErrInvalidValue);
            }
            VEMRA_ASSIGN(value, training::Canonical(lx.in.substr(begin, lx.pos - begin)));
            break;
          }
          case Tok::kError:
            return Fail(kErrInvalidScalar);
          default:
            return Fail(kErrInvalidValue);
        }
        total += static_cast<int64_t>(slot->first.size()) + (value ? static_cast<int64_t>(value->size()) : 0);
        if (total > kMaxRecordBytes) return Fail(kErrRecordLimit);
        if (static_cast<int64_t>(record.size()) > kMaxRecordNames) return Fail(kErrRecordLimit);
      }
      t = lx.Next();
      if (t == Tok::kEndObject) return Ok();
      if (t != Tok::kComma) return Fail(kErrObjectEnd);
      t = lx.Next();
    }
  }
};

std::vector<std::string>& threadKeys() {
  thread_local std::vector<std::string> keys;
  return keys;
}

}  // namespace

size_t keptKeyBytes() {
  const std::vector<std::string>& keys = threadKeys();
  size_t bytes = keys.capacity() * sizeof(std::string);
  for (const std::string& k : keys) bytes += k.capacity();
  return bytes;
}

Result<Record> decodeObject(std::string_view bytes) {
  if (!ValidUtf8(bytes)) return Fail(kErrInvalidUtf8);
  Flattener f{json::Lexer{bytes}, {}, 0, {}, threadKeys()};
  if (f.lx.Next() != Tok::kBeginObject) return Fail(kErrExpectedObject);
  VEMRA_TRY(f.object("", 0));
  if (f.lx.Next() != Tok::kEnd) return Fail(kErrTrailingJson);
  return std::move(f.record);
}

}  // namespace vemra::inventory::detail
