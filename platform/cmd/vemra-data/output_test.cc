/*
 * Checks the home folder lookup, path cleaning, percent text and column layout against fixed
 * inputs and results.
 */
#include <gtest/gtest.h>

#include "platform/cmd/vemra-data/cli.h"

namespace vemra::cli {
namespace {

// The lambda keeps its own copy of the map, so the Env stays usable after this returns. A name not
// in the map reads as an empty string, the same as one set to "".
Env EnvOf(std::map<std::string, std::string> vars) {
  return Env{DiscardWriter(), DiscardWriter(),
             [vars](std::string_view k) {
               auto it = vars.find(std::string(k));
               return it == vars.end() ? std::string() : it->second;
             },
             SystemClock()};
}

TEST(Home, Forms) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string home;
    const char* why;
  };
  // The second row also shows that an empty VEMRA_DATA_HOME is passed over, and that XDG_DATA_HOME
  // goes before HOME.
  const Case cases[] = {
      {{{"VEMRA_DATA_HOME", "rel/./dir/"}, {"XDG_DATA_HOME", "/x"}}, "rel/./dir/", "used exactly as given"},
      {{{"VEMRA_DATA_HOME", ""}, {"XDG_DATA_HOME", "/data//x/"}, {"HOME", "/h"}}, "/data/x/vemra-data", "XDG join is cleaned"},
      {{{"HOME", "/home/u/"}}, "/home/u/.local/share/vemra-data", "HOME fallback"},
      {{{"XDG_DATA_HOME", "rel"}, {"HOME", "/h"}}, "/h/.local/share/vemra-data", "a relative XDG folder is ignored"},
      {{}, "vemra-data", "nothing set: relative to the working directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(Home(EnvOf(c.vars)), c.home);
  }
}

TEST(CleanPath, GoRules) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},           {"/", "/"},         {"a//b", "a/b"},    {"a/./b/", "a/b"},     {"a/../b", "b"},
      {"../a", "../a"},    {"/../a", "/a"},    {"a/..", "."},      {"a/b/../../..", ".."}, {"//x/", "/x"},
  };
  // Streaming the input names the failing pair, since one expectation serves the whole table.
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

// 5 checks the zero in front of a one-digit remainder, 10000 a whole part of three digits.
TEST(Percent, BasisPoints) {
  EXPECT_EQ(percent(0), "0.00");
  EXPECT_EQ(percent(5), "0.05");
  EXPECT_EQ(percent(1234), "12.34");
  EXPECT_EQ(percent(10000), "100.00");
}

TEST(AlignColumns, TabwriterLayout) {
  struct Case {
    const char* in;
    const char* out;
    const char* why;
  };
  // Widths restart with each block: in the third row "id" pads to 4, but the empty cell after
  // "abcdef" pads to 0 + 2 = 2. In the fifth, 5 for "ccc" and 2 for the empty column put six
  // spaces after "a".
  const Case cases[] = {
      {"a\tbb\tc\nddd\te\tf\n", "a    bb  c\nddd  e   f\n", "column widths are the widest cell plus 2"},
      {"x\ty\n", "x  y\n", "one line"},
      {"id\tname\nabcdef\n\tz\n", "id  name\nabcdef\n  z\n", "a line without tabs ends the block"},
      {"é\tx\nab\ty\n", "é   x\nab  y\n", "width counts code points"},
      {"a\t\tb\nccc\t\td\n", "a      b\nccc    d\n", "empty cells pad too"},
      {"a\tb\nccc\td", "a    b\nccc  d", "an unterminated last line joins the block"},
      {"a\tb\fccc\td\n", "a  b\nccc  d\n", "a form feed ends the blocks"},
      {"", "", "nothing"},
      {"plain\n", "plain\n", "no cells"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(AlignColumns(c.in), c.out);
  }
}

}  // namespace
}  // namespace vemra::cli
