/*
 * Runs the piece cutting, the residual scan and the answer-leak check on small lab folders written
 * for each test. The residual tests fill a lab folder and scan it with an engine on the default
 * policy. The leak tests start from two tasks in memory, write the lab and the seller's answers
 * from them, and then run the check on both. The order matters there: a change made before writing
 * reaches the tasks and the files, a change made afterwards reaches only the files. Table cases
 * carry a text that names the failing case.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "base/files/files.h"
#include "platform/tidewell/sampletest/fixture_test.h"
#include "platform/tidewell/sampletest/internal.h"

namespace vemra::sampletest::detail {
namespace {

// ---------------------------------------------------------------------------
// Residual gate
// ---------------------------------------------------------------------------

std::vector<size_t> pieceSizes(const std::string& bytes) {
  std::vector<size_t> out;
  for (std::string_view p : residualPieces(bytes)) out.push_back(p.size());
  return out;
}

TEST(ResidualPieces, CutsAtTheLastLineFeedOfEachWindow) {
  // With k = 32768, `two_lf` has k + 32 bytes and line feeds at 10 and 31. The first cut falls at
  // 31, which leaves k + 1 bytes with a line feed at 0; that one cannot cut, so pieces of k and 1
  // follow.
  const size_t k = kResidualPiece;
  std::string lf_first = "\n" + std::string(k + 100, 'a');
  std::string lf_inside = std::string(100, 'a') + "\n" + std::string(k, 'b');
  std::string two_lf = std::string(10, 'a') + "\n" + std::string(20, 'b') + "\n" + std::string(k, 'c');
  struct Case {
    std::string bytes;
    std::vector<size_t> sizes;
    const char* why;
  } cases[] = {
      {"", {0}, "an empty file is one empty piece"},
      {std::string(k, 'a'), {k}, "exactly 32 KiB is one piece"},
      {std::string(k + 1, 'a'), {k, 1}, "one byte more without a line feed"},
      {lf_first, {k, 101}, "a line feed only at byte 0 does not cut"},
      {lf_inside, {100, k, 1}, "the line feed begins the next piece, then only a line feed at 0 again"},
      {two_lf, {31, k, 1}, "the last line feed of the window, which starts the next piece"},
      {std::string(k - 1, 'a') + "\n" + "bb", {k - 1, 3}, "a line feed as the window's last byte"},
      {std::string(3 * k, 'a'), {k, k, k}, "a full last window is the last piece, no empty tail"},
  };
  for (const Case& c : cases) EXPECT_EQ(pieceSizes(c.bytes), c.sizes) << c.why;
  // The line feed starts the next piece rather than ending this one.
  EXPECT_EQ(residualPieces(lf_inside)[1].front(), '\n');
}

// Gives each test its own engine and an empty lab folder. The folder is made in SetUp, after the
// base class has resolved the root that Path builds on.
class ResidualTest : public testing::FolderFixture {
 protected:
  ResidualTest() : engine_(scanning::New(scanning::DefaultPolicy()).value()) {}
  void SetUp() override {
    FolderFixture::SetUp();
    lab_ = Path("lab");
    std::filesystem::create_directories(lab_);
  }
  // Only the cancellation test passes a context of its own; the others scan with one that is not
  // cancelled.
  ResidualResult scan(const Context& ctx = Context::Background()) const { return residual(ctx, engine_, lab_); }

  scanning::Engine engine_;
  std::string lab_;
};

// Filler that the engine finds nothing in.
std::string filler(size_t n) {
  // Repeats a 12-byte phrase and cuts it to exactly `n` bytes, so tests can work out where a piece
  // ends.
  std::string out;
  while (out.size() < n) out += "plain words ";
  out.resize(n);
  return out;
}

// The empty file is still scanned, as one empty piece. The counts must have no entries at all, not
// entries of zero.
TEST_F(ResidualTest, CleanFolderCountsNothing) {
  Write("lab/README.md", "# Sample test\n\nNothing private here.\n");
  Write("lab/empty.txt", "");
  ResidualResult r = scan();
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_TRUE(r.counts.empty());
}

TEST_F(ResidualTest, FindingsAddUpOverPiecesAndFiles) {
  // Two pieces (cut at the line feed), each with two addresses.
  const std::string line = "mail ann@example.com or bob@example.org " + filler(20000);
  Write("lab/tasks.jsonl", line + "\n" + line);
  // Guards the setup: each line has 40 + 20000 bytes, so the file has 40081 and is cut at the line
  // feed at 20040. In a single piece the test would no longer show that counts add up over pieces.
  ASSERT_EQ(residualPieces(line + "\n" + line).size(), 2u);
  Write("lab/sub/deep.txt", "write to cy@example.net\n");
  ResidualResult r = scan();
  ASSERT_TRUE(r.status) << r.status.error().text();
  // Two addresses in each of the two pieces and one in the subfolder's file make 5.
  EXPECT_EQ(r.counts, (ResidualCounts{{"email", 5}}));
}

// Three card numbers in one piece make the engine block it. The expected map has "blocked" alone,
// so no findings of the blocked piece are added beside it.
TEST_F(ResidualTest, BlockedPieceCountsOnce) {
  Write("lab/cards.txt", "cards 4111 1111 1111 1111 and 5500 0000 0000 0004 and 4012 8888 8888 1881\n");
  Write("lab/ok.txt", "nothing\n");
  ResidualResult r = scan();
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_EQ(r.counts, (ResidualCounts{{"blocked", 1}})) << "however many values the piece holds";
}

TEST_F(ResidualTest, ReadErrorStopsWithTheCountsSoFar) {
  Write("lab/a.txt", "ann@example.com\n");
  // The link leads to a.txt, which holds an address. If it were followed and the scan went on to
  // c.txt, the count would be 3 instead of 1. The test also relies on files being visited in name
  // order.
  ASSERT_EQ(::symlink("a.txt", (lab_ + "/b.txt").c_str()), 0);
  Write("lab/c.txt", "bob@example.com\n");
  ResidualResult r = scan();
  EXPECT_FALSE(r.status) << "a link in the lab folder is not read through";
  EXPECT_EQ(r.counts, (ResidualCounts{{"email", 1}})) << "a.txt was scanned before the link";
}

TEST_F(ResidualTest, CancelledScanStopsInsteadOfCountingBlocks) {
  Write("lab/a.txt", "ann@example.com\n");
  Context ctx = Context::Background().WithCancel();
  // Cancelled before the scan starts, so the check ahead of the first engine call must stop it.
  // Without that check the piece would be counted as blocked.
  ctx.Cancel();
  ResidualResult r = scan(ctx);
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().Is(kErrCanceled));
  EXPECT_TRUE(r.counts.empty());
}

// Listing the folder fails before any piece is scanned, so the counts stay empty.
TEST_F(ResidualTest, MissingFolderIsAnError) {
  ResidualResult r = residual(Context::Background(), engine_, Path("nowhere"));
  EXPECT_FALSE(r.status);
  EXPECT_TRUE(r.counts.empty());
}

// ---------------------------------------------------------------------------
// Answer-leak gate
// ---------------------------------------------------------------------------

TEST(JsonEscaped, StandardEscapesWithoutOuterQuotes) {
  struct Case {
    const char* in;
    const char* out;
    const char* why;
  } cases[] = {
      {"gold", "gold", "plain text"},
      {"a\"b", "a\\\"b", "inner quote escaped"},
      {"\"q\"", "\\\"q\\", "every quote character at either end goes"},
      {"<b>&", "\\u003cb\\u003e\\u0026", "HTML characters as the standard writer escapes them"},
      {"a\nb", "a\\nb", "control characters"},
      {"", "", "empty"},
  };
  for (const Case& c : cases) EXPECT_EQ(jsonEscaped(c.in), c.out) << c.why;
}

// Builds a fill-in task as leakCheck expects it: the real record in `target` and a copy with
// `field` masked as the first context record. The records in `more` follow unmasked.
Task fillTask(std::string id, Values target, const std::string& field, std::vector<Values> more = {}) {
  Task t;
  t.ID = std::move(id);
  t.Kind = "fill_in";
  t.Field = field;
  t.Scoring = "exact_normalized";
  t.Prompt = "Fill in the hidden " + field + " of the first context record.";
  // Throws when `target` lacks `field`, so a badly written case fails here and not later as a
  // supposed leak.
  t.answer = target.at(field);
  t.target = target;
  Values masked = target;
  masked[field] = std::string(kMask);
  t.Context.push_back(std::move(masked));
  for (Values& v : more) t.Context.push_back(std::move(v));
  return t;
}

// A task of the kind that leakCheck does not judge. Its context records still count as lab records
// and can give away the answer of a fill-in task.
Task countTask(std::string id, std::vector<Values> context) {
  Task t;
  t.ID = std::move(id);
  t.Kind = "estimate_count";
  t.Field = "plan";
  t.Scoring = "within_10pct";
  t.Prompt = "Estimate how many have plan equal to \"gold\".";
  t.Population = 10;
  t.answer = "4";
  t.Context = std::move(context);
  return t;
}

// Holds the build's side of the check in memory. A test changes these members, calls writeLab and
// then check; records() puts the starting values back.
class LeakTest : public testing::FolderFixture {
 protected:
  void SetUp() override {
    FolderFixture::SetUp();
    ASSERT_EQ(::mkdir(Path("seller").c_str(), 0700), 0);
    records();
  }

  // The build's tasks and holdout records, and the card's examples.
  void records() {
    // In this starting state no lab record shows "gold" as a plan: the target's is masked and the
    // others have silver or bronze. A case can thus add exactly one leak.
    tasks_ = {
        fillTask("t0001", {{"id", "c1"}, {"plan", "gold"}, {"seat_band", "11-50"}}, "plan",
                 {{{"id", "c2"}, {"plan", "silver"}, {"seat_band", "1-10"}}}),
        countTask("t0002", {{{"id", "c4"}, {"plan", "bronze"}, {"seat_band", "1-10"}},
                            {{"id", "c5"}, {"plan", "silver"}, {"seat_band", "51-200"}}}),
    };
    // Shares the plan "gold" with the hidden answer but is not written to the lab, so it matches
    // no lab record until a case adds it.
    holdout_ = {{{"id", "h1"}, {"plan", "gold"}, {"seat_band", "51-200"}}};
    // "silver" is shown by lab records too, but it is not the answer, so it is no card leak.
    examples_ = R"(["silver"])";
  }

  // Writes the lab files of the current tasks and the seller's answers.
  void writeLab() {
    std::string lines;
    std::string answers;
    for (const Task& t : tasks_) {
      lines += json::Write(t) + "\n";
      answers += json::Write(Answer{t.ID, t.answer}) + "\n";
    }
    Write("lab/tasks.jsonl", lines);
    // The field object gives examples and no record, because "examples" is an array. The scanner
    // object has two string members and counts as one record.
    Write("lab/data_card.json", R"({"files":[{"path":"source_01","fields":[{"name":"plan","type":"string",)"
                                R"("examples":)" + examples_ + R"(}]}],"protection":{"scanner":{"policy":"p",)"
                                R"("detector":"d"}},"title":"Sample dataset"})");
    // Gives no record: the file entry has a number among its members and the outer object has an
    // array.
    Write("lab/manifest.json", R"({"files":[{"path":"tasks.jsonl","sha256":"00","bytes":1}],"root":"r"})");
    Write("lab/README.md", "Read me.\n");
    // Kept so that cases can put the exact bytes, or their digest, into a lab file.
    answers_ = answers;
    ASSERT_TRUE(files::WritePrivateFile(Path("seller/answers.jsonl"), answers));
  }

  // Reads the files as they are now and may be called again after a change. On an error the test
  // is marked as failed and an empty LeakCheck is returned, so the caller can go on.
  LeakCheck check() {
    auto got = leakCheck(Path("lab"), tasks_, holdout_, Path("seller/answers.jsonl"));
    EXPECT_TRUE(got) << got.error().text();
    return got ? *got : LeakCheck{};
  }

  std::vector<Task> tasks_;
  std::vector<Values> holdout_;
  std::string examples_;
  std::string answers_;
};

using Ids = std::optional<std::vector<std::string>>;

TEST_F(LeakTest, CleanLabPasses) {
  writeLab();
  LeakCheck c = check();
  EXPECT_TRUE(c.passed);
  // Only the fill_in task is counted; the estimate_count task is passed over.
  EXPECT_EQ(c.tasks_checked, 1);
  // Four task context records and the card's flat scanner object.
  EXPECT_EQ(c.lab_records_compared, 5);
  EXPECT_EQ(c.holdout_records_checked, 1);
  EXPECT_EQ(c.holdout_records_in_lab, 0);
  EXPECT_EQ(c.leaked_task_ids, std::nullopt) << "null, not an empty list";
  EXPECT_EQ(c.card_example_leaks, std::nullopt);
  // The written form is checked as well, since a list without entries must appear as null and not
  // be left out or written as [].
  const std::string written = json::Write(c);
  EXPECT_NE(written.find("\"leaked_task_ids\":null"), std::string::npos) << written;
  EXPECT_NE(written.find("\"card_example_leaks\":null"), std::string::npos) << written;
}

TEST_F(LeakTest, RefusalTable) {
  struct Case {
    const char* why;
    std::function<void()> before;  // changes the build's records
    std::function<void()> after;  // changes the written lab
    std::function<void(const LeakCheck&)> expect;
  };
  // Compares the whole list, so it also fails if t0002 is listed or t0001 appears twice.
  auto leaked = [](const LeakCheck& c) { EXPECT_EQ(c.leaked_task_ids, Ids({"t0001"})); };
  // The functions run in the loop below, not while the table is built, so each one changes the
  // state that was just reset. `before` changes what the build knows and writes, `after` only what
  // lies in the lab.
  const Case cases[] = {
      {"the first context record shows the real value",
       [this] { tasks_[0].Context[0]["plan"] = "gold"; }, nullptr, leaked},
      {"the answer is in the prompt", [this] { tasks_[0].Prompt += " Hint: gold."; }, nullptr, leaked},
      {"no masked record of the task in tasks.jsonl",
       nullptr, [this] { Write("lab/tasks.jsonl", json::Write(tasks_[1]) + "\n"); }, leaked},
      {"a task without its target record", [this] { tasks_[0].target.clear(); }, nullptr, leaked},
      {"another member of the masked record holds the answer",
       [this] { tasks_[0].Context[0]["note"] = "was gold"; }, nullptr, leaked},
      {"another lab record reveals the hidden value", nullptr,
       [this] { Write("lab/extra.json", R"({"id":"c1","plan":"gold","seat_band":"11-50"})"); },
       leaked},
      {"a card example of the answer also shown in another record",
       [this] {
         // Both changes are needed: the card must list "gold" and another record must show it.
         // That record, c4, shares neither id nor seat_band with the target, so the task itself
         // does not count as leaked.
         examples_ = R"(["silver","gold"])";
         tasks_[1].Context[0]["plan"] = "gold";
       },
       nullptr,
       [](const LeakCheck& c) {
         EXPECT_EQ(c.card_example_leaks, Ids({"t0001"}));
         EXPECT_EQ(c.leaked_task_ids, std::nullopt) << "the card leak is its own list";
       }},
      {"an answers file in the lab (any letter case), even empty", nullptr,
       [this] { Write("lab/notes/The_AnSwErs.txt", ""); },
       [](const LeakCheck& c) { EXPECT_TRUE(c.answers_file_in_lab); }},
      {"the answers file's digest in a lab file", nullptr,
       [this] { Write("lab/notes.txt", "checksum " + Sha256Hex(answers_) + "\n"); },
       [](const LeakCheck& c) {
         // The file name has no "answer" in it, so the digest is caught by content alone.
         EXPECT_TRUE(c.answer_digest_in_lab);
         EXPECT_FALSE(c.answers_file_in_lab);
       }},
      {"the answers file's complete bytes in a lab file", nullptr,
       [this] { Write("lab/copy.txt", "x" + answers_ + "y"); },
       [](const LeakCheck& c) { EXPECT_TRUE(c.answer_digest_in_lab); }},
      {"a holdout record held whole by a lab record", nullptr,
       [this] {
         // The extra member keeps this from being an equal record; holding every member of h1 is
         // enough to count.
         Write("lab/more.jsonl", R"({"id":"h1","plan":"gold","seat_band":"51-200","extra":"x"})" "\n");
       },
       [](const LeakCheck& c) {
         EXPECT_EQ(c.holdout_records_in_lab, 1);
         EXPECT_EQ(c.leaked_task_ids, std::nullopt);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Files added by an earlier case would otherwise stay in the lab and make later cases fail the
    // gate for the wrong reason.
    std::filesystem::remove_all(Path("lab"));
    std::filesystem::remove(Path("seller/answers.jsonl"));
    // Undoes the changes of the previous case before this one makes its own. Writing has to come
    // between `before` and `after`.
    records();
    if (c.before) c.before();
    writeLab();
    if (c.after) c.after();
    LeakCheck got = check();
    EXPECT_FALSE(got.passed);
    c.expect(got);
  }
}

// The task's own record has the mask in place of the value, so a lookup of "gold" finds no row
// that shows it.
TEST_F(LeakTest, CardExampleShownOnlyByTheCardPasses) {
  // The answer is a card example, but no other lab record shows it.
  examples_ = R"(["gold","silver"])";
  writeLab();
  LeakCheck c = check();
  EXPECT_TRUE(c.passed);
  EXPECT_EQ(c.card_example_leaks, std::nullopt);
}

TEST_F(LeakTest, ClippedExampleOfALongAnswer) {
  const std::string long_value(100, 'z');
  tasks_[0] = fillTask("t0001", {{"id", "c1"}, {"plan", long_value}, {"seat_band", "11-50"}}, "plan");
  // The record shows the full value and the card its clipped form. The leak is found only if the
  // card is compared clipped and the rows are looked up by the whole answer.
  tasks_[1].Context[0]["plan"] = long_value;
  examples_ = "[\"" + clip(long_value) + "\"]";
  writeLab();
  LeakCheck c = check();
  EXPECT_EQ(c.card_example_leaks, Ids({"t0001"})) << "the card shows the clipped form of the answer";
}

// With no fill-in task the gate passes with zero tasks checked. The empty answer.txt then fails it
// by its name alone.
TEST_F(LeakTest, WithoutFillInTasksTheOtherConditionsDecide) {
  tasks_.erase(tasks_.begin());
  writeLab();
  EXPECT_EQ(check().tasks_checked, 0);
  EXPECT_TRUE(check().passed);
  Write("lab/answer.txt", "");
  EXPECT_FALSE(check().passed);
}

TEST_F(LeakTest, FileSystemErrorsAreReturned) {
  writeLab();
  EXPECT_FALSE(leakCheck(Path("lab"), tasks_, holdout_, Path("seller/none.jsonl"))) << "no answers file";
  EXPECT_FALSE(leakCheck(Path("nolab"), tasks_, holdout_, Path("seller/answers.jsonl"))) << "no lab folder";
  // The link points to a good file in the same lab and is refused all the same. It is added last,
  // so the two calls above fail for their own reasons.
  ASSERT_EQ(::symlink("tasks.jsonl", Path("lab/zz.jsonl").c_str()), 0);
  EXPECT_FALSE(leakCheck(Path("lab"), tasks_, holdout_, Path("seller/answers.jsonl"))) << "a link in the lab";
}

TEST_F(LeakTest, LabRecordsOfAFinishedLab) {
  writeLab();
  // The second line does not parse and is dropped without ending the file. The third is an array
  // whose items are taken one by one; {"a":"5"} has a single member and is no record.
  Write("lab/sub/rows.jsonl", "{\"a\":\"1\",\"b\":\"2\"}\nnot json\n[{\"a\":\"3\",\"b\":\"4\"},{\"a\":\"5\"}]\n");
  // "x" has a number and is no record, but its inner object is. The number 2 among the examples is
  // dropped, which leaves e1 and e2.
  Write("lab/deep.json", R"({"x":{"n":1,"inner":{"p":"q","r":"s"}},"y":[{"name":"k","examples":["e1",2,"e2"]}]})");
  // A .json file that does not parse is passed over and does not fail the call.
  Write("lab/broken.json", "{");
  auto got = labRecords(Path("lab"));
  ASSERT_TRUE(got) << got.error().text();
  // The order is part of the result: files by path, then records as they stand in each file.
  // Records from tasks.jsonl carry their task id and position, the others an empty id and -1.
  std::vector<labRecord> want = {
      {"data_card.json", "", -1, {{"detector", "d"}, {"policy", "p"}}},
      {"deep.json", "", -1, {{"p", "q"}, {"r", "s"}}},
      {"sub/rows.jsonl", "", -1, {{"a", "1"}, {"b", "2"}}},
      {"sub/rows.jsonl", "", -1, {{"a", "3"}, {"b", "4"}}},
      {"tasks.jsonl", "t0001", 0, tasks_[0].Context[0]},
      {"tasks.jsonl", "t0001", 1, tasks_[0].Context[1]},
      {"tasks.jsonl", "t0002", 0, tasks_[1].Context[0]},
      {"tasks.jsonl", "t0002", 1, tasks_[1].Context[1]},
  };
  EXPECT_EQ(got->records, want) << "one-member objects, numbers, manifest.json and text files yield nothing";
  using Examples = std::map<std::string, std::vector<std::string>>;
  EXPECT_EQ(got->examples, (Examples{{"k", {"e1", "e2"}}, {"plan", {"silver"}}}));
}

TEST(TaskAnswerLeaks, PerTaskTable) {
  // The note holds "golden", so the first case shows that the answer inside a longer word is not a
  // leak for this check.
  const Task base = fillTask("t0001", {{"id", "c1"}, {"plan", "gold"}, {"note", "golden hour"}}, "plan");
  struct Case {
    std::string answer;
    std::function<void(Task&)> change;
    bool leaks;
    const char* why;
  } cases[] = {
      {"gold", nullptr, false, "masked, not a whole word elsewhere, not in the prompt"},
      {"gold", [](Task& t) { t.Kind = "estimate_count"; }, false, "only fill-in tasks can leak"},
      {"", nullptr, true, "an empty answer"},
      {" \t ", nullptr, true, "an answer of white space only"},
      {"gold", [](Task& t) { t.Context.clear(); }, true, "no context record"},
      {"gold", [](Task& t) { t.Context[0]["plan"] = "gold"; }, true, "the first record is not masked"},
      {"gold", [](Task& t) { t.Context[0].erase("plan"); }, true, "the first record lacks the field"},
      {"gold", [](Task& t) { t.Context[0]["note"] = "was GOLD then"; }, true, "a whole word of another member"},
      {"gold", [](Task& t) { t.Prompt += " (GOLD?)"; }, true, "in the prompt, letter case aside"},
      {"Gold", [](Task& t) { t.Context.push_back({{"plan", "gold"}}); }, false, "later context records are not judged here"},
  };
  for (const Case& c : cases) {
    // Each case changes its own copy, so changes do not carry over to the next.
    Task t = base;
    if (c.change) c.change(t);
    // The answer is passed apart from the task, whose own `answer` stays "gold". That lets a case
    // judge an empty or differently written answer against the same task.
    EXPECT_EQ(AnswerLeaks(c.answer, t), c.leaks) << c.why;
  }
}

}  // namespace
}  // namespace vemra::sampletest::detail
