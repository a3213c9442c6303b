// The run's outside dependencies behind one seam: the compression of one
// file, its memory estimate and the start of a worker thread. The program
// uses the image pipeline; tests put stand-ins in place with ScopedHooks.
#ifndef ZARN_BULK_HOOKS_H_
#define ZARN_BULK_HOOKS_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "settings/settings.h"

namespace bulk::detail {

// What the run keeps of one compression.
struct Compressed {
  std::string InputFormat;  // detected from the content
  std::vector<uint8_t> Encoded;
  int64_t W = 0;
  int64_t H = 0;
  bool Verified = false;
  int64_t Quality = 0;
  std::optional<double> Score;
  std::optional<bool> TargetMet;
};

struct Hooks {
  std::function<base::Result<Compressed>(std::stop_token, std::span<const uint8_t> input,
                                         const settings::Settings&, bool score)>
      Process;
  std::function<int64_t(std::span<const uint8_t> input, const settings::Settings&, bool score)>
      EstimateMemory;
  // Whether the file system of the target folder dir ignores letter case.
  // None means the probe of IgnoresCase (fold.h).
  std::function<bool(const std::string& dir)> IgnoresCase;
  // Starts a worker; may throw std::system_error like std::thread. None
  // means std::thread itself.
  std::function<std::thread(std::function<void()>)> StartThread;
};

// The hooks backed by the image pipeline (pipeline_hook.cpp).
Hooks PipelineHooks();

// The hooks a run starts with: the pipeline's unless a test replaced them.
Hooks CurrentHooks();

// Replaces the hooks for its lifetime.
class ScopedHooks {
 public:
  explicit ScopedHooks(Hooks hooks);
  ~ScopedHooks();
  ScopedHooks(const ScopedHooks&) = delete;
  ScopedHooks& operator=(const ScopedHooks&) = delete;

 private:
  std::optional<Hooks> saved_;
};

}  // namespace bulk::detail

#endif  // ZARN_BULK_HOOKS_H_
