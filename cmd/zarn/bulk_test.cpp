// End-to-end tests of "zarn bulk": the built program on folders of small
// images drawn here, without a terminal (as scripts and CI run it) and on a
// pseudo-terminal (as a person does).
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "base/temp_dir_testing.h"
#include "run_testing.h"
#include "vips/binding.h"
#include "vips/testimages.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using entry::testing::Child;
using entry::testing::Exit;
using entry::testing::Io;

// A fresh folder for each test is also the home and configuration folder of
// the program under test.
using base::testing::TempDir;

using base::testing::WriteFile;

std::vector<uint8_t> readFile(const std::string& path) {
  std::string data = base::testing::ReadAll(path);
  return {data.begin(), data.end()};
}

// The three input formats of a small drawn picture.
struct Inputs {
  // Each holds the encoded bytes of the same 64 × 48 picture.
  std::vector<uint8_t> png, jpeg, webp;
};

// Built once on first use; the function-local static also starts libvips before any encoding.
const Inputs& inputs() {
  static const Inputs in = [] {
    vips::test::StartVips();
    vips::Image img = vips::test::RGB(64, 48);
    Inputs r;
    r.png = vips::test::Must(img.SavePNG(6, false, 100, 256, 0, vips::KeepNone));
    r.jpeg = vips::test::Must(img.SaveJPEG(90, vips::SubsampleOn, false, true, vips::KeepNone));
    r.webp = vips::test::Must(img.SaveWebP(false, 90, 4, false, 100, false, vips::KeepNone));
    return r;
  }();
  return in;
}

// src/a.png, src/sub/b.jpg, src/sub/deeper/c.webp and src/notes.txt.
void makeTree(const std::string& src) {
  WriteFile(src + "/a.png", inputs().png);
  WriteFile(src + "/sub/b.jpg", inputs().jpeg);
  WriteFile(src + "/sub/deeper/c.webp", inputs().webp);
  // The one non-image file, counted in the summary as ignored.
  WriteFile(src + "/notes.txt", "not an image");
}

// Relative paths of the regular files, sorted so comparisons with expected lists do not depend on
// directory order; empty when root does not exist.
std::vector<std::string> filesBelow(const std::string& root) {
  std::vector<std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool hasTemporaries(const std::string& root) {
  for (const auto& name : filesBelow(root)) {
    // Names starting with ".zarn-" are taken for unfinished temporaries.
    if (fs::path(name).filename().string().starts_with(".zarn-")) return true;
  }
  return false;
}

// Whether a finished output stands below root; safe while files come and go.
bool anyOutput(const std::string& root) {
  // The error_code overloads end the walk instead of throwing when root is still missing or a file
  // vanishes mid-walk.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Only .avif counts, the format the signal test writes.
    if (!name.starts_with(".zarn-") && name.ends_with(".avif")) return true;
  }
  return false;
}

// Replaces the process with zarn bulk, with home and configuration below home.
[[noreturn]] void execBulk(const std::vector<std::string>& args, const std::string& home) {
  // Runs inside the child process, so the test's own environment and folder stay unchanged;
  // relative -src and -dst resolve against home, and a failed chdir exits with 126.
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
  if (chdir(home.c_str()) != 0) _exit(126);
  std::vector<std::string> all = {"bulk"};
  all.insert(all.end(), args.begin(), args.end());
  entry::testing::ExecZarn(all);
}

// A zarn bulk process with standard input at /dev/null (as in CI) and its
// output streams on pipes.
class BulkProcess : public Child {
 public:
  // The lambda never returns normally, since execBulk replaces the process.
  BulkProcess(const std::vector<std::string>& args, const std::string& home)
      : Child([&]() -> int { execBulk(args, home); }) {}
};

Exit runBulk(const std::vector<std::string>& args, const std::string& home) {
  return BulkProcess(args, home).Wait();
}

