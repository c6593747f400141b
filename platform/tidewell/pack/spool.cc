// The scan's spool: the records of every walked file staged in sealed
// chunks under the file's staging key, written while the walk goes on and
// read back dataset by dataset.
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/tidewell/pack/internal.h"

namespace vemra::pack::detail {
namespace {

constexpr uint32_t kNullValue = 0xffffffffU;
constexpr uint32_t kSameNames = 0x80000000U;  // above any name count
constexpr size_t kSpoolChunkBytes = size_t{64} << 10;

uint32_t getU32(const char* p) {
  auto b = reinterpret_cast<const uint8_t*>(p);
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

void storeU32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}

// Appends one spooled record of `count` attributes and `size` bytes (its
// size field included) to the plain body of a chunk, growing it without
// leaving a copy of what it held; without names when `same_names`. `each`
// calls its argument with every attribute's name and value (null for
// none), in ascending name order.
template <typename Each>
void appendSpooled(std::string* out, size_t count, size_t size, bool same_names, Each&& each) {
  ReserveWiped(out, out->size() + size + seal::kTagSize);
  // The new size as asked for: GCC 12 passes the operation a grown
  // capacity instead whenever the string has to grow.
  const size_t at = out->size();
  out->resize_and_overwrite(at + size, [&](char* p, size_t) {
    char* w = p + at;
    storeU32(w, static_cast<uint32_t>(size - 4));
    storeU32(w + 4, static_cast<uint32_t>(count) | (same_names ? kSameNames : 0));
    w += 8;
    each([&w, same_names](std::string_view name, const std::string* value) {
      if (!same_names) {
        storeU32(w, static_cast<uint32_t>(name.size()));
        std::memcpy(w + 4, name.data(), name.size());
        w += 4 + name.size();
      }
      storeU32(w, value ? static_cast<uint32_t>(value->size()) : kNullValue);
      w += 4;
      if (value) {
        std::memcpy(w, value->data(), value->size());
        w += value->size();
      }
    });
    return at + size;
  });
}

// The bytes of one spooled attribute.
size_t spooledAttribute(std::string_view name, const std::string* value, bool same_names) {
  return 4 + (same_names ? 0 : 4 + name.size()) + (value ? value->size() : 0);
}


// As spoolRecord, for a delimited file's row: names and values in
// ascending name order, no value null.
void spoolRow(std::span<const std::string> names, std::span<const std::string> values, bool same_names,
              std::string* out) {
  size_t size = 8;
  for (size_t k = 0; k < names.size(); ++k) size += spooledAttribute(names[k], &values[k], same_names);
  appendSpooled(out, names.size(), size, same_names, [&](const auto& put) {
    for (size_t k = 0; k < names.size(); ++k) put(names[k], &values[k]);
  });
}

// The next record of a chunk's plain body at `*at`; false when what is
// left is not one.
bool nextSpooled(std::string_view body, size_t* at, std::string_view* record) {
  if (body.size() - *at < 4) return false;
  const uint32_t size = getU32(body.data() + *at);
  if (body.size() - *at - 4 < size) return false;
  *record = body.substr(*at + 4, size);
  *at += size_t{4} + size;
  return true;
}


// The record of a plain body; false when the body is not one. `names`
// holds the names of the last record of the chunk that spelt them out.
// `out` may hold the record before: when it has the same names, its
// entries and value strings take the new values in place.
bool unspoolRecord(std::string_view body, std::vector<std::string>* names, sanitize::Values* out) {
  size_t at = 0;
  auto u32 = [&](uint32_t* v) {
    if (body.size() - at < 4) return false;
    *v = getU32(body.data() + at);
    at += 4;
    return true;
  };
  auto text = [&](uint32_t n, std::string* v) {
    if (body.size() - at < n) return false;
    v->assign(body.data() + at, n);
    at += n;
    return true;
  };
  auto value = [&](std::optional<std::string>* v) {
    uint32_t size = 0;
    if (!u32(&size)) return false;
    if (size == kNullValue) {
      v->reset();
      return true;
    }
    if (!v->has_value()) v->emplace();
    return text(size, &**v);
  };
  uint32_t count = 0;
  if (!u32(&count)) return false;
  if (count & kSameNames) {
    if ((count & ~kSameNames) != names->size()) return false;
    if (sameNames(*out, *names)) {
      for (auto& [name, v] : *out) {
        if (!value(&v)) return false;
      }
      return at == body.size();
    }
    out->clear();
    for (const std::string& name : *names) {
      std::optional<std::string> v;
      if (!value(&v)) return false;
      out->emplace_hint(out->end(), name, std::move(v));
    }
    return at == body.size();
  }
  out->clear();
  names->clear();
  for (uint32_t i = 0; i < count; ++i) {
    std::string name;
    uint32_t n = 0;
    std::optional<std::string> v;
    if (!u32(&n) || !text(n, &name) || !value(&v)) return false;
    // The spool was written from an ordered map: each name sorts last.
    if (!out->empty() && !(out->rbegin()->first < name)) return false;
    names->push_back(name);
    out->emplace_hint(out->end(), std::move(name), std::move(v));
  }
  return at == body.size();
}

// A chunk takes its records without moving, unless one is very long: room
// for about 16 KiB past kSpoolChunkBytes. The allocator serves 80 KiB
// exactly (one of its size classes), and the string asks for one byte more
// than its capacity: a byte over and each chunk would take 96 KiB.
constexpr size_t kChunkReserve = (size_t{80} << 10) - 1;
static_assert(kChunkReserve >= kSpoolPrefix + kSpoolChunkBytes + seal::kTagSize + (size_t{15} << 10));

}  // namespace

void spoolRecord(const inventory::Record& record, bool same_names, std::string* out) {
  size_t size = 8;
  for (const auto& [name, value] : record) size += spooledAttribute(name, value ? &*value : nullptr, same_names);
  appendSpooled(out, record.size(), size, same_names, [&](const auto& put) {
    for (const auto& [name, value] : record) put(name, value ? &*value : nullptr);
  });
}

bool sameNames(const inventory::Record& record, const std::vector<std::string>& names) {
  if (record.size() != names.size()) return false;
  auto it = names.begin();
  for (const auto& [name, value] : record) {
    if (name != *it++) return false;
  }
  return true;
}

bool chunkFull(const SpoolChunk& c) { return c.bytes.size() >= kSpoolPrefix + kSpoolChunkBytes; }

bool admitName(std::set<std::string, std::less<>>& names, const std::string& name) {
  if (names.size() >= kMaxFileNames && names.count(name) == 0) return false;
  names.insert(name);
  return true;
}

SpoolChunk newChunk() {
  SpoolChunk c;
  c.bytes.reserve(kChunkReserve);
  c.bytes.assign(kSpoolPrefix, '\0');
  return c;
}

SpooledBlock spoolBlock(const Context& ctx, std::string_view kind, const inventory::DelimitedShape& shape,
                        const inventory::LineBlock& block) {
  SpooledBlock out;
  SpoolChunk chunk = newChunk();
  Cleanup wipe([&chunk] { Cleanse(chunk.bytes.data(), chunk.bytes.size()); });
  size_t records = 0;
  // The names of the block's last record, and all its names so far.
  std::vector<std::string> last_names;
  std::set<std::string, std::less<>> seen;
  auto begin = [&]() -> Status {
    if (auto s = ctx.Err(); !s) {
      out.record_error = s.error();
      return s;
    }
    return Ok();
  };
  auto end = [&] {
    chunk.records += 1;
    records += 1;
    if (chunkFull(chunk)) {
      out.chunks.push_back(std::move(chunk));
      chunk = newChunk();
    }
  };
  if (kind == inventory::kKindCsv || kind == inventory::kKindTsv) {
    out.status = inventory::ParseBlock(
        ctx, shape, block, out.stats,
        [&](std::span<const std::string> names, std::span<const std::string> values) -> Status {
          VEMRA_TRY(begin());
          if (records == 0) {
            for (const std::string& n : names) out.first_names.emplace_back(n, 0);
          }
          spoolRow(names, values, chunk.records > 0, &chunk.bytes);
          end();
          return Ok();
        });
  } else {
    out.status = inventory::ReadBlock(ctx, kind, block, out.stats, [&](const inventory::Record& record) -> Status {
      VEMRA_TRY(begin());
      const bool same = sameNames(record, last_names);
      if (!same) {
        last_names.clear();
        for (const auto& [name, value] : record) {
          last_names.push_back(name);
          if (seen.insert(name).second) out.first_names.emplace_back(name, records);
        }
      }
      spoolRecord(record, same && chunk.records > 0, &chunk.bytes);
      end();
      return Ok();
    });
  }
  if (chunk.records > 0 && out.status) out.chunks.push_back(std::move(chunk));
  return out;
}

Status unspoolChunk(std::string_view plain, const std::function<Status(sanitize::Values&&)>& fn) {
  sanitize::Values values;
  std::vector<std::string> names;
  std::string_view record;
  for (size_t at = 0; at < plain.size();) {
    if (!nextSpooled(plain, &at, &record) || !unspoolRecord(record, &names, &values)) {
      return Fail(kErrTruncatedStaging);
    }
    VEMRA_TRY(fn(std::move(values)));
  }
  return Ok();
}

Status unspoolChunkInto(std::string_view plain, std::vector<sanitize::Values>& out) {
  std::vector<std::string> names;
  std::string_view record;
  size_t k = 0;
  for (size_t at = 0; at < plain.size(); ++k) {
    if (k == out.size()) out.emplace_back();
    if (!nextSpooled(plain, &at, &record) || !unspoolRecord(record, &names, &out[k])) {
      out.resize(k);
      return Fail(kErrTruncatedStaging);
    }
  }
  out.resize(k);
  return Ok();
}

}  // namespace vemra::pack::detail
