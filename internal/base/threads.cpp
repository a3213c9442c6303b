#include "base/threads.h"

#include <unistd.h>

#include <system_error>
#include <thread>
#include <utility>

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

void SpawnThread(std::function<void()> f) {
  // Detached, it gives its stack back as it ends; nobody needs to join it.
  std::thread(std::move(f)).detach();
}

}  // namespace base
