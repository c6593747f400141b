/*
 * Runs the duplicate measurement end to end on small record sets and checks its time reader and
 * its disk index alone. Most record tests go through OrganizeTest::run, which gathers what emit
 * receives and looks for leftovers of the work folder before the test reads the report. The index
 * tests append and visit directly, with sizes chosen to force overflow pages or to avoid them. The
 * last test compares Run's counts with naive, a plain in-memory model of the same rules, over
 * seeded random sets, so a change of the rules has to be made in both.
 */
#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files/files.h"
#include "platform/tidewell/format/format.h"
#include "base/files/tempdir_test.h"
#include "platform/tidewell/organize/internal.h"

namespace vemra::organize {
namespace {

using inventory::Record;
using ::testing::IsEmpty;

// The result of one Run, with the kept records and their clusters in the order emit received them,
// which is the walk order.
struct Outcome {
  RunResult r;
  std::vector<std::pair<Record, std::string>> kept;
};

class OrganizeTest : public files::testing::TempDirTest {
 protected:
  // Threshold and MemoryBytes stay 0, so a test that does not set them gets 0.85 and 8,388,608
  // bytes. Without text fields only exact duplicates are removed.
  Config config(std::vector<std::string> text = {}) {
    Config c;
    c.OutDir = Path("out");
    c.TextFields = std::move(text);
    return c;
  }
  Outcome run(const std::vector<Record>& records, Config cfg) {
    Outcome o;
    o.r = organize::Run(Context::Background(), [&](const AddFunc& add) -> Status {
      for (const auto& r : records) VEMRA_TRY(add(r));
      return Ok();
    }, [&](const Record& rec, std::string_view cluster) -> Status {
      // The cluster arrives as a view, so it is copied to outlive the callback.
      o.kept.emplace_back(rec, std::string(cluster));
      return Ok();
    }, std::move(cfg));
    // The work folder is gone, the caller's folder stays.
    if (std::filesystem::exists(Path("out"))) {
      // Holds for failed runs too. The folder may be absent altogether, since a refused config
      // creates nothing.
      EXPECT_THAT(Names("out"), IsEmpty());
    }
    return o;
  }
};

// The pair type is the map's own element type, which lets a test write std::nullopt for a field
// that is present but null.
Record rec(std::initializer_list<std::pair<const std::string, std::optional<std::string>>> fields) {
  return Record(fields);
}

TEST_F(OrganizeTest, NoRecord) {
  Outcome o = run({}, config());
  ASSERT_TRUE(o.r.status) << o.r.status.error().text();
  EXPECT_EQ(o.r.report.Input, 0);
  EXPECT_EQ(o.r.report.Groups, 0);
  EXPECT_TRUE(o.kept.empty());
}

TEST_F(OrganizeTest, ThreeIdenticalRecords) {
  Record a = rec({{"name", "ann"}, {"note", std::nullopt}});
  Outcome o = run({a, a, a}, config());
  ASSERT_TRUE(o.r.status);
  EXPECT_EQ(o.r.report.Output, 1);
  EXPECT_EQ(o.r.report.ExactRemoved, 2);
  // Clusters counts the kept records that absorbed something, not the absorptions: two copies
  // taken in by one record make 1.
  EXPECT_EQ(o.r.report.Clusters, 1);
  ASSERT_EQ(o.kept.size(), 1u);
  EXPECT_EQ(o.kept[0].first, a);
  EXPECT_EQ(o.kept[0].second, detail::digest("{\"name\":\"ann\",\"note\":null}"));
}

// Only the fourth record repeats an earlier one. detail::value gives an empty text for the empty,
// null and absent field alike, so an exact match has to rest on the JSON form, where the three
// differ.
TEST_F(OrganizeTest, EmptyAndAbsentValuesDiffer) {
  Outcome o = run({rec({{"a", ""}}), rec({{"a", std::nullopt}}), rec({}), rec({{"a", ""}})}, config());
  EXPECT_EQ(o.r.report.Output, 3);
  EXPECT_EQ(o.r.report.ExactRemoved, 1);
}

TEST_F(OrganizeTest, NearDuplicatesNeedTextFields) {
  Record a = rec({{"id", "1"}, {"text", "the quick brown fox"}});
  Record b = rec({{"id", "2"}, {"text", "the quick brown cat"}});
  Outcome o = run({a, b}, config());
  EXPECT_EQ(o.r.report.Output, 2);
  // Same words in another order and case: equal signatures, a near duplicate.
  Record c = rec({{"id", "3"}, {"text", "Fox BROWN the, quick!"}});
  // The walk follows the input here, as no record has a time: c is a near duplicate of the first
  // a, and the second a is an exact one. Both join the same cluster.
  Outcome near = run({a, c, a}, config({"text"}));
  ASSERT_TRUE(near.r.status);
  EXPECT_EQ(near.r.report.NearRemoved, 1);
  EXPECT_EQ(near.r.report.ExactRemoved, 1);
  EXPECT_EQ(near.r.report.Clusters, 1);
  EXPECT_EQ(near.r.report.Output, 1);
}

// The two texts hold the same words, so in one group the second record would be a near duplicate;
// only the entity key keeps both.
TEST_F(OrganizeTest, CandidatesComeOnlyFromTheOwnGroup) {
  Record a = rec({{"user", "u1"}, {"text", "same words here"}});
  Record b = rec({{"user", "u2"}, {"text", "here same words"}});
  Config cfg = config({"text"});
  cfg.EntityKey = "user";
  Outcome o = run({a, b}, cfg);
  EXPECT_EQ(o.r.report.Output, 2);
  EXPECT_EQ(o.r.report.Groups, 2);
}

TEST_F(OrganizeTest, WalkOrderByTimeThenPosition) {
  Record r10 = rec({{"id", "a"}, {"time", "2024-01-01T10:00:00Z"}, {"text", "one two three"}});
  Record r09 = rec({{"id", "b"}, {"time", "2024-01-01T09:00:00Z"}, {"text", "three two one"}});
  Record none = rec({{"id", "c"}, {"text", "two three one"}});
  Outcome o = run({r10, r09, none}, config({"text"}));
  ASSERT_TRUE(o.r.status);
  // The walk meets input positions 1, 0, 2. One conflict is r10, met after a higher position, and
  // the other is the record without a time.
  EXPECT_EQ(o.r.report.OrderingConflicts, 2);
  EXPECT_EQ(o.r.report.NearRemoved, 2);
  ASSERT_EQ(o.kept.size(), 1u);
  EXPECT_EQ(o.kept[0].first, r09);
  // Without text the walk order shows in the kept records.
  Outcome plain = run({r10, r09, none}, config());
  ASSERT_EQ(plain.kept.size(), 3u);
  EXPECT_EQ(plain.kept[0].first, r09);
  EXPECT_EQ(plain.kept[1].first, r10);
  EXPECT_EQ(plain.kept[2].first, none);
}

// 12:00 at +02:00 is 10:00 UTC, the same instant as b, so a goes before b by input position; c is
// half a second earlier and comes first.
TEST_F(OrganizeTest, SameInstantInOtherZonesGoesBySeq) {
  Record a = rec({{"id", "a"}, {"timestamp", "2024-01-01T12:00:00+02:00"}});
  Record b = rec({{"id", "b"}, {"timestamp", "2024-01-01T10:00:00Z"}});
  Record c = rec({{"id", "c"}, {"timestamp", "2024-01-01T09:59:59.5-00:00"}});
  Outcome o = run({a, b, c}, config());
  ASSERT_EQ(o.kept.size(), 3u);
  EXPECT_EQ(o.kept[0].first, c);
  EXPECT_EQ(o.kept[1].first, a);
  EXPECT_EQ(o.kept[2].first, b);
  EXPECT_EQ(o.r.report.OrderingConflicts, 1);  // a (seq 0) met after c (seq 2)
}

TEST_F(OrganizeTest, ThresholdJustInsideAndOutside) {
  // Twenty shared words and a few more on one side: a similarity a little
  // below 1, whatever it is exactly.
  std::string words;
  for (int i = 0; i < 20; ++i) words += " w" + std::to_string(i);
  Record a = rec({{"id", "1"}, {"text", words}});
  Record b;
  double s = 1;
  // Adds one more extra word per round until some slot differs. With one extra word the sets share
  // 20 of 21 words, so the first similarity below 1 is expected to be high.
  for (int extra = 1; extra < 10 && s == 1; ++extra) {
    std::string more = words;
    for (int k = 0; k < extra; ++k) more += " x" + std::to_string(k);
    b = rec({{"id", "2"}, {"text", more}});
    bool ta, tb;
    s = detail::similar(detail::signature(a, {"text"}, &ta), detail::signature(b, {"text"}, &tb));
  }
  ASSERT_GE(s, 0.8);
  // Must be below 1: similarities are multiples of 1/64, so s + 1/64 is then still at most 1 and
  // an accepted Threshold.
  ASSERT_LT(s, 1.0);
  Config inside = config({"text"});
  inside.Threshold = s;
  EXPECT_EQ(run({a, b}, inside).r.report.NearRemoved, 1);
  Config outside = config({"text"});
  // The next value a similarity can take. The pair scores exactly s, which passes a threshold of
  // s, as the comparison is inclusive, and fails this one.
  outside.Threshold = s + 1.0 / 64;
  EXPECT_EQ(run({a, b}, outside).r.report.NearRemoved, 0);
}

TEST_F(OrganizeTest, ConfigRefusals) {
  // NaN needs its own case because it compares false with both ends of the range.
  for (double t : {1.5, -0.1, std::nan("")}) {
    Config c = config();
    c.Threshold = t;
    Outcome o = run({}, c);
    EXPECT_EQ(o.r.status.error(), Error(kErrInvalidConfig));
  }
  Config neg = config();
  neg.MemoryBytes = -1;
  EXPECT_EQ(run({}, neg).r.status.error(), Error(kErrInvalidConfig));
  Config noOut = config();
  noOut.OutDir.clear();
  EXPECT_EQ(run({}, noOut).r.status.error(), Error(kErrInvalidConfig));
  // The refusal comes before any folder is made, so OutDir itself must not exist.
  EXPECT_FALSE(std::filesystem::exists(Path("out")));
}

TEST_F(OrganizeTest, RecordLimit) {
  // {"a":"…"} is 8 bytes around the value.
  Outcome ok = run({rec({{"a", std::string(1048576 - 8, 'x')}})}, config());
  EXPECT_TRUE(ok.r.status) << ok.r.status.error().text();
  Outcome over = run({rec({{"a", std::string(1048576 - 7, 'x')}})}, config());
  // The error arises in add and passes through the producer's VEMRA_TRY, so this also checks that
  // Run returns it unchanged.
  EXPECT_EQ(over.r.status.error(), Error(kErrRecordLimit));
}

// Any record is over a budget of one byte, so nine records make nine runs. The ids 0 to 3 repeat,
// leaving 4 distinct records and 5 copies, which lie in different runs and meet only in the merge.
TEST_F(OrganizeTest, SmallBudgetSpillsOneRunPerRecord) {
  std::vector<Record> rs;
  for (int i = 0; i < 9; ++i) rs.push_back(rec({{"id", std::to_string(i % 4)}}));
  Config c = config();
  c.MemoryBytes = 1;
  Outcome o = run(rs, c);
  ASSERT_TRUE(o.r.status);
  EXPECT_EQ(o.r.report.SpillRuns, 9);
  EXPECT_EQ(o.r.report.Output, 4);
  EXPECT_EQ(o.r.report.ExactRemoved, 5);
}

TEST_F(OrganizeTest, EmitErrorStopsAndFolderGoes) {
  static constexpr ErrorCode kStop{"test: stop"};
  // Calls Run directly because the emit of the run helper always succeeds. The folder check is
  // repeated below for the same reason.
  RunResult r = organize::Run(Context::Background(), [&](const AddFunc& add) -> Status {
    VEMRA_TRY(add(rec({{"a", "1"}})));
    return add(rec({{"a", "2"}}));
  }, [&](const Record&, std::string_view) -> Status { return Fail(kStop); }, config());
  EXPECT_EQ(r.status.error(), Error(kStop));
  EXPECT_THAT(Names("out"), IsEmpty());
}

TEST(Timestamp, Readings) {
  // An empty sec means that the text gives no time. 2024-03-01 is 1709251200 and ten hours add
  // 36,000, giving 1709287200; fraction digits past the ninth are cut off, not rounded.
  struct Case {
    const char* text;
    std::optional<int64_t> sec;
    int32_t nsec;
  } cases[] = {
      {"2024-03-01T10:00:00Z", 1709287200, 0},
      {"2024-03-01T12:00:00+02:00", 1709287200, 0},
      {"2024-03-01T10:00:00.123456789123Z", 1709287200, 123456789},
      {"2024-03-01", 1709251200, 0},
      {"1700000000", 1700000000, 0},
      {"-5", -5, 0},
      {"2023-02-30", std::nullopt, 0},
      {"2024-02-29", 1709164800, 0},
      {"2024-03-01T10:00:00", std::nullopt, 0},  // no zone
      {"2024-03-01 10:00:00Z", std::nullopt, 0},
      {"", std::nullopt, 0},
      {"12.5", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto t = detail::timestamp(c.text);
    // An assertion that ends the test, since c.sec is dereferenced below on the strength of t
    // having a value.
    ASSERT_EQ(t.has_value(), c.sec.has_value()) << c.text;
    if (t) {
      EXPECT_EQ(t->sec, *c.sec) << c.text;
      EXPECT_EQ(t->nsec, c.nsec) << c.text;
      // The row form must give back the same instant, or the walk would place a record by a time
      // other than its own.
      auto back = detail::parseRowTime(detail::formatTime(*t));
      ASSERT_TRUE(back) << detail::formatTime(*t);
      EXPECT_EQ(back->sec, t->sec);
      EXPECT_EQ(back->nsec, t->nsec);
    }
  }
  EXPECT_EQ(detail::formatTime(detail::Time{}), "0001-01-01T00:00:00Z");
  // A time beyond the years of RFC 3339 keeps its instant in the row form.
  auto far = detail::timestamp("999999999999");
  ASSERT_TRUE(far);
  // The instant lies far past the year 9999, so this covers the row form that is not RFC 3339.
  auto back = detail::parseRowTime(detail::formatTime(*far));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sec, 999999999999);
}

class DiskIndexTest : public files::testing::TempDirTest {};

TEST_F(DiskIndexTest, VisitsInAppendOrderAcrossOverflowPages) {
  MakeDir("idx");
  auto dir = files::OpenPrivateDir(Path("idx"));
  ASSERT_TRUE(dir);
  // Far more entries than expected and a cache of a few pages: long chains
  // of overflow pages, written out and read back.
  auto index = detail::DiskIndex::Create(Context::Background(), dir->get(), "index", 0, 0);
  ASSERT_TRUE(index);
  std::map<std::string, std::vector<std::string>> want;
  // A fixed seed, so that a failure repeats. An expected count of 0 gives the minimum of 16
  // buckets and a cache of 0 bytes the minimum of 4 slots, against 20,000 entries.
  std::mt19937 rng(5);
  for (int i = 0; i < 20000; ++i) {
    const std::string key = "e" + std::to_string(rng() % 50) + "0000";
    // The leading counter makes each value unique, so a lost, repeated or swapped entry shows in
    // the comparison.
    const std::string value = std::to_string(i) + std::string(rng() % 40, 'v');
    ASSERT_TRUE(index->Append(key, value));
    want[key].push_back(value);
  }
  for (int k = 0; k < 50; ++k) {
    const std::string key = "e" + std::to_string(k) + "0000";
    std::vector<std::string> got;
    ASSERT_TRUE(index->Visit(key, [&](std::string_view v) -> Status {
      got.emplace_back(v);
      return Ok();
    }));
    EXPECT_EQ(got, want[key]) << key;
  }
  // The key is as long as "e00000" and differs from it only in the last byte, so nothing short of
  // comparing the whole key tells them apart within a bucket.
  int calls = 0;
  ASSERT_TRUE(index->Visit("e0000x", [&](std::string_view) -> Status {
    ++calls;
    return Ok();
  }));
  EXPECT_EQ(calls, 0);  // shares a prefix with e0 keys, never visited for them
}

TEST_F(DiskIndexTest, DigestKeysAndValuesComeBackAsStored) {
  MakeDir("idx");
  auto dir = files::OpenPrivateDir(Path("idx"));
  ASSERT_TRUE(dir);
  // 1 MiB of cache is 256 slots and 100 expected entries still give 16 buckets, so no page is
  // evicted and the test is about the encoding alone.
  auto index = detail::DiskIndex::Create(Context::Background(), dir->get(), "index", 1 << 20, 100);
  ASSERT_TRUE(index);
  const std::string hex = detail::digest("a");
  std::string upper = hex;
  // One uppercase digit makes packHex refuse the text. It is then stored with a length, because
  // packing it would bring it back in lowercase.
  upper[10] = 'A';
  // Stored as bytes, as text, and a lookalike that must stay apart.
  ASSERT_TRUE(index->Append("e" + hex, hex));
  ASSERT_TRUE(index->Append("e" + upper, upper));
  ASSERT_TRUE(index->Append("n" + hex, "1234"));
  auto all = [&](const std::string& key) {
    std::vector<std::string> got;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return void and this lambda returns
    // a value.
    EXPECT_TRUE(index->Visit(key, [&](std::string_view v) -> Status {
      got.emplace_back(v);
      return Ok();
    }));
    return got;
  };
  EXPECT_EQ(all("e" + hex), std::vector<std::string>{hex});
  EXPECT_EQ(all("e" + upper), std::vector<std::string>{upper});
  EXPECT_EQ(all("n" + hex), std::vector<std::string>{"1234"});
  EXPECT_EQ(all("c" + hex), std::vector<std::string>{});
  // A key that the index cannot hold is never found and refused on append.
  EXPECT_EQ(all(std::string(300, 'k')), std::vector<std::string>{});
  // 300 bytes do not fit the one-byte key length. Visit treats such a key as absent, while Append
  // has to report it.
  EXPECT_FALSE(index->Append(std::string(300, 'k'), "v"));
}

TEST_F(DiskIndexTest, CorruptPage) {
  MakeDir("idx");
  auto dir = files::OpenPrivateDir(Path("idx"));
  ASSERT_TRUE(dir);
  auto index = detail::DiskIndex::Create(Context::Background(), dir->get(), "index", 0, 0);
  ASSERT_TRUE(index);
  // Every bucket claims more entries than a page holds.
  MakeFile("idx/index", std::string(16 * detail::DiskIndex::kPage, '\xff'));
  // This is the first load of the page, so no cached copy hides the overwritten file. Its end
  // field reads as 4294967295, above the page size of 4096, and all 16 buckets are filled so that
  // the key's hash does not matter.
  auto s = index->Visit("ekey", [](std::string_view) -> Status { return Ok(); });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "organize: corrupt index");
}

// The naive reference: the walk order by sorting, and every kept record of
// the group compared with every later one.
struct Naive {
  Report report;
};

// Needs cfg.Threshold set, as 0 is compared as it stands and not replaced by 0.85, and ignores
// cfg.TimestampField. MemoryBytes has no effect here.
Naive naive(const std::vector<Record>& records, const Config& cfg) {
  struct R {
    Record rec;
    std::string json, group, cluster;
    std::optional<detail::Time> t;
    int64_t seq;
  };
  Naive n;
  std::vector<R> rows;
  for (size_t i = 0; i < records.size(); ++i) {
    R r{records[i], detail::recordJson(records[i]), std::string(detail::value(records[i], cfg.EntityKey)), "", {}, 0};
    r.cluster = detail::digest(r.json);
    r.seq = static_cast<int64_t>(i);
    std::string_view f;
    for (std::string_view name : {"timestamp", "created_at", "time", "date", "signup_date"}) {
      // The first field that is not empty decides. If its text is no time, the record has none,
      // and later fields are not tried.
      if (!detail::value(r.rec, name).empty()) {
        f = name;
        break;
      }
    }
    if (!f.empty()) r.t = detail::timestamp(detail::value(r.rec, f));
    if (!r.t) ++n.report.OrderingConflicts;
    rows.push_back(std::move(r));
  }
  n.report.Input = static_cast<int64_t>(rows.size());
  // Input positions are unique, so the order is total and an unstable sort gives one result.
  std::sort(rows.begin(), rows.end(), [](const R& a, const R& b) {
    if (a.group != b.group) return a.group < b.group;
    if (a.t.has_value() != b.t.has_value()) return a.t.has_value();
    if (a.t && (a.t->sec != b.t->sec || a.t->nsec != b.t->nsec)) {
      return a.t->sec != b.t->sec ? a.t->sec < b.t->sec : a.t->nsec < b.t->nsec;
    }
    return a.seq < b.seq;
  });
  // Maps a record's content digest to the cluster it ended in. No group is needed in the key:
  // equal content includes an equal entity field.
  std::map<std::string, std::string> contentCluster;  // last stored
  std::set<std::string> absorbed;
  struct Kept {
    std::string group, cluster;
    detail::Signature sig;
  };
  std::vector<Kept> keptWithText;  // in retained order
  for (size_t i = 0; i < rows.size(); ++i) {
    const R& r = rows[i];
    if (i == 0 || r.group != rows[i - 1].group) {
      ++n.report.Groups;
    } else if (r.seq < rows[i - 1].seq) {
      // Compares with the record just before, not with the highest so far: positions 5, 1, 2 in
      // one group count one conflict.
      ++n.report.OrderingConflicts;
    }
    bool hasText;
    const detail::Signature sig = detail::signature(r.rec, cfg.TextFields, &hasText);
    std::optional<std::string> cluster;
    bool exact = false;
    // Looked up before the signatures, so a copy of a record with text counts as exact and not as
    // near.
    if (auto it = contentCluster.find(r.cluster); it != contentCluster.end()) {
      cluster = it->second;
      exact = true;
    } else if (hasText) {
      // Takes the first kept record that reaches the threshold, hence the earliest in the walk,
      // even if a later one is more similar.
      for (const auto& k : keptWithText) {
        if (k.group == r.group && detail::similar(sig, k.sig) >= cfg.Threshold) {
          cluster = k.cluster;
          break;
        }
      }
    }
    if (cluster) {
      if (exact) {
        ++n.report.ExactRemoved;
      } else {
        ++n.report.NearRemoved;
        // Remembers the near duplicate's content too, so a later copy of it is exact and joins the
        // same cluster.
        contentCluster[r.cluster] = *cluster;
      }
      if (absorbed.insert(*cluster).second) ++n.report.Clusters;
      continue;
    }
    contentCluster[r.cluster] = r.cluster;
    // Only kept records become candidates. If B was absorbed by A, a later C that resembles B but
    // not A is kept.
    if (hasText) keptWithText.push_back({r.group, r.cluster, sig});
    ++n.report.Output;
  }
  return n;
}

TEST_F(OrganizeTest, MatchesNaiveAllPairsOnRandomSets) {
  const std::vector<std::string> vocab = {"alpha", "beta", "gamma", "delta", "eps", "zeta", "eta", "theta"};
  // Small budgets spill the sort often and move each group's band entries
  // to the disk index after a record or two; the default keeps them in
  // memory. Every tenth set is larger, with more runs to merge.
  for (uint32_t seed = 1; seed <= 100; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::vector<Record> records;
    const int n = static_cast<int>(rng() % (seed % 10 == 0 ? 600 : 120));
    for (int i = 0; i < n; ++i) {
      if (!records.empty() && rng() % 6 == 0) {
        records.push_back(records[rng() % records.size()]);  // an exact copy
        continue;
      }
      Record r;
      r["user"] = "u" + std::to_string(rng() % 3);
      r["x"] = std::to_string(rng() % 4);
      // Three days and three hours make nine instants, so ties are common, and about a quarter of
      // the new records have no time.
      if (rng() % 4 != 0) r["time"] = "2024-01-0" + std::to_string(1 + rng() % 3) + "T0" + std::to_string(rng() % 3) + ":00:00Z";
      std::string text;
      const int words = 2 + static_cast<int>(rng() % 4);
      for (int w = 0; w < words; ++w) text += vocab[rng() % 5] + (rng() % 2 ? " " : ", ");
      // An empty text has no words, so such a record can only be an exact duplicate.
      if (rng() % 5 == 0) text = "";
      r["text"] = text;
      records.push_back(std::move(r));
    }
    Config cfg = config({"text"});
    cfg.EntityKey = seed % 2 ? "user" : "";
    // One of 0.8, 0.85, 0.9, 0.95 and 1. At 0.8 at most 12 of the 64 slots differ, so if each slot
    // feeds one of the 16 bands, some band key still matches and the band search misses no pair
    // that naive finds.
    cfg.Threshold = 0.8 + 0.2 * (rng() % 5) / 4;
    cfg.MemoryBytes = rng() % 2 ? 200 + static_cast<int64_t>(rng() % 2000) : 0;
    Config ref = cfg;
    Naive want = naive(records, ref);
    Outcome got = run(records, cfg);
    ASSERT_TRUE(got.r.status) << got.r.status.error().text();
    const Report& a = got.r.report;
    const Report& b = want.report;
    // SpillRuns is left out, since naive does not spill.
    EXPECT_EQ(a.Input, b.Input);
    EXPECT_EQ(a.Output, b.Output);
    EXPECT_EQ(a.ExactRemoved, b.ExactRemoved);
    EXPECT_EQ(a.NearRemoved, b.NearRemoved);
    EXPECT_EQ(a.Clusters, b.Clusters);
    EXPECT_EQ(a.Groups, b.Groups);
    EXPECT_EQ(a.OrderingConflicts, b.OrderingConflicts);
    EXPECT_EQ(a.Output + a.ExactRemoved + a.NearRemoved, a.Input);
  }
}

}  // namespace
}  // namespace vemra::organize
