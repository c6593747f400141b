/*
 * Provides byte sources over strings and file descriptors, wrappers that limit, fill or split what
 * they deliver, and a writer that passes buffers to a background thread. The readers share one
 * convention: a count of zero means the end, and ReadFull, ReadFullAt and LineReader stop on it.
 * WriteBehind keeps its shared state under one mutex and one condition variable; callers queue
 * buffers, the thread writes them in order, and the first failure is handed to later callers.
 * Finish must come before destruction if everything queued is to be written.
 */
#include <errno.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/base.h"

namespace vemra {

// The mutex guards the queue, the spares, both flags and the failure. The target writer is called
// only by the thread, without the lock, so callers can queue during a slow write.
struct WriteBehind::State {
  Writer to;
  size_t queued_max;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queued;  // oldest first
  std::vector<std::string> spare;  // written buffers, for the next copies
  // True from taking a buffer off the queue until its write is over; without it Finish could see
  // an empty queue and return while the last buffer is still being written.
  bool writing = false;
  bool stop = false;
  std::optional<Error> failure;  // after one, nothing more is written
  std::thread thread;

  void serve() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      cv.wait(lock, [this] { return stop || !queued.empty(); });
      // Stop is tested before the queue, so buffers still waiting at destruction are dropped.
      if (stop) return;
      std::string bytes = std::move(queued.front());
      queued.pop_front();
      writing = true;
      // After a failure the queue is still drained, but nothing more reaches the target.
      const bool skip = failure.has_value();
      lock.unlock();
      Status s = skip ? Ok() : to(bytes);
      // Empties the string but in practice keeps its memory, which is what makes a spare worth
      // keeping.
      bytes.clear();
      lock.lock();
      if (!s && !failure) failure = s.error();
      // Bytes taken whole are not kept past the queue's own size, and are
      // freed outside the lock.
      const bool kept = spare.size() < queued_max;
      if (kept) spare.push_back(std::move(bytes));
      writing = false;
      // Wakes everyone, because callers waiting for room, callers in Finish and the thread share
      // this condition variable.
      cv.notify_all();
      if (!kept) {
        lock.unlock();
        bytes = std::string();
        lock.lock();
      }
    }
  }
};

WriteBehind::WriteBehind(Writer to, size_t queued) : s_(std::make_unique<State>()) {
  s_->to = std::move(to);
  // With a limit of zero, Write would wait for room that never comes.
  s_->queued_max = std::max<size_t>(1, queued);
  // Started last, since the thread uses the fields set above without further checks.
  s_->thread = std::thread([s = s_.get()] { s->serve(); });
}

WriteBehind::~WriteBehind() {
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    // Set under the lock so that the thread cannot miss it between testing its condition and going
    // to sleep.
    s_->stop = true;
  }
  s_->cv.notify_all();
  s_->thread.join();
}

// Holds the lock only to pick up a spare buffer; the bytes are copied outside it, so a large copy
// does not hold up the thread.
Status WriteBehind::Write(std::string_view bytes) {
  std::string copy;
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (!s_->spare.empty()) {
      copy = std::move(s_->spare.back());
      s_->spare.pop_back();
    }
  }
  copy.assign(bytes);
  return Write(std::move(copy));
}

// Blocks while the queue is full. Ok means queued, not written: a failed write shows up in a later
// Write or in Finish. On failure `bytes` is not moved from.
Status WriteBehind::Write(std::string&& bytes) {
  State& s = *s_;
  std::unique_lock<std::mutex> lock(s.mu);
  s.cv.wait(lock, [&s] { return s.queued.size() < s.queued_max || s.failure; });
  if (s.failure) return Fail(*s.failure);
  s.queued.push_back(std::move(bytes));
  lock.unlock();
  s.cv.notify_all();
  return Ok();
}

