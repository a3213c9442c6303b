// End-to-end tests of the zarn program: dispatch, texts and exit codes.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_testing.h"
#include "usage.h"

namespace {

using entry::testing::Child;
using entry::testing::ExecZarn;
using entry::testing::Exit;
using entry::testing::Io;
using entry::testing::RunZarn;

// A std::string copy of the usage text, so it can be compared and concatenated directly.
const std::string kUsage(entry::kUsage);

TEST(ZarnTest, UsageTextIsExact) {
  // Pins the byte length, so any edit to the usage text must update this count as well as the text
  // below.
  EXPECT_EQ(kUsage.size(), 466u);
  Exit r = RunZarn({"help"});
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

// Only the first argument is checked, so anything after a help word, even an unknown flag, is
// ignored.
TEST(ZarnTest, HelpWordsPrintUsageAndExitZero) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"help"}, {"-h"}, {"--help"}, {"help", "bulk", "--nope"},
        {"-h", "x"}}) {
    Exit r = RunZarn(args);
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
  // Near-misses of real names and help words (case, an extra dash, a space) are unknown; the
  // quoted forms show escaping of quotes, backslashes, tabs and the byte 0xff, while é passes
  // through.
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
    // The extra argument shows that an unknown name fails before its rest matters.
    Exit r = RunZarn({c.arg, "more"});
    EXPECT_EQ(r.code, 2) << c.arg;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "unknown command " + c.quoted + "\n\n" + kUsage);
  }
}

// Input is /dev/null, so the menu cannot be shown: usage goes to standard output and the exit is
// 2.
TEST(ZarnTest, MenuWithoutATerminalPrintsUsageAndExitsTwo) {
  Exit r = RunZarn({});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, kUsage);
  EXPECT_EQ(r.err, "");
}

// Reads fd to its end.
std::string drain(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

// Runs zarn without arguments on a terminal, standard output to a pipe.
struct MenuRun {
  int code = -1;
  std::string out;
  std::string screen;
  // Whether the terminal was back in cooked mode after the run.
  bool cooked = false;
};

// Types each key sequence once the screen shows the text before it.
MenuRun runMenu(const std::vector<std::pair<std::string, std::string>>& steps) {
  // Standard output goes to its own pipe so the command's output (out) stays apart from what the
  // terminal shows (screen).
  int out[2];
  EXPECT_EQ(pipe(out), 0);
  Child child(
      [&]() -> int {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        ExecZarn({});
      },
      Io::kTerminal);
  // The parent closes its write end, or drain would never see end of file.
  close(out[1]);
  MenuRun r;
  // Waiting for the last option means the whole menu is drawn before any key is typed.
  EXPECT_TRUE(child.ReadUntilText("Quit")) << child.Out();
  EXPECT_NE(child.Out().find("zarn \xe2\x80\x94 what would you like to do?"), std::string::npos);
  for (const auto& [text, keys] : steps) {
    EXPECT_TRUE(child.ReadUntilText(text)) << child.Out();
    child.Type(keys);
  }
  Exit e = child.Wait();
  r.code = e.code;
  // Read only after the child has exited.
  r.out = drain(out[0]);
  close(out[0]);
  r.screen = e.out;
  r.cooked = child.CookedMode();
  return r;
}

TEST(ZarnTest, MenuQuitAndAbort) {
  // Three down arrows move from the first option to Quit; Enter picks it.
  MenuRun quit = runMenu({{"Quit", "\x1b[B\x1b[B\x1b[B\r"}});
  EXPECT_EQ(quit.code, 0);
  EXPECT_EQ(quit.out, "");
  EXPECT_TRUE(quit.cooked);

  // Ctrl+C (byte 0x03) aborts the menu with exit 130.
  MenuRun abort = runMenu({{"Quit", "\x03"}});
  EXPECT_EQ(abort.code, 130);
  EXPECT_EQ(abort.out, "");
  EXPECT_TRUE(abort.cooked);
}

TEST(ZarnTest, MenuRunsTheChosenCommand) {
  // Two j presses reach the third option, Check dependencies, which runs deps with no arguments.
  MenuRun deps = runMenu({{"Quit", "jj\r"}});
  EXPECT_EQ(deps.code, 0);
  EXPECT_EQ(deps.out.rfind("libvips ", 0), 0u) << deps.out;
  // The batch asks for its source folder first; Ctrl+C there aborts.
  MenuRun bulk = runMenu({{"Quit", "\r"}, {"Source", "\x03"}});
  EXPECT_EQ(bulk.code, 130);
  EXPECT_TRUE(bulk.cooked);
}

}  // namespace
