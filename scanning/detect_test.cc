#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "scanning/internal.h"
#include "scanning/scanning.h"

namespace vemra::scanning {
namespace {

using namespace std::chrono_literals;

}  // namespace

void PrintTo(const Span& s, std::ostream* os) { *os << s.kind << "[" << s.start << "," << s.end << ")" << s.action; }
namespace detail {
void PrintTo(const Hit& h, std::ostream* os) { *os << kindName(h.kind) << "[" << h.start << "," << h.end << ")"; }
}  // namespace detail

namespace {

const Engine& defaultEngine() {
  static const Engine e = *New(DefaultPolicy());
  return e;
}

std::vector<Span> spans(std::string_view text, const Engine& e = defaultEngine()) {
  auto got = e.DetectSpans(Context::Background(), text);
  EXPECT_TRUE(got.has_value()) << Quote(text);
  return got ? *got : std::vector<Span>{};
}

void expectBlocked(std::string_view text, const Engine& e = defaultEngine(), Context ctx = Context::Background()) {
  auto got = e.DetectSpans(ctx, text);
  ASSERT_FALSE(got.has_value()) << Quote(text);
  EXPECT_TRUE(got.error().Is(kErrBlocked));
  EXPECT_EQ(got.error().text(), "scan_blocked");
}

TEST(DetectSpans, EmptyAndClean) {
  EXPECT_TRUE(spans("").empty());
  EXPECT_TRUE(spans("The quarterly report lists 12 stores and 3 regions.\n").empty());
}

TEST(DetectSpans, OneEmail) {
  EXPECT_EQ(spans("mail bob@example.com"), (std::vector<Span>{{"email", 5, 20, "redact"}}));
}

TEST(DetectSpans, SizeLimit) {
  Policy p = DefaultPolicy();
  p.MaxBytes = 1000;
  Engine e = *New(p);
  EXPECT_TRUE(spans(std::string(1000, 'a'), e).empty());
  expectBlocked(std::string(1001, 'a'), e);
}

TEST(DetectSpans, ViewLimitUnderLargerPolicy) {
  // A policy may allow 8 MiB, but no view is built above 4 MiB: refused,
  // also for plain ASCII that needs no folding.
  Policy p = DefaultPolicy();
  p.MaxBytes = 8388608;
  expectBlocked(std::string(detail::kMaxViewBytes + 1, 'a'), *New(p));
}

TEST(DetectSpans, Refusals) {
  expectBlocked("digit \xef\xbc\x91 only");  // fullwidth digit, no hit
  expectBlocked("caf\xc3\xa9");               // does not fold to ASCII
  expectBlocked("bad \xff byte");
  expectBlocked("bell \x07");
  expectBlocked("caf%C3%A9 menu");  // percent text that does not fold
}

TEST(DetectSpans, NonAsciiWithHitsKeepsTheirKinds) {
  // A zero-width space before one address: the restricted twin is merged away.
  std::string text = "\xe2\x80\x8b" "bob@example.com";
  EXPECT_EQ(spans(text), (std::vector<Span>{{"email", 3, 18, "redact"}}));
  // The unmerged hits carry the twin.
  const detail::EngineState& st = detail::StateOf(defaultEngine());
  auto hits = detail::detect(st, Context::Background(), text);
  ASSERT_TRUE(hits.has_value());
  EXPECT_EQ(*hits, (std::vector<detail::Hit>{{3, 18, detail::kEmail}, {3, 18, detail::kRestricted}}));
  // Fullwidth digits of a card number map back to their source bytes.
  std::string card = "\xef\xbc\x94" "111 1111 1111 1111";  // U+FF14 then ASCII
  EXPECT_EQ(spans(card), (std::vector<Span>{{"payment_card", 0, 21, "block"}}));
}

TEST(DetectSpans, FoldedTextTable) {
  struct Case {
    const char* why;
    std::string text;
    std::vector<Span> want;
  } cases[] = {
      {"Cyrillic a in a key word", "p\xd0\xb0ssword=abc", {{"credential", 0, 13, "block"}}},
      {"zero-width space inside a card number", "4111\xe2\x80\x8b" "1111 1111 1111",
       {{"payment_card", 0, 21, "block"}}},
      {"fullwidth at sign", "bob\xef\xbc\xa0" "example.com", {{"email", 0, 17, "redact"}}},
      {"ligature in a marker", "CON\xef\xac\x81" "DENTIAL", {{"restricted", 0, 13, "block"}}},
      {"fullwidth digits alone", "\xef\xbc\x91\xef\xbc\x92", {}},
  };
  for (const Case& c : cases) {
    if (c.want.empty()) {
      expectBlocked(c.text);  // non-ASCII and no hit
      continue;
    }
    EXPECT_EQ(spans(c.text), c.want) << c.why;
  }
}

TEST(DetectSpans, PhoneAndNhs) {
  EXPECT_EQ(spans("+44 943 476 5919"), (std::vector<Span>{{"phone", 0, 16, "redact"}}));
  EXPECT_EQ(spans("943 476 5919"), (std::vector<Span>{{"phone", 0, 12, "redact"}}));
}

TEST(DetectSpans, DecodedHitsAreCredentials) {
  std::string run = Base64Encode("ssn 123-45-6789");
  std::string text = "blob " + run + " end";
  EXPECT_EQ(spans(text), (std::vector<Span>{{"credential", 5, 5 + run.size(), "block"}}));
  // "%40" for "@": the address is found in the decoded view.
  EXPECT_EQ(spans("to bob%40example.com"), (std::vector<Span>{{"credential", 3, 20, "block"}}));
  // Home folders and addresses keep their kinds when decoded.
  std::string ip = Base64Encode("host 10.1.2.3 up");
  EXPECT_EQ(spans(ip), (std::vector<Span>{{"ip_address", 0, ip.size(), "redact"}}));
}

TEST(DetectSpans, SpelledOutAddress) {
  std::string text = "write to jane [at] example [dot] com today";
  EXPECT_EQ(spans(text), (std::vector<Span>{{"email", 9, 36, "redact"}}));
}

TEST(DetectSpans, PacksAndActions) {
  Policy p = DefaultPolicy();
  p.Packs = {"CA", "EU"};
  p.Egress["phone"] = "allow";
  Engine e = *New(p);
  for (const Span& s : spans("id 123-45-6789", e)) {
    EXPECT_NE(s.kind, "us_ssn");
    if (s.kind == "phone") {
      EXPECT_EQ(s.action, "allow");
    }
  }
  EXPECT_EQ(spans("id 123-45-6789"), (std::vector<Span>{{"us_ssn", 3, 14, "redact"}}));
}

TEST(DetectSpans, TimeOutAndCancel) {
  Policy p = DefaultPolicy();
  p.Timeout = 1ns;
  const Engine quick = *New(p);
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  // Short texts are looked at only at the end, long ones also between rows:
  // either way the call is refused.
  std::string row = "mail bob@example.com, call 212-555-0123, card 4111 1111 1111 1111\n";
  std::string longText;
  while (longText.size() <= detail::kCheckEachRowBytes) longText += row;
  for (const std::string& text : {std::string("plain text"), row, longText}) {
    expectBlocked(text, quick);
    expectBlocked(text, defaultEngine(), ctx);
    EXPECT_EQ(spans(text).empty(), text == "plain text");  // accepted without a time-out
  }
}

// A time-out of many coarse ticks is decided on the coarse clock, a short
// one on the exact clock (the 1 ns time-out above is refused even when the
// scan ends within the tick it began in). The coarse clock never runs ahead.
TEST(DetectSpans, TimeOutClock) {
  EXPECT_FALSE(detail::CoarseClockFits(1ns));
  EXPECT_FALSE(detail::CoarseClockFits(1ms));
  EXPECT_TRUE(detail::CoarseClockFits(DefaultPolicy().Timeout));
  Policy quick = DefaultPolicy();
  quick.Timeout = 1ns;
  EXPECT_FALSE(detail::StateOf(*New(quick)).coarseDeadline);
  EXPECT_TRUE(detail::StateOf(defaultEngine()).coarseDeadline);
  const auto coarse = detail::ScanClock(true);
  EXPECT_LE(coarse, detail::ScanClock(false));
  EXPECT_GT(coarse, detail::ScanClock(false) - 1s);
}

TEST(DetectSpans, BoundFunction) {
  DetectFunc f = defaultEngine().Detector();
  auto got = f(Context::Background(), "mail bob@example.com");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 1u);
}

TEST(DetectSpans, ConcurrentScansShareOneEngine) {
  const Engine& e = defaultEngine();
  std::vector<std::thread> threads;
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        auto got = e.DetectSpans(Context::Background(), "card 4111 1111 1111 1111, tel +4915112345678");
        ok[t] += got && got->size() == 2;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok, (std::vector<int>{50, 50, 50, 50}));
}

