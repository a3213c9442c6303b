/*
 * Checks the lower-cased errno texts and the "<op> <path>: <text>" form against the C library's
 * messages.
 */
#include "base/syserr.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(SysErrTest, ErrnoTextStartsInLowerCase) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(ENOTDIR), "not a directory");
  EXPECT_EQ(ErrnoText(EEXIST), "file exists");
  // An unknown errno gets the library's numbered fallback text, lower-cased like the rest.
  EXPECT_EQ(ErrnoText(99999), "unknown error 99999");
}

TEST(SysErrTest, PathError) {
  EXPECT_EQ(PathError("open", "/a/b.png", EACCES).Message(), "open /a/b.png: permission denied");
  EXPECT_EQ(PathError("mkdir", "out", ENOTDIR).Message(), "mkdir out: not a directory");
  // An empty path still keeps the space before the colon.
  EXPECT_EQ(PathError("lstat", "", ENOENT).Message(), "lstat : no such file or directory");
}

}  // namespace
}  // namespace base
