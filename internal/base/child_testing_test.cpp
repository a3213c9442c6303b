/*
 * Runs Child in each Io mode and checks what comes back. The pipe tests cover stdin already at its
 * end, and an input pipe whose text is echoed before the child is signalled. The terminal test
 * checks that the pseudo-terminal is in cooked mode and echoes typed lines.
 */
#include "base/child_testing.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace base::testing {
namespace {

TEST(ChildTest, PipesKeepOutputAndErrorApart) {
  Child child([] {
    std::fputs("to out\n", stdout);
    std::fputs("to err\n", stderr);
    std::fflush(stdout);  // the child ends without flushing
    char c;
    // Input is at its end at once.
    return read(STDIN_FILENO, &c, 1) == 0 ? 3 : 4;
  });
  ASSERT_TRUE(child.Started());
  Exit e = child.Wait();
  EXPECT_EQ(e.code, 3);
  EXPECT_FALSE(e.signaled);
  EXPECT_EQ(e.out, "to out\n");
  // Output and error arrive in separate strings, with nothing else added.
  EXPECT_EQ(e.err, "to err\n");
}

TEST(ChildTest, InputPipeEchoedBackThenSignalled) {
  Child child(
      [] {
        char buf[64];
        ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        std::printf("got %.*s\n", static_cast<int>(n), buf);
        std::fflush(stdout);
        pause();
        return 0;
      },
      Io::kPipesWithInput);
  child.Type("abc");
  // Waiting for the reply first means the SIGTERM reaches the child while it sits in pause().
  ASSERT_TRUE(child.ReadUntilText("got abc\n")) << child.Out();
  child.Signal(SIGTERM);
  Exit e = child.Wait();
  EXPECT_TRUE(e.signaled);
  EXPECT_EQ(e.signal, SIGTERM);
  // The code is -1 because the child did not exit normally.
  EXPECT_EQ(e.code, -1);
}

TEST(ChildTest, TerminalEchoesTypedLinesInCookedMode) {
  Child child(
      [] {
        std::printf("%s", isatty(STDIN_FILENO) && isatty(STDOUT_FILENO) ? "tty\n" : "no\n");
        std::fflush(stdout);
        char buf[64];
        return read(STDIN_FILENO, buf, sizeof buf) > 0 ? 0 : 1;
      },
      Io::kTerminal);
  // The terminal turns each \n into \r\n on output.
  ASSERT_TRUE(child.ReadUntilText("tty\r\n")) << child.Out();
  EXPECT_TRUE(child.CookedMode());
  child.Type("hi\n");
  Exit e = child.Wait();
  EXPECT_EQ(e.code, 0);
  // "hi\r\n" in the output is the terminal's echo of the typed line.
  EXPECT_NE(e.out.find("hi\r\n"), std::string::npos) << e.out;
}

}  // namespace
}  // namespace base::testing
