/*
 * Tests FifoWriter at a temporary path: a reader opens the pipe and reads end of file at once,
 * with Opened() and the callback both showing the writer held its end; with no reader, the writer
 * is destroyed without running the callback.
 */
#include "base/fifo_testing.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

#include <gtest/gtest.h>

#include "base/temp_dir_testing.h"

namespace base::testing {
namespace {

TEST(FifoWriterTest, AReaderGetsTheEndOnceTheWriterHeldIt) {
  TempDir dir;
  std::atomic<bool> held{false};
  FifoWriter fifo(dir.Path("pipe"), [&] { held = true; });
  EXPECT_EQ(fifo.Path(), dir.Path("pipe"));
  const int fd = ::open(fifo.Path().c_str(), O_RDONLY | O_CLOEXEC);  // waits for the writer
  ASSERT_GE(fd, 0);
  char c = 0;
  EXPECT_EQ(::read(fd, &c, 1), 0);
  ::close(fd);
  EXPECT_TRUE(fifo.Opened());
  EXPECT_TRUE(held);
}

TEST(FifoWriterTest, NoReaderIsNeeded) {
  TempDir dir;
  std::atomic<bool> held{false};
  {
    FifoWriter fifo(dir.Path("pipe"), [&] { held = true; });
    EXPECT_FALSE(fifo.Opened());
  }
  EXPECT_FALSE(held);
}

}  // namespace
}  // namespace base::testing
