/*
 * Exercises ScanDir and the Scan helpers on real temporary trees built with TempTree. The tests
 * cover walk order, which files become jobs, planned outputs, collision grouping under both
 * policies, existing outputs, refusals and walk errors. A table-driven suite covers collision
 * naming, and short tests check the policy parsers and detail::Lower, which the scan relies on for
 * case folding.
 */
#include "bulk/scan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bulk/fold.h"
#include "bulk/testutil.h"

namespace bulk {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using testing::TempTree;

settings::Settings withFormat(const std::string& format) {
  settings::Settings s = settings::Base();
  s.Format = format;
  s.Mode = "lossy";
  s.Metadata = "strip";
  return s;
}

std::vector<std::string> rels(const Scan& sc) {
  std::vector<std::string> out;
  for (const Job& j : sc.Jobs) out.push_back(j.Rel);
  return out;
}

// Dst of every job relative to root.
std::vector<std::string> outputs(const Scan& sc, const std::string& root) {
  std::vector<std::string> out;
  // Drops root and the following "/", so every Dst must lie below root.
  for (const Job& j : sc.Jobs) out.push_back(j.Dst.substr(root.size() + 1));
  return out;
}

TEST(ScanDirTest, WalksDepthFirstInByteOrderAndPlansOutputs) {
  TempTree t;
  t.Write("src/a.png");
  t.Write("src/b.JPG");
  t.Write("src/B.png");
  t.Write("src/notes.txt");
  t.Write("src/out/x.png");  // earlier outputs inside the source: not scanned
  t.Write("src/sub/c.webp");
  t.Write("src/sub.png");  // after the folder "sub" by name, so after its files
  t.Write("src/.hidden.png");
  t.Write("src/.dot/d.jpeg");
  t.Write("src/README");
  // A link and a fifo with a supported name are neither jobs nor ignored, since visit passes over
  // them.
  ASSERT_EQ(symlink("a.png", t.Path("src/link.png").c_str()), 0);
  ASSERT_EQ(mkfifo(t.Path("src/pipe.png").c_str(), 0600), 0);

  // The target lies inside the source, so src/out is skipped by path.
  auto sc = ScanDir(t.Path("src"), t.Path("src/out"), withFormat("webp"), CollisionPolicy::kFail);
  ASSERT_TRUE(sc) << sc.error().Message();
  // Byte order puts "." before "B" before "a", and "sub" before "sub.png", so sub/c.webp precedes
  // sub.png.
  EXPECT_THAT(rels(*sc), ElementsAre(".dot/d.jpeg", ".hidden.png", "B.png", "a.png", "b.JPG", "sub/c.webp", "sub.png"));
  EXPECT_THAT(outputs(*sc, t.Path("src/out")),
              ElementsAre(".dot/d.webp", ".hidden.webp", "B.webp", "a.webp", "b.webp", "sub/c.webp", "sub.webp"));
  EXPECT_EQ(sc->Jobs[3].Src, t.Path("src/a.png"));
  EXPECT_THAT(sc->Jobs[4].ExtFmt, "jpeg");
  EXPECT_THAT(sc->Ignored, ElementsAre("README", "notes.txt"));
  // png counts .hidden.png, B.png, a.png and sub.png; jpeg counts d.jpeg and b.JPG.
  EXPECT_THAT(sc->Formats, UnorderedElementsAre(Pair("jpeg", 2), Pair("png", 4), Pair("webp", 1)));
  EXPECT_THAT(sc->WalkErrors, IsEmpty());
  EXPECT_EQ(sc->Existing(), 0);
  // B.png and b.JPG both plan B.webp ignoring case.
  EXPECT_THAT(sc->Collisions, ElementsAre(Pair("B.webp", ElementsAre("B.png", "b.JPG"))));
}

TEST(ScanDirTest, TargetReachedThroughALinkIsNotEntered) {
  TempTree t;
  t.Write("src/a.png");
  t.Write("src/out/old.png");
  ASSERT_EQ(symlink(t.Path("src/out").c_str(), t.Path("alias").c_str()), 0);
  // dstAbs is the alias path, but the alias resolves to src/out, so that folder is skipped by
  // device and inode.
  auto sc = ScanDir(t.Path("src"), t.Path("alias"), withFormat("png"), CollisionPolicy::kFail);
  ASSERT_TRUE(sc) << sc.error().Message();
  EXPECT_THAT(rels(*sc), ElementsAre("a.png"));
}

struct CollisionCase {
  std::string name;
  std::vector<std::string> files;
  std::string format;
  std::string policy;
  std::vector<std::string> wantOutputs;
  std::map<std::string, std::vector<std::string>> wantCollisions;
};

class CollisionTest : public ::testing::TestWithParam<CollisionCase> {};

TEST_P(CollisionTest, GroupsAndNames) {
  const CollisionCase& c = GetParam();
  TempTree t;
  for (const std::string& f : c.files) t.Write("src/" + f);
  // Dereferences the parsed policy, so each case's policy word must parse.
  auto sc = ScanDir(t.Path("src"), t.Path("dst"), withFormat(c.format), *ParseCollisionPolicy(c.policy));
  ASSERT_TRUE(sc) << sc.error().Message();
  EXPECT_EQ(outputs(*sc, t.Path("dst")), c.wantOutputs);
  EXPECT_EQ(sc->Collisions, c.wantCollisions);
}

// In SuffixMeetsOther the walk order is a.jpg, a.png, a_png.png, since "." sorts before "_".
// Renaming gives a_png.webp twice, so a second group keyed by a.png's new name appears. In Keep,
// jpeg and jpg are one format whose output extension is ".jpg". NonASCIICase relies on
// detail::Lower folding Ä to ä, and Ä sorts first by bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, CollisionTest,
    ::testing::Values(
        CollisionCase{"Fail", {"a.jpg", "a.png", "b.png"}, "webp", "fail",
                      {"a.webp", "a.webp", "b.webp"}, {{"a.webp", {"a.jpg", "a.png"}}}},
        CollisionCase{"Suffix", {"a.jpg", "a.png", "b.png"}, "webp", "suffix",
                      {"a_jpg.webp", "a_png.webp", "b.webp"}, {{"a.webp", {"a.jpg", "a.png"}}}},
        CollisionCase{"CaseFail", {"A.png", "a.png"}, "webp", "fail",
                      {"A.webp", "a.webp"}, {{"A.webp", {"A.png", "a.png"}}}},
        // The suffixed names still differ only in case: checked again, still a collision.
        CollisionCase{"CaseSuffix", {"A.png", "a.png"}, "webp", "suffix",
                      {"A_png.webp", "a_png.webp"},
                      {{"A.webp", {"A.png", "a.png"}}, {"A_png.webp", {"A.png", "a.png"}}}},
        // A suffixed name meets a file that already had that name.
        CollisionCase{"SuffixMeetsOther", {"a.jpg", "a.png", "a_png.png"}, "webp", "suffix",
                      {"a_jpg.webp", "a_png.webp", "a_png.webp"},
                      {{"a.webp", {"a.jpg", "a.png"}}, {"a_png.webp", {"a.png", "a_png.png"}}}},
        CollisionCase{"SuffixUpperExtension", {"x.JPG", "x.png"}, "webp", "suffix",
                      {"x_jpg.webp", "x_png.webp"}, {{"x.webp", {"x.JPG", "x.png"}}}},
        // With keep the extension comes from the format.
        CollisionCase{"Keep", {"a.jpeg", "a.jpg", "photo.PNG"}, "keep", "fail",
                      {"a.jpg", "a.jpg", "photo.png"}, {{"a.jpg", {"a.jpeg", "a.jpg"}}}},
        CollisionCase{"KeepSuffix", {"a.jpeg", "a.jpg"}, "keep", "suffix",
                      {"a_jpeg.jpg", "a_jpg.jpg"}, {{"a.jpg", {"a.jpeg", "a.jpg"}}}},
        CollisionCase{"NonASCIICase", {"Ärger.png", "ärger.png"}, "webp", "fail",
                      {"Ärger.webp", "ärger.webp"}, {{"Ärger.webp", {"Ärger.png", "ärger.png"}}}},
        CollisionCase{"DifferentFolders", {"a.png", "sub/a.png"}, "webp", "fail",
                      {"a.webp", "sub/a.webp"}, {}}),
    [](const ::testing::TestParamInfo<CollisionCase>& p) { return p.param.name; });

