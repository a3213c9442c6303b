/*
 * Table tests for the path helpers: cleaning, join and split round trips, existence through links,
 * folder creation against files, broken links and link loops in a temporary folder, and absolute
 * paths against the current working folder.
 */
#include "base/path.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/temp_dir_testing.h"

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

TEST(PathTest, JoinDirAndBase) {
  struct Case {
    const char* dir;
    const char* name;
    const char* joined;
  };
  const Case cases[] = {
      {"/", "a.png", "/a.png"},
      {"/photos", "a.png", "/photos/a.png"},
      {".", "a.png", "./a.png"},
      {"out/sub", "b c.webp", "out/sub/b c.webp"},
  };
  for (const auto& c : cases) {
    const std::string joined = JoinPath(c.dir, c.name);
    EXPECT_EQ(joined, c.joined);
    // DirName and BaseName undo JoinPath exactly because nothing is cleaned: "./a.png" gives back
    // "." and "a.png".
    EXPECT_EQ(DirName(joined), c.dir) << joined;
    EXPECT_EQ(BaseName(joined), c.name) << joined;
  }
  EXPECT_EQ(DirName("a.png"), ".");
  EXPECT_EQ(BaseName("a.png"), "a.png");
  EXPECT_EQ(DirName("/"), "/");
  // The root has no last element, so its base name is empty.
  EXPECT_EQ(BaseName("/"), "");
}

TEST(PathTest, ExistsAndIsDir) {
  testing::TempDir t;
  const std::string file = t.Write("file");
  const std::string link = t.Path("link");
  std::filesystem::create_directory_symlink("/", link);
  EXPECT_TRUE(Exists(file));
  EXPECT_FALSE(IsDir(file));
  EXPECT_TRUE(IsDir("/"));
  EXPECT_TRUE(IsDir(link));  // followed
  std::filesystem::remove(file);
  std::filesystem::remove(link);
  EXPECT_FALSE(Exists(file));
  EXPECT_FALSE(IsDir(file));
}

TEST(PathTest, MkdirAll) {
  testing::TempDir t;
  t.Write("file");
  t.Mkdir("real");
  std::filesystem::create_directory_symlink(t.Path("real"), t.Path("link"));
  std::filesystem::create_symlink(t.Path("nowhere"), t.Path("dangle"));
  // A link that names itself, so stat of anything under it fails with ELOOP.
  std::filesystem::create_symlink(t.Path("loop"), t.Path("loop"));
  struct Case {
    std::string dir;
    std::string err;  // empty: made, or there already
  };
  // "link/sub" is made through the link inside real, the root and "/" are folders already,
  // "dangle/x/y" climbs to "dangle", and "loop/x" fails on itself before any parent is tried.
  const Case cases[] = {
      {t.Path("a/b/c"), ""},
      {t.Path("a/b"), ""},
      {t.Path("link/sub"), ""},
      {t.Root(), ""},
      {"/", ""},
      {t.Path("file"), "mkdir " + t.Path("file") + ": not a directory"},
      {t.Path("file/x"), "mkdir " + t.Path("file") + ": not a directory"},
      {t.Path("dangle"), t.Path("dangle") + " is a broken symbolic link"},
      {t.Path("dangle/x/y"), t.Path("dangle") + " is a broken symbolic link"},
      {t.Path("loop/x"), "mkdir " + t.Path("loop/x") + ": too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    auto made = MkdirAll(c.dir);
    if (c.err.empty()) {
      // The streamed message, and so made.error(), is evaluated only when the expectation fails,
      // which is when made holds an error.
      EXPECT_TRUE(made) << c.dir << ": " << made.error().Message();
      EXPECT_TRUE(IsDir(c.dir)) << c.dir;
    } else {
      ASSERT_FALSE(made) << c.dir;
      EXPECT_EQ(made.error().Message(), c.err);
    }
  }
  // The link case made its folder inside the link's real target.
  EXPECT_TRUE(IsDir(t.Path("real/sub")));
  // Failing on the broken link created nothing at its target.
  EXPECT_FALSE(Exists(t.Path("nowhere")));
}

TEST(PathTest, AbsPath) {
  std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(AbsPath("/x/./y/../z/").value(), "/x/z");
  EXPECT_EQ(AbsPath("photos/").value(), CleanPath(cwd + "/photos"));
  // An empty path becomes the working folder plus a slash, which cleaning removes.
  EXPECT_EQ(AbsPath("").value(), CleanPath(cwd));
  EXPECT_EQ(AbsPath("..").value(), CleanPath(cwd + "/.."));
}

}  // namespace
}  // namespace base
