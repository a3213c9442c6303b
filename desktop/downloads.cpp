/*
 * Routes each download, known only by an opaque key, through two steps. decideDestination asks the
 * panels where the bytes go and records a Target in zipTargets_ or saveTargets_; later, finished
 * or failed looks the key up, settles it and forgets it. An ordinary file is written to a hidden
 * file beside the chosen one and renamed over it only on completion. A ZIP goes to a UUID-named
 * archive in tempDir and is unpacked into the chosen folder. finished does nothing for a key no
 * map holds, so decideDestination must have recorded it first.
 */
#include "downloads.h"

#include <glib.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "policy.h"
#include "unpack.h"

namespace tavin {

namespace fs = std::filesystem;

namespace {

// The error_code overload swallows failures such as an already missing file, so cleanup never
// throws.
void removeQuietly(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// A fresh hidden file beside path, for the download to write into.
std::optional<std::string> tempBeside(const std::string& path) {
  const fs::path p(path);
  // For "/home/u/old.png" the pattern is "/home/u/.old.png.XXXXXX"; g_mkstemp_full overwrites the
  // Xs in place, which is why the mutable pattern itself is returned.
  std::string pattern = (p.parent_path() / ("." + p.filename().string() + ".XXXXXX")).string();
  const int fd = g_mkstemp_full(pattern.data(), O_RDWR | O_CLOEXEC, 0644);
  if (fd < 0) return std::nullopt;
  // Only the name is wanted, because the download writes by path; the empty file stays on disk and
  // holds the name.
  close(fd);
  return pattern;
}

}  // namespace

void Downloads::decideDestination(Key key, bool hasWindow, const std::string& suggested, Answer answer) {
  // Without a window no chooser can be shown; the answer is nothing, and there is no toast.
  if (!hasWindow) {
    answer(std::nullopt);
    return;
  }
  if (isZipName(suggested)) {
    // this is captured, so the Downloads must still exist when the chooser answers.
    options_.panels->chooseExportFolder([this, key, answer](std::optional<std::string> folder) {
      if (!folder) {
        options_.toast(kNothingSaved);
        return answer(std::nullopt);
      }
      const std::string zip = (fs::path(options_.tempDir) / (newUUID() + ".zip")).string();
      // Recorded before answering, so that finished or failed can find the key.
      zipTargets_[key] = Target{zip, *folder};
      answer(zip);
    });
    return;
  }
  options_.panels->chooseSaveFile(suggested, [this, key, answer](std::optional<std::string> file) {
    if (!file) {
      options_.toast(kNothingSaved);
      return answer(std::nullopt);
    }
    const std::optional<std::string> temp = tempBeside(*file);
    // The temporary file cannot be created, e.g. in a folder that is not writable; the chosen file
    // is left alone.
    if (!temp) {
      options_.panels->alert("Download failed", "Could not write to the folder of " + fs::path(*file).filename().string() + ".");
      return answer(std::nullopt);
    }
    saveTargets_[key] = Target{*temp, *file};
    answer(*temp);
  });
}

void Downloads::finished(Key key) {
  if (auto it = saveTargets_.find(key); it != saveTargets_.end()) {
    const Target t = it->second;
    saveTargets_.erase(it);
    // The temporary file sits in the destination's directory, so rename replaces the old file in
    // one step or leaves it untouched.
    if (rename(t.temp.c_str(), t.final.c_str()) != 0) {
      // The reason is read before removeQuietly runs, which could change errno.
      const std::string why = std::strerror(errno);
      removeQuietly(t.temp);
      options_.panels->alert("Download failed", "Could not save " + fs::path(t.final).filename().string() + ": " + why);
    }
    return;
  }
  auto it = zipTargets_.find(key);
  if (it == zipTargets_.end()) return;
  const Target t = it->second;
  zipTargets_.erase(it);
  // Set by the replace question, so that a user's refusal can be told apart from an unpack error.
  bool declined = false;
  UnpackOptions options{options_.tempDir,
                        [this, &declined](const std::string& message, const std::string& detail) {
                          declined = !options_.panels->ask(message, detail, "Replace", "Cancel");
                          return !declined;
                        },
                        options_.reveal};
  // A real error alerts; a declined replace only toasts, because the page has already reported the
  // export as saved.
  if (auto r = unpack(t.temp, t.final, options); !r) {
    options_.panels->alert("Export failed", r.error().Message());
  } else if (declined) {
    options_.toast(kNothingSaved);
  }
  // The archive is removed whatever unpack did.
  removeQuietly(t.temp);
}

void Downloads::failed(Key key, bool cancelled, const std::string& description) {
  // The key may sit in either map, so both are searched.
  for (auto* targets : {&zipTargets_, &saveTargets_}) {
    if (auto it = targets->find(key); it != targets->end()) {
      removeQuietly(it->second.temp);
      targets->erase(it);
    }
  }
  // The alert is shown even for a key neither map held; only cancelled downloads stay silent.
  if (!cancelled) options_.panels->alert("Download failed", description);
}

}  // namespace tavin
