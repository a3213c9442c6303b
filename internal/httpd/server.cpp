// The connection loop. Beast parses requests and serializes answer headers;
// the sockets are plain file descriptors, read through a small stream that
// honours the header deadline.
#include "httpd/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "base/syserr.h"
#include "httpd/gone.h"

namespace httpd {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Bytes that are read and dropped after a handler left its body unread,
// so the connection can serve its next request; a longer rest closes it.
// Counted on the wire: chunk framing and extensions count too.
constexpr uint64_t kDiscardLimit = 256 * 1024;

// What a chunk costs besides its data without counting against the
// header limit: a size of up to 16 hex digits and two line ends.
constexpr uint64_t kChunkFraming = 20;

// Answers that refuse a request end its connection: a client turned away
// (no token, a foreign page, a malformed or oversized request) gets no
// connection to hold.
bool closesConnection(int status) {
  return status == 400 || status == 401 || status == 403 || status == 413 || status == 431;
}

// Waits until fd is readable (data, end or error) or the deadline passes.
bool waitReadable(int fd, std::optional<Clock::time_point> deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return false;
      timeout = static_cast<int>(std::min<int64_t>(left, 1 << 30));
    }
    pollfd p{fd, POLLIN, 0};
    int rc = poll(&p, 1, timeout);
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

// A socket as a Beast synchronous stream. Reads wait at most until the
// deadline (when set) and stop at the read limit (when set); writes never
// raise SIGPIPE.
class fdStream {
 public:
  explicit fdStream(int fd) : fd_(fd) {}
  void SetDeadline(std::optional<Clock::time_point> d) { deadline_ = d; }
  // Lets at most this many more bytes be read; reads past them fail.
  void SetReadLimit(std::optional<uint64_t> bytes) { left_ = bytes; }
  bool ReadLimitReached() const { return left_ == uint64_t{0}; }

  template <class Buffers>
  size_t read_some(const Buffers& buffers, error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      net::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      if (ReadLimitReached()) {
        ec = net::error::no_buffer_space;
        return 0;
      }
      const size_t want = left_ ? std::min<uint64_t>(b.size(), *left_) : b.size();
      if (!waitReadable(fd_, deadline_)) {
        ec = net::error::timed_out;
        return 0;
      }
      for (;;) {
        ssize_t n = recv(fd_, b.data(), want, 0);
        if (n > 0) {
          if (left_) *left_ -= static_cast<uint64_t>(n);
          return static_cast<size_t>(n);
        }
        if (n == 0) {
          ec = net::error::eof;
          return 0;
        }
        if (errno == EINTR) continue;
        ec = error_code(errno, boost::system::system_category());
        return 0;
      }
    }
    return 0;
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class Buffers>
  size_t write_some(const Buffers& buffers, error_code& ec) {
    ec = {};
    iovec iov[16];
    size_t count = 0;
    for (auto it = net::buffer_sequence_begin(buffers);
         it != net::buffer_sequence_end(buffers) && count < std::size(iov); ++it) {
      net::const_buffer b = *it;
      if (b.size() == 0) continue;
      iov[count++] = iovec{const_cast<void*>(b.data()), b.size()};
    }
    if (count == 0) return 0;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    for (;;) {
      ssize_t n = sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      ec = error_code(errno, boost::system::system_category());
      return 0;
    }
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  int fd_;
  std::optional<Clock::time_point> deadline_;
  std::optional<uint64_t> left_;
};

using parser = http::request_parser<http::buffer_body>;

// Writes a whole answer of the server's own (bad requests) and closes.
void writeSimple(fdStream& stream, int status, std::string_view text) {
  std::string body = fmt::format("{}", text);
  http::response<http::string_body> res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(false);
  res.body() = body;
  res.prepare_payload();
  error_code ec;
  http::write(stream, res, ec);
}

bool noBody(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

}  // namespace

struct Server::state {
  struct conn {
    int fd;
    bool active = false;
    std::shared_ptr<std::stop_source> stop;
  };

  Handler handler;
  Options opts;
  detail::goneWatcher gone;

  std::mutex mu;
  std::condition_variable cv;
  bool closing = false;
  bool shutdownDone = false;
  bool shutdownResult = true;
  int active = 0;
  uint64_t nextID = 0;
  std::map<uint64_t, conn> conns;
  int wake[2] = {-1, -1};
  int wakeErrno = 0;  // why the wake pipe could not be made; Serve reports it

