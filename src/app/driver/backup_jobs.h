// The configuration entry behind each backup job, found by the scheduler's
// job id: entries may share a REPO_NAME, and so a job's name, but a skipped
// run is told for its own entry alone.
//
// Threads: add() before the scheduler runs; skipped() then from its thread.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>

#include "app/config/config.h"
#include "scheduler/scheduler.h"

namespace vandrel::app {

class BackupJobs {
 public:
  // What a skipped run of an entry's backup sets going (the overdue rule,
  // the metrics).
  using Announce = std::function<void(const RepoConfig& repo)>;

  explicit BackupJobs(Announce skipped) : announce_(std::move(skipped)) {}

  void add(scheduler::JobId job, const RepoConfig& repo) { entries_[job] = &repo; }
  // The scheduler's on_skip hook: logs the skip, and announces it for the
  // job's entry if the job is a backup.
  void skipped(const std::string& job, scheduler::JobId id) const;

 private:
  Announce announce_;
  std::map<scheduler::JobId, const RepoConfig*> entries_;
};

}  // namespace vandrel::app
