// The five tools' handlers.
#include <algorithm>
#include <chrono>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/path.h"
#include "base/threads.h"
#include "bulk/bulk.h"
#include "mcpserver/paths.h"
#include "mcpserver/tools.h"
#include "pipeline/pipeline.h"

namespace mcpserver {
namespace {

// A file's record from its batch result, below the root folder.
FileOut fileOut(const bulk::FileResult& r, const std::string& root) {
  FileOut f;
  f.Source = base::JoinPath(root, r.Rel);
  f.OriginalBytes = r.InSize;
  f.Width = r.W;
  f.Height = r.H;
  f.Quality = r.Quality;
  f.Score = r.Score;
  f.TargetMet = r.TargetMet;
  f.Verified = r.Verified;
  f.Skipped = r.Skipped;
  if (r.Err) {
    f.Error = r.Err->Message();
    return f;
  }
  if (r.Skipped.empty()) {
    f.Output = r.Out;
    f.FinalBytes = r.OutSize;
    if (r.InSize > 0) {
      f.SavedPercent = round1((1 - static_cast<double>(r.OutSize) / static_cast<double>(r.InSize)) * 100);
    }
  }
  return f;
}

// The batch's policies, as the call's arguments name them.
struct dirPolicy {
  bulk::CollisionPolicy Collision;
  bulk::ExistingPolicy Existing;
};

base::Result<dirPolicy> parsePolicy(const DirInput& in) {
  const auto collision = bulk::ParseCollisionPolicy(in.OnCollision);
  if (!collision) return base::Fail("on_collision must be fail or suffix");
  const auto existing = bulk::ParseExistingPolicy(in.Existing);
  if (!existing) return base::Fail("existing must be overwrite or skip");
  return dirPolicy{*collision, *existing};
}

// Refuses a batch before it runs, in the terms of the call's arguments. A
// dry run is refused alike.
base::Status refuseBatch(const bulk::Preflight& checks, const DirOutput& out, bulk::ExistingPolicy existing,
                         const settings::Settings& s, const std::vector<std::string>& formats) {
  if (checks.NoJobs) return base::Failf("no PNG, JPEG or WebP files found in {}", out.SourceDir);
  ZARN_RETURN_IF_ERROR(pipeline::CheckFixedOutputSize(s, formats));
  if (!checks.Collisions.empty()) {
    return base::Failf("{} output name collision(s), e.g. {}; pass on_collision=suffix or rename the files",
                       checks.Collisions.size(), checks.Collisions.front());
  }
  if (checks.Existing > 0 && existing == bulk::ExistingPolicy::kUnset) {
    return base::Failf("{} output file(s) already exist in {}; pass existing=overwrite or existing=skip",
                       checks.Existing, out.TargetDir);
  }
  return {};
}

// Runs the batch, sending a progress notification per finished file when
// the call asked for them.
bulk::Report runBatch(const Call& call, const bulk::Scan& sc, const settings::Settings& s, bulk::Options opt) {
  // Progress is counted and sent under one lock, so the values the client
  // sees only ever grow.
  std::mutex progressMu;
  int64_t sent = 0;
  opt.OnFile = [&](int64_t, int64_t total, const bulk::FileResult& r) {
    if (call.ProgressToken().is_null()) return;
    std::lock_guard l(progressMu);
    call.Progress(++sent, total, r.Rel);
  };
  return bulk::Run(call.Stop(), sc, s, opt);
}

// The records and totals of a finished batch into out, each file below the
// source folder, sorted by source.
void recordBatch(const bulk::Report& rep, DirOutput& out) {
  const bulk::Totals sum = rep.Sum();
  Totals t;
  t.Written = sum.Written;
  t.Failed = sum.Failed;
  t.Skipped = sum.Skipped;
  t.OriginalBytes = sum.InBytes;
  t.FinalBytes = sum.OutBytes;
  t.Seconds = round1(std::chrono::duration<double>(rep.Elapsed).count());
  out.Files.emplace();
  for (const bulk::FileResult& r : rep.Files) out.Files->push_back(fileOut(r, out.SourceDir));
  std::sort(out.Files->begin(), out.Files->end(),
            [](const FileOut& a, const FileOut& b) { return a.Source < b.Source; });
  if (t.OriginalBytes > 0) {
    t.SavedPercent =
        round1((1 - static_cast<double>(t.FinalBytes) / static_cast<double>(t.OriginalBytes)) * 100);
  }
  out.Totals = t;
}

}  // namespace

void tools::confine(bulk::Options& opt) const {
  // A subfolder of the source or the target may be a link to elsewhere.
  opt.CheckInputFolder = inputFolderCheck;
  opt.BeforeWrite = [this](const std::string& path) { return writableInside(roots_, path); };
}

base::Result<DirOutput> tools::compressDir(const Call& call, const DirInput& in) {
  ZARN_TRY(const std::string src, allowedPath(in.SourceDir));
  ZARN_TRY(const std::string dst, allowedPath(in.TargetDir));
  if (!base::IsDir(src)) return base::Failf("source_dir {} is not a readable folder", in.SourceDir);
  ZARN_TRY(const dirPolicy policy, parsePolicy(in));

  const formatsFunc scannedFormats = [&](const settings::Settings& under) {
    auto sc = bulk::ScanDir(src, dst, under, policy.Collision);
    return sc ? sc->OutputFormats(under) : std::vector<std::string>{};
  };
  ZARN_TRY(const settings::Settings s, buildSettings(in.Settings, scannedFormats));
  ZARN_TRY(const bulk::Scan sc, bulk::ScanDir(src, dst, s, policy.Collision));

  DirOutput out;
  out.SourceDir = src;
  out.TargetDir = dst;
  const std::vector<std::string> outputs = sc.OutputFormats(s);
  out.Settings = s.Summary(outputs);
  out.FilesFound = static_cast<int64_t>(sc.Jobs.size());
  out.DryRun = in.DryRun;

  const bulk::Preflight checks = bulk::CheckBatch(sc, s, policy.Collision);
  ZARN_RETURN_IF_ERROR(refuseBatch(checks, out, policy.Existing, s, outputs));
  if (checks.FailingJpegs > 0) {
    out.Settings->push_back(
        fmt::format("Warning: {} JPEG file(s) will fail: JPEG has no lossless mode", checks.FailingJpegs));
  }
  if (in.DryRun) {
    out.Planned.emplace();
    for (const bulk::Job& j : sc.Jobs) out.Planned->push_back(j.Dst);
    return out;
  }

  const base::HeldSlot lock(mu_, call.Stop());
  ZARN_RETURN_IF_ERROR(lock.Taken());
  bulk::Options opt;
  opt.Existing = policy.Existing;
  opt.Workers = base::UsableProcessors();
  opt.MaxMemory = 0;
  opt.Score = in.Score;
  opt.Compress = compress;
  confine(opt);
  recordBatch(runBatch(call, sc, s, std::move(opt)), out);
  return out;
}

base::Result<FileOut> tools::compressImage(const Call& call, const ImageInput& in) {
  ZARN_TRY(const std::string src, allowedPath(in.SourcePath));
  ZARN_TRY(const std::string dst, allowedPath(in.TargetDir));

  // The file may have been swapped for a link since the check.
  ZARN_TRY(const std::vector<uint8_t> data, bulk::ReadInput(src, inputFolderCheck),
           fmt::format("cannot read {}", in.SourcePath));
  ZARN_TRY(const std::string inFmt, pipeline::InputFormat(data, call.Stop()), in.SourcePath);

  const formatsFunc fileFormat = [&](const settings::Settings& under) {
    return std::vector<std::string>{under.OutputFormat(inFmt)};
  };
  ZARN_TRY(const settings::Settings s, buildSettings(in.Settings, fileFormat));

  const base::HeldSlot lock(mu_, call.Stop());
  ZARN_RETURN_IF_ERROR(lock.Taken());
  ZARN_TRY(const pipeline::Result res, compress(call.Stop(), data, s, in.Score));

  const std::string name(base::BaseName(src));
  const size_t dot = name.find_last_of('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string outPath = base::JoinPath(dst, stem + settings::Extension(res.OutputFormat));
  const std::string existsMsg =
      fmt::format("{} already exists; pass overwrite=true to replace it", outPath);
  if (!in.Overwrite && base::Exists(outPath)) return base::Fail(existsMsg);

  // The target folder was checked before the work; check again right before
  // writing, as it may have been swapped for a link meanwhile.
  ZARN_RETURN_IF_ERROR(writableInside(roots_, outPath));
  if (in.Overwrite) {
    ZARN_RETURN_IF_ERROR(bulk::WriteFile(outPath, res.Encoded));
  } else {
    // Something may have appeared since the check: never replace it.
    ZARN_TRY(const bool written, bulk::WriteNewFile(outPath, res.Encoded));
    if (!written) return base::Fail(existsMsg);
  }

  bulk::FileResult r;
  r.Rel = name;
  r.Out = outPath;
  r.InSize = static_cast<int64_t>(data.size());
  bulk::RecordOutcome(r, res);
  return fileOut(r, base::DirName(src));
}

base::Result<PresetsOutput> tools::listPresets() const {
  PresetsOutput out;
  if (auto dir = settings::PresetDir()) out.Dir = *dir;
  ZARN_TRY(out.Presets, settings::List());  // an empty list stays a list, never null
  return out;
}

base::Result<settings::Settings> tools::getPreset(const PresetInput& in) const {
  ZARN_TRY(const std::string path, settings::PresetPath(in.Name));
  return settings::Load(path);
}

EncodersOutput tools::checkEncoders() const {
  EncodersOutput out;
  out.Libvips = cfg_.Status.Version;
  for (std::string_view f : settings::EncodeFormats) {
    if (cfg_.Status.IsAvailable(f)) {
      if (!out.Available) out.Available.emplace();
      out.Available->emplace_back(f);
    }
  }
  out.Problems.insert(cfg_.Status.Problems.begin(), cfg_.Status.Problems.end());
  out.Lossless.insert(cfg_.Status.Lossless.begin(), cfg_.Status.Lossless.end());
  return out;
}

}  // namespace mcpserver