  state(Handler h, Options o) : handler(std::move(h)), opts(o) {
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) wakeErrno = errno;
  }
  ~state() {
    for (int fd : wake) {
      if (fd >= 0) close(fd);
    }
  }

  bool isClosing() {
    std::lock_guard lk(mu);
    return closing;
  }
};

namespace {

// One request's side of the connection (the Exchange of Request and
// ResponseWriter).
class connExchange final : public Exchange {
 public:
  connExchange(Server::state* st, fdStream& stream, boost::beast::flat_buffer& buf, parser& p,
               std::stop_source& stop)
      : st_(st), stream_(stream), buf_(buf), p_(p), stop_(stop) {
    const auto& h = p_.get();
    auto expect = h[http::field::expect];
    expectContinue_ = h.version() >= 11 && boost::beast::iequals(expect, "100-continue");
    keepAlive_ = h.keep_alive();
    p_.on_chunk_header(onChunk_);
  }

  base::Result<size_t> ReadBody(std::span<char> dst) override {
    if (broken_) return base::Fail("http: connection closed");
    if (p_.is_done() || dst.empty()) return 0;
    if (expectContinue_ && !continueSent_) {
      continueSent_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      error_code ec;
      net::write(stream_, net::buffer(kContinue.data(), kContinue.size()), ec);
      if (ec) return fail("http: connection closed");
    }
    for (;;) {
      auto& body = p_.get().body();
      body.data = dst.data();
      body.size = dst.size();
      error_code ec;
      size_t used = 0;
      try {
        used = http::read_some(stream_, buf_, p_, ec);
      } catch (const std::length_error&) {
        // A trailer field Beast cannot hold (over 64 KiB): the parser's
        // state is lost, and so is the connection.
        ec = http::error::header_limit;
      } catch (const std::exception& e) {
        body.data = nullptr;
        return fail(fmt::format("http: {}", e.what()));
      }
      size_t n = dst.size() - body.size;
      body.data = nullptr;
      if (ec == http::error::need_buffer) ec = {};
      // The drain had its bytes: the rest goes with the close.
      if (ec && stream_.ReadLimitReached()) return base::Fail("http: body rest too long");
      if (ec) {
        if (ec == net::error::eof || ec == http::error::partial_message) return fail("unexpected EOF");
        if (ec.category() == boost::system::system_category()) return fail(fmt::format("http: {}", ec.message()));
        // A line longer than the buffer (a chunk's size and extensions, or
        // the trailer) overflows it; it counts as header fields.
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return refuseTooLarge();
        return refuse(400, "400 Bad Request", fmt::format("http: {}", ec.message()));
      }
      // Everything besides the data (sizes, extensions, the trailer) is
      // bounded like a header, so a client cannot make the server read
      // without end while it delivers almost no body.
      extra_ += used - n;
      if (extra_ > chunks_ * kChunkFraming + st_->opts.MaxHeaderBytes) return refuseTooLarge();
      if (n > 0 || p_.is_done()) return n;
    }
  }

  base::Status WriteHead(int status, const Headers& header, bool streaming,
                         uint64_t contentLength) override {
    if (broken_) return base::Fail("http: connection closed");
    const bool refusal = closesConnection(status);
    if (refusal) keepAlive_ = false;
    if (!p_.is_done()) settleBody(!refusal);
    // The drain may have met a body the server refuses; it was answered.
    if (broken_) return base::Fail("http: connection closed");
    if (st_->isClosing()) keepAlive_ = false;
    const auto& req = p_.get();
    chunked_ = streaming && req.version() >= 11;
    if (streaming && !chunked_) keepAlive_ = false;  // HTTP/1.0: the close ends the body
    bodyless_ = noBody(status) || req.method() == http::verb::head;

    http::response<http::empty_body> res;
    try {
      res.version(11);
      res.result(static_cast<unsigned>(status));
      for (const auto& [name, value] : header.All()) {
        if (boost::beast::iequals(name, "Content-Length") ||
            boost::beast::iequals(name, "Transfer-Encoding") ||
            boost::beast::iequals(name, "Connection")) {
          continue;
        }
        res.insert(name, value);
      }
    } catch (const std::exception& e) {
      // A field Beast cannot hold (over 64 KiB): nothing was sent yet, so
      // the client still learns that the answer failed.
      writeSimple(stream_, 500, "500 Internal Server Error");
      return fail(fmt::format("http: {}", e.what()));
    }
    if (chunked_) {
      res.chunked(true);
    } else if (!streaming && !noBody(status)) {
      res.content_length(contentLength);
    }
    res.keep_alive(keepAlive_);
    http::response_serializer<http::empty_body> sr{res};
    error_code ec;
    headSent_ = true;
    http::write_header(stream_, sr, ec);
    if (ec) return fail("http: connection closed");
    return {};
  }

