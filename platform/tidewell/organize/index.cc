// The disk index: recent entries in memory, older ones in sorted runs of a
// deid run ladder, each searched by bisection over its lines.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/tidewell/format/format.h"
#include "platform/tidewell/organize/internal.h"

namespace vemra::organize::detail {
namespace {

// What a buffered entry accounts beyond its bytes (map node, two strings).
inline constexpr int64_t kEntryOverhead = 96;
inline constexpr int64_t kBlock = 65536;

// A run's key: its line up to the first space.
Status lineKey(std::string_view line, std::string* key) {
  const size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return Fail(kErrCorruptIndex);
  key->assign(line.substr(0, sp));
  return Ok();
}

Status readAt(int fd, int64_t off, size_t n, std::string* out) {
  out->resize(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, out->data() + got, n - got, off + static_cast<int64_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", errno));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out->resize(got);
  return Ok();
}

}  // namespace

DiskIndex::DiskIndex(Context ctx, int dir, int64_t budget)
    : ctx_(ctx), dir_(dir), budget_(budget), ladder_(std::move(ctx), dir, deid::RunOrder{lineKey, false}) {}

Status DiskIndex::Append(std::string_view key, std::string_view value) {
  recent_.emplace(std::string(key), std::string(value));
  bytes_ += static_cast<int64_t>(key.size() + value.size()) + kEntryOverhead;
  if (bytes_ <= budget_) return Ok();
  // multimap keeps equal keys in insertion order, so a run lists each key's
  // values oldest first, and the ladder's merges keep older runs first.
  VEMRA_TRY(ladder_.Spill([&](deid::RunWriter& w) -> Status {
    std::string line;
    for (const auto& [k, v] : recent_) {
      line.assign(k);
      line.push_back(' ');
      line.append(v);
      VEMRA_TRY(w.Line(line));
    }
    return Ok();
  }));
  recent_.clear();
  bytes_ = 0;
  return Ok();
}

Status DiskIndex::refresh() {
  // The runs change only when a spill climbs the ladder.
  if (ladder_.spills() == refreshed_) return Ok();
  refreshed_ = ladder_.spills();
  const std::vector<std::string> names = ladder_.Runs();
  std::vector<Run> next;
  for (const auto& name : names) {
    auto it = std::find_if(runs_.begin(), runs_.end(), [&](const Run& r) { return r.name == name; });
    if (it != runs_.end()) {
      next.push_back(std::move(*it));
      continue;
    }
    Run run;
    run.name = name;
    VEMRA_ASSIGN(deid::RunReader reader, ladder_.OpenRun(name));
    std::string_view line;
    std::string key;
    int64_t off = 0, boundary = 0;
    while (true) {
      VEMRA_ASSIGN(bool more, reader.lines.Next(&line));
      if (!more) break;
      if (off >= boundary) {
        VEMRA_TRY(lineKey(line, &key));
        run.fences.emplace_back(key, off);
        boundary = off + kBlock;
      }
      off += static_cast<int64_t>(line.size()) + 1;
    }
    run.size = off;
    run.fd = std::move(reader.fd);
    next.push_back(std::move(run));
  }
  runs_ = std::move(next);
  return Ok();
}

Status DiskIndex::visitRun(Run& run, std::string_view key, const std::function<Status(std::string_view)>& fn) {
  // Start at the last fence before the key: every line before it is smaller.
  auto it = std::lower_bound(run.fences.begin(), run.fences.end(), key,
                             [](const auto& f, std::string_view k) { return std::string_view(f.first) < k; });
  if (it == run.fences.begin()) {
    if (it == run.fences.end()) return Ok();
  } else {
    --it;
  }
  int64_t off = it->second;
  std::string buf, k, pending;
  while (off < run.size) {
    VEMRA_TRY(ctx_.Err());
    VEMRA_TRY(readAt(run.fd.get(), off, static_cast<size_t>(kBlock), &buf));
    if (buf.empty()) break;
    off += static_cast<int64_t>(buf.size());
    size_t pos = 0;
    while (true) {
      const size_t nl = buf.find('\n', pos);
      if (nl == std::string::npos) {
        pending.append(buf, pos, std::string::npos);
        break;
      }
      std::string_view line;
      if (!pending.empty()) {
        pending.append(buf, pos, nl - pos);
        line = pending;
      } else {
        line = std::string_view(buf).substr(pos, nl - pos);
      }
      pos = nl + 1;
      VEMRA_TRY(lineKey(line, &k));
      if (k > key) return Ok();
      if (k == key) VEMRA_TRY(fn(line.substr(k.size() + 1)));
      pending.clear();
    }
  }
  return Ok();
}

Status DiskIndex::Visit(std::string_view key, const std::function<Status(std::string_view)>& fn) {
  VEMRA_TRY(refresh());
  for (auto& run : runs_) VEMRA_TRY(visitRun(run, key, fn));
  auto [first, last] = recent_.equal_range(key);
  for (auto it = first; it != last; ++it) {
    VEMRA_TRY(ctx_.Err());
    VEMRA_TRY(fn(it->second));
  }
  return Ok();
}

}  // namespace vemra::organize::detail
