// The run's compression and memory estimate, done by the image pipeline.
#include <utility>

#include "bulk/hooks.h"
#include "pipeline/pipeline.h"

namespace bulk::detail {

Hooks PipelineHooks() {
  // IgnoresCase and StartThread stay empty, which hooks.h takes to mean the probe of fold.h and
  // plain std::thread.
  Hooks h;
  h.Process = [](std::stop_token stop, std::span<const uint8_t> input, const settings::Settings& s,
                 bool score) -> base::Result<Compressed> {
    pipeline::Options opt;
    opt.KeepImages = false;
    opt.Score = score;
    ZARN_TRY(auto r, pipeline::Process(std::move(stop), input, s, opt));
    // Only the encoded bytes are moved; the pipeline's other result fields are copied over one by
    // one.
    Compressed c;
    c.InputFormat = r.InputFormat;
    c.Encoded = std::move(r.Encoded);
    c.W = r.W;
    c.H = r.H;
    c.Verified = r.Verified;
    c.Quality = r.Quality;
    c.Score = r.Score;
    c.TargetMet = r.TargetMet;
    return c;
  };
  h.EstimateMemory = [](std::span<const uint8_t> input, const settings::Settings& s) -> int64_t {
    return pipeline::EstimateMemory(input, s);
  };
  return h;
}

}  // namespace bulk::detail
