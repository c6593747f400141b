/*
 * Builds real sample-test folders under /tmp and checks the package reader and the grading against
 * them. Folder writes the tasks and answers to disk, Open turns that into a Store, and Grade runs
 * over prediction text held in memory. The harder grading tests go through ExpectScriptAgrees,
 * which hands the same bytes to the folder's own grader.py and compares the two results. Those
 * tests therefore need python3 on the path, and the archive test needs tar.
 */
#include "platform/tidewell/evalscore/evalscore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "platform/tidewell/sampletest/fixture_test.h"
#include "platform/tidewell/sampletest/lab.h"

namespace vemra::evalscore {
namespace {

namespace fs = std::filesystem;
using sampletest::Answer;

// Reads in binary, so hashes and byte comparisons see the file exactly as stored.
std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A built folder under /tmp, removed again.
struct Folder {
  // The fixture owns the directory from construction to destruction. Pass it by reference, as
  // ExpectScriptAgrees does, since a copy would delete the same directory when it goes out of
  // scope.
  std::string dir;
  explicit Folder(const std::vector<sampletest::Task>& tasks, const std::vector<Answer>& answers) {
    // mkdtemp writes the unique suffix over the X characters in place, so this has to be a
    // writable array and not a string literal.
    char tmpl[] = "/tmp/evalscore-XXXXXX";
    dir = ::mkdtemp(tmpl);
    sampletest::testing::WriteBuiltFolder(dir, tasks, answers);
  }
  ~Folder() { fs::remove_all(dir); }
};

// Makes one task per kind, with ids counted from 1: index 0 becomes t0001. A kind other than
// fill_in gets the within_10pct scoring, so this helper suits only fill_in and estimate_count, the
// pairs that Open accepts.
std::vector<sampletest::Task> someTasks(const std::vector<std::string>& kinds) {
  std::vector<sampletest::Task> out;
  for (size_t i = 0; i < kinds.size(); ++i) {
    sampletest::Task t;
    t.ID = Format("t%04zu", i + 1);
    t.Kind = kinds[i];
    t.Scoring = kinds[i] == "fill_in" ? "exact_normalized" : "within_10pct";
    t.Field = "f";
    out.push_back(t);
  }
  return out;
}

// Recomputes the manifest root by hand, packs the lab folder twice to show that equal input gives
// equal bytes, then changes the folder so that it no longer matches its archive.
TEST(Manifest, RootRecomputedAndArchiveDeterministic) {
  auto tasks = someTasks({"fill_in"});
  Folder f(tasks, {{"t0001", "x"}});
  std::string lab = f.dir + "/lab";
  auto m = json::ReadLenient<labformat::Manifest>(slurp(lab + "/manifest.json"));
  ASSERT_TRUE(m);
  std::vector<std::string> names;
  std::string lines;
  for (const auto& e : m->files) {
    names.push_back(e.path);
    EXPECT_EQ(e.sha256, Sha256Hex(slurp(lab + "/" + e.path)));
    // The root is the hash of one "sha256 path" line per file, in manifest order, each ended by a
    // newline.
    lines += e.sha256 + " " + e.path + "\n";
  }
  // The order is by byte value, so the upper-case names come before grader.py. The manifest does
  // not list itself.
  EXPECT_EQ(names, (std::vector<std::string>{"LICENSE.md", "README.md", "RUBRIC.md", "grader.py", "tasks.jsonl"}));
  EXPECT_EQ(m->root, Sha256Hex(lines));
  struct stat st;
  ASSERT_EQ(::stat((lab + "/grader.py").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries. Lab files are readable by
  // everyone, the hidden answers below by their owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((f.dir + "/seller/answers.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string a1 = f.dir + "/a1.tar.gz", a2 = f.dir + "/a2.tar.gz";
  auto d1 = sampletest::TarDir(lab, a1);
  auto d2 = sampletest::TarDir(lab, a2);
  ASSERT_TRUE(d1);
  ASSERT_TRUE(d2);
  // Two packings of an unchanged folder must give one digest, which rules out clock times or other
  // per-run data in the archive.
  EXPECT_EQ(*d1, *d2);
  std::string bytes = slurp(a1);
  EXPECT_EQ(bytes, slurp(a2));
  EXPECT_EQ(*d1, Sha256Hex(bytes));
  // A gzip header is 10 bytes long, so this guards the fixed offsets read next.
  ASSERT_GE(bytes.size(), 10u);
  EXPECT_EQ(bytes.substr(4, 4), std::string(4, '\0')) << "gzip header time is 0";
  // The fourth header byte holds the flags, and 0x18 joins 0x08 (file name present) with 0x10
  // (comment present). Either field could make equal folders pack differently.
  EXPECT_EQ(bytes[3] & 0x18, 0) << "no name, no comment";
  EXPECT_TRUE(sampletest::ReadbackBundle(a1, lab));
  // Listing: names, modes, owners and times through tar itself.
  std::string cmd = "tar --numeric-owner -tvzf " + a1 + " > " + f.dir + "/list.txt";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string list = slurp(f.dir + "/list.txt");
  EXPECT_NE(list.find("-rw-r--r-- 0/0"), std::string::npos) << list;
  EXPECT_NE(list.find("1970-01-01 00:00 sample-test/tasks.jsonl"), std::string::npos) << list;
  // tar lists a directory with a trailing slash, so an entry for the folder itself would end its
  // line this way.
  EXPECT_EQ(list.find("sample-test/\n"), std::string::npos) << "no folder entries";

  // A lab file changed after packing, then a file added: refused.
  std::ofstream(lab + "/tasks.jsonl", std::ios::app) << " ";
  // The temporary stream above closes at the end of its statement, so the extra space is on disk
  // before the readback compares it.
  auto bad = sampletest::ReadbackBundle(a1, lab);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(sampletest::kErrLeakCheck));
  EXPECT_EQ(bad.error().text(), "sampletest: leak check failed: bundle readback mismatch at tasks.jsonl");
  // Packs again so that tasks.jsonl matches once more, which leaves extra.txt as the single
  // difference for the next check.
  ASSERT_TRUE(sampletest::TarDir(lab, a1));
  std::ofstream(lab + "/extra.txt") << "x";
  bad = sampletest::ReadbackBundle(a1, lab);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "sampletest: leak check failed: extra.txt missing from the bundle");
}

// Each case damages a freshly built folder in one way and expects Open to refuse it. The first
// case does no harm and proves that the fixture opens, so the refusals come from the damage.
TEST(Open, RefusalTable) {
  auto tasks = someTasks({"fill_in", "estimate_count"});
  std::vector<Answer> answers = {{"t0001", "Acme  Corp"}, {"t0002", "25"}};
  struct Case {
    const char* why;
    std::function<void(const std::string&)> harm;
  };
  std::vector<Case> cases = {
      {"untouched folder opens", [](const std::string&) {}},
      {"a lab file changed", [](const std::string& d) { std::ofstream(d + "/lab/README.md", std::ios::app) << "x"; }},
      {"the manifest missing", [](const std::string& d) { fs::remove(d + "/lab/manifest.json"); }},
      {"a manifest without its version",
       [](const std::string& d) {
         std::string m = slurp(d + "/lab/manifest.json");
         // Cuts out the version member together with the comma before it, so the rest stays valid
         // JSON: {"a":1,"version":"v"} becomes {"a":1}. This relies on version not being the first
         // member and on its value being a string without escaped quotes.
         const size_t key = m.find("\"version\"");
         const size_t comma = m.rfind(',', key);
         // The inner find lands on the opening quote of the value, the outer one on its closing
         // quote.
         const size_t end = m.find('"', m.find('"', m.find(':', key)) + 1);
         m.erase(comma, end + 1 - comma);
         fs::remove(d + "/lab/manifest.json");
         std::ofstream(d + "/lab/manifest.json") << m;
       }},
      {"a lab folder reached through a link",
       [](const std::string& d) {
         fs::rename(d + "/lab", d + "/real");
         // The link target is relative to the link's own directory, so lab still leads to intact
         // files. Only the way of reaching them differs, and that alone must be refused.
         fs::create_directory_symlink("real", d + "/lab");
       }},
      {"the answers missing", [](const std::string& d) { fs::remove(d + "/seller/answers.jsonl"); }},
      {"a failed leak check",
       [](const std::string& d) {
         std::string q = slurp(d + "/seller/quality_report.json");
         // 14 is the length of the text searched for, so exactly that member is replaced and the
         // report stays valid JSON.
         q.replace(q.find("\"passed\": true"), 14, "\"passed\": false");
         fs::remove(d + "/seller/quality_report.json");
         std::ofstream(d + "/seller/quality_report.json") << q;
       }},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // Built inside the loop so that one case's damage cannot reach the next.
    Folder f(tasks, answers);
    cases[i].harm(f.dir);
    auto s = Open(f.dir);
    EXPECT_EQ(s.has_value(), i == 0) << cases[i].why;
    if (!s) {
      // The text is the same for every kind of damage, including a missing file, so a failed read
      // must not show its own error.
      EXPECT_EQ(s.error().text(), "package: invalid evaluation package");
    }
  }
}

// Covers the display text of predictions, the rules for a right answer, and then a whole grading
// with blank, missing and repeated lines.
TEST(Grade, DisplayToleranceAndBlankLines) {
  using detail::predictionLine;
  struct Row {
    const char* line;
    const char* text;
  };
  // The number rows sit on the borders of Python's float display: 1e16 and 0.00001 take an
  // exponent, 0.0001 does not. -0.0 has a point and stays a float, while -0 is an integer and
  // loses its sign. A line without a prediction is well-formed and gives empty text.
  for (const Row& r : std::vector<Row>{{R"({"id":"a","prediction":1e16})", "1e+16"},
                                        {R"({"id":"a","prediction":0.00001})", "1e-05"},
                                        {R"({"id":"a","prediction":0.0001})", "0.0001"},
                                        {R"({"id":"a","prediction":-0.0})", "-0.0"},
                                        {R"({"id":"a","prediction":-0})", "0"},
                                        {R"({"id":"a","prediction":true})", "True"},
                                        {R"({"id":"a","prediction":null})", "None"},
                                        {R"({"id":"a","prediction":[1,"a"]})", "[1, 'a']"},
                                        {R"({"id":"a","prediction":{"a":NaN}})", "{'a': nan}"},
                                        {R"({"id":"a","prediction":NaN})", "nan"},
                                        {R"({"id":"a"})", ""}}) {
    auto p = predictionLine(r.line);
    ASSERT_TRUE(p) << r.line;
    EXPECT_EQ(p->text, r.text) << r.line;
  }
  // These are malformed for three separate reasons: the top value is a list, the id is a number,
  // and a second JSON value follows the first.
  EXPECT_FALSE(predictionLine(R"([1])"));
  EXPECT_FALSE(predictionLine(R"({"id":5})"));
  EXPECT_FALSE(predictionLine(R"({"id":"a"} {})"));

  Task count{"t", "estimate_count", "within_10pct", 0};
  // A tenth of 25 is 2.5, which rounds half to even, giving 2. So 23 to 27 are right, and 22 and
  // 28 are wrong.
  for (int p = 22; p <= 28; ++p) EXPECT_EQ(detail::correct(count, std::to_string(p), "25"), p >= 23 && p <= 27);
  // A tenth of 35 is 3.5, which rounds to the even 4, so 39 is the last right value. The next pair
  // of lines would fail if halves were rounded down.
  EXPECT_TRUE(detail::correct(count, "39", "35"));
  EXPECT_FALSE(detail::correct(count, "40", "35"));
  // A tenth of 5 is 0.5, which rounds to 0. The tolerance is at least 1, so 6 still counts.
  EXPECT_TRUE(detail::correct(count, "6", "5"));
  // Integers follow Python's int(): a single underscore between digits is allowed, a doubled or
  // leading one is not, and 7.0 is not an integer although its value is whole.
  EXPECT_TRUE(detail::correct(count, "1_000", "1000"));
  EXPECT_FALSE(detail::correct(count, "1__000", "1000"));
  EXPECT_FALSE(detail::correct(count, "_1000", "1000"));
  EXPECT_FALSE(detail::correct(count, "7.0", "7"));
  EXPECT_TRUE(detail::correct(count, "\u0661\u0662", "12"));  // Arabic-Indic digits
  Task fill{"t", "fill_in", "exact_normalized", 0};
  // Case, outer white space and the length of inner white space do not count in this scoring.
  EXPECT_TRUE(detail::correct(fill, " ACME corp", "Acme  Corp"));
  // Scores are rounded to four decimals.
  EXPECT_EQ(detail::ratio(2, 3), 0.6667);

  auto tasks = someTasks({"fill_in", "fill_in", "estimate_count"});
  Folder f(tasks, {{"t0001", "x"}, {"t0002", "y"}, {"t0003", "25"}});
  auto store = Open(f.dir);
  ASSERT_TRUE(store);
  // The first line holds two U+001F characters, which Python counts as white space, so it is blank
  // and not malformed. Task t0002 gets no line. X matches x, and 27 lies within 2 of 25, so two of
  // three tasks are right.
  std::string preds = "\x1f\x1f\n{\"id\":\"t0001\",\"prediction\":\"X\"}\n\n{\"id\":\"t0003\",\"prediction\":27}\n";
  Graded g = Grade(*store, StringReader(preds));
  ASSERT_TRUE(g.status);
  EXPECT_EQ(g.result.correct, 2);
  EXPECT_EQ(g.result.missing, 1);
  EXPECT_EQ(g.result.malformed_prediction_lines, 0);
  EXPECT_EQ(g.result.score, 0.6667);
  // The later line for t0001 replaces the right answer with a wrong one, so correct falls from 2
  // to 1. The counts are still filled in although the status is an error.
  g = Grade(*store, StringReader(preds + "{\"id\":\"t0001\",\"prediction\":\"z\"}\n"));
  ASSERT_FALSE(g.status);
  EXPECT_TRUE(g.status.error().Is(kErrDuplicateTaskID));
  EXPECT_EQ(g.result.duplicate, 1);
  EXPECT_EQ(g.result.correct, 1);
}

// Grades the predictions with the C++ grading and with the folder's own
// grader.py, and expects the same counts and scores.
void ExpectScriptAgrees(const Folder& f, const std::string& preds, const std::string& why) {
  // A failed ASSERT in this helper returns from the helper alone; the calling test goes on to its
  // next statement.
  auto store = Open(f.dir);
  ASSERT_TRUE(store) << why;
  const std::string pf = f.dir + "/predictions.jsonl";
  // Written in binary, since some predictions hold invalid UTF-8 or bare carriage returns that
  // both graders must see unchanged.
  std::ofstream(pf, std::ios::binary) << preds;
  Graded g = Grade(*store, StringReader(preds));
  if (!g.status) {
    // Repeated ids are the one failure accepted here, because that status comes with a complete
    // result to compare. Other failures carry an empty one.
    ASSERT_TRUE(g.status.error().Is(kErrDuplicateTaskID)) << why;
    EXPECT_GT(g.result.duplicate, 0) << why;
  }
  const std::string cmd = "python3 " + f.dir + "/lab/grader.py --tasks " + f.dir + "/lab/tasks.jsonl --answers " +
                          f.dir + "/seller/answers.jsonl --predictions " + pf + " > " + f.dir + "/py.json";
  // The script is expected to exit with 0 for repeated ids and malformed lines too; it reports
  // them in its output.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << why;
  auto py = json::ReadLenient<GradeResult>(slurp(f.dir + "/py.json"));
  ASSERT_TRUE(py) << why;
  EXPECT_EQ(py->tasks, g.result.tasks) << why;
  EXPECT_EQ(py->correct, g.result.correct) << why;
  EXPECT_EQ(py->score, g.result.score) << why;
  EXPECT_EQ(py->malformed_prediction_lines, g.result.malformed_prediction_lines) << why;
  EXPECT_EQ(py->by_kind, g.result.by_kind) << why;
}

// Lines where a compact script could part from the C++ grading. Each row
// is one task, its hidden answer and the prediction lines sent for it.
TEST(Grade, ScriptAgreesOnEdgeLines) {
  struct Row {
    const char* kind;
    std::string answer;
    std::string lines;  // "ID" stands for the task's id
    bool right;         // the C++ verdict, so a row cannot pass vacuously
    const char* why;
  };
  // Python's int() refuses text of more than 4300 digits by default, so this is one digit past
  // that limit.
  const std::string big(4301, '9');
  const std::vector<Row> rows = {
      {"estimate_count", "25", R"({"id":"ID","prediction":"23"})", true, "25 x 0.1 = 2.5 rounds to 2"},
      {"estimate_count", "25", R"({"id":"ID","prediction":"22"})", false, "just outside the even tolerance"},
      {"estimate_count", "35", R"({"id":"ID","prediction":31})", true, "3.5 rounds to 4"},
      {"estimate_count", "5", R"({"id":"ID","prediction":"6"})", true, "0.5 rounds to 0, raised to 1"},
      {"estimate_count", "5", R"({"id":"ID","prediction":"7"})", false, "beyond the floor of 1"},
      {"estimate_count", " 12 ", R"({"id":"ID","prediction":"\u0661\u0662"})", true, "digits of another script"},
      {"estimate_count", "1000", R"({"id":"ID","prediction":" 1_000 "})", true, "single underscore, trimmed"},
      {"estimate_count", "1000", R"({"id":"ID","prediction":"1__000"})", false, "double underscore"},
      {"estimate_count", "7", R"({"id":"ID","prediction":7.0})", false, "7.0 displays as 7.0: no integer"},
      {"estimate_count", "0", R"({"id":"ID","prediction":-0})", true, "-0 displays as 0"},
      {"estimate_count", "1" + std::string(300, '0'), R"({"id":"ID","prediction":"1)" + std::string(300, '0') + "\"}",
       true, "a huge but finite answer"},
      {"estimate_count", "1" + std::string(400, '0'), R"({"id":"ID","prediction":"1)" + std::string(400, '0') + "\"}",
       false, "an answer beyond any double is never matched"},
      {"estimate_count", "9", R"({"id":"ID","prediction":")" + big + "\"}", false, "more than 4300 digits"},
      {"fill_in", big, R"({"id":"ID","prediction":)" + big + "}", true, "a JSON integer longer than 4300 digits"},
      {"fill_in", "\xef\xbf\xbd", "{\"id\":\"ID\",\"prediction\":\"\xff\"}", true, "invalid UTF-8 reads as U+FFFD"},
      {"fill_in", "x", "{\"id\":\"ID\",\r\"prediction\":\"x\"}\r", true, "a carriage return inside a line"},
      {"fill_in", "nan", R"({"id":"ID","prediction":NaN})", true, "the bare word NaN"},
      {"fill_in", "[1, 'a']", R"({"id":"ID","prediction":[1,"a"]})", true, "a list shows as Python does"},
      {"fill_in", "1e+16", R"({"id":"ID","prediction":1e16})", true, "exponent display"},
      {"fill_in", "none", R"({"id":"ID","prediction":null})", true, "null shows as None"},
      {"fill_in", "x", R"({"id":"ID","prediction":"y"})" "\n" R"({"id":"ID","prediction":"X"})", true,
       "the last line of an id counts"},
      {"fill_in", "x", R"({"id":"ID","prediction":"x"} {"id":"ID"})", false, "two JSON values: malformed"},
      {"fill_in", "x", "\xc2\xa0" R"({"id":"ID","prediction":"x"})", false, "no-break space before the JSON"},
      {"fill_in", "x", R"([{"id":"ID","prediction":"x"}])", false, "a list, not an object"},
      {"fill_in", "x", R"({"id":null,"prediction":"x"})" "\n" R"({"id":5})" "\nnot json\n\x1f\x1f\n\xc2\x85", false,
       "an id that is no text, no JSON, blank lines"},
      {"fill_in", "\xce\xbf\xce\xb4\xcf\x8c\xcf\x82", "{\"id\":\"ID\",\"prediction\":\"\xce\x9f\xce\x94\xce\x8c\xce\xa3\"}",
       true, "a final capital sigma lowers to the final form"},
      {"fill_in", "a b", "{\"id\":\"ID\",\"prediction\":\"\\u3000A\\u2028B\\u001f\"}", true, "Unicode white space"},
  };
  // Row i belongs to task i, so the tasks, answers and lines below share one index.
  std::vector<std::string> kinds;
  for (const Row& r : rows) kinds.push_back(r.kind);
  auto tasks = someTasks(kinds);
  std::vector<Answer> answers;
  // One script run per verdict: with only the right rows' lines the script
  // must count every one of them, with only the wrong rows' lines none, so
  // no row hides behind another.
  std::string all, right, wrong;
  std::vector<std::string> lines;
  for (size_t i = 0; i < rows.size(); ++i) {
    answers.push_back({tasks[i].ID, rows[i].answer});
    std::string l = rows[i].lines;
    // Matches the quotes as well, so letters inside other text are left alone. The loop ends
    // because a generated id such as t0001 never contains the placeholder.
    for (size_t at; (at = l.find("\"ID\"")) != std::string::npos;) l.replace(at, 4, "\"" + tasks[i].ID + "\"");
    lines.push_back(l + "\n");
    (rows[i].right ? right : wrong) += lines.back();
    all += lines.back();
  }
  Folder f(tasks, answers);
  auto store = Open(f.dir);
  ASSERT_TRUE(store);
  for (size_t i = 0; i < rows.size(); ++i) {
    // Grades one row's lines against the whole store. The other tasks count as missing, so correct
    // is 1 or 0 for this row alone. The status is not looked at, since a row with a repeated id
    // still brings its full result.
    EXPECT_EQ(Grade(*store, StringReader(lines[i])).result.correct, rows[i].right ? 1 : 0) << rows[i].why;
  }
  ExpectScriptAgrees(f, right, "the right rows");
  ExpectScriptAgrees(f, wrong, "the wrong rows");
  // Running everything together also checks the combined malformed count and the scores by kind.
  ExpectScriptAgrees(f, all, "all rows together");
  ExpectScriptAgrees(f, "", "no prediction at all: every score 0.0");
}

