#include "uploads.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <glib.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <memory>
#include <system_error>

#include "base/utf8.h"
#include "base/fd.h"

namespace tavin {

namespace fs = std::filesystem;

namespace {

constexpr unsigned kTimeoutSeconds = 60;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The next character of s at *i, lower-cased; an invalid byte stands for
// itself above the range of characters.
char32_t nextFolded(std::string_view s, size_t* i) {
  char32_t c;
  size_t n = base::DecodeRune(s, *i, &c);
  if (n == 0) {
    c = 0x110000 + static_cast<unsigned char>(s[*i]);
    n = 1;
  } else {
    c = g_unichar_tolower(c);
  }
  *i += n;
  return c;
}

size_t digitRunEnd(std::string_view s, size_t i) {
  while (i < s.size() && isDigit(s[i])) ++i;
  return i;
}

// Compares two runs of digits by their value.
int compareNumbers(std::string_view x, std::string_view y) {
  auto significant = [](std::string_view d) {
    size_t z = 0;
    while (z + 1 < d.size() && d[z] == '0') ++z;
    return d.substr(z);
  };
  x = significant(x);
  y = significant(y);
  if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  const int c = x.compare(y);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool isImageName(const fs::path& p) {
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".webp";
}

// Files that can be read to their end without waiting on anyone, and
// folders, which a walk takes when named like images.
bool isTakenKind(const fs::file_status& st) { return fs::is_regular_file(st) || fs::is_directory(st); }

// Appends the image entries below dir, leaving out hidden entries and what
// lies below them; folders that cannot be read are skipped.
void walk(const fs::path& dir, std::vector<std::string>* out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path& p = it->path();
    if (p.filename().string().starts_with('.')) continue;
    std::error_code kindError;
    if (isImageName(p) && isTakenKind(it->status(kindError))) out->push_back(p.string());
    // Symbolic links to folders are listed, not followed.
    if (it->is_directory(ec) && !it->is_symlink(ec)) walk(p, out);
  }
}

// Uploader's JSON texts go into script source: invalid UTF-8 in a name
// becomes U+FFFD instead of failing.
std::string compact(const Record& j) { return j.dump(-1, ' ', false, Record::error_handler_t::replace); }

}  // namespace

bool naturalLess(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      const size_t ie = digitRunEnd(a, i);
      const size_t je = digitRunEnd(b, j);
      const int c = compareNumbers(a.substr(i, ie - i), b.substr(j, je - j));
      if (c != 0) return c < 0;
      i = ie;
      j = je;
      continue;
    }
    const char32_t ca = nextFolded(a, &i);
    const char32_t cb = nextFolded(b, &j);
    if (ca != cb) return ca < cb;
  }
  return i == a.size() && j < b.size();
}

std::vector<std::string> expand(const std::vector<std::string>& paths) {
  std::vector<std::string> result;
  for (const std::string& path : paths) {
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (ec || !fs::exists(st)) continue;
    if (fs::is_directory(st)) {
      walk(path, &result);
    } else if (fs::is_regular_file(st) && isImageName(path)) {
      result.push_back(path);
    }
  }
  std::stable_sort(result.begin(), result.end(),
                   [](const std::string& a, const std::string& b) { return naturalLess(a, b); });
  return result;
}