TEST(DetectSpans, ThreadsAtOnceScanWithCopiesOfTheirOwn) {
  const Engine& e = defaultEngine();
  auto scan = [&] {
    auto got = e.DetectSpans(Context::Background(), "tel +4915112345678, bob@example.com");
    EXPECT_TRUE(got && got->size() == 2);
    return &detail::tables();
  };
  // Threads one after another pass one copy on.
  size_t before = detail::compiledCopiesForTesting();
  for (int i = 0; i < 6; ++i) std::thread(scan).join();
  size_t afterOneByOne = detail::compiledCopiesForTesting();
  EXPECT_LE(afterOneByOne, before + 1);
  // Threads at once hold one each, and the next group takes them again.
  for (int group = 0; group < 2; ++group) {
    constexpr int kThreads = 4;
    std::vector<const detail::Tables*> held(kThreads);
    std::barrier allHold(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        held[t] = scan();
        allHold.arrive_and_wait();
      });
    }
    for (auto& th : threads) th.join();
    std::sort(held.begin(), held.end());
    EXPECT_EQ(std::unique(held.begin(), held.end()), held.end());
    EXPECT_LE(detail::compiledCopiesForTesting(), afterOneByOne + kThreads);
  }
  size_t afterGroups = detail::compiledCopiesForTesting();
  std::thread(scan).join();
  EXPECT_EQ(detail::compiledCopiesForTesting(), afterGroups);
}

