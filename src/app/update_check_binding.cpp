// Binding of the update check to the program's settings and installers.
//
// TO BE COMPLETED when the settings and the installers are merged: fill the
// environment from the settings and return the platform's installer. Until
// then the environment has no update addresses, so every check fails at once
// saying that the build has no update server.
#include "app/app.h"
#include "app/update_check.h"

namespace vandrel::app {

UpdateCheckEnvironment default_update_check_environment() {
  UpdateCheckEnvironment env;
  env.app_name = APP_NAME;
  env.app_version = APP_VERSION;
  // TO BE COMPLETED from the settings:
  //   env.install_dir = INSTALL_DIR;  env.metadata_dir = METADATA_DIR;  env.target_dir = TARGET_DIR;
  //   env.trusted_root_src = TRUSTED_ROOT_SRC;  env.trusted_root_dst = TRUSTED_ROOT_DST;
  //   env.lock_file = UPDATE_CACHE_DIR / "update_check.lock";
  //   env.metadata_base_url = METADATA_BASE_URL;  env.target_base_url = TARGET_BASE_URL;  (none: no server)
  //   env.source_factory = updater::tuf_release_source_factory();
  env.install = install;
  return env;
}

updater::Installer install() {
  // TO BE COMPLETED: ON_LINUX -> linux_install, ON_WINDOWS -> windows_install,
  // each taking an updater::InstallRequest; otherwise no installer.
  return {};
}

}  // namespace vandrel::app
