// The prepared-image and result caches.
#include <algorithm>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "adjust/json.h"
#include "base/memory.h"
#include "server/cache.h"
#include "server/scoring.h"
#include "server/server.h"
#include "settings/json.h"

namespace server {
namespace {

// Wraps the bytes in a shared immutable vector, so every holder of a cached rendering shares one
// buffer.
Bytes share(std::vector<uint8_t> b) { return std::make_shared<const std::vector<uint8_t>>(std::move(b)); }

// Reports to the test hook, when one is set, which rendering is about to be made.
void announce(const TestHooks* hooks, std::string_view what) {
  if (hooks != nullptr && hooks->Rendering) hooks->Rendering(what);
}

// Runs make once per gate; every caller gets the stored outcome.
base::Result<Bytes> once(std::once_flag& gate, Bytes& out, base::Error& err,
                         const std::function<base::Result<std::vector<uint8_t>>()>& make) {
  // The outcome, success or failure, is made once and never retried. A failure leaves out null, so
  // every later caller gets the stored error.
  std::call_once(gate, [&] {
    auto b = make();
    if (b) {
      out = share(std::move(*b));
    } else {
      err = std::move(b.error());
    }
  });
  if (!out) return std::unexpected(err);
  return out;
}

}  // namespace

base::Error errExpired() { return base::Error("this preview has expired; change a setting to refresh it"); }

// The key is the upload ID, a '|', then compact JSON of the resize settings, the metadata-strip
// flag and the adjustments, like "u1|{...}". dropUploadLocked relies on that "id|" prefix. Invalid
// UTF-8 is replaced, not thrown on.
std::string prepKey(std::string_view uploadID, const settings::Settings& s,
                    const adjust::Params& params) {
  nlohmann::ordered_json k;
  k["R"] = settings::ToJSON(s)["resize"];
  k["M"] = s.Metadata == settings::kStrip;
  k["A"] = adjust::ToJSON(params);
  std::string key(uploadID);
  key.push_back('|');
  key += k.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return key;
}

// --- prepEntry ---

prepEntry::~prepEntry() {
  // Closes the image and removes this entry's score reference from the shared score cache.
  p.Close();
  if (scores_ != nullptr) scores_->forget(this);
}

base::Result<Bytes> prepEntry::beforePNG() {
  return once(once_, png_, pngErr_, [&] {
    announce(hooks_, "before");
    return pipeline::DisplayPNG(p.Img);
  });
}

base::Result<Bytes> prepEntry::displayJPEG() {
  return once(jOnce_, jpg_, jpgErr_, [&] {
    announce(hooks_, "display");
    return pipeline::DisplayJPEG(p.Img, 92);
  });
}

// --- resultEntry ---

base::Status resultEntry::run(const std::function<base::Status()>& f) {
  // Every rendering of a result runs under its mutex, so they are serialized per result. After
  // close they fail as expired.
  std::lock_guard lk(mu_);
  if (closed_) return std::unexpected(errExpired());
  return f();
}

// Must be called with mu_ held, which run ensures. It decodes the encoded output on first use. A
// failed decode leaves decoded_ empty, so the next call tries again.
base::Result<const vips::Image*> resultEntry::decodedLocked(const std::stop_token& stop) {
  if (!decoded_) {
    announce(hooks_, "decode");
    ZARN_TRY(auto img, pipeline::DecodeOutput(encoded, stop));
    decoded_ = std::move(img);
  }
  return &decoded_;
}

base::Result<Bytes> resultEntry::afterPNG(const std::stop_token& stop) {
  Bytes out;
  auto st = run([&]() -> base::Status {
    // Only a success is cached in after_; an error is returned and the next request renders again.
    if (!after_) {
      announce(hooks_, "after");
      ZARN_TRY(const vips::Image* decoded, decodedLocked(stop));
      ZARN_TRY(auto png, pipeline::DisplayPNG(*decoded, stop));
      after_ = share(std::move(png));
    }
    out = after_;
    return {};
  });
  ZARN_RETURN_IF_ERROR(std::move(st));
  return out;
}

// Returns the after image only if it was already rendered, and a null Bytes otherwise; it never
// renders.
base::Result<Bytes> resultEntry::madeAfter() {
  Bytes out;
  auto st = run([&]() -> base::Status {
    out = after_;
    return {};
  });
  ZARN_RETURN_IF_ERROR(std::move(st));
  return out;
}

base::Result<Bytes> resultEntry::diffPNG(int64_t gain, const std::stop_token& stop) {
  Bytes out;
  auto st = run([&]() -> base::Status {
    // Difference images are cached per gain, so each gain is rendered at most once per result.
    auto it = diff_.find(gain);
    if (it == diff_.end()) {
      announce(hooks_, "diff");
      ZARN_TRY(const vips::Image* decoded, decodedLocked(stop));
      ZARN_TRY(auto png, pipeline::DiffPNG(prep->p.Img, *decoded, static_cast<double>(gain), stop));
      it = diff_.emplace(gain, share(std::move(png))).first;
    }
    out = it->second;
    return {};
  });
  ZARN_RETURN_IF_ERROR(std::move(st));
  return out;
}

base::Result<double> resultEntry::ssimulacra2(const std::stop_token& stop) {
  double out = 0;
  auto st = run([&]() -> base::Status {
    if (!score_) {
      announce(hooks_, "score");
      ZARN_TRY(const vips::Image* decoded, decodedLocked(stop));
      // The score is computed against the prepared image, keyed by its entry, and cached in score_
      // once it succeeds.
      ZARN_TRY(score_, scores_->score(prep.get(), prep->p.Img, *decoded, stop));
    }
    out = *score_;
    return {};
  });
  ZARN_RETURN_IF_ERROR(std::move(st));
  return out;
}

// Taking mu_ makes close wait for a running rendering. Afterwards the decoded image is closed and
// this result's hold on the prepared image is released.
void resultEntry::close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  decoded_.Close();
  prep.reset();
}

