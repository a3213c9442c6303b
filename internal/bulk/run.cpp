#include "bulk/run.h"

#include <algorithm>
#include <mutex>
#include <streambuf>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "bulk/budget.h"
#include "bulk/fold.h"
#include "bulk/read.h"

namespace bulk {
namespace {

using Clock = std::chrono::steady_clock;

class NullBar final : public ProgressBar {
 public:
  void Start(int64_t) override {}
  void Advance() override {}
  void Finish() override {}
};

// An output stream that drops everything.
class NullBuffer final : public std::streambuf {
 protected:
  int overflow(int c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// Jobs that share an output file, with the error each gets: no such output
// is written, whichever input would win. Names that differ only in letter
// case share a file only where the target's file system ignores case, which
// is asked once, and only when such names occur.
std::unordered_map<size_t, base::Error> sharedOutputs(const Scan& sc, const Options& opt) {
  bool foldCase = false;
  std::unordered_map<std::string, std::string> firstByFolded;
  for (const Job& job : sc.Jobs) {
    auto [it, added] = firstByFolded.emplace(detail::Lower(job.Dst), job.Dst);
    if (added || it->second == job.Dst) continue;
    const std::string dir = job.Dst.substr(0, job.Dst.find_last_of('/'));
    foldCase = opt.IgnoresCase ? opt.IgnoresCase(dir) : detail::IgnoresCase(dir);
    break;
  }
  std::unordered_map<std::string, std::vector<size_t>> byDst;
  for (size_t i = 0; i < sc.Jobs.size(); ++i) {
    byDst[foldCase ? detail::Lower(sc.Jobs[i].Dst) : sc.Jobs[i].Dst].push_back(i);
  }
  std::unordered_map<size_t, base::Error> out;
  for (const auto& [key, members] : byDst) {
    if (members.size() < 2) continue;
    std::string rels;
    for (size_t i : members) rels += (rels.empty() ? "" : ", ") + sc.Jobs[i].Rel;
    for (size_t i : members) {
      out.emplace(i, base::Error(fmt::format("output name collision: {} is planned for {}", sc.Jobs[i].Dst, rels)));
    }
  }
  return out;
}

struct Shared {
  const Scan& sc;
  const settings::Settings& s;
  const Options& opt;
  detail::Budget budget;
  std::unordered_map<size_t, base::Error> collided;
};

FileResult processOne(const std::stop_token& stop, Shared& sh, size_t index) {
  const Job& job = sh.sc.Jobs[index];
  FileResult r;
  r.Rel = job.Rel;
  r.Out = job.Dst;
  const auto start = Clock::now();
  auto finish = [&]() -> FileResult& {
    r.Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
    return r;
  };

  if (job.Exists && sh.opt.Existing == ExistingPolicy::kSkip) {
    r.Skipped = "output already exists";
    return finish();
  }
  if (auto it = sh.collided.find(index); it != sh.collided.end()) {
    r.Err = it->second;
    return finish();
  }
  auto data = ReadInput(job.Src, sh.opt.CheckInputFolder);
  if (!data) {
    r.Err = base::Error::Wrap("cannot read", std::move(data.error()));
    return finish();
  }
  r.InSize = static_cast<int64_t>(data->size());

  auto granted = sh.budget.Acquire(stop, sh.opt.EstimateMemory(stop, *data, sh.s, sh.opt.Score));
  if (!granted) {
    r.Err = std::move(granted.error());
    return finish();
  }
  // The share is held until the output is written, on every way out. The
  // file's buffers are gone by then. What the heaps kept of them serves the
  // next file without fresh pages (giving it back after every file cost a
  // third of the batch's CPU in page faults); it goes back to the system
  // before a file that waits for room is admitted in this one's place.
  struct Share {
    detail::Budget& budget;
    int64_t n;
    ~Share() { budget.Release(n); }
  } share{sh.budget, *granted};

  auto res = sh.opt.Compress(stop, *data, sh.s, sh.opt.Score);
  if (!res) {
    r.Err = std::move(res.error());
    return finish();
  }
  if (sh.s.Format == settings::kKeep && res->InputFormat != job.ExtFmt) {
    r.Err = base::Error(fmt::format(
        "extension says {} but the file is {}; rename it so \"keep original\" picks the right output type",
        job.ExtFmt, res->InputFormat));
    return finish();
  }
  if (sh.opt.BeforeWrite) {
    if (auto st = sh.opt.BeforeWrite(job.Dst); !st) {
      r.Err = base::Error::Wrap("cannot write output", std::move(st.error()));
      return finish();
    }
  }
  if (auto st = WriteFile(job.Dst, res->Encoded); !st) {
    r.Err = base::Error::Wrap("cannot write output", std::move(st.error()));
    return finish();
  }
  RecordOutcome(r, *res);
  return finish();
}

}  // namespace

void RecordOutcome(FileResult& r, const pipeline::Result& res) {
  r.OutSize = static_cast<int64_t>(res.Encoded.size());
  r.W = res.W;
  r.H = res.H;
  r.Verified = res.Verified;
  r.Quality = res.Quality;
  r.Score = res.Score;
  r.TargetMet = res.TargetMet;
}

base::Result<pipeline::Result> PipelineCompress(std::stop_token stop,
                                                std::span<const uint8_t> input,
                                                const settings::Settings& s, bool score) {
  return pipeline::Process(std::move(stop), input, s, {.KeepImages = false, .Score = score});
}

int64_t PipelineEstimate(std::stop_token stop, std::span<const uint8_t> input,
                         const settings::Settings& s, bool score) {
  return pipeline::EstimateMemory(input, s, {.KeepImages = false, .Score = score}, std::move(stop));
}

Report Run(std::stop_token stop, const Scan& sc, const settings::Settings& s, const Options& opt) {
  const auto start = Clock::now();
  const size_t total = sc.Jobs.size();
  int64_t workers = std::max<int64_t>(opt.Workers, 1);
  if (static_cast<uint64_t>(workers) > total) workers = static_cast<int64_t>(total);

  NullBuffer nullBuf;
  std::ostream nullOut(&nullBuf);
  std::ostream& progressOut = opt.Progress != nullptr ? *opt.Progress : nullOut;
  std::unique_ptr<ProgressBar> bar = opt.Bar ? opt.Bar(progressOut) : nullptr;
  if (!bar) bar = std::make_unique<NullBar>();

  Shared sh{sc, s, opt, detail::Budget(opt.MaxMemory > 0 ? opt.MaxMemory : DefaultMaxMemory()),
            sharedOutputs(sc, opt)};
  std::vector<FileResult> results(total);
  detail::HandOff queue;
  std::mutex doneMu;
  int64_t done = 0;

  auto work = [&] {
    while (auto index = queue.Receive(stop)) {
      try {
        results[*index] = processOne(stop, sh, *index);
      } catch (const std::exception& e) {
        // Out of memory while reading or compressing fails this file only.
        FileResult& r = results[*index];
        r = FileResult{};
        r.Rel = sc.Jobs[*index].Rel;
        r.Out = sc.Jobs[*index].Dst;
        r.Err = base::Error(e.what());
      }
      bar->Advance();
      if (opt.OnFile) {
        int64_t n;
        {
          std::lock_guard lock(doneMu);
          n = ++done;
        }
        opt.OnFile(n, static_cast<int64_t>(total), results[*index]);
      }
    }
  };

  bar->Start(static_cast<int64_t>(total));
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(workers));  // a started thread is never dropped unjoined
  std::optional<base::Error> startErr;
  for (int64_t i = 0; i < workers; ++i) {
    try {
      threads.push_back(opt.StartThread ? opt.StartThread(work) : std::thread(work));
    } catch (const std::system_error& e) {
      // Fewer workers only slow the run; with none, no job can start.
      startErr = base::Error(fmt::format("cannot start worker thread: {}", e.what()));
      break;
    }
  }

  for (size_t i = 0; i < total; ++i) {
    if (threads.empty()) {
      results[i].Rel = sc.Jobs[i].Rel;
      results[i].Err = startErr;
      continue;
    }
    if (stop.stop_requested() || !queue.Send(stop, i)) {
      results[i].Rel = sc.Jobs[i].Rel;
      results[i].Err = base::Canceled();
    }
  }
  queue.Close();
  for (std::thread& t : threads) t.join();
  bar->Finish();

  return Report{.Files = std::move(results),
                .Elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start),
                .Mode = s.Mode};
}

}  // namespace bulk
