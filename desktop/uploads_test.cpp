/*
 * Tests the upload path in two layers. Table tests cover the plain helpers: natural order, folder
 * expansion, bounded file reads, URL building and the page scripts. The Uploader tests run against
 * a local libsoup server whose answer depends on the first bytes of each body. Each Uploader test
 * builds a Page, starts runs, and spins the GLib main loop through Page::await until the runEnded
 * callback has counted enough runs. It then compares the scripts the page received with what the
 * server recorded. TempDir and FifoWriter from testing.h create the files, folders and pipes.
 */
#include "uploads.h"

#include <libsoup/soup.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing.h"

namespace tavin {
namespace {

namespace fs = std::filesystem;
using testing::FifoWriter;
using testing::TempDir;

TEST(NaturalLessTest, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
  };
  // A pair that is false both ways is a tie: "x01y" and "x1y" have equal digit values, and "A.jpg"
  // and "a.jpg" differ only in case. "img010.png" is not less because 10 > 9, and the 19-digit run
  // is less than the 20-digit one.
  const Case cases[] = {
      {"img2.png", "img10.png", true},   {"img10.png", "img2.png", false},
      {"a.jpg", "B.png", true},          {"B.png", "a.jpg", false},
      {"/x/a.jpg", "/x/b.PNG", true},    {"img010.png", "img9.png", false},
      {"abc", "abcd", true},             {"abcd", "abc", false},
      {"x01y", "x1y", false},            {"x1y", "x01y", false},
      {"A.jpg", "a.jpg", false},         {"\xC3\x84.png", "\xC3\xA4.png", false},
      {"a9999999999999999999b", "a10000000000000000000b", true},
      {"dir/2/a.png", "dir/10/a.png", true},
  };
  for (const Case& c : cases) {
    // The streamed text names the failing pair.
    EXPECT_EQ(naturalLess(c.a, c.b), c.less) << c.a << " < " << c.b;
  }
}

// The walk drops .hidden.png and all of .sub because they are hidden, and drops notes.txt by its
// extension.
TEST(ExpandTest, FolderWalkSkipsHiddenEntriesAndSorts) {
  TempDir dir;
  dir.Write("in/b.PNG");
  dir.Write("in/a.jpg");
  dir.Write("in/.hidden.png");
  dir.Write("in/notes.txt");
  dir.Write("in/.sub/c.png");
  dir.Write("in/sub/img10.png");
  dir.Write("in/sub/img2.webp");
  dir.Write("in/sub/shot.Jpeg");
  dir.Write("in/odd.png/d.png");  // a folder named like an image is taken too
  const std::string in = dir.Path("in");
  // in + "/odd.png" comes before its own entry because it is a prefix of it; img2 comes before
  // img10 by value, and shot.Jpeg comes last because 's' follows 'i'.
  EXPECT_EQ(expand({in}), (std::vector<std::string>{in + "/a.jpg", in + "/b.PNG", in + "/odd.png",
                                                     in + "/odd.png/d.png", in + "/sub/img2.webp",
                                                     in + "/sub/img10.png", in + "/sub/shot.Jpeg"}));
}

// photo.gif, a bare name and a missing path give nothing. A hidden file given directly is kept.
// inner appears twice, once through f and once given directly, and jpeg is given twice: duplicates
// stay.
TEST(ExpandTest, GivenFilesAndDuplicates) {
  TempDir dir;
  const std::string jpeg = dir.Write("photo.JPEG");
  const std::string gif = dir.Write("photo.gif");
  const std::string bare = dir.Write("photo");
  const std::string hidden = dir.Write(".secret.png");
  const std::string inner = dir.Write("f/one.webp");
  const std::string missing = dir.Path("gone.png");
  EXPECT_EQ(expand({jpeg, gif, bare, missing, hidden, dir.Path("f"), inner, jpeg}),
            (std::vector<std::string>{hidden, inner, inner, jpeg, jpeg}));
  // When nothing is left, the result is an empty vector, not an error.
  EXPECT_TRUE(expand({missing, gif}).empty());
}

// Only what can be read as a file is taken: FIFOs, devices and links to
// them, and dangling links are left out.
TEST(ExpandTest, SpecialFilesAreLeftOut) {
  // link.png points to a regular file and is kept. zero.jpg leads to a device, dangling.png to
  // nothing, and pipe.png is a FIFO.
  TempDir dir;
  const std::string in = dir.Path("in");
  dir.Write("in/a.png");
  fs::create_symlink(in + "/a.png", in + "/link.png");
  fs::create_symlink("/dev/zero", in + "/zero.jpg");
  fs::create_symlink(in + "/gone.png", in + "/dangling.png");
  FifoWriter fifo(in + "/pipe.png");
  EXPECT_EQ(expand({in}), (std::vector<std::string>{in + "/a.png", in + "/link.png"}));
  EXPECT_EQ(expand({fifo.Path(), in + "/zero.jpg", in + "/dangling.png", in + "/link.png"}),
            (std::vector<std::string>{in + "/link.png"}));
  // The FifoWriter must report that expand never opened the pipe.
  EXPECT_FALSE(fifo.Opened());
}

// The limit is inclusive: three bytes pass with limit 3 but not with limit 2, and an empty file
// passes with limit 0. Links are followed, but a device behind a link, a FIFO, a folder and a
// missing path all give kUnreadable.
TEST(ReadForUploadTest, Table) {
  TempDir dir;
  dir.Write("abc.png", "abc");
  dir.Write("empty.png", "");
  dir.Write("folder.png/x");
  fs::create_symlink(dir.Path("abc.png"), dir.Path("link.png"));
  fs::create_symlink("/dev/zero", dir.Path("zero.png"));
  FifoWriter fifo(dir.Path("pipe.png"));
  struct Case {
    const char* name;
    uint64_t limit;
    FileRead want;
  };
  const Case cases[] = {
      {"abc.png", 10, "abc"},
      {"abc.png", 3, "abc"},
      {"abc.png", 2, std::unexpected(ReadFailure::kTooLarge)},
      {"empty.png", 0, ""},
      {"link.png", 3, "abc"},
      {"zero.png", 10, std::unexpected(ReadFailure::kUnreadable)},
      {"pipe.png", 10, std::unexpected(ReadFailure::kUnreadable)},
      {"folder.png", 10, std::unexpected(ReadFailure::kUnreadable)},
      {"gone.png", 10, std::unexpected(ReadFailure::kUnreadable)},
  };
  for (const Case& c : cases) EXPECT_EQ(readForUpload(dir.Path(c.name), c.limit), c.want) << c.name;
  // A file that claims no size yet has bytes is read past its claim, but
  // never past the limit.
  EXPECT_EQ(readForUpload("/proc/self/status", 10), std::unexpected(ReadFailure::kTooLarge));
  // With a limit of 1 << 20 (1048576 bytes), the whole file is read and begins with its first
  // field.
  const FileRead status = readForUpload("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->starts_with("Name:")) << *status;
  // The two failures give different toasts: the size case puts the name first, the read case puts
  // it last.
  EXPECT_EQ(readFailureToast("a.png", ReadFailure::kTooLarge), "a.png: file too large");
  EXPECT_EQ(readFailureToast("a.png", ReadFailure::kUnreadable), "Could not read a.png");
}

// Every reserved character in the name is escaped, such as "+" as %2B and a space as %20. Each
// non-ASCII byte becomes its own %XX. A base with no trailing slash still gets "/api/images" at
// its root.
TEST(UploadURLTest, NameIsEscapedCompletely) {
  struct Case {
    std::string base;
    std::string name;
    std::string url;
  };
  const Case cases[] = {
      {"http://localhost:47821/", "photo.png", "http://localhost:47821/api/images?name=photo.png"},
      {"http://localhost:47821/", "a+b c&d=e#f?.png",
       "http://localhost:47821/api/images?name=a%2Bb%20c%26d%3De%23f%3F.png"},
      {"http://localhost:47821/", "caf\xC3\xA9.jpg", "http://localhost:47821/api/images?name=caf%C3%A9.jpg"},
      {"http://localhost:1", "x.png", "http://localhost:1/api/images?name=x.png"},
  };
  for (const Case& c : cases) EXPECT_EQ(uploadURL(c.base, c.name), c.url) << c.name;
  // A base that does not parse as a URL gives nullopt, not a malformed address.
  EXPECT_EQ(uploadURL("not a url", "x.png"), std::nullopt);
}

// The message goes into a one-element JSON array, indexed with [0], so quotes, backslashes and
// newlines arrive escaped. A byte that is not valid UTF-8 is replaced, not passed through.
TEST(PageScriptTest, ToastAndAdopt) {
  EXPECT_EQ(toastScript("Could not read photo.png"), "toast([\"Could not read photo.png\"][0], true, 6000)");
  EXPECT_EQ(toastScript("a \"b\"\\\n\xff"), "toast([\"a \\\"b\\\"\\\\\\n\xEF\xBF\xBD\"][0], true, 6000)");
  // Because Record is ordered_json, adoptScript writes each record's keys in the order they were
  // parsed, without spaces.
  const std::vector<Record> done = {Record::parse(R"({"id":"1","name":"a.png","size":3})"),
                                    Record::parse(R"({"id":"2","width":10,"format":"png"})")};
  EXPECT_EQ(adoptScript(done),
            R"(window.zarnAdopt([{"id":"1","name":"a.png","size":3},{"id":"2","width":10,"format":"png"}]))");
}

// A stand-in for the engine's upload route: bodies beginning "GOOD" are
// stored, "NOID" answers 200 without an id, "TEXT" a plain-text 500,
// "ERR:" a 422 whose error is the rest of the body, and anything else the
// engine's JSON error.
class FakeEngine {
 public:
  // Listens on loopback, IPv4 only, on port 0 so the system picks a free port. The port is then
  // read back from the server's first URI.
  FakeEngine() : server_(soup_server_new(nullptr, nullptr)) {
    soup_server_add_handler(server_, "/api/images", handle, this, nullptr);
    GError* error = nullptr;
    EXPECT_TRUE(soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error));
    if (error != nullptr) g_error_free(error);
    GSList* uris = soup_server_get_uris(server_);
    port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  }
  ~FakeEngine() { g_object_unref(server_); }

  // The trailing "/" matches the page address that uploadURL joins "api/images" to.
  std::string base() const { return "http://localhost:" + std::to_string(port_) + "/"; }
  int port() const { return port_; }

  // The server has already decoded the query, so these are the names exactly as the uploader meant
  // them.
  std::vector<std::string> names;  // as the engine decoded them
  std::vector<std::string> hosts;
  // Counts requests that carried an Origin or Content-Type header; the uploader is expected to
  // send neither.
  int withOrigin = 0;
  int withContentType = 0;

 private:
  // Records each request's Host, header presence and name, then picks the status, type and body
  // from the prefix of the upload.
  static void handle(SoupServer*, SoupServerMessage* msg, const char*, GHashTable* query, gpointer data) {
    auto* self = static_cast<FakeEngine*>(data);
    SoupMessageHeaders* h = soup_server_message_get_request_headers(msg);
    self->hosts.push_back(soup_message_headers_get_one(h, "Host"));
    if (soup_message_headers_get_one(h, "Origin") != nullptr) ++self->withOrigin;
    if (soup_message_headers_get_one(h, "Content-Type") != nullptr) ++self->withContentType;
    const char* name = query != nullptr ? static_cast<const char*>(g_hash_table_lookup(query, "name")) : nullptr;
    self->names.push_back(name != nullptr ? name : "");
    SoupMessageBody* body = soup_server_message_get_request_body(msg);
    const std::string bytes(body->data, static_cast<size_t>(body->length));
    std::string answer;
    unsigned status = 200;
    const char* type = "application/json";
    if (bytes.starts_with("GOOD")) {
      // The id is the number of requests so far. When the second of three files fails, the stored
      // ids are "1" and "3". size is the body's length.
      answer = "{\"id\":\"" + std::to_string(self->names.size()) + "\",\"name\":" + Record(self->names.back()).dump() +
               ",\"size\":" + std::to_string(bytes.size()) + ",\"width\":4,\"height\":3,\"format\":\"png\"}\n";
    } else if (bytes.starts_with("NOID")) {
      // A 200 answer without an id, which the uploader reports as "upload failed".
      answer = "{\"name\":\"x\"}\n";
    } else if (bytes.starts_with("ERR:")) {
      status = 422;
      // The text after "ERR:" becomes the engine's error message.
      answer = Record{{"error", bytes.substr(4)}}.dump();
    } else if (bytes.starts_with("TEXT")) {
      status = 500;
      type = "text/plain";
      answer = "oops\n";
    } else {
      // Any other body gets a 400 JSON error that also carries an extra field.
      status = 400;
      answer = "{\"error\":\"image: not a supported format\",\"verifyFailed\":false}\n";
    }
    soup_server_message_set_status(msg, status, nullptr);
    // SOUP_MEMORY_COPY is needed because answer is a local that ends with this call.
    soup_server_message_set_response(msg, type, SOUP_MEMORY_COPY, answer.data(), answer.size());
  }

  SoupServer* server_;
  int port_ = 0;
};

// An Uploader whose page is a list of evaluated scripts.
struct Page {
  // Every script the Uploader evaluates, in order.
  std::vector<std::string> scripts;
  int runsEnded = 0;
  int runsAwaited = 0;
  GMainLoop* loop = g_main_loop_new(nullptr, false);
  Uploader uploader{Uploader::Options{[this](const std::string& s) { scripts.push_back(s); },
                                      [this] {
                                        // Quits the loop only when the number of ended runs
                                        // reaches the number await asked for.
                                        if (++runsEnded == runsAwaited) g_main_loop_quit(loop);
                                      }}};
  ~Page() { g_main_loop_unref(loop); }

