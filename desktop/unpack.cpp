/*
 * Unpacks an exported ZIP archive into a user's folder by way of a fresh temporary folder.
 * extractZip checks every entry name with safeParts and refuses symbolic links, makes parent
 * folders with makeFolders and streams each file out with writeEntry. unpack then lists the
 * temporary folder's top-level items, asks through confirmReplace when any already exist in the
 * target, removes each clashing item and moves the new one over with moveItem. The temporary
 * folder is removed by a destructor on every return path.
 */
#include "unpack.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include <fmt/format.h>

namespace tavin {

namespace fs = std::filesystem;

namespace {

// zip_discard closes the archive without writing anything back, which suits an archive that is
// only read.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct EntryCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};


// The entry's name split into its parts, or nothing when it would leave the
// unpack folder.
std::optional<std::vector<std::string>> safeParts(std::string_view name) {
  // An empty name or one starting with "/" is refused outright.
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  size_t start = 0;
  // The "<=" visits the part after the last slash too: "a/./b/" gives {"a", "b"}, while "a//b"
  // drops the empty part between the slashes.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    // ".." is refused even where it would stay inside, as in "a/../b".
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

bool isSymlinkEntry(zip_t* z, zip_uint64_t i) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  // Attributes that cannot be read count as a link, so the archive is refused.
  if (zip_file_get_external_attributes(z, i, 0, &system, &attributes) != 0) return true;
  // Unix entries keep their st_mode in the upper 16 bits of the external attributes.
  return system == ZIP_OPSYS_UNIX && S_ISLNK(attributes >> 16);
}

// Makes the folders of parts below root (all of them when whole).
bool makeFolders(const fs::path& root, const std::vector<std::string>& parts, bool whole) {
  fs::path p = root;
  // Precondition: parts is not empty, or size() - 1 would wrap. When not whole, the last part is
  // the file name and gets no folder.
  const size_t n = whole ? parts.size() : parts.size() - 1;
  for (size_t k = 0; k < n; ++k) {
    p /= parts[k];
    // EEXIST is allowed because earlier entries may have made the folder; lstat then rejects
    // anything at that path that is not a real folder, including a symbolic link.
    if (mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) return false;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

bool writeEntry(zip_t* z, zip_uint64_t i, const fs::path& target) {
  std::unique_ptr<zip_file_t, EntryCloser> in(zip_fopen_index(z, i, 0));
  if (!in) return false;
  // O_EXCL and O_NOFOLLOW make the open fail on an existing file or link, so two entries with the
  // same name fail the archive.
  const int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  char buf[1 << 16];
  bool ok = true;
  for (;;) {
    const zip_int64_t n = zip_fread(in.get(), buf, sizeof buf);
    // A negative count is a read error and zero is the end of the entry; both stop the loop.
    if (n < 0) ok = false;
    if (n <= 0) break;
    // Partial writes are resumed from done, and EINTR retries the same write.
    for (zip_int64_t done = 0; done < n;) {
      const ssize_t w = write(fd, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  if (close(fd) != 0) ok = false;
  // Closing checks the entry's checksum.
  if (zip_fclose(in.release()) != 0) ok = false;
  return ok;
}

base::Status copyThenRemove(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // copy_symlinks copies links as links instead of what they point at. On failure the partial copy
  // at to is removed.
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    fs::remove_all(to, ec);
    return base::Failf("could not move {}: {}", from.filename().string(), ec.message());
  }
  // Errors while removing the source are ignored; the move still counts as done.
  fs::remove_all(from, ec);
  return {};
}

}  // namespace

// n = 1 gives "Replace 1 existing file?"; any other count takes the plural "files".
std::string replaceMessage(size_t n) { return fmt::format("Replace {} existing file{}?", n, n == 1 ? "" : "s"); }

std::string replaceDetail(std::string_view folderName, const std::vector<std::string>& clashes) {
  std::string out = std::string(folderName) + " already contains ";
  // With 7 clashes, the first five names are listed, then ", …".
  const size_t shown = std::min<size_t>(clashes.size(), 5);
  for (size_t k = 0; k < shown; ++k) {
    if (k > 0) out += ", ";
    out += clashes[k];
  }
  if (clashes.size() > 5) out += ", \u2026";
  return out + ".";
}

std::string newUUID() {
  // GLib returns a lower-case UUID; both GLib strings are freed once copied into out.
  char* raw = g_uuid_string_random();
  char* upper = g_ascii_strup(raw, -1);
  std::string out = upper;
  g_free(upper);
  g_free(raw);
  return out;
}

base::Status extractZip(const std::string& zip, const std::string& into) {
  int err = 0;
  // ZIP_CHECKCONS makes opening fail on an inconsistent archive; every open error maps to
  // kUnpackFailed.
  std::unique_ptr<zip_t, ZipCloser> z(zip_open(zip.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err));
  if (!z) return base::Fail(kUnpackFailed);
  // A plain mkdir fails when into already exists, which enforces that the folder is fresh.
  if (mkdir(into.c_str(), 0755) != 0) return base::Failf("could not make {}: {}", into, std::strerror(errno));
  const zip_int64_t count = zip_get_num_entries(z.get(), 0);
  for (zip_int64_t k = 0; k < count; ++k) {
    const auto i = static_cast<zip_uint64_t>(k);
    const char* name = zip_get_name(z.get(), i, 0);
    // Entries are checked one at a time, so earlier entries may already be written when a later
    // one is refused.
    if (name == nullptr || isSymlinkEntry(z.get(), i)) return base::Fail(kUnpackFailed);
    const auto parts = safeParts(name);
    if (!parts) return base::Fail(kUnpackFailed);
    // Names such as "./" yield no parts and are skipped.
    if (parts->empty()) continue;
    // A trailing slash marks a folder entry, whose parts are all made as folders.
    const bool folder = std::string_view(name).ends_with('/');
    if (!makeFolders(into, *parts, folder)) return base::Fail(kUnpackFailed);
    if (folder) continue;
    fs::path target = into;
    for (const std::string& p : *parts) target /= p;
    if (!writeEntry(z.get(), i, target)) return base::Fail(kUnpackFailed);
  }
  return {};
}

base::Status moveItem(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) == 0) return {};
  if (errno == EXDEV) return copyThenRemove(from, to);
  return base::Failf("could not move {}: {}", fs::path(from).filename().string(), std::strerror(errno));
}

base::Status unpack(const std::string& zip, const std::string& folder, const UnpackOptions& options) {
  // A new UUID name lets extractZip's mkdir succeed under tempDir.
  const fs::path temp = fs::path(options.tempDir) / newUUID();
  // Whatever happens, the temporary folder goes last.
  struct Cleanup {
    fs::path path;
    // Runs on every return, the successful one included; removal errors are ignored.
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } cleanup{temp};

  // Extraction fails before anything in folder is touched.
  if (auto r = extractZip(zip, temp.string()); !r) return r;

  std::vector<std::string> items;
  std::error_code ec;
  // Only top-level items are listed, in directory order, which is also the order of moving and of
  // reveal.
  for (fs::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
    items.push_back(it->path().filename().string());
  }
  if (ec) return base::Failf("could not list the exported images: {}", ec.message());

  std::vector<std::string> clashes;
  for (const std::string& name : items) {
    std::error_code e;
    // symlink_status counts even a dangling link as a clash; a status error counts as none.
    if (fs::exists(fs::symlink_status(fs::path(folder) / name, e))) clashes.push_back(name);
  }
  if (!clashes.empty()) {
    const std::string folderName = fs::path(folder).filename().string();
    // A missing callback is taken as a decline: success with nothing moved.
    if (!options.confirmReplace || !options.confirmReplace(replaceMessage(clashes.size()),
                                                           replaceDetail(folderName, clashes))) {
      return {};
    }
  }

  std::vector<std::string> moved;
  for (const std::string& name : items) {
    const fs::path to = fs::path(folder) / name;
    std::error_code e;
    // Whatever stood at the target, file or folder, is removed first, and errors there are
    // ignored.
    fs::remove_all(to, e);
    // The first failing move ends the loop; items moved before it stay.
    if (auto r = moveItem((temp / name).string(), to.string()); !r) return r;
    moved.push_back(to.string());
  }
  // reveal is called only when at least one item was moved.
  if (options.reveal && !moved.empty()) options.reveal(moved);
  return {};
}

}  // namespace tavin
