// The disk index: a hash table of 4 KiB bucket pages in one file, with
// overflow pages chained at its end and a direct-mapped cache of pages.
//
// Page: u32 end of its entries (0 for a page never written: empty), u32
// next page of the chain (0: none; always a later page), then entries.
// Entry: a flags byte; the key (flag 1: its letter and 32 bytes of its hex
// digits, else a length byte and the key); the value (flag 2: 32 bytes of
// its hex digits, else two length bytes, little-endian, and the value).
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/files/files.h"
#include "platform/tidewell/organize/internal.h"

namespace vemra::organize::detail {
namespace {

inline constexpr ErrorCode kErrEntryTooLong{"organize: index entry too long"};
inline constexpr int64_t kHeader = 8;
// Entries a bucket is sized for: about half a page of the measurement's
// entries, so that a bucket overflows very rarely.
inline constexpr int64_t kPerBucket = 48;
inline constexpr uint8_t kPackedKey = 1;
inline constexpr uint8_t kPackedValue = 2;

// The value of each lowercase hex digit; -1 for every other byte.
constexpr std::array<int8_t, 256> kHexValue = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<int8_t>(i);
  for (int i = 0; i < 6; ++i) t['a' + i] = static_cast<int8_t>(10 + i);
  return t;
}();

// 64 lowercase hex digits as 32 bytes appended to out; false otherwise.
bool packHex(std::string_view hex, std::string& out) {
  if (hex.size() != 64) return false;
  char bytes[32];
  int bad = 0;
  for (size_t i = 0; i < 32; ++i) {
    const int hi = kHexValue[static_cast<uint8_t>(hex[2 * i])];
    const int lo = kHexValue[static_cast<uint8_t>(hex[2 * i + 1])];
    bad |= hi | lo;
    bytes[i] = static_cast<char>(hi << 4 | lo);
  }
  if (bad < 0) return false;
  out.append(bytes, 32);
  return true;
}

void unpackHex(const uint8_t* b, std::string& out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) {
    out.push_back(kDigits[b[i] >> 4]);
    out.push_back(kDigits[b[i] & 15]);
  }
}

// The stored form of a key, with its flag.
bool encodeKey(std::string_view key, std::string& out, uint8_t* flag) {
  out.clear();
  if (key.size() == 65) {
    out.push_back(key[0]);
    if (packHex(key.substr(1), out)) {
      *flag = kPackedKey;
      return true;
    }
    out.clear();
  }
  if (key.size() > 255) return false;
  *flag = 0;
  out.push_back(static_cast<char>(key.size()));
  out.append(key);
  return true;
}

uint64_t hashOf(std::string_view bytes) {
  uint64_t h = 14695981039346656037ull;  // FNV-1a, then a finaliser
  for (char c : bytes) h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ull;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

uint32_t get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

}  // namespace

DiskIndex::DiskIndex(Context ctx, UniqueFd out, UniqueFd in, int64_t buckets, int64_t slots)
    : ctx_(std::move(ctx)),
      out_(std::move(out)),
      in_(std::move(in)),
      buckets_(buckets),
      pages_(buckets),
      cache_(static_cast<size_t>(slots * kPage)),
      tags_(static_cast<size_t>(slots), -1),
      dirty_(static_cast<size_t>(slots), false) {}

Result<DiskIndex> DiskIndex::Create(Context ctx, int dir, std::string_view name, int64_t cacheBytes,
                                    int64_t expected) {
  const int64_t buckets = std::max<int64_t>(16, expected / kPerBucket + 1);
  const int64_t slots = std::clamp<int64_t>(cacheBytes / kPage, 4, 1024);
  VEMRA_ASSIGN(UniqueFd out, files::CreatePrivateFileAt(dir, name));
  VEMRA_ASSIGN(UniqueFd in, files::OpenPrivateFileAt(dir, name));
  // The buckets are a hole until written: a page read there is empty.
  if (::ftruncate(out.get(), buckets * kPage) != 0) return Fail(SysError("truncate", errno));
  return DiskIndex(std::move(ctx), std::move(out), std::move(in), buckets, slots);
}

Status DiskIndex::evict(int64_t slot) {
  if (!dirty_[slot]) return Ok();
  const uint8_t* p = cache_.data() + slot * kPage;
  int64_t done = 0;
  while (done < kPage) {
    const ssize_t n = ::pwrite(out_.get(), p + done, static_cast<size_t>(kPage - done), tags_[slot] * kPage + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", errno));
    }
    done += n;
  }
  dirty_[slot] = false;
  return Ok();
}

