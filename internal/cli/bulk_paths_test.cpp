/*
 * Tests the path helpers against a fixed HOME and XDG_CONFIG_HOME set through ScopedEnv. It also
 * uses real host paths (/tmp, /etc/hostname, the working folder) to check directory and
 * same-folder rules and how preset names resolve.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/scoped_env_testing.h"
#include "cli/bulk_paths.h"

namespace cli::detail {
namespace {

using base::testing::ScopedEnv;

TEST(BulkPathsTest, ExpandHome) {
  // The trailing slash on HOME disappears because the joined result goes through CleanPath.
  ScopedEnv home("HOME", "/home/u/");
  EXPECT_EQ(expandHome("~"), "/home/u");
  EXPECT_EQ(expandHome("  ~/pics//a/../b/ "), "/home/u/pics/b");
  EXPECT_EQ(expandHome("~/"), "/home/u");
  // Only a lone "~" or a "~/" prefix is expanded, so a "~user" form stays as typed.
  EXPECT_EQ(expandHome("~user/x"), "~user/x");
  EXPECT_EQ(expandHome(" ./a//b/ "), "./a//b/");  // other text: trimmed only
  EXPECT_EQ(expandHome("a/~/b"), "a/~/b");
  // With HOME unset the tilde stays, but the text is still trimmed.
  ScopedEnv none("HOME", nullptr);
  EXPECT_EQ(expandHome(" ~/x "), "~/x");
}

TEST(BulkPathsTest, CheckDirAndSameDir) {
  EXPECT_EQ(checkDir("").error().Message(), "enter a directory");
  // The message names the path twice and ends with the errno text from stat.
  EXPECT_EQ(checkDir("/nonexistent-zarn-dir").error().Message(),
            "cannot open /nonexistent-zarn-dir: stat /nonexistent-zarn-dir: no such file or "
            "directory");
  EXPECT_EQ(checkDir("/etc/hostname").error().Message(), "/etc/hostname is not a directory");
  EXPECT_TRUE(checkDir("/tmp").has_value());

  EXPECT_EQ(sameDir("photos", "./photos/").error().Message(),
            "target must be different from the source");
  auto cwd = std::filesystem::current_path().string();
  // The absolute working-folder form equals the relative one because both go through absPath.
  EXPECT_FALSE(sameDir("photos", cwd + "/photos").has_value());
  // A folder nested inside the source counts as different.
  EXPECT_TRUE(sameDir("photos", "photos/out").has_value());
}

TEST(BulkPathsTest, ResolvePreset) {
  ScopedEnv home("HOME", "/home/u");
  ScopedEnv config("XDG_CONFIG_HOME", "/cfg");
  EXPECT_EQ(*resolvePreset("~/p.json"), "/home/u/p.json");
  EXPECT_EQ(*resolvePreset("dir/p"), "dir/p");
  auto named = resolvePreset("web");
  ASSERT_TRUE(named.has_value()) << named.error().Message();
  EXPECT_TRUE(named->ends_with("/zarn/presets/web.json")) << *named;
  // A bare name with no ".json" and no slash goes to settings::PresetPath, which refuses this one.
  EXPECT_FALSE(resolvePreset(".hidden").has_value());
}

}  // namespace
}  // namespace cli::detail
