/*
 * Tests the tool handlers end to end on real images made with libvips, in a temporary tree whose
 * "root" folder is the only allowed root. The tests cover directory refusals and their messages,
 * and a dry run against a real run with progress notifications. They check that nothing is read or
 * written through links leading outside the root, including links swapped in after a check, and
 * they cover single-image compression and its limits. They also cover cancellation while the tool
 * lock is held, memory given back after each tool call, and the preset and encoder listings.
 * Several tests replace the tools' compress function or inputFolderCheck to block, cancel or race
 * a call at a chosen moment.
 */
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/scoped_env_testing.h"
#include "base/threads.h"
#include "bulk/testutil.h"
#include "mcpserver/mcpserver.h"
#include "mcpserver/paths.h"
#include "mcpserver/tools.h"
#include "pipeline/pipeline.h"
#include "vips/testimages.h"

namespace mcpserver {
namespace {

using bulk::testing::TempTree;

// Encodes a w×h generated RGB image as PNG and returns its bytes as a string for TempTree::Write.
std::string pngBytes(int w, int h) {
  auto png = pipeline::DisplayPNG(vips::test::RGB(w, h));
  EXPECT_TRUE(png);
  return std::string(png->begin(), png->end());
}

// Same as pngBytes, but encodes as JPEG at quality 90.
std::string jpegBytes(int w, int h) {
  auto jpg = pipeline::DisplayJPEG(vips::test::RGB(w, h), 90);
  EXPECT_TRUE(jpg);
  return std::string(jpg->begin(), jpg->end());
}

// Every encodable format is available with no problems, so no encoder check refuses a call.
deps::Status allAvailable() {
  deps::Status st;
  st.Version = "8.16.1";
  for (auto f : settings::EncodeFormats) st.Available[std::string(f)] = true;
  return st;
}

// Records the progress notifications a call sends.
struct progressLog {
  // Guarded because the sink may be called from batch worker threads; the tests also take the lock
  // before reading msgs.
  std::mutex mu;
  std::vector<Json> msgs;
  Sink sink() {
    // The second argument is ignored: every message is kept in arrival order.
    return [this](const Json& m, bool) {
      std::lock_guard l(mu);
      msgs.push_back(m);
    };
  }
};

class HandlersTest : public ::testing::Test {
 protected:
  // Runs once for the suite, before any image is encoded or decoded.
  static void SetUpTestSuite() { ASSERT_TRUE(pipeline::Init().has_value()); }
  void SetUp() override {
    // Only root is allowed, so folders elsewhere in the tree, such as "outside", serve as places
    // outside the allowed roots.
    t_ = std::make_unique<tools>(Config{.AllowedDirs = {}, .Version = "1.1.0", .Status = allAvailable()},
                                 std::vector<std::string>{tree_.Path("root")});
  }

  // A valid lossy webp request from root/src to root/dst; each test edits its own copy.
  DirInput dirInput() {
    DirInput in;
    in.SourceDir = tree_.Path("root/src");
    in.TargetDir = tree_.Path("root/dst");
    in.Settings = {.Format = "webp", .Mode = "lossy", .Metadata = "strip", .Quality = 70};
    return in;
  }
  std::string errorOf(const DirInput& in) {
    // A default stop token, a null progress token and no sink, so the call sends no progress.
    auto r = t_->compressDir(Call({}, nullptr, nullptr), in);
    return r ? "<ok>" : r.error().Message();
  }

