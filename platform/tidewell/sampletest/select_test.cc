/*
 * Checks the seeded selection for its counts per source, its dependence on the seed, its cohort
 * rule and its independence of input order. sourcesOf builds in-memory sources, and perSource
 * reduces a selection to counts, so that expected quotas can be written as small maps. The cohort
 * test recomputes the hash rule itself and then checks its effect through stratified. The
 * randomised rounds draw from a generator with a fixed seed, so a failure can be repeated.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "platform/tidewell/sampletest/internal.h"

namespace vemra::sampletest::detail {
namespace {

std::map<std::string, std::vector<record>> sourcesOf(std::vector<std::pair<std::string, int>> sizes) {
  std::map<std::string, std::vector<record>> out;
  for (const auto& [path, n] : sizes) {
    for (int i = 0; i < n; ++i) out[path].push_back({path, i, {{"k", path + std::to_string(i)}}, "", ""});
  }
  return out;
}

std::map<std::string, int> perSource(const std::vector<record>& sel) {
  std::map<std::string, int> out;
  for (const record& r : sel) ++out[r.file];
  return out;
}

// Worked for sizes 7, 3 and 1 with n = 5: the products 35, 15 and 5 over 11 give 3, 1 and 0, the 0
// becomes 1, and the sum is 5 without topping up. With three sources of 10 and n = 10, the quotas
// are 3 each and the tenth record comes from a.
TEST(Stratified, Quotas) {
  struct Case {
    std::vector<std::pair<std::string, int>> sizes;
    int64_t n;
    std::map<std::string, int> want;
    const char* why;
  } cases[] = {
      {{{"a", 10}, {"b", 10}, {"c", 10}}, 10, {{"a", 4}, {"b", 3}, {"c", 3}}, "equal remainders: first path tops up"},
      {{{"a", 7}, {"b", 3}, {"c", 1}}, 5, {{"a", 3}, {"b", 1}, {"c", 1}}, "a zero quota is raised to 1"},
      {{{"a", 10}, {"b", 1}, {"c", 1}}, 3, {{"a", 2}, {"b", 1}, {"c", 1}}, "four records although three asked"},
      {{{"a", 2}, {"b", 3}, {"c", 1}, {"d", 1}}, 2, {{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}},
       "more sources than records asked"},
      {{{"a", 2}, {"b", 3}}, 50, {{"a", 2}, {"b", 3}}, "fewer records than asked: all of them"},
      {{{"b", 6}, {"a", 4}}, 3, {{"a", 1}, {"b", 2}}, "remainders 2 and 8: b tops up first"},
  };
  for (const Case& c : cases) {
    auto sel = stratified(sourcesOf(c.sizes), c.n, 7, std::nullopt);
    EXPECT_EQ(perSource(sel), c.want) << c.why;
    EXPECT_TRUE(std::is_sorted(sel.begin(), sel.end(), [](const record& a, const record& b) {
      return a.file != b.file ? a.file < b.file : a.index < b.index;
    })) << c.why;
  }
}

TEST(Stratified, SeedChangesRecordsNotQuotas) {
  auto src = sourcesOf({{"a", 10}, {"b", 10}, {"c", 10}});
  auto one = stratified(src, 10, 1, std::nullopt);
  auto two = stratified(src, 10, 2, std::nullopt);
  EXPECT_EQ(perSource(one), perSource(two));
  EXPECT_NE(one, two);
  // Records fill each quota in rank order.
  std::vector<std::pair<std::string, int64_t>> ranked;
  for (const record& r : src.at("b")) ranked.emplace_back(rank(1, "b", r.index), r.index);
  std::sort(ranked.begin(), ranked.end());
  // Source b has quota 3 and no top-up, because a supplies the tenth record, so its share must be
  // the three lowest ranks.
  std::vector<int64_t> want{ranked[0].second, ranked[1].second, ranked[2].second};
  std::sort(want.begin(), want.end());
  std::vector<int64_t> got;
  for (const record& r : one) {
    if (r.file == "b") got.push_back(r.index);
  }
  EXPECT_EQ(got, want);
}

TEST(CohortMember, Table) {
  RiskPlan plan;
  // The cohort is listed unsorted, yet a.csv has position 0 after sorting, so an even hash makes
  // it the subject's home.
  plan.Cohorts = {{"z.csv", "a.csv"}};
  plan.SubjectKeys = {{"a.csv", "email"}, {"z.csv", "email"}};
  Digest d = Sha256("ann@example.com");
  uint64_t h = 0;
  for (int i = 0; i < 8; ++i) h = (h << 8) | d[i];
  const std::string home = h % 2 == 0 ? "a.csv" : "z.csv";
  const std::string away = home == "a.csv" ? "z.csv" : "a.csv";
  std::optional<RiskPlan> p = plan;
  EXPECT_TRUE(cohortMember(p, home, {{"email", "ann@example.com"}})) << "the subject's own source";
  EXPECT_FALSE(cohortMember(p, away, {{"email", "ann@example.com"}})) << "the cohort's other source";
  EXPECT_TRUE(cohortMember(p, away, {{"email", "  "}})) << "a blank subject is always a member";
  EXPECT_TRUE(cohortMember(p, away, {{"other", "x"}})) << "no subject column";
  EXPECT_TRUE(cohortMember(p, "b.csv", {{"email", "ann@example.com"}})) << "a source no cohort lists";
  EXPECT_TRUE(cohortMember(std::nullopt, away, {{"email", "ann@example.com"}})) << "no plan";

  std::map<std::string, std::vector<record>> src;
  for (const std::string& f : {std::string("a.csv"), std::string("z.csv")}) {
    src[f].push_back({f, 0, {{"email", "ann@example.com"}}, "", ""});
    src[f].push_back({f, 1, {{"email", "bob" + f}}, "", ""});
  }
  // Asking for 10 of 4 records gives both sources a quota of 5, capped at what passed the filter.
  // The selection therefore holds whatever cohortMember lets through, and ann's count shows the
  // filter alone.
  auto sel = stratified(src, 10, 3, p);
  int ann = 0;
  for (const record& r : sel) ann += r.values.at("email") == "ann@example.com";
  EXPECT_EQ(ann, 1) << "the shared subject comes from one source only";
}

TEST(Stratified, SameSeedSameSelectionWhateverTheInputOrder) {
  std::mt19937 gen(5);
  for (int round = 0; round < 20; ++round) {
    std::vector<std::pair<std::string, int>> sizes;
    const int files = 1 + static_cast<int>(gen() % 6);
    // A name may be drawn twice; sourcesOf then appends a second run of indexes from 0. Such twins
    // are equal records, so it does not matter which one is chosen.
    for (int f = 0; f < files; ++f) sizes.emplace_back("f" + std::to_string(gen() % 100), 1 + gen() % 30);
    auto src = sourcesOf(sizes);
    const int64_t n = 1 + gen() % 40;
    auto want = stratified(src, n, round, std::nullopt);
    // The same sources handed over in another order, records shuffled too.
    std::vector<std::pair<std::string, std::vector<record>>> items(src.begin(), src.end());
    std::shuffle(items.begin(), items.end(), gen);
    std::map<std::string, std::vector<record>> again;
    for (auto& [path, recs] : items) {
      // The map restores path order by itself, so this shuffle is what puts the sort by rank to
      // the test.
      std::shuffle(recs.begin(), recs.end(), gen);
      again.emplace(path, recs);
    }
    EXPECT_EQ(stratified(again, n, round, std::nullopt), want) << "round " << round;
  }
}

}  // namespace
}  // namespace vemra::sampletest::detail
