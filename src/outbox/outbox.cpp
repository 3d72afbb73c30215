// The outbox's letters in memory and in their folder, the rounds that
// deliver them, and the courier that starts a round when a pause is over.
#include "outbox/outbox.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/owner_only_file.h"
#include "base/utf8_path.h"

namespace vandrel::outbox {
namespace {

namespace fs = std::filesystem;

// Twenty digits hold the largest 64-bit number, so the padding count in file_name() never goes
// below zero. The fixed width also lets number_of() reject a name by its length alone.
constexpr std::size_t kNumberDigits = 20;
constexpr const char* kSuffix = ".json";
constexpr const char* kPartial = ".partial";
// A round while nothing is held waits for a post, not for the clock; the
// courier looks again now and then all the same.
constexpr auto kIdleLook = std::chrono::hours(1);

// Zero-padded, so that sorting by name gives the same order as sorting by number: 42 becomes
// "00000000000000000042.json".
std::string file_name(std::uint64_t number) {
  const std::string digits = std::to_string(number);
  return std::string(kNumberDigits - digits.size(), '0') + digits + kSuffix;
}

// The number of a letter's file name, none for any other name.
std::optional<std::uint64_t> number_of(const std::string& name) {
  if (name.size() != kNumberDigits + std::char_traits<char>::length(kSuffix) ||
      !name.ends_with(kSuffix))
    return std::nullopt;
  std::uint64_t number = 0;
  for (std::size_t i = 0; i < kNumberDigits; ++i) {
    if (name[i] < '0' || name[i] > '9') return std::nullopt;
    // Checked before the multiplication: at the limit, 1844674407370955160, ten times the value
    // plus 9 still fits. The largest number accepted ends in 609 rather than 615, so the `number +
    // 1` in open() cannot wrap to zero either.
    if (number > (UINT64_MAX - 9) / 10) return std::nullopt;
    number = number * 10 + static_cast<std::uint64_t>(name[i] - '0');
  }
  return number;
}

std::string serialize(const Letter& letter) {
  const Content file{{"number", letter.number},
                     {"priority", letter.priority == Priority::kept ? "kept" : "ordinary"},
                     {"content", letter.content}};
  // On one line without indentation. Bytes that are not valid UTF-8 are replaced instead of making
  // dump() throw, so a letter with odd text can still be stored.
  return file.dump(-1, ' ', false, Content::error_handler_t::replace) + "\n";
}

// The number comes from the file name; the "number" field inside the file is not read back.
// Malformed JSON, a missing field or an unknown priority throws, which open() turns into a
// reported problem for that one file.
Letter parse(std::uint64_t number, const std::string& text) {
  const Content file = Content::parse(text);
  Letter letter;
  letter.number = number;
  const std::string priority = file.at("priority").get<std::string>();
  if (priority != "kept" && priority != "ordinary")
    throw std::runtime_error("unknown priority \"" + priority + "\"");
  letter.priority = priority == "kept" ? Priority::kept : Priority::ordinary;
  letter.content = file.at("content");
  return letter;
}

std::string problem(const std::string& what, const fs::path& path, const std::error_code& ec) {
  return what + " " + utf8_text(path) + ": " + ec.message();
}

}  // namespace

// With the default policy the pauses run 1, 2, 4, 8, 16 and then 30 minutes, as 32 is cut to the
// longest. The loop stops once the longest pause is reached, so a high count does not go on
// doubling.
Duration pause_after(const Policy& policy, unsigned failed_rounds) {
  Duration pause = policy.first_pause;
  for (unsigned i = 1; i < failed_rounds && pause < policy.longest_pause; ++i) pause *= 2;
  return std::min(pause, policy.longest_pause);
}

Outbox::Outbox(std::filesystem::path folder, Deliver deliver,
               std::shared_ptr<scheduler::Clock> clock, Policy policy, Hooks hooks)
    : folder_(std::move(folder)),
      deliver_(std::move(deliver)),
      clock_(std::move(clock)),
      policy_(policy),
      hooks_(std::move(hooks)) {}

Outbox::~Outbox() {
  {
    std::lock_guard lock(mutex_);
    // Set before the wake, so that the courier finds it when it looks again. A delivery already
    // going on is not cut short: the join waits until it has returned.
    stopping_ = true;
  }
  clock_->wake();
  if (courier_.joinable()) courier_.join();
}

std::filesystem::path Outbox::file_of(std::uint64_t number) const {
  return folder_ / file_name(number);
}

void Outbox::open() {
  // Problems and dropped letters are collected under the lock and reported after it is released,
  // because hooks must run without it.
  std::vector<std::string> problems;
  std::vector<Letter> dropped;
  {
    std::lock_guard lock(mutex_);
    std::error_code ec;
    fs::create_directories(folder_, ec);
    if (ec) {
      problems.push_back(problem("cannot create the outbox folder", folder_, ec));
    } else {
      // A mail names its repository: the folder is its owner's alone.
      fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::replace, ec);
      if (ec) problems.push_back(problem("cannot restrict the outbox folder", folder_, ec));
      std::vector<std::pair<std::uint64_t, fs::path>> found;
      for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path path = it->path();
        const std::string name = utf8_text(path.filename());
        // The same name pattern that store() gives its temporary files. Such a file never reached
        // its final name, so it does not count as a letter.
        if (name.starts_with(".") && name.ends_with(kPartial)) {
          std::error_code removed;
          fs::remove(path, removed);
          continue;
        }
        if (auto number = number_of(name)) found.emplace_back(*number, path);
      }
      if (ec) problems.push_back(problem("cannot read the outbox folder", folder_, ec));
      // Directory order is unspecified. Sorting the pairs by number puts entries_ in posting
      // order, which the rounds and make_room() rely on to find the oldest letter.
      std::sort(found.begin(), found.end());
      for (const auto& [number, path] : found) {
        // Numbered after every letter file, read or not, so that none is
        // written over.
        next_number_ = std::max(next_number_, number + 1);
        // One try for each file, so that a bad letter is reported and the rest are still taken up.
        try {
          std::error_code size_ec;
          const auto size = fs::file_size(path, size_ec);
          if (size_ec) throw std::runtime_error(size_ec.message());
          if (size > policy_.max_bytes) throw std::runtime_error("larger than the outbox's bound");
          std::ifstream in(path, std::ios::binary);
          std::ostringstream text;
          text << in.rdbuf();
          if (!in) throw std::runtime_error("cannot read it");
          Entry entry;
          entry.letter = parse(number, text.str());
          entry.bytes = size;
          entry.stored = true;
          // Counts as reported already: a deferred attempt does not call on_failed for it, and a
          // delivery calls on_late_delivery.
          entry.told = true;
          bytes_ += entry.bytes;
          entries_.push_back(std::move(entry));
        } catch (const std::exception& e) {
          problems.push_back("cannot take up the outbox letter " + utf8_text(path) + ": " +
                             e.what());
        }
      }
    }
    // The folder may hold more than the present policy allows, so the bound is applied here as
    // well, and the files of dropped letters are deleted.
    dropped = make_room(problems);
    if (!entries_.empty()) retry_at_ = clock_->now();
  }
  report_problems(problems);
  for (const auto& letter : dropped)
    if (hooks_.on_dropped) hooks_.on_dropped(letter);
  clock_->wake();
}

