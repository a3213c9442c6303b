#include "base/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <gtest/gtest.h>

namespace base {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Both ends of a fresh pipe.
std::pair<int, int> pipeEnds() {
  int fds[2] = {-1, -1};
  EXPECT_EQ(::pipe(fds), 0);
  return {fds[0], fds[1]};
}

TEST(UniqueFdTest, ClosesWhenDestroyed) {
  auto [r, w] = pipeEnds();
  {
    UniqueFd a(r);
    UniqueFd b(w);
    EXPECT_EQ(a.Get(), r);
  }
  EXPECT_FALSE(isOpen(r));
  EXPECT_FALSE(isOpen(w));
  EXPECT_EQ(UniqueFd().Get(), -1);
}

TEST(UniqueFdTest, MovesHandTheDescriptorOn) {
  auto [r, w] = pipeEnds();
  UniqueFd a(r);
  UniqueFd b(std::move(a));
  EXPECT_EQ(a.Get(), -1);  // a moved-from owner holds none
  EXPECT_EQ(b.Get(), r);
  UniqueFd c(w);
  c = std::move(b);  // closes what c held
  EXPECT_FALSE(isOpen(w));
  EXPECT_EQ(c.Get(), r);
  EXPECT_TRUE(isOpen(r));
}

TEST(UniqueFdTest, ReleaseKeepsItOpenAndResetCloses) {
  auto [r, w] = pipeEnds();
  int released = UniqueFd(r).Release();
  EXPECT_TRUE(isOpen(released));
  ::close(released);
  UniqueFd b(w);
  b.Reset();
  EXPECT_EQ(b.Get(), -1);
  EXPECT_FALSE(isOpen(w));
  b.Reset();  // owning none, nothing happens
}

TEST(UniqueFdTest, CloseSaysWhetherTheCloseFailed) {
  auto [r, w] = pipeEnds();
  ::close(w);
  UniqueFd a(r);
  EXPECT_EQ(a.Close(), 0);
  EXPECT_EQ(a.Get(), -1);
  EXPECT_FALSE(isOpen(r));
  EXPECT_EQ(a.Close(), EBADF);  // owning none
}

}  // namespace
}  // namespace base