  base::Status WriteBody(std::string_view data) override {
    if (broken_) return base::Fail("http: connection closed");
    if (bodyless_ || data.empty()) return {};
    error_code ec;
    if (chunked_) {
      net::write(stream_, http::make_chunk(net::buffer(data.data(), data.size())), ec);
    } else {
      net::write(stream_, net::buffer(data.data(), data.size()), ec);
    }
    if (ec) return fail("http: connection closed");
    return {};
  }

  // After the answer: ends a chunked body.
  void End() {
    if (broken_ || !chunked_ || bodyless_) return;
    error_code ec;
    net::write(stream_, http::make_chunk_last(), ec);
    if (ec) fail("http: connection closed");
  }

  bool KeepAlive() const { return keepAlive_ && !broken_ && p_.is_done(); }
  // The client may still be sending a body nobody reads: drain it after the
  // close so the answer is not lost to a reset.
  bool Linger() const { return linger_ && !broken_; }
  // The server answered a body it refused itself; the client may still be
  // sending it.
  bool Refused() const { return refused_; }

 private:
  std::unexpected<base::Error> fail(std::string message) {
    broken_ = true;
    keepAlive_ = false;
    stop_.request_stop();
    return base::Fail(std::move(message));
  }

  // Ends a body the parser cannot take: answers status when nothing was
  // sent yet (the handler's own answer then goes nowhere) and closes.
  std::unexpected<base::Error> refuse(int status, std::string_view text, std::string message) {
    if (!headSent_) writeSimple(stream_, status, text);
    headSent_ = true;
    refused_ = true;
    return fail(std::move(message));
  }
  std::unexpected<base::Error> refuseTooLarge() {
    return refuse(431, "431 Request Header Fields Too Large",
                  "http: chunk extensions or trailer too large");
  }

  // With drain, drops a small unread body rest; a larger one (or none
  // drained) closes the connection after the answer. A rest the client was
  // told to wait for is never sent.
  void settleBody(bool drain) {
    if (expectContinue_ && !continueSent_) {
      keepAlive_ = false;
      return;
    }
    if (drain) {
      char scratch[16384];
      stream_.SetReadLimit(kDiscardLimit);
      while (!p_.is_done() && ReadBody(scratch)) {
      }
      stream_.SetReadLimit(std::nullopt);
    }
    if (!broken_ && !p_.is_done()) {
      keepAlive_ = false;
      linger_ = true;
    }
  }

  Server::state* st_;
  fdStream& stream_;
  boost::beast::flat_buffer& buf_;
  parser& p_;
  std::stop_source& stop_;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  bool keepAlive_ = true;
  bool chunked_ = false;
  bool bodyless_ = false;
  bool broken_ = false;
  bool linger_ = false;
  bool headSent_ = false;
  bool refused_ = false;
  // Body-phase bytes that were not body data, and the chunks they framed.
  uint64_t extra_ = 0;
  uint64_t chunks_ = 0;
  std::function<void(uint64_t, boost::beast::string_view, error_code&)> onChunk_ =
      [this](uint64_t, boost::beast::string_view, error_code&) { ++chunks_; };
};

// Half-closes and reads what the client still sends, for a short while.
void lingerClose(int fd) {
  shutdown(fd, SHUT_WR);
  auto until = Clock::now() + std::chrono::seconds(2);
  char buf[65536];
  while (Clock::now() < until) {
    if (!waitReadable(fd, std::min(until, Clock::now() + std::chrono::milliseconds(500)))) return;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0 && !(n < 0 && errno == EINTR)) return;
  }
}

enum class after { kKeep, kClose, kLinger };

// While a request runs, a stop can cut it off and a client gone fires its
// token; both end before its socket can be closed, even by an exception.
class watchedRequest {
 public:
  watchedRequest(Server::state* st, uint64_t id, int fd, const std::shared_ptr<std::stop_source>& stop)
      : st_(st), id_(id) {
    {
      std::lock_guard lk(st_->mu);
      st_->conns[id_].stop = stop;
    }
    key_ = st_->gone.Watch(fd, stop);
  }
  ~watchedRequest() {
    st_->gone.Unwatch(key_);
    std::lock_guard lk(st_->mu);
    st_->conns[id_].stop.reset();
  }
  watchedRequest(const watchedRequest&) = delete;
  watchedRequest& operator=(const watchedRequest&) = delete;

