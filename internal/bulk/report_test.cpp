/*
 * Tests the batch report's table and its text helpers against exact expected text. Helpers build
 * written and failed rows, and print renders a Report into a string stream. The tests pin column
 * widths, the optional Q and Score columns, colour codes, cutting names by bytes while padding by
 * characters, one-line error text, Go-style durations, percentages and byte sizes. They also check
 * how Sum classifies each file.
 */
#include "bulk/report.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bulk/run.h"

namespace bulk {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

FileResult written(std::string rel, int64_t in, int64_t out, std::chrono::nanoseconds d) {
  FileResult r;
  r.Rel = std::move(rel);
  r.InSize = in;
  r.OutSize = out;
  r.Duration = d;
  return r;
}

FileResult failed(std::string rel, base::Error err) {
  FileResult r;
  r.Rel = std::move(rel);
  r.Err = std::move(err);
  return r;
}

// Returns the printed text and, when failedOut is given, stores there the failed count that Print
// returns.
std::string print(const Report& rep, bool colour, int64_t* failedOut = nullptr) {
  std::ostringstream out;
  int64_t n = rep.Print(out, colour);
  if (failedOut != nullptr) *failedOut = n;
  return out.str();
}

TEST(ReportTest, Example) {
  Report rep;
  rep.Mode = "lossy";
  rep.Elapsed = 4020ms;
  // 389120 out of 2420000 in saves 83.9%; the totals row sums only a and b, 3322963 in and 690074
  // out, so 79.2% saved.
  FileResult a = written("a.png", 2420000, 389120, 1840ms);
  a.Quality = 82;
  a.Score = 85.3;
  a.TargetMet = true;
  FileResult b = written("sub/b.png", 902963, 300954, 2113ms);
  b.Quality = 98;
  // 61.04 prints as 61.0 with "!" because TargetMet is false; the total score is (85.3 + 61.04) /
  // 2 = 73.17, shown as 73.2.
  b.Score = 61.04;
  b.TargetMet = false;
  FileResult c;
  c.Rel = "c.jpg";
  c.Skipped = "output already exists";
  FileResult d = failed("d.webp", base::Error::Wrap("cannot read", base::Error("open /data/photos/d.webp: permission denied")));
  rep.Files = {a, b, c, d};

  int64_t n = 0;
  // The name column is 15 wide, the length of "Total (4 files)" with all four files counted,
  // though the label then shows the 2 written.
  EXPECT_EQ(print(rep, false, &n),
            "\n"
            "File               Original       Final    Saved     Q    Score      Time\n"
            "──────────────────────────────────────────────────────────────────────────\n"
            "a.png               2.3 MiB   380.0 KiB    83.9%    82     85.3      1.84s\n"
            "sub/b.png         881.8 KiB   293.9 KiB    66.7%    98     61.0!    2.113s\n"
            "c.jpg            skipped: output already exists\n"
            "d.webp           FAILED: cannot read: open /data/photos/d.webp: permission denied\n"
            "──────────────────────────────────────────────────────────────────────────\n"
            "Total (2 files)     3.2 MiB   673.9 KiB    79.2%           73.2      4.02s\n"
            "\n"
            "2 written, 1 skipped, 1 failed in 4.02s\n"
            "Score = SSIMULACRA2 vs the resized original (90 visually lossless, 80 very high, 70 high, 50 "
            "medium); total row = average.\n"
            "1 file(s) marked ! did not reach the target score even at the maximum quality.\n");
  EXPECT_EQ(n, 1);

  // Colour wraps the same layout.
  std::string coloured = print(rep, true);
  // Yellow wraps the padded score and its "!", while the two separator spaces before it stay
  // uncoloured.
  EXPECT_THAT(coloured, HasSubstr("    98  \x1b[33m   61.0!\x1b[0m    2.113s\n"));
  EXPECT_THAT(coloured, HasSubstr("\x1b[33mc.jpg            skipped: output already exists\x1b[0m\n"));
  EXPECT_THAT(coloured, HasSubstr("\x1b[31;1md.webp           FAILED: "));
  EXPECT_THAT(coloured, HasSubstr("\x1b[32m2 written\x1b[0m, \x1b[33m1 skipped\x1b[0m, \x1b[31;1m1 failed\x1b[0m in 4.02s\n"));
}

TEST(ReportTest, SumCountsWhatTheTableShows) {
  Report rep;
  FileResult a = written("a.png", 1000, 400, 1ms);
  a.Score = 80;
  a.TargetMet = true;
  FileResult b = written("b.png", 500, 600, 1ms);
  b.Score = 60;
  b.TargetMet = false;
  FileResult c;
  c.Rel = "c.png";
  c.Skipped = "output already exists";
  FileResult d = failed("d.png", base::Error::Wrap("d.png", base::Error("LOSSLESS VERIFICATION FAILED: x",
                                                                         base::ErrorKind::kVerify)));
  d.InSize = 700;  // read before it failed: not part of the sums
  // The cancelled file counts as failed but not as a verify failure, so Failed is 2 and
  // VerifyFailed 1.
  rep.Files = {a, b, c, d, failed("e.png", base::Canceled())};

  Totals t = rep.Sum();
  EXPECT_EQ(t.Written, 2);
  EXPECT_EQ(t.Skipped, 1);
  EXPECT_EQ(t.Failed, 2);
  EXPECT_EQ(t.VerifyFailed, 1);
  // Only a and b add: 1000 + 500 in, 400 + 600 out, 80 + 60 scored.
  EXPECT_EQ(t.InBytes, 1500);
  EXPECT_EQ(t.OutBytes, 1000);
  EXPECT_EQ(t.Scored, 2);
  EXPECT_DOUBLE_EQ(t.ScoreSum, 140);
  EXPECT_EQ(t.Missed, 1);
}

TEST(ReportTest, Empty) {
  Report rep;
  rep.Mode = "lossless";
  rep.Elapsed = 1500us;
  int64_t n = -1;
  std::string rule;
  // With no files, the name column is the 15 characters of "Total (0 files)", and 1500us rounds up
  // to 2ms.
  for (int i = 0; i < 15 + 44; ++i) rule += "─";
  EXPECT_EQ(print(rep, false, &n),
            "\nFile               Original       Final    Saved      Time\n" + rule + "\n" + rule +
                "\nTotal (0 files)         0 B         0 B        -       2ms\n\n0 written in 2ms\n");
  EXPECT_EQ(n, 0);
}

TEST(ReportTest, LongNamesAreCutFromTheFront) {
  // 40 + 1 + 20 + 4 = 65 bytes, so the shown name keeps bytes 6 to 64 behind the "…".
  std::string rel = std::string(40, 'd') + "/" + std::string(20, 'n') + ".png";  // 65 bytes
  Report rep;
  rep.Files = {written(rel, 100, 50, 5ms)};
  std::string out = print(rep, false);
  std::string shown = "…" + rel.substr(rel.size() - 59);
  EXPECT_THAT(out, HasSubstr("\n" + shown + "       100 B        50 B    50.0%       5ms\n"));
  // A single name longer than 60 bytes caps the column at 60, so "File" gets 56 spaces of padding.
  EXPECT_THAT(out, HasSubstr("\nFile" + std::string(56, ' ') + "  "));  // name column 60 wide
  EXPECT_EQ(detail::ShownName(std::string(60, 'x')), std::string(60, 'x'));
  EXPECT_EQ(detail::ShownName(std::string(61, 'x')), "…" + std::string(59, 'x'));
}

TEST(ReportTest, CutNeverSplitsACharacter) {
  // 3 + 30 × 2 bytes: the last 59 bytes start inside an "é".
  std::string rel = "abc";
  for (int i = 0; i < 30; ++i) rel += "é";
  // The cut starts at byte 4, the second byte of the first "é"; ShownName steps to byte 5 and
  // keeps 29 whole characters.
  std::string shown = detail::ShownName(rel);
  std::string tail;
  for (int i = 0; i < 29; ++i) tail += "é";
  EXPECT_EQ(shown, "…" + tail);
  // Padding counts characters: 63 bytes of name give a 60-wide column.
  Report rep;
  rep.Files = {written(rel, 10, 5, 1ms)};
  std::string out = print(rep, false);
  // "…" plus 29 characters counts as 30, so 30 spaces fill the 60-wide column although the name
  // has more bytes.
  EXPECT_THAT(out, HasSubstr("\n" + shown + std::string(60 - 30, ' ') + "        10 B         5 B"));
}

TEST(ReportTest, ColumnsFollowTheResults) {
  Report rep;
  rep.Files = {written("a.png", 800, 900, 12ms)};
  std::string plain = print(rep, false);
  // 900 out of 800 in is a growth, shown as -12.5%; with no quality or score anywhere, neither
  // optional column appears.
  EXPECT_THAT(plain, HasSubstr("a.png                 800 B       900 B   -12.5%      12ms\n"));
  EXPECT_THAT(plain, Not(HasSubstr("Score")));
  std::string rule;
  for (int i = 0; i < 15 + 44; ++i) rule += "─";
  EXPECT_THAT(plain, HasSubstr("\n" + rule + "\n"));

  FileResult q = written("b.png", 1000, 500, 62500ms);
  q.Quality = 80;
  q.Score = 90.25;
  rep.Files.push_back(q);
  std::string both = print(rep, false);
  // Once one file has a quality and a score, every row gets both columns, and a file without them
  // shows "-" in each.
  EXPECT_THAT(both, HasSubstr("a.png                 800 B       900 B   -12.5%     -        -       12ms\n"));
  // 62500ms prints as 1m2.5s and the score 90.25 as 90.2.
  EXPECT_THAT(both, HasSubstr("b.png                1000 B       500 B    50.0%    80     90.2     1m2.5s\n"));
  // 1800 in and 1400 out save 22.2%; Elapsed was never set, so the time cell reads 0s.
  EXPECT_THAT(both, HasSubstr("Total (2 files)     1.8 KiB     1.4 KiB    22.2%           90.2         0s\n"));
}

TEST(ReportTest, LosslessNotes) {
  FileResult ok = written("a.png", 100, 90, 1ms);
  ok.Verified = true;
  Report rep;
  rep.Mode = "lossless";
  rep.Elapsed = 2s;
  rep.Files = {ok};
  std::string out = print(rep, false);
  EXPECT_THAT(out, HasSubstr("       1ms ✓\n"));
  EXPECT_THAT(out, HasSubstr("1 written (all ✓ decoded and verified pixel-identical) in 2s\n"));

  base::Error verify("LOSSLESS VERIFICATION FAILED: 4 of 16 pixels differ", base::ErrorKind::kVerify);
  rep.Files = {failed("b.png", base::Error::Wrap("context", verify))};
  int64_t n = 0;
  out = print(rep, false, &n);
  EXPECT_EQ(n, 1);
  EXPECT_THAT(out, HasSubstr("b.png            FAILED: context: LOSSLESS VERIFICATION FAILED: 4 of 16 pixels differ\n"));
  // With nothing written, the lossless note is left out and the verification warning line is
  // added.
  EXPECT_THAT(out, HasSubstr("0 written, 1 failed in 2s\n"));
  EXPECT_THAT(out, HasSubstr("1 file(s) FAILED lossless verification — their outputs were NOT written.\n"));
  EXPECT_THAT(out, Not(HasSubstr("all ✓")));
}

TEST(ReportTest, MultiLineErrorsStayOnTheirRow) {
  struct Case {
    const char* text;
    const char* shown;
  };
  // The first case drops its second line because the first line ends in ": " and then that line;
  // the third trims spaces and the carriage return and skips the empty line.
  const Case cases[] = {
      {"decode: VipsJpeg: premature end of JPEG image\nVipsJpeg: premature end of JPEG image",
       "decode: VipsJpeg: premature end of JPEG image"},
      {"decode: first\nsecond\nsecond\n", "decode: first; second"},
      {"decode: a\n\n  b  \r\n", "decode: a; b"},
      {"one line", "one line"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::OneLine(c.text), c.shown) << c.text;
  }
  Report rep;
  rep.Elapsed = 1s;
  rep.Files = {failed("cut.jpg", base::Error(cases[0].text))};
  EXPECT_THAT(print(rep, false),
              HasSubstr("\ncut.jpg          FAILED: decode: VipsJpeg: premature end of JPEG image\n───"));
}

TEST(ReportTest, GoDurations) {
  // Cases cover rounding at half a millisecond (400us to 0s, 500us to 1ms, 999500us to 1s),
  // dropped trailing zeros, minutes, hours and negative values.
  for (const auto& [d, want] : std::vector<std::pair<std::chrono::nanoseconds, std::string>>{
           {0ns, "0s"}, {400us, "0s"}, {500us, "1ms"}, {1499999ns, "1ms"}, {12ms, "12ms"}, {850ms, "850ms"},
           {999500us, "1s"}, {1234ms, "1.234s"}, {1500ms, "1.5s"}, {2s, "2s"}, {61234ms, "1m1.234s"},
           {62500ms, "1m2.5s"}, {3600s, "1h0m0s"}, {3723004ms, "1h2m3.004s"}, {-1500us, "-2ms"}, {-1500ms, "-1.5s"}}) {
    EXPECT_EQ(detail::GoDuration(d), want) << d.count();
  }
}

TEST(ReportTest, Sizes) {
  EXPECT_EQ(detail::Pct(0, 10), "-");
  // A zero-byte output saves 100.0%, and an empty input gives "-" instead of dividing by zero.
  EXPECT_EQ(detail::Pct(1000, 0), "100.0%");
  EXPECT_EQ(detail::Pct(800, 900), "-12.5%");
  EXPECT_EQ(HumanBytes(1536), "1.5 KiB");
  // One byte short of 1 MiB stays in KiB and rounds to 1024.0 KiB.
  EXPECT_EQ(HumanBytes(1048575), "1024.0 KiB");
  EXPECT_EQ(HumanBytes(-5), "-5 B");
}

}  // namespace
}  // namespace bulk
