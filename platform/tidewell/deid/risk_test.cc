/*
 * Checks AssessRisk on small views with known answers, then on random views against a plain
 * in-memory computation. Rows made by classOf pass through RiskTest::assess, which emits them in
 * order and checks that the temporary folder is empty afterwards. Tests that need a failing feed,
 * a cancelled context or a direct look at emit's status call AssessRisk themselves. A refused view
 * is still expected to have counts, so many tests check the report next to the verdict.
 */
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files/files.h"
#include "base/json/json.h"
#include "platform/tidewell/deid/deid.h"
#include "base/files/tempdir_test.h"

namespace vemra::deid {
namespace {

using ::testing::IsEmpty;

// The arguments of one emit call; qi and phi must match the option lists in length, or emit
// refuses the row.
struct Row {
  std::string subject;
  std::vector<std::string> qi;
  std::vector<std::string> phi;
  bool suppressed = false;
};

// Gives each test a temporary folder of its own, under which the work folder is made; Names()
// lists what is left there.
class RiskTest : public files::testing::TempDirTest {
 protected:
  // Sets the names and the folder and leaves the rest alone, so the defaults of AssessRisk apply
  // unless a test changes them.
  RiskOptions options(std::vector<std::string> qi, std::vector<std::string> phi = {}) {
    RiskOptions o;
    o.QI = std::move(qi);
    o.PHI = std::move(phi);
    o.TempDir = root_;
    return o;
  }
  RiskResult assess(const std::vector<Row>& rows, RiskOptions o, const Context& ctx = Context::Background()) {
    RiskResult r = AssessRisk(ctx, [&](const RiskEmit& emit) -> Status {
      // Stops at the first refused row and returns its error as the feed's.
      for (const auto& row : rows) VEMRA_TRY(emit(row.subject, row.qi, row.phi, row.suppressed));
      return Ok();
    }, std::move(o));
    // Whatever the outcome, nothing of the work folder is left.
    EXPECT_THAT(Names(), IsEmpty());
    return r;
  }
};

// `n` subjects "s0".."s(n-1)", one retained record each, all in the class
// of `qi`, with sensitive values taken in turn from `values` (counts give
// how many subjects hold each).
std::vector<Row> classOf(const std::string& prefix, std::vector<std::string> qi,
                         std::vector<std::pair<std::string, int>> values = {}, int n = 0) {
  // Without values, n sets the number of subjects. With values, their counts do and n is ignored:
  // {"flu", 8}, {"gout", 3} gives s0 to s7 flu and s8 to s10 gout. Classes joined into one view
  // need different prefixes, or their subjects would be the same people.
  std::vector<Row> rows;
  if (values.empty()) {
    for (int i = 0; i < n; ++i) rows.push_back({prefix + std::to_string(i), qi, {}, false});
    return rows;
  }
  int i = 0;
  for (const auto& [v, count] : values) {
    for (int c = 0; c < count; ++c) rows.push_back({prefix + std::to_string(i++), qi, {v}, false});
  }
  return rows;
}

// Joins views, so a test can write its classes as a sum.
std::vector<Row> operator+(std::vector<Row> a, const std::vector<Row>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Compares with the bare error, so a refusal wrapped in more text would not count as one.
bool refused(const RiskResult& r) { return !r.status && r.status.error() == Error(kErrDisclosureRefused); }

// Nothing breaks a class threshold here; the view is refused because it has no retained subject.
// MinK keeps its zero, as no class set it.
TEST_F(RiskTest, EmptyViewIsRefused) {
  RiskResult r = assess({}, options({"zip"}));
  EXPECT_TRUE(refused(r));
  EXPECT_EQ(r.report.Records, 0);
  EXPECT_EQ(r.report.Subjects, 0);
  EXPECT_EQ(r.report.Classes, 0);
  EXPECT_EQ(r.report.MinK, 0);
  EXPECT_EQ(r.report.PopulationUniqueness, "unknown");
}

// Without a sensitive column K defaults to 5, so five subjects are just enough.
TEST_F(RiskTest, ClassOfFiveSubjectsPasses) {
  RiskResult r = assess(classOf("s", {"123", "40-49"}, {}, 5), options({"zip3", "band"}));
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_EQ(r.report.Classes, 1);
  EXPECT_EQ(r.report.MinK, 5);
  EXPECT_EQ(r.report.ClassSizes, (std::map<std::string, int64_t>{{"5", 1}}));
  EXPECT_EQ(r.report.BelowKSubjects, 0);
}

TEST_F(RiskTest, ClassesOfOneTwoAndK) {
  // Classes of 1, 2 and 5 subjects: the two small ones break k = 5.
  RiskResult r = assess(classOf("a", {"1"}, {}, 1) + classOf("b", {"2"}, {}, 2) + classOf("c", {"3"}, {}, 5),
                        options({"zip"}));
  EXPECT_TRUE(refused(r));
  EXPECT_EQ(r.report.Classes, 3);
  EXPECT_EQ(r.report.MinK, 1);
  EXPECT_EQ(r.report.SingletonSubjects, 1);
  // The classes of 1 and 2 add up to 3 subjects; the class of 5 is not below K and adds none.
  EXPECT_EQ(r.report.BelowKSubjects, 3);
  EXPECT_EQ(r.report.ClassSizes, (std::map<std::string, int64_t>{{"1", 1}, {"2", 1}, {"5", 1}}));
  EXPECT_EQ(r.report.Subjects, 8);
  EXPECT_EQ(r.report.RetainedSubjects, 8);
}

// One subject fewer than the default K, and all four are reported as being below it.
TEST_F(RiskTest, FourSubjectsAreBelowK) {
  RiskResult r = assess(classOf("s", {"x"}, {}, 4), options({"zip"}));
  EXPECT_TRUE(refused(r));
  EXPECT_EQ(r.report.BelowKSubjects, 4);
}

// s0 has four records in all: 4 + 3 gives 7 records but still 4 subjects, so repeating a subject
// cannot lift a class to K.
TEST_F(RiskTest, RepeatedRecordsOfOneSubjectCountOnce) {
  std::vector<Row> rows = classOf("s", {"x"}, {}, 4);
  for (int i = 0; i < 3; ++i) rows.push_back({"s0", {"x"}, {}, false});
  RiskResult r = assess(rows, options({"zip"}));
  EXPECT_TRUE(refused(r));
  EXPECT_EQ(r.report.Records, 7);
  EXPECT_EQ(r.report.Subjects, 4);
  EXPECT_EQ(r.report.MinK, 4);
}

// One sensitive column, defaults: K 11, L 2, MaxShare 0.8 (11 x 0.8 = 8.8).
TEST_F(RiskTest, SensitiveValuesPerClass) {
  // Each row is a single class, so its counts add up to the class size: five twos and a one make
  // 11. The row with 10 subjects keeps its shares low (5 of 10), so K alone decides there.
  struct Case {
    const char* why;
    std::vector<std::pair<std::string, int>> values;
    bool ok;
  } cases[] = {
      {"8 and 3: no value over 8.8", {{"flu", 8}, {"gout", 3}}, true},
      {"9 on one value is over 8.8", {{"flu", 9}, {"gout", 2}}, false},
      {"one sensitive value for the whole class breaks l = 2 and the share", {{"flu", 11}}, false},
      {"six values of at most 2 subjects", {{"a", 2}, {"b", 2}, {"c", 2}, {"d", 2}, {"e", 2}, {"f", 1}}, true},
      {"10 subjects are below the raised K of 11", {{"flu", 5}, {"gout", 5}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    RiskResult r = assess(classOf("s", {"q"}, c.values), options({"zip"}, {"dx"}));
    EXPECT_EQ(static_cast<bool>(r.status), c.ok) << (r.status ? "" : r.status.error().text());
    if (!c.ok) {
      EXPECT_TRUE(refused(r));
    }
    // Also checked for refused rows, since the class pass runs to its end before the refusal is
    // returned.
    EXPECT_EQ(r.report.Classes, 1);
  }
}

TEST_F(RiskTest, OneSensitiveValuePerClassIsRefusedEveryWhere) {
  // Two classes of 11, each with a single sensitive value: l-diversity fails.
  RiskResult r = assess(classOf("a", {"1"}, {{"flu", 11}}) + classOf("b", {"2"}, {{"gout", 11}}),
                        options({"zip"}, {"dx"}));
  // Both classes have the full 11 subjects, so K is met and BelowKSubjects stays zero. One
  // distinct value is below L, and 11 holders are over 8.8.
  EXPECT_TRUE(refused(r));
  EXPECT_EQ(r.report.Classes, 2);
  EXPECT_EQ(r.report.MinK, 11);
  EXPECT_EQ(r.report.BelowKSubjects, 0);
}

TEST_F(RiskTest, SuppressionAtTheThreshold) {
  // 20 subjects with one record each: 1 suppressed is 1 <= 20 x 0.05.
  std::vector<Row> rows = classOf("s", {"x"}, {}, 19);
  rows.push_back({"gone1", {"y"}, {}, true});
  RiskResult one = assess(rows, options({"zip"}));
  ASSERT_TRUE(one.status) << one.status.error().text();
  EXPECT_EQ(one.report.SuppressedSubjects, 1);
  EXPECT_EQ(one.report.SuppressedRecords, 1);
  EXPECT_EQ(one.report.Classes, 1);  // the suppressed record forms no class
  // Two of 20 are over it.
  rows.erase(rows.begin());
  rows.push_back({"gone2", {"y"}, {}, true});
  RiskResult two = assess(rows, options({"zip"}));
  EXPECT_TRUE(refused(two));
  EXPECT_EQ(two.report.SuppressedSubjects, 2);
}

TEST_F(RiskTest, SubjectWithBothKindsCountsInBoth) {
  std::vector<Row> rows = classOf("s", {"x"}, {}, 5);
  rows.push_back({"s0", {"other"}, {}, true});
  RiskResult r = assess(rows, options({"zip"}));
  EXPECT_EQ(r.report.RetainedSubjects, 5);
  EXPECT_EQ(r.report.SuppressedSubjects, 1);
  // s0 is retained and suppressed but is one subject, so the two kinds add up to 6 while the total
  // is 5.
  EXPECT_EQ(r.report.Subjects, 5);
  EXPECT_TRUE(refused(r));  // 1 of 6 records suppressed is over 0.3 records
}

// With a single suppressed record there is no retained subject, and the suppressed share is over
// the bound as well.
TEST_F(RiskTest, OnlySuppressedRecordsAreRefused) {
  RiskResult r = assess({{"s", {"x"}, {}, true}}, options({"zip"}));
  EXPECT_TRUE(refused(r));
  EXPECT_EQ(r.report.RetainedSubjects, 0);
}

TEST_F(RiskTest, OptionsRefusedBeforeAnythingIsMade) {
  struct Case {
    const char* why;
    RiskOptions o;
  };
  // Starts from options that would be accepted and changes one field, so each row is refused for
  // its own reason.
  auto with = [&](auto change) {
    RiskOptions o = options({"zip"}, {"dx"});
    change(o);
    return o;
  };
  // The K row is built without a sensitive column, because with one a K of 4 would be raised to 11
  // and accepted.
  const Case cases[] = {
      {"K below 5 without a sensitive column",
       [&] { RiskOptions o = options({"zip"}); o.K = 4; return o; }()},
      {"L of 1", with([](RiskOptions& o) { o.L = 1; })},
      {"MaxShare 0.9", with([](RiskOptions& o) { o.MaxShare = 0.9; })},
      {"MaxShare negative", with([](RiskOptions& o) { o.MaxShare = -0.1; })},
      {"MaxShare NaN", with([](RiskOptions& o) { o.MaxShare = std::numeric_limits<double>::quiet_NaN(); })},
      {"MaxSuppression 0.1", with([](RiskOptions& o) { o.MaxSuppression = 0.1; })},
      {"MaxSuppression NaN", with([](RiskOptions& o) { o.MaxSuppression = std::nan(""); })},
      {"negative SortBytes", with([](RiskOptions& o) { o.SortBytes = -1; })},
      {"no TempDir", with([](RiskOptions& o) { o.TempDir.clear(); })},
      {"a name in both QI and PHI", with([](RiskOptions& o) { o.PHI = {"zip"}; })},
      {"a name twice in QI", with([](RiskOptions& o) { o.QI = {"a", "a"}; })},
      {"an empty name", with([](RiskOptions& o) { o.QI = {""}; })},
      {"a name that is not UTF-8", with([](RiskOptions& o) { o.PHI = {"\xff"}; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    bool fed = false;
    RiskResult r = AssessRisk(Context::Background(), [&](const RiskEmit&) -> Status {
      fed = true;
      return Ok();
    }, c.o);
    EXPECT_TRUE(refused(r));
    // The feed must not have been called: the options are checked before any record is asked for.
    EXPECT_FALSE(fed);
    EXPECT_EQ(r.report.Records, 0);
    // The refusal also comes before the work folder is made.
    EXPECT_THAT(Names(), IsEmpty());
  }
  RiskResult none = AssessRisk(Context::Background(), nullptr, options({"zip"}));
  EXPECT_TRUE(refused(none));
}

TEST_F(RiskTest, DefaultsAndRaisedK) {
  // K 7 with a sensitive column acts as 11: ten subjects are too few.
  RiskOptions o = options({"zip"}, {"dx"});
  o.K = 7;
  RiskResult r = assess(classOf("s", {"q"}, {{"a", 5}, {"b", 5}}), o);
  EXPECT_TRUE(refused(r));
  // With K raised to 11, all ten subjects of the only class are below it. At the given 7 the class
  // would have been large enough.
  EXPECT_EQ(r.report.BelowKSubjects, 10);
  // MaxSuppression 0 and -0 act as 0.05: one of 20 passes.
  for (double zero : {0.0, -0.0}) {
    RiskOptions z = options({"zip"});
    z.MaxSuppression = zero;
    std::vector<Row> rows = classOf("s", {"x"}, {}, 19);
    // The suppressed record has the same value as the retained class but does not join it. It is 1
    // of 20, exactly the default bound.
    rows.push_back({"gone", {"x"}, {}, true});
    EXPECT_TRUE(assess(rows, z).status);
  }
}

TEST_F(RiskTest, EmitRefusals) {
  struct Case {
    const char* why;
    Row row;
    // The first five rows fail a check that runs before the counters. The empty sensitive value is
    // found after the record was counted, hence 1.
    int64_t records;  // counted before the refusal
  } cases[] = {
      {"empty subject", {"", {"x"}, {"flu"}, false}, 0},
      {"subject not UTF-8", {"\xc3", {"x"}, {"flu"}, false}, 0},
      {"one qi value too few", {"s", {}, {"flu"}, false}, 0},
      {"one phi value too many", {"s", {"x"}, {"flu", "gout"}, false}, 0},
      {"qi value not UTF-8", {"s", {"\xff"}, {"flu"}, false}, 0},
      {"empty sensitive value of a retained record", {"s", {"x"}, {""}, false}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Keeps the status emit gave, so that it can be checked apart from the one AssessRisk returns.
    Status got = Ok();
    RiskResult r = AssessRisk(Context::Background(), [&](const RiskEmit& emit) -> Status {
      got = emit(c.row.subject, c.row.qi, c.row.phi, c.row.suppressed);
      return got;
    }, options({"zip"}, {"dx"}));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), Error(kErrDisclosureRefused));
    EXPECT_TRUE(refused(r));
    EXPECT_EQ(r.report.Records, c.records);
    EXPECT_THAT(Names(), IsEmpty());
  }
  // Empty qi values are fine, and a suppressed record's sensitive values
  // are not examined.
  Status ok = Status(Fail(kErrDisclosureRefused));
  // The result is dropped on purpose: a view with nothing but a suppressed record is refused as a
  // whole, and the question is what emit says. ok starts as a failure, so the check also proves
  // that emit was reached.
  AssessRisk(Context::Background(), [&](const RiskEmit& emit) -> Status {
    ok = emit("s", {""}, {""}, true);
    return ok;
  }, options({"zip"}, {"dx"}));
  EXPECT_TRUE(ok);
}

TEST_F(RiskTest, FeedErrorAndCancellationAreReturnedUnchanged) {
  static constexpr ErrorCode kFeed{"test: feed failed"};
  RiskResult r = AssessRisk(Context::Background(), [&](const RiskEmit& emit) -> Status {
    // One record gets in before the feed fails. Its count stays in the report beside the feed's
    // own error.
    VEMRA_TRY(emit("s", {"x"}, {}, false));
    return Fail(kFeed);
  }, options({"zip"}));
  EXPECT_EQ(r.status.error(), Error(kFeed));
  EXPECT_EQ(r.report.Records, 1);
  EXPECT_THAT(Names(), IsEmpty());

  Context ctx = Context::Background().WithCancel();
  RiskOptions small = options({"zip"});
  small.SortBytes = 64;  // spills, so the interrupt finds run files
  RiskResult c = AssessRisk(ctx, [&](const RiskEmit& emit) -> Status {
    for (int i = 0; i < 100; ++i) VEMRA_TRY(emit("s" + std::to_string(i), {"x"}, {}, false));
    ctx.Cancel();
    // emit looks at the context before anything else, so this record is not counted and Records
    // stays at 100.
    return emit("late", {"x"}, {}, false);
  }, small);
  EXPECT_EQ(c.status.error(), Error(kErrCanceled));
  EXPECT_EQ(c.report.Records, 100);
  EXPECT_THAT(Names(), IsEmpty());
}

// The work folder cannot be made under a missing folder. That error must come back as it is and
// not turn into a refusal, so a caller can tell a broken setup from a risky view.
TEST_F(RiskTest, MissingTempDirFailsUnchanged) {
  RiskOptions o = options({"zip"});
  o.TempDir = Path("absent");
  RiskResult r = AssessRisk(Context::Background(), [](const RiskEmit&) -> Status { return Ok(); }, o);
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().Is(kErrNotExist)) << r.status.error().text();
}

// Pins the field names and their order in the written form. The class sizes are text keys, so "12"
// comes before "5".
TEST_F(RiskTest, ReportJsonForm) {
  RiskResult r = assess(classOf("s", {"x"}, {}, 5) + classOf("t", {"y"}, {}, 12), options({"zip"}));
  ASSERT_TRUE(r.status);
  EXPECT_EQ(json::Write(r.report),
            "{\"Records\":17,\"Subjects\":17,\"RetainedRecords\":17,\"RetainedSubjects\":17,\"SuppressedRecords\":0,"
            "\"SuppressedSubjects\":0,\"MinK\":5,\"Classes\":2,\"SingletonSubjects\":0,\"BelowKSubjects\":0,"
            "\"ClassSizes\":{\"12\":1,\"5\":1},\"PopulationUniqueness\":\"unknown\"}");
}

// Quotes, angle brackets and ampersands are escaped, and an empty value stays in the list as "".
// The empty list is the key of the one class that a view without quasi-identifiers has.
TEST(RiskTuple, StandardJsonList) {
  EXPECT_EQ(RiskTuple(std::vector<std::string>{"a\"b", "<&>", ""}), "[\"a\\\"b\",\"\\u003c\\u0026\\u003e\",\"\"]");
  EXPECT_EQ(RiskTuple(std::vector<std::string>{}), "[]");
}

// The naive reference: every measure straight from its definition, with
// whole maps in memory.
struct Naive {
  RiskReport report;
  bool refused = false;
};

// Expects the final thresholds: it knows neither defaults nor the raised K, so the caller has to
// apply them first.
Naive naive(const std::vector<Row>& rows, int64_t K, int64_t L, double share, double supp) {
  Naive n;
  RiskReport& r = n.report;
  r.ClassSizes.emplace();
  r.PopulationUniqueness = "unknown";
  std::map<std::string, std::pair<bool, bool>> subjects;  // retained, suppressed
  std::map<std::vector<std::string>, std::set<std::string>> classes;
  // Class key, then column index, then value, then the subjects holding it. Sets drop repeated
  // records of a subject, which the sorted passes do by comparing neighbours.
  std::map<std::vector<std::string>, std::map<size_t, std::map<std::string, std::set<std::string>>>> holders;
  for (const auto& row : rows) {
    ++r.Records;
    auto& s = subjects[row.subject];
    if (row.suppressed) {
      ++r.SuppressedRecords;
      s.second = true;
      // A suppressed record joins no class and its sensitive values are not looked at, as in emit.
      continue;
    }
    ++r.RetainedRecords;
    s.first = true;
    classes[row.qi].insert(row.subject);
    for (size_t i = 0; i < row.phi.size(); ++i) holders[row.qi][i][row.phi[i]].insert(row.subject);
  }
  for (const auto& [_, s] : subjects) {
    ++r.Subjects;
    // Adds a bool, so a subject counts once per kind however many records it has.
    r.RetainedSubjects += s.first;
    r.SuppressedSubjects += s.second;
  }
  n.refused = r.RetainedSubjects == 0 || r.SuppressedSubjects > r.Subjects * supp || r.SuppressedRecords > r.Records * supp;
  for (const auto& [key, members] : classes) {
    const int64_t size = static_cast<int64_t>(members.size());
    ++r.Classes;
    ++(*r.ClassSizes)[std::to_string(size)];
    if (r.MinK == 0 || size < r.MinK) r.MinK = size;
    if (size == 1) ++r.SingletonSubjects;
    if (size < K) {
      r.BelowKSubjects += size;
      n.refused = true;
    }
    // Without sensitive columns this looks up an empty map and the loop does nothing.
    for (const auto& [col, values] : holders[key]) {
      if (static_cast<int64_t>(values.size()) < L) n.refused = true;
      for (const auto& [v, who] : values) {
        if (static_cast<double>(who.size()) > static_cast<double>(size) * share) n.refused = true;
      }
    }
  }
  return n;
}

// Comparing the written form covers all written fields at once, and a failure prints both reports.
void expectSameReport(const RiskReport& a, const RiskReport& b) {
  EXPECT_EQ(json::Write(a), json::Write(b));
}

TEST_F(RiskTest, MatchesNaiveComputationOnRandomViews) {
  int accepted = 0, refusedViews = 0;
  for (uint32_t seed = 1; seed <= 150; ++seed) {
    // The seed fixes the generator, so a failing view can be looked at again on its own.
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    // Zero names are allowed on both sides: without quasi-identifiers the retained records form
    // one class, and without sensitive columns K is not raised.
    const size_t nqi = rng() % 3, nphi = rng() % 3;
    std::vector<std::string> qiNames, phiNames;
    for (size_t i = 0; i < nqi; ++i) qiNames.push_back("q" + std::to_string(i));
    for (size_t i = 0; i < nphi; ++i) phiNames.push_back("p" + std::to_string(i));
    // Values that need escaping, share prefixes and sort across quotes.
    const std::vector<std::string> alphabet = {"", "a", "a\"", "ab", "<", "\xc3\xa9", "a,b", "\\"};
    const int subjects = 1 + static_cast<int>(rng() % 60);
    const int records = static_cast<int>(rng() % 200);
    const size_t qiValues = 1 + rng() % 3, phiValues = 1 + rng() % 6;
    std::vector<Row> rows;
    for (int i = 0; i < records; ++i) {
      Row row;
      // One subject in seven or so gets a quote at the end. subj1 and subj1" share a prefix, and
      // the sorted lines must still keep them apart.
      row.subject = "subj" + std::to_string(rng() % subjects) + (rng() % 7 == 0 ? "\"" : "");
      for (size_t q = 0; q < nqi; ++q) row.qi.push_back(alphabet[rng() % qiValues]);
      // Picks entries 1 to 6, so the empty text at 0 is left out; emit would refuse it and end the
      // feed. The line above may pick it for a quasi-identifier, where it is allowed.
      for (size_t p = 0; p < nphi; ++p) row.phi.push_back(alphabet[1 + rng() % phiValues]);
      row.suppressed = rng() % 40 == 0;
      rows.push_back(std::move(row));
    }
    RiskOptions o = options(qiNames, phiNames);
    o.K = 5 + static_cast<int64_t>(rng() % 4);
    o.L = 2 + static_cast<int64_t>(rng() % 2);
    // Runs from 0.3 to 0.795, within the accepted range.
    o.MaxShare = 0.3 + 0.5 * (rng() % 100) / 100.0;
    // Runs from 0.0005 to 0.05. Zero is left out, because it would be read as the default while
    // the naive side took it literally.
    o.MaxSuppression = 0.05 * (1 + rng() % 100) / 100.0;
    o.SortBytes = rng() % 2 ? 1 + static_cast<int64_t>(rng() % 2000) : 0;  // many spills, or none
    // Repeats the raise that AssessRisk applies to K when there are sensitive columns, so both
    // sides use the same threshold.
    const int64_t K = nphi > 0 ? std::max<int64_t>(o.K, 11) : o.K;
    Naive want = naive(rows, K, o.L, o.MaxShare, o.MaxSuppression);
    RiskResult got = assess(rows, o);
    // The reports are compared for refused views too, which holds the counts to the reference
    // whatever the verdict.
    expectSameReport(got.report, want.report);
    EXPECT_EQ(refused(got), want.refused);
    if (!want.refused) {
      EXPECT_TRUE(got.status);
    }
    (want.refused ? refusedViews : accepted)++;
  }
  // The random views reach both verdicts.
  EXPECT_GT(accepted, 5);
  // Without both counts the comparison could pass on views that all end the same way, and one of
  // the verdicts would go untested.
  EXPECT_GT(refusedViews, 5);
}

}  // namespace
}  // namespace vemra::deid
