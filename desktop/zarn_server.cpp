/*
 * Launches the engine as a child process and reads its standard output until the ready line gives
 * the page's address, draining standard error meanwhile so the child never blocks on a full pipe.
 * The supervisor then owns the child: one watcher thread drains both pipes, keeps the error tail
 * under lock_, and on the child's end either calls the listener or stores the text in missedExit_
 * for a listener set later. stopping_ is set by stop() before the end, so an end that follows a
 * stop is never reported. startOnPorts retries on the next port only for a busy address, and
 * startServer runs that on a GTask worker thread and hands the result back on the main context.
 */
#include "zarn_server.h"

#include <gio/gio.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/syserr.h"
#include "engine_text.h"

namespace tavin {

namespace {

// Retries on EINTR only. Any other failure marks each open descriptor as hung up, so callers read,
// see the end and stop; entries with a negative descriptor get no events, as poll itself would
// give them.
void pollAll(pollfd* fds, nfds_t n, int timeoutMs) {
  while (poll(fds, n, timeoutMs) < 0) {
    if (errno != EINTR) {
      // Only a programming error gets here; treat every stream as ended.
      for (nfds_t i = 0; i < n; ++i) fds[i].revents = fds[i].fd >= 0 ? POLLHUP : 0;
      return;
    }
  }
}

// Uses a zero timeout, so it never blocks. A hung-up pipe also counts as readable here; the
// following readSome then reports the end and the caller's loop stops.
bool readableNow(int fd) {
  pollfd p{fd, POLLIN, 0};
  pollAll(&p, 1, 0);
  return p.revents != 0;
}

}  // namespace

// Loops until scanReady finds the address. Text read from standard error before the ready line
// goes only into the early-end message and never reaches the supervisor's tail.
std::expected<std::unique_ptr<ZarnServer>, StartFailure> ZarnServer::start(const std::string& executable,
                                                                             int port) {
  auto child = ChildProcess::launch(executable, {"ui", "--app", "--port", std::to_string(port)});
  if (!child) return std::unexpected(StartFailure(child.error()));
  ChildProcess& p = **child;

  std::string out;
  std::string err;  // everything before the ready line: the early-end text
  bool errOpen = true;
  std::optional<std::string> found;
  while (!found) {
    // Once standard error has ended, its slot gets -1. A closed pipe keeps reporting POLLHUP, so
    // leaving it in would turn the wait into a busy loop.
    pollfd fds[2] = {{p.outFd(), POLLIN, 0}, {errOpen ? p.errFd() : -1, POLLIN, 0}};
    pollAll(fds, 2, -1);
    if (fds[1].revents != 0 && !readSome(p.errFd(), &err)) errOpen = false;
    if (fds[0].revents != 0) {
      // Standard output ended without a ready line, which leads to the early-end path below.
      if (!readSome(p.outFd(), &out)) break;
      // Scans all the output gathered so far, not just the last chunk, so a ready line that
      // arrives in pieces is still found.
      found = scanReady(out);
    }
  }
  if (found) return std::unique_ptr<ZarnServer>(new ZarnServer(*found, std::move(*child)));

  // Reads standard error to its end before waiting for the child, so the message is complete and a
  // child still writing cannot stall on a full pipe while it is waited for.
  while (errOpen && readSome(p.errFd(), &err)) {
  }
  // Reaps the child, so the returned ServerError refers to a process that has already ended.
  const int status = p.waitForExit();
  return std::unexpected(StartFailure(earlyEndError(err, status)));
}

ZarnServer::ZarnServer(std::string url, std::unique_ptr<ChildProcess> process)
    : url_(std::move(url)), process_(std::move(process)), wake_(eventfd(0, EFD_CLOEXEC)) {
  if (wake_.Get() < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  // The thread starts only after every other member has been set up, because watch() uses process_
  // and wake_ at once.
  watcher_ = std::thread([this] { watch(); });
}

ZarnServer::~ZarnServer() {
  const uint64_t one = 1;
  // Adding 1 to the eventfd makes it readable. watch() checks that slot first and returns, and
  // join then waits for it. Nothing here stops or reaps the engine.
  if (write(wake_.Get(), &one, sizeof one) < 0) {
    // An eventfd write fails only on overflow; the watcher is awake anyway.
  }
  watcher_.join();
}

void ZarnServer::setOnUnexpectedExit(std::function<void(std::string)> f) {
  std::optional<std::string> missed;
  {
    // The listener is stored and any stored end is taken out under one lock, so an end handled on
    // the watcher thread is either stored before this or sees the listener after it. It never gets
    // both, or neither.
    std::lock_guard<std::mutex> g(exitMu_);
    onUnexpectedExit_ = f;
    missed = std::move(missedExit_);
    missedExit_.reset();
  }
  // The engine ended before anyone listened: report it now, not never.
  if (missed && !stopping_) f(std::move(*missed));
}

void ZarnServer::stop() {
  // Set before anything reaches the child, so the end that the following steps cause is seen by
  // handleExit as requested and is not reported. Calling this again, or after the engine has
  // ended, only repeats these steps.
  stopping_ = true;
  // Closing standard input ends an engine that reads it to its end. SIGTERM covers one that does
  // not.
  process_->closeInput();
  if (process_->running()) process_->terminate();
}

std::string ZarnServer::stderrTail() const {
  std::lock_guard<std::mutex> g(lock_);
  return stderrTail_;
}

// Returns only after handleExit has set exited_. If the engine never ends, or the watcher was
// ended by the destructor, it blocks indefinitely.
void ZarnServer::waitUntilExit() {
  std::unique_lock<std::mutex> g(exitMu_);
  exitCv_.wait(g, [this] { return exited_; });
}

// One thread drains standard output, keeps the error tail and notices the
// end of the engine; a wake-up from the destructor ends it early.
void ZarnServer::watch() {
  const int outFd = process_->outFd();
  const int errFd = process_->errFd();
  bool outOpen = true;
  bool errOpen = true;
  std::string chunk;
  auto readErr = [&] {
    chunk.clear();
    if (!readSome(errFd, &chunk)) {
      errOpen = false;
      return;
    }
    std::lock_guard<std::mutex> g(lock_);
    stderrTail_ = appendTail(stderrTail_, chunk);
  };
  for (;;) {
    // Slot 3 is the destructor's wake-up and is checked first, so it wins over pending output.
    // Slot 2 is the pidfd, which becomes readable when the child ends.
    pollfd fds[4] = {{outOpen ? outFd : -1, POLLIN, 0},
                     {errOpen ? errFd : -1, POLLIN, 0},
                     {process_->pidFd(), POLLIN, 0},
                     {wake_.Get(), POLLIN, 0}};
    pollAll(fds, 4, -1);
    if (fds[3].revents != 0) return;
    if (fds[0].revents != 0) {
      // Standard output is read and thrown away after the ready line, only so the engine never
      // blocks writing to it.
      chunk.clear();
      if (!readSome(outFd, &chunk)) outOpen = false;
    }
    if (fds[1].revents != 0) readErr();
    // Pipes may still hold data once the pidfd fires. Draining standard error first lets the last
    // words before the end reach the tail that the report uses.
    if (fds[2].revents != 0) {
      // What the engine wrote before it ended belongs in the tail.
      while (errOpen && readableNow(errFd)) readErr();
      handleExit(process_->waitForExit());
      return;
    }
  }
}

void ZarnServer::handleExit(int status) {
  std::function<void(std::string)> report;
  {
    std::lock_guard<std::mutex> g(exitMu_);
    report = onUnexpectedExit_;
    // The text is stored only when no listener is set and no stop was asked. setOnUnexpectedExit
    // later delivers it, at most once.
    if (!report && !stopping_) missedExit_ = unexpectedExitText(stderrTail(), status);
  }
  // The listener runs outside exitMu_. stderrTail() takes only lock_, so building the text here
  // needs no extra locking.
  if (!stopping_ && report) report(unexpectedExitText(stderrTail(), status));
  {
    std::lock_guard<std::mutex> g(exitMu_);
    // exited_ is set only after the report has returned, so code that returns from waitUntilExit
    // sees the report already delivered.
    exited_ = true;
  }
  exitCv_.notify_all();
}

std::expected<std::unique_ptr<ZarnServer>, std::string> startOnPorts(const std::string& executable,
                                                                     std::span<const int> tried) {
  // Stays the result when tried is empty, because no start is attempted.
  std::string message = "The image engine did not start.";
  for (int port : tried) {
    auto server = ZarnServer::start(executable, port);
    if (server) return std::move(*server);
    if (const auto* e = std::get_if<ServerError>(&server.error())) {
      message = e->message;
      // Only a busy address moves on to the next port. For example, with all ten ports busy, the
      // message from the last one, 47830, is returned. Any other failure stops at the port that
      // gave it.
      if (e->portInUse) continue;
    } else {
      message = std::get<base::Error>(server.error()).Message();
    }
    break;
  }
  return std::unexpected(message);
}

std::optional<std::string> findEngine() {
  std::error_code ec;
  // Resolves the running program's own path through /proc. Failing that, it gives no engine rather
  // than a guess.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  const std::filesystem::path engine = self.parent_path() / "zarn";
  // is_regular_file follows symlinks, so a link to the engine is accepted, while a folder named
  // zarn is not.
  if (!std::filesystem::is_regular_file(engine, ec)) return std::nullopt;
  return engine.string();
}

namespace {

// Heap data shared by the worker thread, which writes result, and the main-context callback, which
// reads it. The task's data destructor frees it.
struct StartJob {
  std::string executable;
  std::vector<int> ports;
  std::function<void(std::unique_ptr<ZarnServer>)> ready;
  std::function<void(std::string)> fail;
  std::expected<std::unique_ptr<ZarnServer>, std::string> result = std::unexpected(std::string());
};

void runStart(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto* job = static_cast<StartJob*>(data);
  job->result = startOnPorts(job->executable, job->ports);
  // The boolean only completes the task. The real outcome is read from job->result in startDone.
  g_task_return_boolean(task, TRUE);
}

void startDone(GObject*, GAsyncResult* res, gpointer) {
  // The GAsyncResult is the GTask itself, so its data is the job set in startServer.
  auto* job = static_cast<StartJob*>(g_task_get_task_data(reinterpret_cast<GTask*>(res)));
  // Exactly one of ready or fail runs, once, with the supervisor moved out of the job.
  if (job->result) {
    job->ready(std::move(*job->result));
  } else {
    job->fail(job->result.error());
  }
}

}  // namespace

void startServer(const std::optional<std::string>& executable, std::span<const int> tried,
                 std::function<void(std::unique_ptr<ZarnServer>)> ready, std::function<void(std::string)> fail) {
  if (!executable) {
    // tavin looks for the engine beside itself, not in an app bundle.
    fail("The image engine (zarn) is missing from tavin's folder.");
    return;
  }
  auto* job = new StartJob{*executable, {tried.begin(), tried.end()}, std::move(ready), std::move(fail)};
  // The task's callback runs on the main context, where this is called.
  GTask* task = g_task_new(nullptr, nullptr, startDone, nullptr);
  g_task_set_task_data(task, job, [](gpointer d) { delete static_cast<StartJob*>(d); });
  g_task_run_in_thread(task, runStart);
  // Drops only the caller's reference. The running task keeps its own until startDone has run, and
  // then the data destructor deletes the job.
  g_object_unref(task);
}

}  // namespace tavin
