// Working out the settings: the pure rules, the deployment settings of a
// development run, and gathering the real inputs at load.
#include "app/settings.h"

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/settings_platform.h"
#include "updater/platform_utils.h"

#ifndef VANDREL_UPDATE_SERVER
#define VANDREL_UPDATE_SERVER ""
#endif
#ifndef VANDREL_SOURCE_APP_DIR
#define VANDREL_SOURCE_APP_DIR ""
#endif

namespace vandrel::app {
namespace fs = std::filesystem;

namespace {

// In POSIX notation a backslash is an ordinary character of a file name, so it must not split a
// path there.
bool is_separator(PathStyle style, char c) {
  return c == '/' || (style == PathStyle::Windows && c == '\\');
}

// "C:" at the start of a Windows path.
bool has_drive(PathStyle style, std::string_view path) {
  return style == PathStyle::Windows && path.size() >= 2 && path[1] == ':';
}

std::string require_env(const SettingsInputs& inputs, const std::string& name) {
  auto it = inputs.env.find(name);
  // An empty value is refused like a missing one: joined as a base it would give a relative
  // install path.
  if (it == inputs.env.end() || it->second.empty())
    throw Error(ErrorKind::settings, "environment variable " + name +
                                         " is not set; it is needed for the install locations");
  return it->second;
}

// "https://host[:port]" with at most one trailing "/", which is dropped.
std::string check_origin(std::string origin) {
  if (!origin.empty() && origin.back() == '/') origin.pop_back();
  constexpr std::string_view scheme = "https://";
  bool ok = origin.size() > scheme.size() && origin.starts_with(scheme);
  for (std::size_t i = scheme.size(); ok && i < origin.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(origin[i]);
    // Refuses blanks, control and non-ASCII characters, and whatever would begin a path, query or
    // fragment or end a user part, since fixed paths are appended directly to the origin.
    ok = c > ' ' && c < 0x7f && c != '/' && c != '?' && c != '#' && c != '\\' && c != '@';
  }
  if (!ok)
    throw Error(
        ErrorKind::settings,
        "update server origin \"" + origin +
            "\" is not of the form https://host[:port] (build setting VANDREL_UPDATE_SERVER)");
  return origin;
}

}  // namespace

std::string join_path(PathStyle style, std::string_view base, std::string_view name) {
  std::string out(base);
  // "C:" joined with "x" must stay "C:x", which is relative to the drive's current directory; a
  // separator would make it "C:\x", a path from the root.
  bool bare_drive = has_drive(style, base) && base.size() == 2;
  if (!out.empty() && !is_separator(style, out.back()) && !bare_drive)
    out += style == PathStyle::Windows ? '\\' : '/';
  out += name;
  return out;
}

std::string parent_path(PathStyle style, std::string_view path) {
  // root marks the prefix that is never cut away. For "C:\a\b\" it is 3: the loops drop the
  // trailing separator, then "b", then the separator before it, leaving "C:\a". The parent of
  // "C:\a" is "C:\", and that of a bare name is empty.
  std::size_t root = has_drive(style, path) ? 2 : 0;
  if (path.size() > root && is_separator(style, path[root])) ++root;  // keep "/" or "C:\"
  std::size_t end = path.size();
  while (end > root && is_separator(style, path[end - 1])) --end;   // trailing separators
  while (end > root && !is_separator(style, path[end - 1])) --end;  // the last component
  while (end > root && is_separator(style, path[end - 1])) --end;   // its separators
  return std::string(path.substr(0, end));
}

Settings compute_settings(const SettingsInputs& in, std::ostream& out,
                          std::string_view global_or_local) {
  Settings s;
  s.ON_WINDOWS = in.on_windows;
  s.ON_MAC = in.on_mac;
  // Linux is recognised by the system name, not by a flag, so another Unix matches none of the
  // three and ends in the unsupported-platform error below.
  s.ON_LINUX = in.system_name == "Linux";
  s.APP_NAME = APP_NAME;
  s.APP_VERSION = APP_VERSION;

  const PathStyle style = s.ON_WINDOWS ? PathStyle::Windows : PathStyle::Posix;
  auto join = [style](std::string_view base, std::string_view name) {
    return join_path(style, base, name);
  };

  s.MODULE_DIR = in.module_dir;
  // Written and flushed before the first step that can throw, so the line appears even when the
  // settings then fail.
  out << s.MODULE_DIR << '\n' << std::flush;

  s.FROZEN = in.frozen;
  s.GLOBAL_OR_LOCAL = std::string(global_or_local);
  // Two levels up from the code's directory: "/w/tree/src/app" gives "/w/tree". DEV_DIR is filled
  // in for a packaged run too, but the directories below use it only in a development run.
  const std::string source_root = parent_path(style, parent_path(style, s.MODULE_DIR));
  s.DEV_DIR = join(source_root, "bin");

  if (s.ON_WINDOWS) {
    // All three variables are required whichever of the per-user and per-machine pairs is chosen
    // later.
    s.PER_USER_DATA_DIR = require_env(in, "LOCALAPPDATA");
    s.PER_USER_PROGRAMS_DIR = join(s.PER_USER_DATA_DIR, "Programs");
    s.PER_MACHINE_PROGRAMS_DIR = require_env(in, "ProgramFiles");
    s.PER_MACHINE_DATA_DIR = require_env(in, "PROGRAMDATA");
  } else if (s.ON_MAC) {
    if (in.home_dir.empty())
      throw Error(ErrorKind::settings,
                  "the user's home directory is not known; it is needed on macOS");
    s.PER_USER_DATA_DIR = join(in.home_dir, "Library");
    s.PER_USER_PROGRAMS_DIR = join(in.home_dir, "Applications");
    s.PER_MACHINE_PROGRAMS_DIR = "/Applications";
    s.PER_MACHINE_DATA_DIR = "/Library";
  } else if (s.ON_LINUX) {
    s.PER_USER_DATA_DIR = "/usr/local";
    s.PER_USER_PROGRAMS_DIR = "/usr/local";
    s.PER_MACHINE_PROGRAMS_DIR = "/opt";
    s.PER_MACHINE_DATA_DIR = "/opt";
  } else {
    throw Error(ErrorKind::settings, "Unsupported platform");
  }

  const bool local = s.GLOBAL_OR_LOCAL == "LOCAL";
  if (s.FROZEN) {
    s.PROGRAMS_DIR = local ? s.PER_USER_PROGRAMS_DIR : s.PER_MACHINE_PROGRAMS_DIR;
    s.DATA_DIR = local ? s.PER_USER_DATA_DIR : s.PER_MACHINE_DATA_DIR;
  } else {
    s.PROGRAMS_DIR = s.DEV_DIR;
    s.DATA_DIR = s.DEV_DIR;
  }

  // Where PROGRAMS_DIR and DATA_DIR are the same, as on Linux and in a development run, the update
  // cache lies inside INSTALL_DIR. Code that empties INSTALL_DIR would then delete the cache as
  // well.
  s.INSTALL_DIR = join(s.PROGRAMS_DIR, s.APP_NAME);
  s.UPDATE_CACHE_DIR = join(join(s.DATA_DIR, s.APP_NAME), "update_cache");
  s.METADATA_DIR = join(s.UPDATE_CACHE_DIR, "metadata");
  s.TARGET_DIR = join(s.UPDATE_CACHE_DIR, "targets");

  // Null on macOS: both addresses stay unset there and the origin is not even checked.
  const char* platform_part = s.ON_WINDOWS ? "windows" : s.ON_LINUX ? "linux" : nullptr;
  if (platform_part && !in.update_server.empty()) {
    std::string origin = check_origin(in.update_server);
    s.METADATA_BASE_URL = origin + "/vandrel/" + platform_part + "/metadata/";
    s.TARGET_BASE_URL = origin + "/vandrel/" + platform_part + "/targets/";
  }

  // The packaged place: MODULE_DIR is "app" below the release's top directory, so root.json is
  // found beside it. A development run replaces this value or clears it.
  s.TRUSTED_ROOT_SRC = join(parent_path(style, s.MODULE_DIR), "root.json");
  if (!s.FROZEN) {
    // Tested outside the try block, so that a missing reader stops the load instead of being
    // recorded as a reason for having no updates.
    if (!in.read_repo_dir)
      throw Error(ErrorKind::settings,
                  "development run without a reader of the deployment settings");
    try {
      s.TRUSTED_ROOT_SRC = join(join(in.read_repo_dir(source_root), "metadata"), "root.json");
    } catch (const Error& e) {
      // Only a failure of the deployment settings is tolerated; an error of another kind still
      // ends the load.
      if (e.kind() != ErrorKind::settings) throw;
      // A build copied away from its tree still backs up and mails; only
      // its update checks fail, with this reason.
      s.TRUSTED_ROOT_SRC.clear();
      s.NO_UPDATES_REASON =
          "this build is neither a packaged installation (no root.json beside its executable) "
          "nor a development run in its source tree " +
          source_root + " (" + e.what() + ")";
    }
  }
  s.TRUSTED_ROOT_DST = join(s.METADATA_DIR, "root.json");
  return s;
}

std::string read_repo_settings(const std::string& source_root) {
  const fs::path file = path_from_utf8(source_root) / "deploy" / "repo_settings.json";
  const std::string where = "deployment settings " + file.string();
  std::ifstream stream(file, std::ios::binary);
  if (!stream) throw Error(ErrorKind::settings, "cannot read " + where);
  std::stringstream text;
  text << stream.rdbuf();
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(text.str());
  } catch (const nlohmann::json::parse_error& e) {
    throw Error(ErrorKind::settings, where + " is no valid JSON: " + e.what());
  }
  // The order of the tests matters: the member is looked up only in an object that has it, and
  // read as text only once its type is known, so a wrong type gives the error below and not the
  // JSON library's own exception.
  if (!json.is_object() || !json.contains("REPO_DIR") || !json["REPO_DIR"].is_string() ||
      json["REPO_DIR"].get<std::string>().empty())
    throw Error(ErrorKind::settings, where + ": key REPO_DIR must be a non-empty text");
  fs::path repo = path_from_utf8(json["REPO_DIR"].get<std::string>());
  if (repo.is_relative()) repo = path_from_utf8(source_root) / repo;
  // Normalises the text without touching the disk, so the directory need not exist. "../repo"
  // under "/w/tree" becomes "/w/repo".
  return utf8_text(repo.lexically_normal().make_preferred());
}

