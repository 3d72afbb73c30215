// Several digests of one stream, each on a thread of its own, so that a
// download is held up by the slowest digest alone and not by their sum,
// and the thread that receives goes on receiving while they work. The
// stream may also be handed, on one more thread, to a sink of its own (the
// file a download goes to), so that writing it does not hold up receiving
// either.
//
// The data is copied into blocks that every lane's thread reads; at most a
// few blocks wait for the slowest, so memory stays bounded and the caller
// blocks in update() while the lanes lag behind. A lane that fails stops
// the stream: the caller's next update() or finish() throws its exception.
// A thread that cannot be made leaves its lane on the caller's thread. One
// caller at a time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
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
  using Sink = std::function<void(std::string_view data)>;

  // `sink`, when given, gets the whole stream in order, on its own thread;
  // it is done with it when finish() returns. A pipeline destroyed without
  // finish() (a download broken off) drops what its lanes have not done.
  explicit DigestPipeline(Hashers hashers, Sink sink = {});
  ~DigestPipeline();  // stops and joins the threads
  DigestPipeline(const DigestPipeline&) = delete;
  DigestPipeline& operator=(const DigestPipeline&) = delete;

  // Throws what a lane threw.
  void update(std::string_view data);
  // The hex digest of each algorithm, in the order given; the pipeline is
  // spent afterwards. Throws what a lane threw.
  std::vector<std::pair<std::string, std::string>> finish();

 private:
  using Block = std::shared_ptr<const std::string>;
  struct Lane {
    std::string algorithm;  // empty for the sink
    std::unique_ptr<Hasher> hasher;
    Sink sink;
    std::deque<Block> queue;
    std::thread thread;          // none: the lane runs on the caller's thread
    std::exception_ptr failure;  // of the lane on its thread; under mutex_
    void consume(std::string_view data) { hasher ? hasher->update(data) : sink(data); }
  };

  void publish();         // hands the filling block to every lane
  void close(bool drop);  // no more blocks; the lanes' threads end
  void run(Lane& lane);

  std::mutex mutex_;
  std::condition_variable work_, room_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::string filling_;
  bool closed_ = false, dropped_ = false;
};

}  // namespace vandrel::tuf
