#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/base.h"

namespace vemra {
namespace {

// A file with no name that holds `data`, open for reading and writing at
// its end; invalid when the system refuses one.
UniqueFd unnamedFile(std::string_view data) {
  char path[] = "/tmp/vemra-io-test-XXXXXX";
  UniqueFd fd(mkstemp(path));
  if (!fd.valid()) return fd;
  unlink(path);
  if (!WriteAll(fd.get(), data)) return UniqueFd();
  return fd;
}

TEST(ReaderTest, StringReaderEndsWithZero) {
  Reader r = StringReader("abcdef");
  std::array<uint8_t, 4> buf{};
  EXPECT_EQ(r(buf).value(), 4u);
  EXPECT_EQ(AsView(std::span(buf).first(4)), "abcd");
  EXPECT_EQ(r(buf).value(), 2u);
  EXPECT_EQ(r(buf).value(), 0u);
}

TEST(ReaderTest, ReadFullStopsOnlyAtTheEnd) {
  // A reader that hands out one byte per call: ReadFull must keep asking.
  std::string data = "0123456789";
  size_t pos = 0;
  Reader trickle = [&](std::span<uint8_t> out) -> Result<size_t> {
    if (pos == data.size() || out.empty()) return size_t{0};
    out[0] = static_cast<uint8_t>(data[pos++]);
    return size_t{1};
  };
  std::array<uint8_t, 4> buf{};
  EXPECT_EQ(ReadFull(trickle, buf).value(), 4u);
  std::array<uint8_t, 8> rest{};
  EXPECT_EQ(ReadFull(trickle, rest).value(), 6u);
}

TEST(ReaderTest, ReadFullPassesErrorsOn) {
  static constexpr ErrorCode kErrBroken{"broken"};
  Reader broken = [](std::span<uint8_t>) -> Result<size_t> { return Fail(kErrBroken); };
  std::array<uint8_t, 4> buf{};
  auto r = ReadFull(broken, buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrBroken));
}

TEST(ReaderTest, LimitReaderEndsAtItsLimitWhateverFollows) {
  char path[] = "/tmp/vemra-io-test-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  UniqueFd owned(fd);
  unlink(path);
  UniqueFd in(::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY));
  ASSERT_TRUE(in.valid());
  ASSERT_EQ(write(fd, "0123456789", 10), 10);
  Reader r = LimitReader(FdReader(in.get()), 6);
  std::array<uint8_t, 4> buf{};
  EXPECT_EQ(r(buf).value(), 4u);
  // Bytes appended while it reads are past its limit.
  ASSERT_EQ(write(fd, "abcdef", 6), 6);
  EXPECT_EQ(r(buf).value(), 2u);
  EXPECT_EQ(AsView(std::span(buf).first(2)), "45");
  EXPECT_EQ(r(buf).value(), 0u);
  EXPECT_EQ(r(buf).value(), 0u);
  // A source shorter than the limit ends where it ends; errors pass on.
  Reader shorter = LimitReader(StringReader("ab"), 6);
  EXPECT_EQ(ReadFull(shorter, buf).value(), 2u);
  static constexpr ErrorCode kErrBroken{"broken"};
  Reader broken = LimitReader([](std::span<uint8_t>) -> Result<size_t> { return Fail(kErrBroken); }, 6);
  EXPECT_TRUE(broken(buf).error().Is(kErrBroken));
  EXPECT_EQ(LimitReader(StringReader("ab"), 0)(buf).value(), 0u);
}

TEST(ReaderAtTest, MemoryAndFileAgree) {
  std::string data = "positioned reads keep no state";
  const UniqueFd owned = unnamedFile(data);
  ASSERT_TRUE(owned.valid());
  const int fd = owned.get();
  for (const ReaderAt& r : {StringReaderAt(data), FdReaderAt(fd)}) {
    std::array<uint8_t, 5> buf{};
    EXPECT_EQ(r.ReadAt(buf, 11).value(), 5u);
    EXPECT_EQ(AsView(buf), "reads");
    EXPECT_EQ(r.ReadAt(buf, data.size() - 2).value(), 2u);
    EXPECT_EQ(r.ReadAt(buf, data.size()).value(), 0u);
    EXPECT_EQ(r.ReadAt(buf, uint64_t{1} << 62).value(), 0u);
  }
  EXPECT_FALSE(ReaderAt{});
}