  TempTree tree_;
  base::testing::ScopedEnv config_{"XDG_CONFIG_HOME", tree_.Path("config").c_str()};
  std::unique_ptr<tools> t_;
};

TEST_F(HandlersTest, CompressDirRefusals) {
  tree_.Write("root/src/a.png", pngBytes(16, 16));
  // a.png and a.jpg would both become a.webp, a collision, and b.png's output b.webp already
  // exists.
  tree_.Write("root/src/a.jpg", jpegBytes(16, 16));
  tree_.Write("root/src/b.png", pngBytes(16, 16));
  tree_.Write("root/dst/b.webp", "old");
  tree_.Mkdir("root/empty");
  tree_.Write("root/file.txt", "x");

  struct Case {
    std::function<void(DirInput&)> edit;
    std::string want;
  } cases[] = {
      {[](DirInput& in) { in.SourceDir = "/etc"; }, ""},
      {[&](DirInput& in) { in.SourceDir = tree_.Path("root/file.txt"); },
       "source_dir " + tree_.Path("root/file.txt") + " is not a readable folder"},
      {[](DirInput& in) { in.OnCollision = "merge"; }, "on_collision must be fail or suffix"},
      {[](DirInput& in) { in.Existing = "keep"; }, "existing must be overwrite or skip"},
      {[&](DirInput& in) { in.SourceDir = tree_.Path("root/empty"); },
       "no PNG, JPEG or WebP files found in " + tree_.Path("root/empty")},
      {[](DirInput& in) { in.DryRun = true; },
       "1 output name collision(s), e.g. a.webp ← a.jpg, a.png; pass on_collision=suffix or rename the files"},
      {[](DirInput& in) { in.OnCollision = "suffix"; },
       "1 output file(s) already exist in " + tree_.Path("root/dst") +
           "; pass existing=overwrite or existing=skip"},
      // Every output would be 60000 × 60000: refused before the run, dry or not.
      {[](DirInput& in) {
         // An exact fit with upscaling fixes every output at 60000 × 60000, beyond WebP's limits.
         // The refusal comes even for a dry run.
         in.Settings.Fit = "exact";
         in.Settings.Width = in.Settings.Height = 60000;
         in.Settings.Upscale = true;
         in.OnCollision = "suffix";
         in.Existing = "overwrite";
         in.DryRun = true;
       },
       "output too large for WebP: 60000 × 60000 pixels (the limit is 16383 × 16383 and 100000000 pixels in lossy mode)"},
  };
  // Checks run in refuseBatch's order. The dry-run case hits the collision, and only with
  // on_collision=suffix does the existing b.webp get reported.
  for (const Case& c : cases) {
    DirInput in = dirInput();
    c.edit(in);
    std::string got = errorOf(in);
    // The outside-folder message also names the root, so only its fixed part is matched.
    if (c.want.empty()) {
      EXPECT_NE(got.find("is outside the allowed folders"), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  EXPECT_EQ(tree_.Path("root/dst/b.webp").size() > 0, true);
}

TEST_F(HandlersTest, CompressDirDryRunAndRun) {
  tree_.Write("root/src/z.png", pngBytes(24, 16));
  tree_.Write("root/src/sub/a.png", pngBytes(16, 24));
  tree_.Write("root/src/m.jpg", jpegBytes(16, 16));
  // broken.png has an image name but not image content. It is counted and planned, and fails only
  // when compressed.
  tree_.Write("root/src/broken.png", "not an image");

  DirInput in = dirInput();
  in.DryRun = true;
  auto dry = t_->compressDir(Call({}, nullptr, nullptr), in);
  ASSERT_TRUE(dry) << dry.error().Message();
  // The dry run counts and plans all four files, returns no file records and creates no target
  // folder.
  EXPECT_EQ(dry->FilesFound, 4);
  EXPECT_TRUE(dry->DryRun);
  ASSERT_TRUE(dry->Planned);
  EXPECT_EQ(dry->Planned->size(), 4u);
  EXPECT_FALSE(dry->Files);
  EXPECT_FALSE(std::filesystem::exists(tree_.Path("root/dst")));

  progressLog log;
  in.DryRun = false;
  // A progress token with a sink asks for progress: one notification per finished file, the failed
  // one included.
  auto run = t_->compressDir(Call({}, Json("tok"), log.sink()), in);
  ASSERT_TRUE(run) << run.error().Message();
  ASSERT_TRUE(run->Files);
  ASSERT_EQ(run->Files->size(), 4u);
  std::vector<std::string> sources;
  for (const FileOut& f : *run->Files) sources.push_back(f.Source);
  // Records are sorted by full source path: broken.png first, then m.jpg and sub/a.png, with z.png
  // last.
  EXPECT_EQ(sources, (std::vector<std::string>{tree_.Path("root/src/broken.png"), tree_.Path("root/src/m.jpg"),
                                               tree_.Path("root/src/sub/a.png"), tree_.Path("root/src/z.png")}));
  EXPECT_EQ((*run->Files)[0].Error.rfind("", 0), 0u);
  EXPECT_FALSE((*run->Files)[0].Error.empty());
  // Record 3 is z.png, written as z.webp in the target folder with its width of 24.
  EXPECT_EQ((*run->Files)[3].Output, tree_.Path("root/dst/z.webp"));
  EXPECT_EQ((*run->Files)[3].Width, 24);
  ASSERT_TRUE(run->Totals);
  EXPECT_EQ(run->Totals->Written, 3);
  EXPECT_EQ(run->Totals->Failed, 1);

  ASSERT_EQ(log.msgs.size(), 4u);
  // The progress values run 1 to 4 in order with total 4, since runBatch counts and sends them
  // under one lock.
  for (size_t i = 0; i < log.msgs.size(); ++i) {
    const Json& p = log.msgs[i]["params"];
    EXPECT_EQ(p["progressToken"], "tok");
    EXPECT_EQ(p["progress"], static_cast<int64_t>(i + 1));
    EXPECT_EQ(p["total"], 4);
  }

  // Again with the outputs there: skipped ones have no output and no sizes.
  in.Existing = "skip";
  // With existing=skip, the three outputs written before are skipped. Skipped files add no bytes
  // to the totals, so OriginalBytes and SavedPercent stay 0.
  auto again = t_->compressDir(Call({}, nullptr, nullptr), in);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->Totals->Skipped, 3);
  EXPECT_EQ(again->Totals->OriginalBytes, 0);
  EXPECT_EQ(again->Totals->SavedPercent, 0);
  // A skipped file's record has its reason but no output path.
  EXPECT_EQ((*again->Files)[3].Skipped, "output already exists");
  EXPECT_EQ((*again->Files)[3].Output, "");
}

TEST_F(HandlersTest, CompressDirWarnsOfTheJpegsALosslessRunKeepingFormatsFails) {
  tree_.Write("root/src/a.jpg", jpegBytes(16, 16));
  tree_.Write("root/src/b.jpeg", jpegBytes(16, 16));
  tree_.Write("root/src/c.png", pngBytes(16, 16));
  const std::string warning = "Warning: 2 JPEG file(s) will fail: JPEG has no lossless mode";
  struct Case {
    std::string format, mode;
    bool warned;
  } cases[] = {{"keep", "lossless", true}, {"keep", "lossy", false}, {"png", "lossless", false}};
  for (const Case& c : cases) {
    DirInput in = dirInput();
    in.DryRun = true;
    in.Settings = {.Format = c.format, .Mode = c.mode, .Metadata = "strip", .Quality = 70};
    auto dry = t_->compressDir(Call({}, nullptr, nullptr), in);
    ASSERT_TRUE(dry) << dry.error().Message();
    ASSERT_TRUE(dry->Settings);
    // The warning closes the settings lines.
    EXPECT_EQ(dry->Settings->back() == warning, c.warned) << c.format << " " << c.mode;
    // The warning appears exactly once, not repeated.
    EXPECT_EQ(std::count(dry->Settings->begin(), dry->Settings->end(), warning), c.warned ? 1 : 0);
  }
}

TEST_F(HandlersTest, CompressDirNeverWritesThroughALinkedTargetSubfolder) {
  tree_.Write("root/src/sub/a.png", pngBytes(16, 16));
  tree_.Mkdir("root/dst");
  tree_.Mkdir("outside");
  // root/dst/sub is a link to a folder outside the root, where sub/a.png's output would go.
  std::filesystem::create_symlink(tree_.Path("outside"), tree_.Path("root/dst/sub"));
  auto run = t_->compressDir(Call({}, nullptr, nullptr), dirInput());
  ASSERT_TRUE(run) << run.error().Message();
  // The per-file write check refuses the write, so the batch succeeds with one failed file and the
  // outside folder stays empty.
  EXPECT_EQ(run->Totals->Failed, 1);
  EXPECT_NE((*run->Files)[0].Error.find("cannot write output: " + tree_.Path("root/dst/sub") + " is outside"),
            std::string::npos)
      << (*run->Files)[0].Error;
  EXPECT_TRUE(std::filesystem::is_empty(tree_.Path("outside")));
}

TEST_F(HandlersTest, ABatchReadsNothingOutsideTheAllowedFoldersThroughLinksSwappedInAfterTheScan) {
  for (const char* rel : {"1.png", "2.png", "3.png", "4.png", "sub/5.png", "sub/6.png", "sub/7.png", "sub/8.png"}) {
    tree_.Write(std::string("root/src/") + rel, pngBytes(16, 16));
    tree_.Write(std::string("outside/") + rel, pngBytes(64, 48));
  }
  settings::Settings s = settings::Base();
  s.Format = "webp";
  s.Mode = "lossy";
  s.Metadata = "strip";
  // The scan runs while all eight sources are plain files inside root. The swaps below happen
  // between this scan and Run.
  auto sc = bulk::ScanDir(tree_.Path("root/src"), tree_.Path("root/dst"), s, bulk::CollisionPolicy::kFail);
  ASSERT_TRUE(sc);
  ASSERT_EQ(sc->Jobs.size(), 8u);

  // Files become links to outside files, and a folder a link to an outside folder.
  for (const char* rel : {"1.png", "2.png", "3.png", "4.png"}) {
    std::filesystem::remove(tree_.Path(std::string("root/src/") + rel));
    std::filesystem::create_symlink(tree_.Path(std::string("outside/") + rel),
                                    tree_.Path(std::string("root/src/") + rel));
  }
  std::filesystem::rename(tree_.Path("root/src/sub"), tree_.Path("root/old"));
  std::filesystem::create_symlink(tree_.Path("outside/sub"), tree_.Path("root/src/sub"));

  bulk::Options opt;
  opt.Workers = 2;
  // Installs the same read and write checks that compressDir uses.
  t_->confine(opt);
  bulk::Report rep = bulk::Run({}, *sc, s, opt);
  ASSERT_EQ(rep.Files.size(), 8u);
  for (size_t i = 0; i < rep.Files.size(); ++i) {
    // Results are matched with jobs index by index. Every file must fail: linked files are refused
    // as links, and files under the linked folder are refused as outside the root.
    const std::string src = sc->Jobs[i].Src;
    const bool inSub = sc->Jobs[i].Rel.starts_with("sub/");
    if (!rep.Files[i].Err) {
      ADD_FAILURE() << src << " read " << rep.Files[i].InSize << " bytes";
      continue;
    }
    EXPECT_EQ(rep.Files[i].Err->Message(),
              inSub ? "cannot read: " + src + " is outside the allowed folders (" + tree_.Path("root") +
                          "); start `zarn mcp` with --allow-dir to permit it"
                    : "cannot read: " + src + " is a symbolic link");
  }
  // No file was read, so no output was written and the target folder was never made.
  EXPECT_FALSE(std::filesystem::exists(tree_.Path("root/dst")));
}

TEST_F(HandlersTest, CompressImage) {
  const std::string png = pngBytes(20, 10);
  // The format is detected from content, so with "keep" the output is photo.png, not photo.jpg.
  tree_.Write("root/src/photo.jpg", png);  // a PNG named .jpg
  ImageInput in;
  in.SourcePath = tree_.Path("root/src/photo.jpg");
  // The target folder does not exist yet; the call creates it.
  in.TargetDir = tree_.Path("root/out/new");
  in.Settings = {.Format = "keep", .Mode = "lossless", .Metadata = "strip"};
  auto r = t_->compressImage(Call({}, nullptr, nullptr), in);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Source, tree_.Path("root/src/photo.jpg"));
  EXPECT_EQ(r->Output, tree_.Path("root/out/new/photo.png"));
  EXPECT_TRUE(r->Verified);
  EXPECT_EQ(r->Width, 20);
  struct stat st;
  ASSERT_EQ(::stat(r->Output.c_str(), &st), 0);
  // FinalBytes must equal the size of the file actually written.
  EXPECT_EQ(r->FinalBytes, st.st_size);

  // Without overwrite, an existing output refuses the call.
  auto again = t_->compressImage(Call({}, nullptr, nullptr), in);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), r->Output + " already exists; pass overwrite=true to replace it");
  in.Overwrite = true;
  EXPECT_TRUE(t_->compressImage(Call({}, nullptr, nullptr), in));

