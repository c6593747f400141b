/*
 * Tests the join of tasks with answers and the overlap scan, from the word splitter up to whole
 * scans over files. The join runs on strings in memory, while the scan tests write small files
 * into a temporary folder and collect the matches in the order they are reported. Expected offsets
 * are worked out from the literal texts, so a change to a fixture's wording can move them. Failure
 * cases check the identity of an error and, where the text carries a path and offset, the text
 * too.
 */
#include "platform/tidewell/sampletest/builtitems.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files/tempdir_test.h"
#include "platform/tidewell/sampletest/internal.h"

namespace vemra::sampletest::detail {
namespace {

using ::testing::HasSubstr;

// Puts a line feed after each line, the last one included, so an empty string in the list becomes
// an empty line of the file.
std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// Runs the join on strings. `partial` is filled before the status is looked at, so a failing case
// can still see which items had been written.
Result<std::string> Joined(const std::string& tasks, const std::string& answers, std::string* partial = nullptr,
                           const Context& ctx = Context::Background()) {
  std::string out;
  Status s = WriteBuiltItems(ctx, StringReader(tasks), StringReader(answers), StringWriter(&out));
  if (partial != nullptr) *partial = out;
  if (!s) return Fail(s.error());
  return out;
}

// The context keys stand in reverse order and there is no population, so the output shows both the
// sorting and the omission of a zero.
const std::string kTask1 =
    R"({"id":"t0001","kind":"fill_in","prompt":"P","context":[{"b":"2","a":"1"}],"field":"a","scoring":"exact_normalized"})";
// Mixed-case keys and an unknown "extra" key exercise the tolerant reading; the population of 7
// must survive into the item.
const std::string kTask2 =
    R"({"ID":"t0002","Kind":"estimate_count","prompt":"Q","context":[],"field":"a","scoring":"within_10pct","population":7,"extra":1})";

TEST(WriteBuiltItems, JoinsLineByLine) {
  auto out = Joined(kTask1 + "\r\n" + kTask2 + "\n",
                    join({R"({"id":"t0001","answer":"x"})", R"({"Id":"t0002","answer":""})"}));
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(
      *out,
      join({
          R"({"id":"t0001","kind":"fill_in","prompt":"P","context":[{"a":"1","b":"2"}],"field":"a","scoring":"exact_normalized","answer":"x"})",
          R"({"id":"t0002","kind":"estimate_count","prompt":"Q","context":[],"field":"a","scoring":"within_10pct","population":7})",
      }))
      << "task keys in order, context keys sorted, a carriage return dropped, keys in any case, an empty answer and a "
         "zero population left out";
}

// Each case breaks one rule and also states how many items must already be in the output, since
// the join writes as it goes and does not take back earlier lines.
TEST(WriteBuiltItems, Refusals) {
  const std::string a1 = R"({"id":"t0001","answer":"x"})";
  const std::string a2 = R"({"id":"t0002","answer":"y"})";
  struct Case {
    std::string tasks, answers;
    const ErrorCode* want;  // nullptr: a decoding error
    size_t written;         // items written before the failure
    const char* why;
  } cases[] = {
      {join({kTask1, kTask2}), join({a1}), &kErrMissingAnswer, 1, "a task without its answer"},
      {join({kTask1, kTask2}), join({a1, R"({"id":"t0003","answer":"y"})"}), &kErrAnswerIdentity, 1,
       "ids differ on line 2: line 1 is written first"},
      {join({R"({"kind":"fill_in"})"}), join({R"({"answer":"y"})"}), &kErrAnswerIdentity, 0,
       "an empty id, even on both"},
      {join({kTask1}), join({a1, a2}), &kErrExtraAnswers, 1, "answers left over"},
      {join({kTask1, ""}), join({a1, a2}), nullptr, 1, "an empty task line does not decode"},
      {join({"[1]"}), join({a1}), nullptr, 0, "a task that is no object"},
      {join({kTask1}), join({"{"}), nullptr, 0, "an answer that is no JSON"},
  };
  for (const Case& c : cases) {
    std::string partial;
    auto out = Joined(c.tasks, c.answers, &partial);
    ASSERT_FALSE(out.has_value()) << c.why;
    if (c.want != nullptr) {
      EXPECT_TRUE(out.error().Is(*c.want)) << c.why << ": " << out.error().text();
    }
    // Each item ends with one line feed, and JSON escapes those inside strings, so counting line
    // feeds counts items.
    EXPECT_EQ(static_cast<size_t>(std::count(partial.begin(), partial.end(), '\n')), c.written) << c.why;
  }
  // The context is cancelled before the join starts, so the valid first pair must not be joined.
  Context cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  auto out = Joined(join({kTask1}), join({a1}), nullptr, cancelled);
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().Is(kErrCanceled));
}

// The underscore is neither a letter nor a number, so "_y" gives "y", and the capital É must come
// out as its lower-case two-byte form.
TEST(Tokens, LettersAndNumbersLowerCased) {
  // "É" is two bytes; the invalid byte and the dash separate.
  auto t = tokens(
      "Hello, WORLD-42 \xc3\x89t\xc3\xa9\xff"
      "x  _y");
  ASSERT_EQ(t.size(), 6u);
  std::vector<std::string> texts;
  for (const token& k : t) texts.push_back(k.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"hello", "world", "42", "\xc3\xa9t\xc3\xa9", "x", "y"}));
}