// Both directories are resolved before they are compared, so links in either path do not matter.
// Each call resets ec, which is why it is tested after the first and again after the last; an
// error in resolving either directory gives false.
bool is_development_install(const fs::path& exe_dir, const fs::path& source_root) {
  std::error_code ec;
  const fs::path dev_install = fs::weakly_canonical(source_root / "bin" / APP_NAME, ec);
  return !ec && fs::exists(source_root / "deploy" / "repo_settings.json", ec) &&
         fs::weakly_canonical(exe_dir, ec) == dev_install && !ec;
}

SettingsInputs gather_settings_inputs() {
  SettingsInputs in;
  in.system_name = platform::system_name();
  in.on_windows = updater::ON_WINDOWS;
  in.on_mac = updater::ON_MAC;
  // A variable that is not set is left out of the map without complaint; compute_settings()
  // reports it only on the platform that needs it.
  for (const char* name : {"LOCALAPPDATA", "ProgramFiles", "PROGRAMDATA"})
    if (auto value = platform::env_var(name)) in.env[name] = *value;
  in.home_dir = platform::home_dir();

  // Packaged: the release's top directory holds the executable "main" and the
  // shipped "root.json"; the code's directory is then "app" below it, so that
  // its parent carries the data files. Otherwise the executable is a build of
  // the source tree, whose app directory the build records; so is a release
  // that a development run's update installed under the tree's bin/.
  const fs::path exe_dir = platform::executable_path().parent_path();
  const fs::path source_app_dir = path_from_utf8(VANDREL_SOURCE_APP_DIR);
  std::error_code ec;
  // A release installed by a development run has root.json as well, so the file alone does not
  // prove a packaged installation. The tree's root is two levels above the recorded app directory,
  // as in compute_settings().
  in.frozen = fs::is_regular_file(exe_dir / "root.json", ec) &&
              !is_development_install(exe_dir, source_app_dir.parent_path().parent_path());
  fs::path module_dir = exe_dir / "app";
  if (!in.frozen) {
    // A build copied away from its tree may find no part of that tree here
    // (on Windows the recorded path may not even name a drive): it runs on
    // without updates, and its update checks say why.
    std::error_code unresolved;
    module_dir = fs::weakly_canonical(source_app_dir, unresolved);
    if (unresolved) module_dir = source_app_dir.lexically_normal();
  }
  in.module_dir = utf8_text(module_dir.make_preferred());
  in.update_server = VANDREL_UPDATE_SERVER;
  in.read_repo_dir = read_repo_settings;
  return in;
}

namespace {
// A static inside a function is built on first use, so it does not depend on the order in which
// source files are initialised.
std::optional<Settings>& loaded() {
  static std::optional<Settings> s;
  return s;
}
}  // namespace

void load_settings_from_environment() {
  set_settings(compute_settings(gather_settings_inputs(), std::cout));
}

const Settings& settings() {
  if (!loaded()) throw std::logic_error("settings read before they were loaded");
  return *loaded();
}

// Assigns without a lock. A reference obtained earlier from settings() then shows the new values,
// and pointers or views into its old strings may dangle.
void set_settings(Settings s) { loaded() = std::move(s); }

}  // namespace vandrel::app
