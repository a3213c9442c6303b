/*
 * Tests the preset functions against a temporary configuration folder. Each test gets a fresh
 * TempDir, and XDG_CONFIG_HOME points at it, so presets land in <temp>/zarn/presets. The tests
 * cover the name rule, the saved text and file mode, and replacement that keeps the old preset
 * when a write fails part-way. They also cover exact load error messages, refusal of folders,
 * FIFOs and devices, and the filtering and order of List.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "base/scoped_env_testing.h"
#include "base/temp_dir_testing.h"
#include "settings/settings.h"

namespace settings {
namespace {

namespace fs = std::filesystem;

// Points the user's configuration folder at a fresh temporary folder.
class PresetTest : public ::testing::Test {
 protected:
  // Built from the temporary root independently of PresetDir, so tests can compare against it.
  fs::path dir() const { return fs::path(tmp_.Root()) / "zarn" / "presets"; }

  // Writes a preset file by hand and returns its path.
  std::string write(const std::string& file, const std::string& text) {
    // The relative path puts the file in the preset folder, bypassing Save's name rule and
    // validation.
    return tmp_.Write("zarn/presets/" + file, text);
  }

  // Base leaves Format, Mode and Metadata empty, which validation refuses, so these three fields
  // are set.
  static Settings valid() {
    Settings s = Base();
    s.Format = "webp";
    s.Mode = "lossy";
    s.Metadata = "strip";
    return s;
  }

  // tmp_ is declared before config_, so it is constructed first and its Root is ready when config_
  // is built.
  base::testing::TempDir tmp_;
  base::testing::ScopedEnv config_{"XDG_CONFIG_HOME", tmp_.Root().c_str()};
};

TEST_F(PresetTest, Dir) {
  auto d = PresetDir();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, dir().string());
  // PresetDir only computes the path; the folder must not appear.
  EXPECT_FALSE(fs::exists(dir()));  // creates nothing
}

TEST_F(PresetTest, DirFallsBackToHome) {
  using base::testing::ScopedEnv;
  // An empty XDG_CONFIG_HOME falls back to $HOME/.config.
  ScopedEnv noConfig("XDG_CONFIG_HOME", "");
  // The lambda's scope restores HOME before it is unset below.
  auto d = [] {
    ScopedEnv home("HOME", "/home/someone");
    return PresetDir();
  }();
  // A null value unsets HOME, so neither variable is left.
  ScopedEnv noHome("HOME", nullptr);
  auto none = PresetDir();
  auto nonePath = PresetPath("web");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, "/home/someone/.config/zarn/presets");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "neither $XDG_CONFIG_HOME nor $HOME are defined");
  // A valid name still fails when the folder cannot be found.
  EXPECT_FALSE(nonePath.has_value());
}

TEST_F(PresetTest, PathTrimsTheName) {
  auto p = PresetPath("  Web export  ");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, (dir() / "Web export.json").string());
  // One name uses every allowed kind of character.
  auto ok = PresetPath("aZ09._-x");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (dir() / "aZ09._-x.json").string());
  // Exactly 64 characters pass; 65 are refused in the next test.
  EXPECT_TRUE(PresetPath(std::string(64, 'a')).has_value());
}

TEST_F(PresetTest, PathRefusesBadNames) {
  // ".hidden" and ".." fail on the leading dot, "" and "   " are empty after trimming, the
  // accented name has non-ASCII bytes, and the rest contain a forbidden character.
  const std::string names[] = {
      ".hidden", "a/b", "", "   ", "caf\u00e9", std::string(65, 'a'), "a\nb", "a\\b", "x:y", "..",
  };
  for (const auto& n : names) {
    auto p = PresetPath(n);
    ASSERT_FALSE(p.has_value()) << n;
    EXPECT_EQ(p.error().Message(),
              "preset name may only contain letters, digits, space, '_', '-' and '.', up to 64 characters");
  }
}

TEST_F(PresetTest, SaveAndLoadAgain) {
  Settings s = valid();
  // Save overwrites this 7 with 1, so the expected record below uses version 1.
  s.Version = 7;
  s.Format = "avif";
  s.Metadata = "icc";
  s.Resize = {"fit", 1920, 0, true};
  s.Target = {true, 85.5, 30, 95};
  s.PNG = {9, true, 70, 128, 0.25};
  s.AVIF = {50, 6, 10, "444"};
  auto path = Save(" photos ", s);
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  EXPECT_EQ(*path, (dir() / "photos.json").string());

  auto back = Load(*path);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  Settings want = s;
  want.Version = 1;
  EXPECT_EQ(*back, want);

  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // A new preset file gets 0644 from replaceFile.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Nothing but the preset is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1);
}

TEST_F(PresetTest, SavedFileText) {
  auto path = Save("base", valid());
  ASSERT_TRUE(path.has_value());
  std::string text = base::testing::ReadAll(*path);
  // Keys follow record order with two spaces per level, starting with version.
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"format\": \"webp\",\n")) << text;
  // Nested records are indented four spaces.
  EXPECT_NE(text.find("\n    \"score\": 80,\n"), std::string::npos);
  // The base Dither 1.0 is written as 1, and as the last key of its record it carries no comma.
  EXPECT_NE(text.find("\n    \"dither\": 1\n"), std::string::npos);
  // Ends with the newline Save appends after the indented JSON.
  EXPECT_TRUE(text.ends_with("\n  }\n}\n"));
}

TEST_F(PresetTest, SaveReplacesAndKeepsMode) {
  auto path = Save("p", valid());
  ASSERT_TRUE(path.has_value());
  // The second save must keep this 0600 rather than reset the mode to 0644.
  ASSERT_EQ(::chmod(path->c_str(), 0600), 0);
  Settings s = valid();
  s.JXL.Quality = 42;
  ASSERT_TRUE(Save("p", s).has_value());
  auto back = Load(*path);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->JXL.Quality, 42);
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PresetTest, SaveValidatesFirst) {
  // Base fails validation on its empty format, before the folder is made.
  auto r = Save("bad", Base());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("format must be one of")) << r.error().Message();
  EXPECT_FALSE(fs::exists(dir()));
  auto badName = Save(".x", valid());
  ASSERT_FALSE(badName.has_value());
  EXPECT_TRUE(badName.error().Message().starts_with("preset name may only"));
}

TEST_F(PresetTest, SaveOntoAFolderFails) {
  // A folder sits where the preset file should go, so the replacing rename fails.
  fs::create_directories(dir() / "x.json" / "inner");
  auto r = Save("x", valid());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(fs::is_directory(dir() / "x.json" / "inner"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1);  // no temporary left
}

TEST_F(PresetTest, WriteFailingHalfWayKeepsTheOldPreset) {
  auto path = Save("keep", valid());
  ASSERT_TRUE(path.has_value());
  Settings next = valid();
  next.JXL.Quality = 42;

  // A file size limit below the preset's size makes the write stop part-way.
  rlimit old{};
  // The old limit and handler are restored right after Save, before any ASSERT can end the test
  // early.
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // With SIGXFSZ ignored, a write past the limit returns "file too large" instead of killing the
  // process.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // 100 bytes is less than the saved preset text.
  small.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = Save("keep", next);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("file too large"), std::string::npos) << r.error().Message();
  auto back = Load(*path);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  // 80 is the base JXL quality, so the first preset survived intact.
  EXPECT_EQ(back->JXL.Quality, 80);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1);  // no temporary left
}

TEST_F(PresetTest, LoadPartialFile) {
  // Keys left out keep their base values.
  auto path = write("p.json", R"({"format":"png","mode":"lossless","metadata":"all"})");
  auto s = Load(path);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  Settings want = Base();
  want.Format = "png";
  want.Mode = "lossless";
  want.Metadata = "all";
  EXPECT_EQ(*s, want);
}

TEST_F(PresetTest, LoadTrailingTextIsNotRead) {
  // Text after the first JSON value is never parsed.
  auto path = write("p.json", R"({"format":"png","mode":"lossy","metadata":"all"} not json {)");
  EXPECT_TRUE(Load(path).has_value());
}

TEST_F(PresetTest, LoadFailures) {
  // The three required fields are always present, so each case fails only on its own fault.
  const std::string head = R"("format":"png","mode":"lossy","metadata":"all")";
  struct Case {
    std::string text, want;  // want follows "preset <path>: "
  };
  const Case cases[] = {
      {"{" + head + R"(,"version":2})", "unsupported version 2"},
      {"{" + head + R"(,"version":0})", "unsupported version 0"},
      {"{" + head + R"(,"extra":1})", "unknown key \"extra\""},
      {"{" + head + R"(,"jpeg":{"quality":80,"extra":1}})", "unknown key \"jpeg.extra\""},
      {"{" + head + R"(,"jxl":{"effort":0}})", "jxl.effort must be between 1 and 9 (got 0)"},
      {"{" + head + R"(,"png":{"quality":50.5}})", "png.quality must be an integer (got 50.5)"},
      {R"({"version":1})",
       "format must be one of keep, jpeg, png, webp, avif, jxl (got \"\")\n"
       "mode must be lossy or lossless (got \"\")\n"
       "metadata must be strip, icc or all (got \"\")"},
  };
  // When several rules fail, their messages are joined by newlines in rule order.
  for (const auto& c : cases) {
    auto path = write("p.json", c.text);
    auto s = Load(path);
    ASSERT_FALSE(s.has_value()) << c.text;
    EXPECT_EQ(s.error().Message(), "preset " + path + ": " + c.want);
  }
  // A parse error message is matched by its prefix only.
  auto path = write("p.json", "{");
  auto s = Load(path);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Message().starts_with("preset " + path + ": parse error")) << s.error().Message();
}

TEST_F(PresetTest, LoadMissingFile) {
  std::string path = (dir() / "none.json").string();
  auto s = Load(path);
  ASSERT_FALSE(s.has_value());
  // This error comes from open, before any "preset" context is added.
  EXPECT_EQ(s.error().Message(), "open " + path + ": no such file or directory");
}

TEST_F(PresetTest, LoadRefusesWhatIsNotARegularFile) {
  fs::create_directories(dir() / "folder.json");
  std::string fifo = (dir() / "fifo.json").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // A folder, a FIFO and a device; the non-blocking open keeps the FIFO from waiting for a writer.
  for (const std::string& path : {(dir() / "folder.json").string(), fifo, std::string("/dev/zero")}) {
    auto s = Load(path);  // must return, not block or read forever
    ASSERT_FALSE(s.has_value()) << path;
    EXPECT_EQ(s.error().Message(), "preset " + path + ": not a regular file");
  }
}

TEST_F(PresetTest, ListMissingFolder) {
  // The fixture never creates the preset folder, so this covers the missing-folder case.
  auto names = List();
  ASSERT_TRUE(names.has_value());
  EXPECT_TRUE(names->empty());
}

TEST_F(PresetTest, ListFiltersAndSorts) {
  write("b.json", "{}");
  write("a.json", "{}");
  write("B.json", "{}");
  write("notes.txt", "x");
  write("upper.JSON", "{}");
  write(".old.json", "{}");
  fs::create_directories(dir() / "sub.json");
  fs::create_symlink(dir() / "a.json", dir() / "link.json");
  fs::create_symlink(dir() / "sub.json", dir() / "dirlink.json");
  auto names = List();
  ASSERT_TRUE(names.has_value()) << names.error().Message();
  // The text file, the uppercase suffix, the folder and the link to it drop out. The link to a
  // file stays, ".old" stays, and byte order puts "B" first.
  EXPECT_EQ(*names, (std::vector<std::string>{".old", "B", "a", "b", "link"}));
  // A listed name that breaks the name rule cannot be loaded by name.
  EXPECT_FALSE(PresetPath(".old").has_value());
}

TEST_F(PresetTest, ListFolderError) {
  // A file where the folder belongs makes opendir fail with an error other than a missing entry.
  tmp_.Write("zarn/presets", "a file");
  EXPECT_FALSE(List().has_value());
}

}  // namespace
}  // namespace settings
