// The engine supervisor: runs `zarn ui --app --port N` as a hidden child,
// waits for its ready line, keeps the tail of its error output, reports an
// unexpected end and stops it.
#ifndef TAVIN_ZARN_SERVER_H_
#define TAVIN_ZARN_SERVER_H_

#include <array>
#include <atomic>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "child_process.h"
#include "server_error.h"

namespace tavin {

// The engine ports, tried in this order.
inline constexpr std::array<int, 10> ports = {47821, 47822, 47823, 47824, 47825,
                                               47826, 47827, 47828, 47829, 47830};

class ZarnServer;

// A failed start: the engine ended before its ready line (ServerError), or
// it could not be run at all (the system's error).
using StartFailure = std::variant<ServerError, base::Error>;

class ZarnServer {
 public:
  // Starts the engine on port and blocks until its ready line has arrived,
  // with no time limit; never call it on the main thread. While waiting it
  // also reads standard error, so a chatty engine cannot stall on a full
  // pipe. An engine that ends standard output first has been reaped when
  // this returns its ServerError.
  static std::expected<std::unique_ptr<ZarnServer>, StartFailure> start(const std::string& executable,
                                                                         int port);

  ZarnServer(const ZarnServer&) = delete;
  ZarnServer& operator=(const ZarnServer&) = delete;
  // Ends the watcher thread without reporting anything; the engine is not
  // stopped or waited for (call stop first).
  ~ZarnServer();

  // The page's base address from the ready line.
  const std::string& url() const { return url_; }

  // Called with the kept error tail (or a status text) when the engine ends
  // while no stop was requested, on the watcher thread: the callee moves its
  // work to the main thread itself. Set once, right after start; an end
  // that came before it is reported to it at once, on the caller's thread.
  void setOnUnexpectedExit(std::function<void(std::string)> f);

  // Requests the engine's end: marks the stop, closes its standard input
  // and sends SIGTERM if it still runs. Returns at once; no report follows.
  void stop();

  // The last kTailChars characters written to standard error after the
  // ready line.
  std::string stderrTail() const;

  // Blocks until the engine's end has been handled (reported or not).
  void waitUntilExit();

 private:
  ZarnServer(std::string url, std::unique_ptr<ChildProcess> process);
  void watch();
  void handleExit(int status);

  const std::string url_;
  std::unique_ptr<ChildProcess> process_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex lock_;  // guards stderrTail_
  std::string stderrTail_;

  std::mutex exitMu_;  // guards the fields below
  std::condition_variable exitCv_;
  std::function<void(std::string)> onUnexpectedExit_;
  bool exited_ = false;
  std::optional<std::string> missedExit_;  // an unexpected end nobody heard yet

  base::UniqueFd wake_;  // eventfd that ends the watcher early
  std::thread watcher_;
};

// Tries ports in order; the next one only while the engine reports
// "address already in use". Returns the running supervisor or the text for
// the fatal alert.
std::expected<std::unique_ptr<ZarnServer>, std::string> startOnPorts(const std::string& executable,
                                                                     std::span<const int> tried);

// The engine beside the running program, or nothing when it is missing.
std::optional<std::string> findEngine();

// Starts the engine on a background thread and calls ready or fail once, on
// the main context, with the running supervisor or the failure text. A
// missing engine fails at once, before this returns.
void startServer(const std::optional<std::string>& executable, std::span<const int> tried,
                 std::function<void(std::unique_ptr<ZarnServer>)> ready, std::function<void(std::string)> fail);

}  // namespace tavin

#endif  // TAVIN_ZARN_SERVER_H_
