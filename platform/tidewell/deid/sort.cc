// The external line sort and its run ladder.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "base/files/files.h"
#include "platform/tidewell/deid/deid.h"
#include "platform/tidewell/seal/seal.h"

namespace vemra::deid {
namespace {

// Run files are read and written sequentially through buffers of this
// size; larger than a page so that a merge of big runs is not bound by
// system calls.
inline constexpr size_t kRunBufferBytes = 65536;

Status removeAt(int dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), 0) != 0) return Fail(SysError("remove", errno));
  return Ok();
}

}  // namespace

// ---------------------------------------------------------------------------
// Run files
// ---------------------------------------------------------------------------

RunWriter::RunWriter(UniqueFd fd, std::shared_ptr<seal::Gcm> gcm) : fd_(std::move(fd)), gcm_(std::move(gcm)) {
  chunk_.reserve(seal::kSpoolPrefix + kRunBufferBytes + seal::kTagSize);
  chunk_.assign(seal::kSpoolPrefix, '\0');
}

RunWriter::~RunWriter() { Cleanse(chunk_.data(), chunk_.size()); }

Status RunWriter::sealAndWrite() {
  if (chunk_.size() == seal::kSpoolPrefix) return Ok();
  std::array<uint8_t, seal::kNonceSize> nonce;
  VEMRA_TRY(SystemRandom(nonce));
  Status s = seal::SealSpoolChunk(*gcm_, nonce, &chunk_);
  if (s) s = WriteAll(fd_.get(), chunk_);
  Cleanse(chunk_.data(), chunk_.size());
  chunk_.assign(seal::kSpoolPrefix, '\0');
  return s;
}

Status RunWriter::Line(std::string_view line) {
  // A chunk holds whole lines, one or more; a long line is a chunk alone.
  if (chunk_.size() > seal::kSpoolPrefix && chunk_.size() + line.size() + 1 > seal::kSpoolPrefix + kRunBufferBytes) {
    VEMRA_TRY(sealAndWrite());
  }
  if (chunk_.capacity() < chunk_.size() + line.size() + 1 + seal::kTagSize) {
    // Grown by copying, so no plain line is left in freed memory.
    std::string grown;
    grown.reserve(chunk_.size() + line.size() + 1 + seal::kTagSize);
    grown.assign(chunk_);
    Cleanse(chunk_.data(), chunk_.size());
    chunk_.swap(grown);
  }
  chunk_.append(line);
  chunk_.push_back('\n');
  if (chunk_.size() >= seal::kSpoolPrefix + kRunBufferBytes) return sealAndWrite();
  return Ok();
}

Status RunWriter::Close() {
  if (!fd_.valid()) return Ok();
  Status s = sealAndWrite();
  const int fd = fd_.Release();
  if (::close(fd) != 0 && s) s = Fail(SysError("close", errno));
  return s;
}

namespace {

// The plain bytes of a run file, chunk by chunk, for its line reader.
struct RunSource {
  RunSource(int fd, std::shared_ptr<seal::Gcm> gcm) : chunks(fd, kErrTruncatedRun), gcm(std::move(gcm)) {}
  ~RunSource() { Cleanse(plain.data(), plain.size()); }
  Result<size_t> read(std::span<uint8_t> out) {
    while (at == plain.size()) {
      std::string_view sealed;
      VEMRA_ASSIGN(bool more, chunks.Next(&sealed));
      if (!more) return size_t{0};
      VEMRA_TRY(seal::OpenSpoolChunk(*gcm, sealed, &plain));
      at = 0;
    }
    const size_t n = std::min(out.size(), plain.size() - at);
    std::copy_n(plain.data() + at, n, out.data());
    at += n;
    return n;
  }
  seal::SpoolReader chunks;
  std::shared_ptr<seal::Gcm> gcm;
  std::string plain;
  size_t at = 0;
};

}  // namespace

// ---------------------------------------------------------------------------
// RunLadder
// ---------------------------------------------------------------------------

RunLadder::RunLadder(Context ctx, int dir, RunOrder order) : ctx_(std::move(ctx)), dir_(dir), order_(std::move(order)) {}

