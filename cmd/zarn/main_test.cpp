// End-to-end tests of the zarn program: dispatch, texts and exit codes.
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/pty_testing.h"
#include "run_testing.h"
#include "usage.h"

namespace {

using entry::testing::Drain;
using entry::testing::ExecZarn;
using entry::testing::RunResult;
using entry::testing::RunZarn;

const std::string kUsage(entry::kUsage);

TEST(ZarnTest, UsageTextIsExact) {
  EXPECT_EQ(kUsage.size(), 466u);
  RunResult r = RunZarn({"help"});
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
    RunResult r = RunZarn(args);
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
    RunResult r = RunZarn({c.arg, "more"});
    EXPECT_EQ(r.code, 2) << c.arg;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "unknown command " + c.quoted + "\n\n" + kUsage);
  }
}

TEST(ZarnTest, MenuWithoutATerminalPrintsUsageAndExitsTwo) {
  RunResult r = RunZarn({});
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
    ExecZarn({});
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
  r.out = Drain(out[0]);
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