// The baseline counts the context rows that show the prompt's value and
// scales them to the population; other tasks take the most common value of
// the field after the first (masked) row.
TEST(Grade, GraderScriptBaseline) {
  auto tasks = someTasks({"estimate_count", "fill_in", "fill_in", "estimate_count"});
  tasks[0].Population = 7;
  // The value asked for is a. Answer" with its quote. It contains both a quote and the words that
  // follow the value in the prompt, so a script that stopped at the first of either would cut it
  // short.
  tasks[0].Prompt = "How many of those 7 have \"f\" equal to \"a. Answer\\\"\". Answer with an integer.";
  tasks[0].Context = {{{"f", "a. Answer\""}}, {{"f", "b"}}, {{"f", "a. Answer\""}}};
  // The masked first row is left out. Of the others, U+00E9 appears twice and b once, so U+00E9
  // wins; the script prints it as an ASCII escape.
  tasks[1].Context = {{{"f", "[masked]"}}, {{"f", "b"}}, {{"f", "\xc3\xa9"}}, {{"f", "\xc3\xa9"}}, {{"f", ""}}};
  // The first row is skipped even though it is the only one with text, which leaves the empty
  // value as the most common.
  tasks[2].Context = {{{"f", "only"}}, {{"f", ""}}};
  tasks[3].Population = 3;
  tasks[3].Prompt = "equal to \"z\". Answer with an integer.";
  Folder f(tasks, {{"t0001", "5"}, {"t0002", "x"}, {"t0003", "x"}, {"t0004", "0"}});
  const std::string cmd = "python3 " + f.dir + "/lab/grader.py --tasks " + f.dir + "/lab/tasks.jsonl --baseline > " +
                          f.dir + "/base.jsonl";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(slurp(f.dir + "/base.jsonl"),
            "{\"id\": \"t0001\", \"prediction\": \"5\"}\n"  // round(2 x 7 / 3 = 4.67)
            "{\"id\": \"t0002\", \"prediction\": \"\\u00e9\"}\n"
            "{\"id\": \"t0003\", \"prediction\": \"\"}\n"
            "{\"id\": \"t0004\", \"prediction\": \"0\"}\n");  // no context

  // Grading without --predictions must end with a non-zero exit and a message on standard error,
  // not with a result.
  const std::string usage = "python3 " + f.dir + "/lab/grader.py --tasks " + f.dir + "/lab/tasks.jsonl --answers x 2> " +
                            f.dir + "/err";
  EXPECT_NE(std::system(usage.c_str()), 0);
  EXPECT_NE(slurp(f.dir + "/err").find("error: --answers and --predictions are required to grade"), std::string::npos);
}

