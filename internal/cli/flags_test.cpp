/*
 * Tests FlagSet against a fixture shaped like a subcommand's: value forms, stopping rules, boolean
 * parsing, error and help output, and the listing's layout and defaults.
 */
#include "cli/flags.h"

#include <sstream>

#include <gtest/gtest.h>

namespace cli {
namespace {

// A set shaped like a subcommand's: every kind of flag once.
struct Fixture {
  std::string src, dst;
  // The fields start at values no definition uses, so DefinitionsStoreDefaults shows that each
  // definition overwrote them.
  int64_t width = -1, workers = -1;
  double score = -1;
  bool upscale = true, yes = true;
  std::vector<std::string> dirs;
  std::ostringstream out;
  FlagSet fs{"bulk"};

  Fixture() {
    fs.SetOutput(out);
    fs.StringVar(&src, "src", "", "source directory");
    fs.StringVar(&dst, "dst", "out", "target `dir`");
    fs.IntVar(&width, "width", 0, "target width");
    fs.IntVar(&workers, "workers", 8, "parallel workers");
    fs.FloatVar(&score, "target-score", 0, "score to reach");
    fs.BoolVar(&upscale, "upscale", false, "enlarge small images");
    fs.BoolVar(&yes, "y", false, "don't prompt");
    fs.StringListVar(&dirs, "allow-dir", "folder the tools may use (repeatable)");
  }

