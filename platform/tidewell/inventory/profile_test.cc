#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/tidewell/inventory/internal.h"

namespace vemra::inventory {
namespace {

Record rec(std::initializer_list<std::pair<const std::string, std::optional<std::string>>> kv) { return Record(kv); }

const Attribute* find(const ProfileMetrics& m, std::string_view name) {
  for (const Attribute& a : m.attributes) {
    if (a.Name == name) return &a;
  }
  return nullptr;
}

TEST(Profiler, Empty) {
  ProfileMetrics m = Metrics(NewProfiler());
  EXPECT_EQ(m.rows, 0);
  EXPECT_EQ(m.completeness, 0);
  EXPECT_EQ(m.validity, 0);
  EXPECT_EQ(m.duplicates, 0);
  EXPECT_EQ(m.quality, 2000);
  EXPECT_TRUE(m.attributes.empty());
}

TEST(Profiler, TwoIdenticalRecordsAreDuplicates) {
  Profiler p = NewProfiler();
  Add(p, rec({{"a", "1"}, {"b", std::nullopt}}));
  Add(p, rec({{"a", "1"}, {"b", std::nullopt}}));
  EXPECT_EQ(Estimate(p.row_sketch), 1);
  ProfileMetrics m = Metrics(p);
  EXPECT_EQ(m.rows, 2);
  EXPECT_EQ(m.duplicates, 5000);
  // The absent value differs from the empty text, and both from a missing name.
  Add(p, rec({{"a", "1"}, {"b", ""}}));
  Add(p, rec({{"a", "1"}}));
  EXPECT_EQ(Estimate(p.row_sketch), 3);
}

TEST(Profiler, TypesAndValidity) {
  struct {
    const char* reason;
    std::vector<std::string> values;
    std::string_view type;
    int64_t validity;
  } cases[] = {
      {"int wins a tie with decimal", {"1", "2", "x"}, "int", 6666},
      {"half is not more than half", {"1", "2.5"}, "decimal", 10000},
      {"bools", {"true", "false", "True"}, "bool", 6666},
      {"dates with either separator", {"2024-02-29", "2024/02/29"}, "date", 10000},
      {"invalid calendar dates", {"2024-02-30", "2024-13-01", "2023-02-29"}, "string", 10000},
      {"mixed separators", {"2024-02/29", "2024/02-29"}, "string", 10000},
      {"datetimes", {"2024-01-01T10:00:00Z", "2024-01-01T10:00:00.5+02:00"}, "datetime", 10000},
      {"no T, no datetime", {"2024-01-01 10:00:00Z", "2024-01-01 10:00:00Z"}, "string", 10000},
      {"seconds required", {"2024-01-01T10:00Z", "2024-01-01T10:00+02:00"}, "string", 10000},
      {"signed ints", {"+5", "-7", "9223372036854775807", "-9223372036854775808"}, "int", 10000},
      {"int overflow is still decimal", {"9223372036854775808", "1"}, "decimal", 10000},
      {"hex and infinities are not numbers", {"0x10", "+Inf", "1e400", "-NaN"}, "string", 10000},
      {"exponents and underflow are decimals", {"1e5", "-2.5E-3", "1e-400", "5."}, "decimal", 10000},
      {"underscores are not numbers", {"1_000", "2_0"}, "string", 10000},
      {"first byte decides", {" 1", ".5"}, "string", 10000},
  };
  for (const auto& c : cases) {
    Profiler p = NewProfiler();
    for (const auto& v : c.values) Add(p, rec({{"v", v}}));
    ProfileMetrics m = Metrics(p);
    ASSERT_EQ(m.attributes.size(), 1u) << c.reason;
    EXPECT_EQ(m.attributes[0].Type, c.type) << c.reason;
    EXPECT_EQ(m.attributes[0].ValidityBP, c.validity) << c.reason;
  }
}

TEST(Profiler, DatasetMeasures) {
  Profiler p = NewProfiler();
  Register(p, "never");
  Add(p, rec({{"id", "1"}, {"name", "ann"}, {"score", "2.5"}, {"ok", "true"}, {"day", "2024-01-01"},
              {"at", "2024-01-01T10:00:00Z"}, {"note", std::nullopt}}));
  Add(p, rec({{"id", "2"}, {"name", "bo"}, {"score", "3"}, {"ok", "false"}, {"day", "2024-01-02"},
              {"at", "2024-01-02T10:00:00Z"}, {"note", ""}}));
  Add(p, rec({{"id", "3"}, {"name", "cyrus"}, {"score", "x"}, {"ok", "false"}, {"day", "2024-01-03"},
              {"at", "2024-01-03T10:00:00Z"}}));
  Add(p, rec({{"id", "4"}, {"name", "dee"}, {"score", "4.25"}, {"ok", "true"}, {"day", "nope"}, {"at", "later"}}));
  ProfileMetrics m = Metrics(p);
  EXPECT_EQ(m.rows, 4);
  struct {
    const char* name;
    const char* type;
    int64_t present, distinct, validity, min, max;
  } want[] = {
      {"at", "datetime", 10000, 4, 7500, 5, 20},
      {"day", "date", 10000, 4, 7500, 4, 10},
      {"id", "int", 10000, 4, 10000, 1, 1},
      {"name", "string", 10000, 4, 10000, 2, 5},
      {"never", "empty", 0, 0, 10000, 0, 0},
      {"note", "empty", 0, 0, 10000, 0, 0},
      {"ok", "bool", 10000, 2, 10000, 4, 5},
      {"score", "decimal", 10000, 4, 7500, 1, 4},
  };
  ASSERT_EQ(m.attributes.size(), std::size(want));
  int64_t present = 0, validity = 0;
  for (size_t i = 0; i < std::size(want); ++i) {
    const Attribute& a = m.attributes[i];
    EXPECT_EQ(a.Name, want[i].name);
    EXPECT_EQ(a.Type, want[i].type) << a.Name;
    EXPECT_EQ(a.PresentBP, want[i].present) << a.Name;
    EXPECT_EQ(a.DistinctEstimate, want[i].distinct) << a.Name;
    EXPECT_EQ(a.ValidityBP, want[i].validity) << a.Name;
    EXPECT_EQ(a.MinLen, want[i].min) << a.Name;
    EXPECT_EQ(a.MaxLen, want[i].max) << a.Name;
    present += a.PresentBP;
    validity += a.ValidityBP;
  }
  EXPECT_EQ(m.completeness, present / 8);  // 60000 / 8 = 7500
  EXPECT_EQ(m.validity, validity / 8);     // 72500 / 8 = 9062
  EXPECT_EQ(m.completeness, 7500);
  EXPECT_EQ(m.validity, 9062);
  EXPECT_EQ(m.duplicates, 0);
  EXPECT_EQ(m.quality, (5 * 7500 + 3 * 9062 + 2 * 10000) / 10);
  EXPECT_NE(find(m, "never"), nullptr);
}

// Every row, register, count and bound of `got` is that of `want`.
void expectSameProfiler(const Profiler& got, const Profiler& want) {
  EXPECT_EQ(got.rows, want.rows);
  EXPECT_EQ(got.row_sketch.registers, want.row_sketch.registers);
  ASSERT_EQ(got.attributes.size(), want.attributes.size());
  for (const auto& [name, st] : want.attributes) {
    const detail::AttributeState& g = got.attributes.at(name);
    EXPECT_EQ(g.present, st.present) << name;
    EXPECT_EQ(g.parses, st.parses) << name;
    EXPECT_EQ(g.min, st.min) << name;
    EXPECT_EQ(g.max, st.max) << name;
    EXPECT_EQ(g.distinct.registers, st.distinct.registers) << name;
  }
}

// Profilers of parts merge into exactly the profiler of the whole, however
// the records are cut: every register, count and bound, and so every measure.
TEST(Profiler, MergedPartsEqualTheWhole) {
  std::mt19937 rng(11);
  std::vector<Record> records;
  for (int i = 0; i < 400; ++i) {
    Record r;
    // Names come and go, values repeat, some are empty or absent.
    for (const char* name : {"a", "b", "c", "d"}) {
      int pick = static_cast<int>(rng() % 7);
      if (pick == 0) continue;
      if (pick == 1) {
        r[name] = std::nullopt;
      } else if (pick == 2) {
        r[name] = "";
      } else {
        r[name] = std::to_string(rng() % (pick == 6 ? 1000000 : 30)) + (pick == 5 ? ".5" : "");
      }
    }
    records.push_back(std::move(r));
  }
  Profiler whole = NewProfiler();
  Register(whole, "never");
  for (const Record& r : records) Add(whole, r);
  for (size_t cut : {size_t{1}, size_t{7}, size_t{64}, size_t{399}}) {
    Profiler merged = NewProfiler();
    Register(merged, "never");
    for (size_t at = 0; at < records.size(); at += cut) {
      Profiler part = NewProfiler();
      for (size_t k = at; k < std::min(records.size(), at + cut); ++k) Add(part, records[k]);
      Merge(merged, part);
    }
    SCOPED_TRACE(cut);
    expectSameProfiler(merged, whole);
    ProfileMetrics a = Metrics(merged), b = Metrics(whole);
    EXPECT_EQ(a.duplicates, b.duplicates);
    EXPECT_EQ(a.quality, b.quality);
  }
}

// Records added many at once give the profiler of adding them one by one;
// a name limit stops before the first record past it.
TEST(Profiler, RecordsAddedTogetherEqualThoseAddedOneByOne) {
  std::vector<Record> records;
  for (int i = 0; i < 300; ++i) {
    Record r;
    r["id"] = std::to_string(i);
    r["kind"] = i % 3 == 0 ? std::optional<std::string>() : std::string(i % 5 == 0 ? "" : "k" + std::to_string(i % 4));
    r["text"] = std::string(static_cast<size_t>(i % 130), 'x');
    if (i == 200) r["late"] = "1";
    if (i == 250) r["later"] = "1";
    records.push_back(std::move(r));
  }
  std::vector<const Record*> all;
  for (const Record& r : records) all.push_back(&r);
  Profiler singly = NewProfiler(), together = NewProfiler();
  for (const Record& r : records) Add(singly, r);
  EXPECT_EQ(Add(together, all), all.size());
  expectSameProfiler(together, singly);
  // Three names each until record 200 and 250 bring a fourth name each:
  // a limit of four stops at record 251, the first met with five names
  // known; a limit of three at record 200, the first with four values.
  Profiler limited = NewProfiler();
  EXPECT_EQ(Add(limited, all, 4), 251u);
  EXPECT_EQ(limited.rows, 251);
  Profiler narrower = NewProfiler();
  EXPECT_EQ(Add(narrower, all, 3), 200u);
  Profiler none = NewProfiler();
  EXPECT_EQ(Add(none, all, 2), 0u);
}

TEST(Sketch, SmallCounts) {
  HLL h;
  EXPECT_EQ(Estimate(h), 0);
  Add(h, "one");
  EXPECT_EQ(Estimate(h), 1);
  Add(h, "one");
  EXPECT_EQ(Estimate(h), 1);
  Add(h, "two");
  EXPECT_EQ(Estimate(h), 2);
}

TEST(Sketch, HashIsTheDigestPrefix) {
  // Lengths around the one-block fast path (55/56) and beyond.
  std::string v;
  for (int len = 0; len <= 130; ++len) {
    Digest d = Sha256(v);
    uint64_t want = 0;
    for (int i = 0; i < 8; ++i) want = (want << 8) | d[i];
    EXPECT_EQ(detail::hash64(v), want) << len;
    v.push_back(static_cast<char>('a' + len % 26));
  }
}

TEST(Sketch, RankAndIndex) {
  HLL h;
  detail::addHash(h, 0);  // register 0, all remaining bits zero: rank 51
  EXPECT_EQ(h.registers[0], 51);
  detail::addHash(h, ~uint64_t{0});  // last register, rank 1
  EXPECT_EQ(h.registers[kSketchRegisters - 1], 1);
  detail::addHash(h, (uint64_t{5} << 50) | (uint64_t{1} << 40));  // register 5, 9 zero bits then a one
  EXPECT_EQ(h.registers[5], 10);
  detail::addHash(h, (uint64_t{5} << 50) | (uint64_t{1} << 49));  // a lower rank leaves it
  EXPECT_EQ(h.registers[5], 10);
}

TEST(Sketch, BiasTable) {
  // An empty sketch's raw estimate lies on row 0; six nearest rows are 0-5.
  const double raw0 = 193609743.86875492 / kSketchRegisters;
  EXPECT_NEAR(raw0, 11817.000969, 1e-6);
  const double b = detail::estimateBias(raw0);
  EXPECT_GT(b, 11000);
  EXPECT_LT(b, 11817.000969);
  // At the top the six rows 251-256 average about 58.
  EXPECT_NEAR(detail::estimateBias(1e9), 58, 5);
  EXPECT_NEAR(detail::estimateBias(81975.051996), 58, 5);
}

// The standard error of precision 14 is 1.04 / sqrt(16384) = 0.8125%; the
// hashes are fixed, so three standard errors bound these exact results.
TEST(Sketch, ErrorBound) {
  HLL h;
  int64_t n = 0;
  for (int64_t target : {1000, 10000, 40000, 100000}) {
    for (; n < target; ++n) Add(h, "value-" + std::to_string(n));
    const double err = std::fabs(static_cast<double>(Estimate(h)) - target) / target;
    EXPECT_LT(err, 3 * 0.008125) << target << " estimated " << Estimate(h);
  }
}

}  // namespace
}  // namespace vemra::inventory
