#include "mcpserver/stdio.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "base/fd.h"
#include "base/syserr.h"

namespace mcpserver {
namespace {

// Writes whole lines; one lock keeps the calls' threads from interleaving.
class lineWriter {
 public:
  explicit lineWriter(int fd) : fd_(fd) {}

  void Write(const Json& msg) {
    std::string line = Dump(msg);
    line += '\n';
    std::lock_guard lock(mu_);
    size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
  std::mutex mu_;
};

// An eventfd that a stop request makes readable.
class stopWaker {
 public:
  explicit stopWaker(std::stop_token stop)
      : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), cb_(std::move(stop), wake{fd_.Get()}) {}
  stopWaker(const stopWaker&) = delete;
  stopWaker& operator=(const stopWaker&) = delete;
  int Fd() const { return fd_.Get(); }

 private:
  struct wake {
    int fd;
    void operator()() const {
      uint64_t one = 1;
      if (fd >= 0) (void)!::write(fd, &one, sizeof one);
    }
  };
  // Declared first, so closed last: the callback is gone, or has finished on
  // the stopping thread, before the number it writes to can be reused.
  base::UniqueFd fd_;
  std::stop_callback<wake> cb_;
};

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r") == std::string_view::npos; }

}  // namespace

base::Status ServeStdio(const Server& server, int in, int out, std::stop_token stop) {
  lineWriter writer(out);
  Session session(server);
  Sink sink = [&writer](const Json& msg, bool) {
    if (!msg.is_null()) writer.Write(msg);
  };
  stopWaker waker(stop);
  if (waker.Fd() < 0) return std::unexpected(base::Error("eventfd: " + base::ErrnoText(errno)));

  auto handleLine = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!blank(line)) session.Handle(line, sink);
  };

  std::string buf;
  char chunk[65536];
  for (;;) {
    if (stop.stop_requested()) break;
    pollfd fds[2] = {{.fd = in, .events = POLLIN, .revents = 0},
                     {.fd = waker.Fd(), .events = POLLIN, .revents = 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::Error("poll: " + base::ErrnoText(errno)));
    }
    if (fds[1].revents != 0) break;
    ssize_t n = ::read(in, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      n = 0;  // a broken input ends the session like its end
    }
    if (n == 0) {
      if (!buf.empty()) handleLine(buf);
      // The calls still running answer first, unless an interrupt comes.
      std::stop_callback cancel(stop, [&session] { session.CancelAll(); });
      session.Wait();
      if (stop.stop_requested()) return std::unexpected(base::Canceled());
      return {};
    }
    buf.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      handleLine(std::string_view(buf).substr(start, nl - start));
    }
    buf.erase(0, start);
  }
  session.CancelAll();
  session.Wait();
  return std::unexpected(base::Canceled());
}

}  // namespace mcpserver
