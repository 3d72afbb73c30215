// The agent as a Windows service, and the stops that reach it from outside
// its console: the service manager's stop, and the stop event that the
// package's removal sets for an agent running in a user's session.
//
// The service's command line carries kServiceArgument; without it the
// program runs as a console program, as before. As a service it works in
// the folder "work" beside main.exe (the service manager starts it in the
// system folder), reports its state to the service manager, and reports
// itself stopped when the program ends, with its exit status.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vandrel::app {

// The service's name, which is also what the service manager shows.
inline constexpr const char* kServiceName = "Vandrel";
// The argument on the service's command line that makes the program a service.
inline constexpr const char* kServiceArgument = "--service";

// Removes every kServiceArgument from `cmd_args`, before anything else reads
// them; true if there was one.
bool take_service_argument(std::vector<std::string>& cmd_args);

// With `as_service`, connects to the service manager and runs `body` as the
// service; otherwise runs `body` as it is. Returns what `body` returns, and
// passes on what it throws (after the service has been reported stopped).
int run_as_service_if_asked(bool as_service, const std::function<int()>& body);

// kServiceName while this process runs as the service, else empty.
std::string running_service_name();

// Calls `on_stop` with the stop's name for the service manager's stop (or
// shut-down) and for the stop event of the working directory. Call once,
// before the program's work begins; a stop that comes before this ends the
// program at once (nothing runs yet).
void watch_service_stop(std::function<void(const std::string& stop_name)> on_stop);

// The name of the stop event that the agent working in `work_dir` waits
// for: one per installation, in the global namespace, so that the package's
// removal (running as the system) reaches an agent in a user's session.
std::string stop_event_name(const std::filesystem::path& work_dir);

}  // namespace vandrel::app