// In "A b, C d" the words start at 0, 2, 5 and 7. Four words with n = 3 give the exact key and 4 -
// 3 + 1 = 2 windows, the second running from "b" at 2 to the end at 8.
TEST(Signatures, ExactThenEveryWindow) {
  auto none = signatures(" -- ", 2);
  EXPECT_TRUE(none.empty()) << "no words, no signature";
  auto s = signatures("A b, C d", 3);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].key, "e:a b c d");
  EXPECT_EQ(s[0].method, "exact");
  EXPECT_EQ(s[0].start, 0u);
  EXPECT_EQ(s[0].end, 8u);
  EXPECT_EQ(s[1].key, "n:a b c");
  EXPECT_EQ(s[2].key, "n:b c d");
  EXPECT_EQ(s[2].start, 2u);
  EXPECT_EQ(s[2].end, 8u);
  EXPECT_EQ(signatures("a b", 3).size(), 1u) << "fewer words than n: the exact signature alone";
}

TEST(Bloom, PositionsFromTheDigest) {
  // h1 and h2 read little-endian from the first 16 bytes of SHA-256("k"),
  // h2 made odd; seven positions (h1 + i*h2) mod m.
  const Digest d = Sha256("k");
  // The words are put together here by shifting each byte to its place, a different route from the
  // loop under test, so a mistake in byte order would show.
  uint64_t h1 = 0, h2 = 0;
  for (int i = 0; i < 8; ++i) {
    h1 |= static_cast<uint64_t>(d[static_cast<size_t>(i)]) << (8 * i);
    h2 |= static_cast<uint64_t>(d[static_cast<size_t>(8 + i)]) << (8 * i);
  }
  h2 |= 1;
  // Three bytes make 24 bits, which is no power of two, so the test needs a true remainder and not
  // just the low bits.
  bloom b{std::vector<uint8_t>(3, 0)};
  auto p = b.positions("k");
  for (uint64_t i = 0; i < 7; ++i) EXPECT_EQ(p[i], (h1 + i * h2) % 24) << i;
  // The filter is still all zeros, so this answer does not depend on chance.
  EXPECT_FALSE(b.has("k"));
  b.add("k");
  EXPECT_TRUE(b.has("k"));
}

class ScanTest : public files::testing::TempDirTest {
 protected:
  // Builds one built-items line by pasting the arguments in unescaped, so they must hold no quotes
  // or backslashes. Inside the fixture the name hides the struct Item. Two items left with the
  // default answer or city would match each other exactly.
  static std::string Item(const std::string& id, const std::string& prompt, const std::string& answer = "a",
                          const std::string& city = "Fable Harbor") {
    return R"({"id":")" + id + R"(","kind":"fill_in","prompt":")" + prompt + R"(","context":[{"city":")" + city +
           R"("}],"field":"city","scoring":"exact_normalized","answer":")" + answer + R"("})";
  }
  // Collects the matches of one scan in the order reported, or gives back its error. The filter
  // has 1 MiB and lines may have 8 MiB, so neither limit matters to these small files.
  Result<std::vector<Match>> Run(const std::vector<SplitFile>& splits, const std::vector<std::string>& refs,
                                 int64_t n = 13) {
    std::vector<Match> got;
    VEMRA_TRY(Scan(
        Context::Background(), splits, refs,
        [&](const Match& m) -> Status {
          got.push_back(m);
          return Ok();
        },
        n, 1 << 20, 8 << 20));
    return got;
  }
};

// Exactly thirteen words, the default n of Run, so the text on its own yields a single window.
const std::string k13 = "one two three four five six seven eight nine ten eleven twelve thirteen";

