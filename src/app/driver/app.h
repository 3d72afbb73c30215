// The driver's start-up sequence: configuration, log file, start-up update
// check, schedule, tray icon, and the scheduler that keeps the main thread.
#pragma once

#include <string>
#include <vector>

#include "app/alerts/monitor.h"
#include "app/settings.h"

namespace vandrel::app {

// The start-up update check: search_for_update() under a catch-all that logs
// "Update fehlgeschlagen" with the failure (`secrets` masked) and returns;
// `monitor` learns of it. Only an installer's program exit passes through
// (the real one never returns; the tests' throws ProgramExit).
void startup_update_check(Monitor& monitor, const std::vector<std::string>& secrets);

// Runs the start-up sequence and then the scheduler. Never returns: once the
// scheduler is stopped ("Beenden" in the tray, a stop signal), it shuts down
// and ends the program with status 0 through exit_program(). Throws on every
// start-up failure.
int main(const std::vector<std::string>& cmd_args);

}  // namespace vandrel::app
