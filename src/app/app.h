// The driver's start-up sequence: configuration, log file, start-up update
// check, schedule, tray icon, and the scheduler that keeps the main thread.
#pragma once

#include <string>
#include <vector>

namespace vandrel::app {

inline constexpr const char* APP_NAME = "Vandrel";
inline constexpr const char* APP_VERSION = "5.0";

// Works out the settings once, before logging is set up.
void load_settings();

// Runs the start-up sequence and then the scheduler; returns only if the
// scheduler is stopped. Throws on every start-up failure.
int main(const std::vector<std::string>& cmd_args);

}  // namespace vandrel::app