// The digest of a file spans several reads and starts at its offset; a
// cancelled context stops it before a byte is read.
TEST(Sha256FdTest, WholeRestOfTheFileOrTheContextsError) {
  const std::string data(200 * 1024 + 7, 'q');
  const UniqueFd owned = unnamedFile(data);
  ASSERT_TRUE(owned.valid());
  const int fd = owned.get();
  ASSERT_EQ(lseek(fd, 7, SEEK_SET), 7);
  auto sum = Sha256Fd(Context::Background(), fd);
  ASSERT_TRUE(sum.has_value());
  EXPECT_EQ(sum->sha256, Sha256(std::string_view(data).substr(7)));
  EXPECT_EQ(sum->size, static_cast<int64_t>(data.size() - 7));

  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  const Context cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  auto stopped = Sha256Fd(cancelled, fd);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().Is(kErrCanceled));
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0) << "nothing read";
  EXPECT_FALSE(Sha256Fd(Context::Background(), -1).has_value());
}

TEST(ReaderTest, SystemFailuresAreSystemErrors) {
  std::array<uint8_t, 4> buf{};
  auto r = FdReader(-1)(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrSystem));
  auto at = FdReaderAt(-1).ReadAt(buf, 0);
  ASSERT_FALSE(at);
  EXPECT_TRUE(at.error().Is(kErrSystem));
}

// Every line of `text` read with `limit`, one byte per read when `trickle`;
// "!" and the error text end the list on failure.
std::vector<std::string> Lines(const std::string& text, size_t limit, bool trickle,
                               LastLine last = LastLine::kLikeOthers) {
  Reader whole = StringReader(text);
  Reader r = trickle ? Reader([&whole](std::span<uint8_t> out) { return whole(out.first(std::min<size_t>(1, out.size()))); })
                     : whole;
  LineReader lines(r, limit, kErrLineTooLong, last);
  std::vector<std::string> got;
  std::string_view line;
  for (;;) {
    auto more = lines.Next(&line);
    if (!more) {
      got.push_back("!" + more.error().text());
      return got;
    }
    if (!*more) return got;
    got.emplace_back(line);
  }
}

TEST(LineReaderTest, LinesAndLimits) {
  const std::string big(99, 'x');
  struct Case {
    std::string text;
    size_t limit;
    std::vector<std::string> want;
  } cases[] = {
      {"", 100, {}},
      {"a\nb\n", 100, {"a", "b"}},
      {"a\r\nb", 100, {"a", "b"}},       // CR dropped; last line without LF
      {"a\r\n\r", 100, {"a", ""}},       // a lone CR at the end too
      {"\n\n", 100, {"", ""}},
      {"a\rb\n", 100, {"a\rb"}},        // a CR inside stays
      {big + "\n" + big + "\n", 100, {big, big}},  // 99 bytes and the LF fit in 100
      {big + "x\n", 100, {"!line too long"}},
      {"ok\n" + big + "x", 100, {"ok", "!line too long"}},  // at the end as well
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Lines(c.text, c.limit, false), c.want) << Quote(c.text);
    EXPECT_EQ(Lines(c.text, c.limit, true), c.want) << Quote(c.text) << " one byte per read";
  }
  // Beyond the first buffer: lines of 100,000 bytes under a 256 KiB limit.
  const std::string wide(100000, 'y');
  EXPECT_EQ(Lines(wide + "\n" + wide, 262144, false), (std::vector<std::string>{wide, wide}));
}

// A raw last line may fill the whole limit and keeps its final CR; every
// line with a line feed is held as before.
TEST(LineReaderTest, RawLastLine) {
  const std::string full(100, 'x');
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"a\r\nb\r", {"a", "b\r"}},
      {"ok\n" + full, {"ok", full}},                      // 100 bytes without a line feed fit in 100
      {"ok\n" + full + "x", {"ok", "!line too long"}},     // 101 do not
      {full + "\n", {"!line too long"}},                   // 100 and the line feed do not
      {full.substr(1) + "\n" + full, {full.substr(1), full}},
  };
  for (const auto& c : cases) {
    for (bool trickle : {false, true}) {
      EXPECT_EQ(Lines(c.text, 100, trickle, LastLine::kRest), c.want) << Quote(c.text) << trickle;
    }
  }
}

