/*
 * Runs Run end to end on real temporary folder trees and checks every Report field, the bar,
 * OnFile and the files left on disk. Fake supplies the compress, estimate and thread-start
 * callbacks and counts calls, started threads and the most compressions running at once. Most
 * tests scan a TempTree with ScanDir, change the tree after the scan where a test needs it, run,
 * and look up results by job order or by Rel. Callbacks run on the workers concurrently, so any
 * state they share with the test is atomic or guarded by a mutex. Leftovers being empty shows that
 * no temporary output survived a run.
 */
#include "bulk/run.h"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fifo_testing.h"
#include "bulk/budget.h"
#include "bulk/fold.h"
#include "bulk/testutil.h"
#include "sysmem/sysmem.h"

namespace bulk {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::Leftovers;
using testing::ReadAll;
using testing::TempTree;

// Run copies s.Mode into Report.Mode, which EmptyScan checks with "lossless". Callers pass the
// same format to ScanDir and to Run, so the planned Dst extensions match what Run writes.
settings::Settings withFormat(const std::string& format, const std::string& mode = "lossy") {
  settings::Settings s = settings::Base();
  s.Format = format;
  s.Mode = mode;
  s.Metadata = "strip";
  return s;
}

// Input files hold "<format>:<anything>"; the stand-in pipeline detects the
// format from that prefix and writes "enc(<input>)".
base::Result<pipeline::Result> fakeCompress(std::span<const uint8_t> in) {
  // InputFormat is the text before the first ':'; for "jpeg:b" that is "jpeg". The fixed W, H,
  // Quality, Score and TargetMet let the first test check everything RecordOutcome copies.
  std::string text(in.begin(), in.end());
  pipeline::Result c;
  c.InputFormat = text.substr(0, text.find(':'));
  std::string out = "enc(" + text + ")";
  c.Encoded.assign(out.begin(), out.end());
  c.W = 3;
  c.H = 2;
  c.Quality = 77;
  c.Score = 88.5;
  c.TargetMet = true;
  return c;
}

// Counts what the run tells its bar.
struct BarLog {
  // The test reads these fields only after Run returns, when every worker has been joined; the
  // mutex covers the concurrent Advance calls during the run.
  std::mutex mu;
  std::vector<int64_t> starts;
  int advances = 0;
  int finishes = 0;
};

class LoggingBar final : public ProgressBar {
 public:
  explicit LoggingBar(BarLog& log) : log_(log) {}
  void Start(int64_t total) override {
    std::lock_guard lock(log_.mu);
    log_.starts.push_back(total);
  }
  void Advance() override {
    std::lock_guard lock(log_.mu);
    ++log_.advances;
  }
  void Finish() override {
    std::lock_guard lock(log_.mu);
    ++log_.finishes;
  }

 private:
  BarLog& log_;
};

// The maker ignores the stream it gets and holds log by reference, so log must outlive the run.
ProgressBarMaker barInto(BarLog& log) {
  return [&log](std::ostream&) { return std::make_unique<LoggingBar>(log); };
}

// A stand-in engine with call counting and a running-at-once gauge.
struct Fake {
  std::function<base::Result<pipeline::Result>(std::stop_token, std::span<const uint8_t>)> process =
      [](std::stop_token, std::span<const uint8_t> in) { return fakeCompress(in); };
  // One byte per file, so the budget never holds a file back unless a test sets its own estimate.
  std::function<int64_t(std::span<const uint8_t>)> estimate = [](std::span<const uint8_t>) { return 1; };
  std::atomic<int> calls{0};
  std::atomic<int> running{0};
  std::atomic<int> maxRunning{0};
  std::atomic<int> threadsStarted{0};

