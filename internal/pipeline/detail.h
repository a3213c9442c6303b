// Pieces of the pipeline that its tests reach directly.
#ifndef ZARN_PIPELINE_DETAIL_H_
#define ZARN_PIPELINE_DETAIL_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "metric/metric.h"
#include "pipeline/pipeline.h"
#include "settings/settings.h"
#include "vips/binding.h"

namespace pipeline::detail {

// Round half away from zero, then at least 1; huge values saturate.
int64_t roundPlan(double v);

// The input format of a libvips loader class, from the input table; any
// other loader fails with the unsupported-format error (kind kUnsupported).
base::Result<std::string> formatOf(std::string_view loader);

struct Reduction {
  int64_t Shrink = 1;
  double Scale = 1;
};
Reduction decodeReduction(std::string_view loader, int64_t w, int64_t h, const Plan& plan);

// Bytes that the encoder of format needs under s for an output of this many
// pixels, beyond the image copies that EstimateMemory's formula counts; 0
// for an unknown format.
double encoderMemory(const settings::Settings& s, std::string_view format, double pixels);

// The encoder call for one output format, at the quality given or else at
// the format's own quality in s. A stop ends the encoder's work.
base::Result<std::vector<uint8_t>> encode(const vips::Image& img, std::string_view format,
                                          const settings::Settings& s,
                                          std::optional<int64_t> quality = std::nullopt,
                                          std::stop_token stop = {});

// The samples of img: where they lie for an image held in memory, else
// rendered into `rendered`. Valid while both img and `rendered` are.
base::Result<std::span<const uint8_t>> samplesOf(const vips::Image& img, std::vector<uint8_t>& rendered);

// An image in the metric's input form; grey is expanded to colour first. A
// stop is looked at while fresh buffers are made, which for a large image
// takes most of the time.
base::Result<metric::Image> toMetric(const vips::Image& img, const std::stop_token& stop = {});

// toMetric into out, reusing its buffers when they have the size needed.
// After a stop out holds no image, but its buffers may be reused.
base::Status toMetricInto(const vips::Image& img, metric::Image& out, const std::stop_token& stop = {});

// What a search keeps from one probe to the next: the prepared reference
// and the buffer that every probe's output is converted into.
struct Scorer {
  explicit Scorer(metric::Image ref) : Ref(std::move(ref)) {}
  metric::Reference Ref;
  metric::Image Probe;
};

// One evaluated quality of a target search.
struct Try {
  double Score = 0;
  std::vector<uint8_t> Bytes;
  vips::Image Decoded;
};

struct SearchResult {
  int64_t Quality = 0;
  double Score = 0;
  bool Met = false;
  int64_t Attempts = 0;
  std::vector<uint8_t> Bytes;
  vips::Image Decoded;
};

using Evaluate = std::function<base::Result<Try>(int64_t quality)>;

// Where the time of evaluated qualities went (the benchmark reads it): wall
// time, and the CPU time of the whole process (all its threads) in seconds.
struct StageTimes {
  std::chrono::steady_clock::duration Encode{}, Decode{}, Convert{}, Score{};
  double EncodeCPU = 0, DecodeCPU = 0, ConvertCPU = 0, ScoreCPU = 0;
};

// One quality of a search: encode with the format's quality field set to
// quality, decode, convert and score against the prepared reference. Adds
// the time of each stage to times when given. A stop ends the encode and
// the decode, and is checked between the stages.
base::Result<Try> evaluateQuality(const std::stop_token& stop, const vips::Image& img,
                                  std::string_view format,
                                  const settings::Settings& s, Scorer& scorer, int64_t quality,
                                  StageTimes* times = nullptr);

// The top quality first, then a binary search for the lowest quality whose
// score reaches the target; each quality is evaluated once. At most the best
// passing try and the one being made hold an output at a time; only the
// chosen try's decoded image survives the call.
base::Result<SearchResult> searchQualities(const std::stop_token& stop, const settings::Target& t,
                                           const Evaluate& evaluate);

}  // namespace pipeline::detail

#endif  // ZARN_PIPELINE_DETAIL_H_
