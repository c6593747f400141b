/*
 * Tests the sample size, the queue draw and the verdict import through their public functions, and
 * the inverse error function and budget reader directly. The queue tests write item files to the
 * fixture's folder, draw from them and compare the returned items, the error and the bytes that
 * reached the writer, which must be none after a refusal. The import tests work on strings alone:
 * one helper builds queue lines and another the verdicts, with ids that match. The larger tests
 * loop over tables of cases, where `why` labels the row that failed.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "platform/tidewell/check/internal.h"
#include "platform/tidewell/sampletest/fixture_test.h"

namespace vemra::check {
namespace {

using Rec = std::map<std::string, std::string>;
using sampletest::Item;
using sampletest::SplitFile;
// NaN makes every ordered comparison false. The range checks are written as !(inside the range),
// so NaN is refused; a test for "outside the range" would let it pass.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Both default-like kinds, "count" and "estimate_count", skip the check of an item's own answer,
// so such an item passes whatever its texts say. With any other kind the answer is searched for in
// the queue line, and callers that need a draw to succeed set a fitting one.
Item numeric(std::string id, std::string kind = "estimate_count") {
  Item i;
  i.ID = std::move(id);
  i.Kind = std::move(kind);
  i.Prompt = "How many records?";
  i.Field = "city";
  i.Scoring = "within_10pct";
  i.Population = 10;
  i.Answer = "25";
  return i;
}

// A fill-in item that passes its own checks: its first record masks the
// field, nothing else shows the answer.
Item fill(std::string id, Rec shown, std::string answer, std::string prompt = "Fill in the masked city.") {
  Item i;
  i.ID = std::move(id);
  i.Kind = "fill_in";
  i.Prompt = std::move(prompt);
  // `shown` is a copy, so the caller's record stays as it was. A city already in it is overwritten
  // here; a case that wants the true value on show has to set it after this call.
  shown["city"] = "<MASKED>";
  i.Context = {shown};
  i.Field = "city";
  i.Scoring = "exact_normalized";
  i.Answer = std::move(answer);
  return i;
}

// The last item gets a line feed too, so the size of the result is also the byte offset at which a
// following line would start. SplitsAndStrata computes its expected offset that way.
std::string lines(const std::vector<Item>& items) {
  std::string out;
  for (const Item& i : items) out += json::Write(i) + "\n";
  return out;
}

// Keeps the bytes of a draw beside its result, so that a test can compare the returned items with
// what was written and see that a refusal wrote nothing.
class Queue : public sampletest::testing::FolderFixture {
 protected:
  std::string Items(const std::string& name, const std::vector<Item>& items) {
    Write(name, lines(items));
    return Path(name);
  }
  // The queue of one "sample" split; `written` holds what reached the writer.
  Result<std::vector<ReviewItem>> Draw(const std::string& path, int64_t seed = 1, double confidence = 0.95,
                                       double margin = 0.05) {
    // Without this, output left by an earlier case could hide that a refused draw wrote nothing,
    // or be taken for the output of this one.
    written_.clear();
    std::vector<SplitFile> splits = {{"sample", path}};
    return WriteQueue(Context::Background(), splits, seed, StringWriter(&written_), confidence, margin);
  }
  // Counts the queued items under "split/kind", for example "sample/count", which makes the quotas
  // comparable as one map.
  std::map<std::string, int64_t> Strata(const std::vector<ReviewItem>& queued) {
    std::map<std::string, int64_t> out;
    for (const ReviewItem& r : queued) ++out[r.split + "/" + r.task.Kind];
    return out;
  }
  // Draw() clears it at its start. A test that calls WriteQueue itself has to clear it before
  // checking what was written.
  std::string written_;
};

// ---------------------------------------------------------------------------
// Sample size
// ---------------------------------------------------------------------------

TEST(SampleSize, AnchorsAndRefusals) {
  // Each size is ceil(z * z / (4 * margin * margin)), z being the two-sided normal quantile. For
  // 0.95 and 0.05, z is about 1.96, so 3.8415 / 0.01 = 384.15 gives 385. With margin 1e-200 the
  // divisor becomes 0 and the quotient infinity, which must be refused before it is converted to
  // an integer.
  struct Case {
    double confidence, margin;
    int64_t want;  // 0: refused
    const ErrorCode* error;
    const char* why;
  } cases[] = {
      {0.95, 0.05, 385, nullptr, "the defaults: 384.15 rounded up"},
      {0.9, 0.1, 68, nullptr, "67.64 rounded up"},
      {0.99, 0.01, 0, &kErrCapacity, "16,588 is above the queue capacity"},
      {0.5, 0.99, 1, nullptr, "a fraction of an item rounds up to 1"},
      {1e-300, 0.5, 1, nullptr, "z squared underflows to 0: at least 1"},
      {0.999999, 0.5, 24, nullptr, "far in the tail: 23.95 rounded up"},
      {0.95, 1e-200, 0, &kErrCapacity, "margin squared underflows: an infinite size"},
      {1, 0.05, 0, &kErrConfidence, "confidence 1"},
      {0, 0.05, 0, &kErrConfidence, "confidence 0"},
      {0.95, 0, 0, &kErrConfidence, "margin 0"},
      {0.95, 1, 0, &kErrConfidence, "margin 1"},
      {-0.5, 0.05, 0, &kErrConfidence, "negative"},
      {kNaN, 0.05, 0, &kErrConfidence, "NaN confidence"},
      {0.95, kNaN, 0, &kErrConfidence, "NaN margin"},
  };
  for (const Case& c : cases) {
    auto got = SampleSize(c.confidence, c.margin);
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << c.why << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.why;
    } else {
      ASSERT_FALSE(got) << c.why;
      EXPECT_TRUE(got.error().Is(*c.error)) << c.why << ": " << got.error().text();
    }
  }
}

TEST(SampleSize, InverseErrorFunction) {
  EXPECT_DOUBLE_EQ(detail::erfinv(0.5), 0.47693627620446987);
  // SampleSize gets its z from this product: a normal variable lies within z standard deviations
  // with probability erf(z / sqrt(2)), so z is sqrt(2) times the inverse at the confidence.
  EXPECT_DOUBLE_EQ(std::sqrt(2.0) * detail::erfinv(0.95), 1.959963984540054);
  EXPECT_EQ(detail::erfinv(0), 0);
  EXPECT_EQ(detail::erfinv(1), std::numeric_limits<double>::infinity());
  EXPECT_EQ(detail::erfinv(-1), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(detail::erfinv(1.5)));
  EXPECT_TRUE(std::isnan(detail::erfinv(kNaN)));
  // Against erf over the whole range, the tail near 1 included.
  for (double y : {-0.999999999, -0.7, -1e-9, 1e-12, 0.1, 0.4999, 0.5, 0.9, 0.99, 0.9999999, 1 - 1e-15}) {
    double x = detail::erfinv(y);
    // Close to 1, erf has too few digits left to judge x. At 1 - 1e-15 only nine steps of a double
    // remain up to 1, whereas erfc still has its full relative precision, so the ratio of the two
    // tails is compared. Negative values take the other branch, even those near -1.
    if (y > 0.5) {
      EXPECT_NEAR(std::erfc(x) / (1 - y), 1, 1e-9) << y;
    } else {
      EXPECT_NEAR(std::erf(x), y, 4e-16 + std::fabs(y) * 1e-15) << y;
    }
  }
}

// ---------------------------------------------------------------------------
// Drawing the queue
// ---------------------------------------------------------------------------

TEST_F(Queue, QuotasPerStratum) {
  // A quota is ceil(count * 385 / total), at least 1 and at most the stratum. 9,997 of 10,000 give
  // 384.9, so 385, and 3 give 0.12, so 1: rounding up may put more than 385 items in the queue.
  // For 40 of 100 the formula asks for 154 and the stratum caps it at 40.
  struct Case {
    int64_t first, second;  // items of kinds "count" and "estimate_count"
    std::map<std::string, int64_t> want;
    const char* why;
  } cases[] = {
      {400, 600, {{"sample/count", 154}, {"sample/estimate_count", 231}}, "385 planned over 1,000: 154 + 231"},
      {9997, 3, {{"sample/count", 385}, {"sample/estimate_count", 1}}, "a stratum of 3 in 10,000 keeps 1"},
      {40, 60, {{"sample/count", 40}, {"sample/estimate_count", 60}}, "strata under their quota keep every item"},
      {1, 0, {{"sample/count", 1}}, "a single item"},
  };
  for (const Case& c : cases) {
    std::vector<Item> items;
    for (int64_t i = 0; i < c.first + c.second; ++i) {
      items.push_back(numeric(Format("t%05lld", static_cast<long long>(i + 1)), i < c.first ? "count" : "estimate_count"));
    }
    // Mixes the two kinds through the file, with a fixed generator. Quotas follow from the counts
    // of the first pass alone, so the order of the items must not change them.
    std::shuffle(items.begin(), items.end(), std::mt19937(3));
    auto got = Draw(Items("items.jsonl", items));
    ASSERT_TRUE(got) << c.why << ": " << got.error().text();
    EXPECT_EQ(Strata(*got), c.want) << c.why;
    // JSON escapes a line feed inside a string, so the raw ones in the output are line ends and
    // their number is the number of queue lines.
    size_t lines = static_cast<size_t>(std::count(written_.begin(), written_.end(), '\n'));
    EXPECT_EQ(lines, got->size()) << c.why;
  }
}

TEST_F(Queue, SameSeedSameQueue) {
  std::vector<Item> items;
  // Every third item is a "count", which makes strata of 1,000 and 2,000. Both are well above
  // their quotas, so the draw really has to choose and the seed matters.
  for (int i = 0; i < 3000; ++i) items.push_back(numeric(Format("t%04d", i + 1), i % 3 ? "estimate_count" : "count"));
  std::string path = Items("items.jsonl", items);
  auto a = Draw(path, 42);
  // Saved now because the next draw clears and refills `written_`.
  std::string first = written_;
  auto b = Draw(path, 42);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(written_, first) << "byte for byte";
  EXPECT_EQ(*a, *b);
  // The seed is converted to an unsigned 64-bit state, so a negative one is as valid as any other
  // and differs from its positive twin.
  auto c = Draw(path, -42);
  ASSERT_TRUE(c);
  EXPECT_NE(written_, first) << "another seed draws other items";
  EXPECT_EQ(Strata(*c), Strata(*a)) << "with the same number per stratum";
  // Each stratum is rounded up by itself: 1,000 * 385 / 3,000 = 128.3 gives 129 and 2,000 * 385 /
  // 3,000 = 256.7 gives 257. The queue therefore holds 386 items, one more than the planned 385.
  EXPECT_EQ(Strata(*a), (std::map<std::string, int64_t>{{"sample/count", 129}, {"sample/estimate_count", 257}}));
  // The queue lines withhold the answers and are the returned items.
  sampletest::Task t = (*a)[0].task;
  EXPECT_EQ(written_.find("\"answer\""), std::string::npos);
  // The output now belongs to the draw with seed -42, the last one made, so its first line is
  // compared with `c` and not with `a`.
  EXPECT_EQ(written_.substr(0, written_.find('\n')), json::Write((*c)[0]));
  EXPECT_EQ(t.Kind, "count") << "strata in byte order";
}

TEST_F(Queue, SplitsAndStrata) {
  std::string path = Items("items.jsonl", {numeric("t1"), numeric("t2", "count")});
  std::string other = Items("other.jsonl", {numeric("t1")});
  Write("empty.jsonl", "");
  std::vector<Item> many;
  // Every item has a kind of its own and so opens a stratum. The first 1,024 fit the limit and the
  // last one breaks it in the first pass, before any answer is checked.
  for (int i = 0; i < 1025; ++i) many.push_back(numeric(Format("t%d", i), Format("kind%04d", i)));
  std::string wide = Items("wide.jsonl", many);
  // The first line has 26 bytes and a line feed, so the second, which lacks a kind, starts at byte
  // 27. The expected error text relies on that number.
  Write("nokind.jsonl", "{\"id\":\"t1\",\"kind\":\"count\"}\n{\"id\":\"t2\"}\n");
  // Repeated ids are noticed among the sampled items. With two items and 385 planned both are
  // kept, so the repetition is certain to be met.
  Write("dup.jsonl", lines({numeric("t1"), numeric("t1")}));

  struct Case {
    std::vector<SplitFile> splits;
    const ErrorCode* error;  // nullptr: drawn
    std::string text;        // whole error text when not empty
    const char* why;
  } cases[] = {
      {{{"a", path}, {"b", other}}, nullptr, "", "two splits, the same id in each"},
      {{{"", path}}, &kErrSplit, "check: invalid or duplicate split", "empty split name"},
      {{{"a", path}, {"a", other}}, &kErrSplit, "", "repeated split name"},
      {{{"a", Path("empty.jsonl")}}, &kErrEmptyPopulation, "check: empty review population", "no items"},
      {{{"a", wide}}, &kErrStrata, "", "a 1,025th stratum"},
      {{{"a", Path("nokind.jsonl")}}, &sampletest::kErrItemShape, Path("nokind.jsonl") + " at byte 27: item requires id and kind",
       "an item without kind, at its line's offset"},
      {{{"a", Path("dup.jsonl")}}, &kErrDuplicateSample, "check: duplicate sampled item id", "one id twice"},
      {{{"a", Path("missing.jsonl")}}, &kErrNotExist, "", "a missing file"},
  };
  for (const Case& c : cases) {
    written_.clear();
    auto got = WriteQueue(Context::Background(), c.splits, 1, StringWriter(&written_), 0.95, 0.05);
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << c.why << ": " << got.error().text();
      // The two files hold three items in three strata, a/count, a/estimate_count and
      // b/estimate_count, and each keeps its one item. The id t1 occurs in both splits without a
      // clash because an identity is the split and the id together.
      EXPECT_EQ(got->size(), 3u) << c.why;
      continue;
    }
    ASSERT_FALSE(got) << c.why;
    EXPECT_TRUE(got.error().Is(*c.error)) << c.why << ": " << got.error().text();
    if (!c.text.empty()) {
      EXPECT_EQ(got.error().text(), c.text) << c.why;
    }
    EXPECT_EQ(written_, "") << c.why << ": nothing written";
  }
  // The strata error comes behind the file and the line that opened it.
  auto got = WriteQueue(Context::Background(), std::vector<SplitFile>{{"a", wide}}, 1, StringWriter(&written_), 0.95,
                        0.05);
  ASSERT_FALSE(got);
  // The 1,024 lines before the offending one make up its offset, so their encoded size is the
  // number the error must name.
  size_t offset = lines(std::vector<Item>(many.begin(), many.begin() + 1024)).size();
  EXPECT_EQ(got.error().text(), Format("%s at byte %zu: check: too many review strata", wide.c_str(), offset));

  // The same file draws well in the first case of the table, so the cancelled context is the one
  // reason left for a refusal.
  Context cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  got = WriteQueue(cancelled, std::vector<SplitFile>{{"a", path}}, 1, StringWriter(&written_), 0.95, 0.05);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kErrCanceled));
}

// Whether this process holds `path` open.
bool readerOpen(const std::string& path) {
  // Looks at the descriptors of the whole process, so a file opened by another thread is found. A
  // link that vanishes before it is read gives an empty path and no match. The link text is the
  // resolved absolute path, and `path` has to be in that form to match.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    if (std::filesystem::read_symlink(e.path(), ec) == path) return true;
  }
  return false;
}

// The items file changes between the two passes. Each pass reads a long
// second split after it, and the file is replaced while the first pass reads
// that one: the first pass has counted the old text, the second reads the new.
TEST_F(Queue, PopulationChangedBetweenPasses) {
  // The first pass counted two items of one stratum. A third item or one of a new stratum is
  // refused inside the line callback, so its error carries path and offset. A missing item shows
  // only after the second pass, when one was seen of two counted, and then there is no line to
  // name.
  struct Case {
    std::vector<Item> second;
    bool wrapped;  // met while reading (behind the path) or after it
    const char* why;
  } cases[] = {
      {{numeric("t1"), numeric("t2"), numeric("t3")}, true, "one item more"},
      {{numeric("t1")}, false, "one item fewer"},
      {{numeric("t1"), numeric("t2", "count")}, true, "an item of an unknown stratum"},
  };
  std::vector<Item> long_split;
  // The length buys time: the first pass must still be reading this file when the other one is
  // replaced, or the second pass could already have opened the old text.
  for (int i = 0; i < 200000; ++i) long_split.push_back(numeric(Format("l%d", i), "count"));
  const std::string tail = Items("long.jsonl", long_split);
  for (const Case& c : cases) {
    const std::string path = Items("items.jsonl", {numeric("t1"), numeric("t2")});
    // Once the long file is open, the first pass is done with the items file. The wait ends after
    // 60,000 rounds of at least one millisecond in any case, so a draw that fails early cannot
    // leave join() hanging.
    std::thread replacer([&] {
      for (int i = 0; i < 60000 && !readerOpen(tail); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // The new text is written under another name and then renamed over the old file. A rename
      // within one folder is atomic, so a reader meets the old file or the new one, not a
      // half-written one.
      const std::string next = Items("items.next", c.second);
      (void)::rename(next.c_str(), path.c_str());
    });
    written_.clear();
    auto got = WriteQueue(Context::Background(), std::vector<SplitFile>{{"sample", path}, {"tail", tail}}, 1,
                          StringWriter(&written_), 0.95, 0.05);
    // Must come before the first ASSERT: a failed one returns from the test, and destroying a
    // thread that is still joinable ends the process. The thread also uses `path` and `c` by
    // reference.
    replacer.join();
    ASSERT_FALSE(got) << c.why;
    EXPECT_TRUE(got.error().Is(kErrPopulationChanged)) << c.why << ": " << got.error().text();
    // Compared as an equality, so both directions are tested: a refusal met while reading must
    // start with the path, and one found after the pass must not.
    EXPECT_EQ(got.error().text().starts_with(path + " at byte "), c.wrapped) << c.why << ": " << got.error().text();
    EXPECT_EQ(written_, "");
  }
}

TEST_F(Queue, LeakRefusals) {
  // The email has the form of a placeholder: lower-case letters, an underscore and hex digits in
  // brackets. As a context cell it does not count as a text beside a placeholder, since contexts
  // are left out of those texts.
  const Rec bob = {{"email", "[email_0a1b]"}, {"name", "Bob Stone"}, {"zip", "10001"}};
  Item masked_shown = fill("t2", bob, "Springfield");
  masked_shown.Context[0]["city"] = "Springfield";
  Item other_kind = numeric("t2", "lookup");
  // The quotes are escaped in the JSON line, so the raw answer does not stand there. The leak is
  // found only if the search uses the answer in its encoded form.
  other_kind.Answer = "a<b \"q\"";
  other_kind.Prompt = "Which of a<b \"q\" or c?";
  Item other_clean = numeric("t2", "lookup");
  other_clean.Answer = "Quartz";
  Item other_empty = numeric("t2", "lookup");
  other_empty.Answer = "";
  Item count_empty = numeric("t2");
  count_empty.Answer = "";
  Item no_context = fill("t2", bob, "Springfield");
  no_context.Context.clear();
  // `full` is Bob's complete record. `near` still shares email and name with it, so the lookup by
  // cell finds it and one differing cell does not clear it. `far` shares the email alone; the two
  // shortest lists, for name and zip, do not contain it, and it passes.
  Rec full = bob;
  full["city"] = "Springfield";
  Rec near = full;
  near["zip"] = "10002";  // one other cell differs: still the same person
  Rec far = near;
  far["name"] = "Rob Stone";  // two differ: someone else
  Item revealer = numeric("t3");
  revealer.Context = {near};
  Item stranger = numeric("t3");
  stranger.Context = {far};
  // Puts the answer on show as a cell of an unrelated record. From then on the city in a plain
  // text tells nothing new, and a text is refused only if it also holds a placeholder that could
  // be tied to the city.
  Item shown_city = numeric("t3");
  shown_city.Context = {{{"city", "Springfield"}, {"name", "Ann Lee"}}};
  Item placeholder_prompt = numeric("t4");
  placeholder_prompt.Prompt = "[email_0a1b] lives in Springfield";
  Item plain_prompt = numeric("t4");
  plain_prompt.Prompt = "Someone lives in Springfield";

  struct Case {
    std::vector<Item> items;
    const ErrorCode* error;  // nullptr: drawn
    std::string text;
    const char* why;
  } cases[] = {
      {{fill("t1", bob, "Springfield"), other_clean}, nullptr, "", "nothing gives an answer away"},
      {{fill("t1", bob, "")}, &kErrItemLeak, "check: hidden answer leaks in review item t1", "empty fill-in answer"},
      {{fill("t1", bob, "  \t")}, &kErrItemLeak, "", "a fill-in answer of white space only"},
      {{no_context}, &kErrItemLeak, "check: hidden answer leaks in review item t2", "fill-in without context"},
      {{masked_shown}, &kErrItemLeak, "", "its own record shows the value instead of the mask"},
      {{fill("t1", bob, "Stone")}, &kErrItemLeak, "", "the answer is a word of another cell of its record"},
      {{fill("t1", bob, "Springfield", "Is it SPRINGFIELD?")}, &kErrItemLeak, "", "the prompt names the answer"},
      {{fill("t1", bob, "fill")}, &kErrItemLeak, "", "the answer is a word of its own prompt"},
      {{fill("t1", bob, "exact_normalized")}, &kErrItemLeak, "", "the answer is its own scoring text"},
      {{other_kind}, &kErrItemLeak, "check: hidden answer leaks in review item t2",
       "an answer with a quote and < found in its escaped form"},
      {{other_empty}, &kErrItemLeak, "", "another kind with an empty answer"},
      {{count_empty}, nullptr, "", "counts are never checked"},
      {{fill("t1", bob, "Springfield"), revealer}, &kErrCrossLeak, "check: hidden answer leaks across review items",
       "another item shows the same person with the city"},
      {{fill("t1", bob, "Springfield"), stranger}, nullptr, "", "a record two cells away is someone else"},
      {{fill("t1", bob, "Springfield"), plain_prompt}, &kErrCrossLeak, "", "another item's prompt names the answer"},
      {{fill("t1", bob, "Springfield"), shown_city, plain_prompt}, nullptr, "",
       "a value the queue shows anyway may stand in a plain text"},
      {{fill("t1", bob, "Springfield"), shown_city, placeholder_prompt}, &kErrCrossLeak, "",
       "but not in a text beside a placeholder"},
      {{other_clean, [] {
          // A count item is exempt from the check of its own answer, but its line is still part of
          // the queue that is searched for the answers of other kinds. That search compares bytes,
          // so "Quartz" stands here with the same capital.
          Item i = numeric("t5");
          i.Prompt = "Quartz or granite?";
          return i;
        }()},
       &kErrCrossLeak, "", "another kind's answer in another item's line"},
  };
  for (const Case& c : cases) {
    // The lists are far shorter than the 385 items planned, so every item is kept and the random
    // draw cannot drop the one that leaks.
    auto got = Draw(Items("items.jsonl", c.items));
    if (c.error == nullptr) {
      EXPECT_TRUE(got) << c.why << ": " << got.error().text();
      continue;
    }
    ASSERT_FALSE(got) << c.why;
    EXPECT_TRUE(got.error().Is(*c.error)) << c.why << ": " << got.error().text();
    if (!c.text.empty()) {
      EXPECT_EQ(got.error().text(), c.text) << c.why;
    }
    EXPECT_EQ(written_, "") << c.why << ": a refused queue writes nothing";
  }
}

// The byte budgets at their edges: the kept items (answers included) and
// the written queue (each line wraps its task and ends in a line feed).
TEST_F(Queue, ByteBudgets) {
  // Five count items whose encodings add up to `kept`, each under the
  // line limit.
  auto items = [](size_t kept) {
    std::vector<Item> out;
    for (int i = 0; i < 5; ++i) {
      out.push_back(numeric(Format("t%d", i)));
      out.back().Prompt.clear();
    }
    // The size of an item with an empty prompt. The ids t0 to t4 are equally long, so one
    // measurement serves all five, and each 'p' added later is one byte more because it needs no
    // escape.
    size_t base = json::Write(out[0]).size();
    size_t each = kept / 5 - base;
    // The first item takes the remainder of the division. For 33,554,433 bytes each item gets
    // 6,710,886 and the first one 3 more; without them the sum would miss the edge that the case
    // is about.
    for (int i = 0; i < 5; ++i) out[i].Prompt = std::string(each + (i == 0 ? kept % 5 : 0), 'p');
    size_t sum = 0;
    for (const Item& i : out) sum += json::Write(i).size();
    EXPECT_EQ(sum, kept);
    return out;
  };
  // A small probe is enough to measure the growth, because a longer prompt adds the same number of
  // bytes to the item and to its queue line.
  std::vector<Item> probe = items(5000);
  size_t kept = 0, queue = 0;
  for (const Item& i : probe) {
    kept += json::Write(i).size();
    // A queue line gains the wrapper with the split and a line feed, and loses the answer.
    queue += json::Write(ReviewItem{"sample", sampletest::Task{i.ID, i.Kind, i.Prompt, i.Context, i.Field, i.Scoring, i.Population}}).size() + 1;
  }
  const size_t growth = queue - kept;  // what the queue adds to the kept bytes

  // The kept bytes are checked while the items are drawn, before the queue is built, so one byte
  // over gives the reservoir error although the queue would be too large as well. Exactly at the
  // budget the draw passes, and the growth then pushes the queue over its own limit.
  struct Case {
    size_t kept;
    const ErrorCode* error;
    const char* why;
  } cases[] = {
      {kReservoirBudget + 1, &kErrReservoirBudget, "kept items one byte over"},
      {kReservoirBudget, &kErrQueueBudget, "kept items at the budget, the queue over it"},
      {kQueueBudget - growth, nullptr, "the queue exactly at its budget"},
      {kQueueBudget - growth + 1, &kErrQueueBudget, "the queue one byte over"},
  };
  for (const Case& c : cases) {
    std::string path = Items("big.jsonl", items(c.kept));
    auto got = Draw(path);
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << c.why << ": " << got.error().text();
      EXPECT_EQ(written_.size(), kQueueBudget) << c.why;
      continue;
    }
    ASSERT_FALSE(got) << c.why;
    EXPECT_TRUE(got.error().Is(*c.error)) << c.why << ": " << got.error().text();
    EXPECT_EQ(written_, "") << c.why;
  }
}

TEST_F(Queue, OverlongLine) {
  Item big = numeric("t1");
  // The prompt alone is as long as a whole line may be, so the keys around it are what takes the
  // line over the limit.
  big.Prompt = std::string(sampletest::kMaxItemLine, 'x');
  auto got = Draw(Items("items.jsonl", {big}));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kErrLineTooLong));
  EXPECT_EQ(got.error().text(), kErrLineTooLong.text) << "not behind the path";
}

// ---------------------------------------------------------------------------
// Importing verdicts
// ---------------------------------------------------------------------------

std::string queueOf(int n) {
  // Ids start at t1, as they do in verdicts(), so queueOf(n) is answered completely by any
  // verdicts(a, r) with a + r = n.
  std::string out;
  for (int i = 1; i <= n; ++i) {
    out += json::Write(ReviewItem{"sample", {Format("t%d", i), "count", "How many?", {}, "city", "within_10pct", 3}});
    out += "\n";
  }
  return out;
}

// The accepted ids come first: verdicts(1, 1) accepts t1 and rejects t2. Every call starts again
// at t1, so joining two results repeats ids, which is how the case of a repeated verdict is made.
std::string verdicts(int accepted, int rejected) {
  std::string out;
  for (int i = 1; i <= accepted + rejected; ++i) {
    out += Format("{\"split\":\"sample\",\"id\":\"t%d\",\"verdict\":\"%s\"}\n", i, i <= accepted ? "accept" : "reject");
  }
  return out;
}

TEST(Import, Verdicts) {
  const std::string q2 = queueOf(2);
  // Rates are compared exactly. 9.0 / 10 rounds to the same double as the literal 0.9, so it
  // reaches a threshold of 0.9. The queue is read to its end before the first verdict, so the
  // verdicts given with a faulty queue play no part. The largest queue has 10,000 + 1,024 items,
  // since rounding up can add one for each stratum.
  struct Case {
    std::string queue, verdicts;
    double threshold;
    const ErrorCode* error;  // nullptr: passed
    ReviewReport want;       // when passed or blocked
    const char* why;
  } cases[] = {
      {queueOf(10), verdicts(9, 1), 0.9, nullptr, {9, 1, 0.9, 0.1, true}, "9 of 10 reach 0.9"},
      {queueOf(10), verdicts(8, 2), 0.9, &kErrReviewBlocksDelivery, {8, 2, 0.8, 0.2, false}, "8 of 10 do not"},
      {q2, verdicts(0, 2), 0, nullptr, {0, 2, 0, 1, true}, "threshold 0 always passes"},
      {q2, verdicts(2, 0), 1, nullptr, {2, 0, 1, 0, true}, "threshold 1 with every item accepted"},
      {q2, verdicts(1, 1), 1, &kErrReviewBlocksDelivery, {1, 1, 0.5, 0.5, false}, "threshold 1 with one rejected"},
      {q2,
       "{\"SPLIT\":\"sample\",\"Id\":\"t2\",\"VERDICT\":\"accept\"}{\"split\":\"sample\",\"id\":\"t1\",\"verdict\":"
       "\"accept\"}",
       0.9, nullptr, {2, 0, 1, 0, true}, "keys in any case, values run together, any order"},
      {"\n  " + json::Write(ReviewItem{"sample", {"t1", "count", "", {}, "", "", 0}}, {.indent = true}) + "\n\n",
       "{\"split\":\"sample\",\n \"id\":\"t1\",\"verdict\":\"accept\"}", 0.5, nullptr, {1, 0, 1, 0, true},
       "values across several lines"},
      {q2, "{\"split\":\"sample\",\"id\":\"t1\",\"verdict\":\"Accept\"}", 0.9, &kErrVerdictText, {}, "Accept"},
      {q2, "{\"split\":\"sample\",\"id\":\"t1\",\"verdict\":\"ACCEPT\"}", 0.9, &kErrVerdictText, {}, "ACCEPT"},
      {q2, "{\"split\":\"sample\",\"id\":\"t1\",\"verdict\":\"\"}", 0.9, &kErrVerdictText, {}, "no verdict text"},
      {q2, verdicts(1, 0) + verdicts(1, 0), 0.9, &kErrUnknownVerdict, {}, "a verdict repeated"},
      {q2, "{\"split\":\"sample\",\"id\":\"t3\",\"verdict\":\"accept\"}", 0.9, &kErrUnknownVerdict, {},
       "a verdict for an item not queued"},
      {q2, "{\"split\":\"holdout\",\"id\":\"t1\",\"verdict\":\"accept\"}", 0.9, &kErrUnknownVerdict, {},
       "the same id in another split"},
      {q2, verdicts(1, 0), 0.9, &kErrIncomplete, {}, "one item left out"},
      {q2, "", 0.9, &kErrIncomplete, {}, "no verdicts at all"},
      {q2, "{\"split\":\"sample\",\"id\":\"t1\",\"verdict\":\"accept\",\"note\":\"ok\"}", 0.9, &json::kErrUnknownField,
       {}, "an undeclared verdict key"},
      {"{\"split\":\"sample\",\"task\":{\"id\":\"t1\",\"kind\":\"count\",\"answer\":\"25\"}}", verdicts(1, 0), 0.9,
       &json::kErrUnknownField, {}, "an answer key inside a queued task"},
      {"{\"split\":\"sample\",\"task\":{\"id\":\"t1\"},\"answer\":\"25\"}", verdicts(1, 0), 0.9,
       &json::kErrUnknownField, {}, "an answer key beside the task"},
      {"{\"split\":\"\",\"task\":{\"id\":\"t1\"}}", verdicts(1, 0), 0.9, &kErrQueueIdentity, {}, "no split"},
      {"{\"split\":\"sample\",\"task\":{\"id\":\"\"}}", verdicts(1, 0), 0.9, &kErrQueueIdentity, {}, "no id"},
      {"{\"split\":\"sample\",\"task\":{\"id\":\"t1\"}}{\"split\":\"sample\",\"task\":{\"id\":\"t1\"}}",
       verdicts(1, 0), 0.9, &kErrQueueIdentity, {}, "an item queued twice"},
      {" \n\t", verdicts(1, 0), 0.9, &kErrEmptyQueue, {}, "white space only"},
      {q2 + "{", verdicts(2, 0), 0.9, &json::kErrSyntax, {}, "a queue cut off"},
      {q2, verdicts(2, 0) + "[]", 0.9, &json::kErrKind, {}, "a verdict that is no object"},
      {queueOf(static_cast<int>(kMaxQueueItems)), verdicts(static_cast<int>(kMaxQueueItems), 0), 0.9, nullptr,
       {kMaxQueueItems, 0, 1, 0, true}, "the largest queue"},
      {queueOf(static_cast<int>(kMaxQueueItems) + 1), "", 0.9, &kErrQueueTooLarge, {}, "one item more"},
      {q2, verdicts(2, 0), -0.1, &kErrThreshold, {}, "threshold below 0"},
      {q2, verdicts(2, 0), 1.5, &kErrThreshold, {}, "threshold above 1"},
      {q2, verdicts(2, 0), kNaN, &kErrThreshold, {}, "threshold NaN"},
  };
  for (const Case& c : cases) {
    Imported got = ImportVerdicts(StringReader(c.queue), StringReader(c.verdicts), c.threshold);
    if (c.error == nullptr) {
      EXPECT_TRUE(got.status) << c.why << ": " << got.status.error().text();
      EXPECT_EQ(got.report, c.want) << c.why;
      continue;
    }
    ASSERT_FALSE(got.status) << c.why;
    EXPECT_TRUE(got.status.error().Is(*c.error)) << c.why << ": " << got.status.error().text();
    // A blocked delivery is a finished import, so its whole report is compared. After any other
    // error the counts may be partial, and just the zero rate and the missing pass are checked.
    if (c.error == &kErrReviewBlocksDelivery) {
      EXPECT_EQ(got.report, c.want) << c.why << ": the complete report comes with it";
    } else {
      EXPECT_EQ(got.report.AcceptRate, 0) << c.why;
      EXPECT_FALSE(got.report.Passed) << c.why;
    }
  }
  // Another error keeps the counts reached.
  Imported got = ImportVerdicts(StringReader(queueOf(3)),
                                StringReader(verdicts(1, 1) + "{\"split\":\"sample\",\"id\":\"t3\",\"verdict\":\"x\"}"),
                                0.5);
  // t1 and t2 were counted before the text "x" was refused, so both counts stay at 1 while the
  // rates are never worked out.
  EXPECT_EQ(got.report, (ReviewReport{1, 1, 0, 0, false}));
  EXPECT_EQ(json::Write(ReviewReport{9, 1, 0.9, 0.1, true}),
            "{\"Accepted\":9,\"Rejected\":1,\"AcceptRate\":0.9,\"RejectRate\":0.1,\"Passed\":true}");
}

TEST(Import, InputBudget) {
  const std::string line = queueOf(1), verdict = verdicts(1, 0);
  struct Case {
    bool queue_side;
    size_t extra;  // bytes beyond the budget
    const char* why;
  } cases[] = {
      {true, 0, "a queue of exactly the budget (white space after its item)"},
      {true, 1, "one byte more"},
      {false, 0, "verdicts of exactly the budget"},
      {false, 1, "one byte more"},
  };
  for (const Case& c : cases) {
    std::string q = line, v = verdict;
    std::string& padded = c.queue_side ? q : v;
    // White space between values is skipped, so the padding changes the length and nothing else. A
    // single space beyond the budget is still refused, because the limit counts bytes and not
    // values.
    padded.append(kImportBudget - padded.size() + c.extra, ' ');
    Imported got = ImportVerdicts(StringReader(q), StringReader(v), 0.9);
    if (c.extra == 0) {
      EXPECT_TRUE(got.status) << c.why << ": " << got.status.error().text();
      continue;
    }
    ASSERT_FALSE(got.status) << c.why;
    EXPECT_TRUE(got.status.error().Is(kErrInputBudget)) << c.why << ": " << got.status.error().text();
  }
  // The reader itself: nothing asked, nothing read; the end right at the
  // budget is the end.
  std::string four = "abcd";
  Reader r = detail::budgetReader(StringReader(four), 4);
  uint8_t buf[8];
  // A request for no bytes returns 0 before the source is touched; this 0 does not mean that the
  // input has ended, as the next read shows.
  EXPECT_EQ(*r(std::span<uint8_t>(buf, 0)), 0u);
  // The buffer has room for 8 bytes, so ReadFull goes on after the fourth. The budget is then
  // spent, the reader tries one byte more, finds the end and reports it as a normal end.
  EXPECT_EQ(*ReadFull(r, buf), 4u);
  EXPECT_EQ(*r(buf), 0u);
  // With a budget of 3, "abc" is passed on and the extra read then meets "d". ReadFull must return
  // that error and not the three bytes it already has, or a cut input would look complete.
  Reader over = detail::budgetReader(StringReader(four), 3);
  auto got = ReadFull(over, buf);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "check: review input exceeds byte budget");
}

}  // namespace
}  // namespace vemra::check
