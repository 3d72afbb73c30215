// What the Windows package does beyond copying files: the steps its custom
// actions run (through vandrel-setup.exe, as the system, without asking
// anyone), for an installation in `install_dir` (main.exe, root.json, the
// DLLs) with its working directory "work" below it.
//
// Installing puts restic in place if the administrator named one, writes
// the configuration template if there is no configuration, gives the
// configuration and the log an access list that lets only Administrators
// and SYSTEM (the accounts the agent runs as) in, and registers the
// autostart of the mode chosen:
// - desktop: the scheduled task kTaskName, started at the logon of an
//   administrator with the highest privileges (an elevated token, so that
//   the agent can replace its own files in %ProgramFiles% without a prompt),
//   which shows the tray icon;
// - server: the service kServiceName as the local system account, started
//   automatically (delayed) at boot, without a tray.
// Removing stops the agent (the service through the service manager; an
// agent in a user's session through its stop event), removes the autostart,
// restic's copy and the update cache, and keeps the configuration, the log,
// the state file (and the backups, which it never touches).
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

namespace vandrel::app {

enum class AutostartMode { desktop, server };

// The scheduled task of the desktop mode, in the task folder's root.
inline constexpr const char* kTaskName = "Vandrel";

// "desktop" or "server", in any case. Throws Error (usage) naming the
// property and the value otherwise.
AutostartMode parse_autostart_mode(const std::string& text);

// The steps of an install or a major upgrade. `restic` is the file to copy
// into the working directory as vandrel_windows_64.exe, if one was named.
// Progress goes to `out`; throws on a failed step, which fails the install.
void setup_install(const std::filesystem::path& install_dir, AutostartMode mode,
                   const std::optional<std::filesystem::path>& restic, std::ostream& out);

// The first step of a removal, and all of it for an upgrade: the agent is
// stopped and no autostart of it is left. Never throws: what cannot be done
// is said on `out`.
void setup_stop(const std::filesystem::path& install_dir, std::ostream& out);

// A removal: setup_stop, then restic's copy, the lock file, the install log
// and the update cache go; what is kept is said on `out` and in the log.
void setup_remove(const std::filesystem::path& install_dir, std::ostream& out);

// The definition of the desktop mode's task, as Task Scheduler's XML: at the
// logon of any member of Administrators, with that user's elevated token,
// main.exe in "work", no time limit, no second instance.
std::string scheduled_task_definition(const std::filesystem::path& install_dir);

// The configuration template that an install writes when there is none.
std::string config_template();

// The access list of the configuration and the log, as SDDL.
inline constexpr const char* kSecretsSddl = "D:P(A;;FA;;;SY)(A;;FA;;;BA)";

}  // namespace vandrel::app
