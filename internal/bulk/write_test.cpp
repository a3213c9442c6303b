/*
 * Checks WriteFile and WriteNewFile on real temporary trees: which folders get created and with
 * which modes, when an existing path is replaced or refused, the exact message for each kind of
 * bad path, and that no ".zarn-" temporary remains after a success or a failure. Each test builds
 * its own TempTree, then uses ReadAll, ModeOf and Leftovers to inspect what the write left behind.
 * Two tests change process-wide state, the umask and the file size limit, and put it back before
 * they assert.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bulk/run.h"
#include "bulk/testutil.h"

namespace bulk {
namespace {

using ::testing::IsEmpty;
using testing::Leftovers;
using testing::ModeOf;
using testing::ReadAll;
using testing::TempTree;

// Views the string's own bytes without copying, so the string must outlive the span; each call
// here passes a temporary that lives until WriteFile returns.
std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Sets the file creation mask for one scope.
class Umask {
 public:
  // umask returns the previous mask, and the destructor puts it back, so a failed ASSERT that
  // returns early still leaves later tests with the original mask.
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(WriteFileTest, CreatesFoldersAndWritesMode0644WhateverTheMask) {
  // The file is expected at 0644 under both masks, so its mode does not follow the umask, while
  // folders do: 0755 & ~022 is 0755 and 0755 & ~077 is 0700.
  for (mode_t mask : {mode_t{022}, mode_t{077}}) {
    // A fresh tree for each mask; with a shared one, out/a would already exist from the first
    // round and would keep that round's mode.
    TempTree t;
    Umask m(mask);
    std::string path = t.Path("out/a/b/x.webp");
    ASSERT_TRUE(WriteFile(path, bytes("data")));
    EXPECT_EQ(ReadAll(path), "data");
    EXPECT_EQ(ModeOf(path), 0644u) << mask;
    EXPECT_EQ(ModeOf(t.Path("out/a")), 0755u & ~mask);
    EXPECT_EQ(ModeOf(t.Path("out/a/b")), 0755u & ~mask);
    EXPECT_THAT(Leftovers(t.Root()), IsEmpty());
  }
}

TEST(WriteFileTest, ReplacesAnExistingFile) {
  TempTree t;
  std::string path = t.Write("x.png", "old contents");
  ASSERT_TRUE(WriteFile(path, bytes("new")));
  EXPECT_EQ(ReadAll(path), "new");
  // Empty data still replaces the file, leaving it empty.
  ASSERT_TRUE(WriteFile(path, bytes("")));
  EXPECT_EQ(ReadAll(path), "");
}

// WriteNewFile reports an occupied path as a successful false, not as an error, and leaves the old
// contents alone.
TEST(WriteFileTest, WriteNewFileNeverReplaces) {
  TempTree t;
  std::string path = t.Write("x.png", "old contents");
  auto taken = WriteNewFile(path, bytes("new"));
  ASSERT_TRUE(taken);
  EXPECT_FALSE(*taken);
  EXPECT_EQ(ReadAll(path), "old contents");
  // A dangling symbolic link is something there too.
  std::filesystem::create_symlink(t.Path("nowhere"), t.Path("link.png"));
  auto link = WriteNewFile(t.Path("link.png"), bytes("new"));
  ASSERT_TRUE(link);
  EXPECT_FALSE(*link);
  // The link's target was never created, so the write did not follow the dangling link.
  EXPECT_FALSE(std::filesystem::exists(t.Path("nowhere")));

  auto fresh = WriteNewFile(t.Path("sub/y.png"), bytes("data"));
  ASSERT_TRUE(fresh);
  // true means the file was written, here together with the missing sub folder.
  EXPECT_TRUE(*fresh);
  EXPECT_EQ(ReadAll(t.Path("sub/y.png")), "data");
  EXPECT_EQ(ModeOf(t.Path("sub/y.png")), 0644u);
  EXPECT_THAT(Leftovers(t.Root()), IsEmpty());
}

TEST(WriteFileTest, FailuresNameThePathAndTheReasonAndLeaveNoTemporaryFile) {
  TempTree t;
  t.Write("file", "f");
  t.Mkdir("out/x.png");  // a folder cannot be replaced by the rename
  std::filesystem::create_symlink(t.Path("nowhere"), t.Path("dangle"));
  // A link that points at itself, so resolving it can never end.
  std::filesystem::create_symlink(t.Path("loop"), t.Path("loop"));
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {t.Path("file/x.png"), "mkdir " + t.Path("file") + ": not a directory"},
      {t.Path("out/x.png"), t.Path("out/x.png") + " is a folder"},
      {t.Path("dangle/x.png"), t.Path("dangle") + " is a broken symbolic link"},
      {t.Path("dangle/sub/x.png"), t.Path("dangle") + " is a broken symbolic link"},
      {t.Path("loop/x.png"), "mkdir " + t.Path("loop") + ": too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    auto st = WriteFile(c.path, bytes("data"));
    ASSERT_FALSE(st) << c.path;
    EXPECT_EQ(st.error().Message(), c.want);
  }
  EXPECT_FALSE(std::filesystem::exists(t.Path("nowhere")));
  EXPECT_THAT(Leftovers(t.Root()), IsEmpty());
}

TEST(WriteFileTest, FailedWriteRemovesTheTemporaryFile) {
  TempTree t;
  std::string path = t.Write("out/x.png", "old");
  // A file size limit makes the write itself fail.
  struct sigaction ignore {}, old {};
  // SIGXFSZ ends the process by default; ignoring it makes the oversized write fail with EFBIG
  // instead.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old), 0);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 4;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto st = WriteFile(path, bytes(std::string(100, 'z')));
  // The limit and the handler are restored before any ASSERT, because a failed ASSERT returns at
  // once and would leave the 4-byte limit on the rest of the test binary.
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &old, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "write " + path + ": file too large");
  // The old contents survive because only a finished temporary replaces the target.
  EXPECT_EQ(ReadAll(path), "old");
  EXPECT_THAT(Leftovers(t.Root()), IsEmpty());
}

TEST(WriteFileTest, ReadOnlyFolder) {
  // Root passes permission checks, so the write into the 0555 folder would succeed and the test
  // would prove nothing.
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  TempTree t;
  t.Mkdir("ro");
  ASSERT_EQ(chmod(t.Path("ro").c_str(), 0555), 0);
  auto st = WriteFile(t.Path("ro/x.png"), bytes("data"));
  ASSERT_FALSE(st);
  // The folder already exists, so the failure comes from the write step and names the target path,
  // not the temporary file.
  EXPECT_EQ(st.error().Message(), "write " + t.Path("ro/x.png") + ": permission denied");
  EXPECT_FALSE(std::filesystem::exists(t.Path("ro/x.png")));
  EXPECT_THAT(Leftovers(t.Root()), IsEmpty());
}

}  // namespace
}  // namespace bulk