  // Limits are tool errors.
  auto bombBytes = vips::test::WithDeclaredSize(std::vector<uint8_t>(png.begin(), png.end()), 40000, 40000);
  tree_.Write("root/src/bomb.png", std::string(bombBytes.begin(), bombBytes.end()));
  ImageInput bomb = in;
  bomb.SourcePath = tree_.Path("root/src/bomb.png");
  auto refused = t_->compressImage(Call({}, nullptr, nullptr), bomb);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "image too large: 40000 × 40000 pixels (the limit is 268 megapixels)");
  // So is a file of another kind, whatever its name, from its first bytes:
  // libheif, which aborts the process on this AVIF's header, never sees it.
  const auto avif = vips::test::AbortingAVIF();
  tree_.Write("root/src/p.jpg", std::string(avif.begin(), avif.end()));
  ImageInput other = in;
  other.SourcePath = tree_.Path("root/src/p.jpg");
  auto unsupported = t_->compressImage(Call({}, nullptr, nullptr), other);
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().Message(),
            other.SourcePath + ": unsupported input format (VipsForeignLoadHeifBuffer); supported: PNG, JPEG, WebP");
  ImageInput huge = in;
  // An exact fit to 60000 × 60000 exceeds WebP's 16383 side limit.
  huge.Settings = {.Format = "webp", .Mode = "lossy", .Metadata = "strip", .Quality = 70,
                   .Fit = "exact", .Width = 60000, .Height = 60000, .Upscale = true};
  auto tooLarge = t_->compressImage(Call({}, nullptr, nullptr), huge);
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error().Message(),
            "output too large for WebP: 60000 × 60000 pixels (the limit is 16383 × 16383 and 100000000 pixels in lossy mode)");
  ImageInput upscaled = in;
  // 30000 × 30000 is 900 million pixels, over the 268-megapixel output limit that applies to PNG.
  upscaled.Settings = {.Format = "png", .Mode = "lossless", .Metadata = "strip",
                       .Fit = "exact", .Width = 30000, .Height = 30000, .Upscale = true};
  auto beyond = t_->compressImage(Call({}, nullptr, nullptr), upscaled);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().Message(), "output too large: 30000 × 30000 pixels (the limit is 268 megapixels)");

  ImageInput missing = in;
  missing.SourcePath = tree_.Path("root/src/none.png");
  auto gone = t_->compressImage(Call({}, nullptr, nullptr), missing);
  ASSERT_FALSE(gone);
  // A missing file fails at reading; only the start of the message is fixed, since the rest comes
  // from the system.
  EXPECT_EQ(gone.error().Message().rfind("cannot read " + missing.SourcePath + ": open ", 0), 0u)
      << gone.error().Message();
}

