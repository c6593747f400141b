/*
 * Checks how records are dealt into the context, fill-in and holdout pools, how holdout records
 * are later settled, and how cards describe each source. The first tests recompute the dealing
 * digest themselves and search for values that hit a wanted residue, so they pin the exact text
 * that is hashed. Settling runs on pools that are already filled, and cards read the selected
 * records next to the context pool. In the pools, records are listed under their source name.
 */
#include <gtest/gtest.h>

#include "platform/tidewell/sampletest/internal.h"

namespace vemra::sampletest::detail {
namespace {

// Mirrors the deal: seed, the word "pool" and the fingerprint of the values, joined by "|", are
// hashed, and the first digest byte is taken modulo 5. Neither file nor index goes in, which is
// why equal records in two sources land together.
int residue(int64_t seed, const Values& v) {
  return Sha256(Format("%lld|pool|%s", static_cast<long long>(seed), fingerprint(v).c_str()))[0] % 5;
}

// The first value "v<i>" whose record deals to `want` under `seed`.
Values valuesWithResidue(int64_t seed, int want, int* counter) {
  // Ends at the first hit, after about five tries on average. The counter belongs to the caller
  // and keeps rising, so a later call never returns a value tried before.
  while (true) {
    Values v{{"k", "v" + std::to_string((*counter)++)}};
    if (residue(seed, v) == want) return v;
  }
}

TEST(Split, ResiduesDecideThePool) {
  int counter = 0;
  std::vector<record> sel;
  // Indexed by residue: 0 and 1 go to context, 2 and 3 to fill-in, 4 to holdout.
  const char* pools[] = {"context", "context", "fill_in", "fill_in", "holdout"};
  // Indexes run down from 10 to 6 as the residue rises. The two context records are therefore
  // handed over as 10, then 9, and the order check below fails unless split sorts them.
  for (int want = 0; want < 5; ++want) sel.push_back({"a.csv", 10 - want, valuesWithResidue(3, want, &counter), "", ""});
  Pools p = split(sel, 3);
  for (int want = 0; want < 5; ++want) {
    const Pool& pool = std::string(pools[want]) == "context" ? p.context
                       : std::string(pools[want]) == "fill_in" ? p.fill_in : p.holdout;
    bool found = false;
    // at() throws when the pool lacks the source, so a missing list fails the test instead of
    // passing for an empty one.
    for (const record& r : pool.at("a.csv")) found |= r.index == 10 - want;
    EXPECT_TRUE(found) << "residue " << want << " goes to " << pools[want];
  }
  EXPECT_LT(p.context.at("a.csv")[0].index, p.context.at("a.csv")[1].index) << "lists by index";
  EXPECT_EQ(fingerprint({{"b", "<&>"}, {"a", "1"}}), R"({"a":"1","b":"\u003c\u0026\u003e"})");
}

// With i % 20, each value is held by four records: for value 3 these are indexes 3 and 23 in both
// a.csv and b.csv.
TEST(Split, EqualRecordsShareAPoolAndTheSeedDealsAnew) {
  std::vector<record> sel;
  for (int i = 0; i < 40; ++i) {
    sel.push_back({"a.csv", i, {{"k", std::to_string(i % 20)}}, "", ""});
    sel.push_back({"b.csv", i, {{"k", std::to_string(i % 20)}}, "", ""});
  }
  // Gives the letter of the first pool that lists the record, or an empty string when none does.
  auto where = [](const Pools& p, const std::string& file, int64_t index) {
    for (const auto& [pool, name] : {std::pair{&p.context, "c"}, std::pair{&p.fill_in, "f"},
                                     std::pair{&p.holdout, "h"}}) {
      if (auto it = pool->find(file); it != pool->end()) {
        for (const record& r : it->second) {
          if (r.index == index) return std::string(name);
        }
      }
    }
    return std::string();
  };
  Pools p = split(sel, 1);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(where(p, "a.csv", i), where(p, "a.csv", i + 20)) << "same values, same source";
    EXPECT_EQ(where(p, "a.csv", i), where(p, "b.csv", i)) << "same values, two sources";
  }
  Pools again = split(sel, 1);
  EXPECT_EQ(again.context, p.context);
  Pools other = split(sel, 2);
  EXPECT_NE(other.context, p.context);
}

// A holdout record moves only if a single record of context or fill-in, from whatever source,
// holds all its pairs. Index 2 stays because y=2 and w=4 sit in different records.
TEST(SettleHoldout, Table) {
  Pools p;
  p.context["a"] = {{"a", 1, {{"x", "1"}, {"y", "2"}, {"z", "3"}}, "", ""}};
  p.fill_in["a"] = {{"a", 5, {{"x", "9"}, {"w", "4"}}, "", ""}};
  p.holdout["a"] = {
      {"a", 0, {{"x", "1"}, {"y", "2"}}, "", ""},  // held by the context record: moves
      {"a", 2, {{"y", "2"}, {"w", "4"}}, "", ""},  // pairs spread over two records: stays
      {"a", 3, {}, "", ""},                        // no fields: stays
      {"a", 4, {{"x", "9"}}, "", ""},              // held by a fill-in record: moves
  };
  p.holdout["b"] = {{"b", 0, {{"x", "1"}}, "", ""}};  // held by a record of another source: moves
  settleHoldout(p);
  std::vector<int64_t> ctx, held;
  for (const record& r : p.context.at("a")) ctx.push_back(r.index);
  for (const record& r : p.holdout.at("a")) held.push_back(r.index);
  // Index 4 was matched by a fill-in record and still lands in context. Context began with index
  // 1, so 0 has to be sorted in front of it.
  EXPECT_EQ(ctx, (std::vector<int64_t>{0, 1, 4})) << "moved, then sorted by index";
  EXPECT_EQ(held, (std::vector<int64_t>{2, 3}));
  ASSERT_TRUE(p.holdout.contains("b")) << "a source whose holdout all moved keeps its key";
  EXPECT_TRUE(p.holdout.at("b").empty());
  EXPECT_TRUE(generate(Context::Background(), p.context, p.fill_in, {{"b", {}}}, 1, 0)->size() <= 1);
}

TEST(Cards, NullsTypesAndExamples) {
  // Both texts are 100 bytes long and share their first 80, so their shortened examples look alike
  // while they still count as two distinct values.
  const std::string longA = std::string(80, 'a') + std::string(20, 'x');
  const std::string longB = std::string(80, 'a') + std::string(20, 'y');
  Pool context;
  context["source_01"] = {
      {"source_01", 0, {{"blank", ""}, {"n", "1"}, {"text", longA}}, "", ""},
      {"source_01", 1, {{"blank", ""}, {"n", "2"}, {"text", longB}}, "", ""},
      {"source_01", 2, {{"blank", ""}, {"n", "2"}, {"text", "c"}}, "", ""},
      {"source_01", 3, {{"blank", ""}, {"n", "3"}, {"text", "d"}}, "", ""},
  };
  // A copy, so adding the source_02 record leaves the context pool at four records.
  std::vector<record> selected = context["source_01"];
  selected.push_back({"source_02", 0, {{"k", "v"}}, "", ""});  // only in fill-in or holdout
  auto got = cards({{"source_01", 10}, {"source_02", 3}}, selected, context,
                   {{"source_01", "d1"}, {"source_02", "d2"}});
  ASSERT_EQ(got.size(), 2u);
  // An empty value counts as distinct but not as non-empty: blank has 0 and 1, with no examples.
  // The values of n are 1, 2, 2, 3, hence 4 and 3. The text field has four distinct values, but
  // its list stops at three examples.
  const std::vector<FieldCard> fields{
      {"blank", "empty", 0, 1, std::nullopt},
      {"n", "integer", 4, 3, std::vector<std::string>{"1", "2", "3"}},
      {"text", "string", 4, 4, std::vector<std::string>{std::string(80, 'a') + "...", std::string(80, 'a') + "...", "c"}},
  };
  EXPECT_EQ(got[0], (FileCard{"source_01", "d1", 10, 4, 4, fields}));
  // The source has one selected record and none in context, so there is nothing to describe and
  // the fields are absent.
  EXPECT_EQ(got[1], (FileCard{"source_02", "d2", 3, 1, 0, std::nullopt}));
  EXPECT_EQ(json::Write(got[1]), R"({"path":"source_02","source_sha256":"d2","records_in_source":3,)"
                                 R"("records_selected":1,"context_records":0,"fields":null})");
  EXPECT_EQ(json::Write(fields[0]), R"({"name":"blank","type":"empty","non_empty":0,"distinct":1,"examples":null})");
}

}  // namespace
}  // namespace vemra::sampletest::detail
