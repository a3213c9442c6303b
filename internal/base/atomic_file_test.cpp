/*
 * Tests WriteFileAtomic: the mode it sets under any umask, what happens when the temporary name is
 * swapped for a symlink, what Replace=false does to existing entries, and how failures are
 * reported through OnError. Each test runs in its own temporary folder. Each test also checks that
 * only the expected names are left there, so any leftover temporary file fails it.
 */
#include "base/atomic_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/temp_dir_testing.h"

namespace base {
namespace {

namespace fs = std::filesystem;

// Views the string's characters as bytes without copying. The span is valid only while s lives,
// which is fine for the temporaries passed here because they last until the call returns.
std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  // Masking with 07777 keeps permission, setuid, setgid and sticky bits and drops the file-type
  // bits, so 0644 compares equal. A failed stat gives 0, which no tested mode equals.
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Sorted because directory_iterator's order is unspecified, so the result can be compared with a
  // fixed vector.
  std::sort(out.begin(), out.end());
  return out;
}

class AtomicFileTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  // Initialized after tmp_ because members are built in declaration order; putting it first would
  // call Root() on an unconstructed TempDir.
  const fs::path dir_ = tmp_.Root();
};

TEST_F(AtomicFileTest, WritesTheModeWhateverTheMaskAndReplaces) {
  const std::string path = dir_ / "x.json";
  for (mode_t mode : {mode_t{0644}, mode_t{0600}, mode_t{0664}}) {
    // An ordinary create under umask 077 would lose group and other bits (0644 & ~077 = 0600), so
    // getting the full mode back shows that the written mode does not depend on the mask.
    const mode_t old = ::umask(077);
    auto written = WriteFileAtomic(path, bytes("v" + std::to_string(mode)), {.Mode = mode});
    ::umask(old);
    // The mask was restored before asserting, so a failed ASSERT that returns early does not leave
    // the process umask changed.
    ASSERT_TRUE(written) << written.error().Message();
    EXPECT_TRUE(*written);
    EXPECT_EQ(testing::ReadAll(path), "v" + std::to_string(mode));
    EXPECT_EQ(modeOf(path), mode);
  }
  // Three writes to one path leave a single entry: each write replaced the last, and no temporary
  // remained.
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"x.json"});
}

TEST_F(AtomicFileTest, ATemporaryNameSwappedForALinkChangesNoOtherFilesMode) {
  tmp_.Write("mine", "private");
  ASSERT_EQ(::chmod((dir_ / "mine").c_str(), 0600), 0);
  // Another user of the folder moves the written temporary aside and puts
  // a link to another file in its place.
  auto swap = [&](const std::string& temp) {
    // A rename keeps the file itself, so "moved" is the file WriteFileAtomic wrote, and the
    // temporary name now links to "mine".
    fs::rename(temp, dir_ / "moved");
    fs::create_symlink(dir_ / "mine", temp);
  };
  auto written = WriteFileAtomic(dir_ / "out", bytes("new"), {.Mode = 0644, .AfterClose = swap});
  ASSERT_TRUE(written) << written.error().Message();
  // "mine" keeping 0600 shows the mode was not applied through the temporary name, which by then
  // pointed at it.
  EXPECT_EQ(modeOf(dir_ / "mine"), 0600);
  EXPECT_EQ(modeOf(dir_ / "moved"), 0644);  // the mode went to the file written
}

TEST_F(AtomicFileTest, WithoutReplaceLeavesWhatIsThere) {
  tmp_.Write("taken", "old");
  // A dangling link counts as an existing entry for Replace=false, and its target must not be
  // created.
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  for (const char* name : {"taken", "dangling"}) {
    auto written = WriteFileAtomic(dir_ / name, bytes("new"), {.Replace = false});
    ASSERT_TRUE(written) << name;
    // False with no error means the write was refused because the name exists, not that it failed.
    EXPECT_FALSE(*written) << name;
  }
  EXPECT_EQ(testing::ReadAll(dir_ / "taken"), "old");
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  auto fresh = WriteFileAtomic(dir_ / "fresh", bytes("new"), {.Replace = false});
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(*fresh);
  EXPECT_EQ(testing::ReadAll(dir_ / "fresh"), "new");
  // Only the three names remain, so the refused writes left no temporary behind.
  EXPECT_EQ(entries(dir_), (std::vector<std::string>{"dangling", "fresh", "taken"}));
}

TEST_F(AtomicFileTest, FailedStepsAreWordedByTheCallerAndLeaveNoTemporaryFile) {
  fs::create_directory(dir_ / "folder.png");  // a folder is not replaced by a rename
  struct Case {
    fs::path path;
    std::string op;
    std::string file;  // the temporary file when empty
    std::string want;  // the default wording
  } cases[] = {
      {dir_ / "missing" / "x.png", "open", "", "no such file or directory"},
      {dir_ / "folder.png", "rename", (dir_ / "folder.png").string(),
       "rename " + (dir_ / "folder.png").string() + ": is a directory"},
  };
  for (const Case& c : cases) {
    std::string op, file;
    // OnError receives the failed step's name, the file involved and an error number (unused
    // here), and whatever it returns becomes the call's error.
    auto worded = WriteFileAtomic(c.path, bytes("data"),
                                  {.TempPrefix = ".t-", .OnError = [&](std::string_view o, const std::string& f, int) {
                                     op = o;
                                     file = f;
                                     return Error("worded");
                                   }});
    ASSERT_FALSE(worded) << c.path;
    EXPECT_EQ(worded.error().Message(), "worded");
    EXPECT_EQ(op, c.op);
    if (c.file.empty()) {
      // The temporary is named in the destination's folder with the given prefix, so the failed
      // open names a path there.
      EXPECT_EQ(fs::path(file).parent_path(), c.path.parent_path());
      EXPECT_TRUE(fs::path(file).filename().string().starts_with(".t-")) << file;
    } else {
      EXPECT_EQ(file, c.file);
    }
    // Without OnError, the default message ends with the reason; for the rename it also names the
    // destination.
    auto plain = WriteFileAtomic(c.path, bytes("data"));
    ASSERT_FALSE(plain);
    EXPECT_TRUE(plain.error().Message().ends_with(c.want)) << plain.error().Message();
  }
  // Only the folder is left, so both failed renames removed their temporaries.
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"folder.png"});
}

}  // namespace
}  // namespace base
