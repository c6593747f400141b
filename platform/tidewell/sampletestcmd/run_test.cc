/*
 * Tests the command line from the inside out: parse against a flag set of mixed types, the fixed
 * texts, emit's JSON line, and last Run as a whole. The parse tables make a new BuildFlags for
 * every case, because parse writes into the variables behind the flag set and a value left by one
 * case would spoil the next. Output is caught in strings through StringWriter, so both streams can
 * be compared byte for byte.
 */
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files/files.h"
#include "base/files/tempdir_test.h"
#include "platform/tidewell/sampletestcmd/internal.h"

namespace vemra::sampletestcmd::detail {
namespace {

namespace fs = std::filesystem;
using V = std::vector<std::string>;

// A flag set shaped like the build sub-command's.
struct BuildFlags {
  std::string out, inventory, title;
  int64_t records = 200;
  double confidence = 0.95;
  bool json = false;
  references refs;
  // The set is given the addresses of the members above, so a copied BuildFlags would still have
  // its flags write into the original. The members' initial values are what a case sees when its
  // flag is absent, such as 200 for records.
  FlagSet set = flags("build");
  BuildFlags() {
    set.Add("out", &out, "output folder");
    set.Add("inventory", &inventory, "scan inventory");
    set.Add("title", &title, "title");
    set.Add("records", &records, "records");
    set.Add("confidence", &confidence, "confidence");
    set.Add("json", &json, "JSON");
    set.Add("reference", &refs, "reference documents");
  }
};

// Each row checks the positional words and four bound variables together, so a word that lands on
// the wrong side shows up twice. A want of -1 leaves the number of positional words open.
TEST(Parse, FlagsAndWordsInAnyOrder) {
  struct Case {
    V args;
    int want;
    V positional;
    std::string out;
    int64_t records;
    // Values in the order given. In the --reference row, "a", the empty text after "=" and
    // "--json" are all gathered, and json stays false because "--json" was used up as a value.
    V refs;
    bool json;
    const char* why;
  } cases[] = {
      {{"CORPUS", "--out", "OUT"}, -1, {"CORPUS"}, "OUT", 200, {}, false, "word first"},
      {{"--out", "OUT", "CORPUS"}, -1, {"CORPUS"}, "OUT", 200, {}, false, "flag first: the same build"},
      {{"--out", "OUT", "--", "-odd"}, -1, {"-odd"}, "OUT", 200, {}, false, "after -- a dashed word is positional"},
      {{"--out=A", "-out", "B"}, -1, {}, "B", 200, {}, false, "the later occurrence wins; one dash is fine"},
      {{"--reference", "a", "X", "--reference=", "--reference", "--json"}, -1, {"X"}, "", 200, {"a", "", "--json"},
       false, "--reference gathers, an empty text too; a value is taken whatever it looks like"},
      {{"--json", "false"}, -1, {"false"}, "", 200, {}, true, "a boolean takes no next word"},
      {{"--json=false", "-", ""}, 2, {"-", ""}, "", 200, {}, false, "- alone and the empty word are positional"},
      {{"--records", "16", "D"}, 1, {"D"}, "", 16, {}, false, "a decimal count"},
  };
  for (const Case& c : cases) {
    BuildFlags f;
    auto got = parse(f.set, c.args, c.want);
    // ASSERT ends the whole test here, since *got below must not be read when parse returned
    // nothing.
    ASSERT_TRUE(got.has_value()) << c.why;
    EXPECT_EQ(*got, c.positional) << c.why;
    EXPECT_EQ(f.out, c.out) << c.why;
    EXPECT_EQ(f.records, c.records) << c.why;
    EXPECT_EQ(f.refs, c.refs) << c.why;
    EXPECT_EQ(f.json, c.json) << c.why;
  }
}

// The rows fail at different points of parse: "--out" at the end has no next word, "--=x" has an
// empty name that matches no definition, and "---out" passes the lookup, which strips every
// leading dash, and is refused by ParseFlags.
TEST(Parse, Refusals) {
  struct Case {
    V args;
    int want;
    const char* why;
  } cases[] = {
      {{"DIR", "--out"}, 1, "a value missing at the end"},
      {{"--out", "X", "extra"}, 0, "a positional word where none is allowed"},
      {{"A", "B"}, 1, "one word too many"},
      {{}, 2, "two wanted"},
      {{"CORPUS", "--out", "OUT", "--records=abc"}, -1, "an integer that does not parse"},
      {{"--confidence", "high"}, -1, "a float that does not parse"},
      {{"--json=maybe"}, -1, "a boolean that does not parse"},
      {{"CORPUS", "--out", "OUT", "--help"}, -1, "--help names no flag"},
      {{"-h"}, -1, "-h names no flag"},
      {{"-help"}, -1, ""},
      {{"--nope", "x"}, -1, "an undefined flag fails before any flag is applied"},
      {{"---out", "x"}, -1, "three dashes: the flag parser's bad syntax"},
      {{"--=x"}, -1, "an empty name"},
  };
  for (const Case& c : cases) {
    BuildFlags f;
    EXPECT_FALSE(parse(f.set, c.args, c.want).has_value()) << c.why;
  }
  // Nothing is applied when a later word names an undefined flag.
  BuildFlags f;
  EXPECT_FALSE(parse(f.set, {"--out", "X", "--nope"}, -1).has_value());
  // "--out X" was only gathered when the lookup of "nope" failed, so out keeps its initial value.
  EXPECT_EQ(f.out, "");
}

TEST(Texts, UsageAndFailure) {
  EXPECT_EQ(kUsage.size(), 574u);
  // Five line feeds separate six lines; the sixth comes from usage when it prints.
  EXPECT_EQ(std::count(kUsage.begin(), kUsage.end(), '\n'), 5);
  EXPECT_FALSE(kUsage.ends_with("\n"));
  std::string err;
  EXPECT_EQ(usage(StringWriter(&err)), 2);
  EXPECT_EQ(err, std::string(kUsage) + "\n");
  err.clear();
  EXPECT_EQ(failed(StringWriter(&err)), 1);
  EXPECT_EQ(err, "Sample-test operation failed; no data was published.\n");
  size_t lines = 0;
  // Position 0 only starts the search, so the first line, which begins with "Usage: ", is skipped.
  // Every later line must begin with seven spaces, the width of "Usage: ", and the twelve bytes of
  // "sample-test ": 19 in all.
  for (size_t at = 0; at != std::string_view::npos; at = kUsage.find('\n', at + 1)) {
    if (at > 0) {
      EXPECT_EQ(kUsage.substr(at + 1, 19), "       sample-test ") << "line " << ++lines;
    }
  }
}

struct Summary {
  int64_t n = 0;
  std::string tag = "<&>";
};
VEMRA_JSON_FIELDS(Summary, VEMRA_F(n), VEMRA_F(tag))

TEST(Emit, OneCompactLine) {
  std::string out;
  EXPECT_EQ(emit(StringWriter(&out), Summary{3}), 0);
  EXPECT_EQ(out, "{\"n\":3,\"tag\":\"\\u003c\\u0026\\u003e\"}\n");
  EXPECT_EQ(emit(Writer([](std::string_view) -> Status { return Fail(kErrShortWrite); }), Summary{}), 1);
}

// The generate rows are all refused before synth::Generate is called, so running them creates no
// folder X.
TEST(Dispatch, WordsAndFlags) {
  struct Case {
    V args;
    int code;
    // True demands the usage text and nothing else on standard error; false leaves standard error
    // unchecked.
    bool usage_text;
    const char* why;
  } cases[] = {
      {{}, 2, true, "no argument"},
      {{"g"}, 2, true, "shorter than two bytes"},
      {{"Build", "C", "--out", "O"}, 2, true, "matching is case-sensitive"},
      {{"-inventory", "scan.json", "--out", "O"}, 2, true, "a single-dash first word is no build"},
      {{"bogus"}, 2, true, "an unknown word"},
      {{"generate", "--out", "X", "--scale", "large"}, 2, true, "only small and demo"},
      {{"generate", "--out", "X", "extra"}, 2, true, "generate takes no word"},
      {{"generate"}, 2, true, "--out is required"},
      {{"generate", "--out", ""}, 2, true, "an empty --out"},
      {{"generate", "--seed", "x", "--out", "X"}, 2, true, "a seed that does not parse"},
      {{"build", "C", "--out", "O", "--records=abc"}, 2, true, "build's own checks"},
      {{"build", "C", "--out", "O", "--records", "0x10"}, 2, true, "counts are decimal: 0x10 is refused, never 16"},
      {{"--out", "O", "--records", "0", "C"}, 2, true, "a leading -- flag is a build"},
      {{"grade", "D", "--predictions", "P"}, 1, false, "no built folder D to open"},
  };
  for (const Case& c : cases) {
    std::string out, err;
    EXPECT_EQ(sampletestcmd::Run(Context::Background(), c.args, StringWriter(&out), StringWriter(&err)), c.code) << c.why;
    EXPECT_EQ(out, "") << c.why;
    if (c.usage_text) {
      EXPECT_EQ(err, std::string(kUsage) + "\n") << c.why;
    }
  }
  // The checks pass and the build runs: a corpus that is not there fails it,
  // and the result line says so.
  std::string out, err;
  EXPECT_EQ(sampletestcmd::Run(Context::Background(), {"build", "/nonexistent/C", "--out", "/nonexistent/O"},
                               StringWriter(&out), StringWriter(&err)),
            1);
  EXPECT_THAT(out, ::testing::HasSubstr("\"refused\":\"build-failed\""));
  // A build that fails after its checks tells it in the result line on standard output, so the
  // fixed failure line must not appear as well.
  EXPECT_EQ(err, "");
}

}  // namespace
}  // namespace vemra::sampletestcmd::detail
