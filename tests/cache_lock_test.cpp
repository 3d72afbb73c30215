// The update cache lock excludes other threads and other processes, and is
// free again once its holder lets go (or ends).
#include "updater/cache_lock.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "test_support.h"

namespace vandrel::updater {
namespace {

namespace fs = std::filesystem;

TEST(CacheLock, OneHolderAmongThreads) {
  test::TempDir dir;
  const fs::path file = dir / "update.lock";
  constexpr int kThreads = 8;
  auto held = CacheLock::try_acquire(file);
  ASSERT_TRUE(held);
  std::atomic<int> got{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      if (CacheLock::try_acquire(file)) ++got;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(got, 0);

  // Another path to the same file is the same lock.
  EXPECT_FALSE(CacheLock::try_acquire(dir / "." / "update.lock"));

  held.reset();
  auto again = CacheLock::try_acquire(file);
  EXPECT_TRUE(again);
  // Moving keeps the lock held by exactly one object.
  CacheLock moved = std::move(*again);
  again.reset();
  EXPECT_FALSE(CacheLock::try_acquire(file));
}

TEST(CacheLock, MissingDirectoryIsAnError) {
  test::TempDir dir;
  EXPECT_THROW(CacheLock::try_acquire(dir / "no" / "update.lock"), UpdateError);
}

// Waits for one byte on `fd`, at most ten seconds; '\0' when none came.
char read_byte(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 10000) != 1) return '\0';
  char c;
  return ::read(fd, &c, 1) == 1 ? c : '\0';
}

int wait_child(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CacheLock, ExcludesOtherProcesses) {
  test::TempDir dir;
  const fs::path file = dir / "update.lock";

  // This process holds it: a child cannot take it; once released, it can.
  // (A forked child also inherits the in-process table; the system lock
  // alone is what the last part, with the child as holder, shows.)
  {
    auto held = CacheLock::try_acquire(file);
    ASSERT_TRUE(held);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(CacheLock::try_acquire(file) ? 0 : 1);
    EXPECT_EQ(wait_child(pid), 1);
  }
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(CacheLock::try_acquire(file) ? 0 : 1);
  EXPECT_EQ(wait_child(pid), 0);

  // A child holds it: this process cannot take it until the child lets go.
  int to_parent[2], to_child[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_child), 0);
  pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto lock = CacheLock::try_acquire(file);
    char c = lock ? 'y' : 'n';
    if (::write(to_parent[1], &c, 1) != 1) ::_exit(2);
    ::_exit(read_byte(to_child[0]) == 'x' && lock ? 0 : 1);
  }
  ASSERT_EQ(read_byte(to_parent[0]), 'y');
  EXPECT_FALSE(CacheLock::try_acquire(file));
  char c = 'x';
  ASSERT_EQ(::write(to_child[1], &c, 1), 1);
  EXPECT_EQ(wait_child(pid), 0);
  EXPECT_TRUE(CacheLock::try_acquire(file));
  for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) ::close(fd);
}

}  // namespace
}  // namespace vandrel::updater