// Returns a copy of base with more appended, leaving the caller's list as it was.
std::vector<std::string> with(std::vector<std::string> base, const std::vector<std::string>& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

// An unreadable file records a test failure and gives a default Header, so the size checks that
// follow fail too.
vips::Header headerOf(const std::string& path) {
  auto data = readFile(path);
  auto h = vips::ReadHeader(data);
  EXPECT_TRUE(h.has_value()) << path << ": " << (h ? "" : h.error().Message());
  return h ? *h : vips::Header{};
}

// --- scripted runs ---

TEST(BulkTest, EveryOutputFormatAndFitMode) {
  // The expected sizes follow from the 64 × 48 input: fit 32 × 0 keeps the ratio, giving 32 × 24
  // (0 is no limit); fit 0 × 12 gives 16 × 12; fill and exact give the box; none keeps 64 × 48.
  struct Case {
    std::string format, mode, fit;
    std::vector<std::string> size;  // width and height flags
    int64_t w, h;
    std::string ext;
  };
  const Case cases[] = {
      {"jpeg", "lossy", "fit", {"-width=32", "-height=0"}, 32, 24, ".jpg"},
      {"png", "lossy", "fill", {"-width=20", "-height=20"}, 20, 20, ".png"},
      {"webp", "lossy", "exact", {"-width=30", "-height=10"}, 30, 10, ".webp"},
      {"avif", "lossy", "none", {}, 64, 48, ".avif"},
      {"jxl", "lossy", "fit", {"-width=0", "-height=12"}, 16, 12, ".jxl"},
      {"png", "lossless", "none", {}, 64, 48, ".png"},
      {"webp", "lossless", "fill", {"-width=16", "-height=40"}, 16, 40, ".webp"},
      {"jxl", "lossless", "exact", {"-width=8", "-height=8"}, 8, 8, ".jxl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format + " " + c.mode + " " + c.fit);
    TempDir tmp;
    makeTree(tmp.Path("src"));
    // Flags mix one and two dashes, and values both as separate words and after "=".
    std::vector<std::string> args = {"-src", "src", "--dst=out", "-format", c.format,
                                     "-mode", c.mode, "-metadata=strip", "-fit", c.fit,
                                     "-quality=70", "-effort=png=1,webp=1,jxl=1", "--yes"};
    args.insert(args.end(), c.size.begin(), c.size.end());
    Exit r = runBulk(args, tmp.Root());
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    std::vector<std::string> want = {"a" + c.ext, "sub/b" + c.ext, "sub/deeper/c" + c.ext};
    EXPECT_EQ(filesBelow(tmp.Path("out")), want);
    for (const auto& rel : want) {
      vips::Header h = headerOf(tmp.Path("out/" + rel));
      EXPECT_EQ(h.Width, c.w) << rel;
      EXPECT_EQ(h.Height, c.h) << rel;
    }
    // The summary shows absolute paths under the temporary folder although relative ones were
    // given.
    EXPECT_NE(r.out.find("\nSummary\nSource:        " + tmp.Path("src") + "\nTarget:        " +
                         tmp.Path("out") + "\nFiles found:   3 (1 JPEG, 1 PNG, 1 WEBP)\n" +
                         "Ignored:       1 non-image file(s)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Total (3 files)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("3 written"), std::string::npos) << r.out;
    // Standard output is a pipe here, so no escape codes may appear.
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    if (c.mode == "lossless") {
      EXPECT_NE(r.out.find("Verification:  every output is decoded and compared"),
                std::string::npos);
    }
    // Progress goes to standard error, apart from the report.
    EXPECT_NE(r.err.find("Compressing"), std::string::npos) << r.err;
  }
}

TEST(BulkTest, KeepFormatWithScoresAndExistingOutputs) {
  TempDir tmp;
  makeTree(tmp.Path("src"));
  std::vector<std::string> base = {"-src=src", "-dst=out", "-format=keep", "-mode=lossy",
                                   "-metadata=icc", "-fit=none", "-target-score=70",
                                   "-quality=png=80", "-workers=0", "-max-memory=64", "-yes"};
  Exit first = runBulk(base, tmp.Root());
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  EXPECT_EQ(filesBelow(tmp.Path("out")),
            (std::vector<std::string>{"a.png", "sub/b.jpg", "sub/deeper/c.webp"}));
  EXPECT_NE(first.out.find("Workers:       1 (memory budget 64.0 MiB)\n"), std::string::npos)
      << first.out;
  EXPECT_NE(first.out.find("Score"), std::string::npos) << first.out;

  // The outputs are there now: scripts must say what to do with them.
  Exit again = runBulk(base, tmp.Root());
  // The second run is refused before work because the outputs exist and nothing says what to do
  // with them.
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err,
            "Error: 3 output file(s) already exist: missing --existing (running "
            "non-interactively)\n");

  // With skip the run succeeds and all three files are counted as skipped.
  Exit skip = runBulk(with(base, {"-existing=skip"}), tmp.Root());
  EXPECT_EQ(skip.code, 0) << skip.err;
  EXPECT_NE(skip.out.find("Existing:      3 output(s) already exist → skip\n"), std::string::npos)
      << skip.out;
  EXPECT_NE(skip.out.find("3 skipped"), std::string::npos) << skip.out;
}

TEST(BulkTest, LosslessKeepingFormatsWarnsOfTheJpegsItFails) {
  TempDir tmp;
  makeTree(tmp.Path("src"));
  const std::string warning =
      "Warning:       1 JPEG file(s) will fail: JPEG has no lossless mode. Choose png/webp/avif/jxl to "
      "include them.\n";
  Exit keep = runBulk({"-src=src", "-dst=out", "-format=keep", "-mode=lossless", "-metadata=strip",
                       "-fit=none", "-effort=png=1,webp=1", "-yes"},
                      tmp.Root());
  // Lossless keeping formats writes the PNG and WebP but fails on the JPEG, so the exit code is 1.
  EXPECT_EQ(keep.code, 1) << keep.out << keep.err;  // the JPEG fails, as warned
  EXPECT_NE(keep.out.find("Verification:  every output is decoded and compared pixel-for-pixel with the "
                          "resized image\n" + warning),
            std::string::npos)
      << keep.out;
  Exit png = runBulk({"-src=src", "-dst=png", "-format=png", "-mode=lossless", "-metadata=strip",
                      "-fit=none", "-effort=png=1", "-yes"},
                     tmp.Root());
  EXPECT_EQ(png.code, 0) << png.out << png.err;
  // With a lossless output format chosen, no input fails, so there is no warning.
  EXPECT_EQ(png.out.find("Warning:"), std::string::npos) << png.out;
}

TEST(BulkTest, PresetByNameAndByPath) {
  TempDir tmp;
  makeTree(tmp.Path("src"));
  // A preset as the browser UI saves it, except for the values we look for.
  WriteFile(tmp.Path(".config/zarn/presets/small.json"),
            R"({"version": 1, "format": "webp", "mode": "lossy", "metadata": "strip",
                "resize": {"fit": "fit", "width": 16, "height": 0, "upscale": false},
                "webp": {"quality": 55}})");
  // The preset name is given with spaces around it and the summary echoes it as given.
  Exit named = runBulk({"-src=src", "-dst=out", "-preset", " small ", "-yes"}, tmp.Root());
  ASSERT_EQ(named.code, 0) << named.err;
  EXPECT_NE(named.out.find("Preset:         small \n"), std::string::npos) << named.out;
  EXPECT_EQ(headerOf(tmp.Path("out/a.webp")).Width, 16);

  // Flags given with a preset override it.
  fs::copy_file(tmp.Path(".config/zarn/presets/small.json"), tmp.Path("p.json"));
  // "~" expands to HOME, which execBulk points at the temporary folder.
  Exit path = runBulk({"-src=src", "-dst=out2", "-preset=~/p.json", "-width=24", "-yes"},
                           tmp.Root());
  ASSERT_EQ(path.code, 0) << path.err;
  EXPECT_EQ(headerOf(tmp.Path("out2/a.webp")).Width, 24);

  Exit missing = runBulk({"-src=src", "-dst=out3", "-preset=nope", "-yes"}, tmp.Root());
  EXPECT_EQ(missing.code, 1);
  EXPECT_TRUE(missing.err.starts_with("Error: ")) << missing.err;
  // A missing preset is refused before the target folder is made.
  EXPECT_FALSE(fs::exists(tmp.Path("out3")));
}

TEST(BulkTest, CollisionsAreListedAndResolvedBySuffix) {
  TempDir tmp;
  // Both inputs map to a.webp.
  WriteFile(tmp.Path("src/a.png"), inputs().png);
  WriteFile(tmp.Path("src/a.jpg"), inputs().jpeg);
  std::vector<std::string> base = {"-src=src", "-dst=out", "-format=webp", "-mode=lossy",
                                   "-metadata=strip", "-fit=none", "-quality=60", "-yes"};
  const std::string list =
      "These inputs would write the same output file:\n  a.webp ← a.jpg, a.png\n";

  Exit ask = runBulk(base, tmp.Root());
  EXPECT_EQ(ask.code, 1);
  // The list of clashing names goes to standard output, the error to standard error.
  EXPECT_EQ(ask.out, list);
  EXPECT_EQ(ask.err, "Error: missing --on-collision (running non-interactively)\n");

  Exit fail = runBulk(with(base, {"-on-collision=fail"}), tmp.Root());
  EXPECT_EQ(fail.code, 1);
  EXPECT_EQ(fail.out, list);
  EXPECT_EQ(fail.err,
            "Error: output name collisions; rerun with --on-collision=suffix or rename the "
            "files\n");

  Exit bad = runBulk(with(base, {"-on-collision=rename"}), tmp.Root());
  EXPECT_EQ(bad.err, "Error: --on-collision must be fail or suffix\n");
  // An invalid choice stops the run before any output folder exists.
  EXPECT_FALSE(fs::exists(tmp.Path("out")));

  Exit suffix = runBulk(with(base, {"-on-collision=suffix"}), tmp.Root());
  EXPECT_EQ(suffix.code, 0) << suffix.err;
  EXPECT_NE(suffix.out.find("Collisions:    1 renamed with the original extension\n"),
            std::string::npos);
  // With suffix, each clashing output carries its source extension in its name.
  EXPECT_EQ(filesBelow(tmp.Path("out")), (std::vector<std::string>{"a_jpg.webp", "a_png.webp"}));
}

TEST(BulkTest, ErrorsWithoutATerminal) {
  TempDir tmp;
  makeTree(tmp.Path("src"));
  fs::create_directories(tmp.Path("empty"));
  const std::vector<std::string> full = {"-format=webp", "-mode=lossy", "-metadata=strip",
                                         "-fit=none", "-quality=70"};
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Every case must exit with 1, print nothing on standard output and make no out folder; the
  // messages show that " nothing " is trimmed and "./src/" is taken for the source itself.
  const std::vector<Case> cases = {
      {{}, "Error: missing --src (running non-interactively)\n"},
      {{"-yes"}, "Error: missing --src (running non-interactively)\n"},
      {{"-src=src", "-yes"}, "Error: missing --dst (running non-interactively)\n"},
      {{"-src=src/notes.txt", "-dst=out"}, "Error: src/notes.txt is not a directory\n"},
      {{"-src= nothing ", "-dst=out"},
       "Error: cannot open nothing: stat nothing: no such file or directory\n"},
      {{"-src=src", "-dst=./src/"}, "Error: target must be different from the source\n"},
      {with({"-src=empty", "-dst=out", "-yes"}, full),
       "Error: no PNG, JPEG or WebP files found in empty\n"},
      {{"-src=src", "-dst=out", "-yes"}, "Error: missing --format (running non-interactively)\n"},
      {{"-src=src", "-dst=out", "-yes", "-format=jpeg", "-metadata=all", "-fit=fit"},
       "Error: missing --width (running non-interactively)\n"},
      {with({"-src=src", "-dst=out", "-yes"}, {"-format=webp", "-mode=lossy", "-metadata=strip",
                                               "-fit=none"}),
       "Error: missing --quality (running non-interactively)\n"},
      {with({"-src=src", "-dst=out", "-yes", "-quality=jpeg=82,"}, {"-format=webp", "-mode=lossy",
                                                                    "-metadata=strip", "-fit=none"}),
       "Error: --quality: cannot parse \"\"; use a number or format=number pairs\n"},
      {with({"-src=src", "-dst=out", "-yes", "-effort=9"}, {"-format=webp", "-mode=lossless",
                                                           "-metadata=strip", "-fit=none"}),
       "Error: webp.effort must be between 0 and 6 (got 9)\n"},
      {with({"-src=src", "-dst=out", "-yes", "-existing=maybe"}, full),
       "Error: --existing must be overwrite or skip\n"},
      // Every output would be 60000 × 60000: refused before the run.
      {with({"-src=src", "-dst=out", "-yes", "-fit=exact", "-width=60000", "-height=60000",
             "-upscale"},
            {"-format=webp", "-mode=lossy", "-metadata=strip", "-quality=70"}),
       "Error: output too large for WebP: 60000 × 60000 pixels (the limit is 16383 × 16383 and 100000000 pixels in lossy mode)\n"},
      {with({"-src=src", "-dst=out", "-yes", "-fit=exact", "-width=30000", "-height=30000",
             "-upscale"},
            {"-format=png", "-mode=lossless", "-metadata=strip", "-effort=1"}),
       "Error: output too large: 30000 × 30000 pixels (the limit is 268 megapixels)\n"},
      {with({"-src=src", "-dst=out", "-yes", "-fit=fill", "-width=9000", "-height=9000",
             "-upscale"},
            {"-format=avif", "-mode=lossy", "-metadata=strip", "-quality=70"}),
       "Error: output too large for AVIF: 9000 × 9000 pixels (the limit is 16384 × 8704 and "
       "35651584 pixels)\n"},
      {{"-src=src", "-dst=out", "-yes", "-format=wbp", "-mode=lossy", "-metadata=strip",
        "-fit=none", "-quality=70"},
       "Error: format must be one of keep, jpeg, png, webp, avif, jxl (got \"wbp\")\n"},
      {{"-src=src", "-dst=out", "-yes", "-format=png", "-mode=lossy", "-metadata=none",
        "-fit=fit", "-width=0", "-height=0", "-quality=300", "-target-score=5"},
       ""},  // several rules at once; checked below
  };
  for (const auto& c : cases) {
    // All cases share one temporary folder, which is safe only because none of them may create
    // out.
    Exit r = runBulk(c.args, tmp.Root());
    std::string shown = fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(r.code, 1) << shown;
    EXPECT_EQ(r.out, "") << shown;
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err) << shown;
    } else {
      // Every failed rule on a line of its own, the prefix on the first only.
      EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
      // At least three lines, so at least three rules are reported.
      EXPECT_GE(std::count(r.err.begin(), r.err.end(), '\n'), 3) << r.err;
      // Searching from index 1 skips the prefix at the start and finds any repeat.
      EXPECT_EQ(r.err.find("Error: ", 1), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(tmp.Path("out"))) << shown;
  }

  // Everything given but --yes: the summary, then a refusal.
  Exit noYes = runBulk(with({"-src=src", "-dst=out"}, full), tmp.Root());
  EXPECT_EQ(noYes.code, 1);
  EXPECT_TRUE(noYes.out.starts_with("\nSummary\n")) << noYes.out;
  EXPECT_EQ(noYes.err, "Error: refusing to start without confirmation; pass --yes\n");
  EXPECT_FALSE(fs::exists(tmp.Path("out")));
}

// Files beyond a limit fail on their own rows; the others are written.
TEST(BulkTest, FilesBeyondTheLimitsFailOnTheirOwnRows) {
  TempDir tmp;
  WriteFile(tmp.Path("src/a.png"), inputs().png);
  // 8000 × 8 fitted into 20000 × 100 becomes 20000 × 20, too wide for WebP.
  WriteFile(tmp.Path("src/wide.png"),
            vips::test::Must(vips::test::RGB(8000, 8).SavePNG(1, false, 100, 256, 0, vips::KeepNone)));
  // A small PNG whose header declares 40000 × 40000, 1.6 billion pixels, above the 268-megapixel
  // limit.
  WriteFile(tmp.Path("src/bomb.png"), vips::test::WithDeclaredSize(inputs().png, 40000, 40000));
  Exit r = runBulk({"-src=src", "-dst=out", "-format=webp", "-mode=lossy", "-metadata=strip",
                    "-fit=fit", "-width=20000", "-height=100", "-upscale", "-quality=70", "-yes"},
                   tmp.Root());
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_EQ(filesBelow(tmp.Path("out")), (std::vector<std::string>{"a.webp"}));
  EXPECT_NE(r.out.find("FAILED: image too large: 40000 × 40000 pixels (the limit is 268 megapixels)"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("FAILED: output too large for WebP: 20000 × 20 pixels (the limit is 16383 × "
                       "16383 and 100000000 pixels in lossy mode)"),
            std::string::npos)
      << r.out;
}

// A file of another kind fails on its own row, whatever its name, and never
// reaches a codec: this AVIF's header makes libheif abort the process.
TEST(BulkTest, FilesOfAnotherKindFailOnTheirOwnRows) {
  TempDir tmp;
  WriteFile(tmp.Path("src/a.png"), inputs().png);
  // AVIF bytes under a .jpg name, so the kind must come from the contents, not the name.
  WriteFile(tmp.Path("src/p.jpg"), vips::test::AbortingAVIF());
  WriteFile(tmp.Path("src/z.webp"), inputs().webp);
  Exit r = runBulk({"-src=src", "-dst=out", "-format=jpeg", "-mode=lossy", "-metadata=strip", "-fit=none",
                    "-quality=70", "-workers=2", "-yes"},
                   tmp.Root());
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_EQ(filesBelow(tmp.Path("out")), (std::vector<std::string>{"a.jpg", "z.jpg"}));
  EXPECT_NE(r.out.find("FAILED: unsupported input format (VipsForeignLoadHeifBuffer); supported: PNG, JPEG, WebP"),
            std::string::npos)
      << r.out << r.err;
}

// A decode that succeeds with a warning leaves it in libvips' error text;
// the next file's failure says only its own reason.
TEST(BulkTest, AFailureAfterAWarningSaysOnlyItsOwnReason) {
  TempDir tmp;
  vips::test::StartVips();
  const auto warning = vips::test::WarningJPEG();
  const auto shortPNG = vips::test::ShortPNG();
  auto cutJPEG = inputs().jpeg;
  // Half of a valid JPEG, cut off in the middle.
  cutJPEG.resize(cutJPEG.size() / 2);
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
  } const failing[] = {{"2-short.png", shortPNG}, {"4-cut.jpg", cutJPEG}};
  WriteFile(tmp.Path("src/1-warn.jpg"), warning);
  WriteFile(tmp.Path("src/3-warn.jpg"), warning);
  for (const Case& c : failing) WriteFile(tmp.Path(std::string("src/") + c.name), c.file);
  Exit r = runBulk({"-src=src", "-dst=out", "-format=webp", "-mode=lossy", "-metadata=strip", "-fit=none",
                    "-quality=75", "-workers=1", "-yes", "-no-color"},
                   tmp.Root());
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_EQ(filesBelow(tmp.Path("out")), (std::vector<std::string>{"1-warn.webp", "3-warn.webp"}));
  for (const Case& c : failing) {
    SCOPED_TRACE(c.name);
    // The message the file gives when loaded on its own is what its row must end with.
    const std::string alone = vips::LoadInput(c.file).error().Message();
    const auto row = r.out.find(c.name);
    ASSERT_NE(row, std::string::npos) << r.out;
    // The row runs from the file name to the end of its line.
    const std::string line = r.out.substr(row, r.out.find('\n', row) - row);
    EXPECT_TRUE(line.ends_with("FAILED: " + alone)) << line;
  }
}

TEST(BulkTest, FlagErrorsAndHelpExitTwo) {
  TempDir tmp;
  // Help, an unknown flag, a bad number and a flag without its value all exit with 2, print
  // nothing on standard output and show the usage on standard error.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--help"}, {"-nope"}, {"-width=x"}, {"-src"}}) {
    Exit r = runBulk(args, tmp.Root());
    EXPECT_EQ(r.code, 2) << args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Usage of bulk:\n  -dst string\n"), std::string::npos) << r.err;
  }
}