// --- the caches on the Server ---

base::Result<PrepRef> Server::prepared(const std::stop_token& stop,
                                       const std::shared_ptr<upload>& up,
                                       const settings::Settings& s, const adjust::Params& params) {
  // A hit marks the entry as most recently used. The lock is released before building, so two
  // requests can build the same key at once.
  std::string key = prepKey(up->ID, s, params);
  {
    std::lock_guard lk(mu_);
    auto it = preps_.find(key);
    if (it != preps_.end()) {
      it->second->used = ++seq_;
      return it->second;
    }
  }
  return buildPrepared(stop, up, s, params, std::move(key));
}

base::Result<PrepRef> Server::buildPrepared(const std::stop_token& stop,
                                            const std::shared_ptr<upload>& up,
                                            const settings::Settings& s,
                                            const adjust::Params& params, std::string key) {
  pipeline::Prepared p;
  // Without pixel adjustments the crop is prepared directly. Otherwise the crop-only entry is
  // fetched or built first; it has zero pixel adjustments, so this recursion is one level deep.
  if (params.Pixels().IsZero()) {
    ZARN_TRY(p, pipeline::PrepareCropped(stop, up->Data, s, params.Crop));
  } else {
    adjust::Params cropOnly;
    cropOnly.Crop = params.Crop;
    ZARN_TRY(PrepRef plain, prepared(stop, up, s, cropOnly));
    ZARN_TRY(auto adjusted, pipeline::Adjust(stop, plain->p, params));
    // When Adjust produces nothing, the crop-only entry itself serves these parameters.
    if (!adjusted) return plain;  // the pixels stay as they are
    p = std::move(*adjusted);
    // The crop-only reference is dropped here; its entry may still stay in the cache.
    plain.reset();
  }

  auto e = std::make_shared<prepEntry>(std::move(key), up->ID, std::move(p), &scores_, &hooks_);
  std::lock_guard lk(mu_);
  auto u = uploads_.find(up->ID);
  // If the upload was removed or replaced while building, the new entry is discarded rather than
  // cached.
  if (u == uploads_.end() || u->second != up) return base::Fail("image was removed");
  e->used = ++seq_;
  // Another request may have built the same image meanwhile: its entry
  // leaves the cache, its other holders keep it until they are done.
  preps_[e->key] = e;
  // Runs after the insert, so the new entry, being the most recently used, is never the one
  // removed.
  evictLocked();
  return e;
}

