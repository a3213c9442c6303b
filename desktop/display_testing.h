// Helpers for tests that run under a virtual display: the main loop spun
// until a condition holds, scripts evaluated in a web view, and panels
// answered from fields.
#ifndef TAVIN_DISPLAY_TESTING_H_
#define TAVIN_DISPLAY_TESTING_H_

#include <glib.h>
#include <webkit2/webkit2.h>

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "panels.h"

namespace tavin::testing {

// Runs the main loop until done() holds; a guard of 20 s ends a hang.
template <typename F>
bool spinUntil(F done, int limitSeconds = 20) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    g_main_context_iteration(nullptr, false);
    if (!done()) g_usleep(1000);
  }
  return true;
}

// The value of script as text ("error: ..." when it throws); with async,
// script is the body of an async function whose promise is awaited.
inline std::string evalJS(WebKitWebView* view, const std::string& script, bool async = false) {
  struct Out {
    bool done = false;
    bool async = false;
    std::string text;
  } out;
  out.async = async;
  auto finish = +[](GObject* source, GAsyncResult* res, gpointer data) {
    auto* o = static_cast<Out*>(data);
    GError* error = nullptr;
    JSCValue* v = o->async
                      ? webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error)
                      : webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
    if (v != nullptr) {
      char* s = jsc_value_to_string(v);
      o->text = s;
      g_free(s);
      g_object_unref(v);
    } else {
      o->text = std::string("error: ") + error->message;
      g_error_free(error);
    }
    o->done = true;
  };
  if (async) {
    webkit_web_view_call_async_javascript_function(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                   finish, &out);
  } else {
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, finish, &out);
  }
  EXPECT_TRUE(spinUntil([&] { return out.done; })) << script;
  return out.text;
}

// A live child of this process whose command name begins with comm; -1
// when there is none.
inline pid_t childProcess(const std::string& comm) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const size_t close = line.rfind(')');
    if (close == std::string::npos || line.find("(" + comm) == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid() && state != 'Z') {
      return static_cast<pid_t>(std::stoi(e.path().filename().string()));
    }
  }
  return -1;
}

// Panels that answer from fields and record what they were asked.
struct ScriptedPanels : Panels {
  bool confirmAnswer = true;
  std::optional<std::string> promptAnswer;
  std::optional<std::string> folder;
  std::optional<std::string> file;
  std::vector<std::string> openAnswer;
  std::vector<std::string> seen;  // kind + ": " + message + "|" + detail or default text

  void alert(const std::string& m, const std::string& d) override { seen.push_back("alert: " + m + "|" + d); }
  bool ask(const std::string& m, const std::string&, const std::string& first, const std::string& second) override {
    seen.push_back("ask: " + m + "|" + first + "/" + second);
    return confirmAnswer;
  }
  std::optional<std::string> prompt(const std::string& m, const std::string& d) override {
    seen.push_back("prompt: " + m + "|" + d);
    return promptAnswer;
  }
  void fatal(const std::string& m, const std::string& d) override { seen.push_back("fatal: " + m + "|" + d); }
  void chooseToOpen(const std::string& m, Paths done) override {
    seen.push_back("open: " + m);
    done(openAnswer);
  }
  void chooseImages(bool, Paths done) override { done({}); }
  void chooseExportFolder(Path done) override { done(folder); }
  void chooseSaveFile(const std::string&, Path done) override { done(file); }
};

}  // namespace tavin::testing

#endif  // TAVIN_DISPLAY_TESTING_H_
