/*
 * Table-driven tests for the engine text helpers. They cover the ready-line scan, including lines
 * that arrive in pieces, and the byte decoding. They also check that the tail keeps grapheme
 * clusters rather than bytes and stays bounded across many chunks, and they check the texts for an
 * early end and an unexpected exit. Each case carries a name that is printed on failure.
 */
#include "engine_text.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testing.h"

namespace tavin {
namespace {

using tavin::testing::repeat;

// url is the address scanReady must return, or nullopt.
struct ReadyCase {
  const char* name;
  std::string buffer;
  std::optional<std::string> url;
};

TEST(ScanReadyTest, Table) {
  // Only a piece that begins with the exact prefix and a single space, followed by a parsing URL,
  // counts. A bad last ready line hides an earlier good one.
  const ReadyCase cases[] = {
      {"ready line alone", "ZARN_READY http://localhost:47821/\n", "http://localhost:47821/"},
      {"other lines first", "loading\nwarming up\nZARN_READY http://localhost:47821/\n", "http://localhost:47821/"},
      {"second of two wins", "ZARN_READY http://localhost:1/\nZARN_READY http://localhost:2/\n", "http://localhost:2/"},
      {"last does not parse", "ZARN_READY http://localhost:1/\nZARN_READY not a url\n", std::nullopt},
      {"rest not a url", "ZARN_READY not a url\n", std::nullopt},
      {"empty rest", "ZARN_READY \n", std::nullopt},
      {"no space after prefix", "ZARN_READYhttp://localhost:1/\n", std::nullopt},
      {"rest not trimmed", "ZARN_READY  http://localhost:1/\n", std::nullopt},
      {"prefix inside a line", "log: ZARN_READY http://localhost:1/\n", std::nullopt},
      {"unterminated last piece", "ZARN_READY http://localhost:3/", "http://localhost:3/"},
      {"half a prefix", "ZARN_REA", std::nullopt},
      {"invalid bytes before", "\xff\xfe\nZARN_READY http://localhost:4/\n", "http://localhost:4/"},
      {"empty pieces", "\n\n\nZARN_READY http://localhost:5/\n\n", "http://localhost:5/"},
      {"nothing yet", "", std::nullopt},
  };
  for (const ReadyCase& c : cases) {
    EXPECT_EQ(scanReady(c.buffer), c.url) << c.name;
  }
}

TEST(ScanReadyTest, LineArrivingInPiecesIsFoundOnceItsAddressParses) {
  // The whole buffer is scanned again after every read.
  const std::string reads[] = {"starting\nZARN_", "READY", " ", "http://localhost:47821/\n"};
  std::string buffer;
  std::optional<std::string> found;
  int readsTaken = 0;
  for (const std::string& r : reads) {
    buffer += r;
    ++readsTaken;
    found = scanReady(buffer);
    if (found) break;
  }
  // The address is found only once it is complete.
  EXPECT_EQ(readsTaken, 4);
  EXPECT_EQ(found, "http://localhost:47821/");
}

TEST(DecodeTest, InvalidBytesBecomeReplacementCharacters) {
  // Each invalid byte becomes one U+FFFD, including a truncated two-byte sequence, while valid
  // sequences pass through.
  EXPECT_EQ(decodeUTF8("a\xffz"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(decodeUTF8("\xC3"), "\xEF\xBF\xBD");
  EXPECT_EQ(decodeUTF8("caf\xC3\xA9"), "caf\xC3\xA9");
}

TEST(TailTest, KeepsTheLastCharactersNotBytes) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const std::string e = "\xC3\xA9";             // é, two bytes
  const std::string combined = "e\xCC\x81";     // e and a combining acute: one character
  const std::string flag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";  // two regional indicators: one flag
  // Each case checks that the cut falls on cluster boundaries: a flag takes 8 bytes and an
  // accented e takes 3, yet each counts as one character.
  const Case cases[] = {
      {"short text stays", "abc", "abc"},
      {"ascii", repeat("a", 1000) + repeat("b", 4000), repeat("b", 4000)},
      {"two-byte characters", repeat("x", 7) + repeat(e, 4000), repeat(e, 4000)},
      {"combining marks", "z" + repeat(combined, 4000), repeat(combined, 4000)},
      {"flags", "zz" + repeat(flag, 4000), repeat(flag, 4000)},
      {"exactly the limit", repeat(e, 4000), repeat(e, 4000)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lastChars(c.text, kTailChars), c.want) << c.name;
  }
}

TEST(TailTest, EachChunkIsDecodedOnItsOwn) {
  std::string tail;
  tail = appendTail(tail, "caf\xC3");
  tail = appendTail(tail, "\xA9!");
  // "\xC3" at the end of the first chunk and "\xA9" at the start of the second are each replaced,
  // because the chunks are decoded apart.
  EXPECT_EQ(tail, "caf\xEF\xBF\xBD\xEF\xBF\xBD!");
}

TEST(TailTest, BoundedAcrossChunks) {
  std::string tail;
  for (int i = 0; i < 50; ++i) tail = appendTail(tail, repeat("\xC3\xA9", 99) + "\n");
  // Fifty lines of 99 é plus a line feed give 5000 characters; 4000 of them, that is 40 lines of
  // 199 bytes, are kept.
  EXPECT_EQ(tail, lastChars(repeat(repeat("\xC3\xA9", 99) + "\n", 50), 4000));
  // 4000 / 100 * 199 = 7960 bytes.
  EXPECT_EQ(tail.size(), 4000u / 100 * (99 * 2 + 1));
}

TEST(EarlyEndTest, Table) {
  struct Case {
    const char* name;
    std::string stderrText;
    int status;
    std::string message;
    bool portInUse;
  };
  // The capitalised case stays false because the match is case-sensitive. The no-break space, tab,
  // line separator, CR and LF are all trimmed.
  const Case cases[] = {
      {"bind error", "Error: listen tcp 127.0.0.1:47821: bind: address already in use\n", 1,
       "Error: listen tcp 127.0.0.1:47821: bind: address already in use", true},
      {"capitalised bind error", "Error: listen tcp 127.0.0.1:47821: bind: Address already in use\n", 1,
       "Error: listen tcp 127.0.0.1:47821: bind: Address already in use", false},
      {"no output", "", 1, "The image engine (zarn) exited with status 1", false},
      {"only white space", "  \n", 1, "The image engine (zarn) exited with status 1", false},
      {"unicode white space", "\xC2\xA0\t report \xE2\x80\xA8\r\n", 3, "report", false},
      {"dependency report", "\nlibvips 8.16.1\n  avif: missing\nError: libvips is too old\n\n", 1,
       "libvips 8.16.1\n  avif: missing\nError: libvips is too old", false},
  };
  for (const Case& c : cases) {
    const ServerError e = earlyEndError(c.stderrText, c.status);
    EXPECT_EQ(e.message, c.message) << c.name;
    EXPECT_EQ(e.portInUse, c.portInUse) << c.name;
  }
}

TEST(UnexpectedExitTest, TailUnchangedOrStatusText) {
  EXPECT_EQ(unexpectedExitText("", 2), "The image engine (zarn) stopped (status 2).");
  // The tail is returned unchanged, including its leading space and line feed.
  EXPECT_EQ(unexpectedExitText(" panic: boom\n", 2), " panic: boom\n");
}

}  // namespace
}  // namespace tavin
