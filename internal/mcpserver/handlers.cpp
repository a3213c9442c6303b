// The five tools' handlers.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/threads.h"
#include "bulk/bulk.h"
#include "mcpserver/paths.h"
#include "mcpserver/tools.h"
#include "pipeline/pipeline.h"

namespace mcpserver {
namespace {

bool isDir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

std::string joinPath(const std::string& dir, std::string_view name) {
  return dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
}

// A file's record from its batch result, below the root folder.
FileOut fileOut(const bulk::FileResult& r, const std::string& root) {
  FileOut f;
  f.Source = joinPath(root, r.Rel);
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

}  // namespace

base::Result<DirOutput> tools::compressDir(const Call& call, const DirInput& in) {
  auto src = allowedPath(in.SourceDir);
  if (!src) return std::unexpected(std::move(src.error()));
  auto dst = allowedPath(in.TargetDir);
  if (!dst) return std::unexpected(std::move(dst.error()));
  if (!isDir(*src)) return base::Failf("source_dir {} is not a readable folder", in.SourceDir);

  const auto collision = bulk::ParseCollisionPolicy(in.OnCollision);
  if (!collision) return base::Fail("on_collision must be fail or suffix");
  const auto existingPolicy = bulk::ParseExistingPolicy(in.Existing);
  if (!existingPolicy) return base::Fail("existing must be overwrite or skip");

  auto s = buildSettings(in.Settings, [&](const settings::Settings& under) {
    auto sc = bulk::ScanDir(*src, *dst, under, *collision);
    return sc ? sc->OutputFormats(under) : std::vector<std::string>{};
  });
  if (!s) return std::unexpected(std::move(s.error()));
  auto sc = bulk::ScanDir(*src, *dst, *s, *collision);
  if (!sc) return std::unexpected(std::move(sc.error()));

  DirOutput out;
  out.SourceDir = *src;
  out.TargetDir = *dst;
  out.Settings = s->Summary(sc->OutputFormats(*s));
  out.FilesFound = static_cast<int64_t>(sc->Jobs.size());
  out.DryRun = in.DryRun;

  if (sc->Jobs.empty()) return base::Failf("no PNG, JPEG or WebP files found in {}", *src);
  if (auto fits = pipeline::CheckFixedOutputSize(*s, sc->OutputFormats(*s)); !fits) {
    return std::unexpected(std::move(fits.error()));
  }
  if (*collision == bulk::CollisionPolicy::kFail && !sc->Collisions.empty()) {
    return base::Failf("{} output name collision(s), e.g. {}; pass on_collision=suffix or rename the files",
                       sc->Collisions.size(), sc->CollisionLines().front());
  }
  if (int64_t existing = sc->Existing(); existing > 0 && *existingPolicy == bulk::ExistingPolicy::kUnset) {
    return base::Failf("{} output file(s) already exist in {}; pass existing=overwrite or existing=skip",
                       existing, *dst);
  }
  if (s->Mode == "lossless" && s->Format == "keep") {
    auto jpeg = sc->Formats.find("jpeg");
    if (jpeg != sc->Formats.end() && jpeg->second > 0) {
      out.Settings->push_back(
          fmt::format("Warning: {} JPEG file(s) will fail: JPEG has no lossless mode", jpeg->second));
    }
  }
  if (in.DryRun) {
    out.Planned.emplace();
    for (const bulk::Job& j : sc->Jobs) out.Planned->push_back(j.Dst);
    return out;
  }

  std::lock_guard lock(mu_);
  // Progress is counted and sent under one lock, so the values the client
  // sees only ever grow.
  std::mutex progressMu;
  int64_t sent = 0;
  bulk::Options opt;
  opt.Existing = *existingPolicy;
  opt.Workers = base::UsableProcessors();
  opt.MaxMemory = 0;
  opt.Score = in.Score;
  opt.OnFile = [&](int64_t, int64_t total, const bulk::FileResult& r) {
    if (call.ProgressToken().is_null()) return;
    std::lock_guard l(progressMu);
    call.Progress(++sent, total, r.Rel);
  };
  // A subfolder of the target may be a link to elsewhere.
  opt.BeforeWrite = [this](const std::string& path) { return writableInside(roots_, path); };
  bulk::Report rep = bulk::Run(call.Stop(), *sc, *s, opt);

  const bulk::Totals sum = rep.Sum();
  Totals t;
  t.Written = sum.Written;
  t.Failed = sum.Failed;
  t.Skipped = sum.Skipped;
  t.OriginalBytes = sum.InBytes;
  t.FinalBytes = sum.OutBytes;
  t.Seconds = round1(std::chrono::duration<double>(rep.Elapsed).count());
  out.Files.emplace();
  for (const bulk::FileResult& r : rep.Files) out.Files->push_back(fileOut(r, *src));
  std::sort(out.Files->begin(), out.Files->end(),
            [](const FileOut& a, const FileOut& b) { return a.Source < b.Source; });
  if (t.OriginalBytes > 0) {
    t.SavedPercent =
        round1((1 - static_cast<double>(t.FinalBytes) / static_cast<double>(t.OriginalBytes)) * 100);
  }
  out.Totals = t;
  return out;
}

base::Result<FileOut> tools::compressImage(const Call& call, const ImageInput& in) {
  auto src = allowedPath(in.SourcePath);
  if (!src) return std::unexpected(std::move(src.error()));
  auto dst = allowedPath(in.TargetDir);
  if (!dst) return std::unexpected(std::move(dst.error()));

  auto data = bulk::ReadFile(*src);
  if (!data) return base::Wrapped(fmt::format("cannot read {}", in.SourcePath), std::move(data.error()));
  auto inFmt = pipeline::InputFormat(*data);
  if (!inFmt) return base::Wrapped(in.SourcePath, std::move(inFmt.error()));

  auto s = buildSettings(in.Settings, [&](const settings::Settings& under) {
    return std::vector<std::string>{under.OutputFormat(*inFmt)};
  });
  if (!s) return std::unexpected(std::move(s.error()));

  std::lock_guard lock(mu_);
  auto res = pipeline::Process(call.Stop(), *data, *s, {.KeepImages = false, .Score = in.Score});
  if (!res) return std::unexpected(std::move(res.error()));

  const std::string name = src->substr(src->find_last_of('/') + 1);
  const size_t dot = name.find_last_of('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string outPath = joinPath(*dst, stem + settings::Extension(res->OutputFormat));
  const std::string existsMsg =
      fmt::format("{} already exists; pass overwrite=true to replace it", outPath);
  if (!in.Overwrite && exists(outPath)) return base::Fail(existsMsg);

  // The target folder was checked before the work; check again right before
  // writing, as it may have been swapped for a link meanwhile.
  if (auto ok = writableInside(roots_, outPath); !ok) return std::unexpected(std::move(ok.error()));
  if (in.Overwrite) {
    if (auto ok = bulk::WriteFile(outPath, res->Encoded); !ok) return std::unexpected(std::move(ok.error()));
  } else {
    // Something may have appeared since the check: never replace it.
    auto written = bulk::WriteNewFile(outPath, res->Encoded);
    if (!written) return std::unexpected(std::move(written.error()));
    if (!*written) return base::Fail(existsMsg);
  }

  bulk::FileResult r;
  r.Rel = name;
  r.Out = outPath;
  r.InSize = static_cast<int64_t>(data->size());
  bulk::RecordOutcome(r, *res);
  const size_t slash = src->find_last_of('/');
  return fileOut(r, slash == 0 ? "/" : src->substr(0, slash));
}

base::Result<PresetsOutput> tools::listPresets() const {
  PresetsOutput out;
  if (auto dir = settings::PresetDir()) out.Dir = *dir;
  auto names = settings::List();
  if (!names) return std::unexpected(std::move(names.error()));
  out.Presets = std::move(*names);  // an empty list stays a list, never null
  return out;
}

base::Result<settings::Settings> tools::getPreset(const PresetInput& in) const {
  auto path = settings::PresetPath(in.Name);
  if (!path) return std::unexpected(std::move(path.error()));
  return settings::Load(*path);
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
