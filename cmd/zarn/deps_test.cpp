// End-to-end tests of "zarn deps" on this machine's libvips build.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/pty_testing.h"

namespace {

struct RunResult {
  int code = -1;
  std::string out, err;
};

std::string drain(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

[[noreturn]] void execZarn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string prog = ZARN_BINARY;
  argv.push_back(prog.data());
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(ZARN_BINARY, argv.data());
  _exit(127);
}

// Runs zarn with standard input at /dev/null and both outputs to pipes.
RunResult runZarn(const std::vector<std::string>& args) {
  int out[2], err[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    close(out[0]);
    close(err[0]);
    execZarn(args);
  }
  close(out[1]);
  close(err[1]);
  RunResult r;
  r.out = drain(out[0]);
  r.err = drain(err[0]);
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The report when every encoder works and every lossless mode is exact.
std::string allWorkingReport() {
  std::string version = ZARN_VIPS_VERSION;
  std::string report = "libvips " + version +
                       " \xe2\x9c\x93\n"
                       "  JPEG  \xe2\x9c\x93\n"
                       "  PNG   \xe2\x9c\x93\n"
                       "  WEBP  \xe2\x9c\x93\n"
                       "  AVIF  \xe2\x9c\x93\n"
                       "  JXL   \xe2\x9c\x93\n";
  if (version.starts_with("8.15.")) {
    report +=
        "  note: lossless WebP: images with fully transparent pixels fail verification on "
        "libvips < 8.16 (their hidden colour is not kept); opaque images are fine\n";
  }
  return report;
}

TEST(ZarnDepsTest, ReportsEveryFormatWorking) {
  RunResult r = runZarn({"deps"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, allWorkingReport());
  EXPECT_EQ(r.out.rfind("libvips 8.16.1 \xe2\x9c\x93\n", 0), 0u) << "this machine's build";
}

TEST(ZarnDepsTest, FurtherArgumentsAreIgnored) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"deps", "--no-color"}, {"deps", "-h"}, {"deps", "x", "--y=1"}}) {
    RunResult r = runZarn(args);
    EXPECT_EQ(r.code, 0) << args[1];
    EXPECT_EQ(r.err, "") << args[1];
    EXPECT_EQ(r.out, allWorkingReport()) << args[1];
  }
}

// The report is a fixed text: a terminal gets the same bytes, without colour.
TEST(ZarnDepsTest, SameTextOnATerminal) {
  cli::testing::PtyChild child([] {
    execZarn({"deps"});
    return 127;
  });
  ASSERT_TRUE(child.Started());
  int status = child.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string screen = child.Screen();
  std::string text;
  for (size_t i = 0; i < screen.size(); ++i) {
    if (screen[i] == '\r' && i + 1 < screen.size() && screen[i + 1] == '\n') continue;
    text += screen[i];
  }
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text, allWorkingReport());
}

}  // namespace
