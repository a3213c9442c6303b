/*
 * Checks DecodeKey against a table of inputs, checks how incomplete sequences wait or are given up
 * depending on moreMayCome, and checks KeyReader on a pipe until its write end closes.
 */
#include "cli/keys.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace cli {
namespace {

TEST(DecodeKeyTest, Table) {
  struct Case {
    std::string in;
    Key key;
    size_t used;
    std::string text = "";
  };
  // "\x1b[Bxyz" uses only the key's 3 bytes. "\x1b[200~" has an unknown '~' code but still uses
  // all 6 bytes. "é!" uses 2 bytes and keeps é as text.
  const Case cases[] = {
      {"\x03", Key::kInterrupt, 1},
      {"\r", Key::kEnter, 1},
      {"\n", Key::kEnter, 1},
      {"\t", Key::kTab, 1},
      {"\x7f", Key::kBackspace, 1},
      {"\x08", Key::kBackspace, 1},
      {"\x15", Key::kClearLine, 1},
      {"\x01", Key::kHome, 1},
      {"\x05", Key::kEnd, 1},
      {"\x10", Key::kUp, 1},
      {"\x0e", Key::kDown, 1},
      {"\x1b[A", Key::kUp, 3},
      {"\x1b[Bxyz", Key::kDown, 3},
      {"\x1b[C", Key::kRight, 3},
      {"\x1b[D", Key::kLeft, 3},
      {"\x1bOA", Key::kUp, 3},
      {"\x1b[H", Key::kHome, 3},
      {"\x1b[4~", Key::kEnd, 4},
      {"\x1b[3~", Key::kDelete, 4},
      {"\x1b[1;5A", Key::kUp, 6},
      {"\x1b[200~", Key::kNone, 6},
      {"\x1bx", Key::kNone, 2},
      {"a", Key::kChar, 1, "a"},
      {"é!", Key::kChar, 2, "é"},
      {"→", Key::kChar, 3, "→"},
      {"\x02", Key::kNone, 1},
      {"\x80", Key::kNone, 1},
  };
  for (const auto& c : cases) {
    KeyEvent ev;
    EXPECT_EQ(DecodeKey(c.in, true, ev), c.used) << c.in;
    EXPECT_EQ(ev.key, c.key) << c.in;
    EXPECT_EQ(ev.text, c.text) << c.in;
  }
}

TEST(DecodeKeyTest, IncompleteSequencesWaitOrGiveUp) {
  KeyEvent ev;
  // With moreMayCome, a bare ESC, an unfinished CSI and a lone UTF-8 lead byte all return 0.
  EXPECT_EQ(DecodeKey("\x1b", true, ev), 0u);
  EXPECT_EQ(DecodeKey("\x1b[1", true, ev), 0u);
  EXPECT_EQ(DecodeKey("\xc3", true, ev), 0u);
  EXPECT_EQ(DecodeKey("\x1b", false, ev), 1u);
  EXPECT_EQ(ev.key, Key::kEscape);
  // When the CSI fragment is given up, all 3 bytes are used as kNone.
  EXPECT_EQ(DecodeKey("\x1b[1", false, ev), 3u);
  EXPECT_EQ(ev.key, Key::kNone);
}

TEST(KeyReaderTest, ReadsKeysAcrossChunksAndReportsTheEnd) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // Five bytes: 'a', ESC [ B, and a lone ESC that is decoded only after the poll timeout.
  ASSERT_EQ(write(p[1], "a\x1b[B\x1b", 5), 5);
  KeyReader reader(p[0]);
  auto k1 = reader.Next();
  ASSERT_TRUE(k1.has_value());
  EXPECT_EQ(k1->key, Key::kChar);
  auto k2 = reader.Next();
  ASSERT_TRUE(k2.has_value());
  EXPECT_EQ(k2->key, Key::kDown);
  // A lone escape with nothing after it is the escape key.
  auto k3 = reader.Next();
  ASSERT_TRUE(k3.has_value());
  EXPECT_EQ(k3->key, Key::kEscape);
  // With the write end closed, read returns 0, which Next reports as the end of input.
  close(p[1]);
  auto end = reader.Next();
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().Message(), "read terminal: end of input");
  close(p[0]);
}

}  // namespace
}  // namespace cli
