// The update cache lock excludes other threads and other processes, and is
// free again once its holder lets go (or ends).
#include "updater/cache_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/utf8_path.h"
#include "process/process.h"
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

// Whether another process gets the lock on `file` now.
bool other_process_gets(const fs::path& file) {
  process::Options o;
  o.argv = {CACHE_LOCK_TEST_CHILD, "try", utf8_text(file)};
  int status = process::start(o).wait();
  EXPECT_TRUE(status == 0 || status == 1) << status;
  return status == 0;
}

TEST(CacheLock, ExcludesOtherProcesses) {
  test::TempDir dir;
  const fs::path file = dir / "update.lock";

  // This process holds it: another cannot take it; once released, it can.
  {
    auto held = CacheLock::try_acquire(file);
    ASSERT_TRUE(held);
    EXPECT_FALSE(other_process_gets(file));
  }
  EXPECT_TRUE(other_process_gets(file));

  // Another process holds it: this one cannot take it until that one ends.
  process::Options o;
  o.argv = {CACHE_LOCK_TEST_CHILD, "hold", utf8_text(file)};
  o.out = process::Stdio::Pipe;
  process::Child holder = process::start(o);
  char c = 0;
  ASSERT_EQ(holder.read_out(&c, 1), 1u);
  ASSERT_EQ(c, 'y');
  EXPECT_FALSE(CacheLock::try_acquire(file));
  holder.kill();
  holder.wait();
  EXPECT_TRUE(CacheLock::try_acquire(file));
}

}  // namespace
}  // namespace vandrel::updater
