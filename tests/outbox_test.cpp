// The outbox with a delivery that the test scripts and a clock it moves by
// hand: files in the folder, the growing pause, the order across restarts,
// the one attempt a new letter waits for, the bound, and many posters at
// once.
#include "outbox/outbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "manual_clock.h"
#include "test_support.h"

namespace vandrel::outbox {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

Content named(const std::string& name) { return Content{{"name", name}}; }
std::string name_of(const Letter& l) { return l.content.at("name").get<std::string>(); }

// The delivery: answers with `verdict` and remembers what it was given.
struct Delivery {
  std::mutex mutex;
  std::function<Verdict(const Letter&)> verdict = [](const Letter&) { return Verdict::delivered; };
  std::vector<std::string> tried, delivered;

  Attempt operator()(const Letter& letter) {
    std::function<Verdict(const Letter&)> answer;
    {
      std::lock_guard lock(mutex);
      tried.push_back(name_of(letter));
      answer = verdict;
    }
    const Verdict v = answer(letter);
    std::lock_guard lock(mutex);
    if (v == Verdict::delivered) delivered.push_back(name_of(letter));
    return {v, v == Verdict::deferred ? "server down" : v == Verdict::failed ? "refused" : ""};
  }
  void answer(Verdict v) {
    std::lock_guard lock(mutex);
    verdict = [v](const Letter&) { return v; };
  }
  // The next attempt hangs until the test lets it go, and is deferred.
  struct Hang {
    std::promise<void> began, let_go;
  };
  std::shared_ptr<Hang> hang_next() {
    auto hang = std::make_shared<Hang>();
    std::shared_future<void> gate = hang->let_go.get_future().share();
    std::lock_guard lock(mutex);
    verdict = [hang, gate](const Letter&) {
      hang->began.set_value();
      gate.wait();
      return Verdict::deferred;
    };
    return hang;
  }
  std::vector<std::string> tried_so_far() {
    std::lock_guard lock(mutex);
    return tried;
  }
  std::vector<std::string> delivered_so_far() {
    std::lock_guard lock(mutex);
    return delivered;
  }
};

// What the hooks were told, one line each.
struct Events {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> lines;

  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
    cv.notify_all();
  }
  Hooks hooks() {
    return Hooks{
        [this](const Letter& l, const Attempt& a) {
          add("failed " + name_of(l) + ": " + a.reason);
        },
        [this](const Letter& l) { add("late " + name_of(l)); },
        [this](const Letter& l) { add("dropped " + name_of(l)); },
        [this](const Attempt& a, Duration pause) {
          add("retry failed: " + a.reason + ", next in " +
              std::to_string(std::chrono::duration_cast<std::chrono::minutes>(pause).count()) +
              " min");
        },
        [this](const std::string& problem) { add("storage: " + problem); }};
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 10s, [&] { return lines.size() >= n; });
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return lines;
  }
  void clear() {
    std::lock_guard lock(mutex);
    lines.clear();
  }
};

std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> names(const std::vector<Letter>& letters) {
  std::vector<std::string> out;
  for (const auto& l : letters) out.push_back(name_of(l));
  return out;
}

class OutboxTest : public ::testing::Test {
 protected:
  std::unique_ptr<Outbox> make(Policy policy = {}) {
    auto box = std::make_unique<Outbox>(
        folder, [this](const Letter& l) { return delivery(l); }, clock, policy, events.hooks());
    box->open();
    return box;
  }

  test::TempDir dir;
  fs::path folder = dir / "outbox";
  std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
  Delivery delivery;
  Events events;
};

TEST(OutboxPause, DoublesFromTheFirstPauseUpToTheLongest) {
  const Policy policy;
  const std::pair<unsigned, Duration> cases[] = {{0, 1min},  {1, 1min},  {2, 2min},
                                                 {3, 4min},  {4, 8min},  {5, 16min},
                                                 {6, 30min}, {7, 30min}, {64, 30min}};
  for (const auto& [rounds, pause] : cases) EXPECT_EQ(pause_after(policy, rounds), pause) << rounds;
}

TEST_F(OutboxTest, DeliveredLetterLeavesNothingBehind) {
  auto box = make();
  box->post(Priority::ordinary, named("A"));
  EXPECT_EQ(delivery.delivered_so_far(), std::vector<std::string>{"A"});
  EXPECT_TRUE(events.all().empty());
  EXPECT_TRUE(box->held().empty());
  EXPECT_FALSE(box->next_retry());
  EXPECT_TRUE(files_in(folder).empty());
}

