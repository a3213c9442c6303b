/*
 * Drives Downloads end to end against a real temporary directory, with FakePanels answering every
 * chooser from its fields. decide() asks for a destination; the test then writes bytes there as a
 * download would and calls finished or failed. It then checks the disk, the alerts, the toasts and
 * the reveal callback. Every test uses a single key, the address of a fixture member, since
 * Downloads only compares keys.
 */
#include "downloads.h"

#include <zip.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing.h"

namespace tavin {
namespace {

namespace fs = std::filesystem;
using tavin::testing::TempDir;

// Panels answered from fields, every call recorded.
struct FakePanels : Panels {
  // nullopt here plays a cancelled folder chooser.
  std::optional<std::string> folder;
  // nullopt here plays a cancelled save chooser.
  std::optional<std::string> file;
  // What every replace question answers; false declines.
  bool replace = true;
  std::vector<std::string> alerts;  // message + ": " + detail
  // Each name passed to the save chooser, to check the suggestion reaches it.
  std::vector<std::string> suggested;

  void alert(const std::string& m, const std::string& d) override { alerts.push_back(m + ": " + d); }
  bool ask(const std::string&, const std::string&, const std::string&, const std::string&) override {
    return replace;
  }
  std::optional<std::string> prompt(const std::string&, const std::string&) override { return std::nullopt; }
  void fatal(const std::string&, const std::string&) override {}
  void chooseToOpen(const std::string&, Paths done) override { done({}); }
  void chooseImages(bool, Paths done) override { done({}); }
  void chooseExportFolder(Path done) override { done(folder); }
  void chooseSaveFile(const std::string& s, Path done) override {
    suggested.push_back(s);
    done(file);
  }
};

struct DownloadsTest : ::testing::Test {
  TempDir dir;
  FakePanels panels;
  std::vector<std::vector<std::string>> revealed;
  std::vector<std::string> toasts;
  // Members initialise in declaration order, so dir, panels, revealed and toasts exist before the
  // Options that point at them.
  Downloads downloads{Downloads::Options{&panels, dir.Root(),
                                         [this](const std::vector<std::string>& p) { revealed.push_back(p); },
                                         [this](const std::string& m) { toasts.push_back(m); }}};
  // Only the address is used, as the Key; the value never matters.
  const int key = 0;

