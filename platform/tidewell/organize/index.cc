// The disk index: recent entries in memory, older ones in sorted runs of a
// deid run ladder, each searched by bisection over its lines.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/files/files.h"
#include "platform/tidewell/format/format.h"
#include "platform/tidewell/organize/internal.h"

namespace vemra::organize::detail {
namespace {

// What a buffered entry accounts beyond its bytes (map node, two strings).
inline constexpr int64_t kEntryOverhead = 96;
inline constexpr size_t kChunk = 4096;

// A run's key: its line up to the first space.
Status lineKey(std::string_view line, std::string* key) {
  const size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return Fail(kErrCorruptIndex);
  key->assign(line.substr(0, sp));
  return Ok();
}

// Reads whole lines of a run file by offset.
struct RunFile {
  int fd;
  int64_t size;
  std::string buf;

  Status readAt(int64_t off, size_t n, std::string* out) {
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

  // The line that starts at `off` (without its line feed) into *line;
  // false at the end of the file.
  Result<bool> lineAt(int64_t off, std::string* line) {
    line->clear();
    while (off < size) {
      VEMRA_TRY(readAt(off, kChunk, &buf));
      const size_t nl = buf.find('\n');
      if (nl != std::string::npos) {
        line->append(buf, 0, nl);
        return true;
      }
      line->append(buf);
      off += static_cast<int64_t>(buf.size());
    }
    return !line->empty();
  }

  // The first line start at or after `off`.
  Result<int64_t> lineStart(int64_t off) {
    if (off == 0) return int64_t{0};
    int64_t at = off - 1;
    while (at < size) {
      VEMRA_TRY(readAt(at, kChunk, &buf));
      const size_t nl = buf.find('\n');
      if (nl != std::string::npos) return at + static_cast<int64_t>(nl) + 1;
      at += static_cast<int64_t>(buf.size());
    }
    return size;
  }
};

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

Status DiskIndex::visitRun(const std::string& name, std::string_view key,
                           const std::function<Status(std::string_view)>& fn) {
  VEMRA_ASSIGN(UniqueFd fd, files::OpenPrivateFileAt(dir_, name));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(SysError("stat", errno));
  RunFile run{fd.get(), static_cast<int64_t>(st.st_size), {}};
  // Bisection: every line starting before lo has a smaller key; the first
  // line with a key >= `key` starts at or before hi.
  int64_t lo = 0, hi = run.size;
  std::string line, k;
  while (hi - lo > static_cast<int64_t>(kChunk)) {
    VEMRA_TRY(ctx_.Err());
    const int64_t mid = lo + (hi - lo) / 2;
    VEMRA_ASSIGN(int64_t s, run.lineStart(mid));
    if (s >= hi) break;
    VEMRA_ASSIGN(bool got, run.lineAt(s, &line));
    if (!got) break;
    VEMRA_TRY(lineKey(line, &k));
    if (k < key) {
      lo = s + static_cast<int64_t>(line.size()) + 1;
    } else {
      hi = s;
    }
  }
  // Then line by line from lo.
  for (int64_t off = lo; off < run.size;) {
    VEMRA_TRY(ctx_.Err());
    VEMRA_ASSIGN(bool got, run.lineAt(off, &line));
    if (!got) break;
    off += static_cast<int64_t>(line.size()) + 1;
    VEMRA_TRY(lineKey(line, &k));
    if (k < key) continue;
    if (k != key) break;
    VEMRA_TRY(fn(std::string_view(line).substr(k.size() + 1)));
  }
  return Ok();
}

Status DiskIndex::Visit(std::string_view key, const std::function<Status(std::string_view)>& fn) {
  for (const auto& name : ladder_.Runs()) VEMRA_TRY(visitRun(name, key, fn));
  auto [first, last] = recent_.equal_range(key);
  for (auto it = first; it != last; ++it) {
    VEMRA_TRY(ctx_.Err());
    VEMRA_TRY(fn(it->second));
  }
  return Ok();
}

}  // namespace vemra::organize::detail
