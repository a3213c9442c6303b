// Running a batch: a pool of workers under a memory budget, atomic output
// writes, progress, and the report of every file.
#ifndef ZARN_BULK_RUN_H_
#define ZARN_BULK_RUN_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/gofmt.h"
#include "bulk/policy.h"
#include "bulk/scan.h"
#include "pipeline/pipeline.h"
#include "settings/settings.h"

namespace bulk {

// The outcome of one job: failed (Err set), skipped (Skipped not empty) or
// written (neither).
struct FileResult {
  std::string Rel;
  std::string Out;  // the job's Dst, also when nothing was written
  int64_t InSize = 0;
  int64_t OutSize = 0;
  int64_t W = 0;
  int64_t H = 0;
  std::chrono::nanoseconds Duration{0};
  bool Verified = false;
  int64_t Quality = 0;
  std::optional<double> Score;
  std::optional<bool> TargetMet;
  std::string Skipped;
  std::optional<base::Error> Err;
};

// The counts and sums over the files of a report.
struct Totals {
  int64_t Written = 0;
  int64_t Skipped = 0;
  int64_t Failed = 0;
  int64_t VerifyFailed = 0;  // of Failed: the lossless verification failed
  int64_t InBytes = 0;       // over written files
  int64_t OutBytes = 0;      // over written files
  int64_t Scored = 0;        // written files with a score
  double ScoreSum = 0;       // over Scored
  int64_t Missed = 0;        // of Scored: the target score was not reached
};

struct Report {
  std::vector<FileResult> Files;  // job order
  std::chrono::nanoseconds Elapsed{0};
  std::string Mode;  // "lossy" or "lossless"

  Totals Sum() const;

  // Writes the result table; returns the number of failed files.
  int64_t Print(std::ostream& out, bool colour) const;
};

// What a run needs from a progress bar. Advance is called from every worker
// at once, so a bar locks for itself.
class ProgressBar {
 public:
  virtual ~ProgressBar() = default;
  virtual void Start(int64_t total) = 0;
  virtual void Advance() = 0;
  virtual void Finish() = 0;  // clears the bar
};

// Makes the bar drawn on a run's progress output.
using ProgressBarMaker = std::function<std::unique_ptr<ProgressBar>(std::ostream& out)>;

// The compression of one file: the pipeline's with KeepImages off and the
// given Score option.
using CompressFunc = std::function<base::Result<pipeline::Result>(
    std::stop_token, std::span<const uint8_t> input, const settings::Settings&, bool score)>;
// The bytes compressing one file needs; score says whether it is scored.
using EstimateFunc = std::function<int64_t(std::stop_token, std::span<const uint8_t> input,
                                           const settings::Settings&, bool score)>;
// Starts a worker; may throw std::system_error like std::thread.
using StartThreadFunc = std::function<std::thread(std::function<void()>)>;

// pipeline::Process with KeepImages off.
base::Result<pipeline::Result> PipelineCompress(std::stop_token stop,
                                                std::span<const uint8_t> input,
                                                const settings::Settings& s, bool score);
// pipeline::EstimateMemory with the given Score option.
int64_t PipelineEstimate(std::stop_token stop, std::span<const uint8_t> input,
                         const settings::Settings& s, bool score);

struct Options {
  ExistingPolicy Existing = ExistingPolicy::kUnset;  // kSkip skips jobs whose output existed
  int64_t Workers = 0;   // below 1 counts as 1
  int64_t MaxMemory = 0; // bytes; 0 or less means DefaultMaxMemory()
  std::ostream* Progress = nullptr;  // none discards the bar
  bool Score = false;
  // Called after every file a worker finished, concurrently, outside every
  // lock of the run.
  std::function<void(int64_t done, int64_t total, const FileResult&)> OnFile;
  // The bar drawn on Progress; none draws nothing.
  ProgressBarMaker Bar;

  // The engine, called from the workers concurrently: the image pipeline
  // unless the caller hands in its own (tests do). StartThread none means
  // std::thread.
  CompressFunc Compress = PipelineCompress;
  EstimateFunc EstimateMemory = PipelineEstimate;
  StartThreadFunc StartThread;
  // Whether the file system of the target folder dir ignores letter case;
  // none means the probe of detail::IgnoresCase (fold.h).
  std::function<bool(const std::string& dir)> IgnoresCase;
  // Asked right before each output is written; its error fails the file
  // ("cannot write output: ...") and nothing is written.
  std::function<base::Status(const std::string& dst)> BeforeWrite;
  // Asked as each input is opened, with its path and the real path of the
  // folder it is read from; its error fails the file ("cannot read: ...")
  // and nothing is read. A link as the input itself is always refused.
  std::function<base::Status(const std::string& src, const std::string& dir)> CheckInputFolder;
};

// Compresses every job of sc; never fails as a whole.
Report Run(std::stop_token stop, const Scan& sc, const settings::Settings& s, const Options& opt);

// Copies what one compression produced into r: output size, dimensions,
// verification, quality and score.
void RecordOutcome(FileResult& r, const pipeline::Result& res);

// A quarter of physical memory, at least 1 GiB.
int64_t DefaultMaxMemory();

// Writes data to path atomically: missing folders 0755, a ".zarn-"
// temporary in the same folder, mode 0644, one rename. Errors name path or
// one of its folders, never the temporary file.
base::Status WriteFile(const std::string& path, std::span<const uint8_t> data);

// WriteFile that never replaces a file at path, not even one that appears
// while it writes: false when something was there, and nothing is changed.
base::Result<bool> WriteNewFile(const std::string& path, std::span<const uint8_t> data);

// "%d B" below 1024, else "%.1f %ciB".
inline std::string HumanBytes(int64_t n) { return base::HumanBytes(n); }

}  // namespace bulk

#endif  // ZARN_BULK_RUN_H_