// The page in its cache slot, read from the file unless it is there; the
// pointer holds until the next load.
Result<uint8_t*> DiskIndex::load(int64_t page) {
  const int64_t slot = page % static_cast<int64_t>(tags_.size());
  uint8_t* p = cache_.data() + slot * kPage;
  if (tags_[slot] == page) return p;
  VEMRA_TRY(evict(slot));
  tags_[slot] = -1;
  VEMRA_ASSIGN(const size_t got, ReadFullAt(FdReaderAt(in_.get()), std::span<uint8_t>(p, kPage), page * kPage));
  std::memset(p + got, 0, kPage - got);  // a new overflow page
  tags_[slot] = page;
  return p;
}

Status DiskIndex::Append(std::string_view key, std::string_view value) {
  uint8_t flag;
  if (!encodeKey(key, key_, &flag)) return Fail(kErrEntryTooLong);
  entry_.assign(1, '\0');
  entry_.append(key_);
  if (value.size() == 64 && packHex(value, entry_)) {
    flag |= kPackedValue;
  } else {
    if (value.size() > static_cast<size_t>(kPage)) return Fail(kErrEntryTooLong);
    entry_.push_back(static_cast<char>(value.size() & 0xff));
    entry_.push_back(static_cast<char>(value.size() >> 8));
    entry_.append(value);
  }
  entry_[0] = static_cast<char>(flag);
  const int64_t size = static_cast<int64_t>(entry_.size());
  if (size > kPage - kHeader) return Fail(kErrEntryTooLong);

  int64_t page = static_cast<int64_t>(hashOf(key_) % static_cast<uint64_t>(buckets_));
  uint8_t* p;
  while (true) {
    VEMRA_ASSIGN(p, load(page));
    const uint32_t next = get32(p + 4);
    if (next == 0) break;
    if (next <= page || next >= pages_) return Fail(kErrCorruptIndex);
    page = next;
  }
  int64_t end = get32(p);
  if (end == 0) end = kHeader;
  if (end < kHeader || end > kPage) return Fail(kErrCorruptIndex);
  const int64_t slotOf = page % static_cast<int64_t>(tags_.size());
  if (end + size > kPage) {
    // The chain's last page is full: link a new page at the end of the file.
    const int64_t fresh = pages_++;
    put32(p + 4, static_cast<uint32_t>(fresh));
    dirty_[slotOf] = true;
    VEMRA_ASSIGN(p, load(fresh));
    page = fresh;
    end = kHeader;
  }
  std::memcpy(p + end, entry_.data(), static_cast<size_t>(size));
  put32(p, static_cast<uint32_t>(end + size));
  dirty_[page % static_cast<int64_t>(tags_.size())] = true;
  return Ok();
}

Status DiskIndex::Visit(std::string_view key, const std::function<Status(std::string_view)>& fn) {
  uint8_t flag;
  if (!encodeKey(key, key_, &flag)) return Ok();  // never stored
  int64_t page = static_cast<int64_t>(hashOf(key_) % static_cast<uint64_t>(buckets_));
  // A copy of the page, so that fn may use the index.
  uint8_t buf[kPage];
  const std::string want = key_;
  std::string value;
  while (true) {
    VEMRA_TRY(ctx_.Err());
    VEMRA_ASSIGN(uint8_t * p, load(page));
    std::memcpy(buf, p, kPage);
    int64_t end = get32(buf);
    if (end == 0) end = kHeader;
    if (end < kHeader || end > kPage) return Fail(kErrCorruptIndex);
    for (int64_t at = kHeader; at < end;) {
      const uint8_t f = buf[at++];
      if (f > (kPackedKey | kPackedValue)) return Fail(kErrCorruptIndex);
      const int64_t klen = (f & kPackedKey) ? 33 : (at < end ? 1 + buf[at] : 1);
      if (at + klen > end) return Fail(kErrCorruptIndex);
      const bool match = (f & kPackedKey) == flag &&
                         std::string_view(reinterpret_cast<const char*>(buf + at), static_cast<size_t>(klen)) == want;
      at += klen;
      int64_t vlen;
      if (f & kPackedValue) {
        vlen = 32;
      } else {
        if (at + 2 > end) return Fail(kErrCorruptIndex);
        vlen = buf[at] | buf[at + 1] << 8;
        at += 2;
      }
      if (at + vlen > end) return Fail(kErrCorruptIndex);
      if (match) {
        value.clear();
        if (f & kPackedValue) {
          unpackHex(buf + at, value);
        } else {
          value.assign(reinterpret_cast<const char*>(buf + at), static_cast<size_t>(vlen));
        }
        VEMRA_TRY(fn(value));
      }
      at += vlen;
    }
    const uint32_t next = get32(buf + 4);
    if (next == 0) return Ok();
    if (next <= page || next >= pages_) return Fail(kErrCorruptIndex);
    page = next;
  }
}

}  // namespace vemra::organize::detail