// Kept carriage returns belong to their line, also at the end.
TEST(LineReaderTest, KeptCarriageReturns) {
  LineReader lines(StringReader("a\r\n\r\nb\r"), 100, kErrLineTooLong, LastLine::kLikeOthers, LineCr::kKeep);
  std::vector<std::string> got;
  std::string_view line;
  while (true) {
    auto more = lines.Next(&line);
    ASSERT_TRUE(more);
    if (!*more) break;
    got.emplace_back(line);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a\r", "\r", "b\r"}));
}

// A refused last line fails the reader after every complete line.
TEST(LineReaderTest, RefusedLastLine) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},                                   // empty input ends cleanly
      {"a\nb\n", {"a", "b"}},
      {"a\nb", {"a", "!unexpected EOF"}},         // cut off inside the last line
      {"a\n\r", {"a", "!unexpected EOF"}},       // even a lone CR
  };
  for (const auto& c : cases) {
    for (bool trickle : {false, true}) {
      EXPECT_EQ(Lines(c.text, 100, trickle, LastLine::kRefuse), c.want) << Quote(c.text) << trickle;
    }
  }
}

TEST(LineReaderTest, FailuresStick) {
  static constexpr ErrorCode kBroken{"broken"};
  int calls = 0;
  LineReader lines([&calls](std::span<uint8_t>) -> Result<size_t> {
    ++calls;
    return Fail(kBroken);
  }, 10);
  std::string_view line;
  EXPECT_TRUE(lines.Next(&line).error().Is(kBroken));
  EXPECT_TRUE(lines.Next(&line).error().Is(kBroken));
  EXPECT_EQ(calls, 1);
  static constexpr ErrorCode kLong{"custom too long"};
  LineReader capped(StringReader("0123456789abc"), 8, kLong);
  EXPECT_TRUE(capped.Next(&line).error().Is(kLong));
}

// What a record reader gets of `text` after SkipByteOrderMark, handed over
// whole or one byte per read.
std::string AfterByteOrderMark(const std::string& text, bool trickle) {
  Reader whole = StringReader(text);
  Reader r = trickle ? Reader([&whole](std::span<uint8_t> out) { return whole(out.first(std::min<size_t>(1, out.size()))); })
                     : whole;
  const Context ctx = Context::Background();
  ByteSource src(ctx, r, 64);
  SkipByteOrderMark(src);
  std::string rest;
  for (int c = src.Get(); c >= 0; c = src.Get()) rest.push_back(static_cast<char>(c));
  return rest;
}

