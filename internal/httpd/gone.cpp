#include "httpd/gone.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace httpd::detail {

goneWatcher::goneWatcher() {
  if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  thread_ = std::thread([this] { run(); });
}

goneWatcher::~goneWatcher() {
  Stop();
  for (int fd : pipe_) {
    if (fd >= 0) close(fd);
  }
}

void goneWatcher::wake() {
  char c = 1;
  if (pipe_[1] >= 0) (void)!write(pipe_[1], &c, 1);  // a full pipe wakes anyway
}

uint64_t goneWatcher::Watch(int fd, std::shared_ptr<std::stop_source> stop) {
  uint64_t key;
  {
    std::lock_guard lk(mu_);
    key = next_++;
    entries_.emplace(key, entry{fd, std::move(stop)});
  }
  wake();
  return key;
}

void goneWatcher::Unwatch(uint64_t key) {
  {
    std::lock_guard lk(mu_);
    entries_.erase(key);
  }
  wake();
}

void goneWatcher::Stop() {
  {
    std::lock_guard lk(mu_);
    quit_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
}

void goneWatcher::run() {
  std::vector<pollfd> fds;
  std::vector<uint64_t> keys;
  for (;;) {
    fds.assign(1, pollfd{pipe_[0], POLLIN, 0});
    keys.assign(1, 0);
    {
      std::lock_guard lk(mu_);
      if (quit_) return;
      for (const auto& [key, e] : entries_) {
        // Only the peer's end of the connection counts: body bytes and
        // pipelined requests arrive as POLLIN, which is not asked for.
        fds.push_back(pollfd{e.fd, POLLRDHUP, 0});
        keys.push_back(key);
      }
    }
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) {
      char buf[256];
      while (read(pipe_[0], buf, sizeof buf) > 0) {
      }
    }
    std::vector<std::shared_ptr<std::stop_source>> fire;
    {
      std::lock_guard lk(mu_);
      for (size_t i = 1; i < fds.size(); ++i) {
        if ((fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0) continue;
        auto it = entries_.find(keys[i]);
        if (it == entries_.end()) continue;  // finished meanwhile
        fire.push_back(std::move(it->second.stop));
        entries_.erase(it);
      }
    }
    // Outside the lock: stop callbacks may take locks of their own.
    for (auto& s : fire) s->request_stop();
  }
}

}  // namespace httpd::detail
