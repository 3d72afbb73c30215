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
                                    std::function<void()> fn) {
  if (!valid_interval(interval_minutes))
    throw std::invalid_argument("job \"" + name +
                                "\": interval must be a positive number of minutes");
  auto interval = std::chrono::duration_cast<Duration>(
      std::chrono::duration<double, std::ratio<60>>(interval_minutes));
  if (interval <= Duration::zero()) interval = Duration(1);
  std::lock_guard<std::mutex> lock(mutex_);
  JobId id = jobs_.size();
  jobs_.push_back(std::make_unique<Job>(Job{id, std::move(name), interval_minutes, interval,
                                            clock_->now() + interval, std::move(fn)}));
  return id;
}

std::vector<Scheduler::JobInfo> Scheduler::jobs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<JobInfo> out;
  for (const auto& j : jobs_) out.push_back({j->id, j->name, j->interval_minutes, j->next_run});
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
  std::vector<std::string> skipped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reap_finished_workers();
    if (stopped_) return;
    const Duration now = clock_->now();
    for (auto& job : jobs_) {
      if (job->next_run > now) continue;
      job->next_run = next_after(job->next_run, job->interval, now);
      if (job->running) {
        skipped.push_back(job->name);
      } else {
        start_run(*job);
      }
    }
  }
  if (hooks_.on_skip)
    for (const auto& name : skipped) hooks_.on_skip(name);
}

void Scheduler::start_run(Job& job) {
  job.running = true;
  ++active_;
  auto& worker = workers_.emplace_back();
  worker.thread = std::thread([this, &job, &worker] {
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
    std::lock_guard<std::mutex> lock(mutex_);
    job.running = false;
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
      for (const auto& j : jobs_) next = std::min(next, j->next_run);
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
