/*
 * Table tests for resolve, allowed and writableInside on a temporary tree. The tree holds symbolic
 * links, including one that points to itself, and HOME is overridden through ScopedEnv. result()
 * turns each outcome into a string, so paths and errors compare as text.
 */
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/scoped_env_testing.h"
#include "bulk/testutil.h"
#include "mcpserver/paths.h"

namespace mcpserver {
namespace {

using bulk::testing::TempTree;

using base::testing::ScopedEnv;

// A success gives the path; a failure gives "error: " followed by the message.
std::string result(const base::Result<std::string>& r) { return r ? *r : "error: " + r.error().Message(); }

TEST(PathsTest, Resolve) {
  TempTree t;
  t.Mkdir("real/sub");
  std::filesystem::create_symlink(t.Path("real"), t.Path("link"));
  // The link points to itself, so realpath fails on it. resolve then goes up to the tree root and
  // keeps "loop/x" as typed.
  std::filesystem::create_symlink(t.Path("loop"), t.Path("loop"));
  ScopedEnv home("HOME", t.Path("home").c_str());
  const std::string cwd = std::filesystem::current_path().string();
  // Notable cases: "~other/x" is not expanded and lands under the working folder. A leading space
  // is kept, which makes the path relative. "link/missing/deeper" maps to the real folder while
  // keeping the missing tail.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "error: empty path"},
      {"~", t.Path("home")},
      {"~/Pictures/x.png", t.Path("home/Pictures/x.png")},
      {"~other/x", cwd + "/~other/x"},
      {t.Path("link/sub/../sub/a.png"), t.Path("real/sub/a.png")},
      {t.Path("link/missing/deeper"), t.Path("real/missing/deeper")},
      {t.Path("loop/x"), t.Path("loop/x")},
      {t.Root() + "//real/./sub/", t.Path("real/sub")},
      {" " + t.Path("real"), cwd + "/ " + t.Path("real")},
  };
  for (const Case& c : cases) EXPECT_EQ(result(resolve(c.in)), c.want) << c.in;
}

TEST(PathsTest, ResolveWithoutHome) {
  // HOME is unset, not empty, for this test.
  ScopedEnv home("HOME", nullptr);
  EXPECT_EQ(result(resolve("~/x")), "error: $HOME is not defined");
}

TEST(PathsTest, Allowed) {
  TempTree t;
  t.Mkdir("data/images/a");
  t.Mkdir("outside");
  // "escape" lies inside the root but leads outside it, so it is refused. "via" leads into the
  // root from outside, so it is accepted under its resolved name.
  std::filesystem::create_symlink(t.Path("outside"), t.Path("data/images/escape"));
  std::filesystem::create_symlink(t.Path("data/images"), t.Path("via"));
  const std::vector<std::string> roots = {t.Path("data/images")};
  // The refusal lists the roots joined by ", "; here there is only one.
  const std::string refusal = "is outside the allowed folders (" + t.Path("data/images") +
                              "); start `zarn mcp` with --allow-dir to permit it";
  // "imagesX" shares the root's prefix but is not inside it. "../" steps are cleaned away before
  // the check. "DATA" does not exist and differs in case, so it stays outside.
  struct Case {
    std::string in, want;
  } cases[] = {
      {t.Path("data/images"), t.Path("data/images")},
      {t.Path("data/images/a/b.png"), t.Path("data/images/a/b.png")},
      {t.Path("data/imagesX"), "error: " + t.Path("data/imagesX") + " " + refusal},
      {t.Path("data/images/escape/x.png"), "error: " + t.Path("data/images/escape/x.png") + " " + refusal},
      {t.Path("data/images/../images/../x"), "error: " + t.Path("data/images/../images/../x") + " " + refusal},
      {t.Path("via/new/folder"), t.Path("data/images/new/folder")},
      {t.Path("DATA/images"), "error: " + t.Path("DATA/images") + " " + refusal},
  };
  for (const Case& c : cases) EXPECT_EQ(result(allowed(roots, c.in)), c.want) << c.in;

  // The root "/" accepts any absolute path.
  EXPECT_EQ(result(allowed({"/"}, "/etc/hosts")), "/etc/hosts");
}

TEST(PathsTest, WritableInsideRefusesALinkedSubfolder) {
  TempTree t;
  t.Mkdir("root/target");
  t.Mkdir("elsewhere");
  // "sub" is a link out of the root. "new" does not exist, yet writing under it is allowed because
  // its parent resolves inside.
  std::filesystem::create_symlink(t.Path("elsewhere"), t.Path("root/target/sub"));
  const std::vector<std::string> roots = {t.Path("root")};
  EXPECT_TRUE(writableInside(roots, t.Path("root/target/new/a.webp")));
  EXPECT_TRUE(writableInside(roots, t.Path("root/target/a.webp")));
  auto st = writableInside(roots, t.Path("root/target/sub/a.webp"));
  ASSERT_FALSE(st);
  // The message names the resolved folder that would hold the file, since that is the path
  // writableInside checks.
  EXPECT_EQ(st.error().Message(), t.Path("root/target/sub") + " is outside the allowed folders (" +
                                      t.Path("root") + "); start `zarn mcp` with --allow-dir to permit it");
}

}  // namespace
}  // namespace mcpserver