// Entries are ranked from most to least recently used. An entry is removed once it ranks past
// kMaxPrepared overall, or past kMaxPreparedPerUpload among its own upload's entries. byUse keeps
// each entry alive, so e.key and the string_view keys in perUpload stay valid after erase.
void Server::evictLocked() {
  std::vector<std::shared_ptr<prepEntry>> byUse;
  byUse.reserve(preps_.size());
  for (const auto& [key, e] : preps_) byUse.push_back(e);
  std::sort(byUse.begin(), byUse.end(), [](const auto& a, const auto& b) { return a->used > b->used; });
  std::unordered_map<std::string_view, int64_t> perUpload;
  for (size_t i = 0; i < byUse.size(); ++i) {
    prepEntry& e = *byUse[i];
    int64_t n = ++perUpload[e.uploadID];
    if (i >= kMaxPrepared || n > kMaxPreparedPerUpload) preps_.erase(e.key);
  }
}

void Server::storeResult(const std::string& rid, std::vector<uint8_t> encoded, std::string filename,
                         std::string mime, PrepRef prep, vips::Image decoded) {
  auto r = std::make_shared<resultEntry>(std::move(encoded), std::move(filename), std::move(mime),
                                         std::move(prep), std::move(decoded), &scores_, &hooks_);
  std::lock_guard lk(mu_);
  // Creation order from the shared sequence counter decides which results are pruned first.
  r->created = ++seq_;
  results_[rid] = std::move(r);
  pruneResultsLocked();
}

// The returned result stays usable after expiry, but its renderings then fail as expired.
std::shared_ptr<resultEntry> Server::result(std::string_view rid) {
  std::lock_guard lk(mu_);
  auto it = results_.find(rid);
  return it == results_.end() ? nullptr : it->second;
}

PrepRef Server::resultPrep(std::string_view rid) {
  std::lock_guard lk(mu_);
  auto it = results_.find(rid);
  if (it == results_.end()) return {};
  // A result in the map still holds its reference, so the image is open.
  return it->second->prep;
}

base::Result<Bytes> Server::resultBefore(std::string_view rid) {
  PrepRef ref = resultPrep(rid);
  // An unknown result yields empty Bytes, not an error.
  if (!ref) return Bytes();
  return ref->beforePNG();
}

void Server::pruneResultsLocked() {
  // Sorting newest first means every result past the first kMaxResults is older, and those are the
  // ones expired.
  if (results_.size() <= kMaxResults) return;
  std::vector<std::pair<uint64_t, std::string>> byAge;
  for (const auto& [rid, r] : results_) byAge.emplace_back(r->created, rid);
  std::sort(byAge.begin(), byAge.end(), std::greater<>());
  for (size_t i = kMaxResults; i < byAge.size(); ++i) expireLocked(byAge[i].second);
}

void Server::expireLocked(const std::string& rid) {
  auto it = results_.find(rid);
  if (it == results_.end()) return;
  // The result is moved out of the map before close is posted, so closing waits for its renderings
  // on the background thread, not under the server lock.
  std::shared_ptr<resultEntry> r = std::move(it->second);
  results_.erase(it);
  // Under the result lock alone: a rendering under it ends before the
  // prepared image can be released.
  expiries_.Post([r] { r->close(); });
  // Queued after the expiry, when the result itself is gone too.
  giveBackLater();
}

void Server::giveBackLater() {
  // Each call takes a new number. A queued give-back whose number is no longer the latest skips
  // itself.
  const uint64_t call = ++giveBackCalls_;
  expiries_.Post([this, call] {
    // A later call's give-back comes after more freed memory, and after
    // this one: it alone is needed.
    if (giveBackCalls_ != call) return;
    if (hooks_.GiveBack) {
      hooks_.GiveBack();
    } else {
      base::ReturnFreedMemory();
    }
  });
}

// preps_ is ordered, so every key starting with "id|" lies in one run from lower_bound. Results
// that still hold these entries keep them alive.
void Server::dropUploadLocked(const std::string& id) {
  uploads_.erase(id);
  const std::string prefix = id + "|";
  for (auto it = preps_.lower_bound(prefix); it != preps_.end() && it->first.starts_with(prefix);) {
    it = preps_.erase(it);
  }
}

size_t Server::preparedCount() {
  std::lock_guard lk(mu_);
  return preps_.size();
}

size_t Server::resultCount() {
  std::lock_guard lk(mu_);
  return results_.size();
}

// Counts the score cache's own entries; this takes no server lock.
size_t Server::scoreReferenceCount() { return scores_.count(); }

}  // namespace server
