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
    bool out_of_resources = false;
  } cases[] = {
      {ENOENT, "open: No such file or directory", true, false},  // absence must be recognisable
      {EEXIST, "open: File exists", false, true},                // exclusive-create collisions too
      {EACCES, "open: Permission denied", false, false},         // anything else is only a system error
      {EIO, "open: Input/output error", false, false},           // a bad disk may be the data's own
      // a want of resources is no fault of what was being read or written
      {EMFILE, "open: Too many open files", false, false, true},
      {ENFILE, "open: Too many open files in system", false, false, true},
      {ENOMEM, "open: Cannot allocate memory", false, false, true},
      {ENOSPC, "open: No space left on device", false, false, true},
      {EDQUOT, "open: Disk quota exceeded", false, false, true},
  };
  for (const Case& c : cases) {
    Error e = SysError("open", c.err);
    EXPECT_EQ(e.text(), c.text);
    EXPECT_TRUE(e.Is(kErrSystem)) << c.text;
    EXPECT_EQ(e.Is(kErrNotExist), c.not_exist) << c.text;
    EXPECT_EQ(e.Is(kErrExist), c.exist) << c.text;
    EXPECT_EQ(e.Is(kErrOutOfResources), c.out_of_resources) << c.text;
  }
}

}  // namespace
}  // namespace vemra
