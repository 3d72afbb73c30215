// The settings: the program's name and version and every place the
// self-update works with (install directory, update cache, update server
// addresses, trusted root). Worked out once while the program loads, on the
// main thread before any other thread exists, and read-only afterwards.
//
// compute_settings() is the pure core: it takes every input (platform,
// environment, home, own location, packaged or not) as a value, so that each
// platform's table can be checked from any platform. load_settings_from_
// environment() gathers the real inputs and fills the global settings().
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "app/config/error.h"
#include "base/app_identity.h"
#include "base/utf8_path.h"

namespace vandrel::app {

// How paths are written: with "/" or with "\" (where "/" is read as well).
enum class PathStyle { Posix, Windows };

// `base` with one more component `name`, in the given notation.
std::string join_path(PathStyle style, std::string_view base, std::string_view name);
// `path` without its last component.
std::string parent_path(PathStyle style, std::string_view path);

struct SettingsInputs {
  std::string system_name;  // the platform's system name: "Linux", "Windows", "Darwin", ...
  bool on_windows = false;  // from the update client's platform utilities
  bool on_mac = false;
  // Environment variables (only LOCALAPPDATA, ProgramFiles, PROGRAMDATA are read).
  std::map<std::string, std::string> env;
  std::string home_dir;  // the user's home (read on macOS only)
  // Absolute, links resolved, in the platform's notation.
  std::string module_dir;
  bool frozen = false;
  // The update server's HTTPS origin, e.g. "https://updates.example.org";
  // empty: no update server, so no addresses.
  std::string update_server;
  // Development runs only: REPO_DIR from the deployment settings of the
  // source tree whose root is given.
  std::function<std::string(const std::string& source_root)> read_repo_dir;
};

// Every setting, named as it is read; paths are absolute texts in the
// platform's notation (UTF-8).
struct Settings {
  bool ON_WINDOWS = false;
  bool ON_MAC = false;
  bool ON_LINUX = false;
  std::string APP_NAME;
  std::string APP_VERSION;
  std::string MODULE_DIR;
  bool FROZEN = false;
  std::string GLOBAL_OR_LOCAL;
  std::string DEV_DIR;
  std::string PER_USER_DATA_DIR;
  std::string PER_USER_PROGRAMS_DIR;
  std::string PER_MACHINE_PROGRAMS_DIR;
  std::string PER_MACHINE_DATA_DIR;
  std::string PROGRAMS_DIR;
  std::string DATA_DIR;
  std::string INSTALL_DIR;
  std::string UPDATE_CACHE_DIR;
  std::string METADATA_DIR;
  std::string TARGET_DIR;
  std::optional<std::string> METADATA_BASE_URL;  // none on macOS or without update server
  std::optional<std::string> TARGET_BASE_URL;
  std::string TRUSTED_ROOT_SRC;
  std::string TRUSTED_ROOT_DST;
  // Why this build cannot check for updates although it runs: it is neither
  // a packaged installation nor in its source tree, so that it knows no
  // trusted root. Empty when it can. Backups and reports do not depend on it.
  std::string NO_UPDATES_REASON;
};

// Works out the settings from `inputs`, writing the MODULE_DIR line to `out`
// first. `global_or_local` is the build's choice ("GLOBAL"; only "LOCAL"
// selects the per-user directories). Throws Error (settings), after the line,
// on an unsupported platform, a missing Windows variable or a malformed
// update server origin. Deployment settings that cannot be read leave the
// program running without updates: NO_UPDATES_REASON says why.
Settings compute_settings(const SettingsInputs& inputs, std::ostream& out,
                          std::string_view global_or_local = "GLOBAL");

// REPO_DIR from "<source_root>/deploy/repo_settings.json", a JSON object with
// the text member "REPO_DIR"; a relative REPO_DIR is taken from source_root.
// Throws Error (settings) naming the file and key.
std::string read_repo_settings(const std::string& source_root);

// Whether the executable in `exe_dir` is the development install that a
// development run's update puts into DEV_DIR / APP_NAME of the source tree
// at `source_root`. It carries root.json like a release, but is no packaged
// installation: its updates stay under DEV_DIR.
bool is_development_install(const std::filesystem::path& exe_dir,
                            const std::filesystem::path& source_root);

// The real inputs of this run (platform_posix / _win32 files).
SettingsInputs gather_settings_inputs();

// Gathers the real inputs, prints the MODULE_DIR line on standard output and
// fills settings(). Called once by the entry point, before logging.
void load_settings_from_environment();

// The loaded settings. Throws std::logic_error before they are loaded.
const Settings& settings();
// Replaces the loaded settings (the load itself, and tests). Not for use
// once other threads run.
void set_settings(Settings s);

}  // namespace vandrel::app
