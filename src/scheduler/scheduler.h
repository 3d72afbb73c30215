// Interval jobs run on a fixed pool of worker threads.
//
// Each job runs every `interval` after its planned start, so runs do not
// drift; a job never runs twice at once (a run that falls due while the
// previous one goes on is skipped, not queued); a clock that jumps past
// several due times, as after a suspend, gives one run, not one per interval
// missed. A run that throws ends by itself; its job stays scheduled.
//
// Runs are carried out by at most `Pool::threads` worker threads, however
// many jobs there are. A run that is due while every worker is busy waits
// for one; waiting runs start in the order of their due times, and among
// equal due times the job that started least recently goes first (a job
// never run before first of all, then the order the jobs were added). A
// worker thread that cannot be made (a task limit of the system) is reported
// through Hooks::on_thread_failure and made again later, after a pause that
// doubles up to a minute; runs wait meanwhile, nothing is dropped.
//
// A job may belong to a bounded group: at most `limit` runs of the group's
// jobs hold a turn at once. A run that falls due while every turn is taken
// waits, in the same order as for a worker. Nothing is dropped; a job waits
// at most once, so further due times that pass while it waits collapse into
// that one run, like missed due times after a suspend. A waiting run is
// neither skipped nor late from the job's point of view: on_wait reports it
// once when it begins to wait for a turn, jobs() shows it as State::waiting
// with next_run still at the due time it waits since, and its function has
// not been called yet. When it starts, its next due time is the first one on
// its planned grid after that moment.
//
// The Scheduler owns its worker threads and joins them when destroyed. All
// calls may come from any thread; run_forever() keeps the calling thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "scheduler/clock.h"

namespace vandrel::scheduler {

// A job's number, given by add_job; names need not be unique.
using JobId = std::size_t;

struct Hooks {
  // A run that ended with an exception: the job's name and the exception.
  std::function<void(const std::string& job, std::exception_ptr error)> on_failure;
  // A run skipped because the job's previous run was still going: the job's
  // name and its id, which tells apart jobs of one name.
  std::function<void(const std::string& job, JobId id)> on_skip;
  // A run that is due but waits for a turn of a group (named: the first of
  // the job's groups that had none free); once per wait.
  std::function<void(const std::string& job, const std::string& group)> on_wait;
  // A worker thread could not be made; it is tried again after `retry_in`.
  std::function<void(std::exception_ptr error, Duration retry_in)> on_thread_failure = {};
};

// Makes a thread that runs `body`; throws (std::system_error) when the
// system has none to give.
using ThreadFactory = std::function<std::thread(std::function<void()> body)>;

struct Pool {
  std::size_t threads = 4;    // at least 1
  ThreadFactory make_thread;  // empty: std::thread
};

// Whether `minutes` can be a job's interval: a finite positive number of at
// most a century.
bool valid_interval(double minutes);

// The first planned start after `now`: planned + k * interval with k >= 1.
Duration next_after(Duration planned, Duration interval, Duration now);

class Scheduler {
 public:
  using JobId = scheduler::JobId;
  using GroupId = std::size_t;
  enum class State { idle, waiting, running };
  struct JobInfo {
    JobId id;
    std::string name;
    double interval_minutes;
    Duration next_run;
    State state;
  };

  // Throws std::invalid_argument when pool.threads is 0.
  explicit Scheduler(std::shared_ptr<Clock> clock = system_clock(), Hooks hooks = {},
                     Pool pool = {});
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds a job first due one interval from now. Throws std::invalid_argument
  // unless valid_interval(interval_minutes).
  JobId add_job(std::string name, double interval_minutes, std::function<void()> fn,
                std::optional<GroupId> group = std::nullopt);
  // A job in several groups: a run starts only with a turn of each, all
  // taken at once (so one group's turn is never held while another's is
  // waited for), and gives them all back together.
  JobId add_job(std::string name, double interval_minutes, std::function<void()> fn,
                std::vector<GroupId> groups);
  // A group whose jobs hold at most `limit` turns at once. Throws
  // std::invalid_argument when `limit` is 0.
  GroupId add_group(std::string name, std::size_t limit);
  // Every job added so far, in the order added.
  std::vector<JobInfo> jobs() const;
  void set_next_run(JobId id, Duration when);
  Duration now() const { return clock_->now(); }

  // Hands every job that is due now to the worker threads, and makes the
  // workers that are missing.
  void run_pending();
  // Runs due jobs until stop() is called.
  void run_forever();
  // From now on no run starts, and run_forever returns. Runs going on finish.
  void stop();
  // Waits until no run is going and none waits for a worker (after stop():
  // until no run is going), at most `limit`. True if so.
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
    std::vector<GroupId> groups;
    bool running = false;
    bool waiting = false;  // for a turn or for a worker
    bool holds_turn = false;
    Duration due{};                // while waiting: the due time it waits since
    std::uint64_t last_start = 0;  // the scheduler's count of starts at its last; 0: never
  };
  // Earliest due first; then the job that started least recently.
  struct WaitOrder {
    bool operator()(const Job* a, const Job* b) const;
  };
  using Queue = std::set<Job*, WaitOrder>;
  struct Group {
    std::string name;
    std::size_t limit;
    std::size_t taken = 0;
    Queue waiting;  // for a turn
  };

  // A worker thread and the run it has been given, if any.
  struct Worker {
    std::thread thread;
    Job* job = nullptr;
    std::condition_variable given;  // a run, or the scheduler ends
  };

  // With mutex_ held:
  void give_turns(Group& group);
  bool turns_free(const Job& job) const;
  void release_turn(Job& job);
  // Gives ready runs to free workers, making workers up to the pool's size.
  void dispatch(Duration now);
  Worker* free_worker(Duration now);
  void begin(Job& job, Duration now);
  bool workers_short() const;

  void work(Worker& worker);  // a worker thread's loop
  void carry_out(Job& job);

  // The run that the calling thread carries out, if any.
  static thread_local Scheduler* current_scheduler_;
  static thread_local Job* current_job_;

  std::shared_ptr<Clock> clock_;
  Hooks hooks_;
  Pool pool_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;  // a run ended
  std::vector<std::unique_ptr<Job>> jobs_;
  std::vector<Group> groups_;
  // Jobs that are not waiting, by next run: what run_pending looks at.
  std::set<std::pair<Duration, JobId>> timers_;
  Queue ready_;                // runs that start as soon as a worker is free
  std::list<Worker> workers_;  // never more than pool_.threads
  std::vector<Worker*> free_;  // workers without a run
  std::uint64_t starts_ = 0;
  std::size_t active_ = 0;
  bool stopped_ = false;
  bool ending_ = false;  // the destructor runs: workers leave
  // After a worker could not be made: when to try again, and how long the
  // pause after the next failure is.
  std::optional<Duration> retry_at_;
  Duration retry_pause_;
  std::vector<std::pair<std::exception_ptr, Duration>> thread_failures_;  // not yet reported
};

}  // namespace vandrel::scheduler
