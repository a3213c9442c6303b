/*
 * Checks that UniqueFd closes its descriptor on destruction and hands it over on move and Release,
 * and that Reset and Close give the right results. It uses fcntl to see whether a descriptor
 * number is still open. It also runs ReadToEnd on a file larger than one read and on a pipe, and
 * checks the message of a failed read.
 */
#include "base/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Both ends of a fresh pipe.
std::pair<int, int> pipeEnds() {
  int fds[2] = {-1, -1};
  // EXPECT rather than ASSERT, because ASSERT returns and cannot be used in a function that
  // returns a value.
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
  // Move-assignment closes c's old descriptor w before taking r.
  c = std::move(b);  // closes what c held
  EXPECT_FALSE(isOpen(w));
  EXPECT_EQ(c.Get(), r);
  EXPECT_TRUE(isOpen(r));
}

TEST(UniqueFdTest, ReleaseKeepsItOpenAndResetCloses) {
  auto [r, w] = pipeEnds();
  // The temporary UniqueFd is destroyed right after Release, so r stays open only because it was
  // handed over.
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

TEST(ReadToEndTest, AppendsEverythingUpToTheEnd) {
  const std::string sent(200000, 'z');  // more than one read's buffer
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::tmpfile(), &std::fclose);
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(std::fwrite(sent.data(), 1, sent.size(), file.get()), sent.size());
  ASSERT_EQ(std::fflush(file.get()), 0);
  // Rewinds because ReadToEnd reads from the current offset, which is at the end after writing.
  ASSERT_EQ(::lseek(::fileno(file.get()), 0, SEEK_SET), 0);
  // Prefilled to show ReadToEnd appends rather than replacing.
  std::string got = "head:";
  auto st = ReadToEnd(::fileno(file.get()), "tmp", &got);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(got, "head:" + sent);

  auto [r, w] = pipeEnds();
  UniqueFd in(r);
  // The write end is closed right after writing, so the read sees end of file instead of blocking.
  ASSERT_EQ(::write(w, "abc", 3), 3);
  ::close(w);
  std::vector<uint8_t> bytes = {1};
  ASSERT_TRUE(ReadToEnd(in.Get(), "pipe", &bytes));
  EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 'a', 'b', 'c'}));
}

TEST(ReadToEndTest, AFailedReadNamesThePath) {
  auto [r, w] = pipeEnds();
  UniqueFd in(r);
  UniqueFd out(w);
  std::string got;
  auto st = ReadToEnd(out.Get(), "/some/file", &got);  // the write end cannot be read
  ASSERT_FALSE(st);
  // The message names the operation and path before the reason.
  EXPECT_EQ(st.error().Message(), "read /some/file: bad file descriptor");
}

}  // namespace
}  // namespace base
