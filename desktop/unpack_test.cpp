/*
 * Tests unpack and its helpers against archives built with libzip inside temporary folders.
 * UnpackRun holds one fixture: a temporary root with tmp, in.zip and out, the answer its
 * confirmReplace returns, and records of every question and reveal. The cases cover the message
 * texts, the UUID's shape, a plain unpack, a confirmed and a declined replace, a folder clash,
 * refused entry names, damaged archives and a move across file systems.
 */
#include "unpack.h"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing.h"

namespace tavin {
namespace {

namespace fs = std::filesystem;
using tavin::testing::TempDir;

// With symlink set, the entry gets a Unix link mode and content serves as the link's target.
struct Entry {
  std::string name;
  std::string content;
  bool symlink = false;
};

// A ZIP archive written here, entries stored as given.
void makeZip(const std::string& path, const std::vector<Entry>& entries) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const Entry& e : entries) {
    // libzip reads the buffer only at zip_close, so entries must outlive the loop, which they do
    // as a parameter.
    zip_source_t* src = zip_source_buffer(z, e.content.data(), e.content.size(), 0);
    const zip_int64_t i = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(i, 0) << e.name;
    // Stored uncompressed, so the byte offsets DamagedArchive changes lie in raw entry data.
    zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0);
    if (e.symlink) {
      // The link mode goes into the upper 16 bits, where isSymlinkEntry looks for it.
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
    }
  }
  ASSERT_EQ(zip_close(z), 0);
}

std::vector<std::string> names(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  // Sorted because directory order is unspecified.
  std::sort(out.begin(), out.end());
  return out;
}

// One unpack with recorded questions and reveals.
struct UnpackRun {
  // dir is declared first, so it exists before the path members below are initialized from it.
  TempDir dir;
  std::string tmp = dir.Path("tmp");
  std::string zip = dir.Path("in.zip");
  std::string out = dir.Path("out");
  bool answer = true;
  std::vector<std::pair<std::string, std::string>> asked;
  std::vector<std::vector<std::string>> revealed;

  UnpackRun() {
    // tmp must exist for unpack to make its UUID folder in it, and out for the clash check.
    fs::create_directories(tmp);
    fs::create_directories(out);
  }
  base::Status unpack() {
    return tavin::unpack(zip, out,
                         UnpackOptions{tmp,
                                       [this](const std::string& m, const std::string& d) {
                                         asked.emplace_back(m, d);
                                         return answer;
                                       },
                                       [this](const std::vector<std::string>& p) { revealed.push_back(p); }});
  }
};

TEST(UnpackTest, Texts) {
  EXPECT_EQ(replaceMessage(1), "Replace 1 existing file?");
  EXPECT_EQ(replaceMessage(7), "Replace 7 existing files?");
  EXPECT_EQ(replaceDetail("out", {"b.jpg"}), "out already contains b.jpg.");
  EXPECT_EQ(replaceDetail("out", {"1", "2", "3", "4", "5"}), "out already contains 1, 2, 3, 4, 5.");
  // Seven names: five are shown, then the ellipsis.
  EXPECT_EQ(replaceDetail("out", {"1", "2", "3", "4", "5", "6", "7"}),
            "out already contains 1, 2, 3, 4, 5, \u2026.");
}

TEST(UnpackTest, NewUUIDIsUpperCase) {
  const std::string u = newUUID();
  // 36 characters: 32 hex digits and 4 hyphens.
  ASSERT_EQ(u.size(), 36u);
  for (char c : u) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || c == '-') << u;
  EXPECT_NE(u, newUUID());
}

TEST(UnpackTest, IntoEmptyFolderAsksNothing) {
  UnpackRun r;
  makeZip(r.zip, {{"a.jpg", "A"}, {"b.jpg", "B"}, {"sub/c.png", "C"}});
  ASSERT_TRUE(r.unpack());
  // "sub" has no folder entry of its own; makeFolders made it from "sub/c.png".
  EXPECT_EQ(names(r.out), (std::vector<std::string>{"a.jpg", "b.jpg", "sub"}));
  EXPECT_EQ(r.dir.Read("out/sub/c.png"), "C");
  EXPECT_TRUE(r.asked.empty());
  ASSERT_EQ(r.revealed.size(), 1u);
  // Only the three top-level items are revealed, not sub/c.png.
  EXPECT_EQ(r.revealed[0].size(), 3u);
  // An empty tmp shows the temporary folder was removed.
  EXPECT_TRUE(fs::is_empty(r.tmp));
}

TEST(UnpackTest, OneClashReplacedOnRequest) {
  UnpackRun r;
  makeZip(r.zip, {{"a.jpg", "A"}, {"b.jpg", "new"}, {"c.jpg", "C"}});
  r.dir.Write("out/b.jpg", "old");
  ASSERT_TRUE(r.unpack());
  ASSERT_EQ(r.asked.size(), 1u);
  EXPECT_EQ(r.asked[0].first, "Replace 1 existing file?");
  EXPECT_EQ(r.asked[0].second, "out already contains b.jpg.");
  EXPECT_EQ(r.dir.Read("out/b.jpg"), "new");
  EXPECT_EQ(names(r.out), (std::vector<std::string>{"a.jpg", "b.jpg", "c.jpg"}));
}