  // The destination answered for a download of suggested.
  std::optional<std::string> decide(const std::string& suggested, bool window = true) {
    std::optional<std::string> got;
    int calls = 0;
    // FakePanels calls done at once, so the answer arrives before decideDestination returns and
    // the captured locals are still alive.
    downloads.decideDestination(&key, window, suggested, [&](std::optional<std::string> p) {
      got = std::move(p);
      ++calls;
    });
    // The Answer contract is a single call, including on cancel.
    EXPECT_EQ(calls, 1);
    return got;
  }
};

TEST_F(DownloadsTest, SaveReplacesOnlyWhenComplete) {
  const std::string target = dir.Write("old.png", "old");
  panels.file = target;
  const auto temp = decide("photo.png");
  ASSERT_TRUE(temp);
  EXPECT_EQ(panels.suggested, std::vector<std::string>{"photo.png"});
  EXPECT_EQ(fs::path(*temp).parent_path(), fs::path(target).parent_path());
  EXPECT_NE(*temp, target);
  // The old file is still intact while the temporary file receives the bytes.
  EXPECT_EQ(dir.Read("old.png"), "old");  // kept while the bytes arrive
  // Writes the new bytes where the download would.
  std::ofstream(*temp) << "new";
  downloads.finished(&key);
  EXPECT_EQ(dir.Read("old.png"), "new");
  EXPECT_FALSE(fs::exists(*temp));
  EXPECT_TRUE(panels.alerts.empty());
}

TEST_F(DownloadsTest, FailedSaveKeepsTheOldFile) {
  const std::string target = dir.Write("old.png", "old");
  panels.file = target;
  const auto temp = decide("photo.png");
  ASSERT_TRUE(temp);
  std::ofstream(*temp) << "half";
  // A non-cancelled failure removes the partial file and alerts with the given description.
  downloads.failed(&key, false, "Connection lost");
  EXPECT_EQ(dir.Read("old.png"), "old");
  EXPECT_FALSE(fs::exists(*temp));
  EXPECT_EQ(panels.alerts, std::vector<std::string>{"Download failed: Connection lost"});
}

// The page has already said "Saved": a cancelled chooser says otherwise.
TEST_F(DownloadsTest, CancelsShowNoAlertAndChoosersSayNothingWasSaved) {
  // No window: nothing is answered and, unlike a cancelled chooser, nothing is toasted.
  EXPECT_EQ(decide("photo.png", false), std::nullopt);  // no window
  EXPECT_TRUE(toasts.empty());
  EXPECT_EQ(decide("photo.png"), std::nullopt);  // save panel cancelled
  EXPECT_EQ(toasts, std::vector<std::string>{"Nothing was saved"});
  EXPECT_EQ(decide("export.zip"), std::nullopt);  // folder panel cancelled
  EXPECT_EQ(toasts, (std::vector<std::string>{"Nothing was saved", "Nothing was saved"}));
  // The key was never recorded, and cancelled is true, so there is neither an alert nor a toast.
  downloads.failed(&key, true, "cancelled");
  EXPECT_EQ(toasts.size(), 2u);
  EXPECT_TRUE(panels.alerts.empty());
}

TEST_F(DownloadsTest, DeclinedReplaceSaysNothingWasSaved) {
  panels.folder = dir.Path("out");
  dir.Write("out/a.webp", "old");
  // The archive's a.webp collides with the existing file, so unpack asks, and the fake says no.
  panels.replace = false;
  const auto zip = decide("export.zip");
  ASSERT_TRUE(zip);
  int err = 0;
  // libzip writes a one-entry archive at the temporary path, as the finished download would.
  zip_t* z = zip_open(zip->c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  zip_file_add(z, "a.webp", zip_source_buffer(z, "A", 1, 0), 0);
  ASSERT_EQ(zip_close(z), 0);
  downloads.finished(&key);
  EXPECT_EQ(dir.Read("out/a.webp"), "old");
  EXPECT_FALSE(fs::exists(*zip));
  EXPECT_TRUE(revealed.empty());
  EXPECT_TRUE(panels.alerts.empty());
  // The toast is the only trace: no reveal, no alert, and the old file keeps its content.
  EXPECT_EQ(toasts, std::vector<std::string>{"Nothing was saved"});
}

TEST_F(DownloadsTest, ZipIsUnpackedIntoTheChosenFolder) {
  panels.folder = dir.Path("out");
  fs::create_directories(*panels.folder);
  // An upper-case extension is still handled as a ZIP.
  const auto zip = decide("Export.ZIP");
  ASSERT_TRUE(zip);
  EXPECT_EQ(fs::path(*zip).parent_path(), dir.Root());
  EXPECT_EQ(fs::path(*zip).extension(), ".zip");
  // 36 is the length of a UUID in its usual hyphenated text form.
  EXPECT_EQ(fs::path(*zip).stem().string().size(), 36u);
  // One recorded archive, which finished must clear.
  EXPECT_EQ(downloads.zipTargets(), 1u);

  int err = 0;
  zip_t* z = zip_open(zip->c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  zip_file_add(z, "a.webp", zip_source_buffer(z, "A", 1, 0), 0);
  ASSERT_EQ(zip_close(z), 0);
  downloads.finished(&key);
  EXPECT_EQ(downloads.zipTargets(), 0u);
  EXPECT_EQ(dir.Read("out/a.webp"), "A");
  EXPECT_FALSE(fs::exists(*zip));
  ASSERT_EQ(revealed.size(), 1u);
  // The reveal callback receives the path of each unpacked file.
  EXPECT_EQ(revealed[0], std::vector<std::string>{dir.Path("out/a.webp")});
  EXPECT_TRUE(panels.alerts.empty());
}

TEST_F(DownloadsTest, DamagedZipAndFailedZip) {
  panels.folder = dir.Path("out");
  fs::create_directories(*panels.folder);
  auto zip = decide("export.zip");
  ASSERT_TRUE(zip);
  // Bytes that are not a ZIP make unpack fail, which is shown as an export alert.
  std::ofstream(*zip) << "damaged";
  downloads.finished(&key);
  EXPECT_EQ(panels.alerts, std::vector<std::string>{"Export failed: Could not unpack the exported images."});
  EXPECT_FALSE(fs::exists(*zip));

  // The same key is reused, which works because the first download was already erased from the
  // map.
  zip = decide("export.zip");
  ASSERT_TRUE(zip);
  std::ofstream(*zip) << "part";
  downloads.failed(&key, false, "Engine went away");
  EXPECT_EQ(downloads.zipTargets(), 0u);
  EXPECT_FALSE(fs::exists(*zip));
  EXPECT_EQ(panels.alerts.back(), "Download failed: Engine went away");
  EXPECT_TRUE(toasts.empty());
  // Only the folder the test made remains.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Root()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace tavin