TEST(ByteSourceTest, ByteOrderMarkIsTakenOnlyWholeAndAtTheStart) {
  struct Case {
    std::string text, want, why;
  };
  const std::vector<Case> cases = {
      {"\xEF\xBB\xBF" "id,n\n", "id,n\n", "a mark before the first name goes"},
      {"\xEF\xBB\xBF", "", "a file of the mark alone is empty"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF" "a", "\xEF\xBB\xBF" "a", "only the first mark goes"},
      {"\xEF\xBB" "a,b\n", "\xEF\xBB" "a,b\n", "two of its bytes are no mark"},
      {"\xEF\xBB", "\xEF\xBB", "the input ends inside the mark"},
      {"a\xEF\xBB\xBF", "a\xEF\xBB\xBF", "a mark after the first byte stays"},
      {"id,n\n", "id,n\n", "no mark: nothing changes"},
      {"", "", "empty input"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AfterByteOrderMark(c.text, false), c.want) << c.why;
    EXPECT_EQ(AfterByteOrderMark(c.text, true), c.want) << c.why << ", one byte per read";
  }
}

TEST(ByteSourceTest, ByteOrderMarkLeavesAFailureToTheReader) {
  static constexpr ErrorCode kBroken{"broken"};
  Reader broken = [](std::span<uint8_t>) -> Result<size_t> { return Fail(kBroken); };
  const Context ctx = Context::Background();
  ByteSource src(ctx, broken, 64);
  SkipByteOrderMark(src);
  EXPECT_EQ(src.Get(), -1);
  ASSERT_TRUE(src.err.has_value());
  EXPECT_TRUE(src.err->Is(kBroken));
}

// A pipe whose writer stays open and silent: the plain reader would wait for
// ever; the context-bound one gives up once the context is cancelled, from
// another thread as from a signal handler, and the bytes that did come are
// read as usual.
TEST(ContextReaderTest, CancelEndsAWaitingRead) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  UniqueFd rd(p[0]), wr(p[1]);
  Context ctx = Context::Background().WithCancel();
  Reader r = FdReader(rd.get(), ctx);
  ASSERT_EQ(::write(wr.get(), "ab", 2), 2);
  std::array<uint8_t, 8> buf{};
  ASSERT_EQ(r(buf).value(), 2u);

  const auto start = std::chrono::steady_clock::now();
  std::thread cancel([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx.Cancel();
  });
  auto waited = r(buf);
  cancel.join();
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(waited.error().Is(kErrCanceled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Cancelled stays cancelled, even with data waiting.
  ASSERT_EQ(::write(wr.get(), "c", 1), 1);
  EXPECT_TRUE(r(buf).error().Is(kErrCanceled));
}

TEST(ContextReaderTest, EndErrorAndDeadline) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  UniqueFd rd(p[0]);
  ::close(p[1]);
  std::array<uint8_t, 8> buf{};
  EXPECT_EQ(FdReader(rd.get(), Context::Background())(buf).value(), 0u) << "a closed writer is the end";
  EXPECT_FALSE(FdReader(-1, Context::Background())(buf).has_value()) << "a bad descriptor is an error";

  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  UniqueFd rd2(p[0]), wr2(p[1]);
  auto late = FdReader(rd2.get(), Context::Background().WithTimeout(std::chrono::milliseconds(60)))(buf);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().Is(kErrDeadline));
}

// Writes behind keep their order whether copied or taken whole, and never
// run ahead of the queue: the writer sees each piece once, as handed in.
TEST(WriteBehindTest, OrderAndBound) {
  std::string got;
  std::atomic<int> waiting{0};
  std::atomic<bool> hold{true}, entered{false};
  WriteBehind w([&](std::string_view b) -> Status {
    entered = true;
    while (hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    got.append(b);
    return Ok();
  }, 2);
  std::string want;
  for (int i = 0; i < 3; ++i) {  // one at the writer, two queued
    std::string piece(100 + i, static_cast<char>('a' + i));
    want += piece;
    ASSERT_TRUE((i % 2 ? w.Write(std::move(piece)) : w.Write(std::string_view(piece))).has_value());
    while (!entered.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto fourth = std::async(std::launch::async, [&] {
    waiting += 1;
    return w.Write(std::string(7, 'z'));
  });
  while (waiting.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(fourth.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << "the queue is full";
  hold = false;
  ASSERT_TRUE(fourth.get().has_value());
  ASSERT_TRUE(w.Finish().has_value());
  EXPECT_EQ(got, want + std::string(7, 'z'));
}

// The writer's first failure sticks: nothing after it is written, and it
// comes back from a later Write or from Finish.
TEST(WriteBehindTest, FailureSticks) {
  int calls = 0;
  WriteBehind w([&](std::string_view b) -> Status {
    calls += 1;
    if (b == "bad") return Fail(kErrShortWrite);
    return Ok();
  });
  ASSERT_TRUE(w.Write(std::string_view("good")).has_value());
  ASSERT_TRUE(w.Write(std::string_view("bad")).has_value());  // not yet written
  Status finished = w.Finish();
  ASSERT_FALSE(finished.has_value());
  EXPECT_TRUE(finished.error().Is(kErrShortWrite));
  EXPECT_FALSE(w.Write(std::string_view("more")).has_value());
  EXPECT_FALSE(w.Finish().has_value());
  EXPECT_EQ(calls, 2);
}

// Dropped with writes queued behind a writer that has not returned: the
// queued ones are dropped, the one being written ends, nothing hangs.
TEST(WriteBehindTest, DroppedWithWritesQueued) {
  std::atomic<int> calls{0};
  {
    WriteBehind w([&](std::string_view) -> Status {
      calls += 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return Ok();
    }, 3);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(w.Write(std::string_view("x")).has_value());
  }
  EXPECT_LE(calls.load(), 2);
}

}  // namespace
}  // namespace vemra