// The C++ grading and the lab's own grader.py agree on generated predictions.
TEST(Grade, ParityWithGraderScript) {
  // The fixed seed makes each run test the same predictions, so a failure can be repeated. Adding
  // or moving a call to rng changes all the data after it.
  std::mt19937_64 rng(7);
  const std::vector<std::string> words = {"Acme Corp", "ÉCOLE", "straße", "ΟΔΟΣ", "İstanbul", "a\u00a0b", "x"};
  const std::vector<std::string> digits = {"0123456789", "\u0660\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668\u0669",
                                           "\u0966\u0967\u0968\u0969\u096a\u096b\u096c\u096d\u096e\u096f"};
  for (int round = 0; round < 4; ++round) {
    std::vector<std::string> kinds;
    std::vector<Answer> answers;
    for (int i = 0; i < 60; ++i) kinds.push_back(i % 2 ? "estimate_count" : "fill_in");
    auto tasks = someTasks(kinds);
    std::string preds;
    for (int i = 0; i < 60; ++i) {
      std::string id = tasks[i].ID;
      if (kinds[i] == "fill_in") {
        std::string w = words[rng() % words.size()];
        answers.push_back({id, w});
        std::string p = rng() % 2 ? w : words[rng() % words.size()];
        // Raises about a third of the lower-case ASCII letters. Bytes of multi-byte characters
        // fall outside a to z, so the UTF-8 stays valid.
        for (char& c : p) if (rng() % 3 == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        preds += json::Write(std::map<std::string, std::string>{{"id", id}, {"prediction", "  " + p + " "}}) + "\n";
      } else {
        // Answers are multiples of 5 from 0 to 995. Odd multiples put a tenth exactly on a half,
        // as 15 gives 1.5, where the rounding rule decides.
        int64_t a = static_cast<int64_t>(rng() % 200) * 5;  // halfway tolerances
        answers.push_back({id, std::to_string(a)});
        // The prediction lies within 10 of the answer either way, so it can be negative when the
        // answer is 0 or 5.
        int64_t p = a + static_cast<int64_t>(rng() % 21) - 10;
        std::string text;
        const std::string& set = digits[rng() % digits.size()];
        // Each set holds ten digits of equal byte length, so this is 1 for ASCII, 2 for
        // Arabic-Indic and 3 for Devanagari. With width 2, the digit 3 is taken from bytes 6 and
        // 7.
        size_t width = set.size() / 10;
        for (char c : std::to_string(p < 0 ? -p : p)) text += set.substr(static_cast<size_t>(c - '0') * width, width);
        if (p < 0) text = "-" + text;
        // Chooses how the prediction is written: a JSON integer, a float, a text beyond Python's
        // digit limit, NaN followed by a malformed line, or a text in the chosen script.
        switch (rng() % 5) {
          case 0: preds += "{\"id\":\"" + id + "\",\"prediction\":" + std::to_string(p) + "}\n"; break;
          case 1: preds += "{\"id\":\"" + id + "\",\"prediction\":" + std::to_string(p) + ".5}\n"; break;
          case 2: preds += "{\"id\":\"" + id + "\",\"prediction\":\"" + std::string(4400, '9') + "\"}\n"; break;
          case 3: preds += "{\"id\":\"" + id + "\",\"prediction\":NaN}\nnot json\n"; break;
          default: preds += json::Write(std::map<std::string, std::string>{{"id", id}, {"prediction", text}}) + "\n";
        }
      }
    }
    Folder f(tasks, answers);
    // rng is not reseeded between rounds, so each round grades different data.
    ExpectScriptAgrees(f, preds, "round " + std::to_string(round));
  }
}

}  // namespace
}  // namespace vemra::evalscore
