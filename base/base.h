// base: the small support library every component stands on.
//
// It gives C++ what the rest of the system takes for granted:
//   - Error values with a fixed text, compared by identity through wrapping
//     (like Go's errors.Is), and Result<T> over std::expected.
//   - printf-style formatting and Go-style %q quoting.
//   - Strict lowercase hex and strict padded standard base64.
//   - UTF-8 validation.
//   - SHA-256, HMAC-SHA256 and the system's random source.
//   - Secret byte buffers that are zeroed on every way out.
//   - A cancellation context (interrupt, deadline).
//   - The small function values passed around: writers, clock, environment
//     lookup, entropy source.
//   - Child processes that end with the thread that started them.
//
// Byte strings are std::string (binary-safe) and views std::string_view
// throughout the system; fixed-size keys are std::array<uint8_t, N>.
#ifndef VEMRA_BASE_BASE_H_
#define VEMRA_BASE_BASE_H_

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vemra {

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------

// The identity of an error that callers must tell apart. Declare one per
// fixed error, at namespace scope, as an inline constexpr variable so that
// its address is unique in the program:
//
//   inline constexpr ErrorCode kErrSubjectMismatch{"pack: subject mismatch"};
//
// and test for it with err.Is(kErrSubjectMismatch).
struct ErrorCode {
  const char* text;
};

// An error value: a text and the chain of identities it carries. Wrapping
// adds context to the text and keeps every identity, so a wrapped error is
// still recognised (Go's %w).
class Error {
 public:
  // An error whose identity and text are `code`.
  Error(const ErrorCode& code) : text_(code.text), ids_{&code} {}  // NOLINT: implicit by design
  // An error with identity `code` and a text of its own (for a code whose
  // text carries a detail, like "tidewell: invalid unknown field KEY").
  Error(const ErrorCode& code, std::string text) : text_(std::move(text)), ids_{&code} {}

  // An error with a text and no identity; only its text tells it apart.
  static Error Text(std::string text) { return Error(std::move(text)); }

  // "prefix: text", keeping the identities.
  Error Wrap(std::string_view prefix) const;
  // The same identities under a different whole text.
  Error WithText(std::string text) const;
  // `this` wrapped by `outer`: the text is outer's, and the result is both
  // outer and every identity of this (fmt.Errorf("%w", ...) with a sentinel).
  Error Under(const ErrorCode& outer) const;

  const std::string& text() const { return text_; }
  bool Is(const ErrorCode& code) const;

  friend bool operator==(const Error& a, const Error& b) { return a.text_ == b.text_ && a.ids_ == b.ids_; }

 private:
  explicit Error(std::string text) : text_(std::move(text)) {}
  std::string text_;
  std::vector<const ErrorCode*> ids_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(const ErrorCode& code) { return std::unexpected<Error>(Error(code)); }
inline Status Ok() { return {}; }

#define VEMRA_CONCAT_INNER_(a, b) a##b
#define VEMRA_CONCAT_(a, b) VEMRA_CONCAT_INNER_(a, b)

// VEMRA_TRY(expr): returns the error of a Status/Result expression.
#define VEMRA_TRY(expr)                                              \
  do {                                                               \
    auto&& vemra_try_r_ = (expr);                                    \
    if (!vemra_try_r_) return ::vemra::Fail(std::move(vemra_try_r_).error()); \
  } while (0)

// VEMRA_ASSIGN(lhs, expr): lhs = *expr, or returns its error.
//   VEMRA_ASSIGN(auto bytes, ReadFile(path));
#define VEMRA_ASSIGN(lhs, expr) VEMRA_ASSIGN_IMPL_(VEMRA_CONCAT_(vemra_assign_r_, __LINE__), lhs, expr)
#define VEMRA_ASSIGN_IMPL_(tmp, lhs, expr)                  \
  auto tmp = (expr);                                        \
  if (!tmp) return ::vemra::Fail(std::move(tmp).error());   \
  lhs = std::move(*tmp)

inline constexpr ErrorCode kErrCanceled{"context canceled"};
inline constexpr ErrorCode kErrDeadline{"context deadline exceeded"};

// ---------------------------------------------------------------------------
// Text
// ---------------------------------------------------------------------------

// printf-style formatting into a std::string.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Go's %q: double quotes, backslash escapes for quotes, backslashes and
// characters that cannot be printed (\a \b \f \n \r \t \v, \xNN for invalid
// UTF-8 bytes, \uNNNN / \UNNNNNNNN for non-printable code points).
std::string Quote(std::string_view s);

// True when `s` is well-formed UTF-8 (no surrogates, no overlongs, <= U+10FFFF).
bool ValidUtf8(std::string_view s);

// Decodes one code point at s[i]; returns it and advances i. Invalid input
// gives U+FFFD and advances one byte.
char32_t DecodeRune(std::string_view s, size_t& i);
// Appends the UTF-8 form of `r` to `out`.
void AppendRune(std::string& out, char32_t r);

// Whether `a` and `b` are the same bytes but for the case of ASCII letters
// (header names, keywords). Only A-Z and a-z fold; every other byte,
// punctuation, control and non-ASCII alike, must match exactly.
bool EqualFold(std::string_view a, std::string_view b);

// ---------------------------------------------------------------------------
// Hex and base64
// ---------------------------------------------------------------------------

std::string HexEncode(std::string_view bytes);
std::string HexEncode(std::span<const uint8_t> bytes);
// Appends the lowercase hex digits of `bytes` to `out`.
void AppendHex(std::string& out, std::span<const uint8_t> bytes);
// Strict: lowercase digits only, even length. Upper case is refused.
std::optional<std::string> HexDecode(std::string_view hex);
// Strict, and exactly out.size() bytes (2*out.size() digits).
bool HexDecodeInto(std::string_view hex, std::span<uint8_t> out);
// Exactly 64 lowercase hex digits: the text form of a SHA-256 digest or of
// a 32-byte key.
bool IsHexDigest(std::string_view text);

std::string Base64Encode(std::string_view bytes);
// Strict padded standard base64: length a multiple of 4, '=' only at the end,
// unused bits zero. With skip_crlf, CR and LF bytes are ignored first.
std::optional<std::string> Base64Decode(std::string_view text, bool skip_crlf = false);

// ---------------------------------------------------------------------------
// Deterministic numbers
// ---------------------------------------------------------------------------

// SplitMix64: a small generator that gives the same numbers from the same
// seed on every machine, for draws that must repeat (samples, reservoirs,
// generated test data). Never for secrets.
struct SplitMix64 {
  uint64_t state;
  uint64_t Next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
};

// ---------------------------------------------------------------------------
// Hashing and randomness (OpenSSL)
// ---------------------------------------------------------------------------

using Digest = std::array<uint8_t, 32>;

Digest Sha256(std::string_view data);
std::string Sha256Hex(std::string_view data);
Digest HmacSha256(std::span<const uint8_t> key, std::string_view data);

// SHA-256 of many messages at once: out[i] is the digest of messages[i].
// Each message is its pieces one after another, hashed on from `start`
// (from the beginning when null), so a prefix shared by every message,
// such as an HMAC pad, is hashed once. On machines with AVX-512, sixteen
// messages go through the rounds side by side, over twice the rate of one
// at a time; the digests are the same either way. Batches of a few
// messages gain nothing. `out` must not overlap the messages' bytes.
struct Sha256Midstate {
  std::array<uint32_t, 8> h{};
  uint64_t absorbed = 0;  // bytes, whole blocks
};
using Sha256Pieces = std::array<std::string_view, 4>;
struct Sha256Message {
  const Sha256Midstate* start = nullptr;
  Sha256Pieces pieces;
};
void Sha256Many(std::span<const Sha256Message> messages, std::span<Digest> out);
// The state after one block.
Sha256Midstate Sha256MidstateOf(std::span<const uint8_t, 64> block);

// HMAC-SHA256 under one key for many messages: the key's inner and outer
// pad blocks are hashed once, so a message costs two SHA-256 blocks fewer
// than HmacSha256 and no MAC setup, with the same digest. Sum of several
// parts is the MAC of their concatenation. The hashed pad states are key
// material, zeroed when the key goes. Sum is const and may run on several
// threads at once.
class HmacSha256Key {
 public:
  explicit HmacSha256Key(std::span<const uint8_t> key);
  ~HmacSha256Key();
  HmacSha256Key(const HmacSha256Key&) = delete;
  HmacSha256Key& operator=(const HmacSha256Key&) = delete;
  Digest Sum(std::initializer_list<std::string_view> parts) const;
  Digest Sum(std::string_view data) const { return Sum({data}); }
  // out[i] = Sum of parts[i]'s pieces, many at once (Sha256Many).
  void SumMany(std::span<const Sha256Pieces> parts, std::span<Digest> out) const;

 private:
  struct States;
  std::unique_ptr<States> s_;
};

// SHA-256 as a plain value, for digests made millions of times from a
// shared prefix (the commitment trees' leaves and nodes, HMAC's pad
// states), where setting up an EVP digest per hash costs more than the
// hash: absorb the prefix once, then copy that state, add the rest and
// finish the copy. A copy costs no allocation. The state holds what it
// absorbed in the clear: Cleanse it where that is secret.
//
//   static const Sha256State kLeaf = Sha256State().Add(std::string_view("\0", 1));
//   Digest d = Sha256State(kLeaf).Add(salt).Add(record).Finish();
class Sha256State {
 public:
  Sha256State();  // nothing absorbed yet
  Sha256State& Add(std::string_view bytes);
  Sha256State& Add(std::span<const uint8_t> bytes);
  // The digest of everything added; the state is spent afterwards.
  Digest Finish();

 private:
  alignas(8) std::array<unsigned char, 112> ctx_;  // OpenSSL's SHA256_CTX
};

// Streaming SHA-256.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Update(std::string_view data);
  Digest Finish();

 private:
  void* ctx_;
};

// Overwrites memory with zeros in a way the compiler keeps.
void Cleanse(void* p, size_t n);

// The system's cryptographic random source (OpenSSL RAND_bytes).
Status SystemRandom(std::span<uint8_t> out);

// ---------------------------------------------------------------------------
// Secrets
// ---------------------------------------------------------------------------

// A fixed-size secret, zeroed when destroyed. Move copies and zeroes the
// source, so no stale copy survives a move.
template <size_t N>
class SecretArray {
 public:
  SecretArray() { bytes_.fill(0); }
  ~SecretArray() { Cleanse(bytes_.data(), N); }
  SecretArray(const SecretArray& o) : bytes_(o.bytes_) {}
  SecretArray& operator=(const SecretArray& o) { bytes_ = o.bytes_; return *this; }
  SecretArray(SecretArray&& o) noexcept : bytes_(o.bytes_) { Cleanse(o.bytes_.data(), N); }
  SecretArray& operator=(SecretArray&& o) noexcept {
    bytes_ = o.bytes_;
    Cleanse(o.bytes_.data(), N);
    return *this;
  }
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  static constexpr size_t size() { return N; }
  std::span<uint8_t, N> span() { return bytes_; }
  std::span<const uint8_t, N> span() const { return bytes_; }
  std::string_view view() const { return {reinterpret_cast<const char*>(bytes_.data()), N}; }
  uint8_t& operator[](size_t i) { return bytes_[i]; }
  uint8_t operator[](size_t i) const { return bytes_[i]; }

 private:
  std::array<uint8_t, N> bytes_;
};

// A variable-size secret whose size is fixed at construction (no growth, so
// no reallocation leaves a copy behind), zeroed when destroyed.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t n) : bytes_(n, 0) {}
  explicit SecretBytes(std::string_view from) : bytes_(from.begin(), from.end()) {}
  ~SecretBytes() { Clear(); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& o) noexcept : bytes_(std::move(o.bytes_)) { o.bytes_.clear(); }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    Clear();
    bytes_ = std::move(o.bytes_);
    o.bytes_.clear();
    return *this;
  }
  // Zeroes and empties the buffer.
  void Clear() {
    if (!bytes_.empty()) Cleanse(bytes_.data(), bytes_.size());
    bytes_.clear();
    bytes_.shrink_to_fit();
  }
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::span<uint8_t> span() { return bytes_; }
  std::span<const uint8_t> span() const { return bytes_; }
  std::string_view view() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }

 private:
  std::vector<uint8_t> bytes_;
};

