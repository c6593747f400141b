#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/tidewell/format/format.h"
#include "platform/tidewell/seal/seal.h"
#include "training/training.h"

namespace vemra::seal {
namespace {

constexpr size_t kPrefixSize = 7;
constexpr size_t kLineBufferSize = 1024;
constexpr uint64_t kMaxChunks = uint64_t{1} << 32;

struct header {
  std::string scheme;
  int64_t chunk = 0;
  std::string prefix;
};
VEMRA_JSON_FIELDS(header, VEMRA_F(scheme), VEMRA_F(chunk), VEMRA_F(prefix))

// Nonce of chunk i: prefix (7) || u32be(i) || final flag (0x01 last, else 0x00).
std::array<uint8_t, kNonceSize> chunkNonce(std::span<const uint8_t, kPrefixSize> prefix, uint64_t i, bool final) {
  std::array<uint8_t, kNonceSize> n{};
  std::copy(prefix.begin(), prefix.end(), n.begin());
  n[7] = static_cast<uint8_t>(i >> 24);
  n[8] = static_cast<uint8_t>(i >> 16);
  n[9] = static_cast<uint8_t>(i >> 8);
  n[10] = static_cast<uint8_t>(i);
  n[11] = final ? 1 : 0;
  return n;
}

// The chunk buffer, zeroed when done: it holds plaintext.
struct chunkBuffer {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(kSealedChunkSize);
  ~chunkBuffer() { Cleanse(bytes.data(), bytes.size()); }
};

// A reader with one byte of look-ahead, so that a full chunk can be told
// final without consuming the next one's first byte.
struct peekReader {
  const Reader& source;
  bool holding = false;
  uint8_t held = 0;

  // Up to out.size() bytes, short only at the end of the source.
  Result<size_t> readFull(std::span<uint8_t> out) {
    size_t got = 0;
    if (holding && !out.empty()) {
      out[0] = held;
      holding = false;
      got = 1;
    }
    VEMRA_ASSIGN(size_t n, ReadFull(source, out.subspan(got)));
    return got + n;
  }
  // True when the source has ended (nothing held, nothing more to read).
  Result<bool> atEnd() {
    if (holding) return false;
    VEMRA_ASSIGN(size_t n, ReadFull(source, std::span(&held, 1)));
    holding = n == 1;
    return !holding;
  }
};

// Decrypt's source: a 1,024-byte window for the two preamble lines, then the
// rest of the window followed by the source itself.
struct preambleReader {
  const Reader& source;
  std::array<uint8_t, kLineBufferSize> buf{};
  size_t start = 0, end = 0;
  bool eof = false;

  // One line up to and including its newline, at most 1,024 bytes. Fails
  // with `code` when no newline comes within the window or the source ends;
  // a read error keeps its own identity under `code`.
  Result<std::string> line(const ErrorCode& code) {
    for (size_t scanned = start;;) {
      auto nl = std::find(buf.begin() + scanned, buf.begin() + end, '\n');
      if (nl != buf.begin() + end) {
        std::string out(buf.begin() + start, nl + 1);
        start = static_cast<size_t>(nl + 1 - buf.begin());
        return out;
      }
      scanned = end;
      if (end - start == buf.size() || eof) return Fail(code);
      if (start > 0) {  // slide the line to the front to make room
        std::memmove(buf.data(), buf.data() + start, end - start);
        scanned -= start;
        end -= start;
        start = 0;
      }
      auto n = source(std::span(buf).subspan(end));
      if (!n) return Fail(n.error().Under(code));
      if (*n == 0) eof = true;
      end += std::min(*n, buf.size() - end);
    }
  }

