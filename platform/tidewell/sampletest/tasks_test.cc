/*
 * Checks the task stage from its small text helpers up to whole builds. Tables of cases pin down
 * which values may be asked, how text is quoted and when an answer shows through. Small hand-made
 * pools then go through generate to test its rules for fill-in and estimate tasks, cancellation,
 * and the removal of answers from the data cards. The last test runs split, settleHoldout and
 * generate in that order with a fixed seed and compares the tasks with recorded lines. Most tables
 * carry a reason that is printed when a case fails.
 */
#include <gtest/gtest.h>

#include "platform/tidewell/sampletest/internal.h"

namespace vemra::sampletest::detail {
namespace {

// Covers both sides of the limits: 64 and 65 bytes, 32 and 31 hex digits. A near-placeholder fails
// twice over, since it misses the pattern and its bracket then rules it out as a plain value.
TEST(Eligible, Table) {
  const std::string hex32(32, 'a');
  struct Case {
    std::string value;
    bool want;
    const char* why;
  } cases[] = {
      {"", false, "empty"},
      {"pro", true, "short plain value"},
      {std::string(64, 'x'), true, "64 bytes"},
      {std::string(65, 'x'), false, "65 bytes"},
      {"a[b", false, "a bracket that is no placeholder"},
      {"a\nb", false, "a line feed"},
      {"[email_" + hex32 + "]", true, "a whole placeholder"},
      {"[ip_address_" + std::string(32, '0') + "]", true, "kind with underscores"},
      {"[Email_" + hex32 + "]", false, "upper-case kind"},
      {"[email_" + std::string(31, 'a') + "]", false, "31 digits"},
  };
  for (const Case& c : cases) EXPECT_EQ(eligible(c.value), c.want) << c.why;
}

// The raw strings hold the backslashes that quote must write out, while the inputs hold the real
// control characters.
TEST(Quote, Table) {
  struct Case {
    std::string in;
    const char* want;
    const char* why;
  } cases[] = {
      {"plain", R"("plain")", "unchanged"},
      {"a\"b\\c", R"("a\"b\\c")", "quote and backslash"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")", "short escapes"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")", "other controls and DEL"},
      {"\xff", R"("\xff")", "an invalid byte"},
      {"école ☃", "\"école ☃\"", "printable non-ASCII stays"},
      {"\u00a0", R"("\u00a0")", "a non-ASCII space is not printable"},
      {"\U000E0001", R"("\U000e0001")", "a format character above U+FFFF"},
  };
  for (const Case& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.why;
}

// The prompt is compared in full because its wording also decides which answers count as leaks.
// The clip cases sit on the limit: 80 bytes stay whole, 81 lose one and gain the dots.
TEST(Prompts, FillInAndClip) {
  EXPECT_EQ(fillPrompt("source_02", "plan"),
            "The first record in context comes from source_02 with the field \"plan\" masked as <MASKED>. The other "
            "records are from the same source. Give the most likely value of \"plan\" for the first record.");
  EXPECT_EQ(clip(std::string(80, 'a')), std::string(80, 'a'));
  EXPECT_EQ(clip(std::string(81, 'a')), std::string(80, 'a') + "...");
}

TEST(AnswerLeaks, Table) {
  struct Case {
    Values values;
    const char* field;
    bool want;
    const char* why;
  } cases[] = {
      {{{"amount_cents", "5"}, {"plan", "a"}}, "plan", true, "value inside another field's name"},
      {{{"plan", "pro"}, {"note", "a pro user"}}, "plan", true, "value inside another value"},
      {{{"plan", "first"}}, "plan", true, "a word of the prompt"},
      {{{"plan", "source_01"}}, "plan", true, "the source name is in the prompt"},
      {{{"plan", "MASK"}}, "plan", true, "the mask itself is searched"},
      {{{"plan", "u003c"}}, "plan", true, "and so is its escape"},
      {{{"plan", "gold"}, {"seat", "10"}}, "plan", false, "nothing shows it"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(answerLeaks(record{"source_01", 0, c.values, "", ""}, c.field), c.want) << c.why;
  }
}

// Builds pools for one source from value maps.
std::vector<record> recs(const std::string& src, int64_t first, std::vector<Values> values) {
  std::vector<record> out;
  for (Values& v : values) out.push_back({src, first++, std::move(v), "", ""});
  return out;
}

// The two context records agree on plan and differ in seat_band and tier, so only plan is
// constant. Industry is absent from the context and therefore stays open to be asked. One target
// gives at most one task, which is why a single field is expected.
TEST(Generate, FillInRules) {
  Pool context{{"source_01", recs("source_01", 0, {{{"plan", "basic"}, {"seat_band", "s1"}, {"tier", "t1"}},
                                                   {{"plan", "basic"}, {"seat_band", "s2"}, {"tier", "t2"}}})}};
  struct Case {
    Values target;
    std::vector<std::string> fields;  // the fields asked, in any order
    const char* why;
  } cases[] = {
      {{{"id", "r9"}, {"industry", "mining"}}, {"industry"}, "id is never asked"},
      {{{"customer.id", "r9"}, {"industry", "mining"}}, {"industry"}, "nor a name ending in .id"},
      {{{"plan", "gold"}, {"industry", "mining"}}, {"industry"}, "plan is constant across the context"},
      {{{"seat_band", "s1"}, {"tier", "t1"}, {"industry", "mining"}}, {"industry"},
       "context row 0 differs only in industry, so it reveals seat_band and tier"},
      {{{"seat_band", "s1"}, {"tier", "t1"}, {"plan", "x"}, {"industry", "mining"}}, {"industry"},
       "plan is constant; seat_band and tier revealed"},
  };
  for (const Case& c : cases) {
    Pool fill{{"source_01", recs("source_01", 100, {c.target})}};
    // The empty holdout leaves no source for estimates, so what comes back is fill-ins only,
    // although the count of 10 is not reached.
    auto tasks = *generate(Context::Background(), context, fill, {}, 10, 1);
    std::vector<std::string> got;
    for (const Task& t : tasks) got.push_back(t.Field);
    EXPECT_EQ(got, c.fields) << c.why;
  }
}

// A count of 10 allows 7 fill-ins, but the only target may be used once, so one task comes back.
TEST(Generate, OneTaskPerTargetAndCount1) {
  Pool context{{"source_01", recs("source_01", 0, {{{"industry", "oil"}}, {{"industry", "gas"}}})}};
  Pool fill{{"source_01", recs("source_01", 10, {{{"industry", "mining"}, {"seat_band", "big"}}})}};
  auto tasks = *generate(Context::Background(), context, fill, {}, 10, 1);
  ASSERT_EQ(tasks.size(), 1u) << "two candidate fields, one record";
  EXPECT_EQ(tasks[0].ID, "t0001");
  EXPECT_EQ(tasks[0].Kind, "fill_in");
  EXPECT_EQ(tasks[0].Scoring, "exact_normalized");
  // Which of the two fields is asked depends on the rank, so the checks go through the task's own
  // Field instead of naming one.
  EXPECT_EQ(tasks[0].Context[0].at(tasks[0].Field), "<MASKED>");
  EXPECT_EQ(tasks[0].answer, fill.at("source_01")[0].values.at(tasks[0].Field));
  EXPECT_EQ(tasks[0].Context.size(), 3u) << "target plus the two context records";
  // The first entry of contextRecords equals the pool's record, unmasked, while Context[0] above
  // carries the mask.
  EXPECT_EQ(tasks[0].contextRecords[0], fill.at("source_01")[0]);
  EXPECT_NE(json::Write(tasks[0]).find(R"(\u003cMASKED\u003e)"), std::string::npos);
  EXPECT_EQ(json::Write(tasks[0]).find("population"), std::string::npos) << "omitted when 0";
  // 1 * 7 / 10 is 0 in integer arithmetic and is raised to 1.
  EXPECT_EQ(generate(Context::Background(), context, fill, {}, 1, 1)->size(), 1u)
      << "count 1 still tries a fill-in task";
}

// The pools need a fill-in record: generate looks at the context inside its loops, so with nothing
// to go through it would not notice the cancellation.
TEST(Generate, CancelledContextStopsIt) {
  Pool context{{"source_01", recs("source_01", 0, {{{"industry", "oil"}}, {{"industry", "gas"}}})}};
  Pool fill{{"source_01", recs("source_01", 10, {{{"industry", "mining"}, {"seat_band", "big"}}})}};
  const Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  // The result is not dereferenced as in the other tests, since it holds an error and no tasks.
  auto tasks = generate(ctx, context, fill, {}, 10, 1);
  ASSERT_FALSE(tasks.has_value()) << "the same pools give a task uncancelled";
  EXPECT_TRUE(tasks.error().Is(kErrCanceled));
}

// The cards keep every example but the values that fill-in tasks ask for,
// under the asked field's name in every source.
TEST(WithholdAnswerExamples, Table) {
  // 85 bytes, so clip shortens it to the 80 letters and the dots; the card below holds that short
  // form.
  const std::string longValue = std::string(80, 'p') + "-tail";
  auto task = [](const char* kind, const char* field, std::string answer) {
    Task t;
    t.Kind = kind;
    t.Field = field;
    t.answer = std::move(answer);
    return t;
  };
  // The estimate's answer "2" is also an example of seats, which shows that the kind of task is
  // looked at and not just the field and text.
  const std::vector<Task> tasks = {task("fill_in", "industry", "mining"), task("fill_in", "plan", longValue),
                                   task("estimate_count", "seats", "2")};
  using List = std::optional<std::vector<std::string>>;
  auto field = [](const char* name, List examples) { return FieldCard{name, "string", 1, 1, std::move(examples)}; };
  // The same answer "mining" appears under industry in two sources and under sector in one. The
  // third file has no field list at all and must be passed over.
  std::vector<FileCard> files = {
      {"source_01", "", 9, 9, 8,
       std::vector<FieldCard>{field("industry", List{{"oil", "mining"}}), field("plan", List{{clip(longValue)}}),
                              field("sector", List{{"mining"}}), field("seats", List{{"2", "3"}})}},
      {"source_02", "", 3, 3, 2, std::vector<FieldCard>{field("industry", List{{"mining"}})}},
      {"source_03", "", 1, 1, 0, std::nullopt},
  };
  withholdAnswerExamples(files, tasks);
  const std::vector<FieldCard>& one = *files[0].Fields;
  EXPECT_EQ(one[0].Examples, (List{{"oil"}})) << "the answer leaves, the other example stays";
  EXPECT_EQ(one[1].Examples, std::nullopt) << "a clipped answer matches its clipped example; none left is null";
  EXPECT_EQ(one[2].Examples, (List{{"mining"}})) << "another field's example of the same value stays";
  EXPECT_EQ(one[3].Examples, (List{{"2", "3"}})) << "an estimate's count is no value of the field";
  EXPECT_EQ(files[1].Fields->at(0).Examples, std::nullopt) << "every source's card of the field";
  EXPECT_EQ(files[2].Fields, std::nullopt);
}

// The context offers pro and basic as values to count. In the last case pro is held by 2 of 4 and
// basic by 1 of 4, so both make a task; the third context record repeats pro and is skipped, which
// keeps the total at 2 despite a count of 5.
TEST(Generate, EstimateCount) {
  Pool context{{"source_01", recs("source_01", 0, {{{"plan", "pro"}}, {{"plan", "basic"}}, {{"plan", "pro"}}})}};
  struct Case {
    std::vector<std::string> holdout;
    size_t tasks;
    const char* why;
  } cases[] = {
      {{"pro", "basic"}, 0, "two holdout records never qualify"},
      {{"gold", "gold", "gold"}, 0, "a value held by none"},
      {{"pro", "pro", "pro"}, 0, "a value held by all... and basic by none"},
      {{"pro", "basic", "pro", "x"}, 2, "pro and basic both counted"},
  };
  for (const Case& c : cases) {
    std::vector<Values> held;
    for (const std::string& v : c.holdout) held.push_back({{"plan", v}});
    Pool holdout{{"source_01", recs("source_01", 10, held)}};
    auto tasks = *generate(Context::Background(), context, {}, holdout, 5, 0);
    EXPECT_EQ(tasks.size(), c.tasks) << c.why;
  }
  // The value with a quote shows that the prompt escapes it. Context order sets task order: the
  // first round asks for x"y, held by 1 of 3, the second for pro, held by 2 of 3.
  Pool holdout{{"source_01", recs("source_01", 10, {{{"plan", "pro"}}, {{"plan", "x\"y"}}, {{"plan", "pro"}}})}};
  Pool quoted{{"source_01", recs("source_01", 0, {{{"plan", "x\"y"}}, {{"plan", "pro"}}})}};
  auto tasks = *generate(Context::Background(), quoted, {}, holdout, 2, 0);
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].Prompt,
            "The seller holds 3 further records from source_01 that are not shown. Using the context records as a "
            "sample, estimate how many of those 3 have \"plan\" equal to \"x\\\"y\". Answer with an integer.");
  EXPECT_EQ(tasks[0].answer, "1");
  EXPECT_EQ(tasks[0].Population, 3);
  EXPECT_EQ(tasks[0].Scoring, "within_10pct");
  EXPECT_EQ(tasks[1].answer, "2");
  EXPECT_EQ(tasks[1].ID, "t0002");
}

