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

// The append-only index of key-value entries: a buffer of recent entries
// within a budget, spilled into sorted runs on a deid run ladder. Each run
// is read once when it appears to note the first key of every 64 KiB block
// (about 0.2% of the run in memory); a visit finds its block among them and
// reads only that block onwards, so it costs one read per run however large
// the index grows. Keys hold no space or line feed, values no line feed.
class DiskIndex {
 public:
  DiskIndex(Context ctx, int dir, int64_t budget);
  Status Append(std::string_view key, std::string_view value);
  // fn with every value stored under key, oldest first; fn's error stops
  // the visit. kErrCorruptIndex for a run line without a space.
  Status Visit(std::string_view key, const std::function<Status(std::string_view)>& fn);

 private:
  struct Run {
    std::string name;
    UniqueFd fd;
    int64_t size = 0;
    std::vector<std::pair<std::string, int64_t>> fences;  // first key of each block, its line's offset
  };
  Status refresh();
  Status visitRun(Run& run, std::string_view key, const std::function<Status(std::string_view)>& fn);
  Context ctx_;
  std::vector<Run> runs_;  // the ladder's runs, oldest first
  int64_t refreshed_ = 0;  // the ladder's spill count when runs_ was made
  int dir_;
  int64_t budget_;
  int64_t bytes_ = 0;
  std::multimap<std::string, std::string, std::less<>> recent_;
  deid::RunLadder ladder_;
};

}  // namespace vemra::organize::detail

#endif  // VEMRA_PLATFORM_TIDEWELL_ORGANIZE_INTERNAL_H_
