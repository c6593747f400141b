#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files/files.h"
#include "platform/tidewell/deid/deid.h"
#include "platform/tidewell/format/format.h"
#include "base/files/tempdir_test.h"

namespace vemra::deid {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class DiskSortTest : public files::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    MakeDir("runs");
    auto fd = files::OpenPrivateDir(Path("runs"));
    ASSERT_TRUE(fd) << fd.error().text();
    dir_ = std::move(*fd);
  }
  int dir() const { return dir_.get(); }

  std::vector<std::string> sortAll(DiskSort& sort, const std::vector<std::string>& lines) {
    for (const auto& l : lines) {
      auto s = sort.Add(l);
      EXPECT_TRUE(s) << s.error().text();
    }
    std::vector<std::string> out;
    auto s = sort.Each([&](std::string_view line) -> Status {
      out.emplace_back(line);
      return Ok();
    });
    EXPECT_TRUE(s) << s.error().text();
    return out;
  }

  UniqueFd dir_;
};

TEST_F(DiskSortTest, NothingAddedMakesNoFile) {
  DiskSort sort(Context::Background(), dir(), 100);
  int calls = 0;
  ASSERT_TRUE(sort.Each([&](std::string_view) -> Status {
    ++calls;
    return Ok();
  }));
  EXPECT_EQ(calls, 0);
  EXPECT_THAT(Names("runs"), IsEmpty());
}

// A 50-byte line accounts 66 bytes and 66 + 50 > 100, so every add after
// the first spills: four spills climb to one run of four lines in slot 2
// (runs 1, 2 -> 3; 4, 5 -> 6; 3, 6 -> 7) and the fifth line stays buffered.
TEST_F(DiskSortTest, SpillsClimbTheLadder) {
  DiskSort sort(Context::Background(), dir(), 100);
  std::vector<std::string> lines;
  for (char c : std::string("edcba")) lines.push_back(std::string(50, c));
  for (const auto& l : lines) ASSERT_TRUE(sort.Add(l));
  EXPECT_THAT(Names("runs"), ElementsAre("run-7"));
  // The run holds its lines sealed: none is on disk in the clear.
  const std::string onDisk = Content("runs/run-7");
  EXPECT_GE(onDisk.size(), 4 * 51u);
  for (const auto& l : lines) EXPECT_EQ(onDisk.find(l.substr(0, 8)), std::string::npos) << l;
  EXPECT_EQ(Mode("runs/run-7"), 0600);
  std::vector<std::string> out;
  ASSERT_TRUE(sort.Each([&](std::string_view l) -> Status {
    out.emplace_back(l);
    return Ok();
  }));
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(out, lines);
}

TEST_F(DiskSortTest, WithinBudgetNoFileIsWritten) {
  DiskSort sort(Context::Background(), dir(), 1 << 20);
  for (const char* l : {"c", "a", "b"}) ASSERT_TRUE(sort.Add(l));
  std::vector<std::string> out;
  ASSERT_TRUE(sort.Each([&](std::string_view l) -> Status {
    EXPECT_THAT(Names("runs"), IsEmpty());
    out.emplace_back(l);
    return Ok();
  }));
  EXPECT_EQ(out, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(DiskSortTest, OrderIsBytewise) {
  DiskSort sort(Context::Background(), dir(), 40);
  const std::vector<std::string> out =
      sortAll(sort, {"b", "ab", "B", "a", "", "Zz", "\xc3\xa9", "a", "~", "\x7f", "a\r", "a b"});
  // Capitals before small letters, a line before every longer line that
  // begins with it, bytes above 0x7f last; equal lines all come back.
  EXPECT_EQ(out, (std::vector<std::string>{"", "B", "Zz", "a", "a", "a\r", "a b", "ab", "b", "~", "\x7f", "\xc3\xa9"}));
}

TEST_F(DiskSortTest, SameLineThreeTimes) {
  DiskSort sort(Context::Background(), dir(), 20);
  EXPECT_EQ(sortAll(sort, {"same", "same", "same"}), (std::vector<std::string>{"same", "same", "same"}));
}

TEST_F(DiskSortTest, LineLengthLimit) {
  DiskSort sort(Context::Background(), dir(), 1 << 20);
  const std::string longest(kMaxSortLine, 'y');
  auto over = sort.Add(std::string(kMaxSortLine + 1, 'z'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), Error(kErrCoverageLimit));
  // The refused line left the sort as it was.
  EXPECT_EQ(sortAll(sort, {longest, "x", longest}), (std::vector<std::string>{"x", longest, longest}));
}

TEST_F(DiskSortTest, CancelledContextStopsAddBeforeBuffering) {
  Context ctx = Context::Background().WithCancel();
  DiskSort sort(ctx, dir(), 100);
  ASSERT_TRUE(sort.Add("kept"));
  ctx.Cancel();
  auto s = sort.Add("lost");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), Error(kErrCanceled));
}

