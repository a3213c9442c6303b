// tavin against the real engine: `zarn ui --app` started, uploaded to and
// stopped the way the app does it.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing.h"
#include "uploads.h"
#include "zarn_server.h"

namespace tavin {
namespace {

using tavin::testing::TempDir;

// A small PNG drawn here.
std::string png(int w, int h) {
  // An RGB pixbuf without alpha, 8 bits per sample, w by h pixels.
  GdkPixbuf* pix = gdk_pixbuf_new(GDK_COLORSPACE_RGB, false, 8, w, h);
  // Every pixel gets one colour; only valid PNG bytes of known size are needed.
  gdk_pixbuf_fill(pix, 0x3080c0ff);
  gchar* buf = nullptr;
  gsize size = 0;
  // Encoded in memory; the buffer belongs to the caller and is released with g_free.
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pix, &buf, &size, "png", nullptr, nullptr));
  std::string out(buf, size);
  g_free(buf);
  g_object_unref(pix);
  return out;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 leaves the choice of port to the engine; the first test checks that the URL then
    // names a real port.
    auto s = ZarnServer::start(ZARN_BINARY, 0);
    if (s) {
      server = std::move(*s);
      return;
    }
    // The error is either a ServerError or a base::Error, and the failure message is taken from
    // whichever it holds.
    const auto* e = std::get_if<ServerError>(&s.error());
    FAIL() << "engine did not start: " << (e != nullptr ? e->message : std::get<base::Error>(s.error()).Message());
  }

  std::unique_ptr<ZarnServer> server;
};

TEST_F(EngineTest, StartsOnAFreePortAndStopsWithoutReport) {
  EXPECT_TRUE(server->url().starts_with("http://localhost:")) << server->url();
  EXPECT_TRUE(server->url().ends_with("/")) << server->url();
  EXPECT_NE(server->url(), "http://localhost:0/");
  std::vector<std::string> reports;
  // A stop the app asks for must not reach the unexpected-exit report.
  server->setOnUnexpectedExit([&](std::string t) { reports.push_back(std::move(t)); });
  server->stop();
  server->waitUntilExit();
  EXPECT_TRUE(reports.empty());
}

// Waits for the engine's upload route ("POST /api/images").
TEST_F(EngineTest, SecondOfThreeUploadsInvalid) {
  TempDir dir;
  // The first name has a plus sign and a space, to check the name survives the upload intact.
  const std::vector<std::string> files = {dir.Write("a+b one.png", png(6, 4)), dir.Write("two.png", "not an image"),
                                          dir.Write("three.png", png(3, 5))};
  std::vector<std::string> scripts;
  // Runs until the uploader's done callback quits it.
  GMainLoop* loop = g_main_loop_new(nullptr, false);
  {
    // The inner block destroys the uploader before the loop is freed.
    Uploader uploader(Uploader::Options{[&](const std::string& s) { scripts.push_back(s); },
                                        [&] { g_main_loop_quit(loop); }});
    uploader.upload(files, server->url());
    g_main_loop_run(loop);
  }
  g_main_loop_unref(loop);
  server->stop();
  server->waitUntilExit();

  // One toast for the invalid file and one adopt call for the two that worked, in that order.
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_TRUE(scripts[0].starts_with("toast([\"two.png: ")) << scripts[0];
  // The toast script ends with the error flag and a 6000 duration.
  EXPECT_TRUE(scripts[0].ends_with("\"][0], true, 6000)")) << scripts[0];
  EXPECT_EQ(scripts[0].find("upload failed"), std::string::npos) << scripts[0];

  const std::string prefix = "window.zarnAdopt(";
  ASSERT_TRUE(scripts[1].starts_with(prefix) && scripts[1].ends_with(")")) << scripts[1];
  // Strips "window.zarnAdopt(" and the closing parenthesis so that the argument parses as the
  // records.
  const Record records = Record::parse(scripts[1].substr(prefix.size(), scripts[1].size() - prefix.size() - 1));
  ASSERT_EQ(records.size(), 2u);
  const std::vector<std::string> keys = {"id", "name", "size", "width", "height", "format"};
  for (const Record& r : records) {
    for (const std::string& k : keys) EXPECT_TRUE(r.contains(k)) << k << " in " << r.dump();
    EXPECT_EQ(r["format"], "png");
  }
  EXPECT_EQ(records[0]["name"], "a+b one.png");
  EXPECT_EQ(records[0]["width"], 6);
  EXPECT_EQ(records[0]["height"], 4);
  // The size must match a fresh encoding of the same 6 by 4 image.
  EXPECT_EQ(records[0]["size"], png(6, 4).size());
  EXPECT_EQ(records[1]["name"], "three.png");
  EXPECT_EQ(records[1]["width"], 3);
  // Each upload gets its own id.
  EXPECT_NE(records[0]["id"], records[1]["id"]);
}

}  // namespace
}  // namespace tavin
