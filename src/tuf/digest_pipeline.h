// Several digests of one stream, each on a thread of its own, so that a
// download is held up by the slowest digest alone and not by their sum,
// and the thread that receives goes on receiving while they work.
//
// The data is copied into blocks that every digest's thread reads; at most
// a few blocks wait for the slowest, so memory stays bounded and the caller
// blocks in update() while the digests lag behind. A thread that cannot be
// made leaves its digest on the caller's thread. One caller at a time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tuf/crypto.h"

namespace vandrel::tuf {

class DigestPipeline {
 public:
  // Algorithm names with their hashers.
  using Hashers = std::vector<std::pair<std::string, std::unique_ptr<Hasher>>>;

  explicit DigestPipeline(Hashers hashers);
  ~DigestPipeline();  // stops and joins the threads
  DigestPipeline(const DigestPipeline&) = delete;
  DigestPipeline& operator=(const DigestPipeline&) = delete;

  void update(std::string_view data);
  // The hex digest of each algorithm, in the order given; the pipeline is
  // spent afterwards. Throws what a hasher threw.
  std::vector<std::pair<std::string, std::string>> finish();

 private:
  using Block = std::shared_ptr<const std::string>;
  struct Lane {
    std::string algorithm;
    std::unique_ptr<Hasher> hasher;
    std::deque<Block> queue;
    std::thread thread;          // none: the digest runs on the caller's thread
    std::exception_ptr failure;  // of the hasher on its thread; thrown by finish()
  };

  void publish();  // hands the filling block to every lane
  void close();    // no more blocks; the lanes' threads end
  void digest(Lane& lane);

  std::mutex mutex_;
  std::condition_variable work_, room_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::string filling_;
  bool closed_ = false;
};

}  // namespace vandrel::tuf