Status WriteBehind::Finish() {
  State& s = *s_;
  std::unique_lock<std::mutex> lock(s.mu);
  s.cv.wait(lock, [&s] { return (s.queued.empty() && !s.writing) || s.failure; });
  if (s.failure) return Fail(*s.failure);
  return Ok();
}
Reader StringReader(std::string_view data) {
  // Shared, so copies of the reader advance one common position. The text itself is not copied and
  // must outlive them.
  auto rest = std::make_shared<std::string_view>(data);
  return [rest](std::span<uint8_t> out) -> Result<size_t> {
    size_t n = std::min(out.size(), rest->size());
    std::copy_n(rest->data(), n, out.data());
    rest->remove_prefix(n);
    return n;
  };
}

ReaderAt StringReaderAt(std::string_view data) {
  return {[data](std::span<uint8_t> out, uint64_t offset) -> Result<size_t> {
    // Checked first so that the subtraction below cannot wrap. With 10 bytes, offset 8 and room
    // for 4, it returns 2.
    if (offset >= data.size()) return size_t{0};
    size_t n = std::min<uint64_t>(out.size(), data.size() - offset);
    std::copy_n(data.data() + offset, n, out.data());
    return n;
  }};
}

Reader FdReader(int fd) {
  return [fd](std::span<uint8_t> out) -> Result<size_t> {
    for (;;) {
      if (!ReadyUnlessInterrupted(fd, POLLIN)) return Fail(kErrCanceled);
      ssize_t n = ::read(fd, out.data(), out.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Fail(SysError("read", errno));
    }
  };
}

Reader FdReader(int fd, Context ctx) {
  return [fd, ctx = std::move(ctx)](std::span<uint8_t> out) -> Result<size_t> {
    // The longest single wait for input, and so roughly how late a cancellation may be noticed.
    constexpr int kTickMs = 50;
    if (fd < 0) return Fail(SysError("read", EBADF));  // poll would pass over it
    for (;;) {
      VEMRA_TRY(ctx.Err());
      struct pollfd p {fd, POLLIN, 0};
      int ready = ::poll(&p, 1, kTickMs);
      if (ready < 0 && errno != EINTR) return Fail(SysError("poll", errno));
      if (ready <= 0) continue;
      if (p.revents & POLLNVAL) return Fail(SysError("read", EBADF));
      // Data, the end or an error: the read says which, without waiting.
      ssize_t n = ::read(fd, out.data(), out.size());
      if (n >= 0) return static_cast<size_t>(n);
      // EAGAIN means there was nothing to read after all, so it goes back to polling.
      if (errno != EINTR && errno != EAGAIN) return Fail(SysError("read", errno));
    }
  };
}

// Hashes from the descriptor's current position to the end and leaves the position there. The
// context is checked before each read of at most 64 KiB.
Result<FdDigest> Sha256Fd(const Context& ctx, int fd) {
  Sha256Stream sum;
  FdDigest out;
  std::string buf(1 << 16, '\0');
  for (;;) {
    VEMRA_TRY(ctx.Err());
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysError("read", errno));
    if (n == 0) break;
    sum.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
    out.size += n;
  }
  out.sha256 = sum.Finish();
  return out;
}

Reader LimitReader(Reader r, uint64_t limit) {
  auto left = std::make_shared<uint64_t>(limit);
  return [r = std::move(r), left](std::span<uint8_t> out) -> Result<size_t> {
    if (*left == 0 || out.empty()) return size_t{0};
    VEMRA_ASSIGN(size_t n, r(out.first(static_cast<size_t>(std::min<uint64_t>(out.size(), *left)))));
    // A reader that reports more than it was offered would otherwise make the remaining count wrap
    // to a huge number.
    n = static_cast<size_t>(std::min<uint64_t>(n, *left));
    *left -= n;
    return n;
  };
}

// Returns the action that restores the old settings, which the caller has to run. If `fd` is not a
// terminal, nothing changes and the action does nothing.
std::function<void()> HideTyping(int fd) {
  struct termios was;
  if (::tcgetattr(fd, &was) != 0) return [] {};
  struct termios hidden = was;
  hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK);
  // Still echoes the line feed, so the cursor moves on after the hidden input.
  hidden.c_lflag |= ECHONL;
  // TCSANOW: whatever was typed ahead stays input.
  if (::tcsetattr(fd, TCSANOW, &hidden) != 0) return [] {};
  return [fd, was] { ::tcsetattr(fd, TCSANOW, &was); };
}