 private:
  Server::state* st_;
  uint64_t id_;
  uint64_t key_ = 0;
};

// Serves one request whose first byte has arrived. Says what becomes of the
// connection.
after serveOne(Server::state* st, uint64_t id, int fd, fdStream& stream,
              boost::beast::flat_buffer& buf, Clock::time_point deadline) {
  parser p;
  p.header_limit(st->opts.MaxHeaderBytes);
  // Routes set their own limits. Boost 1.74 compares a length with an empty
  // optional as greater, so "no limit" is the largest value, not none.
  p.body_limit(std::numeric_limits<std::uint64_t>::max());
  stream.SetDeadline(deadline);
  error_code ec;
  try {
    http::read_header(stream, buf, p, ec);
  } catch (const std::length_error&) {
    // Beast keeps a field's name and value in at most 64 KiB each and
    // throws beyond that, well below the header limit.
    ec = http::error::header_limit;
  }
  stream.SetDeadline(std::nullopt);
  if (ec) {
    if (ec == net::error::timed_out || ec == net::error::eof || ec == http::error::end_of_stream ||
        ec == http::error::partial_message || ec.category() == boost::system::system_category()) {
      return after::kClose;
    }
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      // The client may still be sending the rest: linger, or the answer is
      // lost to a reset.
      writeSimple(stream, 431, "431 Request Header Fields Too Large");
      return after::kLinger;
    }
    writeSimple(stream, 400, "400 Bad Request");
    return after::kClose;
  }
  const auto& h = p.get();
  std::string_view target(h.target().data(), h.target().size());
  // One Host line at most (RFC 9112, 3.2): a second could name another site
  // than the one the guards check.
  if (target.empty() || target[0] != '/' || h.count(http::field::host) > 1) {
    writeSimple(stream, 400, "400 Bad Request");
    return after::kClose;
  }

  auto stop = std::make_shared<std::stop_source>();
  connExchange ex(st, stream, buf, p, *stop);
  Request req(&ex, stop->get_token());
  req.Method = std::string(h.method_string());
  req.Target = std::string(target);
  size_t q = target.find('?');
  req.Path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.RawQuery = std::string(target.substr(q + 1));
  req.Version = h.version();
  for (const auto& f : h) req.Header.Add(std::string(f.name_string()), std::string(f.value()));
  ResponseWriter w(&ex, h.method() == http::verb::head);

  {
    watchedRequest during(st, id, fd, stop);
    try {
      st->handler(req, w);
    } catch (...) {
      // Handlers report failures as answers; this only keeps the server up.
      if (!w.HeadSent()) {
        w.Header() = Headers();
        TextError(w, 500, "500 Internal Server Error");
      }
    }
    // A failed Finish has already marked the exchange broken, which closes
    // the connection below.
    (void)w.Finish();
    if (!w.Abandoned()) ex.End();
  }
  if (ex.Refused()) return after::kLinger;
  if (w.Abandoned()) return after::kClose;
  if (ex.Linger()) return after::kLinger;
  return ex.KeepAlive() ? after::kKeep : after::kClose;
}

