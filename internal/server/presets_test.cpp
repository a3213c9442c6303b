// The preset routes through the real server, with the configuration folder
// in a temporary folder.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/scoped_env_testing.h"
#include "server/server.h"
#include "server/testhttp.h"

namespace server {
namespace {

using base::testing::ReadAll;
using nlohmann::json;
namespace fs = std::filesystem;

// A minimal settings record. Fields it leaves out, such as the WebP quality, are filled in from
// the base settings when saved.
constexpr std::string_view kLossy = R"({"format":"webp","mode":"lossy","metadata":"strip"})";

class PresetsTest : public ::testing::Test {
 protected:
  // Where presets land when XDG_CONFIG_HOME points at the temporary root.
  fs::path folder() const { return fs::path(dir_.Root()) / "zarn" / "presets"; }
  // The name goes through json::dump so that it is quoted and escaped, while the settings text is
  // spliced in raw. fmt writes the bool as true or false, which is valid JSON.
  test::Answer save(std::string_view name, std::string_view settings, bool overwrite = false) {
    return run.Do("POST", "/api/presets",
                  fmt::format(R"({{"name":{},"settings":{},"overwrite":{}}})", json(std::string(name)).dump(),
                              settings, overwrite));
  }

  test::TempDir dir_;
  test::Running run;
  // Points the configuration folder into the temporary directory, so that saved presets never
  // touch the real one.
  base::testing::ScopedEnv config_{"XDG_CONFIG_HOME", dir_.Root().c_str()};
};

TEST_F(PresetsTest, ListGetSaveAndOverwrite) {
  test::Answer empty = run.Do("GET", "/api/presets");
  EXPECT_EQ(empty.Status, 200);
  // A missing presets folder lists as empty rather than failing.
  EXPECT_EQ(empty.Body, "{\"presets\":[]}\n") << "no folder yet";

  // Surrounding spaces are trimmed, both in the answer's name and in the file name.
  test::Answer a = save("  Web  ", kLossy);
  ASSERT_EQ(a.Status, 200) << a.Body;
  json j = json::parse(a.Body);
  EXPECT_EQ(j["name"], "Web");
  EXPECT_EQ(j["path"], (folder() / "Web.json").string());
  const std::string first = ReadAll(folder() / "Web.json");
  // The saved file holds the filled-in default quality, although the request never sent one.
  EXPECT_NE(first.find("\"quality\": 80"), std::string::npos) << first;

  // A second save without overwrite is refused, even with different settings.
  test::Answer again = save("Web", R"({"format":"webp","mode":"lossy","metadata":"strip","webp":{"quality":60}})");
  EXPECT_EQ(again.Status, 409);
  EXPECT_EQ(again.Body, "{\"error\":\"a preset with that name exists\",\"exists\":true}\n");
  EXPECT_EQ(ReadAll(folder() / "Web.json"), first) << "the file stays";

  test::Answer over =
      save("Web", R"({"format":"webp","mode":"lossy","metadata":"strip","webp":{"quality":60}})", true);
  ASSERT_EQ(over.Status, 200) << over.Body;
  EXPECT_NE(ReadAll(folder() / "Web.json").find("\"quality\": 60"), std::string::npos);

  ASSERT_EQ(save("b", kLossy).Status, 200);
  // The expected order puts "Web" before "b", as byte order does with uppercase before lowercase.
  EXPECT_EQ(run.Do("GET", "/api/presets").Body, "{\"presets\":[\"Web\",\"b\"]}\n");

  test::Answer got = run.Do("GET", "/api/presets/Web");
  ASSERT_EQ(got.Status, 200) << got.Body;
  auto s = nlohmann::ordered_json::parse(got.Body);
  EXPECT_EQ(s["version"], 1);
  EXPECT_EQ(s["webp"]["quality"], 60);
  // ordered_json keeps the key order of the answer, so the first key shows how the server laid out
  // the record.
  EXPECT_EQ(s.begin().key(), "version") << "the record's own key order";
}

TEST_F(PresetsTest, AFileThatDoesNotLoadIsNotReplacedUnasked) {
  fs::create_directories(folder());
  // A version-2 record that Load refuses, standing in for a hand-edited file.
  const std::string hand = "{\"version\": 2, \"format\": \"webp\"}\n";
  std::ofstream(folder() / "old.json") << hand;
  test::Answer got = run.Do("GET", "/api/presets/old");
  EXPECT_EQ(got.Status, 404);
  test::Answer a = save("old", kLossy);
  // Only the file's existence matters for the 409, not whether it loads.
  EXPECT_EQ(a.Status, 409) << a.Body;
  EXPECT_EQ(ReadAll(folder() / "old.json"), hand);
  EXPECT_EQ(save("old", kLossy, true).Status, 200);
  EXPECT_EQ(run.Do("GET", "/api/presets/old").Status, 200);
}

// Each case names a route, body, status and error prefix. An empty prefix accepts any message.
TEST_F(PresetsTest, Refusals) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string error;
  } cases[] = {
      {"GET", "/api/presets/.hidden", "", 400, "preset name may only contain"},
      {"GET", "/api/presets/missing", "", 404, "open "},
      {"POST", "/api/presets", "{", 400, ""},
      {"POST", "/api/presets", R"({"name":"x/y","settings":{}})", 400, "preset name may only contain"},
      {"POST", "/api/presets", R"({"name":"x","settings":{"format":"webp"}})", 400, "mode must be"},
      {"POST", "/api/presets", R"({"name":"x","overwrite":"yes"})", 400, "overwrite must be true or false"},
  };
  for (const auto& c : cases) {
    test::Answer a = run.Do(c.method, c.target, c.body);
    EXPECT_EQ(a.Status, c.status) << c.target << " " << c.body << ": " << a.Body;
    // Every refusal, malformed JSON included, still answers with a JSON body that has an "error"
    // field.
    std::string err = json::parse(a.Body)["error"];
    EXPECT_TRUE(err.starts_with(c.error)) << err;
  }
  // None of the refused saves may have written a file.
  EXPECT_FALSE(fs::exists(folder() / "x.json"));
}

}  // namespace
}  // namespace server
