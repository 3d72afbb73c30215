// Entry point: sets up the console log, announces name and version, and runs
// the driver. A failure during start-up ends the program with its
// description on standard error and a non-zero exit status.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "app/driver/app.h"
#include "app/driver/command_line.h"
#include "app/driver/stop_signals.h"
#include "app/install/windows_service.h"
#include "base/app_identity.h"
#include "base/log.h"
#include "base/release_mark.h"
#include "process/process.h"

namespace {
// Kept in the executable although nothing reads it at run time: the release
// publisher finds the version here.
[[gnu::used]] constinit const vandrel::ReleaseMark<vandrel::RELEASE_MARK_SIZE> release_mark =
    vandrel::make_release_mark();
}  // namespace

int main(int argc, char** argv) {
  try {
    // Before any thread exists, so that only the watcher receives them.
    vandrel::app::block_stop_signals();
    std::vector<std::string> cmd_args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const bool as_service = vandrel::app::take_service_argument(cmd_args);
    if (auto status = vandrel::app::answer_command_line(cmd_args, std::cout)) return *status;
    vandrel::process::ignore_broken_pipe_signal();
    vandrel::app::load_settings_from_environment();
    vandrel::log::setup_console();
    vandrel::log::entry().info(std::string(vandrel::APP_NAME) + " " + vandrel::APP_VERSION);
    return vandrel::app::run_as_service_if_asked(as_service,
                                                 [&] { return vandrel::app::main(cmd_args); });
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
}
