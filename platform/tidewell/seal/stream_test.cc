/*
 * Runs Encrypt and Decrypt against each other and against fixed bytes, then against damaged input
 * and failing readers and writers. Plaintext comes from pattern, goes through seal under a fixed
 * key and prefix so that the output is repeatable, and comes back through open, which can feed
 * Decrypt in small pieces. The refusal tests cut or alter a good sealed stream at computed offsets
 * and compare the error code, because which check refuses matters as much as the refusal. The
 * tests share no data, but the pipe test changes the signal handling of the whole process.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/tidewell/seal/seal.h"

namespace vemra::seal {
namespace {

// The length is found by scanning for a zero byte, so a prefix written this way must not contain
// 00.
constexpr std::string_view kPrefix = "\x01\x02\x03\x04\x05\x06\x07";

std::array<uint8_t, 32> testKey() {
  std::array<uint8_t, 32> k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i);
  return k;
}

// The period of 251 does not divide the chunk size: 65536 % 251 is 25, so chunk 1 starts with byte
// 25 where chunk 0 starts with 0. Chunks that changed places would show up in the plaintext.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// A reader that hands out at most `step` bytes per call, to cross every
// buffer edge of both directions.
Reader trickle(const std::string& data, size_t step) {
  // The position is shared, so copies of the returned reader go on from the same place instead of
  // starting over.
  auto pos = std::make_shared<size_t>(0);
  // The data is captured by reference and must outlive the reader. At its end n is 0, which the
  // readers of a source take as the end.
  return [&data, step, pos](std::span<uint8_t> out) -> Result<size_t> {
    size_t n = std::min({out.size(), step, data.size() - *pos});
    std::copy_n(data.data() + *pos, n, out.data());
    *pos += n;
    return n;
  };
}

// Fixed entropy makes the output depend on the plaintext and prefix alone. `info` is filled only
// when Encrypt succeeds.
std::string seal(const std::string& plain, std::string_view prefix = kPrefix, Sealed* info = nullptr) {
  std::string out;
  auto r = Encrypt(StringWriter(&out), StringReader(plain), FixedEntropy(std::string(prefix)), testKey());
  EXPECT_TRUE(r) << r.error().text();
  if (info && r) *info = *r;
  return out;
}

Result<std::string> open(const std::string& sealed, size_t step = 1 << 20) {
  std::string out;
  Status s = Decrypt(StringWriter(&out), trickle(sealed, step), testKey());
  if (!s) return Fail(s.error());
  return out;
}

// Empty plaintext still has one chunk, made of a tag alone. Otherwise the count rounds up: 65536
// bytes are one chunk, 65537 are two, and the latter gives 86 + 65537 + 32 bytes.
size_t sealedSize(size_t n) {
  size_t chunks = n == 0 ? 1 : (n + kChunkSize - 1) / kChunkSize;
  return kPreambleSize + n + chunks * kTagSize;
}

TEST(SealedStreamTest, RoundTripsAtChunkEdges) {
  // The sizes lie around the points where the final chunk is decided. A last chunk of exactly
  // kChunkSize can be told final only by looking one byte on, while a shorter one shows it by its
  // length.
  for (size_t n : {size_t{0}, size_t{1}, kChunkSize - 1, kChunkSize, kChunkSize + 1, 2 * kChunkSize,
                   3 * kChunkSize + 5}) {
    SCOPED_TRACE(n);
    std::string plain = pattern(n);
    Sealed info;
    std::string sealed = seal(plain, kPrefix, &info);
    EXPECT_EQ(sealed.size(), sealedSize(n));
    EXPECT_EQ(info.size, static_cast<int64_t>(sealed.size()));
    EXPECT_EQ(info.sha256, Sha256(sealed));
    // The first step fills Decrypt's 1,024-byte window in one call, so the first chunk begins with
    // bytes left in the window. At 7 bytes a call, the 16-byte magic line alone needs three reads.
    for (size_t step : {size_t{1} << 20, size_t{1000}, size_t{7}}) {
      if (step == 7 && n > kChunkSize + 1) continue;  // byte-trickling every size adds nothing
      auto back = open(sealed, step);
      ASSERT_TRUE(back) << step << ": " << back.error().text();
      EXPECT_EQ(*back, plain) << step;
    }
    // Encrypt through a trickling source gives the same bytes.
    std::string again;
    ASSERT_TRUE(Encrypt(StringWriter(&again), trickle(plain, 4093), FixedEntropy(std::string(kPrefix)), testKey()));
    EXPECT_EQ(again, sealed);
  }
}

TEST(SealedStreamTest, KnownBytes) {
  // Computed independently with Python's `cryptography` AESGCM from the
  // format: key 00..1f, prefix 01..07, plaintext i % 251.
  std::string empty = seal("");
  // With no plaintext, all that follows the preamble is the 16-byte tag of the one empty chunk.
  EXPECT_EQ(HexEncode(empty.substr(kPreambleSize)), "b04102684e7409c29e15ff7c97ad0d4d");
  EXPECT_EQ(empty.substr(0, kPreambleSize),
            std::string(kMagic) + R"({"chunk":65536,"prefix":"01020304050607","scheme":"vemra-qx-seal-v1"})" + "\n");
  std::string big = seal(pattern(70000));
  // 86 bytes of preamble, 70000 of ciphertext and two tags of 16, for chunks of 65536 and 4464
  // bytes.
  EXPECT_EQ(big.size(), 70118u);
  EXPECT_EQ(Sha256Hex(big), "82c6d925a36f34602ae6e16ddb759cbaf87a2b711ce872e9502f8a98b4488e10");
  // Another prefix, the same key and plaintext: other chunks throughout.
  std::string other = seal(pattern(70000), "\x09\x09\x09\x09\x09\x09\x09");
  // The comparison starts after the preamble, whose header shows the prefix and would differ
  // anyway. The chunks differ because the prefix goes into each nonce.
  EXPECT_NE(other.substr(kPreambleSize, 64), big.substr(kPreambleSize, 64));
}

TEST(SealedStreamTest, EveryCorruptionIsRefused) {
  // Three chunks: two full, one of 5 bytes.
  const std::string plain = pattern(2 * kChunkSize + 5);
  const std::string sealed = seal(plain);
  // Offsets where the sealed chunks start: 86, 65638 and 131190, each full chunk being 65536 bytes
  // and a 16-byte tag.
  const size_t c0 = kPreambleSize, c1 = c0 + kSealedChunkSize, c2 = c1 + kSealedChunkSize;
  ASSERT_EQ(sealed.size(), c2 + 5 + kTagSize);
  auto flip = [&](size_t at) {
    std::string s = sealed;
    s[at] = static_cast<char>(s[at] ^ 0x01);
    return s;
  };
  // A whole sealed chunk, tag included; meant for chunks 0 and 1, as the last one is shorter.
  auto chunk = [&](size_t i) { return sealed.substr(c0 + i * kSealedChunkSize, kSealedChunkSize); };
  // Decrypt reports a missing final chunk when what remains is too short: 0 bytes after the
  // preamble, or 15 where a tag needs 16. The other cases reach the cipher and fail there. A cut
  // at a chunk edge makes a full chunk look final, so its nonce ends in 1 where it was sealed with
  // 0. Moved or repeated chunks meet a nonce with another index, and appended bytes join the last
  // chunk and shift its tag. Offset 25 in the header line is the first prefix digit, so the
  // altered header is still well formed but yields other nonces and other additional data.
  struct Case {
    const char* why;
    std::string input;
    const ErrorCode& want;
  } cases[] = {
      {"flipped ciphertext byte, chunk 0", flip(c0 + 10), kErrAuthentication},
      {"flipped tag byte, chunk 0", flip(c1 - 1), kErrAuthentication},
      {"flipped ciphertext byte, chunk 1", flip(c1 + 65535), kErrAuthentication},
      {"flipped tag byte, final chunk", flip(sealed.size() - 1), kErrAuthentication},
      {"flipped byte of the final chunk's body", flip(c2), kErrAuthentication},
      {"stops after the preamble", sealed.substr(0, c0), kErrMissingFinalChunk},
      {"final chunk under a tag", sealed.substr(0, c2 + 15), kErrMissingFinalChunk},
      {"cut after chunk 0: read as final", sealed.substr(0, c1), kErrAuthentication},
      {"cut after chunk 1: read as final", sealed.substr(0, c2), kErrAuthentication},
      {"cut inside chunk 1", sealed.substr(0, c1 + 100), kErrAuthentication},
      {"chunks 0 and 1 swapped", sealed.substr(0, c0) + chunk(1) + chunk(0) + sealed.substr(c2),
       kErrAuthentication},
      {"chunk 0 repeated", sealed.substr(0, c1) + chunk(0) + sealed.substr(c1), kErrAuthentication},
      {"chunk 1 dropped", sealed.substr(0, c1) + sealed.substr(c2), kErrAuthentication},
      {"one byte appended", sealed + "x", kErrAuthentication},
      {"an empty final chunk appended", sealed + sealed.substr(sealed.size() - kTagSize), kErrAuthentication},
      {"another prefix in the header",
       std::string(sealed).replace(kMagic.size() + 25, 2, "ff"), kErrAuthentication},
  };
  for (const Case& c : cases) {
    std::string out;
    Status s = Decrypt(StringWriter(&out), StringReader(c.input), testKey());
    ASSERT_FALSE(s) << c.why;
    EXPECT_TRUE(s.error().Is(c.want)) << c.why << ": " << s.error().text();
  }
  // The wrong key authenticates nothing.
  std::array<uint8_t, 32> other = testKey();
  // One changed bit is enough, and chunk 0 already fails, so the destination is never called.
  other[0] ^= 1;
  std::string out;
  EXPECT_TRUE(Decrypt(StringWriter(&out), StringReader(sealed), other).error().Is(kErrAuthentication));
  EXPECT_TRUE(out.empty());
}

TEST(SealedStreamTest, PlaintextOnlyAfterItsChunkAuthenticated) {
  const std::string plain = pattern(3 * kChunkSize);
  const std::string sealed = seal(plain);
  // Corrupt chunk 2: chunks 0 and 1 were written, nothing of chunk 2.
  std::string bad = sealed;
  // Byte 3 of the last chunk's ciphertext. The chunk is full and final, so its failure comes after
  // two successful writes.
  bad[kPreambleSize + 2 * kSealedChunkSize + 3] ^= 0x40;
  std::string out;
  Status s = Decrypt(StringWriter(&out), StringReader(bad), testKey());
  ASSERT_FALSE(s);
  // Decrypt writes chunk by chunk, so a caller that gets an error may already have received a
  // correct beginning of the plaintext and must not take it for the whole.
  EXPECT_EQ(out, plain.substr(0, 2 * kChunkSize));
  // Two chunks with the last one removed: the first is then opened as the
  // final chunk and fails, so nothing at all is written.
  std::string two = seal(pattern(kChunkSize + 1));
  out.clear();
  EXPECT_TRUE(Decrypt(StringWriter(&out), StringReader(two.substr(0, kPreambleSize + kSealedChunkSize)), testKey())
                  .error()
                  .Is(kErrAuthentication));
  EXPECT_TRUE(out.empty());
  // Empty plaintext: nothing is written, not even an empty write.
  int writes = 0;
  ASSERT_TRUE(Decrypt([&](std::string_view) { return ++writes, Ok(); }, StringReader(seal("")), testKey()));
  EXPECT_EQ(writes, 0);
}

TEST(SealedStreamTest, HeaderRefusals) {
  // This body was sealed under the good preamble. If a changed header slipped past its check, the
  // additional data would differ and the error would be kErrAuthentication, not the one a case
  // expects.
  const std::string body = seal("payload").substr(kPreambleSize);
  const std::string line = R"({"chunk":65536,"prefix":"01020304050607","scheme":"vemra-qx-seal-v1"})";
  struct Case {
    const char* why;
    std::string preamble;
    const ErrorCode& want;
  } cases[] = {
      {"magic of 17 bytes", "VEMRA-QX-SEAL-1 \n" + line + "\n", kErrBadMagic},
      {"other magic", "VEMRA-QX-SEAL-2\n" + line + "\n", kErrBadMagic},
      {"no newline in the first 1,024 bytes", std::string(1100, 'V'), kErrBadMagic},
      {"empty file", "", kErrBadMagic},
      {"header line without newline, source ends", std::string(kMagic) + line, kErrBadHeader},
      {"header line over 1,024 bytes",
       std::string(kMagic) + R"({"chunk":65536,"prefix":"01020304050607","scheme":")" + std::string(1000, 'x') +
           "\"}\n",
       kErrBadHeader},
      {"header not JSON", std::string(kMagic) + "chunk=65536\n", kErrBadHeader},
      {"extra key", std::string(kMagic) + R"({"chunk":65536,"extra":1,"prefix":"01020304050607","scheme":"vemra-qx-seal-v1"})" + "\n",
       kErrBadHeader},
      {"chunk as text", std::string(kMagic) + R"({"chunk":"65536","prefix":"01020304050607","scheme":"vemra-qx-seal-v1"})" + "\n",
       kErrBadHeader},
      {"duplicate key", std::string(kMagic) + R"({"chunk":65536,"chunk":65536,"prefix":"01020304050607","scheme":"vemra-qx-seal-v1"})" + "\n",
       kErrBadHeader},
      {"chunk written 65536.0", std::string(kMagic) + R"({"chunk":65536.0,"prefix":"01020304050607","scheme":"vemra-qx-seal-v1"})" + "\n",
       kErrBadHeader},
      {"keys in another order", std::string(kMagic) + R"({"prefix":"01020304050607","chunk":65536,"scheme":"vemra-qx-seal-v1"})" + "\n",
       kErrUnsupportedHeader},
      {"a space", std::string(kMagic) + R"({"chunk": 65536,"prefix":"01020304050607","scheme":"vemra-qx-seal-v1"})" + "\n",
       kErrUnsupportedHeader},
      {"escaped letter", std::string(kMagic) + R"({"chunk":65536,"prefix":"01020304050607","scheme":"vemra-qx-seal-v\u0031"})" + "\n",
       kErrUnsupportedHeader},
      {"other scheme", std::string(kMagic) + R"({"chunk":65536,"prefix":"01020304050607","scheme":"vemra-qx-seal-v2"})" + "\n",
       kErrUnsupportedHeader},
      {"other chunk size", std::string(kMagic) + R"({"chunk":65535,"prefix":"01020304050607","scheme":"vemra-qx-seal-v1"})" + "\n",
       kErrUnsupportedHeader},
      {"upper-case prefix", std::string(kMagic) + R"({"chunk":65536,"prefix":"0102030405060A","scheme":"vemra-qx-seal-v1"})" + "\n",
       kErrBadPrefix},
      {"13-character prefix", std::string(kMagic) + R"({"chunk":65536,"prefix":"0102030405060","scheme":"vemra-qx-seal-v1"})" + "\n",
       kErrBadPrefix},
      {"non-hex prefix", std::string(kMagic) + R"({"chunk":65536,"prefix":"0102030405060g","scheme":"vemra-qx-seal-v1"})" + "\n",
       kErrBadPrefix},
  };
  for (const Case& c : cases) {
    std::string out;
    Status s = Decrypt(StringWriter(&out), StringReader(c.preamble + body), testKey());
    ASSERT_FALSE(s) << c.why;
    EXPECT_TRUE(s.error().Is(c.want)) << c.why << ": " << s.error().text();
    // The text must be the code's own, with no detail added about the input.
    EXPECT_EQ(s.error().text(), c.want.text) << c.why;
  }
  // The unchanged preamble opens, through the same path.
  std::string out;
  // Shows that the refusals above come from the changed preambles and not from the body.
  ASSERT_TRUE(Decrypt(StringWriter(&out), StringReader(std::string(kMagic) + line + "\n" + body), testKey()));
  EXPECT_EQ(out, "payload");
}

TEST(SealedStreamTest, FailuresOfTheSidesArePassedOn) {
  // Static, so that the lambda below can use it without a capture.
  static constexpr ErrorCode kErrBroken{"broken source"};
  const std::string plain = pattern(2 * kChunkSize + 9);
  const std::string sealed = seal(plain);
  // A source that fails after `at` bytes.
  auto failingAfter = [](const std::string& data, size_t at) {
    auto pos = std::make_shared<size_t>(0);
    return Reader([&data, at, pos](std::span<uint8_t> out) -> Result<size_t> {
      // Past the limit the reader returns an error and not 0, since 0 would mean a regular end.
      if (*pos >= at) return Fail(kErrBroken);
      size_t n = std::min({out.size(), at - *pos, data.size() - *pos});
      std::copy_n(data.data() + *pos, n, out.data());
      *pos += n;
      return n;
    });
  };
  // In order: before any byte, inside the header line, at the first chunk, at the look-ahead after
  // full chunk 0, just after that look-ahead byte, and one byte short of the end.
  for (size_t at : {size_t{0}, size_t{40}, kPreambleSize, kPreambleSize + kSealedChunkSize,
                    kPreambleSize + kSealedChunkSize + 1, sealed.size() - 1}) {
    std::string out;
    Status s = Decrypt(StringWriter(&out), failingAfter(sealed, at), testKey());
    ASSERT_FALSE(s) << at;
    // A mid-stream failure is never taken as the end of the data.
    EXPECT_TRUE(s.error().Is(kErrBroken)) << at << ": " << s.error().text();
  }
  // Read errors inside the preamble keep the format's text.
  std::string out;
  // Forty bytes hold the 16-byte magic line and part of the header, while the 3 bytes below end
  // inside the magic. The text names the line being read, though the error still answers to
  // kErrBroken as checked above.
  Status early = Decrypt(StringWriter(&out), failingAfter(sealed, 40), testKey());
  EXPECT_EQ(early.error().text(), "seal: bad header");
  EXPECT_EQ(Decrypt(StringWriter(&out), failingAfter(sealed, 3), testKey()).error().text(), "seal: bad magic");

  // These fail in the first read, in the look-ahead after a full chunk, and in the read of chunk 1
  // once the look-ahead byte is held.
  for (size_t at : {size_t{0}, kChunkSize, kChunkSize + 1}) {
    std::string sink;
    auto r = Encrypt(StringWriter(&sink), failingAfter(plain, at), FixedEntropy(std::string(kPrefix)), testKey());
    ASSERT_FALSE(r) << at;
    EXPECT_TRUE(r.error().Is(kErrBroken)) << at;
  }

  // A destination that stops taking bytes (a closed pipe) fails both ways.
  for (int allowed : {0, 1, 2}) {
    int calls = 0;
    Writer closing = [&](std::string_view) { return calls++ < allowed ? Ok() : Fail(kErrShortWrite); };
    EXPECT_TRUE(Encrypt(closing, StringReader(plain), FixedEntropy(std::string(kPrefix)), testKey())
                    .error()
                    .Is(kErrShortWrite))
        << allowed;
    // The writer counts through a reference, so the reset gives Decrypt the full allowance again.
    calls = 0;
    EXPECT_TRUE(Decrypt(closing, StringReader(sealed), testKey()).error().Is(kErrShortWrite)) << allowed;
  }
  // A null destination is noticed when there is plaintext to write, so this needs a stream that is
  // not empty.
  EXPECT_TRUE(Decrypt(nullptr, StringReader(sealed), testKey()).error().Is(kErrShortWrite));
  // No source at all is refused, not called.
  EXPECT_TRUE(Decrypt(DiscardWriter(), nullptr, testKey()).error().Is(kErrMissingSource));
  // Encrypt checks its entropy before its source, so valid entropy is needed to reach this error.
  EXPECT_TRUE(
      Encrypt(DiscardWriter(), nullptr, FixedEntropy(std::string(kPrefix)), testKey()).error().Is(kErrMissingSource));
}

TEST(SealedStreamTest, ThroughAPipe) {
  // The verifier's shape: Decrypt writes into a pipe in a task of its own,
  // the checking side reads it; a reader that goes away is a failure.
  signal(SIGPIPE, SIG_IGN);
  const std::string plain = pattern(3 * kChunkSize + 17);
  const std::string sealed = seal(plain);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  Status result = Ok();
  // Decrypt needs a thread of its own because the 196625 bytes of plaintext are more than a pipe
  // holds by default on Linux; without a reader running beside it, the write would block.
  std::thread task([&] {
    result = Decrypt(FdWriter(writeEnd.get()), StringReader(sealed), testKey());
    // Closing the write end is what gives the reading loop its end of file; without it the loop
    // would wait forever.
    writeEnd.Reset();
  });
  std::string got;
  Reader r = FdReader(readEnd.get());
  std::array<uint8_t, 4096> buf{};
  for (;;) {
    auto n = r(buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.append(AsView(std::span(buf).first(*n)));
  }
  // The join comes before `result` is read, as the other thread writes it without a lock.
  task.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(got, plain);

  ASSERT_EQ(pipe(fds), 0);
  UniqueFd closedRead(fds[0]), brokenWrite(fds[1]);
  // With the read end closed first, the first write fails at once, so no second thread is needed.
  closedRead.Reset();
  Status broken = Decrypt(FdWriter(brokenWrite.get()), StringReader(sealed), testKey());
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Is(kErrShortWrite));
}

TEST(SealedStreamTest, EntropyRules) {
  std::string out;
  auto none = Encrypt(StringWriter(&out), StringReader("x"), nullptr, testKey());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "seal: missing entropy reader");
  // Entropy is checked before anything is written, so not even the preamble came out.
  EXPECT_TRUE(out.empty());
  // Six bytes where seven are needed: the source's own error.
  static constexpr ErrorCode kErrDry{"entropy ran dry"};
  Entropy dry = [](std::span<uint8_t>) -> Status { return Fail(kErrDry); };
  EXPECT_TRUE(Encrypt(StringWriter(&out), StringReader("x"), dry, testKey()).error().Is(kErrDry));
  // Six bytes cannot fill the prefix. Only the failure is checked here, not its code.
  EXPECT_FALSE(Encrypt(StringWriter(&out), StringReader("x"), FixedEntropy("123456"), testKey()));
  // Only the seven prefix bytes are drawn.
  int drawn = 0;
  Entropy counting = [&](std::span<uint8_t> b) -> Status {
    // Sums over all calls, so a draw for each chunk would show up as more than 7.
    drawn += static_cast<int>(b.size());
    std::fill(b.begin(), b.end(), 0x42);
    return Ok();
  };
  // Three full chunks still need a single draw, because their nonces differ by the chunk index and
  // the final flag.
  ASSERT_TRUE(Encrypt(StringWriter(&out), StringReader(pattern(3 * kChunkSize)), counting, testKey()));
  EXPECT_EQ(drawn, 7);
}

}  // namespace
}  // namespace vemra::seal