  // The stream after the preamble: buffered bytes first.
  Reader rest() {
    return [this](std::span<uint8_t> out) -> Result<size_t> {
      if (start < end) {
        size_t n = std::min(out.size(), end - start);
        std::memcpy(out.data(), buf.data() + start, n);
        start += n;
        return n;
      }
      if (eof) return size_t{0};
      return source(out);
    };
  }
};

// SHA-256 on a thread of its own, so that hashing the sealed stream runs
// beside sealing it: the stream's one digest would otherwise bound the
// pace. Bytes are handed over by view, in order; a view must stay valid
// until WaitPending has seen the count of views handed over after it.
//
// Each side sleeps only when it must, and is woken for a run of views, not
// for each one: a wake-up costs the waking side a system call and, on a
// virtual machine, often as much as sealing a chunk. The hash thread, once
// it has run dry, is woken when `batch` views wait (or when the sealing side
// must wait for it); the sealing side, once it waits, when the hash has
// drained half of what it waits on.
class backgroundHash {
 public:
  explicit backgroundHash(size_t batch) : batch_(batch), thread_([this] { run(); }) {}
  backgroundHash(const backgroundHash&) = delete;
  backgroundHash& operator=(const backgroundHash&) = delete;
  ~backgroundHash() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    work_.notify_one();
    thread_.join();
  }

  void Add(std::string_view bytes) {
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back(bytes);
      pending_ += 1;
      wake = hasherWaiting_ && pending_ >= batch_;
    }
    if (wake) work_.notify_one();
  }
  // Returns once at most `n` views handed over are not yet hashed; when it
  // has to wait, it waits until at most n / 2 are.
  void WaitPending(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    if (pending_ <= n) return;
    if (hasherWaiting_) work_.notify_one();
    wakeAt_ = n / 2;
    room_.wait(lock, [&] { return pending_ <= wakeAt_; });
    wakeAt_ = kNobodyWaits;
  }
  Digest Finish() {
    WaitPending(0);
    return digest_.Finish();
  }

 private:
  static constexpr size_t kNobodyWaits = SIZE_MAX;

  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      while (queue_.empty() && !closed_) {
        hasherWaiting_ = true;
        work_.wait(lock);
        hasherWaiting_ = false;
      }
      if (queue_.empty()) return;
      std::string_view next = queue_.front();
      queue_.pop_front();
      lock.unlock();
      digest_.Update(next);
      lock.lock();
      pending_ -= 1;
      if (wakeAt_ != kNobodyWaits && pending_ <= wakeAt_) room_.notify_one();
    }
  }

  const size_t batch_;
  Sha256Stream digest_;
  std::mutex mu_;
  std::condition_variable work_;  // the hash thread waits here for bytes
  std::condition_variable room_;  // the sealing side waits here for the hash
  std::deque<std::string_view> queue_;
  size_t pending_ = 0;
  size_t wakeAt_ = kNobodyWaits;  // the pending count the sealing side waits for
  bool hasherWaiting_ = false;
  bool closed_ = false;
  std::thread thread_;  // last: starts once the rest is ready
};

Result<std::string> headerLine(std::span<const uint8_t, kPrefixSize> prefix) {
  VEMRA_ASSIGN(std::string canon, format::Canonical(header{std::string(kScheme), kChunkSize, HexEncode(prefix)}));
  return canon + "\n";
}

}  // namespace

