/*
 * Table tests for splitting addresses and recognizing loopback hosts, checking the exact error
 * text.
 */
#include "httpd/listen.h"

#include <gtest/gtest.h>

namespace httpd {
namespace {

// Covers an empty port after the colon, which is accepted, and every error message SplitHostPort
// produces.
TEST(SplitHostPortTest, Table) {
  struct Case {
    const char* addr;
    const char* host;
    const char* port;
    const char* err;  // null when the split succeeds
  } cases[] = {
      {"127.0.0.1:8770", "127.0.0.1", "8770", nullptr},
      {"localhost:8770", "localhost", "8770", nullptr},
      {"[::1]:8770", "::1", "8770", nullptr},
      {":8770", "", "8770", nullptr},
      {"0.0.0.0:8770", "0.0.0.0", "8770", nullptr},
      {"host:", "host", "", nullptr},
      {"8770", "", "", "address 8770: missing port in address"},
      {"", "", "", "address : missing port in address"},
      {"::1:8770", "", "", "address ::1:8770: too many colons in address"},
      {"[::1:8770", "", "", "address [::1:8770: missing ']' in address"},
      {"[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
      {"a]:80", "", "", "address a]:80: unexpected '[' or ']' in address"},
  };
  for (const Case& c : cases) {
    auto got = SplitHostPort(c.addr);
    if (c.err != nullptr) {
      ASSERT_FALSE(got) << c.addr;
      // Compares the full message, including its "address ...:" prefix.
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    // ASSERT stops the test here, so got-> is never read from an error result.
    ASSERT_TRUE(got) << c.addr << ": " << got.error().Message();
    EXPECT_EQ(got->Host, c.host) << c.addr;
    EXPECT_EQ(got->Port, c.port) << c.addr;
  }
}

// Names must match "localhost" exactly, and a bracketed literal such as "[::1]" does not parse as
// an address, so both give false.
TEST(IsLoopbackHostTest, Table) {
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {
      {"localhost", true},  {"127.0.0.1", true},     {"127.1.2.3", true},     {"::1", true},
      {"::ffff:127.0.0.1", true}, {"", false},       {"0.0.0.0", false},      {"::", false},
      {"LOCALHOST", false}, {"localhost.", false},   {"128.0.0.1", false},    {"192.168.1.2", false},
      {"example.com", false}, {"[::1]", false},
  };
  // The host is streamed so a failing row is named.
  for (const Case& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;
}

}  // namespace
}  // namespace httpd
