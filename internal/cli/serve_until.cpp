/*
 * Runs http.Serve on the calling thread while a stopper thread waits for the caller's stop token
 * or for Serve to return, then calls Shutdown with the grace period.
 */
#include "cli/serve_until.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace cli {

Served ServeUntil(httpd::Server& http, httpd::Listener l, std::stop_token stop,
                  std::chrono::milliseconds grace) {
  Served out;
  // Ends the waiting stopper also when serving fails on its own.
  std::stop_source done;
  std::stop_callback relay(stop, [&done] { done.request_stop(); });
  std::thread stopper([&http, &out, grace, token = done.get_token()] {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    // The predicate is never true, so this wait ends only when the token is stopped.
    cv.wait(lk, token, [] { return false; });
    out.AllFinished = http.Shutdown(grace);
  });
  out.Status = http.Serve(std::move(l));
  // Wakes the stopper when Serve ended without an interrupt, so join cannot hang.
  done.request_stop();
  stopper.join();
  return out;
}

void ExitIfUnfinished(const Served& served) {
  if (served.AllFinished) return;
  std::fflush(stdout);
  std::fflush(stderr);
  // _Exit skips destructors and atexit handlers, ending with code 0 while requests are still
  // running.
  std::_Exit(0);
}

}  // namespace cli
