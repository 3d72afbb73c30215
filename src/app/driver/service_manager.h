// The agent and a service manager that watches it (systemd).
//
// After a self-update the new agent is a grandchild of the old one, started
// by the install script once the old agent has ended. The service manager
// keeps the unit active while the script runs (ExitType=cgroup); this
// announcement makes the new agent the unit's main process again, so that
// a stop goes to the agent and not to whatever else runs in the unit.
#pragma once

namespace vandrel::app {

// Tells the service manager, if one listens (NOTIFY_SOCKET), that this
// process is the unit's main process. True when the message was sent.
// Never throws; without a service manager it does nothing.
bool announce_main_process();

}  // namespace vandrel::app
