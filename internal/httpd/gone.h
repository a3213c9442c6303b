// Watches the sockets of requests in progress and fires a request's stop
// source when its client goes away (the peer closed or reset the
// connection). One thread per server; Watch and Unwatch are thread-safe.
#ifndef ZARN_HTTPD_GONE_H_
#define ZARN_HTTPD_GONE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace httpd::detail {

class goneWatcher {
 public:
  goneWatcher();
  ~goneWatcher();
  goneWatcher(const goneWatcher&) = delete;
  goneWatcher& operator=(const goneWatcher&) = delete;

  // Starts watching fd for this request; returns the key for Unwatch.
  uint64_t Watch(int fd, std::shared_ptr<std::stop_source> stop);
  // Ends the watch before the socket is closed or reused.
  void Unwatch(uint64_t key);
  // Ends the thread; later watches are kept but never fire.
  void Stop();

 private:
  struct entry {
    int fd;
    std::shared_ptr<std::stop_source> stop;
  };
  void run();
  void wake();

  std::mutex mu_;
  std::map<uint64_t, entry> entries_;
  uint64_t next_ = 1;
  bool quit_ = false;
  int pipe_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace httpd::detail

#endif  // ZARN_HTTPD_GONE_H_
