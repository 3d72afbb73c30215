// Binding of the update check to the program's settings and installers.
#include "app/install/linux_install.h"
#include "app/install/windows_install.h"
#include "app/settings.h"
#include "app/update/update_check.h"
#include "updater/tuf_release_source.h"
#include "updater/update_client.h"

namespace vandrel::app {

// Copies the program's settings into the environment that an update check works from, and picks
// the installer by platform. The environment carries the function install itself and not its
// result, so the platform is looked at when the check calls it, just before a release is applied.
UpdateCheckEnvironment default_update_check_environment() {
  const Settings& s = settings();
  UpdateCheckEnvironment env;
  env.app_name = s.APP_NAME;
  env.app_version = s.APP_VERSION;
  env.install_dir = path_from_utf8(s.INSTALL_DIR);
  env.metadata_dir = path_from_utf8(s.METADATA_DIR);
  env.target_dir = path_from_utf8(s.TARGET_DIR);
  env.trusted_root_src = path_from_utf8(s.TRUSTED_ROOT_SRC);
  env.trusted_root_dst = path_from_utf8(s.TRUSTED_ROOT_DST);
  // Checks exclude each other through this one path, so concurrent checks must arrive at the same
  // file.
  env.lock_file = path_from_utf8(s.UPDATE_CACHE_DIR) / "update_check.lock";
  env.metadata_base_url = s.METADATA_BASE_URL;
  env.target_base_url = s.TARGET_BASE_URL;
  env.no_updates_reason = s.NO_UPDATES_REASON;
  env.source_factory = updater::tuf_release_source_factory();
  env.install = install;
  return env;
}

updater::Installer install() {
  const Settings& s = settings();
  if (s.ON_LINUX) return [](const updater::InstallRequest& r) { linux_install(r); };
  if (s.ON_WINDOWS) return [](const updater::InstallRequest& r) { windows_install(r); };
  // On other platforms the result is an empty function, which must be tested before it is called.
  return {};
}

}  // namespace vandrel::app
