// The preview routes: process, edit and proxy.
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pipeline/pipeline.h"
#include "server/body.h"
#include "server/names.h"
#include "server/server.h"

namespace server {
namespace {

// The same 409 shape the preset conflict uses, with a flag the client can test.
void writeSuperseded(httpd::ResponseWriter& w) {
  nlohmann::ordered_json rec;
  rec["error"] = "superseded by a newer request";
  rec["superseded"] = true;
  writeJSON(w, 409, rec);
}

// The supersede rule: the request counts itself on its kind's counter, waits
// for the upload's lock and then checks once that neither its client has
// gone nor a newer request of its kind has arrived meanwhile. Returns the
// held lock, or an unlocked one when the request is superseded.
std::unique_lock<std::mutex> takeTurn(upload& up, std::atomic<int64_t>& counter, const std::stop_token& stop) {
  // The number is taken before waiting, so later arrivals raise the counter while this request
  // blocks. With A=1 holding the lock and B=2 and C=3 waiting, B finds 3 and gives up, while C
  // goes ahead.
  const int64_t mine = ++counter;
  std::unique_lock lk(up.mu);
  // The check happens once, right after the lock is taken. A request that arrives after that does
  // not stop work already under way.
  if (stop.stop_requested() || counter.load() != mine) lk.unlock();
  return lk;
}

// A failure after the work began: no answer when the client has gone.
void failWork(httpd::Request& req, httpd::ResponseWriter& w, int status, const base::Error& err) {
  // A request whose client has left is abandoned, not answered.
  if (req.Stop().stop_requested()) return w.Abandon();
  writeErr(w, status, err);
}

}  // namespace

void Server::handleProcess(httpd::Request& req, httpd::ResponseWriter& w) {
  std::string id;
  settings::Settings s = settings::Base();
  adjust::Params params;
  if (auto ok = readRequest(req, {{"id", &id}, {"settings", &s}, {"adjust", &params}}); !ok) {
    return writeErr(w, 400, ok.error());
  }
  if (auto ok = s.Validate(); !ok) return writeErr(w, 400, ok.error());
  if (auto ok = params.Validate(); !ok) return writeErr(w, 400, ok.error());
  std::shared_ptr<upload> up = get(id);
  if (up == nullptr) return writeErr(w, 404, base::Error("image not found"));

  // Process requests and edit requests keep separate counters, so an edit never supersedes a
  // process request.
  auto turn = takeTurn(*up, up->gen, req.Stop());
  if (!turn.owns_lock()) return writeSuperseded(w);
  // A work slot is taken only after the upload's lock is held. If the wait for the slot is
  // cancelled, the request is abandoned.
  base::HeldSlot slot(sem_, req.Stop());
  if (!slot.Ok()) return w.Abandon();

  // prepared gets the full settings and adjustments. Edit and proxy pass the crop alone.
  auto ref = prepared(req.Stop(), up, s, params);
  if (!ref) return failWork(req, w, 422, ref.error());
  // The output is decoded here only when the encoding decodes it anyway;
  // otherwise the first rendering that needs it does, so that the answer
  // waits for the encoder alone.
  const bool keep = pipeline::DecodesOutput((*ref)->p, s);
  auto r = pipeline::Encode(req.Stop(), (*ref)->p, s, pipeline::Options{.KeepImages = keep, .Score = false});
  if (!r) {
    // Drops the prepared reference before answering the failure.
    ref->reset();
    return failWork(req, w, 422, r.error());
  }
  auto rid = newID();
  if (!rid) return writeErr(w, 500, rid.error());

  const auto in = static_cast<int64_t>(up->Data.size());
  const auto out = static_cast<int64_t>(r->Encoded.size());
  nlohmann::ordered_json ans;
  ans["resultId"] = *rid;
  ans["inputSize"] = in;
  ans["outputSize"] = out;
  // The share of bytes saved. An input of 1000 bytes and an output of 250 give 75.0, and a larger
  // output gives a negative figure.
  ans["savedPercent"] = 100.0 * (1.0 - static_cast<double>(out) / static_cast<double>(in));
  ans["srcWidth"] = r->SrcW;
  ans["srcHeight"] = r->SrcH;
  ans["width"] = r->W;
  ans["height"] = r->H;
  ans["inputFormat"] = r->InputFormat;
  ans["outputFormat"] = r->OutputFormat;
  ans["verified"] = r->Verified;
  ans["encodeMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(r->Duration).count();
  std::string filename = downloadName(up->Name, r->OutputFormat);
  ans["filename"] = filename;
  ans["quality"] = r->Quality;
  ans["score"] = r->Score ? nlohmann::ordered_json(*r->Score) : nlohmann::ordered_json(nullptr);

  std::string mime(mimeOf(r->OutputFormat));
  // An empty image is stored when the encoder did not keep a decoded output.
  vips::Image decoded = r->Decoded ? std::move(*r->Decoded) : vips::Image();
  // The prepared reference moves into the stored result along with the encoded bytes, under the
  // new result id.
  storeResult(*rid, std::move(r->Encoded), std::move(filename), std::move(mime), std::move(*ref),
              std::move(decoded));
  writeJSON(w, 200, ans);
}

void Server::handleEdit(httpd::Request& req, httpd::ResponseWriter& w) {
  std::string id, metadata;
  adjust::Params params;
  if (auto ok = readRequest(req, {{"id", &id}, {"adjust", &params}, {"metadata", &metadata}}); !ok) {
    return writeErr(w, 400, ok.error());
  }
  if (auto ok = params.Validate(); !ok) return writeErr(w, 400, ok.error());
  auto s = editSettings(metadata);
  if (!s) return writeErr(w, 400, s.error());
  std::shared_ptr<upload> up = get(id);
  if (up == nullptr) return writeErr(w, 404, base::Error("image not found"));

  // Uses the edit counter, so only process requests compete with each other on gen.
  auto turn = takeTurn(*up, up->edGen, req.Stop());
  if (!turn.owns_lock()) return writeSuperseded(w);
  base::HeldSlot slot(sem_, req.Stop());
  if (!slot.Ok()) return w.Abandon();

  adjust::Params cropOnly;
  cropOnly.Crop = params.Crop;
  // Preparation covers only the crop, so the pixel adjustments are applied on top of it and stay
  // out of the prepared state.
  auto ref = prepared(req.Stop(), up, *s, cropOnly);
  if (!ref) return failWork(req, w, 422, ref.error());

  const auto start = std::chrono::steady_clock::now();
  base::Result<Bytes> jpg = Bytes();
  std::optional<pipeline::Prepared> adjusted;
  // When every pixel adjustment is zero, the unadjusted preview of the prepared state is used
  // instead.
  if (!params.Pixels().IsZero()) {
    auto a = pipeline::Adjust(req.Stop(), (*ref)->p, params);
    if (!a) return failWork(req, w, 422, a.error());
    adjusted = std::move(*a);
  }
  if (adjusted) {
    // The adjusted preview is made for this answer alone.
    auto made = pipeline::DisplayJPEG(adjusted->Img, 92);
    // The adjusted image is closed as soon as the JPEG is made, before any error is checked.
    adjusted->Close();
    if (!made) return failWork(req, w, 422, made.error());
    jpg = std::make_shared<const std::vector<uint8_t>>(std::move(*made));
  } else {
    jpg = (*ref)->displayJPEG();
    if (!jpg) return failWork(req, w, 422, jpg.error());
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // The timing starts after preparation, so it covers adjusting and making the JPEG only.
  w.Header().Set("X-Zarn-Render-Ms", fmt::format("{}", ms));
  writeBytes(w, "image/jpeg", **jpg);
}

// Unlike process and edit, proxy takes no turn and cannot be superseded. It reads its options from
// the query and answers errors as plain text.
void Server::handleProxy(httpd::Request& req, httpd::ResponseWriter& w) {
  std::shared_ptr<upload> up = get(req.PathValue("id"));
  if (up == nullptr) return writeText(w, 404, "not found");
  auto s = editSettings(req.QueryValue("metadata"));
  if (!s) return writeText(w, 400, s.error().Message());
  auto crop = parseCrop(req.QueryValue("crop"));
  if (!crop) return writeText(w, 400, crop.error().Message());
  base::HeldSlot slot(sem_, req.Stop());
  if (!slot.Ok()) return w.Abandon();

  adjust::Params cropOnly;
  cropOnly.Crop = *crop;
  auto ref = prepared(req.Stop(), up, *s, cropOnly);
  if (!ref) {
    if (req.Stop().stop_requested()) return w.Abandon();
    return writeText(w, 422, ref.error().Message());
  }
  auto jpg = (*ref)->displayJPEG();
  // The reference is released before the answer is written, because the JPEG bytes are held
  // separately.
  ref->reset();
  if (!jpg) return writeText(w, 500, jpg.error().Message());
  writeBytes(w, "image/jpeg", **jpg);
}

}  // namespace server