  // Options whose engine is this stand-in.
  Options Opts() {
    Options h;
    h.Compress = [this](std::stop_token stop, std::span<const uint8_t> in, const settings::Settings&, bool) {
      ++calls;
      // running counts compressions in progress. The loop raises maxRunning to now:
      // compare_exchange_weak reloads m when it fails, and the loop stops once m is at least now.
      // For example, with m 2 and now 3 it stores 3; if another thread stored 4 first, m reloads
      // as 4 and the loop ends.
      int now = ++running;
      for (int m = maxRunning; now > m && !maxRunning.compare_exchange_weak(m, now);) {
      }
      auto r = process(stop, in);
      --running;
      return r;
    };
    h.EstimateMemory = [this](std::stop_token, std::span<const uint8_t> in, const settings::Settings&, bool) {
      return estimate(in);
    };
    // Run uses this instead of std::thread because Options set StartThread, so threadsStarted
    // counts every worker Run started.
    h.StartThread = [this](std::function<void()> f) {
      ++threadsStarted;
      return std::thread(std::move(f));
    };
    return h;
  }
};

// kFail as the collision policy; tests that need suffixed names call ScanDir themselves with
// kSuffix.
base::Result<Scan> scanOf(const TempTree& t, const std::string& format = "webp") {
  return ScanDir(t.Path("src"), t.Path("dst"), withFormat(format), CollisionPolicy::kFail);
}

TEST(RunTest, CompressesEveryJobInJobOrder) {
  TempTree t;
  t.Write("src/a.png", "png:a");
  t.Write("src/b.jpg", "jpeg:b");
  t.Write("src/sub/c.webp", "webp:c");
  auto sc = scanOf(t);
  ASSERT_TRUE(sc);
  Fake fake;
  BarLog bar;
  std::mutex mu;
  std::vector<int64_t> dones;
  std::set<std::string> heard;
  Options opt = fake.Opts();
  opt.Workers = 2;
  opt.Bar = barInto(bar);
  opt.OnFile = [&](int64_t done, int64_t total, const FileResult& r) {
    std::lock_guard lock(mu);
    dones.push_back(done);
    heard.insert(r.Rel);
    EXPECT_EQ(total, 3);
  };
  // A default stop_token can never be stopped.
  Report rep = bulk::Run({}, *sc, withFormat("webp"), opt);

  ASSERT_EQ(rep.Files.size(), 3u);
  EXPECT_EQ(rep.Mode, "lossy");
  EXPECT_GT(rep.Elapsed.count(), 0);
  std::vector<std::string> want = {"a.png", "b.jpg", "sub/c.webp"};
  for (size_t i = 0; i < 3; ++i) {
    const FileResult& r = rep.Files[i];
    EXPECT_EQ(r.Rel, want[i]);
    EXPECT_FALSE(r.Err) << r.Err->Message();
    EXPECT_EQ(r.Out, sc->Jobs[i].Dst);
    EXPECT_EQ(r.InSize, static_cast<int64_t>(ReadAll(sc->Jobs[i].Src).size()));
    EXPECT_EQ(ReadAll(r.Out), "enc(" + ReadAll(sc->Jobs[i].Src) + ")");
    EXPECT_EQ(r.OutSize, static_cast<int64_t>(ReadAll(r.Out).size()));
    EXPECT_EQ(r.W, 3);
    EXPECT_EQ(r.H, 2);
    EXPECT_EQ(r.Quality, 77);
    EXPECT_EQ(r.Score, 88.5);
    EXPECT_EQ(r.TargetMet, true);
    EXPECT_GT(r.Duration.count(), 0);
  }
  // Workers finish in any order. done is raised under doneMu, so each call still gets its own
  // count from 1 to 3.
  std::sort(dones.begin(), dones.end());
  EXPECT_THAT(dones, ElementsAre(1, 2, 3));
  EXPECT_EQ(heard, std::set<std::string>(want.begin(), want.end()));
  EXPECT_THAT(bar.starts, ElementsAre(3));
  EXPECT_EQ(bar.advances, 3);
  EXPECT_EQ(bar.finishes, 1);
  // WriteFile's ".zarn-" temporaries must all be renamed or removed.
  EXPECT_THAT(Leftovers(t.Root()), IsEmpty());
}

TEST(RunTest, WorkerCountIsClampedToOneAndToTheJobs) {
  TempTree t;
  for (int i = 0; i < 4; ++i) t.Write("src/" + std::to_string(i) + ".png", "png:" + std::to_string(i));
  auto sc = scanOf(t);
  ASSERT_TRUE(sc);
  // 0 and -3 are raised to 1; 64 is cut to the 4 jobs. The 5 ms sleep keeps a worker busy long
  // enough for others to pick up jobs, and maxRunning must never exceed the started threads.
  for (const auto& [workers, wantThreads] : std::vector<std::pair<int64_t, int>>{{0, 1}, {-3, 1}, {2, 2}, {64, 4}}) {
    Fake fake;
    fake.process = [](std::stop_token, std::span<const uint8_t> in) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return fakeCompress(in);
    };
    Options opt = fake.Opts();
    opt.Workers = workers;
    Report rep = bulk::Run({}, *sc, withFormat("webp"), opt);
    EXPECT_EQ(fake.threadsStarted, wantThreads) << workers;
    EXPECT_LE(fake.maxRunning, wantThreads) << workers;
    for (const FileResult& r : rep.Files) EXPECT_FALSE(r.Err);
  }
}

