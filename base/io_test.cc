#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "base/base.h"

namespace vemra {
namespace {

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

TEST(ReaderAtTest, MemoryAndFileAgree) {
  std::string data = "positioned reads keep no state";
  char path[] = "/tmp/vemra-io-test-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  UniqueFd owned(fd);
  unlink(path);
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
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

TEST(ReaderTest, SystemFailuresAreSystemErrors) {
  std::array<uint8_t, 4> buf{};
  auto r = FdReader(-1)(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrSystem));
  auto at = FdReaderAt(-1).ReadAt(buf, 0);
  ASSERT_FALSE(at);
  EXPECT_TRUE(at.error().Is(kErrSystem));
}

}  // namespace
}  // namespace vemra