TEST_F(ScanTest, ReferenceMatches) {
  // "Intro: " takes 7 bytes, which is where the first copy of the thirteen words starts. The
  // answer has only three words, fewer than n, so it has the exact signature and no window.
  MakeFile("items.jsonl", join({Item("t1", "Intro: " + k13 + " and more, again " + k13, "Blue Green Red")}));
  MakeFile("plain.txt", join({"--- ... !!!", "", "???"}));
  MakeFile("part.txt", join({"the colours blue green red and more"}));
  MakeFile("whole.txt", join({"header", "BLUE, green; red!"}));
  const std::string first = "some text\n";
  MakeFile("ngram.txt", first + "ONE two three four five six seven eight nine ten eleven twelve THIRTEEN fourteen\n");
  const std::vector<SplitFile> sample{{"sample", Path("items.jsonl")}};

  auto m = Run(sample, {Path("plain.txt")});
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_TRUE(m->empty()) << "a reference without letters or digits has no signature";

  // The reference line has seven words, so its exact key covers all seven and differs from that of
  // the answer, though the three colours stand in it side by side.
  m = Run(sample, {Path("part.txt")});
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->empty()) << "a three-word answer never matches inside a longer line";

  // "header" and its line feed fill bytes 0 to 6, so the second line starts at 7. Its last word
  // ends 16 bytes in, before the exclamation mark, because a span ends with its last word.
  m = Run(sample, {Path("whole.txt")});
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->size(), 1u) << "the whole line has the same three words";
  EXPECT_EQ((*m)[0].Field, "answer");
  EXPECT_EQ((*m)[0].Method, "exact");
  EXPECT_EQ((*m)[0].SourceField, "text");
  EXPECT_EQ((*m)[0].SourceStart, 7) << "offsets count from the start of the file";
  EXPECT_EQ((*m)[0].SourceEnd, 7 + 16);

  // The fourteen words of the second line give two windows. Only the one without "fourteen" is in
  // the prompt, and its source offset is the 10 bytes of the first line.
  m = Run(sample, {Path("ngram.txt")});
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->size(), 1u) << "the window the prompt holds twice is reported once for the source";
  const Match& g = (*m)[0];
  EXPECT_EQ(g.Split, "sample");
  EXPECT_EQ(g.ID, "t1");
  EXPECT_EQ(g.Field, "prompt");
  EXPECT_EQ(g.Method, "ngram");
  EXPECT_EQ(g.SourcePath, Path("ngram.txt"));
  EXPECT_EQ(g.SourceSplit, "");
  EXPECT_EQ(g.SourceID, "");
  EXPECT_EQ(g.Start, 7);
  EXPECT_EQ(g.End, 7 + static_cast<int64_t>(k13.size()));
  EXPECT_EQ(g.SourceStart, static_cast<int64_t>(first.size()));
  EXPECT_EQ(g.SourceEnd, static_cast<int64_t>(first.size() + k13.size()));
}

TEST_F(ScanTest, SplitsAgainstEachOther) {
  MakeFile("a.jsonl", join({Item("a1", "Shared: " + k13, "x1")}));
  // City and answer differ from those of the first item, so the prompts are the only overlap.
  MakeFile("b.jsonl", join({Item("b1", k13 + " elsewhere", "y1", "Elsewhere")}));
  // Sources are taken in the order of the splits: with A as the source B is checked first, and
  // then the roles change, which fixes the order of the two matches.
  auto m = Run({{"A", Path("a.jsonl")}, {"B", Path("b.jsonl")}}, {});
  ASSERT_TRUE(m.has_value()) << m.error().text();
  ASSERT_EQ(m->size(), 2u) << "each split once the source and once the checked side";
  EXPECT_EQ((*m)[0].Split, "B");
  EXPECT_EQ((*m)[0].SourceSplit, "A");
  EXPECT_EQ((*m)[0].SourceID, "a1");
  EXPECT_EQ((*m)[1].Split, "A");
  EXPECT_EQ((*m)[1].SourceSplit, "B");
  auto one = Run({{"A", Path("a.jsonl")}}, {});
  ASSERT_TRUE(one.has_value());
  EXPECT_TRUE(one->empty()) << "one split alone: nothing to compare";
}