TEST(RunTest, ThreadStartFailureIsAnErrorNotACrash) {
  TempTree t;
  t.Write("src/a.png", "png:a");
  t.Write("src/b.png", "png:b");
  auto sc = scanOf(t);
  ASSERT_TRUE(sc);
  {
    Fake fake;
    Options opt = fake.Opts();
    // Every start throws, so Run breaks out at once with no threads. Each job gets startErr and
    // none is queued, which is why nothing is compressed and the bar never advances.
    opt.StartThread = [](std::function<void()>) -> std::thread {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    BarLog bar;
    opt.Workers = 2;
    opt.Bar = barInto(bar);
    Report rep = bulk::Run({}, *sc, withFormat("webp"), opt);
    ASSERT_EQ(rep.Files.size(), 2u);
    for (const FileResult& r : rep.Files) {
      ASSERT_TRUE(r.Err);
      EXPECT_THAT(r.Err->Message(), StartsWith("cannot start worker thread: "));
    }
    EXPECT_EQ(fake.calls, 0);
    EXPECT_EQ(bar.advances, 0);
  }
  {
    // A second worker that cannot start only slows the run.
    Fake fake;
    Options opt = fake.Opts();
    int started = 0;
    // The first start succeeds and the second throws. Run keeps the one thread it has and queues
    // every job to it.
    opt.StartThread = [&started](std::function<void()> f) -> std::thread {
      if (started++ > 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      return std::thread(std::move(f));
    };
    opt.Workers = 2;
    Report rep = bulk::Run({}, *sc, withFormat("webp"), opt);
    for (const FileResult& r : rep.Files) EXPECT_FALSE(r.Err);
  }
}

TEST(RunTest, FileLargerThanTheBudgetRunsAlone) {
  TempTree t;
  t.Write("src/1.png", "png:small");
  t.Write("src/2.png", "png:small");
  t.Write("src/3.png", "png:big");
  t.Write("src/4.png", "png:small");
  t.Write("src/5.png", "png:small");
  auto sc = scanOf(t);
  ASSERT_TRUE(sc);
  Fake fake;
  std::atomic<int> othersDuringBig{0};
  std::atomic<bool> bigRunning{false};
  // The big file asks for more than the whole budget of 100, and a small one asks for 30. The test
  // expects the big one to be admitted only while no other file holds a share.
  fake.estimate = [](std::span<const uint8_t> in) {
    return std::string(in.begin(), in.end()) == "png:big" ? 1000 : 30;
  };
  fake.process = [&](std::stop_token, std::span<const uint8_t> in) {
    bool big = std::string(in.begin(), in.end()) == "png:big";
    if (big) bigRunning = true;
    // Counts a small file that starts compressing while the big one is running.
    if (!big && bigRunning) ++othersDuringBig;
    std::this_thread::sleep_for(std::chrono::milliseconds(big ? 40 : 10));
    if (big) bigRunning = false;
    return fakeCompress(in);
  };
  Options opt = fake.Opts();
  opt.Workers = 5;
  opt.MaxMemory = 100;
  Report rep = bulk::Run({}, *sc, withFormat("webp"), opt);
  for (const FileResult& r : rep.Files) EXPECT_FALSE(r.Err) << r.Rel;
  EXPECT_EQ(othersDuringBig, 0);
  EXPECT_LE(fake.maxRunning, 3);  // 3 × 30 fit in 100, 4 do not
  EXPECT_EQ(fake.calls, 5);
}

TEST(RunTest, ExistingOutputsSkippedOrReplaced) {
  // Only kSkip returns early in processOne. Every other policy, including the one parsed from "",
  // goes on to compress and replace the output.
  for (const std::string policy : {"skip", "overwrite", ""}) {
    TempTree t;
    t.Write("src/a.png", "png:a");
    t.Write("src/b.png", "png:b");
    t.Write("dst/a.webp", "old");
    auto sc = scanOf(t);
    ASSERT_TRUE(sc);
    std::filesystem::remove(t.Path("src/a.png"));  // a skipped job is never read
    // The new content shows a replaced output was read after the scan ("enc(png:new)"). A skipped
    // job is never read.
    t.Write("src/a.png", "png:new");
    Fake fake;
    Options opt = fake.Opts();
    opt.Existing = *ParseExistingPolicy(policy);
    Report rep = bulk::Run({}, *sc, withFormat("webp"), opt);
    const FileResult& a = rep.Files[0];
    if (policy == "skip") {
      EXPECT_EQ(a.Skipped, "output already exists");
      EXPECT_FALSE(a.Err);
      EXPECT_EQ(a.InSize, 0);
      EXPECT_EQ(a.Out, t.Path("dst/a.webp"));
      EXPECT_EQ(ReadAll(t.Path("dst/a.webp")), "old");
      // Only b was compressed; a was skipped before its input was read.
      EXPECT_EQ(fake.calls, 1);
    } else {
      EXPECT_EQ(a.Skipped, "");
      EXPECT_EQ(ReadAll(t.Path("dst/a.webp")), "enc(png:new)");
      EXPECT_EQ(fake.calls, 2);
    }
    EXPECT_EQ(ReadAll(t.Path("dst/b.webp")), "enc(png:b)");
  }
}

TEST(RunTest, BeforeWriteRefusalFailsTheFileAndWritesNothing) {
  TempTree t;
  t.Write("src/a.png", "png:a");
  t.Write("src/b.png", "png:b");
  auto sc = scanOf(t);
  ASSERT_TRUE(sc);
  Fake fake;
  Options opt = fake.Opts();
  // processOne asks BeforeWrite after compressing and after the keep-format check, just before
  // WriteFile. Only a's output is refused.
  opt.BeforeWrite = [&](const std::string& dst) -> base::Status {
    if (dst == t.Path("dst/a.webp")) return base::Fail("not there");
    return {};
  };
  Report rep = bulk::Run({}, *sc, withFormat("webp"), opt);
  ASSERT_TRUE(rep.Files[0].Err);
  EXPECT_EQ(rep.Files[0].Err->Message(), "cannot write output: not there");
  EXPECT_FALSE(std::filesystem::exists(t.Path("dst/a.webp")));
  EXPECT_FALSE(rep.Files[1].Err);
  EXPECT_EQ(ReadAll(t.Path("dst/b.webp")), "enc(png:b)");
}

// An input swapped after the scan for a link or a pipe is refused without
// being read (a pipe without waiting for a writer); the others are read.
TEST(RunTest, AnInputSwappedAfterTheScanIsNotRead) {
  // Covers both kinds of swap: a symbolic link to a file outside src, and a named pipe.
  for (const bool link : {true, false}) {
    SCOPED_TRACE(link ? "link" : "pipe");
    TempTree t;
    t.Write("outside/secret.png", "png:secret");
    t.Write("src/a.png", "png:a");
    t.Write("src/b.png", "png:b");
    auto sc = scanOf(t);
    ASSERT_TRUE(sc);
    // The job list still names this path, because it was built before the swap.
    const std::string swapped = t.Path("src/a.png");
    std::filesystem::remove(swapped);
    // Its writer goes away once a reader came: an open that waited for one
    // would get through to an empty read instead of waiting for ever.
    std::optional<base::testing::FifoWriter> fifo;
    if (link) {
      std::filesystem::create_symlink(t.Path("outside/secret.png"), swapped);
    } else {
      fifo.emplace(swapped);
    }
    Fake fake;
    Report rep = bulk::Run({}, *sc, withFormat("webp"), fake.Opts());
    ASSERT_TRUE(rep.Files[0].Err);
    // ReadInput's error is wrapped with "cannot read".
    EXPECT_EQ(rep.Files[0].Err->Message(),
              "cannot read: " + swapped + (link ? " is a symbolic link" : " is not a regular file"));
    EXPECT_EQ(rep.Files[0].InSize, 0);
    EXPECT_FALSE(std::filesystem::exists(t.Path("dst/a.webp")));
    EXPECT_FALSE(rep.Files[1].Err);
    // Only b reached the compressor.
    EXPECT_EQ(fake.calls, 1);
  }
}

TEST(RunTest, TheInputFolderCheckIsAskedAboutTheFolderTheFileIsReadFrom) {
  TempTree t;
  t.Write("outside/sub/b.png", "png:outside b");
  t.Write("src/a.png", "png:a");
  t.Write("src/sub/b.png", "png:b");
  auto sc = scanOf(t);
  ASSERT_TRUE(sc);
  // src/sub is moved aside and replaced by a link to outside/sub, so b's path now resolves to a
  // folder outside src. The check must be given that real folder, not the path as scanned.
  std::filesystem::rename(t.Path("src/sub"), t.Path("old"));
  std::filesystem::create_symlink(t.Path("outside/sub"), t.Path("src/sub"));
  Fake fake;
  std::mutex mu;
  std::map<std::string, std::string> asked;
  Options opt = fake.Opts();
  opt.CheckInputFolder = [&](const std::string& src, const std::string& dir) -> base::Status {
    std::lock_guard lock(mu);
    asked[src] = dir;
    // Every folder other than src is refused, so only a passes.
    if (dir != t.Path("src")) return base::Fail("refused " + src);
    return {};
  };
  Report rep = bulk::Run({}, *sc, withFormat("webp"), opt);
  EXPECT_EQ(asked, (std::map<std::string, std::string>{{t.Path("src/a.png"), t.Path("src")},
                                                        {t.Path("src/sub/b.png"), t.Path("outside/sub")}}));
  EXPECT_FALSE(rep.Files[0].Err);
  ASSERT_TRUE(rep.Files[1].Err);
  EXPECT_EQ(rep.Files[1].Err->Message(), "cannot read: refused " + t.Path("src/sub/b.png"));
  EXPECT_EQ(rep.Files[1].InSize, 0);
  EXPECT_FALSE(std::filesystem::exists(t.Path("dst/sub/b.webp")));
  EXPECT_EQ(fake.calls, 1);
}

TEST(RunTest, PerFileFailures) {
  TempTree t;
  t.Write("src/gone.png", "png:gone");
  t.Write("src/photo.jpg", "png:really");  // keep: the content disagrees with the name
  t.Write("src/verify.png", "png:verify");
  t.Write("src/blocked.png", "png:blocked");
  t.Write("src/ok.png", "png:ok");
  // With "keep", ScanDir records each job's ExtFmt from its extension. processOne fails a job
  // whose compressed InputFormat differs: photo.jpg has ExtFmt "jpeg" but its content yields
  // "png".
  auto sc = ScanDir(t.Path("src"), t.Path("dst"), withFormat("keep"), CollisionPolicy::kFail);
  ASSERT_TRUE(sc);
  std::filesystem::remove(t.Path("src/gone.png"));
  t.Mkdir("dst/blocked.png");  // a folder stands at the output path
  Fake fake;
  fake.process = [](std::stop_token, std::span<const uint8_t> in) -> base::Result<pipeline::Result> {
    if (std::string(in.begin(), in.end()) == "png:verify") {
      // processOne passes the compressor's error on without wrapping it. The kVerify kind and the
      // exact message both survive.
      return std::unexpected(
          base::Error("LOSSLESS VERIFICATION FAILED: 3 of 6 pixels differ", base::ErrorKind::kVerify));
    }
    return fakeCompress(in);
  };
  Options opt = fake.Opts();
  opt.Workers = 3;
  opt.Existing = ExistingPolicy::kOverwrite;
  Report rep = bulk::Run({}, *sc, withFormat("keep"), opt);
  ASSERT_EQ(rep.Files.size(), 5u);
  std::map<std::string, FileResult> by;
  // Workers finish in any order, but Files is in job order; keying by Rel makes the lookups
  // independent of both.
  for (const FileResult& r : rep.Files) by[r.Rel] = r;

  ASSERT_TRUE(by["gone.png"].Err);
  EXPECT_EQ(by["gone.png"].Err->Message(),
            "cannot read: open " + t.Path("src/gone.png") + ": no such file or directory");
  EXPECT_EQ(by["gone.png"].InSize, 0);

  ASSERT_TRUE(by["photo.jpg"].Err);
  EXPECT_EQ(by["photo.jpg"].Err->Message(),
            "extension says jpeg but the file is png; rename it so \"keep original\" picks the right output type");
  EXPECT_FALSE(std::filesystem::exists(t.Path("dst/photo.jpg")));

  ASSERT_TRUE(by["verify.png"].Err);
  EXPECT_TRUE(by["verify.png"].Err->Is(base::ErrorKind::kVerify));
  EXPECT_EQ(by["verify.png"].Err->Message(), "LOSSLESS VERIFICATION FAILED: 3 of 6 pixels differ");
  // RecordOutcome runs only after a successful write, so a failed file keeps OutSize 0.
  EXPECT_EQ(by["verify.png"].OutSize, 0);

  ASSERT_TRUE(by["blocked.png"].Err);
  EXPECT_EQ(by["blocked.png"].Err->Message(), "cannot write output: " + t.Path("dst/blocked.png") + " is a folder");
  EXPECT_EQ(by["blocked.png"].Out, t.Path("dst/blocked.png"));

  EXPECT_FALSE(by["ok.png"].Err);
  EXPECT_EQ(ReadAll(t.Path("dst/ok.png")), "enc(png:ok)");
  EXPECT_THAT(Leftovers(t.Root()), IsEmpty());
}

TEST(RunTest, OutputsThatStillCollideAreNotWritten) {
  TempTree t;
  t.Write("src/a.jpg", "jpeg:a");
  t.Write("src/a.png", "png:a");
  t.Write("src/a_png.png", "png:a_png");
  // kSuffix gives a.jpg and a.png, which both map to a.webp, the names a_jpg.webp and a_png.webp.
  // The second of these is also a_png.png's own output. sharedOutputs groups the two jobs under
  // one Dst and gives each the same error, listing their Rels in job order joined by ", ".
  auto sc = ScanDir(t.Path("src"), t.Path("dst"), withFormat("webp"), CollisionPolicy::kSuffix);
  ASSERT_TRUE(sc);
  Fake fake;
  Report rep = bulk::Run({}, *sc, withFormat("webp"), fake.Opts());
  EXPECT_FALSE(rep.Files[0].Err);
  EXPECT_EQ(ReadAll(t.Path("dst/a_jpg.webp")), "enc(jpeg:a)");
  for (size_t i : {1, 2}) {
    ASSERT_TRUE(rep.Files[i].Err);
    EXPECT_EQ(rep.Files[i].Err->Message(),
              "output name collision: " + t.Path("dst/a_png.webp") + " is planned for a.png, a_png.png");
  }
  EXPECT_FALSE(std::filesystem::exists(t.Path("dst/a_png.webp")));
  // The colliding jobs fail before their inputs are read, so only a.jpg is compressed.
  EXPECT_EQ(fake.calls, 1);
}

// A.png and a.png get A_png.webp and a_png.webp: two files where the target
// tells letter case apart, one shared file where it does not.
TEST(RunTest, NamesDifferingInCaseShareAFileOnlyWhereTheTargetIgnoresCase) {
  // An empty optional leaves IgnoresCase unset, so Run calls the detail::IgnoresCase probe. On
  // these test folders the probe finds that letter case matters.
  for (std::optional<bool> ignores : {std::optional<bool>{}, std::optional<bool>{true}}) {
    SCOPED_TRACE(ignores ? "injected: ignores case" : "probed");
    TempTree t;
    t.Write("src/A.png", "png:A");
    t.Write("src/a.png", "png:a");
    t.Write("src/b.png", "png:b");
    auto sc = ScanDir(t.Path("src"), t.Path("dst"), withFormat("webp"), CollisionPolicy::kSuffix);
    ASSERT_TRUE(sc);
    Fake fake;
    Options opt = fake.Opts();
    std::vector<std::string> asked;
    if (ignores) {
      opt.IgnoresCase = [&](const std::string& dir) {
        asked.push_back(dir);
        return *ignores;
      };
    }
    Report rep = bulk::Run({}, *sc, withFormat("webp"), opt);
    ASSERT_EQ(rep.Files.size(), 3u);
    std::map<std::string, FileResult> by;
    for (const auto& f : rep.Files) by[f.Rel] = f;
    EXPECT_FALSE(by["b.png"].Err);
    if (ignores) {
      // sharedOutputs cuts Dst at its last '/' and asks about that folder. It asks once, at the
      // first pair of names that differ only in case, and then stops looking.
      EXPECT_THAT(asked, ElementsAre(t.Path("dst")));
      for (const char* rel : {"A.png", "a.png"}) {
        ASSERT_TRUE(by[rel].Err) << rel;
        EXPECT_THAT(by[rel].Err->Message(), StartsWith("output name collision: ")) << rel;
      }
      // Both colliding jobs fail before reading, leaving b as the only compression.
      EXPECT_EQ(fake.calls, 1);
    } else {
      EXPECT_FALSE(by["A.png"].Err);
      EXPECT_FALSE(by["a.png"].Err);
      EXPECT_EQ(ReadAll(t.Path("dst/A_png.webp")), "enc(png:A)");
      EXPECT_EQ(ReadAll(t.Path("dst/a_png.webp")), "enc(png:a)");
    }
    EXPECT_THAT(Leftovers(t.Root()), IsEmpty());
  }
}

TEST(RunTest, CaseProbeLooksInTheNearestExistingFolder) {
  TempTree t;
  t.Write("dst/keep", "x");
  // This machine's test folders tell letter case apart.
  EXPECT_FALSE(detail::IgnoresCase(t.Path("dst")));
  // The folder does not exist yet; the probe must still answer, from the nearest folder that does.
  EXPECT_FALSE(detail::IgnoresCase(t.Path("dst/not/yet/made")));
  // Probing creates none of the missing folders.
  EXPECT_FALSE(std::filesystem::exists(t.Path("dst/not")));
  EXPECT_THAT(Leftovers(t.Root()), IsEmpty());
}

// A run that scores asks for the estimate of a scoring compression.
TEST(RunTest, TheEstimateKnowsWhetherTheRunScores) {
  for (bool score : {false, true}) {
    TempTree t;
    t.Write("src/a.png", "png:a");
    auto sc = scanOf(t);
    ASSERT_TRUE(sc);
    Fake fake;
    Options opt = fake.Opts();
    std::vector<bool> asked;
    // processOne passes opt.Score through to EstimateMemory, so this records what the run asked
    // for.
    opt.EstimateMemory = [&](std::stop_token, std::span<const uint8_t>, const settings::Settings&, bool scores) {
      asked.push_back(scores);
      return int64_t{1};
    };
    opt.Score = score;
    bulk::Run({}, *sc, withFormat("webp"), opt);
    EXPECT_THAT(asked, ElementsAre(score));
  }
}

// The stop is requested before Run starts. Run's feeding loop sees stop_requested for every job
// and sets only Rel and a Canceled error. That leaves Out empty and Duration 0, no OnFile call,
// and no advance, while Finish still runs once.
TEST(RunTest, CanceledBeforeTheRun) {
  TempTree t;
  t.Write("src/a.png", "png:a");
  t.Write("src/b.png", "png:b");
  auto sc = scanOf(t);
  ASSERT_TRUE(sc);
  Fake fake;
  std::stop_source source;
  source.request_stop();
  BarLog bar;
  std::atomic<int> heard{0};
  Options opt = fake.Opts();
  opt.Workers = 2;
  opt.Bar = barInto(bar);
  opt.OnFile = [&](int64_t, int64_t, const FileResult&) { ++heard; };
  Report rep = bulk::Run(source.get_token(), *sc, withFormat("webp"), opt);
  ASSERT_EQ(rep.Files.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const FileResult& r = rep.Files[i];
    EXPECT_EQ(r.Rel, sc->Jobs[i].Rel);
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err->Message(), "context canceled");
    EXPECT_TRUE(r.Err->Is(base::ErrorKind::kCanceled));
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Duration.count(), 0);
  }
  EXPECT_EQ(fake.calls, 0);
  EXPECT_EQ(heard, 0);
  EXPECT_EQ(bar.advances, 0);
  EXPECT_EQ(bar.finishes, 1);
  // Nothing was written, so the output folder was never made.
  EXPECT_FALSE(std::filesystem::exists(t.Path("dst")));
}

