// The tool state shared by every call, and the handlers of the five tools.
#ifndef ZARN_MCPSERVER_TOOLS_H_
#define ZARN_MCPSERVER_TOOLS_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/semaphore.h"
#include "bulk/bulk.h"
#include "mcpserver/mcpserver.h"
#include "mcpserver/paths.h"
#include "mcpserver/protocol.h"
#include "mcpserver/records.h"
#include "settings/settings.h"

namespace mcpserver {

// The output formats a call would produce under the given settings.
using formatsFunc = std::function<std::vector<std::string>(const settings::Settings&)>;

class tools {
 public:
  // roots: the allowed folders, resolved, in the order given.
  tools(Config cfg, std::vector<std::string> roots) : cfg_(std::move(cfg)), roots_(std::move(roots)) {}

  const std::vector<std::string>& Roots() const { return roots_; }

  // The resolved path when it lies inside an allowed folder.
  base::Result<std::string> allowedPath(std::string_view p) const;
  // The validated settings of a call, refusing formats this machine lacks.
  // formats is asked once, with the settings' format and mode set.
  base::Result<settings::Settings> buildSettings(const SettingsInput& in, const formatsFunc& formats) const;
  // Keeps a batch's reads and writes inside the allowed folders while it
  // runs: the tree may change after the scan.
  void confine(bulk::Options& opt) const;
  // Asked as a source file is opened, with its path and the real path of the
  // folder it is opened in: that folder must lie inside the allowed folders.
  // Every read of both compress tools goes through it.
  bulk::InputFolderCheck inputFolderCheck = [this](const std::string& src, const std::string& dir) {
    return within(roots_, dir, src);
  };
  // Compresses one file for both compress tools; tests hand in their own.
  bulk::CompressFunc compress = bulk::PipelineCompress;

  base::Result<DirOutput> compressDir(const Call& call, const DirInput& in);
  base::Result<FileOut> compressImage(const Call& call, const ImageInput& in);
  base::Result<PresetsOutput> listPresets() const;
  base::Result<settings::Settings> getPreset(const PresetInput& in) const;
  EncodersOutput checkEncoders() const;

 private:
  Config cfg_;
  std::vector<std::string> roots_;
  // Serialises the compressing work of the process. A call waiting for it
  // stops waiting when it is cancelled.
  base::Semaphore mu_{1};
};

}  // namespace mcpserver

#endif  // ZARN_MCPSERVER_TOOLS_H_
