/*
 * Table-driven tests for the decisions in policy.h: how a navigation is routed, whether a response
 * becomes a download, which new-window addresses are kept, which file names count as ZIP archives,
 * and the markup of the startup placeholder page. Each table row pairs inputs with the expected
 * result, and a failing row is labelled by its address or header.
 */
#include "policy.h"

#include <gtest/gtest.h>

namespace tavin {
namespace {

// Base address the page is served from in most navigation rows; rows that share its host and port
// are expected to stay in the window.
constexpr const char* kBase = "http://localhost:47821/";

TEST(PolicyTest, Navigation) {
  struct Case {
    bool download;
    std::optional<std::string_view> url;
    std::optional<std::string_view> base;
    NavigationDecision want;
  };
  using enum NavigationDecision;
  // Expected routing per the rows: a download wins over everything, a missing address and the
  // about:, blob:, data: and mailto: schemes stay, another host or port opens in the browser, and
  // so does any web address when there is no base.
  const Case cases[] = {
      {true, "https://example.com/", kBase, kDownload},
      {false, std::nullopt, kBase, kAllow},
      {false, "about:blank", kBase, kAllow},
      {false, "blob:http://localhost:47821/1f2e", kBase, kAllow},
      {false, "data:text/html,x", kBase, kAllow},
      {false, "mailto:a@b.c", kBase, kAllow},
      {false, "http://localhost:47821/other/path?x=1", kBase, kAllow},
      {false, "https://localhost:47821/", kBase, kAllow},  // scheme is not compared
      {false, "http://127.0.0.1:47821/", kBase, kOpenInBrowser},
      {false, "http://localhost:47822/", kBase, kOpenInBrowser},
      {false, "http://localhost/", kBase, kOpenInBrowser},
      {false, "https://example.com/", kBase, kOpenInBrowser},
      {false, "https://example.com/", std::nullopt, kOpenInBrowser},
      {false, "http://example.com/", "http://example.com/app/", kAllow},  // both ports absent
  };
  for (const Case& c : cases) {
    EXPECT_EQ(navigationPolicy(c.download, c.url, c.base), c.want) << c.url.value_or("(none)");
  }
}

TEST(PolicyTest, Response) {
  struct Case {
    std::optional<std::string_view> disposition;
    bool canShow;
    bool want;
  };
  // Expected: only a header beginning with exactly "attachment" downloads, and a response that
  // cannot be shown downloads whatever its header says.
  const Case cases[] = {
      {"attachment; filename=\"a.zip\"", true, true},
      {"attachment", true, true},
      {"Attachment; filename=a.zip", true, false},  // case-sensitive
      {"Attachment; filename=a.zip", false, true},
      {" attachment", true, false},
      {"inline", true, false},
      {std::nullopt, true, false},
      {std::nullopt, false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(responseDownloads(c.disposition, c.canShow), c.want) << c.disposition.value_or("(none)");
  }
}

TEST(PolicyTest, NewWindowsOnlyForWebAddresses) {
  EXPECT_EQ(newWindowTarget("https://example.com/x"), "https://example.com/x");
  EXPECT_EQ(newWindowTarget("http://localhost:47821/"), "http://localhost:47821/");
  // Only http and https addresses are expected through; every other scheme, about:blank and
  // unparsable text give no target.
  for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "blob:http://localhost/1", "smb://h/s",
                              "about:blank", "not a url"}) {
    EXPECT_EQ(newWindowTarget(refused), std::nullopt) << refused;
  }
  EXPECT_EQ(newWindowTarget(std::nullopt), std::nullopt);
}

TEST(PolicyTest, ZipNames) {
  // The ".zip" ending is matched in any letter case, and ".zip" alone counts, while "zip" without
  // the dot and a later extension do not.
  for (const char* zip : {"export.zip", "EXPORT.ZIP", "a.Zip", ".zip"}) EXPECT_TRUE(isZipName(zip)) << zip;
  for (const char* other : {"a.png", "zip", "a.zip.png", "azip", ""}) EXPECT_FALSE(isZipName(other)) << other;
}

TEST(PolicyTest, Placeholder) {
  // The text is expected unescaped inside a dark page that centres it over the full viewport
  // height.
  EXPECT_EQ(placeholder("Starting <b>X</b>\u2026"),
            "<html><body style=\"margin:0;height:100vh;display:grid;place-content:center;background:#16171a;"
            "color:#9097a1;font:14px -apple-system,sans-serif\">Starting <b>X</b>\u2026</body></html>");
}

}  // namespace
}  // namespace tavin