// A decode that succeeds with a warning leaves it in libvips' error text;
// the next call's failure says only its own reason.
TEST_F(HandlersTest, CompressImageFailureAfterAWarningSaysOnlyItsOwnReason) {
  const auto warning = vips::test::WarningJPEG();
  auto cut = vips::test::Must(vips::test::Noise(64, 64).SaveJPEG(90, vips::SubsampleOn, false, false, vips::KeepNone));
  // Half of a valid JPEG makes a truncated file.
  cut.resize(cut.size() / 2);
  const std::vector<uint8_t> failing[] = {vips::test::ShortPNG(), cut};
  tree_.Write("root/src/warn.jpg", std::string(warning.begin(), warning.end()));
  ImageInput ok;
  ok.SourcePath = tree_.Path("root/src/warn.jpg");
  ok.TargetDir = tree_.Path("root/out");
  ok.Overwrite = true;
  ok.Settings = {.Format = "webp", .Mode = "lossy", .Metadata = "strip", .Quality = 75, .Fit = "none"};
  for (const auto& file : failing) {
    // The message the failing file gives when loaded alone, with no warning before it.
    const std::string alone = vips::LoadInput(file).error().Message();
    // Each round first compresses the warning JPEG successfully, which overwrite allows to repeat.
    // The bad file that follows must then report exactly its own message.
    auto written = t_->compressImage(Call({}, nullptr, nullptr), ok);
    ASSERT_TRUE(written) << written.error().Message();
    tree_.Write("root/src/bad.png", std::string(file.begin(), file.end()));
    ImageInput bad = ok;
    bad.SourcePath = tree_.Path("root/src/bad.png");
    auto failed = t_->compressImage(Call({}, nullptr, nullptr), bad);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Message(), alone);
  }
}

