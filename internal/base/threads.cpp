#include "base/threads.h"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#ifdef __linux__
#include <sched.h>
#endif

namespace base {

int64_t UsableProcessors() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
#endif
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? n : 1;
}

namespace {

// Ample for the workers' loops (their largest frames are a few dozen KiB).
constexpr size_t kWorkerStack = size_t{512} << 10;

void* runWorker(void* arg) {
  (*static_cast<std::function<void()>*>(arg))();
  return nullptr;
}

}  // namespace

WorkerThread::WorkerThread(std::function<void()> f)
    : f_(std::make_unique<std::function<void()>>(std::move(f))) {
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    rc = pthread_attr_setstacksize(&attr, kWorkerStack);
    if (rc == 0) rc = pthread_create(&id_, &attr, runWorker, f_.get());
    pthread_attr_destroy(&attr);
  }
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "starting a worker thread");
  joinable_ = true;
}

WorkerThread::WorkerThread(WorkerThread&& other) noexcept
    : f_(std::move(other.f_)), id_(other.id_), joinable_(std::exchange(other.joinable_, false)) {}

WorkerThread::~WorkerThread() {
  if (joinable_) pthread_join(id_, nullptr);
}

namespace {

// Joins the threads of SpawnThread as they end.
class reaper {
 public:
  static reaper& get() {
    // Never destroyed: spawned threads may still end as the process exits.
    static reaper* r = new reaper;
    return *r;
  }

  // Called by a spawned thread as its last step.
  void ended(pthread_t id) {
    {
      std::lock_guard lock(mu_);
      ended_.push_back(id);
    }
    cv_.notify_one();
  }

 private:
  reaper() : thread_([this] { loop(); }) {}

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !ended_.empty(); });
      std::vector<pthread_t> batch;
      batch.swap(ended_);
      lock.unlock();
      for (pthread_t id : batch) pthread_join(id, nullptr);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<pthread_t> ended_;  // guarded by mu_
  WorkerThread thread_;
};

void* runSpawned(void* arg) {
  {
    // f, and what it holds, go before the thread is handed over.
    std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(arg));
    (*f)();
  }
  reaper::get().ended(pthread_self());
  return nullptr;
}

}  // namespace

void SpawnThread(std::function<void()> f) {
  reaper::get();  // started first, so every thread has it to end with
  auto arg = std::make_unique<std::function<void()>>(std::move(f));
  pthread_t id;
  if (int rc = pthread_create(&id, nullptr, runSpawned, arg.get()); rc != 0) {
    throw std::system_error(rc, std::generic_category(), "starting a thread");
  }
  arg.release();  // the thread owns it now
}

}  // namespace base
