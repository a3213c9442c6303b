// One background thread that runs posted work in order (the result
// expiries and the give-back of freed memory), so that a request never
// waits for image memory to be freed.
#ifndef ZARN_SERVER_BACKGROUND_H_
#define ZARN_SERVER_BACKGROUND_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace server {

class Background {
 public:
  Background();
  // Runs what is still queued, then joins the thread.
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  void Post(std::function<void()> f);
  // Waits until everything posted before the call has run.
  void Drain();

 private:
  void loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  bool busy_ = false;                        // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::thread thread_;
};

}  // namespace server

#endif  // ZARN_SERVER_BACKGROUND_H_