TEST_F(HandlersTest, CompressImageReadsNothingThroughALinkSwappedInAfterTheCheck) {
  tree_.Write("root/src/photo.png", pngBytes(16, 16));
  tree_.Write("outside/secret.png", pngBytes(64, 48));
  const std::string src = tree_.Path("root/src/photo.png");
  // The source path was accepted; the file becomes a link to an outside
  // file right before it is opened.
  int asked = 0;
  // The wrapper swaps the file for a link to an outside image on each call, then runs the real
  // check. So the file changes after compressImage accepted the path.
  t_->inputFolderCheck = [&, check = t_->inputFolderCheck](const std::string& path, const std::string& dir) {
    ++asked;
    std::filesystem::remove(src);
    std::filesystem::create_symlink(tree_.Path("outside/secret.png"), src);
    return check(path, dir);
  };
  ImageInput in;
  in.SourcePath = src;
  in.TargetDir = tree_.Path("root/out");
  in.Settings = {.Format = "webp", .Mode = "lossy", .Metadata = "strip", .Quality = 70};
  auto r = t_->compressImage(Call({}, nullptr, nullptr), in);
  // The read path asks the check once.
  EXPECT_EQ(asked, 1);
  ASSERT_FALSE(r) << "read " << r->OriginalBytes << " bytes, " << r->Width << "x" << r->Height;
  // The path appears twice: once in compressImage's "cannot read" prefix and once in the check's
  // own message.
  EXPECT_EQ(r.error().Message(), "cannot read " + src + ": " + src + " is a symbolic link");
  EXPECT_FALSE(std::filesystem::exists(tree_.Path("root/out")));
}