TEST(RunTest, CanceledDuringTheRun) {
  TempTree t;
  for (int i = 1; i <= 5; ++i) t.Write("src/" + std::to_string(i) + ".png", "png:" + std::to_string(i));
  auto sc = scanOf(t);
  ASSERT_TRUE(sc);
  std::stop_source source;
  Fake fake;
  // The second file is running when the user interrupts; it stops at its
  // next check, like the pipeline.
  fake.process = [&](std::stop_token stop, std::span<const uint8_t> in) -> base::Result<pipeline::Result> {
    if (std::string(in.begin(), in.end()) == "png:2") {
      // The lambda copy of the stop_source shares its stop state. The detached thread requests the
      // stop after 20 ms, and cv.wait with the stop token returns only then, because the predicate
      // is always false.
      std::thread([src = source]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        src.request_stop();
      }).detach();
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait(lock, stop, [] { return false; });
      return std::unexpected(base::Canceled());
    }
    return fakeCompress(in);
  };
  BarLog bar;
  std::atomic<int> heard{0};
  Options opt = fake.Opts();
  // One worker makes file 2 the only one running when the stop comes. Files 3 to 5 are then marked
  // canceled by Run's feeding loop and never reach a worker.
  opt.Workers = 1;
  opt.Bar = barInto(bar);
  opt.OnFile = [&](int64_t, int64_t, const FileResult&) { ++heard; };
  Report rep = bulk::Run(source.get_token(), *sc, withFormat("webp"), opt);
  ASSERT_EQ(rep.Files.size(), 5u);
  EXPECT_FALSE(rep.Files[0].Err);
  EXPECT_EQ(ReadAll(t.Path("dst/1.webp")), "enc(png:1)");
  for (size_t i = 1; i < 5; ++i) {
    ASSERT_TRUE(rep.Files[i].Err) << i;
    EXPECT_EQ(rep.Files[i].Err->Message(), "context canceled");
  }
  EXPECT_EQ(rep.Files[1].Out, t.Path("dst/2.webp"));  // started
  EXPECT_EQ(rep.Files[2].Out, "");                     // never handed over
  EXPECT_EQ(fake.calls, 2);
  // Only the two files a worker finished advance the bar and reach OnFile.
  EXPECT_EQ(bar.advances, 2);
  EXPECT_EQ(heard, 2);
  EXPECT_THAT(Leftovers(t.Root()), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(t.Path("dst/2.webp")));
}

