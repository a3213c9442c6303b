/*
 * Implements the handler-facing request and response over an Exchange. Request::Read counts body
 * bytes against the limit the router sets. ResponseWriter keeps the status and body until Flush or
 * Finish and sends the head only once. After any Exchange write fails, every later Write, Flush
 * and Finish fails.
 */
#include "httpd/message.h"

#include <strings.h>

#include <algorithm>

#include "base/text.h"
#include "httpd/escape.h"

namespace httpd {
namespace {

bool sameName(std::string_view a, std::string_view b) {
  // strncasecmp runs only when the sizes match, so names of different lengths never compare equal.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (sameName(k, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return sameName(f.first, name); });
}

size_t Headers::Count(std::string_view name) const {
  return static_cast<size_t>(std::count_if(fields_.begin(), fields_.end(),
                                           [&](const auto& f) { return sameName(f.first, name); }));
}

void Headers::Set(std::string_view name, std::string value) {
  // Removing every field of that name first moves the field to the end of the order.
  Del(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return sameName(f.first, name); });
}

std::string_view Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : pathValues_) {
    // Path wildcard names match case-sensitively, unlike header names.
    if (k == name) return v;
  }
  return {};
}

void Request::SetPathValue(std::string name, std::string value) {
  pathValues_.emplace_back(std::move(name), std::move(value));
}

std::string Request::QueryValue(std::string_view key) const {
  return QueryGet(RawQuery, key).value_or("");
}

base::Result<size_t> Request::Read(std::span<char> dst) {
  if (dst.empty()) return 0;
  const uint64_t allowed = limit_ - read_;
  // With a limit of 10, 8 bytes read and a 64-byte dst, only 2 bytes are asked for; with 10 read,
  // one byte goes to a probe.
  if (dst.size() > allowed) {
    // Read one byte past the limit to tell "ends at the limit" from "longer".
    char probe = 0;
    std::span<char> into = allowed == 0 ? std::span<char>(&probe, 1) : dst.first(allowed);
    auto n = exchange_->ReadBody(into);
    if (!n) return n;
    if (*n == 0) return 0;
    // The probe byte is dropped; the body counts as too large only when a byte past the limit
    // exists.
    if (allowed == 0) return base::Fail(std::string(kBodyTooLarge));
    read_ += *n;
    return n;
  }
  auto n = exchange_->ReadBody(dst);
  if (n) read_ += *n;
  return n;
}

base::Result<std::string> Request::ReadAll() {
  std::string body;
  char buf[65536];
  for (;;) {
    auto n = Read(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return body;
    body.append(buf, *n);
  }
}

base::Result<std::string> Request::ReadUpToLimit() {
  std::string body;
  char buf[65536];
  // Unlike Read, this never asks past the limit and never fails for length; the rest of the body
  // stays unread.
  while (read_ < limit_) {
    auto n = exchange_->ReadBody(std::span<char>(buf, std::min<uint64_t>(sizeof buf, limit_ - read_)));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    read_ += *n;
    body.append(buf, *n);
  }
  return body;
}

void ResponseWriter::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
}

base::Status ResponseWriter::Write(std::string_view data) {
  if (failed_) return base::Fail("http: connection closed");
  WriteHeader(200);
  written_ += data.size();
  // For HEAD only the count is kept, and Finish sends it as the Content-Length.
  if (!head_) body_.append(data);
  return {};
}

base::Status ResponseWriter::Flush() {
  if (failed_) return base::Fail("http: connection closed");
  WriteHeader(200);
  if (!headSent_) {
    headSent_ = true;
    // Once the head goes out as streaming, each later Flush sends the pending buffer as one chunk;
    // a HEAD answer is not streamed.
    streaming_ = !head_;
    if (auto ok = exchange_->WriteHead(Status(), header_, streaming_, 0); !ok) {
      failed_ = true;
      return ok;
    }
  }
  if (body_.empty()) return {};
  std::string part = std::move(body_);
  body_.clear();
  if (auto ok = exchange_->WriteBody(part); !ok) {
    failed_ = true;
    return ok;
  }
  return {};
}

base::Status ResponseWriter::Finish() {
  // An abandoned exchange fails here without sending anything.
  if (failed_ || abandoned_) return base::Fail("http: connection closed");
  WriteHeader(200);
  if (!headSent_) {
    headSent_ = true;
    // Without a Flush the whole body is known, so it goes out with a Content-Length: the buffered
    // size, or for HEAD the bytes written.
    if (auto ok = exchange_->WriteHead(Status(), header_, false, head_ ? written_ : body_.size()); !ok) {
      failed_ = true;
      return ok;
    }
  }
  if (!body_.empty()) {
    if (auto ok = exchange_->WriteBody(body_); !ok) {
      failed_ = true;
      return ok;
    }
    body_.clear();
  }
  return {};
}

std::string MediaType(std::string_view value) {
  // "Text/HTML ; q=1" gives "text/html"; a value without ";" is taken whole.
  return base::ASCIILower(base::TrimASCIISpace(value.substr(0, value.find(';'))));
}

void TextError(ResponseWriter& w, int status, std::string_view message) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body.push_back('\n');
  (void)w.Write(body);  // fails only when the client has gone
}

}  // namespace httpd
