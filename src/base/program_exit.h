// Ending the whole program at once, from any thread.
//
// The installers end the program right after starting their install script.
// That end is no failure: the real exit never returns, so no handler on the
// way can see it. Tests replace it with a handler that throws ProgramExit,
// which is no std::exception; catch-alls that must let it pass rethrow it.
#pragma once

#include <functional>

namespace vandrel {

// What the test exit handler throws. Never thrown by the real exit.
struct ProgramExit {
  int status;
};

// Flushes standard output and the log, then ends the process with `status`
// without running destructors or waiting for any thread.
[[noreturn]] void exit_program(int status);

// Replaces the exit for tests; the handler must not return (throw ProgramExit).
// An empty function restores the real exit. Process-wide: the exit is reached
// from any thread (the tray's "Beenden", an installer in a scheduled update
// check, a stop signal's watcher) through code that takes no parameter for it.
void set_exit_handler_for_all_threads(std::function<void(int)> handler);

// Runs `last_words` with the status in the real exit, after the output is
// flushed and just before the process ends (a Windows service reports
// itself stopped there). It must not throw; set it once, before any thread
// can end the program.
void set_last_words(std::function<void(int)> last_words);

}  // namespace vandrel
