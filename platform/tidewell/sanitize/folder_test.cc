#include <string>
#include <string_view>

#include "gtest/gtest.h"
#include "platform/tidewell/sanitize/internal.h"

namespace vemra::sanitize::detail {
namespace {

TEST(FolderHelpers, CsvFieldsAndNames) {
  struct Case {
    std::string_view field;
    std::string_view written;
    const char* why;
  };
  const Case cases[] = {
      {"", "", "empty is never quoted"},
      {"plain", "plain", "plain"},
      {"a,b", "\"a,b\"", "separator"},
      {"say \"hi\"", "\"say \"\"hi\"\"\"", "inner quotes doubled"},
      {" lead", "\" lead\"", "leading blank"},
      {"\xc2\xa0x", "\"\xc2\xa0x\"", "leading no-break space"},
      {"\\.", "\"\\.\"", "backslash full stop"},
      {"a\nb", "\"a\nb\"", "line feed"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendCsvField(out, c.field, ',');
    EXPECT_EQ(out, c.written) << c.why;
  }
  EXPECT_EQ(StripFormat("\xef\xbb\xbf" "a\xe2\x80\x8b" "b\xc2\xad" "c\xc3\xa9"), "abc\xc3\xa9");
  EXPECT_TRUE(LocalRelative("a/b.csv"));
  EXPECT_TRUE(LocalRelative("..\\..\\x.csv"));
  EXPECT_FALSE(LocalRelative("a//b"));
  EXPECT_FALSE(LocalRelative("a/../b"));
  EXPECT_FALSE(LocalRelative("./a"));
  EXPECT_FALSE(LocalRelative("/a"));
  EXPECT_FALSE(LocalRelative(""));
}

}  // namespace
}  // namespace vemra::sanitize::detail
