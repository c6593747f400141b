/*
 * Exercises the leak rules on small in-memory records, from text folding through whole-word search
 * to record comparison and the posting index. The later checks build on the earlier ones, since
 * RevealsRecord uses leakWord and that uses normalizeLeak, so a failure in the first tests can
 * explain failures further down. The index tests refer to rows by their position in the pointer
 * list, so reordering a list changes what the checks mean.
 */
#include <gtest/gtest.h>

#include "platform/tidewell/sampletest/internal.h"

namespace vemra::sampletest::detail {
namespace {

TEST(NormalizeLeak, Cases) {
  EXPECT_EQ(normalizeLeak("  Acme\tCorp\n"), "acme corp");
  EXPECT_EQ(normalizeLeak("ÉCOLE"), "école");
  EXPECT_EQ(normalizeLeak("a\u00a0\u3000b"), "a b") << "Unicode white space folds too";
  EXPECT_EQ(normalizeLeak(" \t "), "");
}

TEST(LeakWord, Table) {
  struct Case {
    const char* hay;
    const char* needle;
    bool want;
    const char* why;
  } cases[] = {
      {"order 1234 shipped", "1234", true, "spaces around"},
      {"(1234)", "1234", true, "punctuation around"},
      {"1234", "1234", true, "the whole text"},
      {"order 12345", "1234", false, "a digit follows"},
      {"a1234", "1234", false, "a letter precedes"},
      {"x_1234", "1234", false, "the underscore is a word character"},
      {"abcabc abc", "abc", true, "the third occurrence stands alone"},
      {"abcabc", "abc", false, "every occurrence touches a word character"},
      {"any text", "   ", false, "a needle of spaces only"},
      {"", "", false, "empty needle"},
      {"Shipped  ACME\tCorp today", "acme corp", true, "both sides normalised"},
      {"étéabc", "abc", false, "a non-ASCII letter before"},
      {"١abc", "abc", false, "an Arabic-Indic digit (Nd) before"},
      {"\xff" "abc", "abc", true, "a malformed byte is no word character"},
  };
  for (const Case& c : cases) EXPECT_EQ(leakWord(c.hay, c.needle), c.want) << c.why;
}

TEST(RevealsRecord, Table) {
  // With "code" hidden, three fields remain to compare. A case may differ in one of them and still
  // reveal the record; a second difference ends the comparison before any text is searched.
  const Values target{{"code", "1234"}, {"name", "ACME Corp"}, {"plan", "pro"}, {"region", "north"}};
  struct Case {
    Values other;
    bool want;
    const char* why;
  } cases[] = {
      {{{"code", "x"}, {"name", "ACME Corp"}, {"plan", "pro"}, {"region", "south"}, {"note", "see 1234"}}, true,
       "one other field differs, the value in free text"},
      {{{"code", "x"}, {"name", "ACME Corp"}, {"plan", "basic"}, {"region", "south"}, {"note", "see 1234"}}, false,
       "two other fields differ"},
      {{{"name", "acme  corp"}, {"plan", "PRO"}, {"region", "North"}, {"code", "1234"}}, true,
       "other fields compared after normalisation; the hidden field itself shows it"},
      {{{"name", "ACME Corp"}, {"plan", "pro"}, {"note", "1234"}}, true, "a missing field is the one mismatch"},
      {{{"name", "ACME Corp"}, {"plan", "pro"}, {"region", "north"}, {"note", "12345"}}, false, "not a whole word"},
  };
  for (const Case& c : cases) EXPECT_EQ(RevealsRecord(c.other, target, "code"), c.want) << c.why;
  // Without another field nothing ties the two records together, so even an equal value reveals
  // nothing.
  EXPECT_FALSE(RevealsRecord({{"code", "1234"}}, {{"code", "1234"}}, "code")) << "target with only the hidden field";
}

TEST(RecIndex, HoldingAndAlternate) {
  const Values a{{"plan", "pro"}, {"seat", "10"}, {"x", ""}};
  const Values b{{"plan", "basic"}, {"seat", "20"}};
  const Values masked{{"plan", "pro"}, {"seat", std::string(kMask)}};
  const Values empty{{"plan", "pro"}, {"seat", ""}};
  const Values other{{"plan", "pro"}, {"seat", "30"}};
  // Positions matter below: 0 is a, 1 is b, 2 is masked and 3 is empty.
  std::vector<const Values*> rows{&a, &b, &masked, &empty};
  recIndex index = newIndex(rows);
  // The explicit length keeps the zero byte that separates field and value; without it the key
  // would end after "x".
  EXPECT_EQ(index.postings.at(std::string("x\0", 2)), std::vector<size_t>{0}) << "empty values are filed";

  struct HoldCase {
    Values record;
    bool want;
    const char* why;
  } holds[] = {
      {{{"plan", "pro"}, {"seat", "10"}}, true, "both pairs in row 0"},
      {{{"plan", "pro"}, {"seat", "20"}}, false, "each pair occurs, but not in one row"},
      {{}, false, "no fields"},
      {{{"plan", "gold"}}, false, "a pair no row carries"},
      {{{"x", ""}}, true, "an empty value the row has"},
      {{{"y", ""}}, false, "an empty value of a field no row has"},
  };
  // In the second case "seat" 20 has the shorter list, row 1 alone, and that row's plan is basic,
  // so the answer is false though both pairs are filed. A record with no fields is held by no row,
  // rather than by every row.
  for (const HoldCase& c : holds) EXPECT_EQ(holding(index, c.record), c.want) << c.why;

  const Values target{{"plan", "pro"}, {"seat", "10"}};
  // The rows with plan pro are 0, 2 and 3: the first is the own row, the next holds the mask and
  // the last an empty seat.
  EXPECT_FALSE(alternate(index, target, "seat", 0)) << "own row skipped; masked and empty rows are no alternates";
  std::vector<const Values*> more{&a, &other};
  recIndex index2 = newIndex(more);
  EXPECT_TRUE(alternate(index2, target, "seat", 0)) << "another real value";
  // The same record at two positions: skipping position 0 leaves its twin at 1.
  std::vector<const Values*> same{&a, &a};
  recIndex index3 = newIndex(same);
  EXPECT_TRUE(alternate(index3, target, "seat", 0)) << "an equal value counts as well";
  EXPECT_FALSE(alternate(index3, {{"seat", "10"}}, "seat", 0)) << "no other field";

  auto skipOwn = [](size_t pos, const Values&) { return pos == 0; };
  // Row 1 agrees in every field and shows "10" in the hidden field itself, so it reveals the
  // target once the own row is skipped.
  EXPECT_TRUE(revealing(index3, target, "seat", skipOwn));
  // The only row is skipped, leaving nothing to reveal the value. The temporary vector may go, as
  // the index copies its pointers and the record itself lives on.
  EXPECT_FALSE(revealing(newIndex(std::vector<const Values*>{&a}), target, "seat", skipOwn));
}

}  // namespace
}  // namespace vemra::sampletest::detail
