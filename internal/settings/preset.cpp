/*
 * Stores settings records as named JSON preset files in a folder under the user's configuration
 * folder. PresetPath trims a name, checks it and maps it to <folder>/<name>.json. Save validates
 * the record, creates the folder and replaces the file through a temporary file. Load reads only
 * regular files, refuses unknown keys and any version but CurrentVersion, then validates. List
 * scans the folder for regular ".json" entries. The folder is worked out again on each call from
 * the environment and is never created by PresetDir itself.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "base/atomic_file.h"
#include "base/fd.h"
#include "base/path.h"
#include "base/syserr.h"
#include "base/text.h"
#include "settings/settings.h"

namespace settings {
namespace {

// The same message is returned whichever part of the name rule fails.
constexpr std::string_view kNameMessage =
    "preset name may only contain letters, digits, space, '_', '-' and '.', up to 64 characters";

bool validName(std::string_view name) {
  // A leading dot is refused, which also rules out "." and "..".
  if (name.empty() || name.size() > 64 || name[0] == '.') return false;
  // Only ASCII bytes pass, so each byte of a multi-byte UTF-8 character fails. A slash can never
  // appear, so the name stays one file directly inside the preset folder.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '_' ||
           c == '.' || c == '-';
  });
}

// Replaces path with data through a temporary file in the same folder, so a
// failed write leaves the old file as it was. A new file gets mode 0644, a
// replaced one keeps its mode.
base::Status replaceFile(const std::string& path, std::string_view data) {
  // 0644 is kept when stat fails or the entry is not a regular file.
  mode_t mode = 0644;
  struct stat st {};
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
  // file-type bits.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  ZARN_RETURN_IF_ERROR(base::WriteFileAtomic(path, bytes, {.TempPrefix = ".zarn-preset-", .Mode = mode}));
  return {};
}

base::Result<std::string> readPreset(const std::string& path) {
  // Non-blocking so that opening a FIFO cannot hang; only regular files are
  // read, so a device or a pipe cannot feed us without end.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.Get() < 0) return std::unexpected(base::PathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return std::unexpected(base::PathError("stat", path, errno));
  // The type is checked on the descriptor already opened, so the file checked is the file read.
  if (!S_ISREG(st.st_mode)) return base::Failf("preset {}: not a regular file", path);
  std::string data;
  // The size only reserves capacity; the read does not stop at it.
  data.reserve(static_cast<size_t>(st.st_size));
  ZARN_RETURN_IF_ERROR(base::ReadToEnd(fd.Get(), path, &data));
  return data;
}

}  // namespace

base::Result<std::string> PresetDir() {
  ZARN_TRY(const std::string config, base::UserConfigDir());
  // lexically_normal works on the text alone, for example collapsing a doubled separator when the
  // configuration folder ends in '/'.
  return (std::filesystem::path(config) / "zarn" / "presets").lexically_normal().string();
}

base::Result<std::string> PresetPath(std::string_view name) {
  // Only the trimmed name is used, so "  Web export  " maps to "Web export.json".
  std::string_view trimmed = base::TrimSpace(name);
  if (!validName(trimmed)) return base::Fail(std::string(kNameMessage));
  ZARN_TRY(const std::string dir, PresetDir());
  return (std::filesystem::path(dir) / (std::string(trimmed) + ".json")).string();
}

base::Result<std::string> Save(std::string_view name, Settings s) {
  // Any Version the caller set is overwritten, so a record passed with 7 is saved as 1.
  s.Version = CurrentVersion;
  // The record and the name are checked before any folder is made, so a refused save leaves
  // nothing on disk.
  ZARN_RETURN_IF_ERROR(s.Validate());
  ZARN_TRY(std::string path, PresetPath(name));
  ZARN_RETURN_IF_ERROR(base::MkdirAll(base::DirName(path)));
  // Indented JSON has no final newline, so one is appended here.
  ZARN_RETURN_IF_ERROR(replaceFile(path, EncodeJSON(s, true) + "\n"));
  return path;
}

base::Result<Settings> Load(const std::string& path) {
  ZARN_TRY(auto data, readPreset(path));
  auto context = fmt::format("preset {}", path);
  // The context puts "preset <path>: " in front of decode and validation messages.
  ZARN_TRY(auto s, DecodeJSON(data, UnknownKeys::kRefuse), context);
  if (s.Version != CurrentVersion) return base::Failf("preset {}: unsupported version {}", path, s.Version);
  ZARN_RETURN_IF_ERROR(s.Validate(), context);
  return s;
}

base::Result<std::vector<std::string>> List() {
  ZARN_TRY(auto dir, PresetDir());
  // closedir runs on every return, error returns included.
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) {
    // A missing preset folder means that no presets have been saved yet.
    if (errno == ENOENT) return std::vector<std::string>{};
    return std::unexpected(base::PathError("open", dir, errno));
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error; only errno, cleared first, tells them
    // apart.
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return std::unexpected(base::PathError("readdirent", dir, errno));
      break;
    }
    std::string_view file = e->d_name;
    // The suffix test is case-sensitive, so "upper.JSON" is skipped. A file named just ".json"
    // would give an empty name.
    if (!file.ends_with(".json") || file.size() == 5) continue;
    bool regular = e->d_type == DT_REG;
    // DT_UNKNOWN comes from filesystems that give no type; both cases need a stat to learn the
    // type.
    if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
      // Links count by what they point to.
      struct stat st {};
      // Flag 0 follows the link, so a link to a folder and a broken link are both dropped.
      regular = ::fstatat(::dirfd(d.get()), e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode);
    }
    // Names are not checked against the name rule here, so ".old.json" lists as ".old".
    if (regular) names.emplace_back(file.substr(0, file.size() - 5));
  }
  // Byte order puts uppercase before lowercase: "B" sorts before "a".
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace settings
