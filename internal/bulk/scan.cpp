/*
 * Plans a batch and writes nothing. It resolves both folders and refuses them when they are the
 * same folder. It then walks the source depth first in byte order of names, and each regular file
 * whose extension names a supported format becomes a Job. Walker does the traversal and reports
 * each file through onFile, a closure that appends to vectors indexed like Scan::Jobs. Afterwards,
 * outputs equal ignoring case are grouped as collisions, and with kSuffix they are renamed and
 * regrouped. Finally each Dst is resolved, marked existing and checked against every input's
 * device and inode.
 */
#include "bulk/scan.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/path.h"
#include "base/syserr.h"
#include "bulk/fold.h"

namespace bulk {
namespace {

using FileID = std::pair<dev_t, ino_t>;

// Uses stat, so links are followed. Any failure, a missing path included, gives nullopt, which
// callers read as "nothing there".
std::optional<FileID> statID(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileID{st.st_dev, st.st_ino};
}

// The input format an extension names, or "" when it names none.
std::string inputFormat(std::string_view lowerExt) {
  // lowerExt must already be lowered: ".JPG" matches nothing here.
  if (lowerExt == ".jpg" || lowerExt == ".jpeg") return settings::kJpeg;
  if (lowerExt == ".png") return settings::kPng;
  if (lowerExt == ".webp") return settings::kWebp;
  return "";
}

// From the last "." of the final element to the end; "" without one.
std::string_view extension(std::string_view path) {
  // Scans backwards and stops at the first "/", so a dot in a folder name never counts:
  // "sub.d/file" gives "" and ".hidden.png" gives ".png".
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

std::string_view withoutExtension(std::string_view path) {
  return path.substr(0, path.size() - extension(path).size());
}

std::string join(const std::string& dir, const std::string& rel) {
  return base::CleanPath(dir + "/" + rel);
}

// Shared by walkDir and visit. dstAbs and dstID let it skip the target folder, and errors go to
// scan->WalkErrors, so scan must be set before a walk.
struct Walker {
  std::string dstAbs;
  std::optional<FileID> dstID;
  Scan* scan = nullptr;
  // Called for every regular file with its absolute path, relative path and id.
  std::function<void(const std::string&, const std::string&, FileID)> onFile;

  bool isTarget(const std::string& abs, const struct stat& st) const {
    // dstID is empty when the target does not exist yet; then only the path can match.
    return abs == dstAbs || (dstID && dstID->first == st.st_dev && dstID->second == st.st_ino);
  }

  void addError(const std::string& path, const base::Error& err) {
    scan->WalkErrors.push_back(fmt::format("{}: {}", path, err.Message()));
  }

  // Lists abs whole, in byte order of names, then visits every entry.
  void walkDir(const std::string& abs, const std::string& rel) {
    std::vector<std::string> names;
    DIR* dir = opendir(abs.c_str());
    if (dir == nullptr) {
      addError(abs, base::PathError("open", abs, errno));
      return;
    }
    for (;;) {
      // readdir returns null both at the end and on error, and clearing errno first is what tells
      // them apart.
      errno = 0;
      const dirent* ent = readdir(dir);
      if (ent == nullptr) {
        if (errno != 0) addError(abs, base::PathError("readdirent", abs, errno));
        break;
      }
      std::string_view name = ent->d_name;
      if (name == "." || name == "..") continue;
      names.emplace_back(name);
    }
    // Closing before recursing keeps one handle open at a time, however deep the tree. On a read
    // error the names already read are still visited.
    closedir(dir);
    // Byte order puts uppercase before lowercase and "sub" before "sub.png", so a folder's files
    // come before a sibling file named like it.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      std::string childAbs = base::JoinPath(abs, name);
      std::string childRel = rel.empty() ? name : rel + "/" + name;
      visit(childAbs, childRel);
    }
  }

  void visit(const std::string& abs, const std::string& rel) {
    struct stat st;
    // lstat, not stat, so a link is seen as a link and never followed.
    if (::lstat(abs.c_str(), &st) != 0) {
      addError(abs, base::PathError("lstat", abs, errno));
      return;
    }
    if (S_ISDIR(st.st_mode)) {
      // Outputs of an earlier run into a target inside the source are not inputs.
      if (!isTarget(abs, st)) walkDir(abs, rel);
    } else if (S_ISREG(st.st_mode)) {
      onFile(abs, rel, FileID{st.st_dev, st.st_ino});
    }
    // Symbolic links and special files are passed over.
  }
};

}  // namespace

std::vector<std::string> Scan::OutputFormats(const settings::Settings& s) const {
  std::set<std::string> out;
  for (const auto& [format, count] : Formats) {
    if (count > 0) out.insert(s.OutputFormat(format));
  }
  return {out.begin(), out.end()};
}

int64_t Scan::Existing() const {
  return std::count_if(Jobs.begin(), Jobs.end(), [](const Job& j) { return j.Exists; });
}

std::vector<std::string> Scan::CollisionLines() const {
  // The map's keys are already in byte order.
  std::vector<std::string> lines;
  for (const auto& [name, inputs] : Collisions) {
    lines.push_back(fmt::format("{} ← {}", name, fmt::join(inputs, ", ")));
  }
  return lines;
}

base::Result<Scan> ScanDir(const std::string& src, const std::string& dst, const settings::Settings& s,
                           CollisionPolicy collision) {
  ZARN_TRY(auto srcAbs, base::AbsPath(src));
  ZARN_TRY(auto dstAbs, base::AbsPath(dst));
  // The same folder reached through a link or a bind mount counts as equal too.
  std::optional<FileID> srcID = statID(srcAbs);
  std::optional<FileID> dstID = statID(dstAbs);
  if (srcAbs == dstAbs || (srcID && dstID && *srcID == *dstID)) {
    return base::Fail("source and target directories must differ");
  }

  Scan sc;
  std::vector<std::string> planned;  // relative output per job
  std::vector<FileID> inputIDs;
  std::unordered_map<std::string, std::vector<size_t>> byOut;
  std::vector<std::string> outKeys;  // byOut keys in order of first use

  Walker w;
  w.dstAbs = dstAbs;
  w.dstID = dstID;
  w.scan = &sc;
  // Jobs[i], planned[i] and inputIDs[i] describe the same file, and byOut holds those indices
  // under the lowered output name.
  w.onFile = [&](const std::string& abs, const std::string& rel, FileID id) {
    std::string inFmt = inputFormat(detail::Lower(extension(rel)));
    if (inFmt.empty()) {
      sc.Ignored.push_back(rel);
      return;
    }
    std::string out = std::string(withoutExtension(rel)) + settings::Extension(s.OutputFormat(inFmt));
    // Lowered so names that differ only in case share one group, e.g. "B.png" and "b.JPG" both
    // give "b.webp".
    std::string key = detail::Lower(out);
    auto [it, fresh] = byOut.try_emplace(key);
    if (fresh) outKeys.push_back(key);
    it->second.push_back(sc.Jobs.size());
    // Dst stays empty until the collision pass has settled the final names.
    sc.Jobs.push_back(Job{.Src = abs, .Rel = rel, .Dst = "", .ExtFmt = inFmt, .Exists = false});
    planned.push_back(std::move(out));
    inputIDs.push_back(id);
    sc.Formats[inFmt] += 1;
  };

  struct stat rootSt;
  // A missing source is a walk error, not a failure. A source that is a link or a plain file gives
  // no walk and no error.
  if (::lstat(srcAbs.c_str(), &rootSt) != 0) {
    w.addError(srcAbs, base::PathError("lstat", srcAbs, errno));
  } else if (S_ISDIR(rootSt.st_mode)) {
    w.walkDir(srcAbs, "");
  }

  // Groups under a key, as job indices in walk order.
  std::map<std::string, std::set<size_t>> groups;
  for (const std::string& key : outKeys) {
    const std::vector<size_t>& members = byOut[key];
    if (members.size() < 2) continue;
    // The group key is the first member's planned name in its original case, e.g. "B.webp" for
    // B.png then b.JPG.
    groups[planned[members.front()]].insert(members.begin(), members.end());
  }
  if (collision == CollisionPolicy::kSuffix && !groups.empty()) {
    for (const auto& [key, members] : groups) {
      // Every member is renamed, the first too: "a.jpg" and "a.png" become "a_jpg.webp" and
      // "a_png.webp".
      for (size_t i : members) {
        const std::string& rel = sc.Jobs[i].Rel;
        std::string_view ext = extension(rel);
        std::string_view outExt = extension(planned[i]);
        planned[i] = fmt::format("{}_{}{}", withoutExtension(rel), detail::Lower(ext.substr(ext.empty() ? 0 : 1)),
                                 outExt);
      }
    }
    // A new name can meet another job's name; such groups are collisions as well.
    std::unordered_map<std::string, std::vector<size_t>> again;
    std::vector<std::string> againKeys;
    // All planned names are regrouped, not only renamed ones. A group whose key already exists
    // merges into the same set.
    for (size_t i = 0; i < planned.size(); ++i) {
      std::string key = detail::Lower(planned[i]);
      auto [it, fresh] = again.try_emplace(key);
      if (fresh) againKeys.push_back(key);
      it->second.push_back(i);
    }
    for (const std::string& key : againKeys) {
      const std::vector<size_t>& members = again[key];
      if (members.size() < 2) continue;
      groups[planned[members.front()]].insert(members.begin(), members.end());
    }
  }
  for (const auto& [key, members] : groups) {
    std::vector<std::string>& rels = sc.Collisions[key];
    for (size_t i : members) rels.push_back(sc.Jobs[i].Rel);
  }

  std::map<FileID, size_t> inputs;
  // emplace keeps the first index when two inputs share an id, such as hard links.
  for (size_t i = 0; i < inputIDs.size(); ++i) inputs.emplace(inputIDs[i], i);
  for (size_t i = 0; i < sc.Jobs.size(); ++i) {
    Job& job = sc.Jobs[i];
    job.Dst = join(dstAbs, planned[i]);
    // stat follows links, so an output leading back into the source through a link is caught.
    // Anything at Dst, a folder included, counts as existing.
    std::optional<FileID> id = statID(job.Dst);
    job.Exists = id.has_value();
    if (id) {
      if (auto it = inputs.find(*id); it != inputs.end()) {
        // The first job whose output is an input ends the scan, and no partial result is returned.
        return base::Failf("output {} would replace the input {}", job.Dst, sc.Jobs[it->second].Src);
      }
    }
  }
  return sc;
}

}  // namespace bulk