FileRead readForUpload(const std::string& path, uint64_t limit) {
  // Non-blocking, so opening a FIFO does not wait for a writer.
  base::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat st;
  if (fd.Get() < 0 || fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(ReadFailure::kUnreadable);
  }
  const uint64_t announced = static_cast<uint64_t>(st.st_size);
  if (announced > limit) return std::unexpected(ReadFailure::kTooLarge);
  // One byte more than announced notices a file that grew meanwhile.
  std::string bytes(announced + 1, '\0');
  size_t have = 0;
  for (;;) {
    if (have == bytes.size()) {
      if (have > limit) return std::unexpected(ReadFailure::kTooLarge);
      bytes.resize(std::min<uint64_t>(uint64_t{2} * have, limit + 1));
    }
    const ssize_t n = read(fd.Get(), bytes.data() + have, bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ReadFailure::kUnreadable);
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  bytes.resize(have);
  return bytes;
}

std::string readFailureToast(const std::string& name, ReadFailure failure) {
  switch (failure) {
    case ReadFailure::kTooLarge:
      return name + ": file too large";
    case ReadFailure::kUnreadable:
      break;
  }
  return "Could not read " + name;
}

std::optional<std::string> uploadURL(const std::string& base, std::string_view name) {
  GUri* uri = g_uri_parse(base.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (uri == nullptr) return std::nullopt;
  std::string path = g_uri_get_path(uri);
  if (!path.ends_with('/')) path += '/';
  path += "api/images";
  // Only letters, digits and "-._~" stay as they are.
  char* escaped = g_uri_escape_string(std::string(name).c_str(), nullptr, false);
  const std::string query = std::string("name=") + escaped;
  g_free(escaped);
  GUri* built = g_uri_build(G_URI_FLAGS_ENCODED, g_uri_get_scheme(uri), g_uri_get_userinfo(uri),
                            g_uri_get_host(uri), g_uri_get_port(uri), path.c_str(), query.c_str(), nullptr);
  char* text = g_uri_to_string(built);
  std::string result = text;
  g_free(text);
  g_uri_unref(built);
  g_uri_unref(uri);
  return result;
}

std::string toastScript(const std::string& message) {
  return "toast(" + compact(Record::array({message})) + "[0], true, 6000)";
}

std::string adoptScript(const std::vector<Record>& done) {
  Record list = Record::array();
  for (const Record& r : done) list.push_back(r);
  return "window.zarnAdopt(" + compact(list) + ")";
}

// One run of uploads: what is left to send and what has been stored.
struct Uploader::Run {
  std::weak_ptr<int> owner;  // expires with the Uploader
  Uploader* uploader = nullptr;
  std::deque<std::string> files;
  std::string base;
  std::vector<Record> done;
  std::string name;  // of the file in flight
  SoupMessage* message = nullptr;

  ~Run() {
    if (message != nullptr) g_object_unref(message);
  }
};

Uploader::Uploader(Options options)
    : options_(std::move(options)), alive_(std::make_shared<int>(0)), session_(soup_session_new()) {
  soup_session_set_timeout(session_, kTimeoutSeconds);
  // The engine is on the loopback address: never through a proxy.
  soup_session_set_proxy_resolver(session_, nullptr);
}

Uploader::~Uploader() {
  alive_.reset();
  soup_session_abort(session_);
  g_object_unref(session_);
}

void Uploader::addFiles(const std::vector<std::string>& paths) {
  std::vector<std::string> files = expand(paths);
  if (files.empty()) return;
  if (pageLoaded_ && baseURL_) {
    upload(std::move(files), *baseURL_);
    return;
  }
  pendingFiles_.insert(pendingFiles_.end(), files.begin(), files.end());
}

void Uploader::pageFinished() {
  pageLoaded_ = true;
  if (pendingFiles_.empty() || !baseURL_) return;
  std::vector<std::string> files = std::move(pendingFiles_);
  pendingFiles_.clear();
  upload(std::move(files), *baseURL_);
}

void Uploader::upload(std::vector<std::string> files, std::string base, std::vector<Record> done) {
  auto run = std::make_unique<Run>();
  run->owner = alive_;
  run->uploader = this;
  run->files.assign(std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
  run->base = std::move(base);
  run->done = std::move(done);
  step(run.release());
}

void Uploader::showToast(const std::string& message) { options_.evaluate(toastScript(message)); }

namespace {

void readInThread(GTask* task, gpointer, gpointer data, GCancellable*) {
  const auto* path = static_cast<const std::string*>(data);
  g_task_return_pointer(task, new FileRead(readForUpload(*path)),
                        [](gpointer p) { delete static_cast<FileRead*>(p); });
}

void fileReadDone(GObject* source, GAsyncResult* res, gpointer data);
void uploadAnswered(GObject* source, GAsyncResult* res, gpointer data);

}  // namespace

// Reads the run's next file, or ends the run. Takes the run; it comes back
// through fileReadDone.
void Uploader::step(Run* raw) {
  std::unique_ptr<Run> run(raw);
  if (run->files.empty()) {
    if (!run->done.empty()) options_.evaluate(adoptScript(run->done));
    if (options_.runEnded) options_.runEnded();
    return;
  }
  std::string file = std::move(run->files.front());
  run->files.pop_front();
  run->name = fs::path(file).filename().string();
  // Read on one of GIO's worker threads: the window keeps answering however
  // slow the disk. The answer comes back on this thread's main context.
  GTask* task = g_task_new(nullptr, nullptr, fileReadDone, run.release());
  g_task_set_task_data(task, new std::string(std::move(file)),
                       [](gpointer p) { delete static_cast<std::string*>(p); });
  g_task_run_in_thread(task, readInThread);
  g_object_unref(task);
}

// The file is read: its bytes go to the engine, a failure to a toast.
// Takes the run; it comes back through uploadAnswered, or goes on at once.
void Uploader::fileRead(Run* raw, FileRead outcome) {
  std::unique_ptr<Run> run(raw);
  if (!outcome) {
    showToast(readFailureToast(run->name, outcome.error()));
    return step(run.release());
  }
  const std::optional<std::string> url = uploadURL(run->base, run->name);
  SoupMessage* message = url ? soup_message_new("POST", url->c_str()) : nullptr;
  if (message == nullptr) {
    showToast(run->name + ": upload failed");
    return step(run.release());
  }
  // The bytes live until the client is done with the request.
  auto* held = new std::string(std::move(*outcome));
  GBytes* body = g_bytes_new_with_free_func(held->data(), held->size(),
                                            [](gpointer p) { delete static_cast<std::string*>(p); }, held);
  soup_message_set_request_body_from_bytes(message, nullptr, body);
  g_bytes_unref(body);
  run->message = message;
  soup_session_send_and_read_async(session_, message, G_PRIORITY_DEFAULT, nullptr, uploadAnswered, run.release());
}

// The answer to one upload: the record goes to done, a failure to a toast;
// then the run goes on with its next file.
void Uploader::answered(Run* raw, GBytes* body, const GError* error) {
  std::unique_ptr<Run> run(raw);
  std::optional<Record> record;
  if (body != nullptr && g_bytes_get_size(body) > 0) {
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(body, &size));
    Record parsed = Record::parse(data, data + size, nullptr, false);
    if (parsed.is_object()) record = std::move(parsed);
  }
  const bool ok = error == nullptr && soup_message_get_status(run->message) == SOUP_STATUS_OK && record &&
                  record->contains("id");
  g_object_unref(run->message);
  run->message = nullptr;
  if (ok) {
    run->done.push_back(std::move(*record));
  } else if (record && record->contains("error") && (*record)["error"].is_string()) {
    // The engine's text usually names the file already.
    const std::string text = (*record)["error"].get<std::string>();
    showToast(text.starts_with(run->name + ": ") ? text : run->name + ": " + text);
  } else {
    showToast(run->name + ": " + (error != nullptr ? error->message : "upload failed"));
  }
  step(run.release());
}

namespace {

void fileReadDone(GObject*, GAsyncResult* res, gpointer data) {
  auto* run = static_cast<Uploader::Run*>(data);
  std::unique_ptr<FileRead> outcome(static_cast<FileRead*>(g_task_propagate_pointer(G_TASK(res), nullptr)));
  if (run->owner.expired()) {
    delete run;
  } else {
    run->uploader->fileRead(run, std::move(*outcome));
  }
}

void uploadAnswered(GObject* source, GAsyncResult* res, gpointer data) {
  auto* run = static_cast<Uploader::Run*>(data);
  GError* error = nullptr;
  GBytes* body = soup_session_send_and_read_finish(reinterpret_cast<SoupSession*>(source), res, &error);
  if (run->owner.expired()) {
    // The Uploader is gone: so is the page the run was for.
    delete run;
  } else {
    run->uploader->answered(run, body, error);
  }
  if (body != nullptr) g_bytes_unref(body);
  if (error != nullptr) g_error_free(error);
}

}  // namespace

}  // namespace tavin