  // Runs the main loop until n runs in all have ended.
  void await(int n) {
    runsAwaited = n;
    // If the runs have already ended, the loop is not entered: nothing would ever quit it.
    if (runsEnded < runsAwaited) g_main_loop_run(loop);
  }
};

// Short name for the expected toast script.
std::string toast(const std::string& m) { return toastScript(m); }

// "bad" gets the 400 answer. The two good files still reach the page together in one zarnAdopt
// call, after the toast, with sizes 5 and 7 from their bodies.
TEST(UploaderTest, SecondOfThreeInvalid) {
  TempDir dir;
  FakeEngine engine;
  Page page;
  const std::vector<std::string> files = {dir.Write("one.png", "GOOD1"), dir.Write("two.png", "bad"),
                                          dir.Write("three.png", "GOOD333")};
  page.uploader.upload(files, engine.base());
  page.await(1);
  EXPECT_EQ(page.scripts,
            (std::vector<std::string>{
                toast("two.png: image: not a supported format"),
                R"(window.zarnAdopt([{"id":"1","name":"one.png","size":5,"width":4,"height":3,"format":"png"},)"
                R"({"id":"3","name":"three.png","size":7,"width":4,"height":3,"format":"png"}]))"}));
  EXPECT_EQ(engine.names, (std::vector<std::string>{"one.png", "two.png", "three.png"}));
  const std::string host = "localhost:" + std::to_string(engine.port());
  // The Host header includes the port, and no request carries Origin or Content-Type.
  EXPECT_EQ(engine.hosts, (std::vector<std::string>{host, host, host}));
  EXPECT_EQ(engine.withOrigin, 0);
  EXPECT_EQ(engine.withContentType, 0);
}

// A missing file and a folder fail at the read and are never sent. NOID and TEXT are answered but
// give the generic text. With no record stored, no zarnAdopt call follows the four toasts.
TEST(UploaderTest, FailuresGetOneToastEach) {
  TempDir dir;
  FakeEngine engine;
  Page page;
  dir.Write("folder.png/inner.txt");
  const std::vector<std::string> files = {dir.Path("gone.png"), dir.Path("folder.png"),
                                          dir.Write("noid.png", "NOID"), dir.Write("text.png", "TEXT")};
  page.uploader.upload(files, engine.base());
  page.await(1);
  EXPECT_EQ(page.scripts, (std::vector<std::string>{toast("Could not read gone.png"), toast("Could not read folder.png"),
                                                    toast("noid.png: upload failed"),
                                                    toast("text.png: upload failed")}));
}

// The engine's error text usually begins with the file's name already.
TEST(UploaderTest, EngineTextNamesTheFileOnce) {
  // The engine's text is used alone only when it begins with exactly the name followed by ": ". A
  // longer name, a missing space, or the name further in all get the name added in front.
  struct Case {
    const char* name;
    const char* engineText;
    const char* toast;
  };
  const Case cases[] = {
      {"bad.png", "bad.png: not a recognised image file", "bad.png: not a recognised image file"},
      {"plain.png", "not a recognised image file", "plain.png: not a recognised image file"},
      {"a.png", "a.png.jpg: other name", "a.png: a.png.jpg: other name"},
      {"b.png", "b.png:no space", "b.png: b.png:no space"},
      {"c.png", "see c.png: later", "c.png: see c.png: later"},
  };
  TempDir dir;
  FakeEngine engine;
  Page page;
  std::vector<std::string> files;
  std::vector<std::string> want;
  for (const Case& c : cases) {
    files.push_back(dir.Write(c.name, std::string("ERR:") + c.engineText));
    want.push_back(toast(c.toast));
  }
  page.uploader.upload(files, engine.base());
  page.await(1);
  EXPECT_EQ(page.scripts, want);
}

// A file over the engine's limit is refused before it is read; a FIFO
// given directly is not waited for.
TEST(UploaderTest, OversizedAndSpecialFilesAreNotSent) {
  TempDir dir;
  FakeEngine engine;
  Page page;
  const std::string big = dir.Write("big.png", "");
  // The file is one byte over the limit (536870913 bytes), so the size check refuses it before any
  // read.
  fs::resize_file(big, kUploadLimit + 1);  // sparse: nothing is written
  FifoWriter fifo(dir.Path("pipe.png"));
  page.uploader.upload({dir.Write("one.png", "GOOD1"), big, fifo.Path(), dir.Write("two.png", "GOOD2")},
                       engine.base());
  page.await(1);
  // Two toasts, then the adopt script for the two files that were sent.
  ASSERT_EQ(page.scripts.size(), 3u);
  EXPECT_EQ(page.scripts[0], toast("big.png: file too large"));
  EXPECT_EQ(page.scripts[1], toast("Could not read pipe.png"));
  EXPECT_EQ(engine.names, (std::vector<std::string>{"one.png", "two.png"}));
}

// gone is destroyed at the end of the block, so nothing answers at closedBase.
TEST(UploaderTest, NoAnswerShowsTheClientError) {
  TempDir dir;
  std::string closedBase;
  {
    FakeEngine gone;
    closedBase = gone.base();
  }
  Page page;
  page.uploader.upload({dir.Write("a.png", "GOOD")}, closedBase);
  page.await(1);
  ASSERT_EQ(page.scripts.size(), 1u);
  // The toast carries the HTTP client's own error after the file name, not the generic text.
  EXPECT_TRUE(page.scripts[0].starts_with("toast([\"a.png: ")) << page.scripts[0];
  EXPECT_EQ(page.scripts[0].find("upload failed"), std::string::npos) << page.scripts[0];
}

// "+", spaces, "&", "%" and non-ASCII bytes must arrive decoded, byte for byte.
TEST(UploaderTest, NamesArriveUnchanged) {
  TempDir dir;
  FakeEngine engine;
  Page page;
  page.uploader.upload({dir.Write("a+b c&d.png", "GOOD"), dir.Write("caf\xC3\xA9 100%.png", "GOOD")}, engine.base());
  page.await(1);
  EXPECT_EQ(engine.names, (std::vector<std::string>{"a+b c&d.png", "caf\xC3\xA9 100%.png"}));
}

TEST(UploaderTest, FilesWaitForThePageAndKeepTheirOrder) {
  TempDir dir;
  FakeEngine engine;
  Page page;
  const std::string b = dir.Write("first/b.png", "GOOD");
  const std::string a = dir.Write("first/a.png", "GOOD");
  const std::string c = dir.Write("c.png", "GOOD");
  // The page has not loaded, so each call is only kept. The folder is expanded to a.png then
  // b.png, then c comes twice, and nothing.gif is dropped.
  page.uploader.addFiles({dir.Path("first")});
  page.uploader.addFiles({c, c});
  page.uploader.addFiles({dir.Path("nothing.gif")});
  page.uploader.setBaseURL(engine.base());
  // Setting the base alone sends nothing; only pageFinished starts the run.
  EXPECT_TRUE(engine.names.empty());
  EXPECT_FALSE(page.uploader.pageLoaded());
  page.uploader.pageFinished();
  page.await(1);
  EXPECT_EQ(engine.names, (std::vector<std::string>{"a.png", "b.png", "c.png", "c.png"}));
  ASSERT_EQ(page.scripts.size(), 1u);
  // The script prefix "window.zarnAdopt(" is 17 characters; removing it and the closing ")" leaves
  // the array of four records.
  EXPECT_EQ(Record::parse(page.scripts[0].substr(17, page.scripts[0].size() - 18)).size(), 4u);

  // Once the page has loaded, each call starts its own run at once; a
  // second finished load finds nothing pending.
  page.uploader.addFiles({a});
  page.uploader.pageFinished();
  // await counts all runs ended so far, so 2 waits for the second run.
  page.await(2);
  EXPECT_EQ(engine.names.size(), 5u);
  EXPECT_EQ(page.scripts.size(), 2u);
}

}  // namespace
}  // namespace tavin