TEST(RunTest, BudgetWaitEndsOnCancellation) {
  TempTree t;
  t.Write("src/a.png", "png:a");
  t.Write("src/b.png", "png:b");
  auto sc = scanOf(t);
  ASSERT_TRUE(sc);
  std::stop_source source;
  Fake fake;
  // Each estimate equals the whole budget of 100. The second worker therefore waits in Acquire
  // until the first file's share is released, and the stop ends that wait with a Canceled error.
  fake.estimate = [](std::span<const uint8_t>) { return 100; };
  fake.process = [&](std::stop_token stop, std::span<const uint8_t>) -> base::Result<pipeline::Result> {
    std::thread([src = source]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      src.request_stop();
    }).detach();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, stop, [] { return false; });
    // Hold the share a little longer, so the waiter sees no room.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return std::unexpected(base::Canceled());
  };
  Options opt = fake.Opts();
  opt.Workers = 2;
  opt.MaxMemory = 100;
  Report rep = bulk::Run(source.get_token(), *sc, withFormat("webp"), opt);
  // The waiting file never got its share, so it was never compressed.
  EXPECT_EQ(fake.calls, 1);
  for (const FileResult& r : rep.Files) {
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err->Message(), "context canceled");
    EXPECT_EQ(r.InSize, 5);  // both were read; one waited for its share
  }
}