// A fixed build: its task ids and prompt digests must not drift.
TEST(Generate, GoldenTasksForAFixedSeed) {
  // Builds 40 records for each of two sources. The four fields repeat with periods 4, 5, 6 and 9,
  // which meet again only after 180 steps, so no two records of a source are alike in all fields,
  // though single values recur often.
  std::vector<record> selected;
  const char* plans[] = {"basic", "pro", "team", "enterprise"};
  const char* industries[] = {"mining", "retail", "health", "energy", "media"};
  for (int s = 1; s <= 2; ++s) {
    for (int i = 0; i < 40; ++i) {
      selected.push_back({Format("source_%02d", s), i,
                          {{"plan", plans[(i * 7 + s) % 4]}, {"industry", industries[(i * 3 + s) % 5]},
                           {"amount_cents", std::to_string(100 * (i % 6))}, {"seat_band", Format("b%d", i % 9)}},
                          "", ""});
    }
  }
  // One seed serves both the split and the ranking, and the holdout is settled before generate
  // reads the pools; a change in either step can move the lines below.
  Pools pools = split(selected, 20261215);
  settleHoldout(pools);
  auto tasks = *generate(Context::Background(), pools.context, pools.fill_in, pools.holdout, 10, 20261215);
  std::string got;
  // A prompt is recorded by the first 12 hex digits of its digest, so a change of wording in the
  // prompts shows up here and the lines must then be recorded anew.
  for (const Task& t : tasks) got += t.ID + " " + t.Kind + " " + t.Field + " " + Sha256Hex(t.Prompt).substr(0, 12) + "\n";
  // Only five fill-ins come out of the seven allowed, and estimates bring the total to ten. t0001
  // and t0004 share a digest because a fill-in prompt names just the source and the field; their
  // targets are different records.
  EXPECT_EQ(got,
            "t0001 fill_in plan 81d2b3e6d9eb\n"
            "t0002 fill_in amount_cents 66886e8c6fae\n"
            "t0003 fill_in plan f77c6eb2cf50\n"
            "t0004 fill_in plan 81d2b3e6d9eb\n"
            "t0005 fill_in seat_band 0a15a980833e\n"
            "t0006 estimate_count amount_cents 9f5f0f1ea91a\n"
            "t0007 estimate_count amount_cents dbca46beba92\n"
            "t0008 estimate_count industry 6d4310c4f49f\n"
            "t0009 estimate_count industry ff43813ea531\n"
            "t0010 estimate_count plan 322fc3e72319\n");
}

}  // namespace
}  // namespace vemra::sampletest::detail
