/*
 * Tests the three forms by running each one in a child process started with Io::kTerminal, typing
 * keys into it and reading what it draws. childRun wraps a form: it records the terminal mode
 * before and after, prints one RESULT line and then blocks. finish reads that line, checks cooked
 * mode while the child is still blocked, sends the line the child waits for and returns the text
 * after "RESULT ". selectChild, inputChild and confirmChild build the child functions, and each
 * passes its outcome through describe. The last test sends signals in the middle of a form and
 * checks that the terminal is restored while the signal still ends the child.
 */
#include "cli/forms.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include "base/child_testing.h"

namespace cli {
namespace {

using base::testing::Child;
using base::testing::Exit;
using base::testing::Io;

// Compares the four mode flag words and every control character byte by byte, so a form that
// leaves any of them altered prints "changed".
bool sameMode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
         a.c_cflag == b.c_cflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// Runs a form in the child, then prints "RESULT <outcome> <value> <mode>"
// where mode tells whether the terminal settings are those from before the
// form, and waits for a line (read in cooked mode) before it exits.
int childRun(const std::function<std::string()>& form) {
  // Both snapshots are taken inside the child; the parent only ever sees the word printed from the
  // comparison.
  termios before;
  tcgetattr(STDIN_FILENO, &before);
  std::string result = form();
  termios after;
  tcgetattr(STDIN_FILENO, &after);
  std::printf("RESULT %s %s\n", result.c_str(), sameMode(before, after) ? "restored" : "changed");
  std::fflush(stdout);
  // This blocking read keeps the child alive until finish has checked CookedMode; the "\n" that
  // finish types ends it.
  char line[16];
  (void)!read(STDIN_FILENO, line, sizeof line);
  return 0;
}

// The value is printed on an abort too, so a case can show that the destination was left alone:
// start "12", keys "9" then Ctrl+C, gives "aborted:12".
std::string describe(const base::Result<FormEnd>& end, const std::string& value) {
  if (!end) return "error:" + end.error().Message();
  return std::string(*end == FormEnd::kDone ? "done:" : "aborted:") + value;
}

// When the start value matches no option, the select form opens on the first one, "bulk".
const std::vector<Option> kOptions = {
    {"Bulk resize & compress a folder", "bulk"},
    {"Open the tuning UI in the browser", "ui"},
    {"Check dependencies", "deps"},
    {"Quit", "quit"},
};

// start is captured by value because the returned function runs later in the child; the inner
// lambda borrows it only while childRun calls it.
std::function<int()> selectChild(std::string start) {
  return [start] {
    return childRun([&] {
      std::string value = start;
      auto end = SelectForm("zarn — pick", "", kOptions, &value);
      return describe(end, value);
    });
  };
}

// Reads the child's result line and lets it finish; checks the terminal is
// back in cooked mode while the child still runs.
std::string finish(Child& child) {
  // Waits for the last word of the RESULT line. The child's "\n" arrives as "\r\n" through the
  // terminal, so that is what is matched.
  EXPECT_TRUE(child.ReadUntil([](const std::string& s) {
    return s.find(" restored\r\n") != std::string::npos || s.find(" changed\r\n") != std::string::npos;
  })) << child.Out();
  // Checked before "\n" is typed, while the child still blocks in read, so this is the mode the
  // form left behind.
  EXPECT_TRUE(child.CookedMode());
  child.Type("\n");
  Exit e = child.Wait();
  EXPECT_EQ(e.code, 0);
  const std::string& s = e.out;
  // For output "...RESULT done:deps restored\r\n", at + 7 skips "RESULT " and the substring runs
  // up to the '\r', giving "done:deps restored". Without a RESULT line the result is "".
  size_t at = s.find("RESULT ");
  if (at == std::string::npos) return "";
  return s.substr(at + 7, s.find('\r', at) - at - 7);
}

TEST(SelectFormTest, OpensOnCurrentValueAndMovesWithKeys) {
  struct Case {
    std::string start;
    std::string keys;
    std::string want;
  };
  // "" and "nothing" match no option and open on "bulk". "\x1bOB" is down in its SS3 form, 0x10 is
  // Ctrl+P (up) and 0x0e is Ctrl+N (down), so that case goes bulk, ui, bulk, ui. From "quit", k
  // and up arrow reach "ui", and Tab chooses like Enter.
  const Case cases[] = {
      {"", "\r", "done:bulk restored"},
      {"nothing", "\r", "done:bulk restored"},
      {"deps", "\r", "done:deps restored"},
      {"", "\x1b[B\x1b[B\r", "done:deps restored"},
      {"", "jjjjjj\r", "done:quit restored"},  // stops at the last option
      {"quit", "k\x1b[A\t", "done:ui restored"},
      {"", "\x1bOB\x10\x0e\r", "done:ui restored"},
      {"ui", "\x03", "aborted:ui restored"},
  };
  for (const auto& c : cases) {
    Child child(selectChild(c.start), Io::kTerminal);
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(child.ReadUntilText("zarn — pick")) << child.Out();
    child.Type(c.keys);
    EXPECT_EQ(finish(child), c.want) << c.start << " " << c.keys;
  }
}

TEST(SelectFormTest, DrawsTitleOptionsAndCursorThenClears) {
  Child child(selectChild("ui"), Io::kTerminal);
  ASSERT_TRUE(child.ReadUntilText("Quit")) << child.Out();
  // Only the newest drawing is checked. The option under the cursor starts with "> " and the
  // others are indented by two spaces.
  std::string frame = child.LastFrame();
  EXPECT_NE(frame.find("zarn — pick"), std::string::npos);
  EXPECT_NE(frame.find("> Open the tuning UI in the browser"), std::string::npos);
  EXPECT_NE(frame.find("  Bulk resize & compress a folder"), std::string::npos);
  child.Type("j");
  ASSERT_TRUE(child.ReadUntilFrame(
      [](std::string_view f) { return f.find("> Check dependencies") != std::string_view::npos; }));
  child.Type("\r");
  EXPECT_EQ(finish(child), "done:deps restored");
  // The form leaves nothing behind: the last frame is the clear, with the
  // cursor shown again.
  const std::string& s = child.Out();
  // "\x1b[J" erases to the end of the screen; the six bytes right after the last one must be
  // "\x1b[?25h", which shows the cursor.
  size_t clear = s.rfind("\x1b[J");
  EXPECT_EQ(s.substr(clear + 3, 6), "\x1b[?25h");
}

// Both ends of a pipe are given, so neither is a terminal. The second call has no options and the
// default descriptors, and only its failure is checked, not its message.
TEST(SelectFormTest, FailsWithoutATerminal) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::string value;
  auto end = SelectForm("t", "", kOptions, &value, {.in = p[0], .out = p[1]});
  ASSERT_FALSE(end.has_value());
  EXPECT_NE(end.error().Message().find("not a terminal"), std::string::npos);
  close(p[0]);
  close(p[1]);
  auto none = SelectForm("t", "", {}, &value);
  EXPECT_FALSE(none.has_value());
}

// Accepts only a non-empty run of ASCII digits; "" and "4x" both get the message.
std::optional<std::string> wholeNumber(std::string_view s) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) {
    return "enter a whole number";
  }
  return std::nullopt;
}

