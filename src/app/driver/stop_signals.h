// Stops asked for from outside: SIGTERM (a service manager, kill), SIGINT
// (Ctrl+C) and SIGHUP (a closed terminal) on POSIX, Ctrl+C and Ctrl+Break on
// a Windows console. Without this the default action would end the program
// at once and its restic children with it, which then leave their
// repository locks behind; with it the driver ends the way the tray's
// "Beenden" does.
//
// block_stop_signals() must run first in the program, before any thread
// exists, so that every thread inherits the blocked signals and only the
// watcher thread receives them. Children get them unblocked again.
#pragma once

#include <functional>
#include <string>

namespace vandrel::app {

// Holds the stop signals back from their default action until
// watch_stop_signals() takes them. Call once, first thing in main.
void block_stop_signals();

// Starts a detached thread that calls `on_stop` with the signal's name
// ("SIGTERM", "SIGINT", ...) for every stop signal that arrives. Call once.
void watch_stop_signals(std::function<void(const std::string& signal_name)> on_stop);

}  // namespace vandrel::app