TEST(UnpackTest, SevenClashesCancelledMoveNothing) {
  UnpackRun r;
  // Declines the replace question.
  r.answer = false;
  std::vector<Entry> entries;
  for (int i = 0; i < 7; ++i) {
    entries.push_back({"f" + std::to_string(i) + ".png", "new"});
    r.dir.Write("out/f" + std::to_string(i) + ".png", "old");
  }
  entries.push_back({"fresh.png", "x"});
  makeZip(r.zip, entries);
  ASSERT_TRUE(r.unpack());
  ASSERT_EQ(r.asked.size(), 1u);
  EXPECT_EQ(r.asked[0].first, "Replace 7 existing files?");
  EXPECT_TRUE(r.asked[0].second.starts_with("out already contains ")) << r.asked[0].second;
  EXPECT_TRUE(r.asked[0].second.ends_with(", \u2026.")) << r.asked[0].second;
  // Five commas: four between the five names and one before the ellipsis.
  EXPECT_EQ(std::count(r.asked[0].second.begin(), r.asked[0].second.end(), ','), 5);
  // Even the non-clashing fresh.png stays out, since a decline moves nothing.
  EXPECT_FALSE(fs::exists(r.dir.Path("out/fresh.png")));
  EXPECT_EQ(r.dir.Read("out/f3.png"), "old");
  EXPECT_TRUE(r.revealed.empty());
  EXPECT_TRUE(fs::is_empty(r.tmp));
}

TEST(UnpackTest, ClashWithFolderReplacesIt) {
  UnpackRun r;
  makeZip(r.zip, {{"a.jpg", "A"}});
  // Writing inside out/a.jpg makes a.jpg a folder, which counts as a clash and is removed before
  // the move.
  r.dir.Write("out/a.jpg/inside.txt", "x");
  ASSERT_TRUE(r.unpack());
  EXPECT_EQ(r.asked.size(), 1u);
  EXPECT_TRUE(fs::is_regular_file(r.dir.Path("out/a.jpg")));
}

// Every refused archive fails whole, leaves the folder as it was and
// nothing behind in the temporary folder.
TEST(UnpackTest, RefusedArchives) {
  struct Case {
    const char* what;
    std::vector<Entry> entries;
  };
  // Where ok.png precedes the bad entry, it is extracted to tmp first; the checks show it never
  // reaches out.
  const Case cases[] = {
      {"parent", {{"ok.png", "x"}, {"../evil.png", "x"}}},
      {"nested parent", {{"a/../../evil.png", "x"}}},
      {"absolute", {{"/tmp/evil.png", "x"}}},
      {"symlink", {{"ok.png", "x"}, {"link.png", "/etc/passwd", true}}},
  };
  for (const Case& c : cases) {
    UnpackRun r;
    makeZip(r.zip, c.entries);
    const auto result = r.unpack();
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().Message(), kUnpackFailed) << c.what;
    EXPECT_TRUE(fs::is_empty(r.out)) << c.what;
    EXPECT_TRUE(fs::is_empty(r.tmp)) << c.what;
    EXPECT_FALSE(fs::exists(r.dir.Path("evil.png"))) << c.what;
    EXPECT_TRUE(r.revealed.empty()) << c.what;
  }
}

TEST(UnpackTest, DamagedArchive) {
  UnpackRun r;
  // 4000-byte stored entries put offset 100 inside a's data, past its local header.
  makeZip(r.zip, {{"a.png", std::string(4000, 'a')}, {"b.png", std::string(4000, 'b')}});
  std::string bytes = r.dir.Read("in.zip");
  // Three damages: no ZIP at all, a truncated archive missing its directory, and one flipped byte
  // that fails the CRC check when writeEntry closes the entry.
  for (const std::string& garbage : {std::string("not a zip at all"), bytes.substr(0, bytes.size() / 2),
                                     [&] {
                                       std::string s = bytes;
                                       s[100] ^= 0x55;  // inside a's data: the checksum fails
                                       return s;
                                     }()}) {
    // The same run is reused: each pass overwrites in.zip and checks that out and tmp are still
    // empty.
    r.dir.Write("in.zip", garbage);
    const auto result = r.unpack();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), kUnpackFailed);
    EXPECT_TRUE(fs::is_empty(r.out));
    EXPECT_TRUE(fs::is_empty(r.tmp));
  }
}

TEST(UnpackTest, MoveAcrossFileSystems) {
  TempDir dir;
  struct stat here, shm;
  // Without a separate device at /dev/shm, rename would not fail with EXDEV and the copy path
  // would go untested.
  if (stat(dir.Root().c_str(), &here) != 0 || stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  TempDir other("/dev/shm");
  const std::string src = other.Path("tree");
  other.Write("tree/deep/f.png", "pixels");
  const std::string to = dir.Path("tree");
  ASSERT_TRUE(moveItem(src, to));
  EXPECT_EQ(dir.Read("tree/deep/f.png"), "pixels");
  // The source tree is gone once copied, as copyThenRemove removes it.
  EXPECT_FALSE(fs::exists(src));
}

}  // namespace
}  // namespace tavin
