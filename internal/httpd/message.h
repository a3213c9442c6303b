// One HTTP exchange as a handler sees it: the Request (with its body reader
// and stop token) and the ResponseWriter. Both are used on the handler's
// thread only (see httpd.h).
#ifndef ZARN_HTTPD_MESSAGE_H_
#define ZARN_HTTPD_MESSAGE_H_

#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace httpd {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  // The first value of name, or "" when it is absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // How many lines carry name.
  size_t Count(std::string_view name) const;
  // Replaces every value of name by this one.
  void Set(std::string_view name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The connection side of one exchange: where the body comes from and where
// the answer goes. The server implements it over a socket; tests can record
// (httpd/testing.h).
class Exchange {
 public:
  virtual ~Exchange() = default;
  // Reads body bytes into dst; 0 at the end of the body.
  virtual base::Result<size_t> ReadBody(std::span<char> dst) = 0;
  // Sends the status line and header. streaming: the body follows in pieces
  // of unknown total length (chunked); otherwise contentLength bytes follow.
  virtual base::Status WriteHead(int status, const Headers& header, bool streaming,
                                 uint64_t contentLength) = 0;
  // Sends body bytes (one chunk when streaming).
  virtual base::Status WriteBody(std::string_view data) = 0;
};

// The text of the error that a read past a body limit returns.
inline constexpr std::string_view kBodyTooLarge = "http: request body too large";

inline constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();

class Request {
 public:
  Request(Exchange* exchange, std::stop_token stop) : exchange_(exchange), stop_(std::move(stop)) {}

  std::string Method;    // "GET", "POST", ...; HEAD stays HEAD
  std::string Target;    // the request target as sent: "/a%2Fb?x=1"
  std::string Path;      // the target's path, still percent-encoded
  std::string RawQuery;  // the target's query without "?", still encoded
  Headers Header;
  unsigned Version = 11;  // 10 or 11

  // The value of the path's wildcard {name}, percent-decoded; "" when the
  // matched pattern has none of that name.
  std::string_view PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);

  // The first value of the query item key, decoded as a form ("+" is a
  // space); "" when missing or when the query cannot be decoded.
  std::string QueryValue(std::string_view key) const;

  // Fires when the client goes away (or the server cuts the request off at
  // the end of its stop deadline). Any thread may keep and test it.
  const std::stop_token& Stop() const { return stop_; }

  // Bytes of body the handler may read; set by the router from the route.
  // Without a router nothing limits the body.
  void SetBodyLimit(uint64_t limit) { limit_ = limit; }
  uint64_t BodyLimit() const { return limit_; }

  // Reads body bytes into dst; 0 at the end. Reading past the limit fails
  // with kBodyTooLarge (a body with neither length nor chunking is empty).
  base::Result<size_t> Read(std::span<char> dst);
  // The whole body; a body longer than the limit fails with kBodyTooLarge.
  base::Result<std::string> ReadAll();
  // The body up to the limit: a reader of it sees the end of the input at
  // the limit, and the rest stays unread.
  base::Result<std::string> ReadUpToLimit();

 private:
  Exchange* exchange_;
  std::stop_token stop_;
  uint64_t limit_ = kNoLimit;
  uint64_t read_ = 0;
  std::vector<std::pair<std::string, std::string>> pathValues_;
};

// Builds the answer. Nothing is sent before Flush or the handler's end:
// the status and body are kept and go out with a Content-Length. Flush
// sends the header at once and makes the rest of the body a stream of
// chunks (one per Flush), for answers such as Server-Sent Events; read the
// request body before the first Flush. HEAD answers drop the body.
class ResponseWriter {
 public:
  explicit ResponseWriter(Exchange* exchange, bool head = false)
      : exchange_(exchange), head_(head) {}

  // Fields of the answer; changes after the header was sent are ignored.
  Headers& Header() { return header_; }
  // The status code; the first call counts. Write alone means 200.
  void WriteHeader(int status);
  // Adds to the body. Fails once the client has gone.
  base::Status Write(std::string_view data);
  // Sends the header (first call) and what the body holds so far.
  base::Status Flush();
  // Called by the server after the handler: sends whatever is left.
  base::Status Finish();
  // Ends the exchange without an answer, for a client that has gone:
  // nothing more is sent and the connection is closed.
  void Abandon() { abandoned_ = true; }
  bool Abandoned() const { return abandoned_; }

  int Status() const { return status_ == 0 ? 200 : status_; }
  bool HeadSent() const { return headSent_; }

 private:
  Exchange* exchange_;
  bool head_;
  Headers header_;
  int status_ = 0;
  std::string body_;
  uint64_t written_ = 0;  // body bytes the handler wrote (kept for HEAD)
  bool headSent_ = false;
  bool streaming_ = false;
  bool failed_ = false;
  bool abandoned_ = false;
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

// The media type of a Content-Type or Accept item without its parameters,
// trimmed and in lower case: "Application/JSON; charset=utf-8" gives
// "application/json".
std::string MediaType(std::string_view value);

// A plain-text answer: the status, "text/plain; charset=utf-8", nosniff and
// message plus a line feed.
void TextError(ResponseWriter& w, int status, std::string_view message);

}  // namespace httpd

#endif  // ZARN_HTTPD_MESSAGE_H_
