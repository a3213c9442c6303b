// The server's identity, instructions and tool table.
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/memory.h"
#include "mcpserver/mcpserver.h"
#include "mcpserver/paths.h"
#include "mcpserver/records.h"
#include "mcpserver/tools.h"
#include "settings/json.h"

namespace mcpserver {
namespace {

// The resolved allowed roots are appended right after the closing "Allowed folders: ", so the text
// must keep ending there.
constexpr std::string_view kInstructions =
    "Resize and compress images locally with zarn. Use compress_directory for a folder (dry_run "
    "first to preview), then upload the files listed in the result's `output` paths. Lossy quality "
    "can be fixed (quality) or chosen per image by a visual target (target_score, SSIMULACRA2: 90 "
    "visually lossless, 80 very high, 70 high). Allowed folders: ";

// Builds a tool annotation object, one boolean per hint name.
Json hints(std::initializer_list<std::pair<const char*, bool>> list) {
  Json j = Json::object();
  for (const auto& [k, v] : list) j[k] = v;
  return j;
}

// A handler from a decoder of the arguments and a method giving a record.
template <class In, class Out>
ToolHandler handler(base::Result<In> (*decode)(const Json&),
                    std::function<base::Result<Out>(const Call&, const In&)> run) {
  // A decoding failure returns before run is called. The settings type has its own JSON writer and
  // is picked at compile time; every other record goes through the ToJson overloads of the
  // records.
  return [decode, run](const Call& call, const Json& args) -> base::Result<Json> {
    ZARN_TRY(const In in, decode(args));
    ZARN_TRY(const Out out, run(call, in));
    if constexpr (std::is_same_v<Out, settings::Settings>) {
      return settings::ToJSON(out);
    } else {
      return ToJson(out);
    }
  };
}

// Accepts anything, so refusing arguments is left to the empty input schema.
base::Result<std::monostate> noArgs(const Json&) { return std::monostate{}; }

}  // namespace

base::Result<std::unique_ptr<Server>> New(const Config& cfg) {
  // An empty list is refused outright, so every server has at least one root.
  if (cfg.AllowedDirs.empty()) return base::Fail("at least one allowed directory is required");
  std::vector<std::string> roots;
  for (const std::string& dir : cfg.AllowedDirs) {
    // Each directory is resolved in turn, and the first failure stops New with a message naming
    // that directory.
    ZARN_TRY(std::string root, resolve(dir), fmt::format("allowed dir {}", dir));
    roots.push_back(std::move(root));
  }
  // Every handler captures this shared_ptr, so the tools object lives as long as any handler
  // holding it.
  auto t = std::make_shared<tools>(cfg, roots);

  auto server = std::make_unique<Server>(Identity{
      .Name = "zarn",
      .Title = "zarn image compressor",
      .Version = cfg.Version,
      .Instructions = fmt::format("{}{}", kInstructions, fmt::join(roots, ", ")),
  });
  // The heaps keep what a call freed (a batch: hundreds of MB) for the
  // next one; between calls it goes back to the system.
  server->SetAfterCall(base::ReturnFreedMemory);
  // The compress tools are marked non-destructive and idempotent; the remaining tools are
  // read-only.
  const Json compressHints = hints({{"destructiveHint", false}, {"idempotentHint", true}});
  const Json readOnly = hints({{"readOnlyHint", true}});

  server->AddTool({
      .Name = "compress_directory",
      .Title = "Compress a folder of images",
      .Description = "Recursively resize and compress every PNG/JPEG/WebP in source_dir into target_dir "
                     "(mirroring subfolders). Returns per-file sizes, output paths, quality used and "
                     "optional SSIMULACRA2 scores. Unreadable files are reported, not fatal.",
      .Annotations = compressHints,
      .InputSchema = DirInputSchema(),
      .OutputSchema = DirOutputSchema(),
      .Handler = handler<DirInput, DirOutput>(
          DecodeDirInput, [t](const Call& c, const DirInput& in) { return t->compressDir(c, in); }),
  });
  server->AddTool({
      .Name = "compress_image",
      .Title = "Compress one image",
      .Description = "Resize and compress a single PNG/JPEG/WebP into target_dir. Returns the output "
                     "path, sizes, quality used and optional SSIMULACRA2 score.",
      .Annotations = compressHints,
      .InputSchema = ImageInputSchema(),
      .OutputSchema = FileOutSchema(),
      .Handler = handler<ImageInput, FileOut>(
          DecodeImageInput, [t](const Call& c, const ImageInput& in) { return t->compressImage(c, in); }),
  });
  server->AddTool({
      .Name = "list_presets",
      .Title = "List saved presets",
      .Description = "Presets saved from the zarn browser UI. Pass a name as `preset` to the compress tools.",
      .Annotations = readOnly,
      .InputSchema = EmptyInputSchema(),
      .OutputSchema = PresetsOutputSchema(),
      .Handler = handler<std::monostate, PresetsOutput>(
          noArgs, [t](const Call&, const std::monostate&) { return t->listPresets(); }),
  });
  server->AddTool({
      .Name = "get_preset",
      .Title = "Show a preset",
      .Description = "The full settings stored in a preset.",
      .Annotations = readOnly,
      .InputSchema = PresetInputSchema(),
      .OutputSchema = SettingsSchema(),
      .Handler = handler<PresetInput, settings::Settings>(
          DecodePresetInput, [t](const Call&, const PresetInput& in) { return t->getPreset(in); }),
  });
  server->AddTool({
      .Name = "check_encoders",
      .Title = "Check available formats",
      .Description = "libvips version and which output formats work on this machine.",
      .Annotations = readOnly,
      .InputSchema = EmptyInputSchema(),
      .OutputSchema = EncodersOutputSchema(),
      .Handler = handler<std::monostate, EncodersOutput>(
          noArgs, [t](const Call&, const std::monostate&) -> base::Result<EncodersOutput> {
            return t->checkEncoders();
          }),
  });
  // Tools are registered in this order before the server is handed back.
  return server;
}

}  // namespace mcpserver
