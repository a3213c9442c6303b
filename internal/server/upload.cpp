// Uploads: the upload, delete, clear, metadata and thumbnail routes.
#include "server/upload.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "pipeline/pipeline.h"
#include "server/server.h"
#include "settings/settings.h"
#include "vips/binding.h"

namespace server {
namespace {

// Counted in bytes of UTF-8 text, not in characters.
constexpr size_t kValueCut = 500;

// Case-sensitive prefix match: only "exif-" needs its dash, so "exifdata" falls to "image", while
// "icc-profile-data" matches "icc". Every view returned points at a string literal, never into
// key.
std::string_view groupOf(std::string_view key) {
  if (key.starts_with("exif-")) return "exif";
  for (std::string_view g : {"xmp", "iptc", "icc"}) {
    if (key.starts_with(g)) return g;
  }
  return "image";
}

// Matches a listed word anywhere in the ASCII-lowercased key, so "SerialNumber" hits "serial" and
// "exif-ifd2-MakerNote" hits "maker". Bytes outside A to Z are left as they are.
bool sensitive(std::string_view key) {
  std::string lower(key);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
  for (std::string_view word : {"gps", "serial", "owner", "artist", "copyright", "maker"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// The body, at most limit bytes. A declared length over the limit fails at
// once, before anything is read or held.
base::Result<std::vector<uint8_t>> readBody(httpd::Request& req) {
  std::vector<uint8_t> data;
  std::string_view declared = req.Header.Get("Content-Length");
  uint64_t length = 0;
  // A missing or partly numeric length such as "12x" skips the early refusal and the reserve; the
  // body is then read to its end.
  auto [end, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), length);
  if (!declared.empty() && ec == std::errc() && end == declared.data() + declared.size()) {
    if (length > req.BodyLimit()) return base::Fail(std::string(httpd::kBodyTooLarge));
    data.reserve(length);
  }
  char buf[1 << 16];
  for (;;) {
    ZARN_TRY(const size_t n, req.Read(buf));
    if (n == 0) return data;
    data.insert(data.end(), buf, buf + n);
  }
}

}  // namespace

// Trailing slashes are trimmed down to a lone "/", which is kept. So "a/b/" gives "b", "///" gives
// "image" through "/", and ".." stays "..".
std::string uploadName(std::string_view query) {
  std::string_view name = query;
  while (name.size() > 1 && name.ends_with('/')) name.remove_suffix(1);
  if (name != "/") {
    size_t slash = name.rfind('/');
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  }
  if (name.empty() || name == "." || name == "/") return "image";
  return std::string(name);
}

std::string cutValue(std::string_view value) {
  if (value.size() <= kValueCut) return std::string(value);
  // Advances one UTF-8 sequence at a time and stops before one that would pass byte 500. For 499
  // 'a' followed by "é", 499 bytes are kept; the ellipsis then adds three more.
  size_t at = 0;
  while (at < value.size()) {
    char32_t rune = 0;
    size_t n = base::DecodeRune(value, at, &rune);
    if (n == 0) n = 1;  // a stray byte counts alone
    if (at + n > kValueCut) break;
    at += n;
  }
  return std::string(value.substr(0, at)) + "\u2026";
}

std::vector<field> metadataRows(const std::map<std::string, std::string>& fields) {
  std::vector<field> rows;
  rows.reserve(fields.size());
  for (const auto& [key, value] : fields) {
    rows.push_back(field{key, groupOf(key), cutValue(value), sensitive(key)});
  }
  // Keys are unique, so this unstable sort still has one result. In byte order "SerialNumber"
  // comes before "orientation" within the image group.
  std::sort(rows.begin(), rows.end(), [](const field& a, const field& b) {
    return std::tie(a.Group, a.Name) < std::tie(b.Group, b.Name);
  });
  return rows;
}

base::Result<std::vector<uint8_t>> thumbnail(const std::stop_token& stop,
                                             std::span<const uint8_t> data) {
  settings::Settings s = settings::Base();
  s.Metadata = settings::kStrip;
  // A 600 x 400 upload fits to 320 x 213, with its metadata stripped.
  s.Resize = settings::Resize{settings::kFit, 320, 320, false};
  ZARN_TRY(pipeline::Prepared p, pipeline::Prepare(stop, data, s));
  auto jpg = pipeline::DisplayJPEG(p.Img, 80);
  p.Close();
  return jpg;
}

void Server::handleUpload(httpd::Request& req, httpd::ResponseWriter& w) {
  auto up = std::make_shared<upload>();
  // Set first because every later failure message is prefixed with the name.
  up->Name = uploadName(req.QueryValue("name"));
  auto data = readBody(req);
  // Every readBody failure is answered 413, not only an over-long declared length.
  if (!data) return writeErr(w, 413, data.error());
  up->Data = std::move(*data);
  auto failed = [&](const base::Error& err) {
    writeErr(w, 422, base::Error::Wrap(up->Name, err));
  };

  // The kind of file comes from its first bytes, before anything parses it.
  auto input = pipeline::CheckInput(up->Data);
  if (!input) {
    // Only the unsupported kind gets the list of accepted formats; other refusals, such as an
    // empty file, keep their own message.
    if (!input.error().Is(base::ErrorKind::kUnsupported)) return failed(input.error());
    return writeErr(w, 422, base::Error(fmt::format(
                                "{}: unsupported format; supported: PNG, JPEG, WebP", up->Name)));
  }
  up->Format = std::move(input->Format);

  // A header that declares too many pixels is refused before decoding.
  auto header = vips::ReadHeader(up->Data, nullptr, req.Stop());
  // Orientations 5 to 8 turn a quarter, so width and height trade places. A 64 x 48 JPEG with
  // orientation 6 is checked and reported as 48 x 64.
  const bool turned = header && header->Orientation >= 5 && header->Orientation <= 8;
  // An unreadable header skips this check and leaves the decode to decide.
  if (header) {
    auto fits = turned ? pipeline::CheckInputSize(header->Height, header->Width)
                       : pipeline::CheckInputSize(header->Width, header->Height);
    if (!fits) return failed(fits.error());
  }

  // The decode and the thumbnail are heavy work, in a slot.
  base::HeldSlot slot(sem_, req.Stop());
  // If no slot comes under the request's stop, the request ends with no answer and nothing is
  // stored.
  if (!slot.Ok()) return w.Abandon();
  {
    // Read as every user's file is: a damaged one fails here, once, rather
    // than loading grey and failing again in the thumbnail. A client that
    // goes away stops the decode.
    auto img = vips::LoadInput(up->Data, nullptr, req.Stop());
    if (!img) return failed(img.error());
    up->W = img->Width();
    up->H = img->Height();
    up->Fields = img->Fields();
  }  // the decoded image served only the checks above
  // The decoded pixels are unturned, so they are swapped to the upright size.
  if (turned) std::swap(up->W, up->H);

  auto thumb = thumbnail(req.Stop(), up->Data);
  if (!thumb) return failed(thumb.error());
  up->Thumb = std::move(*thumb);

  // The ID is made only after every check has passed, so a refused upload is never stored.
  auto id = newID();
  if (!id) return failed(id.error());
  up->ID = std::move(*id);
  storeUpload(up);

  nlohmann::ordered_json rec;
  rec["id"] = up->ID;
  rec["name"] = up->Name;
  rec["size"] = up->Data.size();
  rec["width"] = up->W;
  rec["height"] = up->H;
  rec["format"] = up->Format;
  writeJSON(w, 200, rec);
}

// The shared reference is taken under the lock, so the upload outlives a concurrent delete for as
// long as this caller holds it.
std::shared_ptr<upload> Server::get(std::string_view id) {
  std::lock_guard lk(mu_);
  auto it = uploads_.find(id);
  return it == uploads_.end() ? nullptr : it->second;
}

size_t Server::uploadCount() {
  std::lock_guard lk(mu_);
  return uploads_.size();
}

void Server::storeUpload(std::shared_ptr<upload> up) {
  std::lock_guard lk(mu_);
  uploads_[up->ID] = std::move(up);
}

void Server::handleClear(httpd::Request&, httpd::ResponseWriter& w) {
  {
    // Each loop takes the first entry every round, so it ends only as the called function removes
    // that entry. The key is copied first.
    std::lock_guard lk(mu_);
    while (!uploads_.empty()) dropUploadLocked(std::string(uploads_.begin()->first));
    while (!results_.empty()) expireLocked(std::string(results_.begin()->first));
  }
  giveBackLater();
  writeJSON(w, 200, {{"ok", true}});
}

void Server::handleDelete(httpd::Request& req, httpd::ResponseWriter& w) {
  {
    std::lock_guard lk(mu_);
    // An unknown id is no error, so deleting twice answers ok both times.
    dropUploadLocked(std::string(req.PathValue("id")));
  }
  giveBackLater();
  writeJSON(w, 200, {{"ok", true}});
}

void Server::handleMetadata(httpd::Request& req, httpd::ResponseWriter& w) {
  std::shared_ptr<upload> up = get(req.PathValue("id"));
  if (up == nullptr) return writeErr(w, 404, base::Error("image not found"));
  // With no fields the answer has "fields": null; the first push_back turns the null into an
  // array.
  nlohmann::ordered_json fields = nullptr;
  for (const field& f : metadataRows(up->Fields)) {
    nlohmann::ordered_json row;
    row["Name"] = f.Name;
    row["Group"] = f.Group;
    row["Value"] = f.Value;
    row["Sensitive"] = f.Sensitive;
    fields.push_back(std::move(row));
  }
  nlohmann::ordered_json out;
  out["name"] = up->Name;
  out["format"] = up->Format;
  out["width"] = up->W;
  out["height"] = up->H;
  out["size"] = up->Data.size();
  out["fields"] = std::move(fields);
  writeJSON(w, 200, out);
}

void Server::handleThumb(httpd::Request& req, httpd::ResponseWriter& w) {
  std::shared_ptr<upload> up = get(req.PathValue("id"));
  // Unlike the metadata route, a missing upload gets a plain-text 404.
  if (up == nullptr) return writeText(w, 404, "not found");
  // The browser may keep the thumbnail privately for 86400 s, one day.
  w.Header().Set("Cache-Control", "private, max-age=86400");
  writeBytes(w, "image/jpeg", up->Thumb);
}

}  // namespace server
