// Internals of the duplicate measurement shared between its files and its
// tests. Other components include only organize.h.
#ifndef VEMRA_PLATFORM_TIDEWELL_ORGANIZE_INTERNAL_H_
#define VEMRA_PLATFORM_TIDEWELL_ORGANIZE_INTERNAL_H_

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tidewell/deid/deid.h"
#include "platform/tidewell/organize/organize.h"

namespace vemra::organize::detail {

// A point in time: seconds since the Unix epoch (UTC) and nanoseconds.
// The zero time is the first instant of year 1.
struct Time {
  int64_t sec = -62135596800;
  int32_t nsec = 0;
};

// A record's time from its text: RFC 3339 date and time ('T', optional
// fraction of any length, 'Z' or a signed offset), else a calendar date at
// midnight UTC, else a signed decimal integer of Unix seconds. nullopt: no
// time (also for the empty text and dates that do not exist).
std::optional<Time> timestamp(std::string_view text);
// The row form of a time: RFC 3339 in UTC with as many fraction digits as
// needed for the years 0 to 9999; outside them "@<seconds>.<nanoseconds>",
// so that every time a record can give keeps its place in the walk.
std::string formatTime(Time t);
std::optional<Time> parseRowTime(std::string_view text);

// 64 lowercase hex digits of SHA-256.
std::string digest(std::string_view bytes);
// The record's JSON form: compact standard JSON, keys sorted bytewise, each
// value a string or null.
std::string recordJson(const inventory::Record& record);
// The record's value of `name`; empty when absent or null.
std::string_view value(const inventory::Record& record, std::string_view name);

using Signature = std::array<uint64_t, 64>;
// The MinHash signature of the words of the text fields; *has_text when at
// least one word was seen.
Signature signature(const inventory::Record& record, const std::vector<std::string>& fields, bool* has_text);
// The 16 band keys of a signature.
std::array<std::string, 16> bands(const Signature& sig);
// The share of equal slots.
double similar(const Signature& a, const Signature& b);

// The walk order as bytes: group, then rows with a time (by instant) before
// rows without, then Seq. Bytewise order of keys is the walk order.
std::string walkKey(std::string_view group, const std::optional<Time>& time, int64_t seq);

// The append-only index of key-value entries: a hash table on disk. A key
// hashes to one of a fixed number of 4 KiB bucket pages, as many as keep a
// bucket about half full for the entries the owner expects; a full bucket
// chains to an overflow page at the end of the file (more entries than
// expected only make longer chains). A visit reads its key's bucket alone,
// so it costs the same however large the index grows. Memory: a small
// direct-mapped cache of pages, which also keeps the bucket that a visit
// read for the append that usually follows. Keys and values are short texts
// (a key up to 255 bytes; a key of one letter and 64 lowercase hex digits,
// and such a value, are stored as bytes).
class DiskIndex {
 public:
  static constexpr int64_t kPage = 4096;
  // Creates the file `name` in `dir` (owner-only, exclusive). `cacheBytes`
  // bounds the page cache; `expected` is about how many entries will come.
  static Result<DiskIndex> Create(Context ctx, int dir, std::string_view name, int64_t cacheBytes,
                                  int64_t expected);
  Status Append(std::string_view key, std::string_view value);
  // fn with every value stored under key, oldest first; fn's error stops
  // the visit. kErrCorruptIndex for a page that does not decode.
  Status Visit(std::string_view key, const std::function<Status(std::string_view)>& fn);

 private:
  DiskIndex(Context ctx, UniqueFd out, UniqueFd in, int64_t buckets, int64_t slots);
  Result<uint8_t*> load(int64_t page);
  Status evict(int64_t slot);
  Context ctx_;
  UniqueFd out_, in_;
  int64_t buckets_;
  int64_t pages_;  // pages in the file: the buckets, then overflow pages
  std::vector<uint8_t> cache_;
  std::vector<int64_t> tags_;  // page held by each cache slot, -1 for none
  std::vector<bool> dirty_;
  std::string key_, entry_;  // scratch
};

}  // namespace vemra::organize::detail

#endif  // VEMRA_PLATFORM_TIDEWELL_ORGANIZE_INTERNAL_H_