// Covers settings refused before any file is read, and then errors that arise while files are
// read, where the wrapping around the cause matters as well.
TEST_F(ScanTest, Refusals) {
  MakeFile("items.jsonl", join({Item("t1", "p")}));
  MakeFile("noid.jsonl", join({Item("t1", "p"), R"({"kind":"fill_in"})"}));
  MakeFile("ref.txt", "p\n");
  const std::vector<SplitFile> ok{{"sample", Path("items.jsonl")}};
  // The numeric cases each put one setting just outside its range and leave the others valid, so
  // the refusal can only come from that one.
  struct Case {
    std::vector<SplitFile> splits;
    int64_t n, bloom, line;
    const ErrorCode* want;
    const char* why;
  } cases[] = {
      {ok, 0, 1 << 20, 8 << 20, &kErrScanOptions, "n 0"},
      {ok, 1025, 1 << 20, 8 << 20, &kErrScanOptions, "n 1025"},
      {ok, 13, 0, 8 << 20, &kErrScanOptions, "a bloom of no bytes"},
      {ok, 13, (64 << 20) + 1, 8 << 20, &kErrScanOptions, "a bloom above 64 MiB"},
      {ok, 13, 1 << 20, 4095, &kErrScanOptions, "a line limit of 4095"},
      {{{"s", "/nonexistent/a"}, {"s", "/nonexistent/b"}},
       13,
       1 << 20,
       8 << 20,
       &kErrSplit,
       "a repeated split, refused before any file is opened"},
      {{{"", Path("items.jsonl")}}, 13, 1 << 20, 8 << 20, &kErrSplit, "an unnamed split"},
      {{{"s", ""}}, 13, 1 << 20, 8 << 20, &kErrSplit, "a split without a path"},
  };
  for (const Case& c : cases) {
    Status s = Scan(
        Context::Background(), c.splits, {}, [](const Match&) { return Ok(); }, c.n, c.bloom, c.line);
    ASSERT_FALSE(s) << c.why;
    EXPECT_TRUE(s.error().Is(*c.want)) << c.why << ": " << s.error().text();
  }
  // A null pointer makes an empty std::function, which Scan must refuse at the start and not
  // discover at the first match.
  EXPECT_FALSE(Scan(Context::Background(), ok, {}, nullptr, 13, 1 << 20, 8 << 20)) << "no callback";

  // The second line lacks an id. A split's file is read as a source before any reference, so the
  // error comes from filling the filter and carries a single prefix. The offset is the length of
  // the first line plus its line feed.
  Status s = Scan(
      Context::Background(), {{"x", Path("noid.jsonl")}}, {Path("ref.txt")}, [](const Match&) { return Ok(); }, 13,
      1 << 20, 8 << 20);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(kErrItemShape));
  EXPECT_THAT(s.error().text(), HasSubstr("noid.jsonl at byte " + std::to_string(Item("t1", "p").size() + 1) + ": "));

  // The split itself reads without error as the first source; the scan then fails on opening the
  // reference. The error must answer to both codes, the general one and the one for references.
  s = Scan(
      Context::Background(), ok, {Path("missing.txt")}, [](const Match&) { return Ok(); }, 13, 1 << 20, 8 << 20);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(kErrNotExist)) << "the open error kept";
  EXPECT_TRUE(s.error().Is(kErrReferenceUnreadable)) << "a reference document's own fault";

  // The callback's error leaves through both readers: the checked file's
  // prefix, then the source's.
  static constexpr ErrorCode kStop{"stop"};
  // The prompt "p" equals the only reference line, so the exact signature matches and the callback
  // runs. Both lines are the first of their files, hence byte 0 twice.
  s = Scan(
      Context::Background(), ok, {Path("ref.txt")}, [](const Match&) { return Fail(kStop); }, 13, 1 << 20, 8 << 20);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(kStop));
  EXPECT_EQ(s.error().text(), Path("items.jsonl") + " at byte 0: " + Path("ref.txt") + " at byte 0: stop");

  // 4096 is the smallest line limit Scan accepts. The line of 5000 bytes exceeds it, while the
  // items file, read first with the same limit, stays well below.
  MakeFile("long.txt", std::string(5000, 'a') + "\n");
  s = Scan(
      Context::Background(), ok, {Path("long.txt")}, [](const Match&) { return Ok(); }, 13, 1 << 20, 4096);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(kErrLineTooLong)) << "an overlong line is the line reader's error";
  EXPECT_TRUE(s.error().Is(kErrReferenceUnreadable)) << "in a reference document";
  // The line reader's error does not pass through `fn`, so no path or offset is added, and the
  // visible text is that of the reference code alone.
  EXPECT_EQ(s.error().text(), kErrReferenceUnreadable.text) << "no path";
}

}  // namespace
}  // namespace vemra::sampletest::detail