std::function<int()> inputChild(std::string start) {
  return [start] {
    return childRun([&] {
      std::string value = start;
      auto end = InputForm("Width", "pixels", &value, wholeNumber);
      return describe(end, value);
    });
  };
}

TEST(InputFormTest, EditsTheStartingText) {
  struct Case {
    std::string start;
    std::string keys;
    std::string want;
  };
  // "\x7f\x7f" "7" is split so that the hex escape ends before the 7. Left then 5 gives "152",
  // Ctrl+A then 9 gives "912", Ctrl+A then Delete gives "2", and Ctrl+U then 4 gives "4". With
  // "é1", two lefts step over whole characters, so Delete removes the two-byte é.
  const Case cases[] = {
      {"12", "\r", "done:12 restored"},
      {"12", "3\r", "done:123 restored"},
      {"12", "\x7f\x7f" "7\r", "done:7 restored"},
      {"12", "\x1b[D" "5\r", "done:152 restored"},
      {"12", "\x01" "9\r", "done:912 restored"},
      {"12", "\x01\x1b[3~\r", "done:2 restored"},
      {"12", "\x15" "4\r", "done:4 restored"},
      {"é1", "\x1b[D\x1b[D\x1b[3~\r", "done:1 restored"},
      {"12", "9\x03", "aborted:12 restored"},
  };
  for (const auto& c : cases) {
    Child child(inputChild(c.start), Io::kTerminal);
    ASSERT_TRUE(child.ReadUntilText("Width")) << child.Out();
    child.Type(c.keys);
    EXPECT_EQ(finish(child), c.want) << c.keys;
  }
}