std::string RunLadder::nextName() { return "run-" + std::to_string(++serial_); }

Result<RunReader> RunLadder::OpenRun(std::string_view name) const {
  VEMRA_ASSIGN(UniqueFd fd, files::OpenPrivateFileAt(dir_, name));
  // No run file was written without the key.
  if (!gcm_) return Fail(kErrTruncatedRun);
  auto source = std::make_shared<RunSource>(fd.get(), gcm_);
  Reader plain = [source](std::span<uint8_t> out) { return source->read(out); };
  return RunReader{std::move(fd), LineReader(std::move(plain), static_cast<size_t>(order_.MaxLine) + 1,
                                             kErrLineTooLong, LastLine::kLikeOthers, LineCr::kKeep)};
}

Result<RunWriter> RunLadder::createRun(const std::string& name) {
  if (!gcm_) {
    SecretArray<32> key;
    VEMRA_TRY(SystemRandom(key.span()));
    VEMRA_ASSIGN(seal::Gcm gcm, seal::Gcm::New(key.span()));
    gcm_ = std::make_shared<seal::Gcm>(std::move(gcm));
  }
  VEMRA_ASSIGN(UniqueFd fd, files::CreatePrivateFileAt(dir_, name));
  return RunWriter(std::move(fd), gcm_);
}

Status RunLadder::Spill(const std::function<Status(RunWriter&)>& fill) {
  std::string name = nextName();
  VEMRA_ASSIGN(RunWriter w, createRun(name));
  Status s = fill(w);
  if (s) s = w.Close();
  if (!s) {
    (void)w.Close();
    (void)removeAt(dir_, name);
    return s;
  }
  ++spills_;
  // Climb: each occupied slot is a carry.
  size_t i = 0;
  for (; i < slots_.size() && !slots_[i].empty(); ++i) {
    VEMRA_ASSIGN(name, merge(slots_[i], name));
    slots_[i].clear();
  }
  if (i == slots_.size()) slots_.emplace_back();
  slots_[i] = std::move(name);
  return Ok();
}

std::vector<std::string> RunLadder::Runs() const {
  std::vector<std::string> out;
  for (auto it = slots_.rbegin(); it != slots_.rend(); ++it) {
    if (!it->empty()) out.push_back(*it);
  }
  return out;
}

Result<std::string> RunLadder::Finish() {
  std::string acc;
  for (auto& slot : slots_) {
    if (slot.empty()) continue;
    if (acc.empty()) {
      acc = std::move(slot);
    } else {
      VEMRA_ASSIGN(acc, merge(acc, slot));
    }
    slot.clear();
  }
  slots_.clear();
  return acc;
}

namespace {

// One input of a merge: its current line and, with a RunOrder::Key, that
// line's key.
struct Cursor {
  RunReader run;
  const RunOrder& order;
  std::string_view line;
  std::string key;
  bool more = false;

  Status advance() {
    VEMRA_ASSIGN(more, run.lines.Next(&line));
    if (more && order.Key) VEMRA_TRY(order.Key(line, &key));
    return Ok();
  }
  std::string_view sortKey() const { return order.Key ? std::string_view(key) : line; }
};

}  // namespace

Result<std::string> RunLadder::merge(const std::string& older, const std::string& newer) {
  VEMRA_ASSIGN(RunReader ra, OpenRun(older));
  VEMRA_ASSIGN(RunReader rb, OpenRun(newer));
  Cursor a{std::move(ra), order_, {}, {}, false}, b{std::move(rb), order_, {}, {}, false};
  std::string out = nextName();
  VEMRA_ASSIGN(RunWriter w, createRun(out));
  // A merge that fails leaves no partial run behind; its inputs stay.
  auto abandon = [&](Error e) -> Result<std::string> {
    (void)w.Close();
    (void)removeAt(dir_, out);
    return Fail(std::move(e));
  };
  if (auto s = a.advance(); !s) return abandon(s.error());
  if (auto s = b.advance(); !s) return abandon(s.error());
  while (a.more || b.more) {
    if (auto s = ctx_.Err(); !s) return abandon(s.error());
    bool takeA;
    if (!b.more) {
      takeA = true;
    } else if (!a.more) {
      takeA = false;
    } else {
      const int c = a.sortKey().compare(b.sortKey());
      takeA = c < 0 || (c == 0 && !order_.NewerFirstOnTies);
    }
    Cursor& from = takeA ? a : b;
    if (auto s = w.Line(from.line); !s) return abandon(s.error());
    if (auto s = from.advance(); !s) return abandon(s.error());
  }
  if (auto s = w.Close(); !s) return abandon(s.error());
  VEMRA_TRY(removeAt(dir_, older));
  VEMRA_TRY(removeAt(dir_, newer));
  return out;
}