TEST(ScanDirTest, CollisionLinesInNameOrder) {
  TempTree t;
  // Walk order is a.jpg, a.png, a.webp, b.jpg, b.png, c.png. c.png is alone, so it makes no line.
  for (const char* f : {"b.png", "b.jpg", "a.png", "a.webp", "a.jpg", "c.png"}) t.Write("src/" + std::string(f));
  auto sc = ScanDir(t.Path("src"), t.Path("dst"), withFormat("webp"), CollisionPolicy::kFail);
  ASSERT_TRUE(sc) << sc.error().Message();
  EXPECT_THAT(sc->CollisionLines(), ElementsAre("a.webp ← a.jpg, a.png, a.webp", "b.webp ← b.jpg, b.png"));
}

TEST(PolicyTest, ParsesTheFrontEndsWords) {
  // The empty word means kFail for collisions but kUnset for existing outputs, and words are
  // matched case-sensitively.
  EXPECT_EQ(ParseCollisionPolicy(""), CollisionPolicy::kFail);
  EXPECT_EQ(ParseCollisionPolicy("fail"), CollisionPolicy::kFail);
  EXPECT_EQ(ParseCollisionPolicy("suffix"), CollisionPolicy::kSuffix);
  EXPECT_EQ(ParseCollisionPolicy("Suffix"), std::nullopt);
  EXPECT_EQ(ParseExistingPolicy(""), ExistingPolicy::kUnset);
  EXPECT_EQ(ParseExistingPolicy("overwrite"), ExistingPolicy::kOverwrite);
  EXPECT_EQ(ParseExistingPolicy("skip"), ExistingPolicy::kSkip);
  EXPECT_EQ(ParseExistingPolicy("keep"), std::nullopt);
}

