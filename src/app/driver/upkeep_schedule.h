// When an entry's maintenance and check jobs run. Neither is due before a
// successful backup has ended since its last run (before the first: at
// all); then it is due one interval after its last run began, or at once
// when it has never run. The times come from the health book, so that a
// restart neither repeats nor skips one. Between those times the jobs wait
// at a time far off; each end of a backup or of one of them sets them again.
//
// Threads: every call may come from any thread.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "app/alerts/repo_health.h"
#include "app/config/config.h"
#include "app/config/maintenance_config.h"
#include "scheduler/scheduler.h"

namespace vandrel::app {

// How long after `now` the next run is due, zero when it is due now; none
// when it waits for a successful backup.
std::optional<std::chrono::system_clock::duration> upkeep_due_in(const UpkeepHealth& health,
                                                                 double interval_hours,
                                                                 WallTime now);

class UpkeepSchedule {
 public:
  UpkeepSchedule(scheduler::Scheduler& scheduler, HealthBook& book);
  UpkeepSchedule(const UpkeepSchedule&) = delete;
  UpkeepSchedule& operator=(const UpkeepSchedule&) = delete;

  // Notes the job of one kind of an entry (the entry lives as long as this).
  void add(const RepoConfig& repo, Upkeep kind, double interval_hours,
           scheduler::Scheduler::JobId job);
  // Sets the next run of the entry's jobs from the book.
  void plan(const RepoConfig& repo);
  // The same for every entry.
  void plan_all();

 private:
  struct Entry {
    const RepoConfig* repo;
    Upkeep kind;
    double interval_hours;
    scheduler::Scheduler::JobId job;
  };
  void plan_one(const Entry& entry);  // mutex_ held

  scheduler::Scheduler& scheduler_;
  HealthBook& book_;
  // Held while a time is worked out and set, so that the last one set comes
  // from the book's latest state.
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace vandrel::app
