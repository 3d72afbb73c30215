// Interval jobs run on worker threads.
//
// Each job runs every `interval` after its planned start, so runs do not
// drift; a job never runs twice at once (a run that falls due while the
// previous one goes on is skipped, not queued); a clock that jumps past
// several due times, as after a suspend, gives one run, not one per interval
// missed. A run that throws ends by itself; its job stays scheduled.
//
// A job may belong to a bounded group: at most `limit` runs of the group's
// jobs hold a turn at once. A run that falls due while every turn is taken
// waits, and waiting runs get their turn in the order of their due times
// (equal times: the order the jobs were added). Nothing is dropped; a job
// waits at most once, so further due times that pass while it waits collapse
// into that one run, like missed due times after a suspend. A waiting run is
// neither skipped nor late from the job's point of view: on_wait reports it
// once when it begins to wait, jobs() shows it as State::waiting with
// next_run still at the due time it waits since, and its function has not
// been called yet. When it starts, its next due time is the first one on its
// planned grid after that moment.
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
#include <optional>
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
  // A run that is due but waits for a turn of its group; once per wait.
  std::function<void(const std::string& job)> on_wait;
};

// Whether `minutes` can be a job's interval: a finite positive number of at
// most a century.
bool valid_interval(double minutes);

// The first planned start after `now`: planned + k * interval with k >= 1.
Duration next_after(Duration planned, Duration interval, Duration now);

class Scheduler {
 public:
  using JobId = std::size_t;
  using GroupId = std::size_t;
  enum class State { idle, waiting, running };
  struct JobInfo {
    JobId id;
    std::string name;
    double interval_minutes;
    Duration next_run;
    State state;
  };

  explicit Scheduler(std::shared_ptr<Clock> clock = system_clock(), Hooks hooks = {});
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds a job first due one interval from now. Throws std::invalid_argument
  // unless valid_interval(interval_minutes).
  JobId add_job(std::string name, double interval_minutes, std::function<void()> fn,
                std::optional<GroupId> group = std::nullopt);
  // A group whose jobs hold at most `limit` turns at once. Throws
  // std::invalid_argument when `limit` is 0.
  GroupId add_group(std::string name, std::size_t limit);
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
  // Called inside a run of a grouped job: gives the run's turn to the next
  // waiting run at once, while this run goes on (a job whose costly part is
  // over). The job itself still counts as running. Does nothing when called
  // again, from a job without a group, or outside a run of this scheduler.
  void end_turn();

 private:
  struct Job {
    JobId id;
    std::string name;
    double interval_minutes;
    Duration interval;
    Duration next_run;
    std::function<void()> fn;
    std::optional<GroupId> group;
    bool running = false;
    bool waiting = false;
    bool holds_turn = false;
    Duration due{};  // while waiting: the due time it waits since
  };
  struct Group {
    std::size_t limit;
    std::size_t taken = 0;
    std::vector<Job*> waiting;  // by due time, then by id
  };
  struct Worker {
    std::thread thread;
    bool done = false;
  };

  // With mutex_ held:
  void start_run(Job& job);
  void give_turns(Group& group, Duration now);
  void release_turn(Job& job);
  void reap_finished_workers();

  // The run that the calling thread carries out, if any.
  static thread_local Scheduler* current_scheduler_;
  static thread_local Job* current_job_;

  std::shared_ptr<Clock> clock_;
  Hooks hooks_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::vector<std::unique_ptr<Job>> jobs_;
  std::vector<Group> groups_;
  std::list<Worker> workers_;
  std::size_t active_ = 0;
  bool stopped_ = false;
};

}  // namespace vandrel::scheduler
