/*
 * Pins how white space is trimmed from both ends of UTF-8 text, through a table of whole strings
 * and the code points at the borders of the set.
 */
#include <gtest/gtest.h>

#include "base/base.h"

namespace vemra {
namespace {

TEST(TrimSpace, Table) {
  struct Row {
    std::string_view in, want;
    const char* why;
  } rows[] = {
      {"", "", "empty"},
      {"   ", "", "only spaces"},
      {" \t\n\v\f\rx\r\n", "x", "ASCII white space both sides"},
      {"a b", "a b", "inner space stays"},
      {"\xc2\xa0x\xc2\x85", "x", "no-break space and NEL"},
      {"\xe2\x80\x83x\xe3\x80\x80", "x", "em space and ideographic space"},
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx", "zero-width space is not white space"},
      {"x\xe2\x80\xa8", "x", "line separator"},
      {" \xff ", "\xff", "an invalid byte stops the trimming"},
      {"\xa0", "\xa0", "a lone continuation byte is not U+00A0"},
      {"x\xc2", "x\xc2", "a truncated sequence at the end stays"},
  };
  // A mismatch does not end the loop, so the streamed reason tells which rows failed.
  for (const Row& r : rows) EXPECT_EQ(TrimSpace(r.in), r.want) << r.why;
}

// 0x2000 to 0x200A is tested as a range, so both ends and the value just past it are checked.
TEST(IsSpaceRune, Edges) {
  EXPECT_TRUE(IsSpaceRune(0x2000));
  EXPECT_TRUE(IsSpaceRune(0x200A));
  EXPECT_FALSE(IsSpaceRune(0x200B));
  EXPECT_FALSE(IsSpaceRune(0x1F));
  EXPECT_FALSE(IsSpaceRune(0xFFFD));
}

}  // namespace
}  // namespace vemra
