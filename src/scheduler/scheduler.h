// Interval jobs run on worker threads.
//
// Each job runs every `interval` after its planned start, so runs do not
// drift; a job never runs twice at once (a run that falls due while the
// previous one goes on is skipped, not queued); a clock that jumps past
// several due times, as after a suspend, gives one run, not one per interval
// missed. A run that throws ends by itself; its job stays scheduled.
//
// The Scheduler owns its worker threads and joins them when destroyed. All
// calls may come from any thread; run_forever() keeps the calling thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "scheduler/clock.h"

namespace vandrel::scheduler {

struct Hooks {
  // A run that ended with an exception: the job's name and the exception.
  std::function<void(const std::string& job, std::exception_ptr error)> on_failure;
  // A run skipped because the job's previous run was still going.
  std::function<void(const std::string& job)> on_skip;
};

// Whether `minutes` can be a job's interval: a finite positive number of at
// most a century.
bool valid_interval(double minutes);

// The first planned start after `now`: planned + k * interval with k >= 1.
Duration next_after(Duration planned, Duration interval, Duration now);

class Scheduler {
 public:
  using JobId = std::size_t;
  struct JobInfo {
    JobId id;
    std::string name;
    double interval_minutes;
    Duration next_run;
  };

  explicit Scheduler(std::shared_ptr<Clock> clock = system_clock(), Hooks hooks = {});
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds a job first due one interval from now. Throws std::invalid_argument
  // unless valid_interval(interval_minutes).
  JobId add_job(std::string name, double interval_minutes, std::function<void()> fn);
  // Every job added so far, in the order added.
  std::vector<JobInfo> jobs() const;
  void set_next_run(JobId id, Duration when);
  Duration now() const { return clock_->now(); }

  // Starts every job that is due now, each on a thread of its own.
  void run_pending();
  // Runs due jobs until stop() is called.
  void run_forever();
  // From now on no run starts, and run_forever returns. Runs going on finish.
  void stop();
  // Waits until no run is going, at most `limit`. True if none is.
  bool wait_for_runs(std::chrono::milliseconds limit);

 private:
  struct Job {
    JobId id;
    std::string name;
    double interval_minutes;
    Duration interval;
    Duration next_run;
    std::function<void()> fn;
    bool running = false;
  };
  struct Worker {
    std::thread thread;
    bool done = false;
  };

  void start_run(Job& job);
  void reap_finished_workers();  // mutex_ held

  std::shared_ptr<Clock> clock_;
  Hooks hooks_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::vector<std::unique_ptr<Job>> jobs_;
  std::list<Worker> workers_;
  std::size_t active_ = 0;
  bool stopped_ = false;
};

}  // namespace vandrel::scheduler
