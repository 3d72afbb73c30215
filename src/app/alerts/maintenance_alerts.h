// What the end of a maintenance or check means for the administrators: one
// INFO record with what restic reported, or one ERROR record and the failure
// mail ("Wartung fehlgeschlagen: <name>", "Prüfung fehlgeschlagen: <name>");
// then the repository's state. And the lines that the backup's report mail
// gains for an entry that has maintenance or checks.
#pragma once

#include <string>

#include "app/alerts/repo_health.h"
#include "app/alerts/report.h"
#include "app/config/config.h"
#include "app/config/maintenance_config.h"
#include "app/run/maintenance.h"

namespace vandrel::app {

// `started`: when the run began, kept as its time. A run that ended because
// the program is stopping is neither: one INFO record, nothing kept.
void announce_upkeep_end(HealthBook& book, const RepoConfig& repo, const UpkeepOutcome& outcome,
                         WallTime started, const MailSender& sender = {});

// "Letzte Wartung: <time>, <result>" and "Letzte Prüfung: …" for the kinds
// the plan has ("noch keine" before the first), each a line of four leading
// spaces ended by a line feed. Empty for a plan without either.
std::string upkeep_report_lines(const RepoHealth& health, const MaintenancePlan& plan);

}  // namespace vandrel::app
