// The other process of the cache lock tests:
//   cache_lock_test_child try <file>    ends with 0 if it got the lock, else 1
//   cache_lock_test_child hold <file>   prints "y" if it got the lock (else
//                                       "n") and keeps it for a minute
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "base/utf8_path.h"
#include "test_support.h"
#include "updater/cache_lock.h"

int main(int argc, char** argv) {
  vandrel::test::binary_standard_streams();
  const auto args = vandrel::test::utf8_arguments(argc, argv);
  if (args.size() != 3) return 2;
  auto lock = vandrel::updater::CacheLock::try_acquire(vandrel::path_from_utf8(args[2]));
  if (args[1] == "try") return lock ? 0 : 1;
  std::cout << (lock ? "y" : "n") << std::flush;
  if (lock) std::this_thread::sleep_for(std::chrono::minutes(1));
  return 0;
}