// --- the interrupt during a batch ---

TEST(BulkTest, StopSignalsDuringTheBatchKeepFinishedOutputs) {
  // Ctrl+C, timeout's terminate and a closed terminal's hang-up all stop
  // the batch the same way.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    TempDir tmp;
    // Enough inputs that the batch is still running when the signal lands.
    vips::test::StartVips();
    vips::Image img = vips::test::Noise(128, 128);
    auto png = vips::test::Must(img.SavePNG(1, false, 100, 256, 0, vips::KeepNone));
    // 200 noise PNGs spread over four folders, compressed to AVIF at effort 6 with two workers,
    // keep the batch busy long enough for the signal.
    for (int i = 0; i < 200; ++i) {
      WriteFile(tmp.Path(fmt::format("src/d{}/img{:03}.png", i % 4, i)), png);
    }

    BulkProcess p({"-src=src", "-dst=out", "-format=avif", "-mode=lossy", "-metadata=strip",
                   "-fit=none", "-quality=50", "-effort=avif=6", "-workers=2", "-yes"},
                  tmp.Root());
    // Compressing on standard error marks the start of the batch.
    ASSERT_TRUE(p.ReadErrUntilText("Compressing"));
    // Let the first outputs land.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!anyOutput(tmp.Path("out")) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    p.Signal(sig);
    // A second signal while the running files wind down is ignored.
    std::this_thread::sleep_for(1ms);
    p.Signal(sig);
    Exit r = p.Wait();
    // The process ends by its own exit with code 1, not by the signal, after reporting the
    // cancelled files and leaving no temporaries.
    EXPECT_FALSE(r.signaled);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.out.find("context canceled"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Total ("), std::string::npos);
    auto written = filesBelow(tmp.Path("out"));
    EXPECT_GE(written.size(), 1u);
    EXPECT_LT(written.size(), 200u);
    EXPECT_FALSE(hasTemporaries(tmp.Path("out")));
    EXPECT_EQ(r.err.find("Error:"), std::string::npos) << r.err;
  }
}

// --- on a terminal ---

// zarn bulk on a pseudo-terminal, with home and configuration in home.
class Terminal : public Child {
 public:
  // Io::kTerminal puts the program on a pseudo-terminal, so it asks questions and draws in colour.
  Terminal(const std::vector<std::string>& args, const std::string& home)
      : Child([&]() -> int { execBulk(args, home); }, Io::kTerminal) {}

  // Waits until a question drawn after the last answer is on the screen,
  // then answers it.
  void Answer(std::string_view title, std::string_view keys) {
    // The last erase-to-end-of-screen must lie at or past mark_, so it was drawn after the last
    // keys, and the title must follow it.
    ASSERT_TRUE(ReadUntil([&](const std::string& s) {
      size_t at = s.rfind("\x1b[J");
      return at != std::string::npos && at >= mark_ && s.find(title, at) != std::string::npos;
    })) << "waiting for " << title << "\n" << Out();
    Keys(keys);
  }
  void Keys(std::string_view keys) {
    // Remembering the output length before typing makes the next Answer wait for a fresh drawing,
    // not match the question just answered.
    mark_ = Out().size();
    Type(keys);
  }

 private:
  // Length of the output when keys were last typed; 0 accepts the first drawing.
  size_t mark_ = 0;
};

// Keys as a terminal in raw mode sends them: arrow down, Enter as a carriage return, Backspace as
// DEL, and Ctrl+C as a byte rather than a signal.
constexpr std::string_view kDown = "\x1b[B";
constexpr std::string_view kEnter = "\r";
constexpr std::string_view kBackspace = "\x7f";
constexpr std::string_view kCtrlC = "\x03";

TEST(BulkTerminalTest, EveryQuestionFromFolderToReport) {
  TempDir tmp;
  makeTree(tmp.Path("src"));
  WriteFile(tmp.Path(".config/zarn/presets/web.json"), R"({"version": 1})");
  Terminal t({}, tmp.Root());
  ASSERT_TRUE(t.Started());

  // A folder that does not exist is refused and the question stays open.
  t.Answer("Source directory", "nowhere\r");
  ASSERT_TRUE(t.ReadUntilText("cannot open nowhere"));
  // Seven backspaces erase "nowhere" before the real path is typed.
  t.Keys(std::string(7, '\x7f') + "~/src\r");
  t.Answer("Target directory", "\r");
  ASSERT_TRUE(t.ReadUntilText("enter a directory"));
  t.Keys("out\r");
  // Empty keys only wait for the question, so the preset list can be checked before choosing.
  t.Answer("Settings", "");
  ASSERT_TRUE(t.ReadUntilText("Preset: web"));
  ASSERT_TRUE(t.ReadUntilText("Preset file at another path"));
  t.Keys(kEnter);  // step by step
  // Three downs select the fourth format, which the later quality question and outputs show is
  // WebP.
  t.Answer("Output format", std::string(kDown) + std::string(kDown) + std::string(kDown) + "\r");
  t.Answer("Compression mode", kEnter);
  t.Answer("Metadata", kEnter);
  t.Answer("Resize", std::string(kDown) + "\r");  // fit inside a box
  t.Answer("Target width (px)", std::string(kBackspace) + "abc\r");
  ASSERT_TRUE(t.ReadUntilText("enter a whole number"));
  // Three backspaces erase "abc".
  t.Keys(std::string(3, '\x7f') + "32\r");
  // Enter accepts the height as offered, which the comment gives as 0.
  t.Answer("Target height (px)", kEnter);  // 0: no limit
  t.Answer("Images smaller than the target", kEnter);
  t.Answer("How should quality be chosen?", kEnter);  // a fixed number
  t.Answer("WEBP quality (1", std::string(2, '\x7f') + "65\r");
  ASSERT_TRUE(t.ReadUntilText("Files found:   3 (1 JPEG, 1 PNG, 1 WEBP)"));
  // A single "y" confirms, without Enter.
  t.Answer("Process 3 files?", "y");
  ASSERT_TRUE(t.ReadUntilText("3 written"));
  Exit e = t.Wait();
  EXPECT_EQ(e.code, 0) << e.out;
  EXPECT_EQ(filesBelow(tmp.Path("out")),
            (std::vector<std::string>{"a.webp", "sub/b.webp", "sub/deeper/c.webp"}));
  EXPECT_EQ(headerOf(tmp.Path("out/a.webp")).Width, 32);
  // Colour is on with a terminal on standard output.
  EXPECT_NE(t.Out().find("\x1b[1mSummary\x1b[0m"), std::string::npos);
}

TEST(BulkTerminalTest, NoAtTheConfirmationWritesNothing) {
  TempDir tmp;
  makeTree(tmp.Path("src"));
  Terminal t({"-src=src", "-dst=out", "-format=png", "-mode=lossless", "-metadata=all",
              "-fit=none", "-effort=1"},
             tmp.Root());
  t.Answer("Process 3 files?", "n");
  ASSERT_TRUE(t.ReadUntilText("Cancelled."));
  // A refusal ends with 130, writes nothing and puts the terminal back in cooked mode.
  EXPECT_EQ(t.Wait().code, 130);
  EXPECT_FALSE(fs::exists(tmp.Path("out")));
  EXPECT_TRUE(t.CookedMode());
}

TEST(BulkTerminalTest, CtrlCAtAQuestionEndsWith130AndRestoresTheTerminal) {
  TempDir tmp;
  makeTree(tmp.Path("src"));
  Terminal t({"-src=src", "-dst=out", "-format=avif", "-metadata=strip", "-fit=none"}, tmp.Root());
  // Ctrl+C arrives as a byte at a question, yet the program still ends with 130 and restores the
  // terminal.
  t.Answer("Compression mode", kCtrlC);
  ASSERT_TRUE(t.ReadUntilText("Cancelled."));
  EXPECT_EQ(t.Wait().code, 130);
  EXPECT_TRUE(t.CookedMode());
  EXPECT_FALSE(fs::exists(tmp.Path("out")));
}

TEST(BulkTerminalTest, AnInterruptBeforeTheBatchEndsTheProcessAtOnce) {
  TempDir tmp;
  makeTree(tmp.Path("src"));
  Terminal t({"-src=src", "-dst=out", "-format=jpeg", "-metadata=strip", "-fit=none",
              "-quality=70", "-no-color"},
             tmp.Root());
  // Empty keys only wait for the confirmation to be drawn, so the signal lands while it is still
  // asked.
  t.Answer("Process 3 files?", "");
  // A real SIGINT before the batch ends the process by the signal itself, and the terminal must
  // still be back in cooked mode.
  kill(t.Pid(), SIGINT);
  Exit e = t.Wait();
  EXPECT_TRUE(e.signaled && e.signal == SIGINT) << e.out;
  EXPECT_TRUE(t.CookedMode());
  EXPECT_FALSE(fs::exists(tmp.Path("out")));
  // No colour with the flag, even on a terminal.
  EXPECT_NE(t.Out().find("\nSummary\r\n"), std::string::npos) << t.Out();
}

TEST(BulkTerminalTest, LosslessEffortAndExistingQuestions) {
  TempDir tmp;
  makeTree(tmp.Path("src"));
  // An output that exists before the run, with the bytes of the PNG input.
  WriteFile(tmp.Path("out/a.png"), inputs().png);
  Terminal t({"-src=src", "-dst=out", "-format=png", "-mode=lossless", "-metadata=strip",
              "-fit=none"},
             tmp.Root());
  t.Answer("PNG lossless effort (0–9)", std::string(kBackspace) + "1\r");
  // One down selects skip.
  t.Answer("1 output file(s) already exist in the target", std::string(kDown) + "\r");  // skip
  ASSERT_TRUE(t.ReadUntilText("Existing:      1 output(s) already exist → skip"));
  t.Answer("Process 3 files?", kEnter);
  ASSERT_TRUE(t.ReadUntilText("1 skipped"));
  EXPECT_EQ(t.Wait().code, 0) << t.Out();
  // Skipping left the earlier file's bytes untouched, while the other two outputs were written.
  EXPECT_EQ(readFile(tmp.Path("out/a.png")), inputs().png);
  EXPECT_EQ(filesBelow(tmp.Path("out")),
            (std::vector<std::string>{"a.png", "sub/b.png", "sub/deeper/c.png"}));
}

}  // namespace