Result<Sealed> Encrypt(const Writer& destination, const Reader& source, const Entropy& entropy,
                       std::span<const uint8_t, 32> key) {
  Sealed out;
  if (!entropy) return Fail(kErrMissingEntropy);
  if (!source) return Fail(kErrMissingSource);
  std::array<uint8_t, kPrefixSize> prefix{};
  VEMRA_TRY(entropy(prefix));
  VEMRA_ASSIGN(std::string line, headerLine(prefix));
  std::string preamble = std::string(kMagic) + line;
  // The additional data of every chunk: SHA-256(magic line || header line).
  Digest aad = Sha256(preamble);
  VEMRA_ASSIGN(Gcm gcm, Gcm::New(key));

  // A ring of chunk buffers: one is sealed and written while those before
  // it wait for or pass through the hash, so that neither side waits for
  // the other chunk by chunk.
  constexpr size_t kRing = 8;
  std::array<chunkBuffer, kRing> bufs;
  backgroundHash digest(kRing / 2);
  // Every byte goes to the destination first, then into the count and hash.
  auto emit = [&](std::string_view b) -> Status {
    if (!destination) return Fail(kErrShortWrite);
    VEMRA_TRY(destination(b));
    out.size += static_cast<int64_t>(b.size());
    digest.Add(b);
    return Ok();
  };
  VEMRA_TRY(emit(preamble));

  peekReader in{source};
  for (uint64_t i = 0;; ++i) {
    if (i >= kMaxChunks) return Fail(kErrChunkCounter);
    std::vector<uint8_t>& buf = bufs[i % kRing].bytes;
    // This buffer's last chunk went to the hash kRing chunks ago.
    digest.WaitPending(kRing - 1);
    VEMRA_ASSIGN(size_t n, in.readFull(std::span(buf).first(kChunkSize)));
    bool final = n < kChunkSize;
    if (!final) {
      // A full chunk is final only when nothing follows it: look one byte on.
      VEMRA_ASSIGN(final, in.atEnd());
    }
    VEMRA_TRY(gcm.Seal(chunkNonce(prefix, i, final), AsView(aad), std::span(buf).first(n), buf.data()));
    VEMRA_TRY(emit(AsView(std::span(buf).first(n + kTagSize))));
    if (final) break;
  }
  out.sha256 = digest.Finish();
  return out;
}

Status Decrypt(const Writer& destination, const Reader& source, std::span<const uint8_t, 32> key) {
  if (!source) return Fail(kErrMissingSource);
  preambleReader pre{source};
  VEMRA_ASSIGN(std::string magic, pre.line(kErrBadMagic));
  if (magic != kMagic) return Fail(kErrBadMagic);
  VEMRA_ASSIGN(std::string line, pre.line(kErrBadHeader));
  std::string_view json(line.data(), line.size() - 1);
  header h;
  if (!training::DecodeProfileJSON(json, &h)) return Fail(kErrBadHeader);
  // Only the one canonical spelling is accepted, so the bytes hashed into
  // the additional data are exactly the bytes Encrypt wrote.
  auto canon = format::Canonical(h);
  if (!canon || *canon + "\n" != line || h.scheme != kScheme || h.chunk != static_cast<int64_t>(kChunkSize)) {
    return Fail(kErrUnsupportedHeader);
  }
  std::array<uint8_t, kPrefixSize> prefix{};
  if (h.prefix.size() != 2 * kPrefixSize || !HexDecodeInto(h.prefix, prefix)) {  // lowercase only
    return Fail(kErrBadPrefix);
  }
  Digest aad = Sha256(magic + line);
  VEMRA_ASSIGN(Gcm gcm, Gcm::New(key));

  Reader rest = pre.rest();
  peekReader in{rest};
  chunkBuffer buf;
  for (uint64_t i = 0;; ++i) {
    if (i >= kMaxChunks) return Fail(kErrChunkCounter);
    VEMRA_ASSIGN(size_t n, in.readFull(buf.bytes));
    bool final = n < kSealedChunkSize;
    if (!final) {
      VEMRA_ASSIGN(final, in.atEnd());
    }
    if (n < kTagSize || (n == kTagSize && i > 0)) return Fail(kErrMissingFinalChunk);
    std::span<const uint8_t> sealed = std::span(buf.bytes).first(n);
    VEMRA_TRY(gcm.Open(chunkNonce(prefix, i, final), AsView(aad), sealed, buf.bytes.data()));
    std::string_view plain = AsView(std::span(buf.bytes).first(n - kTagSize));
    if (!plain.empty()) {
      if (!destination) return Fail(kErrShortWrite);
      VEMRA_TRY(destination(plain));
    }
    if (final) return Ok();
  }
}

}  // namespace vemra::seal
