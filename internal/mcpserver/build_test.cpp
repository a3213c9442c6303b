/*
 * Tests buildSettings against a fake encoder status in which jpeg, png, webp and jxl are
 * available, avif is not, and lossless webp has a problem. A fixed formatsFunc stands in for a
 * folder scan, and a temporary tree supplies the allowed folder and, through XDG_CONFIG_HOME, the
 * preset folder. The cases cover required arguments, lookup of presets by name and by path, how
 * quality and effort reach the output formats, and the encoder refusals.
 */
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/scoped_env_testing.h"
#include "bulk/testutil.h"
#include "mcpserver/tools.h"

namespace mcpserver {
namespace {

using bulk::testing::TempTree;

deps::Status testStatus() {
  deps::Status st;
  st.Version = "8.16.1";
  for (const char* f : {"jpeg", "png", "webp", "jxl"}) st.Available[f] = true;
  st.Problems["avif"] = "no AV1 encoder";
  st.Lossless["webp"] = "exact option missing";
  return st;
}

// Each listed input format goes through OutputFormat of the settings under test. For example,
// format "jpeg" turns the input "png" into jpeg output, while "keep" leaves {"jpeg","png"} as
// both.
formatsFunc fixed(std::vector<std::string> formats) {
  return [formats](const settings::Settings& s) {
    std::vector<std::string> out;
    for (const auto& f : formats) out.push_back(s.OutputFormat(f));
    return out;
  };
}

class BuildSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t_ = std::make_unique<tools>(Config{.AllowedDirs = {}, .Version = "1.1.0", .Status = testStatus()},
                                 std::vector<std::string>{tree_.Path("allowed")});
  }

  // Success is returned as "<ok>", so successful and failing cases share one expected-string
  // column.
  std::string errorOf(const SettingsInput& in, std::vector<std::string> inputs = {"png"}) {
    auto s = t_->buildSettings(in, fixed(std::move(inputs)));
    return s ? "<ok>" : s.error().Message();
  }

  TempTree tree_;
  // Points the config home into the temp tree, so presets saved and looked up by name stay inside
  // it.
  base::testing::ScopedEnv config_{"XDG_CONFIG_HOME", tree_.Path("config").c_str()};
  std::unique_ptr<tools> t_;
};

// The output formats may cost a walk of the source folder: they are asked
// for once, whatever the settings set.
TEST_F(BuildSettingsTest, AsksForTheOutputFormatsOnce) {
  const SettingsInput inputs[] = {
      {.Format = "webp", .Mode = "lossy", .Metadata = "strip", .Quality = 80, .Effort = 2},
      {.Format = "keep", .Mode = "lossless", .Metadata = "strip", .Effort = 3},
  };
  for (const SettingsInput& in : inputs) {
    int asked = 0;
    const formatsFunc png = fixed({"png"});
    // The counter wraps the fixed function, so every call buildSettings makes to formats is seen.
    auto s = t_->buildSettings(in, [&](const settings::Settings& under) {
      ++asked;
      return png(under);
    });
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(asked, 1) << in.Format;
  }
}

TEST_F(BuildSettingsTest, Messages) {
  settings::Settings bad = settings::Base();
  bad.Format = "webp";
  bad.Mode = "lossy";
  bad.Metadata = "strip";
  bad.WebP.Quality = 0;
  // The expected text for quality 0 comes from Validate itself. The case therefore checks that
  // buildSettings passes that error through, not its wording.
  const std::string invalid = bad.Validate().error().Message();

  struct Case {
    SettingsInput in;
    std::vector<std::string> inputs;
    std::string want;
  } cases[] = {
      {{}, {"png"}, "without a preset these are required: format, mode, metadata"},
      {{.Format = "webp", .Mode = "lossy", .Metadata = "strip"}, {"png"},
       "without a preset these are required: quality or target_score"},
      {{.Mode = "lossless"}, {"png"}, "without a preset these are required: format, metadata"},
      {{.Format = "webp", .Mode = "lossy", .Metadata = "strip", .Quality = 80}, {"png"}, "<ok>"},
      {{.Format = "webp", .Mode = "lossy", .Metadata = "strip", .TargetScore = 85}, {"png"}, "<ok>"},
      {{.Format = "webp", .Mode = "lossy", .Metadata = "strip", .Quality = 0}, {"png"}, invalid},
      {{.Format = "avif", .Mode = "lossy", .Metadata = "strip", .Quality = 50}, {"png"},
       "avif output is not available in this libvips build: no AV1 encoder"},
      {{.Format = "webp", .Mode = "lossless", .Metadata = "strip"}, {"png"}, "lossless webp: exact option missing"},
      {{.Format = "keep", .Mode = "lossless", .Metadata = "strip"}, {"jpeg", "png"}, "<ok>"},
      {{.Preset = "no/such.json"}, {"png"},
       "no/such.json is outside the allowed folders (" + tree_.Path("allowed") +
           "); start `zarn mcp` with --allow-dir to permit it"},
      {{.Preset = "bad*name"}, {"png"}, settings::PresetPath("bad*name").error().Message()},
  };
  // "no/such.json" is taken as a path because of its suffix and slash, so it fails the
  // allowed-folder check. "bad*name" is taken as a name and fails in PresetPath.
  for (const Case& c : cases) EXPECT_EQ(errorOf(c.in, c.inputs), c.want) << c.want;
}