  ParseOutcome Parse(std::vector<std::string> args) { return fs.Parse(args); }
};

// Entries are alphabetical; dst is named by its back-quoted "dir", only dst and workers show
// defaults, and the one-letter boolean -y keeps its help on the same line.
constexpr const char* kListing =
    "Usage of bulk:\n"
    "  -allow-dir value\n"
    "    \tfolder the tools may use (repeatable)\n"
    "  -dst dir\n"
    "    \ttarget dir (default \"out\")\n"
    "  -src string\n"
    "    \tsource directory\n"
    "  -target-score float\n"
    "    \tscore to reach\n"
    "  -upscale\n"
    "    \tenlarge small images\n"
    "  -width int\n"
    "    \ttarget width\n"
    "  -workers int\n"
    "    \tparallel workers (default 8)\n"
    "  -y\tdon't prompt\n";

TEST(FlagSetTest, DefinitionsStoreDefaults) {
  Fixture f;
  EXPECT_EQ(f.src, "");
  EXPECT_EQ(f.dst, "out");
  EXPECT_EQ(f.width, 0);
  EXPECT_EQ(f.workers, 8);
  EXPECT_EQ(f.score, 0);
  EXPECT_FALSE(f.upscale);
  EXPECT_FALSE(f.yes);
}

TEST(FlagSetTest, ReadsValuesInEveryForm) {
  Fixture f;
  // "-workers=0x10" reads as 16 and "--allow-dir=y,z" stays one value; parsing stops at "rest", so
  // the later "-y" stays in Args and yes keeps false.
  ASSERT_EQ(f.Parse({"-src=/a", "--dst", "/b", "-width", "0", "--upscale", "-target-score=90.5",
                     "-allow-dir", "x", "--allow-dir=y,z", "-workers=0x10", "rest", "-y"}),
            ParseOutcome::kOk);
  EXPECT_EQ(f.src, "/a");
  EXPECT_EQ(f.dst, "/b");
  EXPECT_EQ(f.width, 0);
  EXPECT_EQ(f.workers, 16);
  EXPECT_TRUE(f.upscale);
  EXPECT_EQ(f.score, 90.5);
  EXPECT_EQ(f.dirs, (std::vector<std::string>{"x", "y,z"}));
  EXPECT_FALSE(f.yes);
  EXPECT_EQ(f.fs.Args(), (std::vector<std::string>{"rest", "-y"}));
  // A flag given with its default value still counts as given.
  EXPECT_TRUE(f.fs.Has("width"));
  EXPECT_FALSE(f.fs.Has("y"));
  EXPECT_EQ(f.fs.Given(), (std::vector<std::string>{"allow-dir", "dst", "src", "target-score",
                                                    "upscale", "width", "workers"}));
  // A successful parse writes nothing to the output.
  EXPECT_EQ(f.out.str(), "");
}

TEST(FlagSetTest, ValueMayStartWithADashOrBeEmpty) {
  Fixture f;
  // A non-boolean flag takes the next argument even when it starts with a dash, and "-dst=" gives
  // an empty string.
  ASSERT_EQ(f.Parse({"-src", "-weird", "-dst=", "-width", "-5"}), ParseOutcome::kOk);
  EXPECT_EQ(f.src, "-weird");
  EXPECT_EQ(f.dst, "");
  EXPECT_EQ(f.width, -5);
}

TEST(FlagSetTest, LastOccurrenceWins) {
  Fixture f;
  // A repeated flag overwrites, so the later value is kept, and upscale still counts as given
  // though its final value is the default.
  ASSERT_EQ(f.Parse({"-width=1", "-width=2", "-upscale", "-upscale=false"}), ParseOutcome::kOk);
  EXPECT_EQ(f.width, 2);
  EXPECT_FALSE(f.upscale);
  EXPECT_TRUE(f.fs.Has("upscale"));
}

TEST(FlagSetTest, BooleanValues) {
  struct Case {
    const char* arg;
    bool want;
  };
  const Case cases[] = {
      {"-upscale", true},         {"--upscale", true},        {"-upscale=true", true},
      {"-upscale=1", true},       {"-upscale=t", true},       {"-upscale=T", true},
      {"-upscale=TRUE", true},    {"-upscale=True", true},    {"-upscale=false", false},
      {"--upscale=0", false},     {"-upscale=f", false},      {"-upscale=F", false},
      {"-upscale=FALSE", false},  {"-upscale=False", false},
  };
  for (const auto& c : cases) {
    Fixture f;
    // The field starts opposite to the wanted value, so a parse that stored nothing would fail.
    f.upscale = !c.want;
    ASSERT_EQ(f.Parse({c.arg}), ParseOutcome::kOk) << c.arg;
    EXPECT_EQ(f.upscale, c.want) << c.arg;
  }
}

TEST(FlagSetTest, BooleanFlagNeverTakesTheNextArgument) {
  Fixture f;
  // "false" ends the flags as the first non-flag, so -width is never read.
  ASSERT_EQ(f.Parse({"-upscale", "false", "-width=3"}), ParseOutcome::kOk);
  EXPECT_TRUE(f.upscale);
  EXPECT_EQ(f.width, 0);
  EXPECT_EQ(f.fs.Args(), (std::vector<std::string>{"false", "-width=3"}));
}

TEST(FlagSetTest, StopsAtNonFlagsAndDoubleDash) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> rest;
  };
  // Empty input, a plain word, "-" and "" all stop at once; a "--" is dropped, but only the first
  // one.
  const Case cases[] = {
      {{}, {}},
      {{"a", "-width=1"}, {"a", "-width=1"}},
      {{"-", "-width=1"}, {"-", "-width=1"}},
      {{"", "-width=1"}, {"", "-width=1"}},
      {{"-width=1", "--", "-width=2"}, {"-width=2"}},
      {{"--", "--"}, {"--"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_EQ(f.Parse(c.args), ParseOutcome::kOk);
    EXPECT_EQ(f.fs.Args(), c.rest);
  }
}

TEST(FlagSetTest, ErrorsWriteMessageAndListing) {
  using namespace std::string_literals;
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Each message is checked both as ErrorText and as the output's first line before the listing.
  // "-H" fails because help matching is case-sensitive, "---x" leaves a name that starts with a
  // dash, and the NUL cases use std::string literals so the NUL is kept in the argument.
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-H"}, "flag provided but not defined: -H"},
      {{"-width=abc"}, "invalid value \"abc\" for flag -width: parse error"},
      {{"-width", "4.5"}, "invalid value \"4.5\" for flag -width: parse error"},
      {{"-width", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -width: value out of range"},
      {{"-target-score=1e999"}, "invalid value \"1e999\" for flag -target-score: value out of range"},
      {{"-target-score=high"}, "invalid value \"high\" for flag -target-score: parse error"},
      {{"-width=\"a\tb\""}, "invalid value \"\\\"a\\tb\\\"\" for flag -width: parse error"},
      {{"-upscale=maybe"}, "invalid boolean value \"maybe\" for -upscale: parse error"},
      {{"-upscale="}, "invalid boolean value \"\" for -upscale: parse error"},
      {{"-src"}, "flag needs an argument: -src"},
      {{"-width=1", "-workers"}, "flag needs an argument: -workers"},
      // The system would read a path only up to the NUL.
      {{"-src=img0.png\0.x"s}, "invalid value \"img0.png\\x00.x\" for flag -src: contains a NUL character"},
      {{"-dst", "out\0"s}, "invalid value \"out\\x00\" for flag -dst: contains a NUL character"},
      {{"-allow-dir", "/a\0/b"s}, "invalid value \"/a\\x00/b\" for flag -allow-dir: contains a NUL character"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_EQ(f.Parse(c.args), ParseOutcome::kError) << c.message;
    EXPECT_EQ(f.fs.ErrorText(), c.message);
    EXPECT_EQ(f.out.str(), c.message + "\n" + kListing);
  }
}

TEST(FlagSetTest, HelpRequestWritesOnlyTheListing) {
  // "-width=3 -h -nope" returns at -h without reaching -nope, and "-help=no" is help too because
  // its value is never read.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-h"}, {"--h"}, {"-help"}, {"--help"}, {"-width=3", "-h", "-nope"},
        {"-help=no"}}) {
    Fixture f;
    EXPECT_EQ(f.Parse(args), ParseOutcome::kHelp) << args[0];
    EXPECT_EQ(f.out.str(), kListing);
    // A help request is not an error, so ErrorText stays empty.
    EXPECT_EQ(f.fs.ErrorText(), "");
  }
}

TEST(FlagSetTest, DefinedHelpFlagIsAnOrdinaryFlag) {
  FlagSet fs("x");
  std::ostringstream out;
  fs.SetOutput(out);
  bool help = false;
  fs.BoolVar(&help, "help", false, "show help");
  // Once "help" is defined it is parsed like any boolean, while "-h" still asks for help because
  // only "help" was defined.
  EXPECT_EQ(fs.Parse(std::vector<std::string>{"-help"}), ParseOutcome::kOk);
  EXPECT_TRUE(help);
  EXPECT_EQ(fs.Parse(std::vector<std::string>{"-h"}), ParseOutcome::kHelp);
}

TEST(FlagSetTest, ListingShowsOnlyNonZeroDefaults) {
  FlagSet fs("mcp");
  std::string s;
  bool b = false;
  int64_t i = 0;
  double d = 0;
  // token's empty default and zero's 0 match their zero texts and are left out, while on's true,
  // neg's -3 and ratio's 0.5 are shown.
  fs.StringVar(&s, "token", "", "bearer token");
  fs.BoolVar(&b, "on", true, "switched on");
  fs.IntVar(&i, "neg", -3, "negative");
  // Both float flags write to d; the second line of ratio's help gets the same indent, and the
  // default follows the last line.
  fs.FloatVar(&d, "ratio", 0.5, "a ratio\nover two lines");
  fs.FloatVar(&d, "zero", 0, "zero");
  EXPECT_EQ(fs.UsageText(),
            "Usage of mcp:\n"
            "  -neg int\n"
            "    \tnegative (default -3)\n"
            "  -on\n"
            "    \tswitched on (default true)\n"
            "  -ratio float\n"
            "    \ta ratio\n"
            "    \tover two lines (default 0.5)\n"
            "  -token string\n"
            "    \tbearer token\n"
            "  -zero float\n"
            "    \tzero\n");
}

}  // namespace
}  // namespace cli