std::uint64_t Outbox::add(Priority priority, Content content, bool handed_over,
                          std::vector<std::string>& problems, std::vector<Letter>& dropped) {
  // Numbered and stored under the lock, so that the order of the numbers is
  // the order of the entries.
  Entry entry;
  entry.letter = Letter{next_number_++, priority, std::move(content)};
  entry.handed_over = handed_over;
  const std::uint64_t number = entry.letter.number;
  const std::string text = serialize(entry.letter);
  entry.bytes = text.size();
  // A letter that cannot be stored stays in memory with `stored` false, so it is still delivered,
  // and remove() does not look for a file of it.
  if (auto trouble = store(entry, text)) {
    problems.push_back(*trouble);
  } else {
    entry.stored = true;
  }
  bytes_ += entry.bytes;
  entries_.push_back(std::move(entry));
  // Runs after the new letter is in the list, so the new letter itself can be the one dropped, for
  // instance an ordinary one when the others are all kept.
  dropped = make_room(problems);
  return number;
}

void Outbox::post(Priority priority, Content content) {
  std::vector<std::string> problems;
  std::vector<Letter> dropped;
  std::uint64_t number;
  {
    std::lock_guard lock(mutex_);
    number = add(priority, std::move(content), false, problems, dropped);
  }
  report_problems(problems);
  for (const auto& letter : dropped)
    if (hooks_.on_dropped) hooks_.on_dropped(letter);

  // Waits for a round already going on. If that round's attempt is deferred, it marks this letter
  // told as well, and the loop returns without an attempt of its own. Otherwise, with 7 and 8 held
  // and 9 just posted, the loop attempts 7, 8 and 9 in turn and stops at the first one deferred.
  Lock round(round_mutex_);
  Lock lock(mutex_);
  for (;;) {
    auto it = find(number);
    // Delivered, failed, dropped, or held after the round it waited for.
    if (it == entries_.end() || it->told) return;
    if (!attempt_oldest(lock, false)) return;
  }
}

