// Test helpers: run a Handler in memory, without sockets, and see what it
// answered (like a recorder).
#ifndef ZARN_HTTPD_TESTING_H_
#define ZARN_HTTPD_TESTING_H_

#include <algorithm>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "httpd/message.h"

namespace httpd::testing {

struct Recorded {
  int Status = 0;
  Headers Header;
  std::string Body;
  bool Streamed = false;            // Flush was used
  std::vector<std::string> Chunks;  // the body pieces as sent
};

class RecordingExchange final : public Exchange {
 public:
  explicit RecordingExchange(std::string body) : body_(std::move(body)) {}
  base::Result<size_t> ReadBody(std::span<char> dst) override {
    size_t n = std::min(dst.size(), body_.size() - pos_);
    std::copy_n(body_.data() + pos_, n, dst.data());
    pos_ += n;
    return n;
  }
  base::Status WriteHead(int status, const Headers& header, bool streaming, uint64_t) override {
    rec.Status = status;
    rec.Header = header;
    rec.Streamed = streaming;
    return {};
  }
  base::Status WriteBody(std::string_view data) override {
    rec.Body.append(data);
    rec.Chunks.emplace_back(data);
    return {};
  }
  Recorded rec;

 private:
  std::string body_;
  size_t pos_ = 0;
};

// Runs h on a request with this method, target ("/path?query"), header and
// body, under stop, and returns the answer.
inline Recorded Serve(const Handler& h, std::string_view method, std::string_view target,
                      std::string body = "", Headers header = {}, std::stop_token stop = {}) {
  RecordingExchange ex(std::move(body));
  Request req(&ex, std::move(stop));
  req.Method = std::string(method);
  req.Target = std::string(target);
  size_t q = target.find('?');
  req.Path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.RawQuery = std::string(target.substr(q + 1));
  req.Header = std::move(header);
  ResponseWriter w(&ex, method == "HEAD");
  h(req, w);
  (void)w.Finish();  // fails only for an abandoned answer, recorded as nothing sent
  return std::move(ex.rec);
}

}  // namespace httpd::testing

#endif  // ZARN_HTTPD_TESTING_H_