TEST_F(OutboxTest, DeferredLetterIsKeptInAnOwnerOnlyFileAndRetriedWithAGrowingPause) {
  delivery.answer(Verdict::deferred);
  auto box = make();
  box->post(Priority::kept, named("A"));
  EXPECT_EQ(events.all(), std::vector<std::string>{"failed A: server down"});
  ASSERT_EQ(files_in(folder), std::vector<std::string>{"00000000000000000001.json"});
#ifndef _WIN32
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(folder / "00000000000000000001.json").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
#endif
  EXPECT_EQ(box->next_retry(), clock->now() + 1min);

  box->start();
  std::size_t told = 1;
  for (auto pause : {1min, 2min, 4min, 8min, 16min, 30min, 30min}) {
    SCOPED_TRACE(pause.count());
    EXPECT_EQ(box->next_retry(), clock->now() + pause);
    const std::size_t tries = delivery.tried_so_far().size();
    clock->advance(pause - 1s);
    // Asleep until the pause is over: nothing happens before.
    EXPECT_EQ(delivery.tried_so_far().size(), tries);
    clock->advance(1s);
    ASSERT_TRUE(events.wait_for(++told));
    EXPECT_EQ(delivery.tried_so_far().size(), tries + 1);
  }
  auto lines = events.all();
  EXPECT_EQ(lines[1], "retry failed: server down, next in 2 min");
  EXPECT_EQ(lines.back(), "retry failed: server down, next in 30 min");
  // Delivered at the next retry, and only then removed.
  delivery.answer(Verdict::delivered);
  EXPECT_EQ(files_in(folder).size(), 1u);
  clock->advance(30min);
  ASSERT_TRUE(events.wait_for(++told));
  EXPECT_EQ(events.all().back(), "late A");
  EXPECT_TRUE(files_in(folder).empty());
  EXPECT_FALSE(box->next_retry());
}

TEST_F(OutboxTest, HeldLettersGoFirstInTheOrderPostedAndEachOnce) {
  delivery.answer(Verdict::deferred);
  auto box = make();
  for (const char* name : {"A", "B", "C"}) box->post(Priority::ordinary, named(name));
  EXPECT_EQ(names(box->held()), (std::vector<std::string>{"A", "B", "C"}));
  // Each post tried the oldest letter once, as the server was down.
  EXPECT_EQ(delivery.tried_so_far(), (std::vector<std::string>{"A", "A", "A"}));
  EXPECT_EQ(events.all(),
            (std::vector<std::string>{"failed A: server down", "failed B: server down",
                                      "failed C: server down"}));
  // New letters' rounds put the retry neither off nor further apart.
  EXPECT_EQ(box->next_retry(), clock->now() + 1min);
  events.clear();
  // The server is back: a new letter does not wait for the pause, and goes
  // after the held ones.
  delivery.answer(Verdict::delivered);
  box->post(Priority::ordinary, named("D"));
  EXPECT_EQ(delivery.delivered_so_far(), (std::vector<std::string>{"A", "B", "C", "D"}));
  EXPECT_EQ(events.all(), (std::vector<std::string>{"late A", "late B", "late C"}));
  EXPECT_TRUE(files_in(folder).empty());
}

