/*
 * Moves jobs round a cycle guarded by one mutex. When a job's entry in timers_ falls due,
 * run_pending takes it out and queues the job with its groups, or in ready_ if it has none.
 * give_turns moves it to ready_ once it has a turn of each group, and dispatch pairs it with a
 * worker, while begin enters its next due time in timers_. The worker calls the function with the
 * mutex released, then returns the turns and dispatches again, so waiting runs start without the
 * loop. run_forever sleeps between rounds; set_next_run, stop and a failed thread creation wake
 * it.
 */
#include "scheduler/scheduler.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <tuple>

namespace vandrel::scheduler {
namespace {

using namespace std::chrono_literals;

constexpr Duration kFirstRetryPause = 1s;
constexpr Duration kLongestRetryPause = 60s;

}  // namespace

bool valid_interval(double minutes) {
  // The upper bound also keeps the interval within Duration: a century is about 3.2e18 ns, and 64
  // bits hold about 9.2e18.
  return std::isfinite(minutes) && minutes > 0 && minutes <= 100.0 * 366 * 24 * 60;
}

Duration next_after(Duration planned, Duration interval, Duration now) {
  // A start ahead of plan, possible when set_next_run moves a waiting job later, still goes one
  // interval past the planned time.
  if (now < planned) return planned + interval;
  // With planned 10, interval 5 and now 22, missed is 2 and the result 25. At now 20 it is 25 too,
  // so the result is strictly later than now. The interval must not be zero.
  auto missed = (now - planned) / interval;  // whole intervals since planned
  return planned + (missed + 1) * interval;
}

// Set by carry_out for the length of a run, so end_turn can tell which run, if any, its calling
// thread is in.
thread_local Scheduler* Scheduler::current_scheduler_ = nullptr;
thread_local Scheduler::Job* Scheduler::current_job_ = nullptr;

bool Scheduler::WaitOrder::operator()(const Job* a, const Job* b) const {
  // The id makes the order total; without it a set would drop one of two jobs with equal times.
  // due and last_start must not change while a job is in a queue, or it could not be found again.
  return std::tie(a->due, a->last_start, a->id) < std::tie(b->due, b->last_start, b->id);
}

Scheduler::Scheduler(std::shared_ptr<Clock> clock, Hooks hooks, Pool pool)
    : clock_(std::move(clock)),
      hooks_(std::move(hooks)),
      pool_(std::move(pool)),
      retry_pause_(kFirstRetryPause) {
  if (pool_.threads == 0) throw std::invalid_argument("the scheduler needs at least one thread");
  if (!pool_.make_thread)
    pool_.make_thread = [](std::function<void()> body) { return std::thread(std::move(body)); };
}

Scheduler::~Scheduler() {
  stop();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock so that a worker about to wait cannot miss it. The joins come after the
    // lock is released, because workers need it to finish.
    ending_ = true;
    for (auto& w : workers_) w.given.notify_one();
  }
  // No worker is made once ending_ is set, and none leaves the list.
  for (auto& w : workers_)
    if (w.thread.joinable()) w.thread.join();
}

Scheduler::JobId Scheduler::add_job(std::string name, double interval_minutes,
                                    std::function<void()> fn, std::optional<GroupId> group) {
  std::vector<GroupId> groups;
  if (group) groups.push_back(*group);
  return add_job(std::move(name), interval_minutes, std::move(fn), std::move(groups));
}

Scheduler::JobId Scheduler::add_job(std::string name, double interval_minutes,
                                    std::function<void()> fn, std::vector<GroupId> groups) {
  if (!valid_interval(interval_minutes))
    throw std::invalid_argument("job \"" + name +
                                "\": interval must be a positive number of minutes");
  auto interval = std::chrono::duration_cast<Duration>(
      std::chrono::duration<double, std::ratio<60>>(interval_minutes));
  // A tiny interval such as 1e-12 minutes is 0.06 ns and truncates to zero, which next_after would
  // divide by.
  if (interval <= Duration::zero()) interval = Duration(1);
  std::lock_guard<std::mutex> lock(mutex_);
  std::sort(groups.begin(), groups.end());
  // A group named twice would be charged two turns for one run, taking a limit of 1 to a count of
  // 2.
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  for (GroupId group : groups)
    if (group >= groups_.size()) throw std::invalid_argument("job \"" + name + "\": no such group");
  JobId id = jobs_.size();
  const Duration first = clock_->now() + interval;
  // Queues and workers keep raw Job pointers, so each job has its own allocation that stays put
  // when jobs_ grows. Its id is its index there.
  jobs_.push_back(std::make_unique<Job>(Job{id, std::move(name), interval_minutes, interval, first,
                                            std::move(fn), std::move(groups)}));
  timers_.emplace(first, id);
  return id;
}