TEST_F(BuildSettingsTest, QualityAndEffortReachOnlyTheFormatsProduced) {
  const settings::Settings base = settings::Base();
  auto s = t_->buildSettings({.Format = "keep", .Mode = "lossy", .Metadata = "strip", .Quality = 70, .Effort = 5},
                             fixed({"jpeg", "png"}));
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->JPEG.Quality, 70);
  EXPECT_EQ(s->PNG.Quality, 70);
  // Palette is on because PNG is produced in lossy mode with a quality given.
  EXPECT_TRUE(s->PNG.Palette);
  // Effort 5 lands in PNG's Compression field, which is what EffortField returns for png.
  EXPECT_EQ(s->PNG.Compression, 5);
  EXPECT_EQ(s->WebP, base.WebP);
  EXPECT_EQ(s->AVIF, base.AVIF);
  EXPECT_EQ(s->JXL, base.JXL);
  EXPECT_EQ(s->Resize, (settings::Resize{.Fit = "none", .Width = 0, .Height = 0, .Upscale = false}));

  // With format jpeg, the png input yields only jpeg output. Quality 60 therefore reaches JPEG
  // alone and effort 3 changes nothing, so the result equals the base with only the named fields
  // set.
  auto jpeg = t_->buildSettings({.Format = "jpeg", .Mode = "lossy", .Metadata = "strip", .Quality = 60, .Effort = 3},
                                fixed({"png"}));
  ASSERT_TRUE(jpeg);
  settings::Settings want = base;
  want.Format = "jpeg";
  want.Mode = "lossy";
  want.Metadata = "strip";
  want.JPEG.Quality = 60;
  want.Resize = {.Fit = "none", .Width = 0, .Height = 0, .Upscale = false};
  EXPECT_EQ(*jpeg, want);
}

TEST_F(BuildSettingsTest, PresetsByNameOrAllowedPath) {
  settings::Settings p = settings::Base();
  p.Format = "webp";
  p.Mode = "lossy";
  p.Metadata = "icc";
  p.Target = {.Enabled = true, .Score = 80, .MinQuality = 20, .MaxQuality = 90};
  p.Resize = {.Fit = "fit", .Width = 800, .Height = 600, .Upscale = false};
  ASSERT_TRUE(settings::Save("web", p));
  std::filesystem::create_directories(tree_.Path("allowed"));
  // The preset is saved by name into the config folder, then copied into the allowed folder so it
  // can also be loaded by path.
  std::filesystem::copy_file(tree_.Path("config/zarn/presets/web.json"), tree_.Path("allowed/mine.json"));

  // TargetScore 0 turns off the preset's target. Width without Fit is ignored.
  auto byName = t_->buildSettings({.Preset = "web", .TargetScore = 0, .Width = 10}, fixed({"png"}));
  ASSERT_TRUE(byName) << byName.error().Message();
  EXPECT_EQ(byName->Metadata, "icc");
  EXPECT_FALSE(byName->Target.Enabled);
  EXPECT_EQ(byName->Resize, p.Resize);  // no fit given: the preset's resize stays

  // A fit given with a preset replaces its whole resize, with Upscale back to false, while the
  // preset's target stays on.
  auto byPath = t_->buildSettings({.Preset = tree_.Path("allowed/mine.json"), .Fit = "fill", .Width = 10,
                                   .Height = 20}, fixed({"png"}));
  ASSERT_TRUE(byPath) << byPath.error().Message();
  EXPECT_TRUE(byPath->Target.Enabled);
  EXPECT_EQ(byPath->Resize, (settings::Resize{.Fit = "fill", .Width = 10, .Height = 20, .Upscale = false}));
}

}  // namespace
}  // namespace mcpserver
