// The tools' argument and result records, their JSON Schemas, and their
// conversions from and to JSON. Each record has one field table from which
// both its schema and its conversion follow.
#ifndef ZARN_MCPSERVER_RECORDS_H_
#define ZARN_MCPSERVER_RECORDS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "mcpserver/json.h"

namespace mcpserver {

// The settings arguments of both compress tools. Absent strings are empty,
// absent plain numbers and flags 0 or false; the optional ones tell absent
// from any value.
struct SettingsInput {
  std::string Preset{};
  std::string Format{};
  std::string Mode{};
  std::string Metadata{};
  std::optional<int64_t> Quality{};
  std::optional<int64_t> Effort{};
  std::optional<double> TargetScore{};
  std::optional<int64_t> MinQuality{};
  std::optional<int64_t> MaxQuality{};
  std::string Fit{};
  int64_t Width = 0;
  int64_t Height = 0;
  bool Upscale = false;
};

struct DirInput {
  std::string SourceDir{};
  std::string TargetDir{};
  std::string Existing{};
  std::string OnCollision{};
  bool Score = false;
  bool DryRun = false;
  SettingsInput Settings;
};

struct ImageInput {
  std::string SourcePath{};
  std::string TargetDir{};
  bool Overwrite = false;
  bool Score = false;
  SettingsInput Settings;
};

struct PresetInput {
  std::string Name{};
};

// One file's outcome.
struct FileOut {
  std::string Source{};
  std::string Output{};
  int64_t OriginalBytes = 0;
  int64_t FinalBytes = 0;
  double SavedPercent = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t Quality = 0;
  std::optional<double> Score{};
  std::optional<bool> TargetMet{};
  bool Verified = false;
  std::string Skipped{};
  std::string Error{};
};

struct Totals {
  int64_t Written = 0;
  int64_t Failed = 0;
  int64_t Skipped = 0;
  int64_t OriginalBytes = 0;
  int64_t FinalBytes = 0;
  double SavedPercent = 0;
  double Seconds = 0;
};

struct DirOutput {
  std::string SourceDir{};
  std::string TargetDir{};
  std::optional<std::vector<std::string>> Settings{};
  int64_t FilesFound = 0;
  bool DryRun = false;
  std::optional<std::vector<std::string>> Planned{};
  std::optional<std::vector<FileOut>> Files{};
  std::optional<mcpserver::Totals> Totals{};
};

struct PresetsOutput {
  std::string Dir{};
  std::optional<std::vector<std::string>> Presets{};
};

struct EncodersOutput {
  std::string Libvips{};
  std::optional<std::vector<std::string>> Available{};
  std::map<std::string, std::string> Problems{};
  std::map<std::string, std::string> Lossless{};
};

// Argument schemas.
Json DirInputSchema();
Json ImageInputSchema();
Json PresetInputSchema();
Json EmptyInputSchema();

// Result schemas.
Json DirOutputSchema();
Json FileOutSchema();
Json PresetsOutputSchema();
Json SettingsSchema();
Json EncodersOutputSchema();

// Decoding of arguments that passed their schema; an error names the
// argument that does not fit its field.
base::Result<DirInput> DecodeDirInput(const Json& args);
base::Result<ImageInput> DecodeImageInput(const Json& args);
base::Result<PresetInput> DecodePresetInput(const Json& args);

// Result records as JSON: optional properties are left out when false, 0,
// empty or absent; required ones are always written (an absent list as null).
Json ToJson(const FileOut& f);
Json ToJson(const DirOutput& d);
Json ToJson(const PresetsOutput& p);
Json ToJson(const EncodersOutput& e);

// v rounded to one decimal, halves away from zero.
double round1(double v);

}  // namespace mcpserver

#endif  // ZARN_MCPSERVER_RECORDS_H_