void Outbox::hand_over(Priority priority, Content content) {
  std::vector<std::string> problems;
  std::vector<Letter> dropped;
  {
    std::lock_guard lock(mutex_);
    add(priority, std::move(content), true, problems, dropped);
  }
  // The courier may be asleep until a later retry; waking it makes it check round_due() again,
  // which is true for a handed-over letter not yet told.
  clock_->wake();
  report_problems(problems);
  for (const auto& letter : dropped)
    if (hooks_.on_dropped) hooks_.on_dropped(letter);
}

void Outbox::start() {
  // Assigning over a thread that is still joinable ends the program, hence one call only. The
  // thread uses this object until the destructor joins it.
  courier_ = std::thread([this] { courier(); });
}

std::vector<Letter> Outbox::held() const {
  std::lock_guard lock(mutex_);
  std::vector<Letter> letters;
  for (const auto& entry : entries_) letters.push_back(entry.letter);
  return letters;
}

std::optional<Duration> Outbox::next_retry() const {
  std::lock_guard lock(mutex_);
  // A point in the clock's time, not the time left. It is also empty while letters wait for a
  // first attempt and none has been deferred yet.
  return retry_at_;
}

std::vector<Outbox::Entry>::iterator Outbox::find(std::uint64_t number) {
  return std::find_if(entries_.begin(), entries_.end(),
                      [number](const Entry& e) { return e.letter.number == number; });
}

std::optional<std::string> Outbox::store(const Entry& entry, const std::string& text) {
  const fs::path path = file_of(entry.letter.number);
  const fs::path partial = folder_ / ("." + file_name(entry.letter.number) + kPartial);
  try {
    // False means that the temporary name is taken; other trouble arrives as an exception.
    if (!write_new_owner_only_file(partial, text, "outbox letter", FlushToDisk::yes)) {
      // A leftover of a write that was cut off.
      std::error_code ec;
      fs::remove(partial, ec);
      if (!write_new_owner_only_file(partial, text, "outbox letter", FlushToDisk::yes))
        return "cannot create outbox letter " + utf8_text(partial) + ": something is in the way";
    }
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  std::error_code ec;
  fs::rename(partial, path, ec);
  if (ec) {
    std::error_code removed;
    fs::remove(partial, removed);
    return problem("cannot move outbox letter into place", path, ec);
  }
  return std::nullopt;
}

// Erasing invalidates iterators into entries_, so callers look letters up afresh afterwards. The
// entry goes even if its file cannot be deleted; the trouble is returned for reporting once the
// lock is released.
std::optional<std::string> Outbox::remove(std::vector<Entry>::iterator it) {
  std::optional<std::string> trouble;
  if (it->stored) {
    const fs::path path = file_of(it->letter.number);
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) trouble = problem("cannot remove outbox letter", path, ec);
  }
  bytes_ -= it->bytes;
  entries_.erase(it);
  if (entries_.empty()) {
    // With nothing held there is nothing to retry, and the next failure starts again from the
    // first pause.
    retry_at_.reset();
    failed_rounds_ = 0;
  }
  return trouble;
}

std::vector<Letter> Outbox::make_room(std::vector<std::string>& problems) {
  std::vector<Letter> dropped;
  // While nothing is in flight, in_flight_ is empty and compares unequal to every number, so each
  // letter may go.
  auto movable = [this](const Entry& e) { return e.letter.number != in_flight_; };
  while (entries_.size() > policy_.max_letters || bytes_ > policy_.max_bytes) {
    auto victim = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
      return e.letter.priority == Priority::ordinary && movable(e);
    });
    if (victim == entries_.end()) victim = std::find_if(entries_.begin(), entries_.end(), movable);
    // Only the letter in flight is left, so the bound may stay exceeded until its attempt ends.
    if (victim == entries_.end()) break;
    dropped.push_back(victim->letter);
    if (auto trouble = remove(victim)) problems.push_back(*trouble);
  }
  return dropped;
}