// More lines than the budget holds come back in the order of an in-memory
// sort: random lines over a small alphabet (many equal lines and shared
// prefixes), empty lines and lines at the length limit, under budgets that
// force from a few to many spills.
TEST_F(DiskSortTest, MatchesInMemorySortOnRandomInput) {
  const std::string longest_a(kMaxSortLine, 'a'), longest_b = std::string(kMaxSortLine - 1, 'a') + "b";
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::vector<std::string> lines;
    const int n = 1 + static_cast<int>(rng() % 600);
    for (int i = 0; i < n; ++i) {
      const uint32_t pick = rng() % 100;
      if (pick < 5) {
        lines.emplace_back();
      } else if (pick < 6 && seed % 8 == 0) {
        lines.push_back(rng() % 2 ? longest_a : longest_b);
      } else {
        std::string l(rng() % 12, '\0');
        for (auto& ch : l) ch = "ab\r\x80 Z"[rng() % 6];
        lines.push_back(std::move(l));
      }
    }
    ASSERT_TRUE(files::RemoveTree(Path("runs")));
    MakeDir("runs");
    auto fd = files::OpenPrivateDir(Path("runs"));
    ASSERT_TRUE(fd);
    dir_ = std::move(*fd);
    DiskSort sort(Context::Background(), dir(), 1 + rng() % 400);
    std::vector<std::string> want = lines;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(sortAll(sort, lines), want);
    // Only the final run is left.
    EXPECT_LE(Names("runs").size(), 1u);
  }
}

// An interrupt that lands in a merge leaves no partial run; the work folder
// goes with everything in it.
TEST_F(DiskSortTest, InterruptedMergeLeavesNoRunFile) {
  Context ctx = Context::Background().WithCancel();
  {
    auto work = files::WorkFolder::Create(root_, "risk-");
    ASSERT_TRUE(work) << work.error().text();
    DiskSort sort(ctx, work->fd(), 10);
    ASSERT_TRUE(sort.Add("first"));
    ASSERT_TRUE(sort.Add("second"));  // spills "first" into slot 0
    ctx.Cancel();
    // Each spills "second" and merges it with slot 0: cancelled there.
    auto s = sort.Each([](std::string_view) -> Status { return Ok(); });
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), Error(kErrCanceled));
    // The two complete runs are left for the owner; the merge output is gone.
    EXPECT_THAT(Names(work->name()), ElementsAre("run-1", "run-2"));
  }
  EXPECT_THAT(Names(), ElementsAre("runs"));
}

// A write that fails (the file-size limit stands in for a full disk) is
// returned and its partial run removed.
TEST_F(DiskSortTest, FailedWriteLeavesNoRunFile) {
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto previous = ::signal(SIGXFSZ, SIG_IGN);
  {
    auto work = files::WorkFolder::Create(root_, "risk-");
    ASSERT_TRUE(work);
    DiskSort sort(Context::Background(), work->fd(), 200000);
    struct rlimit small = old;
    small.rlim_cur = 100000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    Status s = Ok();
    for (int i = 0; i < 4000 && s; ++i) s = sort.Add(std::string(100, static_cast<char>('a' + i % 26)));
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(kErrSystem)) << s.error().text();
    EXPECT_THAT(Names(work->name()), IsEmpty());
  }
  ::signal(SIGXFSZ, previous);
  EXPECT_THAT(Names(), ElementsAre("runs"));
}

TEST_F(DiskSortTest, WalkStopsAtTheFunctionsError) {
  static constexpr ErrorCode kStop{"test: stop"};
  DiskSort sort(Context::Background(), dir(), 100);
  for (const char* l : {"c", "a", "b"}) ASSERT_TRUE(sort.Add(l));
  std::vector<std::string> seen;
  auto s = sort.Each([&](std::string_view l) -> Status {
    seen.emplace_back(l);
    return seen.size() == 2 ? Status(Fail(kStop)) : Ok();
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), Error(kStop));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

// The ladder under another order: lines "key|payload" sorted by key, with a
// tie going to the newer run.
TEST_F(DiskSortTest, LadderTakesTheCallersOrder) {
  RunOrder order;
  order.Key = [](std::string_view line, std::string* key) -> Status {
    const size_t bar = line.find('|');
    if (bar == std::string_view::npos) return Fail(Error::Text("test: no key"));
    key->assign(line.substr(0, bar));
    return Ok();
  };
  order.NewerFirstOnTies = true;
  RunLadder ladder(Context::Background(), dir(), order);
  auto spill = [&](std::vector<std::string> lines) {
    return ladder.Spill([&](RunWriter& w) -> Status {
      for (const auto& l : lines) VEMRA_TRY(w.Line(l));
      return Ok();
    });
  };
  ASSERT_TRUE(spill({"1|old", "3|old"}));
  ASSERT_TRUE(spill({"1|new", "2|new"}));
  auto last = ladder.Finish();
  ASSERT_TRUE(last);
  auto run = ladder.OpenRun(*last);
  ASSERT_TRUE(run);
  std::vector<std::string> merged;
  std::string_view line;
  while (run->lines.Next(&line).value_or(false)) merged.emplace_back(line);
  EXPECT_EQ(merged, (std::vector<std::string>{"1|new", "1|old", "2|new", "3|old"}));
  EXPECT_EQ(ladder.spills(), 2);
  // A line the order cannot read fails the merge, which leaves no output.
  ASSERT_TRUE(spill({"broken"}));
  auto bad = spill({"4|x"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "test: no key");
  EXPECT_EQ(Names("runs").count("run-" + std::to_string(6)), 0u);
}

}  // namespace
}  // namespace vemra::deid
