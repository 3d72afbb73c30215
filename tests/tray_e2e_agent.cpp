// A stand-in for the agent in the end-to-end tray test: the tray icon started
// as the driver starts it, with "Beenden" ending the process with status 0.
// It keeps the main thread busy the way the scheduler does.
#include <condition_variable>
#include <iostream>
#include <mutex>

#include "app/program_exit.h"
#include "app/systray.h"

int main() {
  vandrel::app::SystrayApp systray([] { vandrel::exit_program(0); });
  systray.start_systray_thread();
  std::cout << "tray started" << std::endl;
  std::mutex mutex;
  std::condition_variable never;
  std::unique_lock lock(mutex);
  never.wait(lock, [] { return false; });
}
