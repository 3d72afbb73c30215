// systemd's notification socket, through libsystemd.
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include "app/driver/service_manager.h"

namespace vandrel::app {

bool announce_main_process() {
  // The socket stays in the environment: the install script and the agent
  // it starts after an update need it as well.
  return sd_notifyf(0, "MAINPID=%lu", static_cast<unsigned long>(getpid())) > 0;
}

}  // namespace vandrel::app