Scheduler::GroupId Scheduler::add_group(std::string name, std::size_t limit) {
  if (limit == 0)
    throw std::invalid_argument("group \"" + name + "\": at least one run must be allowed");
  std::lock_guard<std::mutex> lock(mutex_);
  groups_.push_back(Group{std::move(name), limit, 0, {}});
  return groups_.size() - 1;
}

std::vector<Scheduler::JobInfo> Scheduler::jobs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<JobInfo> out;
  out.reserve(jobs_.size());
  for (const auto& j : jobs_) {
    State state = j->running ? State::running : j->waiting ? State::waiting : State::idle;
    out.push_back({j->id, j->name, j->interval_minutes, j->next_run, state});
  }
  return out;
}

void Scheduler::set_next_run(JobId id, Duration when) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Job& job = *jobs_.at(id);
    // A waiting job has no timer: it starts when a turn or a worker is free.
    if (!job.waiting) {
      // The timer is found by its old next_run, so it must be erased before that field changes.
      timers_.erase({job.next_run, job.id});
      timers_.emplace(when, job.id);
    }
    // For a waiting job, due stays as it was and so does its place in the queue; begin counts on
    // from the new time.
    job.next_run = when;
  }
  clock_->wake();
}

void Scheduler::run_pending() {
  std::vector<std::pair<std::string, JobId>> skipped;
  std::vector<std::pair<std::string, std::string>> waiting;  // job, group
  std::vector<std::pair<std::exception_ptr, Duration>> thread_failures;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopped_) {
      const Duration now = clock_->now();
      // Earliest due first (equal times: the order added): the order of
      // skips and of the reports of runs that wait.
      std::vector<Job*> due;
      while (!timers_.empty() && timers_.begin()->first <= now) {
        due.push_back(jobs_[timers_.begin()->second].get());
        timers_.erase(timers_.begin());
      }
      for (Job* job : due) {
        if (job->running) {
          job->next_run = next_after(job->next_run, job->interval, now);
          timers_.emplace(job->next_run, job->id);
          skipped.emplace_back(job->name, job->id);
        } else {
          // Its next due time is worked out when it starts.
          job->due = job->next_run;
          // due is set before the job enters a queue, because the queues sort by it.
          job->waiting = true;
          if (job->groups.empty()) ready_.insert(job);
          for (GroupId g : job->groups) groups_[g].waiting.insert(job);
        }
      }
      for (auto& group : groups_) give_turns(group);
      dispatch(now);
      // Checked after dispatch, so a run that got its turns in this round is not reported, even if
      // it still lacks a worker.
      for (const Job* job : due) {
        if (job->groups.empty() || !job->waiting || job->holds_turn) continue;
        // Named by the first group that has no turn to give.
        const Group* full = &groups_[job->groups.front()];
        for (GroupId g : job->groups)
          if (groups_[g].taken >= groups_[g].limit) {
            full = &groups_[g];
            break;
          }
        waiting.emplace_back(job->name, full->name);
      }
    }
    thread_failures.swap(thread_failures_);
  }
  // Hooks are called with the mutex released, so they may call back into the scheduler.
  if (hooks_.on_thread_failure)
    for (const auto& [error, pause] : thread_failures) hooks_.on_thread_failure(error, pause);
  if (hooks_.on_skip)
    for (const auto& [name, id] : skipped) hooks_.on_skip(name, id);
  if (hooks_.on_wait)
    for (const auto& [name, group] : waiting) hooks_.on_wait(name, group);
}

bool Scheduler::turns_free(const Job& job) const {
  for (GroupId g : job.groups)
    if (groups_[g].taken >= groups_[g].limit) return false;
  return true;
}

void Scheduler::give_turns(Group& group) {
  // In the group's order; a job that still lacks a turn of another of its
  // groups is passed over, not waited for, so that it holds up no other.
  for (auto it = group.waiting.begin();
       !stopped_ && group.taken < group.limit && it != group.waiting.end();) {
    Job& job = **it;
    if (!turns_free(job)) {
      ++it;
      continue;
    }
    it = group.waiting.erase(it);
    for (GroupId g : job.groups) {
      // The job must leave its other groups' queues too, or they could give it turns a second
      // time.
      if (&groups_[g] != &group) groups_[g].waiting.erase(&job);
      ++groups_[g].taken;
    }
    job.holds_turn = true;
    ready_.insert(&job);
  }
}

void Scheduler::release_turn(Job& job) {
  if (!job.holds_turn) return;
  job.holds_turn = false;
  // All turns go back before any is given out. Otherwise a job needing two of these groups would
  // be passed over at the first, and a later job could take its turn.
  for (GroupId g : job.groups) --groups_[g].taken;
  for (GroupId g : job.groups) give_turns(groups_[g]);
}