// ---------------------------------------------------------------------------
// DiskSort
// ---------------------------------------------------------------------------

namespace {
// What a buffered line accounts beyond its bytes: its place in the index.
inline constexpr int64_t kLineOverhead = 16;
// The buffer's bytes are reserved up front, up to this much; a larger
// budget grows the buffer as it fills.
inline constexpr int64_t kMaxReserve = int64_t{64} << 20;
}  // namespace

DiskSort::DiskSort(Context ctx, int dir, int64_t budget)
    : ctx_(ctx), budget_(budget), ladder_(std::move(ctx), dir, RunOrder{}) {}

Status DiskSort::Add(std::string_view line) {
  VEMRA_TRY(ctx_.Err());
  const int64_t len = static_cast<int64_t>(line.size());
  if (len > kMaxSortLine) return Fail(kErrCoverageLimit);
  if (!lines_.empty() && bytes_ + len > budget_) VEMRA_TRY(flush());
  if (arena_.capacity() == 0) arena_.reserve(static_cast<size_t>(std::clamp<int64_t>(budget_, 0, kMaxReserve)));
  lines_.emplace_back(arena_.size(), line.size());
  arena_.append(line);
  bytes_ += len + kLineOverhead;
  return Ok();
}

Status DiskSort::flush() {
  if (lines_.empty()) return Ok();
  const char* base = arena_.data();
  auto view = [base](const std::pair<size_t, size_t>& l) { return std::string_view(base + l.first, l.second); };
  // Lines that compare equal are identical, so the sort need not be stable.
  std::sort(lines_.begin(), lines_.end(), [&](const auto& x, const auto& y) { return view(x) < view(y); });
  Status s = ladder_.Spill([&](RunWriter& w) -> Status {
    for (const auto& l : lines_) VEMRA_TRY(w.Line(view(l)));
    return Ok();
  });
  lines_.clear();
  arena_.clear();
  // A lone line over budget grew the buffer; give that back.
  if (static_cast<int64_t>(arena_.capacity()) > std::max<int64_t>(budget_, 0)) arena_ = std::string();
  bytes_ = 0;
  return s;
}

Status DiskSort::Each(const std::function<Status(std::string_view line)>& fn) {
  if (ladder_.spills() == 0) {
    // Everything fits in the budget: walk the buffer, no file needed.
    const char* base = arena_.data();
    auto view = [base](const std::pair<size_t, size_t>& l) { return std::string_view(base + l.first, l.second); };
    std::sort(lines_.begin(), lines_.end(), [&](const auto& x, const auto& y) { return view(x) < view(y); });
    for (const auto& l : lines_) {
      VEMRA_TRY(ctx_.Err());
      VEMRA_TRY(fn(view(l)));
    }
    return Ok();
  }
  VEMRA_TRY(flush());
  VEMRA_ASSIGN(std::string last, ladder_.Finish());
  if (last.empty()) return Ok();
  VEMRA_ASSIGN(RunReader run, ladder_.OpenRun(last));
  std::string_view line;
  while (true) {
    VEMRA_ASSIGN(bool more, run.lines.Next(&line));
    if (!more) return Ok();
    VEMRA_TRY(ctx_.Err());
    VEMRA_TRY(fn(line));
  }
}

}  // namespace vemra::deid