TEST_F(OutboxTest, LettersSurviveARestartAndNewOnesAreNumberedAfterThem) {
  delivery.answer(Verdict::deferred);
  {
    auto box = make();
    box->post(Priority::ordinary, named("A"));
    box->post(Priority::kept, named("B"));
  }
  // What an interrupted write and a stranger leave behind.
  test::write_file(folder / ".00000000000000000003.json.partial", "{\"numb");
  test::write_file(folder / "00000000000000000009.json", "not json");
  test::write_file(folder / "notes.txt", "mine");
  events.clear();

  delivery.answer(Verdict::delivered);
  auto box = make();
  auto held = box->held();
  ASSERT_EQ(names(held), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(held[1].priority, Priority::kept);
  EXPECT_EQ(held[1].number, 2u);
  EXPECT_EQ(box->next_retry(), clock->now()) << "tried again at once";
  auto lines = events.all();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("storage: cannot take up the outbox letter ")) << lines[0];
  EXPECT_NE(lines[0].find("00000000000000000009.json"), std::string::npos) << lines[0];
  EXPECT_FALSE(fs::exists(folder / ".00000000000000000003.json.partial"));

  box->post(Priority::ordinary, named("C"));
  EXPECT_EQ(delivery.delivered_so_far(), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(events.all(), (std::vector<std::string>{lines[0], "late A", "late B"}));
  // The unreadable file and the stranger's are left alone; C was number 10.
  EXPECT_EQ(files_in(folder), (std::vector<std::string>{"00000000000000000009.json", "notes.txt"}));
}

TEST_F(OutboxTest, CourierDeliversWhatARestartFound) {
  delivery.answer(Verdict::deferred);
  make()->post(Priority::ordinary, named("A"));
  events.clear();
  delivery.answer(Verdict::delivered);
  auto box = make();
  box->start();
  ASSERT_TRUE(events.wait_for(1));
  EXPECT_EQ(events.all(), std::vector<std::string>{"late A"});
  EXPECT_TRUE(test::wait_for([&] { return files_in(folder).empty(); }, 10s));
}

TEST_F(OutboxTest, PermanentFailureIsReportedAndNotKept) {
  delivery.answer(Verdict::failed);
  auto box = make();
  box->post(Priority::kept, named("A"));
  EXPECT_EQ(events.all(), std::vector<std::string>{"failed A: refused"});
  EXPECT_TRUE(box->held().empty());
  EXPECT_FALSE(box->next_retry());
  EXPECT_TRUE(files_in(folder).empty());

  // Held first, refused for good at its retry: reported again, then gone,
  // and the letter behind it goes on.
  delivery.answer(Verdict::deferred);
  box->post(Priority::ordinary, named("B"));
  box->post(Priority::ordinary, named("C"));
  events.clear();
  delivery.verdict = [](const Letter& l) {
    return name_of(l) == "B" ? Verdict::failed : Verdict::delivered;
  };
  box->start();
  clock->advance(2min);
  ASSERT_TRUE(events.wait_for(2));
  EXPECT_EQ(events.all(), (std::vector<std::string>{"failed B: refused", "late C"}));
  EXPECT_TRUE(test::wait_for([&] { return files_in(folder).empty(); }, 10s));
}

TEST_F(OutboxTest, ThrowingDeliveryCountsAsAFailure) {
  auto box = std::make_unique<Outbox>(
      folder, [](const Letter&) -> Attempt { throw std::runtime_error("broken"); }, clock, Policy{},
      events.hooks());
  box->open();
  box->post(Priority::ordinary, named("A"));
  EXPECT_EQ(events.all(), std::vector<std::string>{"failed A: broken"});
  EXPECT_TRUE(box->held().empty());
}

TEST_F(OutboxTest, NewLetterWaitsForNoMoreThanTheAttemptGoingOn) {
  delivery.answer(Verdict::deferred);
  auto box = make();
  box->post(Priority::ordinary, named("A"));
  box->post(Priority::ordinary, named("B"));
  ASSERT_EQ(delivery.tried_so_far().size(), 2u);
  events.clear();

  // The courier's retry hangs in its attempt until the test lets it go.
  auto hang = delivery.hang_next();
  box->start();
  clock->advance(2min);
  ASSERT_EQ(hang->began.get_future().wait_for(10s), std::future_status::ready);
  auto poster = std::async(std::launch::async, [&] { box->post(Priority::kept, named("C")); });
  EXPECT_EQ(poster.wait_for(50ms), std::future_status::timeout) << "it waits for the attempt";
  hang->let_go.set_value();
  ASSERT_EQ(poster.wait_for(10s), std::future_status::ready);
  // One attempt in all, and it stood for C's as well.
  EXPECT_EQ(delivery.tried_so_far().size(), 3u);
  EXPECT_EQ(events.all(), (std::vector<std::string>{"failed C: server down",
                                                    "retry failed: server down, next in 2 min"}));
  EXPECT_EQ(names(box->held()), (std::vector<std::string>{"A", "B", "C"}));
}

TEST_F(OutboxTest, HandedOverLetterIsLeftToTheCourierAndKeepsThePause) {
  auto hang = delivery.hang_next();
  auto box = make();
  box->start();
  box->hand_over(Priority::kept, named("A"));  // returns while the attempt hangs
  ASSERT_EQ(hang->began.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(names(box->held()), std::vector<std::string>{"A"});
  hang->let_go.set_value();
  ASSERT_TRUE(events.wait_for(1));
  EXPECT_EQ(events.all(), std::vector<std::string>{"failed A: server down"});
  EXPECT_EQ(box->next_retry(), clock->now() + 1min);

  // Behind held letters it is tried at once too; its failed round neither
  // lengthens the pause nor puts the retry off.
  delivery.answer(Verdict::deferred);
  clock->advance(30s);
  box->hand_over(Priority::kept, named("B"));
  ASSERT_TRUE(events.wait_for(2));
  EXPECT_EQ(events.all().back(), "failed B: server down");
  EXPECT_EQ(delivery.tried_so_far(), (std::vector<std::string>{"A", "A"}));
  EXPECT_EQ(box->next_retry(), clock->now() + 30s);
  delivery.answer(Verdict::delivered);
  clock->advance(30s);
  ASSERT_TRUE(events.wait_for(4));
  EXPECT_EQ(events.all(), (std::vector<std::string>{"failed A: server down",
                                                    "failed B: server down", "late A", "late B"}));
}

TEST_F(OutboxTest, BoundGivesUpTheOldestOrdinaryLettersFirst) {
  delivery.answer(Verdict::deferred);
  Policy policy;
  policy.max_letters = 3;
  auto box = make(policy);
  const std::pair<const char*, Priority> posts[] = {
      {"A", Priority::ordinary}, {"B", Priority::kept},     {"C", Priority::ordinary},
      {"D", Priority::kept},     {"E", Priority::ordinary}, {"F", Priority::kept},
      {"G", Priority::kept}};
  std::vector<std::string> dropped;
  for (const auto& [name, priority] : posts) box->post(priority, named(name));
  for (const auto& line : events.all())
    if (line.starts_with("dropped ")) dropped.push_back(line.substr(8));
  // Without ordinary letters left, the oldest kept one goes.
  EXPECT_EQ(dropped, (std::vector<std::string>{"A", "C", "E", "B"}));
  EXPECT_EQ(names(box->held()), (std::vector<std::string>{"D", "F", "G"}));
  EXPECT_EQ(files_in(folder).size(), 3u);
}

TEST_F(OutboxTest, BoundOnBytesCountsTheFiles) {
  delivery.answer(Verdict::deferred);
  {
    auto probe = std::make_unique<Outbox>(
        dir / "probe", [this](const Letter& l) { return delivery(l); }, clock);
    probe->open();
    probe->post(Priority::ordinary, named("A"));
  }
  const auto one = fs::file_size(dir / "probe" / "00000000000000000001.json");
  Policy policy;
  policy.max_bytes = one * 5 / 2;
  auto box = make(policy);
  for (const char* name : {"A", "B", "C", "D"}) box->post(Priority::ordinary, named(name));
  EXPECT_EQ(names(box->held()), (std::vector<std::string>{"C", "D"}));
}

TEST_F(OutboxTest, StorageThatFailsKeepsTheLetterInMemory) {
  test::write_file(dir / "blocked", "a file where the folder should be");
  auto box = std::make_unique<Outbox>(
      dir / "blocked", [this](const Letter& l) { return delivery(l); }, clock, Policy{},
      events.hooks());
  box->open();
  delivery.answer(Verdict::deferred);
  box->post(Priority::ordinary, named("A"));
  auto lines = events.all();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("storage: cannot create the outbox folder")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("storage: ")) << lines[1];
  EXPECT_EQ(lines[2], "failed A: server down");
  delivery.answer(Verdict::delivered);
  box->post(Priority::ordinary, named("B"));
  EXPECT_EQ(delivery.delivered_so_far(), (std::vector<std::string>{"A", "B"}));
}

TEST_F(OutboxTest, ManyPostersAndTheCourierDeliverEachLetterOnceInOrder) {
  // Every third attempt fails until the end, while eight threads post.
  std::atomic<int> attempts{0};
  delivery.verdict = [&](const Letter&) {
    return ++attempts % 3 == 0 ? Verdict::deferred : Verdict::delivered;
  };
  auto box = make();
  box->start();
  std::vector<std::thread> posters;
  std::atomic<bool> posting{true};
  for (int t = 0; t < 8; ++t)
    posters.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i)
        box->post(i % 2 ? Priority::kept : Priority::ordinary,
                  Content{{"name", std::to_string(t * 100 + i)}});
    });
  std::thread mover([&] {
    while (posting) {
      clock->advance(1min);
      std::this_thread::yield();
    }
  });
  for (auto& p : posters) p.join();
  delivery.answer(Verdict::delivered);
  posting = false;
  mover.join();
  clock->advance(1h);
  ASSERT_TRUE(test::wait_for([&] { return box->held().empty(); }, 20s));
  auto delivered = delivery.delivered_so_far();
  EXPECT_EQ(delivered.size(), 160u);
  auto sorted = delivered;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "none twice";
  // Each poster's letters arrived in the order it posted them.
  for (int t = 0; t < 8; ++t) {
    int last = -1;
    for (const auto& name : delivered) {
      int n = std::stoi(name);
      if (n / 100 != t) continue;
      EXPECT_GT(n, last);
      last = n;
    }
  }
  EXPECT_TRUE(files_in(folder).empty());
}

}  // namespace
}  // namespace vandrel::outbox
