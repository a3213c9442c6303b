// End-to-end tests of the zarn program: dispatch, texts and exit codes.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/pty_testing.h"
#include "usage.h"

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

void execZarn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string prog = ZARN_BINARY;
  argv.push_back(prog.data());
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(ZARN_BINARY, argv.data());
  _exit(127);
}

// Runs zarn with standard input at /dev/null, as in CI.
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
  int status = 0;
  waitpid(pid, &status, 0);
  r.out = drain(out[0]);
  r.err = drain(err[0]);
  close(out[0]);
  close(err[0]);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

const std::string kUsage(entry::kUsage);

TEST(ZarnTest, UsageTextIsExact) {
  EXPECT_EQ(kUsage.size(), 466u);
  RunResult r = runZarn({"help"});
  EXPECT_EQ(r.out,
            "zarn \xe2\x80\x94 bulk image resizing and compression\n"
            "\n"
            "Usage:\n"
            "  zarn                 interactive menu\n"
            "  zarn bulk [flags]    compress a folder (prompts for anything not given as a flag)\n"
            "  zarn ui [flags]      open the browser UI for tuning settings on sample images\n"
            "  zarn mcp [flags]     run as an MCP server (stdio, or --http) for agent platforms\n"
            "  zarn deps            check libvips and the available encoders\n"
            "\n"
            "Run \"zarn bulk -h\", \"zarn ui -h\" or \"zarn mcp -h\" for flags.\n");
}

TEST(ZarnTest, HelpWordsPrintUsageAndExitZero) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"help"}, {"-h"}, {"--help"}, {"help", "bulk", "--nope"},
        {"-h", "x"}}) {
    RunResult r = runZarn(args);
    EXPECT_EQ(r.code, 0) << args[0];
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
  }
}

TEST(ZarnTest, UnknownCommandsExitTwo) {
  struct Case {
    std::string arg;
    std::string quoted;
  };
  const Case cases[] = {
      {"-help", "\"-help\""},
      {"HELP", "\"HELP\""},
      {"Help", "\"Help\""},
      {"--h", "\"--h\""},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"tab\there", "\"tab\\there\""},
      {"é", "\"é\""},
      {"\xff", "\"\\xff\""},
      {" bulk", "\" bulk\""},
      {"bulk ", "\"bulk \""},
      {"Deps", "\"Deps\""},
  };
  for (const auto& c : cases) {
    RunResult r = runZarn({c.arg, "more"});
    EXPECT_EQ(r.code, 2) << c.arg;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "unknown command " + c.quoted + "\n\n" + kUsage);
  }
}

TEST(ZarnTest, SubcommandsNotYetBuiltFailClearly) {
  for (std::vector<std::string> args : {std::vector<std::string>{"ui", "-app"}, {"mcp"}}) {
    RunResult r = runZarn(args);
    EXPECT_EQ(r.code, 1) << args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: " + args[0] + " is not available yet\n");
  }
}

TEST(ZarnTest, MenuWithoutATerminalPrintsUsageAndExitsTwo) {
  RunResult r = runZarn({});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, kUsage);
  EXPECT_EQ(r.err, "");
}

// Runs zarn without arguments on a terminal, standard output to a pipe.
struct MenuRun {
  int code = -1;
  std::string out;
  std::string screen;
  bool cooked = false;
};

// Types each key sequence once the screen shows the text before it.
MenuRun runMenu(const std::vector<std::pair<std::string, std::string>>& steps) {
  int out[2];
  EXPECT_EQ(pipe(out), 0);
  cli::testing::PtyChild child([&] {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execZarn({});
    return 127;
  });
  close(out[1]);
  MenuRun r;
  EXPECT_TRUE(child.ReadUntilText("Quit")) << child.Screen();
  EXPECT_NE(child.Screen().find("zarn \xe2\x80\x94 what would you like to do?"), std::string::npos);
  for (const auto& [text, keys] : steps) {
    EXPECT_TRUE(child.ReadUntilText(text)) << child.Screen();
    child.Type(keys);
  }
  int status = child.Wait();
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = drain(out[0]);
  close(out[0]);
  r.screen = child.Screen();
  r.cooked = child.CookedMode();
  return r;
}

TEST(ZarnTest, MenuQuitAndAbort) {
  MenuRun quit = runMenu({{"Quit", "\x1b[B\x1b[B\x1b[B\r"}});
  EXPECT_EQ(quit.code, 0);
  EXPECT_EQ(quit.out, "");
  EXPECT_TRUE(quit.cooked);

  MenuRun abort = runMenu({{"Quit", "\x03"}});
  EXPECT_EQ(abort.code, 130);
  EXPECT_EQ(abort.out, "");
  EXPECT_TRUE(abort.cooked);
}

TEST(ZarnTest, MenuRunsTheChosenCommand) {
  MenuRun deps = runMenu({{"Quit", "jj\r"}});
  EXPECT_EQ(deps.code, 0);
  EXPECT_EQ(deps.out.rfind("libvips ", 0), 0u) << deps.out;
  // The batch asks for its source folder first; Ctrl+C there aborts.
  MenuRun bulk = runMenu({{"Quit", "\r"}, {"Source", "\x03"}});
  EXPECT_EQ(bulk.code, 130);
  EXPECT_TRUE(bulk.cooked);
}

}  // namespace