// Makes room in `s` for at least `n` bytes in all. When it must grow, the
// bytes move to a new buffer and the old one is zeroed first, so a buffer
// that gathers secrets leaves no copy behind as it grows.
void ReserveWiped(std::string* s, size_t n);

// Runs a function on scope exit (for clearing secrets on every way out).
template <class F>
class Cleanup {
 public:
  explicit Cleanup(F f) : f_(std::move(f)) {}
  ~Cleanup() {
    if (armed_) f_();
  }
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;
  void Cancel() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

// ---------------------------------------------------------------------------
// Cancellation
// ---------------------------------------------------------------------------

// A cancellation context, cheap to copy (shared state). A child context is
// cancelled when its parent is. Err() is kErrCanceled after Cancel(),
// kErrDeadline once the deadline has passed, and success otherwise.
class Context {
 public:
  // A context that is never cancelled.
  static Context Background();
  // A child that can be cancelled on its own.
  Context WithCancel() const;
  // A child cancelled at `deadline` (and when this one is).
  Context WithDeadline(std::chrono::steady_clock::time_point deadline) const;
  Context WithTimeout(std::chrono::steady_clock::duration d) const {
    return WithDeadline(std::chrono::steady_clock::now() + d);
  }

  void Cancel() const;
  bool Done() const { return !Err().has_value(); }
  Status Err() const;
  // The earliest deadline on the chain, if any.
  std::optional<std::chrono::steady_clock::time_point> Deadline() const;