TEST(InputFormTest, ValidationMessageStaysUntilTheTextIsValid) {
  Child child(inputChild(""), Io::kTerminal);
  ASSERT_TRUE(child.ReadUntilText("Width"));
  // Starting from empty text, nothing is validated yet.
  EXPECT_EQ(child.LastFrame().find("enter a whole number"), std::string::npos);
  child.Type("4x");
  ASSERT_TRUE(child.ReadUntilFrame(
      [](std::string_view f) { return f.find("4x") != std::string_view::npos; }));
  // Not checked before the first Enter.
  EXPECT_EQ(child.LastFrame().find("enter a whole number"), std::string::npos);
  child.Type("\r");
  ASSERT_TRUE(child.ReadUntilFrame([](std::string_view f) {
    return f.find("enter a whole number") != std::string_view::npos;
  }));
  // Still wrong after an edit: the message stays.
  child.Type("y");
  ASSERT_TRUE(child.ReadUntilFrame(
      [](std::string_view f) { return f.find("4xy") != std::string_view::npos; }));
  EXPECT_NE(child.LastFrame().find("enter a whole number"), std::string::npos);
  // Valid again: the message goes before Enter is pressed.
  child.Type("\x7f\x7f");
  ASSERT_TRUE(child.ReadUntilFrame([](std::string_view f) {
    // After two backspaces the field shows "> 4" and "4x" is gone from the frame.
    return f.find("> 4") != std::string_view::npos && f.find("4x") == std::string_view::npos;
  }));
  EXPECT_EQ(child.LastFrame().find("enter a whole number"), std::string::npos);
  child.Type("2\r");
  EXPECT_EQ(finish(child), "done:42 restored");
}

std::function<int()> confirmChild(bool start) {
  return [start] {
    return childRun([&] {
      bool value = start;
      auto end = ConfirmForm("Start?", "", &value);
      // The bool becomes "yes" or "no" so that the shared describe can print it.
      return describe(end, value ? "yes" : "no");
    });
  };
}

TEST(ConfirmFormTest, OpensOnCurrentAnswer) {
  struct Case {
    bool start;
    std::string keys;
    std::string want;
  };
  // The right arrow moves Yes to No and h moves No to Yes. y and N answer without Enter, in either
  // case. After "l" then Ctrl+C the value stays true.
  const Case cases[] = {
      {true, "\r", "done:yes restored"},
      {false, "\r", "done:no restored"},
      {true, "\x1b[C\r", "done:no restored"},
      {false, "h\r", "done:yes restored"},
      {false, "y", "done:yes restored"},
      {true, "N", "done:no restored"},
      {true, "l\x03", "aborted:yes restored"},
  };
  for (const auto& c : cases) {
    Child child(confirmChild(c.start), Io::kTerminal);
    ASSERT_TRUE(child.ReadUntilText("Start?")) << child.Out();
    std::string frame = child.LastFrame();
    EXPECT_NE(frame.find("Yes"), std::string::npos);
    EXPECT_NE(frame.find("No"), std::string::npos);
    // The current answer is the highlighted one.
    EXPECT_NE(frame.find(c.start ? "\x1b[7m Yes " : "\x1b[7m No "), std::string::npos);
    child.Type(c.keys);
    EXPECT_EQ(finish(child), c.want) << c.keys;
  }
}

TEST(RawModeTest, SignalsRestoreTheTerminalAndStillEndTheProcess) {
  for (int sig : {SIGINT, SIGTERM}) {
    Child child(selectChild(""), Io::kTerminal);
    ASSERT_TRUE(child.ReadUntilText("Quit")) << child.Out();
    // The form is drawn, so the terminal is in raw mode at this point.
    EXPECT_FALSE(child.CookedMode());
    kill(child.Pid(), sig);
    // The handler shows the cursor again before the signal takes effect.
    ASSERT_TRUE(child.ReadUntilText("\x1b[?25h"));
    EXPECT_TRUE(child.CookedMode());
    Exit e = child.Wait();
    // The child must die from the same signal rather than exit normally.
    EXPECT_TRUE(e.signaled) << sig;
    EXPECT_EQ(e.signal, sig);
  }
}

}  // namespace
}  // namespace cli
