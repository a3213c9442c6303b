/*
 * Scores a result against its prepared image through a metric reference cached per owner, within a
 * byte budget, evicting the least recently used first. score looks up or reserves an entry under
 * mu_ and evicts others until the budget holds. It then makes the reference lazily under the
 * entry's own lock and scores through it. forget, count and bytes read or drop entries under mu_.
 */
#include "server/scoring.h"

#include <vector>

namespace server {

base::Result<double> scoreReferences::score(const void* owner, const vips::Image& ref,
                                            const vips::Image& dist, const std::stop_token& stop) {
  const int64_t bands = ref.Bands();
  const int64_t need = pipeline::ScoreReference::HeldBytes(ref.Width(), ref.Height(), bands == 2 || bands == 4);
  std::shared_ptr<kept> k;
  std::vector<std::shared_ptr<kept>> dropped;  // freed once the lock is given up
  {
    std::lock_guard lk(mu_);
    if (auto it = kept_.find(owner); it != kept_.end()) {
      k = it->second;
    } else if (need <= budget_) {
      k = std::make_shared<kept>();
      k->bytes = need;
      kept_.emplace(owner, k);
      held_ += need;
      // This loop always finds an entry to evict: since need <= budget_, while held_ is over
      // budget some other owner's entry must still remain.
      while (held_ > budget_) {
        auto oldest = kept_.end();
        for (auto at = kept_.begin(); at != kept_.end(); ++at) {
          if (at->first != owner && (oldest == kept_.end() || at->second->used < oldest->second->used)) oldest = at;
        }
        held_ -= oldest->second->bytes;
        dropped.push_back(std::move(oldest->second));
        kept_.erase(oldest);
      }
    }
    // Recency is stamped on hits as well as on new entries; the eviction scan above picks the
    // smallest stamp.
    if (k) k->used = ++seq_;
  }
  dropped.clear();
  // A reference too large for the whole budget is never kept, so the image is scored directly and
  // nothing is recorded.
  if (!k) return pipeline::Score(ref, dist, stop);

  std::lock_guard lk(k->mu);
  if (!k->ref) {
    if (hooks_ != nullptr && hooks_->Rendering) hooks_->Rendering("reference");
    auto made = pipeline::ScoreReference::Make(ref);
    if (!made) {
      // Nothing is kept, so its share of the budget goes too.
      std::lock_guard held(mu_);
      // Only the entry this call reserved is removed: if the owner was forgotten and reserved anew
      // meanwhile, the newer entry stays.
      if (auto it = kept_.find(owner); it != kept_.end() && it->second == k) {
        held_ -= k->bytes;
        kept_.erase(it);
      }
      return std::unexpected(made.error());
    }
    k->ref = std::move(*made);
  }
  return k->ref->Score(dist, stop);
}

void scoreReferences::forget(const void* owner) {
  std::shared_ptr<kept> gone;  // freed once the lock is given up
  std::lock_guard lk(mu_);
  auto it = kept_.find(owner);
  if (it == kept_.end()) return;
  held_ -= it->second->bytes;
  gone = std::move(it->second);
  kept_.erase(it);
}

size_t scoreReferences::count() {
  std::lock_guard lk(mu_);
  return kept_.size();
}

int64_t scoreReferences::bytes() {
  std::lock_guard lk(mu_);
  return held_;
}

}  // namespace server
