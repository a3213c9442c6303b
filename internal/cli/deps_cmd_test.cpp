/*
 * Drives runDeps with stub hooks and memory streams, checking the exit code, both outputs and
 * whether the check ran for each combination of start result and status.
 */
#include "cli/deps_cmd.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace cli {
namespace {

// A memory stream that hands back what was written.
class Sink {
 public:
  // buf_ and len_ are declared before file_, so they are already initialised when open_memstream
  // stores its pointer and size into them.
  Sink() : file_(open_memstream(&buf_, &len_)) {}
  // fclose comes first because it can still update buf_ and len_; the buffer is freed afterwards.
  ~Sink() {
    if (file_ != nullptr) std::fclose(file_);
    std::free(buf_);
  }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  std::FILE* File() const { return file_; }
  // open_memstream updates buf_ and len_ only on flush or close, so Text flushes before copying.
  std::string Text() {
    std::fflush(file_);
    return std::string(buf_, len_);
  }

 private:
  char* buf_ = nullptr;
  size_t len_ = 0;
  std::FILE* file_;
};

// A status with all five formats available, so each test changes only what it checks.
deps::Status working(std::string version, bool tooOld) {
  deps::Status st;
  st.Version = std::move(version);
  st.TooOld = tooOld;
  for (const char* f : {"jpeg", "png", "webp", "avif", "jxl"}) st.Available[f] = true;
  return st;
}

struct DepsRun {
  int code;
  std::string out, err;
  bool checked;
};

// The lambdas capture by reference, and checked records whether runDeps called the check after the
// start result; the host is darwin, and the tests expect the brew fix hint for it.
DepsRun run(base::Status started, deps::Status st) {
  Sink out, err;
  bool checked = false;
  int code = detail::runDeps({.out = out.File(),
                              .err = err.File(),
                              .init = [&] { return started; },
                              .check =
                                  [&] {
                                    checked = true;
                                    return st;
                                  },
                              .detect = [] { return platform::Platform{"darwin", "", ""}; }});
  return {code, out.Text(), err.Text(), checked};
}

TEST(RunDepsTest, EngineStartFailure) {
  DepsRun r = run(base::Fail("vips init: cannot start"), working("8.16.1", false));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: vips init: cannot start\n");
  EXPECT_FALSE(r.checked);
}

TEST(RunDepsTest, TooOldExitsOneAfterTheWholeReport) {
  DepsRun r = run({}, working("8.14.2", true));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.rfind("libvips 8.14.2 \u2014 TOO OLD (need \u2265 8.15)\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\nTo fix:\n  brew install vips pkg-config\n"), std::string::npos);
}

// Missing formats and an inexact lossless mode still print a fix section but leave the exit code
// at 0.
TEST(RunDepsTest, MissingFormatsStillExitZero) {
  deps::Status st = working("8.16.1", false);
  st.Available.erase("avif");
  st.Problems["avif"] = "not available in this libvips build (avif encode: no encoder)";
  st.Lossless["jxl"] = "not exact with this build: x";
  DepsRun r = run({}, st);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("  AVIF  \u2717 not available"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nTo fix:\n"), std::string::npos);
}

TEST(RunDepsTest, AllWorkingExitsZero) {
  DepsRun r = run({}, working("8.16.1", false));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "libvips 8.16.1 \u2713\n  JPEG  \u2713\n  PNG   \u2713\n  WEBP  \u2713\n"
            "  AVIF  \u2713\n  JXL   \u2713\n");
}

}  // namespace
}  // namespace cli
