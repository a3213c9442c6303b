/*
 * Runs posted functions one at a time, in posting order, on a single thread. One mutex and
 * condition variable guard the queue and two flags: busy_ lets Drain wait for the running function
 * too, and stopping_ tells the loop to exit once the queue is empty.
 */
#include "server/background.h"

namespace server {

Background::Background() : thread_([this] { loop(); }) {}

Background::~Background() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void Background::Post(std::function<void()> f) {
  {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(f));
  }
  // notify_all because the loop and any Drain callers wait on the same condition variable.
  cv_.notify_all();
}

void Background::Drain() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return queue_.empty() && !busy_; });
}

void Background::loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
    // Returns only when the queue is empty, so a stop still runs all work queued before it.
    if (queue_.empty()) return;  // stopping, and nothing left
    std::function<void()> f = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lk.unlock();
    f();
    // The function and its captures are destroyed before busy_ clears, so Drain returns only after
    // that destruction.
    f = nullptr;
    lk.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

}  // namespace server