ReaderAt FdReaderAt(int fd) {
  return {[fd](std::span<uint8_t> out, uint64_t offset) -> Result<size_t> {
    // off_t is signed, so a larger offset would turn negative; it is treated as past the end.
    if (offset > static_cast<uint64_t>(INT64_MAX)) return size_t{0};
    for (;;) {
      ssize_t n = ::pread(fd, out.data(), out.size(), static_cast<off_t>(offset));
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Fail(SysError("pread", errno));
    }
  }};
}

// Repeats short reads until `out` is full. A result smaller than `out` therefore means the end was
// reached.
Result<size_t> ReadFull(const Reader& reader, std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    VEMRA_ASSIGN(size_t n, reader(out.subspan(got)));
    if (n == 0) break;
    got += std::min(n, out.size() - got);
  }
  return got;
}

Result<size_t> ReadFullAt(const ReaderAt& reader, std::span<uint8_t> out, uint64_t offset) {
  size_t got = 0;
  while (got < out.size()) {
    VEMRA_ASSIGN(size_t n, reader.ReadAt(out.subspan(got), offset + got));
    if (n == 0) break;
    got += std::min(n, out.size() - got);
  }
  return got;
}

LineReader::LineReader(Reader r, size_t limit, const ErrorCode& too_long, LastLine last, LineCr cr)
    : r_(std::move(r)),
      limit_(std::max<size_t>(limit, 1)),
      // A raw last line may take the whole limit, so one more byte tells
      // it from a longer one.
      room_(last == LastLine::kRest ? limit_ + 1 : limit_),
      too_long_(&too_long),
      last_(last),
      cr_(cr) {
  // Starts with at most 64 KiB; Next doubles it when a line needs more, up to room_.
  buf_.resize(std::min<size_t>(room_, 65536));
}

// The unread bytes are those from start_ to end_. The returned view points into the buffer and
// holds only until the next call, which may move or overwrite them. Failures are kept and returned
// again.
Result<bool> LineReader::Next(std::string_view* line) {
  if (failure_) return Fail(*failure_);
  for (size_t scanned = start_;;) {
    const char* base = buf_.data();
    const void* nl = std::memchr(base + scanned, '\n', end_ - scanned);
    if (nl != nullptr) {
      size_t at = static_cast<size_t>(static_cast<const char*>(nl) - base);
      // The limit counts the line feed: with a limit of 4, "abc\n" passes and "abcd\n" is too
      // long.
      if (at + 1 - start_ > limit_) break;
      size_t len = at - start_;
      if (cr_ == LineCr::kDrop && len > 0 && base[at - 1] == '\r') --len;
      *line = std::string_view(base + start_, len);
      start_ = at + 1;
      return true;
    }
    // Bytes already searched are not searched again after the next read.
    scanned = end_;
    if (end_ - start_ >= room_) break;
    if (eof_) {
      if (start_ == end_) return false;
      // The last line without its line feed.
      if (last_ == LastLine::kRefuse) {
        failure_ = Error(kErrUnexpectedEof);
        return Fail(*failure_);
      }
      size_t len = end_ - start_;
      if (last_ == LastLine::kLikeOthers && cr_ == LineCr::kDrop && base[end_ - 1] == '\r') --len;
      *line = std::string_view(base + start_, len);
      start_ = end_;
      return true;
    }
    if (start_ > 0 && end_ == buf_.size()) {  // slide the partial line to the front
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      scanned -= start_;
      end_ -= start_;
      start_ = 0;
    }
    // Reached with a full buffer only when one line fills it from the front. That line is still
    // shorter than room_, so the buffer grows by at least one byte and the read is never offered
    // an empty span, whose zero count would look like the end.
    if (end_ == buf_.size()) buf_.resize(std::min(buf_.size() * 2, room_));
    auto n = r_(std::span(reinterpret_cast<uint8_t*>(buf_.data()) + end_, buf_.size() - end_));
    if (!n) {
      failure_ = n.error();
      return Fail(*failure_);
    }
    if (*n == 0) eof_ = true;
    end_ += *n;
  }
  failure_ = Error(*too_long_);
  return Fail(*failure_);
}

}  // namespace vemra
