#include "base/path.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(PathTest, CleanPath) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"/", "/"},
      {"//a//", "/a"},
      {"/a/b/", "/a/b"},
      {"./photos/", "photos"},
      {"a//b/./", "a/b"},
      {"a//b/./c/..", "a/b"},
      {"/a/b/../c", "/a/c"},
      {"a/..", "."},
      {"a/b/c/../../../d", "d"},
      // ".." stops at the root and piles up at the front of a relative path.
      {"/..", "/"},
      {"/../a", "/a"},
      {"../a", "../a"},
      {"a/../..", ".."},
      {"../x/..", ".."},
      {"../../a/b/../../..", "../../.."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(PathTest, AbsPath) {
  std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(AbsPath("/x/./y/../z/").value(), "/x/z");
  EXPECT_EQ(AbsPath("photos/").value(), CleanPath(cwd + "/photos"));
  EXPECT_EQ(AbsPath("").value(), CleanPath(cwd));
  EXPECT_EQ(AbsPath("..").value(), CleanPath(cwd + "/.."));
}

}  // namespace
}  // namespace base