TEST(RunTest, EmptyScan) {
  Fake fake;
  BarLog bar;
  std::atomic<int> heard{0};
  std::ostringstream progress;
  Options opt = fake.Opts();
  opt.Progress = &progress;
  opt.Bar = barInto(bar);
  opt.OnFile = [&](int64_t, int64_t, const FileResult&) { ++heard; };
  // workers becomes 1 and is then cut to the 0 jobs, so no thread starts. The bar is still started
  // with a total of 0.
  Report rep = bulk::Run({}, Scan{}, withFormat("png", "lossless"), opt);
  EXPECT_THAT(rep.Files, IsEmpty());
  EXPECT_EQ(rep.Mode, "lossless");
  EXPECT_THAT(bar.starts, ElementsAre(0));
  EXPECT_EQ(heard, 0);
  EXPECT_EQ(fake.threadsStarted, 0);
}

TEST(RunTest, BarDrawsOnTheProgressOutputOrNowhere) {
  std::ostringstream progress;
  std::ostream* seen = nullptr;
  Options opt;
  // This maker returns nullptr, and Run falls back to its own bar that does nothing. Without
  // Progress, the stream handed in discards everything, so "drawn" goes nowhere. seen then points
  // at a stream that is gone after Run, and the test only compares it with null.
  opt.Bar = [&](std::ostream& out) -> std::unique_ptr<ProgressBar> {
    seen = &out;
    out << "drawn";
    return nullptr;  // no bar at all is fine too
  };
  bulk::Run({}, Scan{}, withFormat("png"), opt);
  EXPECT_NE(seen, nullptr);
  // With Progress set, the maker gets that very stream, so "drawn" lands in progress.
  opt.Progress = &progress;
  bulk::Run({}, Scan{}, withFormat("png"), opt);
  EXPECT_EQ(seen, &progress);
  EXPECT_EQ(progress.str(), "drawn");
}

TEST(BudgetTest, DefaultBudgetIsAQuarterOfMemoryAtLeastOneGiB) {
  // A quarter of 0 is raised to 1 GiB. A quarter of 2 GiB is 512 MiB, also raised to 1 GiB. A
  // quarter of 16 GiB gives 4 GiB.
  EXPECT_EQ(detail::BudgetFor(0), 1073741824);
  EXPECT_EQ(detail::BudgetFor(int64_t{2} << 30), 1073741824);
  EXPECT_EQ(detail::BudgetFor(int64_t{16} << 30), 4294967296);
  // DefaultMaxMemory applies the same rule to this machine's physical memory.
  EXPECT_EQ(DefaultMaxMemory(), detail::BudgetFor(sysmem::PhysicalMemory()));
}

}  // namespace
}  // namespace bulk
