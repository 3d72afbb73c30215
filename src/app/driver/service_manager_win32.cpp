// Windows: the agent runs from a logon or a scheduled task; no service
// manager listens for it.
#include "app/driver/service_manager.h"

namespace vandrel::app {

bool announce_main_process() { return false; }

}  // namespace vandrel::app
