/*
 * Checks the keyed placeholder store through NewSession, placeholder, active and storedForTesting.
 * A placeholder depends only on key and text, so equal inputs must agree across calls, copied
 * handles, separate stores and threads. Refusals by a full or bare session show up as an empty
 * string, and storedForTesting gives the entry count and byte total that tell a new entry from a
 * repeat.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "scanning/internal.h"
#include "scanning/scanning.h"

namespace vemra::scanning {
namespace {

using detail::active;
using detail::placeholder;
using detail::storedForTesting;

std::vector<uint8_t> key(size_t n, uint8_t fill = 7) { return std::vector<uint8_t>(n, fill); }

// Dereferences without a check because 32 bytes is an accepted length. Each call makes a separate
// store, even for the same fill.
Session session(uint8_t fill = 7) { return *NewSession(key(32, fill)); }

TEST(NewSession, KeyLengths) {
  struct Case {
    size_t length;
    bool accepted;
    const char* why;
  };
  const Case cases[] = {
      {0, false, "no key"},
      {31, false, "one byte short of the 32-byte floor"},
      {32, true, "shortest key"},
      {64, true, "longest key"},
      {65, false, "one byte over the 64-byte ceiling"},
  };
  for (const Case& c : cases) {
    auto s = NewSession(key(c.length));
    EXPECT_EQ(s.has_value(), c.accepted) << c.why;
    if (s) {
      EXPECT_TRUE(active(*s)) << c.why;
    } else {
      EXPECT_TRUE(s.error().Is(kErrConfigurationUnavailable)) << c.why;
    }
  }
}

TEST(Placeholder, FormAndKeying) {
  std::vector<uint8_t> k = key(48, 3);
  Session s = *NewSession(k);
  std::string p = placeholder(s, "bob@example.com");
  // The form, against base's one-shot HMAC as the reference.
  Digest mac = HmacSha256(k, "bob@example.com");
  EXPECT_EQ(p, "[local_" + HexEncode(std::span<const uint8_t>(mac.data(), 16)) + "]");
  // 7 characters of "[local_", 32 hex digits for the first 16 MAC bytes, and the closing bracket.
  EXPECT_EQ(p.size(), 40u);
  EXPECT_TRUE(p.starts_with("[local_"));
  EXPECT_TRUE(p.ends_with("]"));
  // The empty text has a placeholder too.
  EXPECT_EQ(placeholder(s, "").size(), 40u);

  // The session keeps its own copy of the key.
  k.assign(k.size(), 0);
  EXPECT_EQ(placeholder(s, "bob@example.com"), p);

  EXPECT_EQ(placeholder(session(1), "x"), placeholder(session(1), "x")) << "equal keys, equal placeholders";
  EXPECT_NE(placeholder(session(1), "x"), placeholder(session(2), "x")) << "different keys";
  EXPECT_NE(placeholder(session(1), "x"), placeholder(session(1), "y")) << "different texts";
}

TEST(Placeholder, StoredOnce) {
  Session s = session();
  std::string first = placeholder(s, "alice@example.org");
  EXPECT_EQ(placeholder(s, "alice@example.org"), first);
  // One entry of 17 bytes, the length of the text and not of its placeholder; the repeat added
  // nothing.
  EXPECT_EQ(storedForTesting(s), (std::pair<size_t, size_t>{1, 17}));
  // Copies are handles on the same store.
  Session copy = s;
  EXPECT_EQ(placeholder(copy, "alice@example.org"), first);
  placeholder(copy, "carol@example.org");
  EXPECT_EQ(storedForTesting(s), (std::pair<size_t, size_t>{2, 34}));
}

// These texts are at most 10 bytes each, about 40 KB in total, so the count limit is reached long
// before the byte limit.
TEST(Placeholder, CountLimit) {
  Session s = session();
  std::vector<std::string> issued;
  for (size_t i = 0; i < detail::kMaxPlaceholders; ++i) {
    issued.push_back(placeholder(s, "value-" + std::to_string(i)));
    ASSERT_FALSE(issued.back().empty()) << i;
  }
  EXPECT_EQ(placeholder(s, "one more"), "") << "full";
  for (size_t i = 0; i < issued.size(); i += 97) {
    EXPECT_EQ(placeholder(s, "value-" + std::to_string(i)), issued[i]) << "seen before: " << i;
  }
  // The step of 97 ends at 4074, so the last entry is checked on its own.
  EXPECT_EQ(placeholder(s, "value-4095"), issued.back());
  EXPECT_EQ(storedForTesting(s).first, detail::kMaxPlaceholders);
}

TEST(Placeholder, ByteLimit) {
  Session s = session();
  // Leaves exactly 8 bytes free, so the next two texts fall on either side of the limit.
  const std::string big(detail::kMaxStoredBytes - 8, 'a');
  ASSERT_FALSE(placeholder(s, big).empty());
  EXPECT_EQ(placeholder(s, "123456789"), "") << "9 bytes would pass 8 MiB";
  EXPECT_EQ(storedForTesting(s), (std::pair<size_t, size_t>{1, big.size()})) << "unchanged by the refusal";
  EXPECT_FALSE(placeholder(s, "12345678").empty()) << "8 bytes fit exactly";
  EXPECT_EQ(storedForTesting(s).second, detail::kMaxStoredBytes);
  EXPECT_EQ(placeholder(s, "x"), "");
  // Succeeds with no bytes left because the lookup of a known placeholder comes before both limit
  // checks.
  EXPECT_FALSE(placeholder(s, big).empty()) << "seen before";
}

TEST(Placeholder, BareSessionIsInactive) {
  Session bare;
  EXPECT_FALSE(active(bare));
  EXPECT_EQ(placeholder(bare, "x"), "");
  EXPECT_EQ(placeholder(bare, ""), "");
}

TEST(Placeholder, ConcurrentCallers) {
  Session s = session();
  constexpr int kThreads = 8;
  constexpr int kTexts = 300;
  // Sized before the threads start: each one appends only to its own inner vector, so the test
  // needs no lock.
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kTexts; ++i) got[t].push_back(placeholder(s, "text-" + std::to_string(i)));
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(got[t], got[0]);
  // 2400 calls leave 300 entries, since lookup and insert happen under one lock.
  EXPECT_EQ(storedForTesting(s).first, static_cast<size_t>(kTexts));
}

}  // namespace
}  // namespace vemra::scanning
