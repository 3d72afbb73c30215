// The skip hook of the backup jobs, by job id.
#include "app/driver/backup_jobs.h"

#include "base/log.h"

namespace vandrel::app {

void BackupJobs::skipped(const std::string& job, scheduler::JobId id) const {
  log::app().debug("Job " + job + " läuft noch; dieser Lauf entfällt.");
  if (auto it = entries_.find(id); it != entries_.end()) announce_(*it->second);
}

}  // namespace vandrel::app
