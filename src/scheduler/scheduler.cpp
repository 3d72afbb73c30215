#include "scheduler/scheduler.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vandrel::scheduler {

bool valid_interval(double minutes) {
  return std::isfinite(minutes) && minutes > 0 && minutes <= 100.0 * 366 * 24 * 60;
}

Duration next_after(Duration planned, Duration interval, Duration now) {
  if (now < planned) return planned + interval;
  auto missed = (now - planned) / interval;  // whole intervals since planned
  return planned + (missed + 1) * interval;
}

thread_local Scheduler* Scheduler::current_scheduler_ = nullptr;
thread_local Scheduler::Job* Scheduler::current_job_ = nullptr;

Scheduler::Scheduler(std::shared_ptr<Clock> clock, Hooks hooks)
    : clock_(std::move(clock)), hooks_(std::move(hooks)) {}

Scheduler::~Scheduler() {
  stop();
  std::list<Worker> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& w : workers)
    if (w.thread.joinable()) w.thread.join();
}

Scheduler::JobId Scheduler::add_job(std::string name, double interval_minutes,
                                    std::function<void()> fn, std::optional<GroupId> group) {
  if (!valid_interval(interval_minutes))
    throw std::invalid_argument("job \"" + name +
                                "\": interval must be a positive number of minutes");
  auto interval = std::chrono::duration_cast<Duration>(
      std::chrono::duration<double, std::ratio<60>>(interval_minutes));
  if (interval <= Duration::zero()) interval = Duration(1);
  std::lock_guard<std::mutex> lock(mutex_);
  if (group && *group >= groups_.size())
    throw std::invalid_argument("job \"" + name + "\": no such group");
  JobId id = jobs_.size();
  jobs_.push_back(std::make_unique<Job>(Job{id, std::move(name), interval_minutes, interval,
                                            clock_->now() + interval, std::move(fn), group}));
  return id;
}

Scheduler::GroupId Scheduler::add_group(std::string name, std::size_t limit) {
  if (limit == 0)
    throw std::invalid_argument("group \"" + name + "\": at least one run must be allowed");
  std::lock_guard<std::mutex> lock(mutex_);
  groups_.push_back(Group{limit, 0, {}});
  return groups_.size() - 1;
}

std::vector<Scheduler::JobInfo> Scheduler::jobs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<JobInfo> out;
  for (const auto& j : jobs_) {
    State state = j->running ? State::running : j->waiting ? State::waiting : State::idle;
    out.push_back({j->id, j->name, j->interval_minutes, j->next_run, state});
  }
  return out;
}

void Scheduler::set_next_run(JobId id, Duration when) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.at(id)->next_run = when;
  }
  clock_->wake();
}

void Scheduler::run_pending() {
  std::vector<std::string> skipped, waiting;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reap_finished_workers();
    if (stopped_) return;
    const Duration now = clock_->now();
    std::vector<Job*> due;
    for (auto& job : jobs_)
      if (!job->waiting && job->next_run <= now) due.push_back(job.get());
    // Earliest due first: the order of starts outside a group and of the
    // reports of runs that wait (a group's queue keeps its own order).
    std::stable_sort(due.begin(), due.end(),
                     [](const Job* a, const Job* b) { return a->next_run < b->next_run; });
    std::vector<Job*> queued;
    for (Job* job : due) {
      if (job->running) {
        job->next_run = next_after(job->next_run, job->interval, now);
        skipped.push_back(job->name);
      } else if (job->group) {
        // Its next due time is worked out when it gets its turn.
        job->due = job->next_run;
        job->waiting = true;
        auto& queue = groups_[*job->group].waiting;
        auto at = std::upper_bound(queue.begin(), queue.end(), job, [](const Job* a, const Job* b) {
          return a->due != b->due ? a->due < b->due : a->id < b->id;
        });
        queue.insert(at, job);
        queued.push_back(job);
      } else {
        job->next_run = next_after(job->next_run, job->interval, now);
        start_run(*job);
      }
    }
    for (auto& group : groups_) give_turns(group, now);
    for (const Job* job : queued)
      if (job->waiting) waiting.push_back(job->name);
  }
  if (hooks_.on_skip)
    for (const auto& name : skipped) hooks_.on_skip(name);
  if (hooks_.on_wait)
    for (const auto& name : waiting) hooks_.on_wait(name);
}

void Scheduler::give_turns(Group& group, Duration now) {
  while (!stopped_ && group.taken < group.limit && !group.waiting.empty()) {
    Job& job = *group.waiting.front();
    group.waiting.erase(group.waiting.begin());
    job.waiting = false;
    job.holds_turn = true;
    ++group.taken;
    job.next_run = next_after(job.next_run, job.interval, now);
    start_run(job);
  }
}

void Scheduler::release_turn(Job& job) {
  if (!job.holds_turn) return;
  job.holds_turn = false;
  Group& group = groups_[*job.group];
  --group.taken;
  give_turns(group, clock_->now());
}

void Scheduler::end_turn() {
  if (current_scheduler_ != this || !current_job_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  release_turn(*current_job_);
}

void Scheduler::start_run(Job& job) {
  job.running = true;
  ++active_;
  auto& worker = workers_.emplace_back();
  worker.thread = std::thread([this, &job, &worker] {
    current_scheduler_ = this;
    current_job_ = &job;
    try {
      job.fn();
    } catch (...) {
      if (hooks_.on_failure) {
        try {
          hooks_.on_failure(job.name, std::current_exception());
        } catch (...) {
        }
      }
    }
    current_job_ = nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    job.running = false;
    release_turn(job);
    worker.done = true;
    --active_;
    idle_.notify_all();
    clock_->wake();
  });
}

void Scheduler::reap_finished_workers() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void Scheduler::run_forever() {
  for (;;) {
    run_pending();
    Duration next = Duration::max();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopped_) return;
      // A waiting job starts when a turn comes free, not at a time.
      for (const auto& j : jobs_)
        if (!j->waiting) next = std::min(next, j->next_run);
    }
    clock_->sleep_until(next);
  }
}

void Scheduler::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  clock_->wake();
}

bool Scheduler::wait_for_runs(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return idle_.wait_for(lock, limit, [this] { return active_ == 0; });
}

}  // namespace vandrel::scheduler