 private:
  struct State {
    std::atomic<bool> cancelled{false};
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::shared_ptr<State> parent;
  };
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  friend Context InterruptContext();
  std::shared_ptr<State> state_;
};

// The process-wide context that the first console interrupt (SIGINT) or a
// SIGTERM cancels; later interrupts are ignored. Installs the handler on
// first use, for each of the two signals not ignored at start (a background
// job of a shell starts with SIGINT ignored, and it stays so), and ignores
// SIGPIPE. The handler does not restart system calls:
// one blocked when the signal comes fails with EINTR (the signal is passed
// on to the thread that installed the handler, where the command runs).
Context InterruptContext();
// Whether InterruptContext has been cancelled by a signal.
bool Interrupted();
// Stops listening for interrupts once the command has ended: SIGINT and
// SIGTERM are ignored from here on, so that the process ends with the code
// its command returned, whenever a late interrupt comes.
void StopListening();
// For a read or write loop on a descriptor that may block (a pipe, a
// terminal): false once Interrupted() and `fd` is not ready for `events`
// (POLLIN or POLLOUT) at once, so that the loop fails instead of waiting.
bool ReadyUnlessInterrupted(int fd, short events);
// Runs `wait`, a system call that blocks until something else happens (a
// flock, say: 0 on success, -1 with errno), on this thread, again after
// EINTR, and ends it on the first interrupt however early that came: one
// before the call, between two tries, or in the instant before the call
// blocks, which no handler can reach. While it waits a watcher thread sends
// the interrupt again to this thread until the call has returned.
// kErrCanceled then; any other failure is SysError(`what`, errno).
Status WaitUnlessInterrupted(std::string_view what, const std::function<int()>& wait);

// ---------------------------------------------------------------------------
// Function values passed around
// ---------------------------------------------------------------------------

// A writer takes bytes and writes them all, or fails with the reason
// (callers pass the reason on rather than guess it).
using Writer = std::function<Status(std::string_view)>;
// write(2) with retry on EINTR and short writes; a failure is
// kErrShortWrite with the text and identities of SysError "write"
// (base/syserr.cc), a write of nothing plain kErrShortWrite. After an
// interrupt a write that would wait fails (kErrShortWrite over
// kErrCanceled).
Writer FdWriter(int fd);
Writer StringWriter(std::string* out);
Writer DiscardWriter();

// A refusal's last line on `to` when an interrupt cancelled `ctx`:
// `command`, ": interrupted" and "\n", so that a run cut short is told from
// one that failed, with no cause or path named. Nothing otherwise, and
// nothing when `to` is empty.
void InterruptedLine(const Context& ctx, const Writer& to, std::string_view command);

// Bytes handed to Write go to `to` on a thread of its own, in order, a copy
// at a time, so the caller goes on while the last are written (a copy into
// the page cache costs about what sealing them did). At most `queued`
// copies wait for the thread. The first failure of `to` sticks: it comes
// back from a later Write or from Finish, which waits for the rest.
// (base/io.cc)
class WriteBehind {
 public:
  explicit WriteBehind(Writer to, size_t queued = 4);
  // Drops what still waits: Finish to keep it.
  ~WriteBehind();
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;
  Status Write(std::string_view bytes);
  // Takes the bytes rather than a copy.
  Status Write(std::string&& bytes);
  Status Finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Environment lookup: the empty text when unset.
using Getenv = std::function<std::string(std::string_view)>;
Getenv ProcessGetenv();

// Wall clock.
using Clock = std::function<std::chrono::system_clock::time_point()>;
Clock SystemClock();
inline int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Entropy source: fills the span or fails. Tests pass fixed bytes.
using Entropy = std::function<Status(std::span<uint8_t>)>;
Entropy SystemEntropy();
// An entropy source that hands out `bytes` in order and fails when they run out.
Entropy FixedEntropy(std::string bytes);

// ---------------------------------------------------------------------------
// File descriptors
// ---------------------------------------------------------------------------

// An owned file descriptor, closed when destroyed.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = o.Release();
    }
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

inline const uint8_t* U8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }
inline std::string_view AsView(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline std::span<const uint8_t> AsBytes(std::string_view s) { return {U8(s), s.size()}; }

// ---------------------------------------------------------------------------
// Readers (base/io.cc)
// ---------------------------------------------------------------------------

// A writer that refused some bytes without saying why.
inline constexpr ErrorCode kErrShortWrite{"short write"};
// A source that ended before the bytes a caller needed.
inline constexpr ErrorCode kErrUnexpectedEof{"unexpected EOF"};

// A stream reader fills up to out.size() bytes and returns how many; 0 (for
// a non-empty `out`) is the end of the data, a failure is an error value.
// It may return fewer bytes than asked before the end.
using Reader = std::function<Result<size_t>(std::span<uint8_t> out)>;

// A positioned reader: up to out.size() bytes at `offset`, 0 at or past the
// end. It keeps no position, so tests hand in memory and files use pread.
struct ReaderAt {
  std::function<Result<size_t>(std::span<uint8_t> out, uint64_t offset)> ReadAt;
  explicit operator bool() const { return static_cast<bool>(ReadAt); }
};

// Readers over memory; `data` must outlive them.
Reader StringReader(std::string_view data);
ReaderAt StringReaderAt(std::string_view data);
// read(2) and pread(2) with retry on EINTR; errors are SysError values.
// After an interrupt a read that would wait fails with kErrCanceled.
Reader FdReader(int fd);
ReaderAt FdReaderAt(int fd);
// A read(2) that stops waiting once `ctx` is cancelled, for input that may
// never come (a prompt on a terminal, a pipe held open). A context may be
// cancelled without a signal, so the reader waits in poll(2) in ticks of
// 50 ms and checks `ctx` before every read: a cancel ends the wait within a
// tick with ctx's error (kErrCanceled). Otherwise as FdReader.
Reader FdReader(int fd, Context ctx);

// The SHA-256 and length of what `fd` holds from its offset to its end, in
// one pass. A large file takes about a second a gigabyte, so `ctx` is
// looked at before every read: once it is cancelled, its error.
struct FdDigest {
  Digest sha256{};
  int64_t size = 0;
};
Result<FdDigest> Sha256Fd(const Context& ctx, int fd);

// The first `limit` bytes of `r`, then its end (0), whatever `r` would
// still give; a source that ends sooner ends sooner. For a file read up to
// the size it was judged at, however it grows meanwhile.
Reader LimitReader(Reader r, uint64_t limit);

// Turns echo off on `fd` when it is a terminal, for a secret typed there (a
// line feed still shows, so the cursor moves on), and returns what puts the
// terminal's earlier settings back: run it on every way out, as with
// `Cleanup restore(HideTyping(fd));`. Any other descriptor is left alone
// and the result does nothing.
std::function<void()> HideTyping(int fd);

// Reads until `out` is full or the source ends; returns the count, which is
// below out.size() only at the end of the data. A reader error is returned
// as it is (the bytes read before it are then unspecified).
Result<size_t> ReadFull(const Reader& reader, std::span<uint8_t> out);
// The same at `offset` of a positioned reader.
Result<size_t> ReadFullAt(const ReaderAt& reader, std::span<uint8_t> out, uint64_t offset);

// A line longer than a LineReader admits.
inline constexpr ErrorCode kErrLineTooLong{"line too long"};

// How a LineReader reads a last line that lacks its line feed.
enum class LastLine {
  // Like every other line: it must leave room for the line feed, and a
  // final carriage return is dropped (Go's line scanner).
  kLikeOthers,
  // The rest of the input as it stands: it may fill the whole limit and
  // keeps a final carriage return.
  kRest,
  // Refused: a non-empty rest without its line feed fails the reader for
  // good with kErrUnexpectedEof (output of a program that was cut off).
  kRefuse,
};

// Whether a LineReader drops a carriage return before a line feed.
enum class LineCr {
  kDrop,  // text lines written with CR LF read as without
  kKeep,  // lines are bytes up to the line feed (files of arbitrary lines)
};

// Lines of a reader, each without its line feed and a carriage return just
// before it (unless `cr` keeps it); the last line may lack its line feed
// (read as `last` says).
// A line with its line feed must fit in `limit` bytes: a longer line fails
// the reader for good with `too_long`, as does a read error (with that
// error). The buffer starts at 64 KiB (less for a smaller limit) and grows
// only as far as the limit needs.
class LineReader {
 public:
  LineReader(Reader r, size_t limit, const ErrorCode& too_long = kErrLineTooLong,
             LastLine last = LastLine::kLikeOthers, LineCr cr = LineCr::kDrop);
  // True with the next line in *line (a view valid until the next call),
  // false at a clean end.
  Result<bool> Next(std::string_view* line);

 private:
  Reader r_;
  size_t limit_;
  size_t room_;  // the most bytes held for one line: limit_, or one more for kRest
  const ErrorCode* too_long_;  // a code's identity is its address
  LastLine last_;
  LineCr cr_;
  std::string buf_;
  size_t start_ = 0, end_ = 0;
  bool eof_ = false;
  std::optional<Error> failure_;
};

// ---------------------------------------------------------------------------
// Delimited text and record framing (base/records.cc)
// ---------------------------------------------------------------------------

// How NextDelimited ended.
enum class Delimited : uint8_t {
  kRecord,     // a record was parsed
  kEnd,        // no record before the end of the input
  kBareQuote,  // a double quote inside an unquoted field
  kQuote,      // text after a closing quote, or the input ended inside quotes
};

// Parses the record of `in` that starts at `*pos` by the delimited-text
// rules of csv (',') and tsv (tab): fields split by `delim`, records by LF;
// a field may be double-quoted, and then holds delimiters, LFs and doubled
// quotes (CR LF inside quotes reads as LF); a CR directly before LF, or
// ending the input, is dropped; leading spaces belong to the field; blank
// lines are passed over. On kRecord `*fields` holds the fields and `*pos`
// points just past the record's line end; on kEnd `*pos` is the end of the
// input; after a parse error both are unspecified.
Delimited NextDelimited(std::string_view in, size_t* pos, char delim, std::vector<std::string>* fields);

// Appends one field of a delimited-text record to `out` as Go's csv writer
// does: in double quotes (inner quotes doubled) when it holds the delimiter,
// a double quote, CR or LF, begins with white space or is exactly "\.";
// as it is otherwise, and an empty field as nothing.
void AppendCsvField(std::string& out, std::string_view field, char delim);

// A buffered byte source for record readers: tests `ctx` before every read
// of `reader` and keeps its first failure. The context and the reader must
// outlive it. Bytes buf[pos, len) are read and not yet taken.
struct ByteSource {
  // The buffer is not cleared first: only bytes read are ever looked at, and
  // clearing 64 KiB cost more than reading a small file.
  ByteSource(const Context& c, const Reader& r, size_t buffer_bytes) : ctx(c), reader(r) {
    buf.resize_and_overwrite(buffer_bytes, [](char*, size_t n) { return n; });
  }
  const Context& ctx;
  const Reader& reader;
  std::string buf;
  size_t pos = 0, len = 0;
  bool eof = false;
  std::optional<Error> err;  // a read or context failure; sticky

  // True when at least one byte is ready; false at the end or on a failure.
  bool Fill();
  int Peek() { return Fill() ? static_cast<unsigned char>(buf[pos]) : -1; }
  int Get() { return Fill() ? static_cast<unsigned char>(buf[pos++]) : -1; }
  // The failure behind a -1: the read error, else `at_end`.
  Error Failure(const ErrorCode& at_end) const { return err ? *err : Error(at_end); }
};

// The UTF-8 byte order mark that spreadsheets write before the first name
// of a "CSV UTF-8" file. Readers of delimited text take it as no part of
// the first name.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// `text` without the byte order marks at its start, once or more: a line
// of files joined end to end (cat a.jsonl b.jsonl) brings each file's mark
// along, and a mark is no part of a record.
inline std::string_view WithoutLeadingMarks(std::string_view text) {
  while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  return text;
}

// Takes kByteOrderMark at the start of `src` when it is there, reading as
// many bytes as it needs (a reader may hand them over one at a time);
// nothing of `src` may have been taken before. Anything else stays to be
// read; a read or context failure is kept in src.err.
void SkipByteOrderMark(ByteSource& src);

// How FrameLine cuts one record's line.
struct LineFrame {
  // A line feed inside double quotes does not end the line: every double
  // quote toggles an inside-quotes flag (a doubled quote toggles it twice).
  bool quotes = false;
  // Bytes of a line with its line feed; a longer line is oversized and only
  // its first `limit` bytes are kept.
  int64_t limit = 0;
  // An oversized line stops at once (the rest of it stays unread); else it
  // is consumed to its end.
  bool stop_when_oversized = false;
};

enum class LineEnd : uint8_t { kNewline, kEof, kError };

struct FramedLine {
  std::string bytes;  // the line with its line feed (when it had one)
  bool oversized = false;
};

// Reads the next line of `src` into `line` as `frame` says. kNewline: the
// line ended at its line feed; kEof: at the end of the input (bytes may be
// empty); kError: src.err holds the failure. An oversized line stopped by
// stop_when_oversized returns kNewline with `oversized` set.
LineEnd FrameLine(ByteSource& src, const LineFrame& frame, FramedLine& line);

// ---------------------------------------------------------------------------
// Paths
// ---------------------------------------------------------------------------

// `dir` and `name` joined by one "/": none is added when `dir` is empty or
// already ends in "/". Nothing is cleaned.
std::string JoinPath(std::string_view dir, std::string_view name);

// ---------------------------------------------------------------------------
// System errors (base/syserr.cc)
// ---------------------------------------------------------------------------

// Failed system calls as error values whose text never carries a path: the
// operation word and the C library's description of errno, as in
// "open: No such file or directory". Every such error is kErrSystem; ENOENT
// is also kErrNotExist and EEXIST kErrExist, so callers can tell absence
// and collision apart without reading the text, and a want of resources is
// kErrOutOfResources.
inline constexpr ErrorCode kErrSystem{"system error"};
inline constexpr ErrorCode kErrNotExist{"file does not exist"};
inline constexpr ErrorCode kErrExist{"file already exists"};
// Also carried by a call that failed for want of the system's resources
// (EMFILE, ENFILE, ENOMEM, ENOSPC, EDQUOT), which is no fault of the data.
inline constexpr ErrorCode kErrOutOfResources{"system resources exhausted"};
// `op` is a fixed word chosen by the caller ("open", "rename"), never input.
Error SysError(std::string_view op, int err);

// write(2) of every byte of `bytes` to `fd`, retried on EINTR and short
// writes; SysError("write", ...) or kErrShortWrite on failure.
Status WriteAll(int fd, std::string_view bytes);

// ---------------------------------------------------------------------------
// Child processes (base/process.cc)
// ---------------------------------------------------------------------------

// How SpawnChild starts a program.
struct ChildSpec {
  // The program's path (never looked up in PATH) first, then its arguments.
  std::vector<std::string> argv;
  // Its whole environment, one "NAME=value" each; this process's when unset.
  std::optional<std::vector<std::string>> env;
  // Descriptors of this process that become its standard input, output and
  // error; /dev/null where -1.
  int in = -1, out = -1, err = -1;
  // A process group of its own (the child's pid is its id), so that a kill
  // of the group reaches what the program starts.
  bool own_group = false;
};

// Starts a program as a child process that never outlives the thread that
// called SpawnChild, however this process ends: it is killed (SIGKILL)
// when that thread ends, and ends before the program runs when the parent
// was gone already. So the calling thread must outlive the child: it reaps
// the child before it ends, or it lives as long as the process. Nothing
// else of this process reaches the program: every other descriptor closes
// at the exec, every signal has its default action and none is blocked.
// Returns the pid once the program runs; a failure of a step up to the exec
// is a SysError (the child is reaped then).
Result<pid_t> SpawnChild(const ChildSpec& spec);

// ---------------------------------------------------------------------------
// Unicode white space (base/space.cc)
// ---------------------------------------------------------------------------

// Go's unicode.IsSpace: the Unicode White_Space property (tab, line feed,
// vertical tab, form feed, carriage return, space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsSpaceRune(char32_t r);
// Go's strings.TrimSpace: `s` without its leading and trailing white space;
// an invalid UTF-8 byte is not white space and stops the trimming.
std::string_view TrimSpace(std::string_view s);
// `s` without its leading and trailing runes for which `is_space` holds;
// an invalid UTF-8 byte (decoded as U+FFFD) stops the trimming unless
// `is_space` holds for U+FFFD.
std::string_view TrimRunes(std::string_view s, bool (*is_space)(char32_t));

}  // namespace vemra

#endif  // VEMRA_BASE_BASE_H_
