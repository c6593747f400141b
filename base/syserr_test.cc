#include <errno.h>

#include <gtest/gtest.h>

#include "base/base.h"

namespace vemra {
namespace {

TEST(SysError, TextAndIdentities) {
  struct Case {
    int err;
    const char* text;
    bool not_exist;
    bool exist;
  } cases[] = {
      {ENOENT, "open: No such file or directory", true, false},  // absence must be recognisable
      {EEXIST, "open: File exists", false, true},                // exclusive-create collisions too
      {EACCES, "open: Permission denied", false, false},         // anything else is only a system error
  };
  for (const Case& c : cases) {
    Error e = SysError("open", c.err);
    EXPECT_EQ(e.text(), c.text);
    EXPECT_TRUE(e.Is(kErrSystem)) << c.text;
    EXPECT_EQ(e.Is(kErrNotExist), c.not_exist) << c.text;
    EXPECT_EQ(e.Is(kErrExist), c.exist) << c.text;
  }
}

}  // namespace
}  // namespace vemra
