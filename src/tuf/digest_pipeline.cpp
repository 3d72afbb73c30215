/*
 * Cuts a byte stream into shared 1 MiB blocks and queues each one to every lane that has a thread,
 * while lanes without one work in the caller's thread. update() fills a block and publish() hands
 * it on, waiting while a queue is full. finish() flushes the partial block, lets the queues drain
 * and joins the threads before it reads the digests. One mutex guards the queues, failures and
 * closing flags.
 */
#include "tuf/digest_pipeline.h"

#include <algorithm>
#include <system_error>

namespace vandrel::tuf {
namespace {

// Large enough that handing a block on costs nothing beside hashing it,
// small enough that the blocks in flight stay a few megabytes.
constexpr std::size_t kBlockBytes = 1 << 20;
// Counted per queue. Lanes share the blocks, so a slow one holds back about 8 MiB, besides the
// block it is working on.
constexpr std::size_t kBlocksInFlight = 8;

}  // namespace

DigestPipeline::DigestPipeline(Hashers hashers, Sink sink) {
  for (auto& [algorithm, hasher] : hashers) {
    auto lane = std::make_unique<Lane>();
    lane->algorithm = std::move(algorithm);
    lane->hasher = std::move(hasher);
    lanes_.push_back(std::move(lane));
  }
  if (sink) {
    auto lane = std::make_unique<Lane>();
    lane->sink = std::move(sink);
    lanes_.push_back(std::move(lane));
  }
  for (auto& lane : lanes_) {
    try {
      // The thread keeps a raw Lane pointer, which stays valid because the lane is heap-allocated
      // and close() joins before lanes_ goes.
      lane->thread = std::thread([this, l = lane.get()] { run(*l); });
    } catch (const std::system_error&) {
      // No thread to be had: this lane is worked on update()'s thread.
    }
  }
  filling_.reserve(kBlockBytes);
}

DigestPipeline::~DigestPipeline() { close(true); }

void DigestPipeline::close(bool drop) {
  {
    std::lock_guard lock(mutex_);
    dropped_ = dropped_ || drop;
    // After finish() the threads are already joined, so the destructor's call stops here.
    if (closed_) return;
    closed_ = true;
  }
  work_.notify_all();
  for (auto& lane : lanes_)
    if (lane->thread.joinable()) lane->thread.join();
}

void DigestPipeline::run(Lane& lane) {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] { return closed_ || !lane.queue.empty(); });
    if (lane.queue.empty()) return;  // closed, and all done
    Block block = std::move(lane.queue.front());
    lane.queue.pop_front();
    // A failed or dropped lane goes on emptying its queue without working on it.
    const bool skip = lane.failure || dropped_;
    // Consuming without the lock is what lets the lanes run in parallel.
    lock.unlock();
    std::exception_ptr failure;
    if (!skip) {
      try {
        lane.consume(*block);
      } catch (...) {
        failure = std::current_exception();
      }
    }
    block.reset();
    lock.lock();
    if (failure) lane.failure = failure;
    room_.notify_one();
  }
}

void DigestPipeline::update(std::string_view data) {
  while (!data.empty()) {
    // With 1,048,000 bytes filled, a 1,000-byte chunk gives 576 to this block and 424 to the next.
    const std::size_t n = std::min(data.size(), kBlockBytes - filling_.size());
    filling_.append(data.substr(0, n));
    data.remove_prefix(n);
    if (filling_.size() == kBlockBytes) publish();
  }
}

void DigestPipeline::publish() {
  if (filling_.empty()) return;
  auto block = std::make_shared<const std::string>(std::move(filling_));
  filling_ = std::string();
  filling_.reserve(kBlockBytes);
  {
    std::unique_lock lock(mutex_);
    const auto failed = [&]() -> std::exception_ptr {
      for (const auto& lane : lanes_)
        if (lane->failure) return lane->failure;
      return nullptr;
    };
    // A failure also ends the wait, so the caller gets the exception.
    room_.wait(lock, [&] {
      return failed() || std::all_of(lanes_.begin(), lanes_.end(), [](const auto& lane) {
               return !lane->thread.joinable() || lane->queue.size() < kBlocksInFlight;
             });
    });
    if (auto failure = failed()) std::rethrow_exception(failure);
    for (auto& lane : lanes_)
      if (lane->thread.joinable()) lane->queue.push_back(block);
  }
  work_.notify_all();
  for (auto& lane : lanes_)
    if (!lane->thread.joinable()) lane->consume(*block);
}

std::vector<std::pair<std::string, std::string>> DigestPipeline::finish() {
  publish();
  close(false);
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& lane : lanes_) {
    // Catches failures in blocks that were still queued at the last publish().
    if (lane->failure) std::rethrow_exception(lane->failure);
    if (lane->hasher) out.emplace_back(lane->algorithm, lane->hasher->hex_digest());
  }
  return out;
}

}  // namespace vandrel::tuf