void Scheduler::end_turn() {
  if (current_scheduler_ != this || !current_job_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // Clears holds_turn, which makes a second call, and the release when the run ends, do nothing.
  release_turn(*current_job_);
  dispatch(clock_->now());
}

bool Scheduler::workers_short() const {
  return !stopped_ && !ending_ && !ready_.empty() && free_.empty() &&
         workers_.size() < pool_.threads;
}

Scheduler::Worker* Scheduler::free_worker(Duration now) {
  if (!free_.empty()) {
    Worker* w = free_.back();
    free_.pop_back();
    return w;
  }
  // During the pause runs stay in ready_, and workers that already exist still take them as they
  // come free.
  if (!workers_short() || (retry_at_ && now < *retry_at_)) return nullptr;
  Worker& w = workers_.emplace_back();
  try {
    // The new thread blocks on mutex_ in work() until the caller lets go. It keeps a reference to
    // its Worker, which the list never moves.
    w.thread = pool_.make_thread([this, &w] { work(w); });
  } catch (...) {
    workers_.pop_back();
    // Reported by the scheduler's loop, which also comes back to retry.
    thread_failures_.emplace_back(std::current_exception(), retry_pause_);
    retry_at_ = now + retry_pause_;
    // Repeated failures give pauses of 1, 2, 4, 8, 16, 32 and then 60 seconds; a success starts
    // again at 1.
    retry_pause_ = std::min(2 * retry_pause_, kLongestRetryPause);
    clock_->wake();
    return nullptr;
  }
  retry_at_.reset();
  retry_pause_ = kFirstRetryPause;
  return &w;
}

void Scheduler::dispatch(Duration now) {
  while (!stopped_ && !ending_ && !ready_.empty()) {
    // The worker is found before the run leaves ready_, so a failure here loses no run.
    Worker* w = free_worker(now);
    if (!w) return;
    Job& job = **ready_.begin();
    ready_.erase(ready_.begin());
    begin(job, now);
    w->job = &job;
    w->given.notify_one();
  }
}

void Scheduler::begin(Job& job, Duration now) {
  job.waiting = false;
  job.running = true;
  // Counting starts at 1, so jobs that never ran, at 0, sort first among equal due times.
  job.last_start = ++starts_;
  ++active_;
  job.next_run = next_after(job.next_run, job.interval, now);
  // The timer is back while the run goes on, which is how run_pending notices a due time to skip.
  timers_.emplace(job.next_run, job.id);
}

void Scheduler::work(Worker& worker) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    worker.given.wait(lock, [&] { return worker.job || ending_; });
    // A run already handed over is carried out even when ending_ is set; the worker leaves only
    // without one.
    if (!worker.job) return;
    Job& job = *worker.job;
    lock.unlock();
    carry_out(job);
    lock.lock();
    job.running = false;
    worker.job = nullptr;
    --active_;
    // Listed as free before dispatching, so this same worker can take the next run; the wait above
    // then sees job set and does not block.
    free_.push_back(&worker);
    release_turn(job);
    dispatch(clock_->now());
    idle_.notify_all();
  }
}

void Scheduler::carry_out(Job& job) {
  current_scheduler_ = this;
  current_job_ = &job;
  try {
    job.fn();
  } catch (...) {
    // The exception stops here, as does one thrown by the hook: leaving the thread's body would
    // terminate the process.
    if (hooks_.on_failure) {
      try {
        hooks_.on_failure(job.name, std::current_exception());
      } catch (...) {
      }
    }
  }
  current_job_ = nullptr;
  current_scheduler_ = nullptr;
}

void Scheduler::run_forever() {
  for (;;) {
    run_pending();
    Duration next = Duration::max();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopped_) return;
      // A waiting job starts when a turn or a worker comes free, not at a
      // time; a worker that could not be made is tried again at retry_at_.
      if (!timers_.empty()) next = timers_.begin()->first;
      // Counted only while a worker is wanted; an old retry time already past would otherwise keep
      // the loop spinning.
      if (retry_at_ && workers_short()) next = std::min(next, *retry_at_);
    }
    clock_->sleep_until(next);
  }
}

void Scheduler::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    idle_.notify_all();  // runs that wait for a worker no longer count
  }
  clock_->wake();
}

// A job that calls this waits out the whole limit, since its own run counts as active.
bool Scheduler::wait_for_runs(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A run handed to the workers counts from then on, until stop().
  return idle_.wait_for(lock, limit,
                        [this] { return active_ == 0 && (stopped_ || ready_.empty()); });
}

}  // namespace vandrel::scheduler