TEST(ScanDirTest, NotesExistingOutputsOfAnyKind) {
  TempTree t;
  t.Write("src/a.png");
  t.Write("src/b.png");
  t.Write("src/c.webp");
  t.Write("dst/a.webp", "old");
  // stat succeeds on a folder, so Exists turns true for it just as for a file.
  t.Mkdir("dst/c.webp");  // a folder at an output path counts too
  auto sc = ScanDir(t.Path("src"), t.Path("dst"), withFormat("webp"), CollisionPolicy::kFail);
  ASSERT_TRUE(sc);
  ASSERT_EQ(sc->Jobs.size(), 3u);
  EXPECT_TRUE(sc->Jobs[0].Exists);
  EXPECT_FALSE(sc->Jobs[1].Exists);
  EXPECT_TRUE(sc->Jobs[2].Exists);
  EXPECT_EQ(sc->Existing(), 2);
}

TEST(ScanDirTest, SourceAndTargetMustDiffer) {
  TempTree t;
  t.Write("photos/a.png");
  ASSERT_EQ(symlink(t.Path("photos").c_str(), t.Path("link").c_str()), 0);
  auto s = withFormat("webp");
  std::string p = t.Path("photos");
  // Each pair names one folder: a trailing slash, "." and ".." spellings, or a link in either
  // place. All must be refused, by path or by device and inode.
  for (const auto& [src, dst] : std::vector<std::pair<std::string, std::string>>{
           {p, p + "/"}, {p, t.Root() + "/./photos/"}, {p, t.Root() + "/x/../photos"}, {p, t.Path("link")},
           {t.Path("link"), p}}) {
    auto sc = ScanDir(src, dst, s, CollisionPolicy::kFail);
    ASSERT_FALSE(sc) << src << " " << dst;
    EXPECT_EQ(sc.error().Message(), "source and target directories must differ");
  }
  // A folder nested in the other is allowed either way round.
  EXPECT_TRUE(ScanDir(p, p + "/out", s, CollisionPolicy::kFail));
  EXPECT_TRUE(ScanDir(p + "/out", p, s, CollisionPolicy::kFail));
}

TEST(ScanDirTest, RelativeFoldersAreTakenAgainstTheWorkingFolder) {
  TempTree t;
  t.Write("photos/a.png");
  std::string old = std::filesystem::current_path();
  // The working folder is restored before any assertion, so a failing one cannot leave it changed
  // for later tests.
  ASSERT_EQ(chdir(t.Root().c_str()), 0);
  auto same = ScanDir("photos", "./photos/", withFormat("webp"), CollisionPolicy::kFail);
  auto nested = ScanDir("photos", "photos/out", withFormat("webp"), CollisionPolicy::kFail);
  ASSERT_EQ(chdir(old.c_str()), 0);
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().Message(), "source and target directories must differ");
  ASSERT_TRUE(nested);
  ASSERT_EQ(nested->Jobs.size(), 1u);
  EXPECT_EQ(nested->Jobs[0].Src, t.Path("photos/a.png"));
  EXPECT_EQ(nested->Jobs[0].Dst, t.Path("photos/out/a.webp"));
}

TEST(ScanDirTest, AnOutputThatIsAnInputIsRefused) {
  {
    // The source inside the target: s/x.webp plans the input x.webp.
    TempTree t;
    t.Write("d/s/x.webp");
    t.Write("d/s/s/x.webp");
    // Walk order is s/x.webp then x.webp. The first plans d/s/x.webp, which is the second input,
    // so the first job already fails.
    auto sc = ScanDir(t.Path("d/s"), t.Path("d"), withFormat("webp"), CollisionPolicy::kFail);
    ASSERT_FALSE(sc);
    EXPECT_EQ(sc.error().Message(),
              "output " + t.Path("d/s/x.webp") + " would replace the input " + t.Path("d/s/x.webp"));
  }
  {
    // A link in the target tree leads back into the source.
    TempTree t;
    t.Write("src/sub/c.webp");
    t.Mkdir("dst");
    // dst/sub leads to src/sub, so stat of dst/sub/c.webp finds the input's inode.
    ASSERT_EQ(symlink(t.Path("src/sub").c_str(), t.Path("dst/sub").c_str()), 0);
    auto sc = ScanDir(t.Path("src"), t.Path("dst"), withFormat("webp"), CollisionPolicy::kFail);
    ASSERT_FALSE(sc);
    EXPECT_EQ(sc.error().Message(),
              "output " + t.Path("dst/sub/c.webp") + " would replace the input " + t.Path("src/sub/c.webp"));
  }
}