TEST(MergeSpans, Table) {
  using detail::Hit;
  struct Case {
    const char* why;
    std::vector<Hit> in;
    std::vector<Hit> want;
  } cases[] = {
      {"overlap keeps the first kind", {{0, 10, detail::kEmail}, {5, 15, detail::kPhone}}, {{0, 15, detail::kEmail}}},
      {"touching stay apart", {{5, 9, detail::kPhone}, {0, 5, detail::kEmail}}, {{0, 5, detail::kEmail}, {5, 9, detail::kPhone}}},
      {"same start: the longer wins", {{0, 4, detail::kPhone}, {0, 10, detail::kEmail}}, {{0, 10, detail::kEmail}}},
      {"equal ranges keep discovery order", {{2, 6, detail::kUkNhs}, {2, 6, detail::kPhone}}, {{2, 6, detail::kUkNhs}}},
      {"contained hit absorbed", {{0, 20, detail::kPrivateKey}, {3, 5, detail::kEmail}}, {{0, 20, detail::kPrivateKey}}},
      {"chain of overlaps", {{0, 4, detail::kEmail}, {3, 8, detail::kPhone}, {7, 12, detail::kUsSsn}}, {{0, 12, detail::kEmail}}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<Hit> in = c.in;
    EXPECT_EQ(detail::mergeSpans(in), c.want) << c.why;
    EXPECT_EQ(in, c.in) << c.why;  // the input is not changed
  }
}

}  // namespace
}  // namespace vemra::scanning