bool Outbox::attempt_oldest(Lock& lock, bool retry) {
  // A copy, because entries_ may grow or shrink while the lock is released for the delivery. The
  // list must not be empty here; holding round_mutex_ keeps a second attempt from starting
  // meanwhile.
  const Letter letter = entries_.front().letter;
  in_flight_ = letter.number;
  lock.unlock();
  Attempt attempt;
  try {
    attempt = deliver_(letter);
  } catch (const std::exception& e) {
    attempt = {Verdict::failed, e.what()};
  } catch (...) {
    attempt = {Verdict::failed, "unknown failure"};
  }
  lock.lock();
  in_flight_.reset();
  // The bound never drops the letter in flight, so it is still there.
  auto it = find(letter.number);
  if (attempt.verdict != Verdict::deferred) {
    // Read before remove() erases the entry; it decides whether this delivery counts as a late
    // one.
    const bool told = it->told;
    std::vector<std::string> problems;
    if (auto trouble = remove(it)) problems.push_back(*trouble);
    failed_rounds_ = 0;  // the server answered
    lock.unlock();
    report_problems(problems);
    if (attempt.verdict == Verdict::delivered) {
      if (told && hooks_.on_late_delivery) hooks_.on_late_delivery(letter);
    } else if (hooks_.on_failed) {
      hooks_.on_failed(letter, attempt);
    }
    // Callers go on reading entries_ after the return, so both ways out take the lock again.
    lock.lock();
    return true;
  }
  // The letters behind it waited for this attempt: it was their one.
  std::vector<Letter> untold;
  for (auto& entry : entries_) {
    if (entry.told) continue;
    entry.told = true;
    untold.push_back(entry.letter);
  }
  // Only the retries count for the pause: a new letter's round neither
  // lengthens it nor puts off the retry, unless it was the first failure.
  Duration pause{};
  if (retry || !retry_at_) {
    // Capped so that the count cannot wrap. With the default policy, a first failure at minute 0
    // sets the retry for minute 1; a post failing in between changes nothing; the retry failing at
    // minute 1 makes the count 2 and sets the next for minute 3.
    if (failed_rounds_ < 64) ++failed_rounds_;
    pause = pause_after(policy_, failed_rounds_);
    retry_at_ = clock_->now() + pause;
  }
  lock.unlock();
  // The courier may be sleeping towards an older time or its idle look, and has to work out its
  // sleep again from the new retry_at_.
  clock_->wake();
  for (const auto& held : untold)
    if (hooks_.on_failed) hooks_.on_failed(held, attempt);
  if (retry && hooks_.on_retry_failed) hooks_.on_retry_failed(attempt, pause);
  lock.lock();
  return false;
}

bool Outbox::round_due() const {
  if (retry_at_ && clock_->now() >= *retry_at_) return true;
  return std::any_of(entries_.begin(), entries_.end(),
                     [](const Entry& e) { return e.handed_over && !e.told; });
}

void Outbox::courier() {
  Lock lock(mutex_);
  while (!stopping_) {
    if (!entries_.empty() && round_due()) {
      // Released because courier_round() takes round_mutex_ first; waiting for that while holding
      // mutex_ could deadlock with a poster, which takes them in the other order.
      lock.unlock();
      courier_round();
      lock.lock();
      continue;
    }
    const Duration until = retry_at_ ? *retry_at_ : clock_->now() + kIdleLook;
    lock.unlock();
    clock_->sleep_until(until);
    lock.lock();
  }
}

// A success leaves retry_at_ as it is, so once a retry is due, round_due() stays true and the
// round goes on through all held letters until one is deferred or none is left.
void Outbox::courier_round() {
  Lock round(round_mutex_);
  Lock lock(mutex_);
  // A poster's round may have delivered everything meanwhile. A round for a
  // handed-over letter is a new letter's round, not a retry.
  while (!stopping_ && !entries_.empty() && round_due())
    if (!attempt_oldest(lock, retry_at_ && clock_->now() >= *retry_at_)) return;
}

// Must be called without mutex_: a hook that asks for held() or next_retry() would otherwise lock
// it a second time on the same thread.
void Outbox::report_problems(const std::vector<std::string>& problems) const {
  for (const auto& p : problems)
    if (hooks_.on_storage_problem) hooks_.on_storage_problem(p);
}

}  // namespace vandrel::outbox