TEST(ScanDirTest, EmptyOrUnsupportedGivesNoJobs) {
  TempTree t;
  t.Mkdir("empty");
  t.Write("other/a.txt");
  // ".gif" names no supported format, so b.gif is only ignored.
  t.Write("other/b.gif");
  for (const std::string dir : {"empty", "other"}) {
    auto sc = ScanDir(t.Path(dir), t.Path("dst"), withFormat("webp"), CollisionPolicy::kFail);
    ASSERT_TRUE(sc);
    EXPECT_THAT(sc->Jobs, IsEmpty());
    EXPECT_THAT(sc->OutputFormats(withFormat("webp")), IsEmpty());
    EXPECT_THAT(sc->WalkErrors, IsEmpty());
  }
}

TEST(ScanDirTest, UnreadableFoldersBecomeWalkErrors) {
  TempTree t;
  // A missing source still yields a Scan, and the lstat error is its only walk error.
  auto missing = ScanDir(t.Path("nope"), t.Path("dst"), withFormat("webp"), CollisionPolicy::kFail);
  ASSERT_TRUE(missing);
  EXPECT_THAT(missing->Jobs, IsEmpty());
  EXPECT_THAT(missing->WalkErrors,
              ElementsAre(t.Path("nope") + ": lstat " + t.Path("nope") + ": no such file or directory"));

  // The later steps need a folder the process cannot open, and permission bits do not bind root.
  if (geteuid() == 0) GTEST_SKIP() << "root reads folders without permission";
  t.Write("src/a.png");
  t.Write("src/locked/b.png");
  t.Write("src/z.png");
  // lstat still works on the locked folder but opendir fails, and the walk goes on to z.png.
  ASSERT_EQ(chmod(t.Path("src/locked").c_str(), 0), 0);
  auto sc = ScanDir(t.Path("src"), t.Path("dst"), withFormat("webp"), CollisionPolicy::kFail);
  ASSERT_TRUE(sc);
  EXPECT_THAT(rels(*sc), ElementsAre("a.png", "z.png"));
  EXPECT_THAT(sc->WalkErrors,
              ElementsAre(t.Path("src/locked") + ": open " + t.Path("src/locked") + ": permission denied"));
}

TEST(ScanDirTest, SourceThatIsALinkIsNotFollowed) {
  TempTree t;
  t.Write("real/a.png");
  ASSERT_EQ(symlink(t.Path("real").c_str(), t.Path("link").c_str()), 0);
  // The root is checked with lstat, which sees a link, so nothing is walked and no error is
  // reported.
  auto sc = ScanDir(t.Path("link"), t.Path("dst"), withFormat("webp"), CollisionPolicy::kFail);
  ASSERT_TRUE(sc);
  EXPECT_THAT(sc->Jobs, IsEmpty());
  EXPECT_THAT(sc->Ignored, IsEmpty());
}

TEST(ScanTest, OutputFormatsAreSortedAndUnique) {
  TempTree t;
  t.Write("src/a.png");
  t.Write("src/b.jpg");
  t.Write("src/c.JPEG");
  auto sc = ScanDir(t.Path("src"), t.Path("dst"), withFormat("keep"), CollisionPolicy::kFail);
  ASSERT_TRUE(sc);
  // With keep, b.jpg and c.JPEG both give jpeg; with avif all three map to one format.
  EXPECT_THAT(sc->OutputFormats(withFormat("keep")), ElementsAre("jpeg", "png"));
  EXPECT_THAT(sc->OutputFormats(withFormat("avif")), ElementsAre("avif"));
}

TEST(FoldTest, LowerFoldsLettersAndKeepsBadBytes) {
  EXPECT_EQ(detail::Lower("AbC.PNG"), "abc.png");
  EXPECT_EQ(detail::Lower("ÄÖÜ/Élan.JPG"), "äöü/élan.jpg");
  // ASCII letters are lowered, while "\xff" and the "\xc3" followed by "Z" are not valid UTF-8 and
  // pass through unchanged.
  EXPECT_EQ(detail::Lower("A\xff\xc3Z"), "a\xff\xc3z");
}

}  // namespace
}  // namespace bulk