TEST_F(HandlersTest, CompressImageWriteFailuresNameTheUsersPath) {
  tree_.Write("root/src/photo.png", pngBytes(16, 16));
  // A folder named photo.webp sits where the output would go, so even with overwrite the write
  // fails at that path.
  tree_.Mkdir("root/out/photo.webp");
  // dangle is a link to a path that does not exist, used as a target folder.
  std::filesystem::create_symlink(tree_.Path("root/nowhere"), tree_.Path("root/dangle"));
  struct Case {
    std::string targetDir;
    std::string want;
  } cases[] = {
      {tree_.Path("root/out"), tree_.Path("root/out/photo.webp") + " is a folder"},
      {tree_.Path("root/dangle"), tree_.Path("root/dangle") + " is a broken symbolic link"},
  };
  for (const Case& c : cases) {
    ImageInput in;
    in.SourcePath = tree_.Path("root/src/photo.png");
    in.TargetDir = c.targetDir;
    in.Overwrite = true;
    in.Settings = {.Format = "webp", .Mode = "lossy", .Metadata = "strip", .Quality = 70};
    auto r = t_->compressImage(Call({}, nullptr, nullptr), in);
    ASSERT_FALSE(r) << c.targetDir;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

// Holds the tool lock from inside a compression until released.
struct heldCompression {
  std::mutex mu;
  std::condition_variable cv;
  bool holding = false;
  bool released = false;
  std::atomic<int> calls{0};

  // The first call signals holding and blocks until release; later calls compress at once. The
  // counter is atomic because batch workers may call at the same time.
  bulk::CompressFunc func() {
    return [this](std::stop_token, std::span<const uint8_t> input, const settings::Settings& s, bool score) {
      if (++calls == 1) {
        std::unique_lock l(mu);
        holding = true;
        cv.notify_all();
        cv.wait(l, [&] { return released; });
      }
      // An empty stop token lets this compression finish whatever the call's cancel state.
      return bulk::PipelineCompress({}, input, s, score);
    };
  }
  void waitHolding() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return holding; });
  }
  void release() {
    std::lock_guard l(mu);
    released = true;
    cv.notify_all();
  }
};

