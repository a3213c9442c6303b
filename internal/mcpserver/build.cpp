// Settings from the flat arguments of the compress tools.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "mcpserver/paths.h"
#include "mcpserver/tools.h"

namespace mcpserver {
namespace {

// A preset argument is taken as a file path when it ends in .json or contains either kind of
// slash. Any other value is looked up as a preset name.
bool isPresetPath(std::string_view p) {
  return p.ends_with(".json") || p.find('/') != std::string_view::npos ||
         p.find('\\') != std::string_view::npos;
}

}  // namespace

base::Result<std::string> tools::allowedPath(std::string_view p) const { return allowed(roots_, p); }

base::Result<settings::Settings> tools::buildSettings(const SettingsInput& in,
                                                      const formatsFunc& formats) const {
  settings::Settings s = settings::Base();
  const bool preset = !in.Preset.empty();
  if (preset) {
    // A preset path must lie within the allowed roots. A bare name is resolved by
    // settings::PresetPath, and its error passes through unchanged.
    ZARN_TRY(const std::string path,
             isPresetPath(in.Preset) ? allowedPath(in.Preset) : settings::PresetPath(in.Preset));
    ZARN_TRY(s, settings::Load(path));
  } else {
    // Every missing argument is gathered so that one error names them all. For example, an empty
    // input gives "format, mode, metadata".
    std::vector<std::string_view> missing;
    if (in.Format.empty()) missing.push_back("format");
    if (in.Mode.empty()) missing.push_back("mode");
    if (in.Metadata.empty()) missing.push_back("metadata");
    if (in.Mode == settings::kLossy && !in.Quality && !in.TargetScore) missing.push_back("quality or target_score");
    if (!missing.empty()) {
      return base::Failf("without a preset these are required: {}", fmt::join(missing, ", "));
    }
  }

  if (!in.Format.empty()) s.Format = in.Format;
  if (!in.Mode.empty()) s.Mode = in.Mode;
  if (!in.Metadata.empty()) s.Metadata = in.Metadata;
  if (!in.Fit.empty()) {
    s.Resize = {.Fit = in.Fit, .Width = in.Width, .Height = in.Height, .Upscale = in.Upscale};
  } else if (!preset) {
    s.Resize = {.Fit = settings::kNone, .Width = 0, .Height = 0, .Upscale = false};
  }
  if (in.TargetScore) {
    // A target_score of 0 or less turns target mode off, though the score is still stored.
    s.Target.Enabled = *in.TargetScore > 0;
    s.Target.Score = *in.TargetScore;
  }
  if (in.MinQuality) s.Target.MinQuality = *in.MinQuality;
  if (in.MaxQuality) s.Target.MaxQuality = *in.MaxQuality;

  // Only the format and the inputs decide these, and neither changes below.
  const std::vector<std::string> outputs = formats(s);
  for (const std::string& f : outputs) {
    if (in.Quality) {
      // Quality and effort go only into the fields of the formats actually produced; a null field
      // means the format has no such setting. A PNG produced in lossy mode also gets palette mode.
      if (int64_t* q = s.QualityField(f)) *q = *in.Quality;
      if (f == settings::kPng && s.Mode == settings::kLossy) s.PNG.Palette = true;
    }
    if (in.Effort) {
      if (int64_t* e = s.EffortField(f)) *e = *in.Effort;
    }
  }

  // Validation runs before the encoder checks, so invalid values are reported first.
  ZARN_RETURN_IF_ERROR(s.Validate());

  for (const std::string& f : outputs) {
    if (!cfg_.Status.IsAvailable(f)) {
      auto it = cfg_.Status.Problems.find(f);
      return base::Failf("{} output is not available in this libvips build: {}", f,
                         it != cfg_.Status.Problems.end() ? it->second : "");
    }
    if (s.Mode == settings::kLossless && settings::SupportsLossless(f)) {
      if (auto it = cfg_.Status.Lossless.find(f); it != cfg_.Status.Lossless.end()) {
        return base::Failf("lossless {}: {}", f, it->second);
      }
    }
  }
  return s;
}

}  // namespace mcpserver
