// The driver's start-up sequence: configuration, log file, start-up update
// check, schedule, tray icon, and the scheduler that keeps the main thread.
#pragma once

#include <string>
#include <vector>

#include "app/settings.h"

namespace vandrel::app {

// Runs the start-up sequence and then the scheduler; returns only if the
// scheduler is stopped. Throws on every start-up failure.
int main(const std::vector<std::string>& cmd_args);

}  // namespace vandrel::app