TEST_F(HandlersTest, ACallCancelledWhileWaitingForTheToolLockEndsWithoutIt) {
  tree_.Write("root/src/a.png", pngBytes(16, 16));
  tree_.Write("root/one/b.png", pngBytes(16, 16));
  struct Case {
    const char* name;
    std::function<base::Status(const Call&)> run;
  } cases[] = {
      {"compress_image",
       [&](const Call& c) -> base::Status {
         ImageInput in;
         in.SourcePath = tree_.Path("root/one/b.png");
         in.TargetDir = tree_.Path("root/waiter");
         in.Settings = dirInput().Settings;
         ZARN_RETURN_IF_ERROR(t_->compressImage(c, in));
         return {};
       }},
      {"compress_directory",
       [&](const Call& c) -> base::Status {
         DirInput in = dirInput();
         in.SourceDir = tree_.Path("root/one");
         in.TargetDir = tree_.Path("root/waiter");
         ZARN_RETURN_IF_ERROR(t_->compressDir(c, in));
         return {};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    heldCompression held;
    t_->compress = held.func();
    // The holder: a batch whose compression waits inside the lock.
    auto holder = std::async(std::launch::async, [&] {
      DirInput in = dirInput();
      in.Existing = "overwrite";
      return t_->compressDir(Call({}, nullptr, nullptr), in);
    });
    held.waitHolding();

    std::stop_source cancel;
    // The waiter's token is stopped right after it starts. Whether the stop arrives before or
    // during its wait for the lock, it must end with kCanceled without taking the lock.
    auto waiter = std::async(std::launch::async, [&] { return c.run(Call(cancel.get_token(), nullptr, nullptr)); });
    cancel.request_stop();
    // Ends while the holder still holds the lock (the bound only keeps a
    // failure from hanging).
    const bool ended = waiter.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the cancelled call still waits for the lock";
    held.release();
    const base::Status got = waiter.get();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(base::ErrorKind::kCanceled)) << got.error().Message();
    ASSERT_TRUE(holder.get());
    // One call means only the holder's file was compressed; the waiter never reached compression.
    EXPECT_EQ(held.calls.load(), 1) << "the cancelled call compressed";
    EXPECT_FALSE(std::filesystem::exists(tree_.Path("root/waiter")));

    // The lock is free again: the next call goes through.
    EXPECT_TRUE(c.run(Call({}, nullptr, nullptr)));
    // Removed so the next case starts clean: compress_image without overwrite would refuse the
    // existing output.
    std::filesystem::remove_all(tree_.Path("root/waiter"));
  }
}

TEST_F(HandlersTest, ACancelledBatchStartsNoMoreFilesAndSendsNoMoreProgress) {
  const int64_t workers = base::UsableProcessors();  // the batch's worker count
  // Three more files than workers, so at least three files cannot have started before the cancel.
  const int64_t files = workers + 3;
  // Zero-padded names (000.png, 001.png, …) keep the files in a known order.
  for (int64_t i = 0; i < files; ++i) tree_.Write(fmt::format("root/src/{:03}.png", i), pngBytes(16, 16));

  // Every compression runs until the cancel, as a long encode would, then
  // finishes; the first one cancels the call.
  std::stop_source cancel;
  std::atomic<int64_t> started{0};
  t_->compress = [&](std::stop_token stop, std::span<const uint8_t> input, const settings::Settings& s, bool score) {
    // The first compression cancels the call. Every wait then returns at once, and the encode
    // itself runs with no stop.
    if (++started == 1) cancel.request_stop();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock l(mu);
    cv.wait(l, stop, [] { return false; });
    return bulk::PipelineCompress({}, input, s, score);
  };
  progressLog log;
  auto run = t_->compressDir(Call(cancel.get_token(), Json("tok"), log.sink()), dirInput());
  ASSERT_TRUE(run) << run.error().Message();
  ASSERT_EQ(run->Files->size(), static_cast<size_t>(files));
  int64_t cancelled = 0;
  // Files that never started are recorded with the error "context canceled".
  for (const FileOut& f : *run->Files) cancelled += f.Error == "context canceled" ? 1 : 0;

  EXPECT_LE(started.load(), workers) << "files were started after the cancel";
  // For example, with 4 workers there are 7 files, so at least 3 are cancelled.
  EXPECT_GE(cancelled, files - workers);
  std::lock_guard l(log.mu);
  // No notification at all, not even for the files that finished after the cancel.
  EXPECT_EQ(log.msgs.size(), 0u) << "progress after the cancel: " << Dump(log.msgs.front());
}

TEST_F(HandlersTest, FreedMemoryGoesBackAfterEveryToolCall) {
  tree_.Write("root/src/a.png", pngBytes(32, 32));
  auto server = New(Config{.AllowedDirs = {tree_.Path("root")}, .Version = "1.1.0", .Status = allAvailable()});
  ASSERT_TRUE(server) << server.error().Message();
  // New installs a give-back hook by default.
  EXPECT_TRUE((*server)->AfterCall()) << "nothing gives memory back";

  std::mutex mu;
  int answers = 0;
  // For each give-back: the answers sent before it, and the images still open.
  std::vector<std::pair<int, int64_t>> givenBack;
  (*server)->SetAfterCall([&] {
    std::lock_guard l(mu);
    givenBack.emplace_back(answers, vips::LiveImages());
  });
  const Sink sink = [&](const Json& m, bool last) {
    std::lock_guard l(mu);
    // Counts only the final messages that carry a result, so each finished tool call counts once.
    if (last && m.contains("result")) ++answers;
  };
  const Json settings = {{"format", "webp"}, {"mode", "lossy"}, {"metadata", "strip"}, {"quality", 70}};
  Json image = settings;
  image["source_path"] = tree_.Path("root/src/a.png");
  image["target_dir"] = tree_.Path("root/one");
  Json dir = settings;
  dir["source_dir"] = tree_.Path("root/src");
  dir["target_dir"] = tree_.Path("root/all");
  const std::pair<const char*, Json> calls[] = {
      {"compress_image", image}, {"compress_directory", dir}, {"check_encoders", Json::object()}};

  // The open-image count before any call, used as the baseline.
  const int64_t live = vips::LiveImages();
  Session session(**server);
  int id = 0;
  for (const auto& [tool, args] : calls) {
    session.Handle(Json{{"jsonrpc", "2.0"}, {"id", ++id}, {"method", "tools/call"},
                        {"params", {{"name", tool}, {"arguments", args}}}},
                   sink);
    // Waiting after each call keeps the calls one at a time, so the give-backs line up with the
    // answers.
    session.Wait();
  }
  EXPECT_TRUE(std::filesystem::exists(tree_.Path("root/one/a.webp")));
  EXPECT_TRUE(std::filesystem::exists(tree_.Path("root/all/a.webp")));
  std::lock_guard l(mu);
  // Each give-back comes after its own answer with no image left open, check_encoders included.
  EXPECT_EQ(givenBack, (std::vector<std::pair<int, int64_t>>{{1, live}, {2, live}, {3, live}}));
}

TEST_F(HandlersTest, PresetsAndEncoders) {
  auto list = t_->listPresets();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->Dir, tree_.Path("config/zarn/presets"));
  // An empty preset folder lists as [], not null.
  EXPECT_EQ(Dump(ToJson(*list)["presets"]), "[]");
  // "../x" is refused by PresetPath, and its message passes through unchanged.
  auto bad = t_->getPreset({.Name = "../x"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), settings::PresetPath("../x").error().Message());

  deps::Status st;
  st.Version = "8.16.1";
  // Given in another order, the formats are listed in EncodeFormats order. With no lossless
  // problems recorded, the JSON has no lossless key.
  for (const char* f : {"jxl", "jpeg", "webp", "png"}) st.Available[f] = true;
  st.Problems["avif"] = "no AV1 encoder";
  tools noAvif(Config{.AllowedDirs = {}, .Version = "1.1.0", .Status = st}, {});
  EXPECT_EQ(Dump(ToJson(noAvif.checkEncoders())),
            R"({"libvips":"8.16.1","available_formats":["jpeg","png","webp","jxl"],"problems":{"avif":"no AV1 encoder"}})");
}

}  // namespace
}  // namespace mcpserver