void serveConn(std::shared_ptr<Server::state> st, uint64_t id, int fd, Clock::time_point accepted) {
  fdStream stream(fd);
  // Holds at most what a header may take: a chunk's size line or a trailer
  // that has not ended within it overflows the buffer (431).
  boost::beast::flat_buffer buf(st->opts.MaxHeaderBytes);
  bool first = true;
  for (;;) {
    // Idle: wait for the next request. Only the first one has a deadline
    // from the accept on; keep-alive connections may idle without end.
    std::optional<Clock::time_point> idleDeadline;
    if (first) idleDeadline = accepted + st->opts.HeaderTimeout;
    if (buf.size() == 0 && !waitReadable(fd, idleDeadline)) break;
    {
      std::lock_guard lk(st->mu);
      if (st->closing) break;
      st->conns[id].active = true;
      ++st->active;
    }
    Clock::time_point deadline = first ? accepted + st->opts.HeaderTimeout
                                       : Clock::now() + st->opts.HeaderTimeout;
    first = false;
    after next = after::kClose;
    try {
      next = serveOne(st.get(), id, fd, stream, buf, deadline);
    } catch (...) {
      // Whatever the message grammar or an answer throws ends this
      // connection only, never the process.
    }
    {
      std::lock_guard lk(st->mu);
      st->conns[id].active = false;
      --st->active;
      if (st->closing && next == after::kKeep) next = after::kClose;
    }
    st->cv.notify_all();
    // Lingering counts as idle: a stop cuts it short.
    if (next == after::kLinger) lingerClose(fd);
    if (next != after::kKeep) break;
  }
  {
    std::lock_guard lk(st->mu);
    st->conns.erase(id);
  }
  close(fd);
}

}  // namespace

Server::Server(Handler handler, Options options)
    : st_(std::make_shared<state>(std::move(handler), options)) {}

Server::~Server() {
  Shutdown(std::chrono::milliseconds(0));
  st_->gone.Stop();
}

base::Status Server::Serve(Listener listener) {
  // Without the wake pipe Shutdown could not end the wait below.
  if (st_->wakeErrno != 0) {
    return base::Failf("serve tcp {}: pipe: {}", listener.Addr(), base::ErrnoText(st_->wakeErrno));
  }
  pollfd fds[2] = {{listener.Fd(), POLLIN, 0}, {st_->wake[0], POLLIN, 0}};
  int backoff = 0;
  for (;;) {
    if (st_->isClosing()) return {};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return base::Failf("accept tcp {}: {}", listener.Addr(), base::ErrnoText(errno));
    }
    if (fds[1].revents != 0) continue;  // the closing check above ends the loop
    int c = accept4(listener.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      int e = errno;
      if (e == EINTR || e == ECONNABORTED || e == EAGAIN || e == EPROTO) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors or memory for now: wait a little and retry.
        backoff = std::min(backoff == 0 ? 5 : backoff * 2, 1000);
        pollfd w{st_->wake[0], POLLIN, 0};
        poll(&w, 1, backoff);
        continue;
      }
      return base::Failf("accept tcp {}: {}", listener.Addr(), base::ErrnoText(e));
    }
    backoff = 0;
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    uint64_t id;
    {
      std::lock_guard lk(st_->mu);
      if (st_->closing) {
        close(c);
        return {};
      }
      id = st_->nextID++;
      st_->conns[id] = state::conn{c, false, nullptr};
    }
    try {
      std::thread(serveConn, st_, id, c, Clock::now()).detach();
    } catch (const std::system_error&) {
      std::lock_guard lk(st_->mu);
      st_->conns.erase(id);
      close(c);
    }
  }
}

bool Server::Shutdown(std::chrono::milliseconds grace) {
  std::vector<std::shared_ptr<std::stop_source>> cut;
  bool finished;
  {
    std::unique_lock lk(st_->mu);
    if (st_->shutdownDone) return st_->shutdownResult;
    st_->shutdownDone = true;
    st_->closing = true;
    char c = 1;
    (void)!write(st_->wake[1], &c, 1);
    for (auto& [id, cn] : st_->conns) {
      if (!cn.active) shutdown(cn.fd, SHUT_RDWR);
    }
    finished = st_->cv.wait_for(lk, grace, [&] { return st_->active == 0; });
    if (!finished) {
      for (auto& [id, cn] : st_->conns) {
        if (cn.stop) cut.push_back(cn.stop);
        shutdown(cn.fd, SHUT_RDWR);
      }
    }
    st_->shutdownResult = finished;
  }
  for (auto& s : cut) s->request_stop();
  return finished;
}

}  // namespace httpd
