// Another thread's libvips call that has failed and not yet read its words,
// for tests of what other calls do to them.
#ifndef ZARN_VIPS_PENDING_TESTING_H_
#define ZARN_VIPS_PENDING_TESTING_H_

#include <vips/vips.h>

#include <future>
#include <string>
#include <thread>

#include "vips/detail.h"

namespace vips::test {

// While it lives, a call in flight on a thread of its own whose failure
// wrote text (domain and words, as "domain: words").
class PendingText {
 public:
  explicit PendingText(std::string text) {
    std::promise<void> written;
    auto ready = written.get_future();
    thread_ = std::thread([this, text = std::move(text), written = std::move(written)]() mutable {
      const detail::Call call;
      vips_error(text.substr(0, text.find(": ")).c_str(), "%s", text.substr(text.find(": ") + 2).c_str());
      written.set_value();
      release_.get_future().wait();
      words_.set_value(vips_error_buffer());
    });
    ready.wait();
  }
  ~PendingText() { end(); }
  PendingText(const PendingText&) = delete;
  PendingText& operator=(const PendingText&) = delete;

  // Ends the call and gives the text it then finds as its own.
  std::string Words() {
    auto words = words_.get_future();
    end();
    return words.get();
  }

 private:
  void end() {
    if (!thread_.joinable()) return;
    release_.set_value();
    thread_.join();
  }
  std::promise<void> release_;
  std::promise<std::string> words_;
  std::thread thread_;
};

}  // namespace vips::test

#endif  // ZARN_VIPS_PENDING_TESTING_H_
