// `sampletest grade` on the built program, over a folder laid out with the
// lab-file writers.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/cmd/vemra-data/test_support.h"
#include "platform/tidewell/sampletest/fixture_test.h"

namespace vemra::cli {
namespace {

using testing::Ran;
using testing::RunProgram;

TEST(GradeCommand, GradesAFolderAndReportsDuplicates) {
  // mkdtemp rewrites the X's in place, so the template must be a writable array, not a string
  // literal.
  char tmpl[] = "/tmp/grade-cmd-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string lab = dir + "/lab";
  std::vector<sampletest::Task> tasks(2);
  tasks[0] = {"t0001", "fill_in", "", {}, "f", "exact_normalized", 0};
  tasks[1] = {"t0002", "estimate_count", "", {}, "f", "within_10pct", 10};
  sampletest::testing::WriteBuiltFolder(dir, tasks, {{"t0001", "Acme  Corp"}, {"t0002", "25"}});
  std::string preds = dir + "/p.jsonl";
  // Both predictions differ from their answers yet count as correct: "Acme  Corp" is matched
  // despite case and spacing, and 27 is 2 away from 25, inside the 10% margin of 2.5. The
  // temporary stream closes at the end of the statement, so the program reads a complete file.
  std::ofstream(preds) << "{\"id\":\"t0001\",\"prediction\":\" ACME corp\"}\n{\"id\":\"t0002\",\"prediction\":27}\n";

  // Compared byte for byte, so key order and number spelling matter.
  const std::string want =
      "{\"tasks\":2,\"correct\":2,\"score\":1,\"by_kind\":{\"estimate_count\":{\"tasks\":1,\"correct\":1,\"score\":1},"
      "\"fill_in\":{\"tasks\":1,\"correct\":1,\"score\":1}},\"missing\":0,\"duplicate\":0,\"unknown\":0,"
      "\"malformed_prediction_lines\":0}\n";
  Ran ran = RunProgram({"sampletest", "grade", dir, "--predictions", preds});
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out, want);
  // The hyphenated spelling, an explicit --json and the folder given last must change nothing.
  EXPECT_EQ(RunProgram({"sample-test", "grade", "--json", "--predictions", preds, dir}).out, want);

  // Appended, so t0002 now has two predictions: the exit code turns to 1, but the report still
  // goes to stdout and stderr stays empty.
  std::ofstream(preds, std::ios::app) << "{\"id\":\"t0002\",\"prediction\":99}\n";
  ran = RunProgram({"sampletest", "grade", dir, "--predictions", preds});
  EXPECT_EQ(ran.code, 1);
  EXPECT_NE(ran.out.find("\"duplicate\":1"), std::string::npos) << ran.out;
  EXPECT_EQ(ran.err, "");

  // A flag without its value exits with 2, apart from the 1 of a failed grading.
  ran = RunProgram({"sampletest", "grade", dir, "--predictions"});
  EXPECT_EQ(ran.code, 2);
  ran = RunProgram({"sampletest", "grade", lab, "--predictions", preds});
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.err, "Sample-test operation failed; no data was published.\n");
  EXPECT_EQ(ran.out, "");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vemra::cli
