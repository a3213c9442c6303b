/*
 * Checks where TempDir puts its folder for each ZARN_TEST_TMP setting and for a given parent. It
 * checks that each folder is fresh, empty and canonical and is removed by its destructor even when
 * locked up. It also checks that the helpers return and fill the paths they name.
 */
#include "base/temp_dir_testing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/scoped_env_testing.h"

namespace base::testing {
namespace {

namespace fs = std::filesystem;

TEST(TempDirTest, MadeEmptyBelowTheTestFolderOrTheSystemOne) {
  TempDir outer;
  // Not made yet, so the first case also checks that the constructor creates a missing parent.
  const std::string below = outer.Path("tmp");
  struct Case {
    const char* env;  // $ZARN_TEST_TMP, or unset
    fs::path parent;
  };
  // Empty and unset both expect the system folder, made canonical because Root is canonical while
  // temp_directory_path may pass through a symlink.
  const Case cases[] = {
      {below.c_str(), below},
      {"", fs::canonical(fs::temp_directory_path())},
      {nullptr, fs::canonical(fs::temp_directory_path())},
  };
  for (const Case& c : cases) {
    ScopedEnv env("ZARN_TEST_TMP", c.env);
    std::string root;
    {
      TempDir dir;
      root = dir.Root();
      EXPECT_EQ(fs::path(root).parent_path(), c.parent) << (c.env ? c.env : "unset");
      EXPECT_EQ(fs::canonical(root), fs::path(root));
      EXPECT_TRUE(fs::is_directory(root));
      EXPECT_TRUE(fs::is_empty(root));
    }
    EXPECT_FALSE(fs::exists(root));
  }
}

TEST(TempDirTest, EachIsFresh) {
  TempDir a, b;
  EXPECT_NE(a.Root(), b.Root());
}

TEST(TempDirTest, BelowAGivenFolder) {
  TempDir outer;
  std::string root;
  {
    TempDir dir(outer.Path("other"));
    root = dir.Root();
    EXPECT_EQ(fs::path(root).parent_path(), fs::path(outer.Path("other")));
  }
  EXPECT_FALSE(fs::exists(root));
}

TEST(TempDirTest, RemovedWithFoldersATestLockedUp) {
  if (geteuid() == 0) GTEST_SKIP() << "root removes folders without permission";
  std::string root;
  {
    TempDir dir;
    root = dir.Root();
    dir.Write("locked/deep/f.txt");
    dir.Mkdir("unreadable/sub");
    // The inner folder is locked before its parent, since after mode 0 on locked nothing below it
    // can be reached.
    ASSERT_EQ(::chmod(dir.Path("locked/deep").c_str(), 0), 0);
    ASSERT_EQ(::chmod(dir.Path("locked").c_str(), 0), 0);
    // Mode 0300 allows entering and writing but not listing, so removal must restore it before
    // reading the entries.
    ASSERT_EQ(::chmod(dir.Path("unreadable").c_str(), 0300), 0);
  }
  EXPECT_FALSE(fs::exists(root));
}

TEST(TempDirTest, WritesAndReadsFiles) {
  TempDir dir;
  // A zero byte and 0xff check that content passes through byte for byte, not as a C string.
  const std::vector<uint8_t> bytes = {0, 1, 0xff, '\n'};
  struct Case {
    std::string rel, got, want;
  };
  const Case cases[] = {
      {"a.txt", dir.Write("a.txt"), "x"},
      {"sub/deeper/b.txt", dir.Write("sub/deeper/b.txt", "text\r\n"), "text\r\n"},
      {"c.bin", dir.Write("c.bin", bytes), std::string("\0\1\xff\n", 4)},
      {"empty", dir.Write("empty", ""), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got, dir.Root() + "/" + c.rel);
    EXPECT_EQ(ReadAll(c.got), c.want) << c.rel;
    EXPECT_EQ(dir.Read(c.rel), c.want) << c.rel;
  }
  WriteFile(dir.Path("d/e.bin"), bytes);
  EXPECT_EQ(dir.Read("d/e.bin"), std::string(bytes.begin(), bytes.end()));
  WriteFile(dir.Path("f/g.txt"), "g");
  EXPECT_EQ(dir.Read("f/g.txt"), "g");
  // A missing file reads as empty rather than failing.
  EXPECT_EQ(dir.Read("missing"), "");
}

TEST(TempDirTest, MakesFolders) {
  TempDir dir;
  EXPECT_EQ(dir.Mkdir("a/b"), dir.Root() + "/a/b");
  EXPECT_TRUE(fs::is_directory(dir.Path("a/b")));
  // Making an existing folder again is no error and returns the same path.
  EXPECT_EQ(dir.Mkdir("a/b"), dir.Path("a/b")) << "again";
}

}  // namespace
}  // namespace base::testing
