// An outbox: letters that could not be delivered yet wait in a folder, one
// file each, and a courier tries them again, oldest first, with a pause
// that grows while its retries keep failing. Every letter is written to
// the folder before its first attempt and removed only once the delivery
// succeeded or failed for good, so that neither a failed attempt nor an
// end of the program loses it; after a restart the folder's letters are
// tried again at once.
//
// Order: letters are delivered in the order they were posted, across
// restarts. A new letter goes through the outbox like the held ones, but it
// never waits for their pause: posting it starts a round at once, and its
// poster waits at most for the one attempt that is then going on, besides
// the deliveries of the letters before it. A round that fails counts as
// that one attempt for every letter waiting behind it; a new letter's round
// neither lengthens the pause nor puts the next retry off.
//
// Bound: at most `max_letters` letters and `max_bytes` of files. When a new
// letter would pass it, ordinary letters go first, oldest first; kept
// letters go only when no ordinary one is left.
//
// Files: "<number>.json", owner-only from their creation, written under a
// temporary name and renamed into place, so that a file is either whole or
// not there.
//
// Threads: every call may come from any thread. The deliver function runs on
// the thread of a poster or on the courier's, one delivery at a time. Hooks
// are called without the outbox's lock, and must not post.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "scheduler/clock.h"

namespace vandrel::outbox {

using scheduler::Duration;
using Content = nlohmann::ordered_json;

// Which letters the bound gives up first.
enum class Priority { ordinary, kept };

struct Letter {
  std::uint64_t number = 0;  // the order of posting, across restarts
  Priority priority = Priority::ordinary;
  Content content;  // the poster's, stored as it is
};

// How one delivery attempt went.
enum class Verdict {
  delivered,  // accepted: the letter is removed
  deferred,   // not now (no connection, a temporary refusal): kept and retried
  failed,     // never (a permanent refusal): removed, not retried
};
struct Attempt {
  Verdict verdict = Verdict::delivered;
  std::string reason;  // what went wrong, for the records
};

struct Policy {
  Duration first_pause = std::chrono::minutes(1);
  Duration longest_pause = std::chrono::minutes(30);
  std::size_t max_letters = 1000;
  std::uint64_t max_bytes = 50ull * 1024 * 1024;
};

// The pause after `failed_rounds` failed rounds in a row (at least 1): the
// first pause, doubled for each further one, up to the longest.
Duration pause_after(const Policy& policy, unsigned failed_rounds);

struct Hooks {
  // A letter could not be delivered: its first attempt (or the round it
  // waited for) failed, `attempt` deferred; or it failed for good, at any
  // attempt. Once per letter for each.
  std::function<void(const Letter&, const Attempt&)> on_failed;
  // A letter whose failure was reported (or that was held before a
  // restart) has been delivered after all.
  std::function<void(const Letter&)> on_late_delivery;
  // A letter given up to keep the bound.
  std::function<void(const Letter&)> on_dropped;
  // A retry of the courier's failed; the next one comes after `pause`.
  std::function<void(const Attempt&, Duration pause)> on_retry_failed;
  // The folder or a letter's file could not be read, written or removed;
  // letters that cannot be stored are still delivered while the program
  // runs.
  std::function<void(const std::string& problem)> on_storage_problem;
};

class Outbox {
 public:
  // Delivers one letter; an exception counts as a failed attempt.
  using Deliver = std::function<Attempt(const Letter&)>;

  Outbox(std::filesystem::path folder, Deliver deliver, std::shared_ptr<scheduler::Clock> clock,
         Policy policy = {}, Hooks hooks = {});
  // Stops the courier. Letters stay in the folder.
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Creates the folder, owner-only, and takes up the letters in it: they
  // are due for a retry at once, and new letters are numbered after them.
  // Leftovers of interrupted writes are removed; a file that cannot be read
  // is reported and left alone. Call before posting.
  void open();

  // Stores a new letter and delivers it, after the letters held before it.
  // Returns once it was delivered, failed for good, was dropped by the
  // bound, or is held after the attempt of its round failed.
  void post(Priority priority, Content content);

  // Stores a new letter and returns at once: the courier delivers it, after
  // the letters held before it, as a post would. For callers that must not
  // wait for the other end. A failure is reported by the courier.
  void hand_over(Priority priority, Content content);

  // Starts the courier thread, which retries the held letters when their
  // pause is over. Once only.
  void start();

  // The letters held, oldest first.
  std::vector<Letter> held() const;
  // When the courier tries again; none while nothing is held.
  std::optional<Duration> next_retry() const;

 private:
  struct Entry {
    Letter letter;
    std::uint64_t bytes = 0;
    bool stored = false;       // its file is in the folder
    bool told = false;         // a failure of it was reported, or it was read at open
    bool handed_over = false;  // the courier delivers it, not its poster
  };
  using Lock = std::unique_lock<std::mutex>;

  std::filesystem::path file_of(std::uint64_t number) const;
  // With mutex_ held:
  std::vector<Entry>::iterator find(std::uint64_t number);
  // Numbers, stores and adds a letter; the letters dropped for the bound.
  std::uint64_t add(Priority priority, Content content, bool handed_over,
                    std::vector<std::string>& problems, std::vector<Letter>& dropped);
  // A retry is due, or a handed-over letter waits for its first attempt.
  bool round_due() const;
  std::optional<std::string> store(const Entry& entry, const std::string& text);
  std::optional<std::string> remove(std::vector<Entry>::iterator it);
  std::vector<Letter> make_room(std::vector<std::string>& problems);
  // With round_mutex_ and mutex_ held: attempts the oldest letter, in a
  // retry of the courier's or in a new letter's round. False when the round
  // is over because the attempt was deferred.
  bool attempt_oldest(Lock& lock, bool retry);
  void courier();
  void courier_round();
  void report_problems(const std::vector<std::string>& problems) const;

  const std::filesystem::path folder_;
  const Deliver deliver_;
  const std::shared_ptr<scheduler::Clock> clock_;
  const Policy policy_;
  const Hooks hooks_;

  std::mutex round_mutex_;  // one round at a time; taken before mutex_
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;  // by number
  std::uint64_t bytes_ = 0;
  std::uint64_t next_number_ = 1;
  std::optional<std::uint64_t> in_flight_;
  std::optional<Duration> retry_at_;
  unsigned failed_rounds_ = 0;
  bool stopping_ = false;
  std::thread courier_;
};

}  // namespace vandrel::outbox
