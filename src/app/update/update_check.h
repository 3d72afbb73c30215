// The update check: prepares the update cache and the trusted root, asks the
// update client for a newer release, prints its change notes and the
// download's progress, and hands the release to this platform's installer.
// It runs once at start on the main thread and then as scheduled jobs on
// worker threads; one check at a time works on the cache (a lock file in
// it), the others return at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/config/error.h"
#include "updater/install_request.h"
#include "updater/release_source.h"

namespace vandrel::app {

// Everything the update check takes from the settings and the platform.
struct UpdateCheckEnvironment {
  std::string app_name;                    // APP_NAME
  std::string app_version;                 // APP_VERSION
  std::filesystem::path install_dir;       // INSTALL_DIR
  std::filesystem::path metadata_dir;      // METADATA_DIR
  std::filesystem::path target_dir;        // TARGET_DIR
  std::filesystem::path trusted_root_src;  // TRUSTED_ROOT_SRC, shipped with the program
  std::filesystem::path trusted_root_dst;  // TRUSTED_ROOT_DST, the cached copy
  std::filesystem::path lock_file;         // in the update cache; its directory is one of the above
  // METADATA_BASE_URL and TARGET_BASE_URL; none (or empty) in a build
  // without an update server.
  std::optional<std::string> metadata_base_url;
  std::optional<std::string> target_base_url;
  // NO_UPDATES_REASON: non-empty when this build knows no trusted root.
  std::string no_updates_reason;
  std::function<updater::Installer()> install;   // the installer chooser, install()
  updater::ReleaseSourceFactory source_factory;  // the trusted repository
  std::istream* in = &std::cin;                  // the confirmation question's console
  std::ostream* out = &std::cout;                // change notes and progress
};

// The environment bound to the program's settings (update_check_binding.cpp).
UpdateCheckEnvironment default_update_check_environment();

// The installer for this platform, or an empty function when there is none.
updater::Installer install();

// One update check with the program's own environment: channel none, no
// confirmation asked. Throws on every failure; an installer that applies a
// release ends the program instead of returning.
void search_for_update();
void search_for_update(const UpdateCheckEnvironment& env);

// One pass of the update client with the pre-release channel (none, "rc",
// "b" or "a"). Throws on every failure.
void update(const UpdateCheckEnvironment& env, const std::optional<std::string>& channel,
            bool skip_confirmation = true);

// Writes "\r<percent>%" to standard output (to `out`), percent with one
// decimal, and a line end once the download reaches 100 %. With no expected
// size it writes "\r<bytes> bytes" instead.
void progress_hook(std::uint64_t bytes_downloaded, std::uint64_t bytes_expected);
void progress_hook(std::ostream& out, std::uint64_t bytes_downloaded, std::uint64_t bytes_expected);

// What progress_hook writes, as text.
std::string format_progress(std::uint64_t bytes_downloaded, std::uint64_t bytes_expected);

// `value` in fixed-point notation with one decimal: the nearest tenth of the
// exact binary value, an exact tie going to the even digit.
std::string format_tenths(double value);

// The "changes in this update:" block for a release's custom metadata.
void print_change_notes(std::ostream& out,
                        const std::optional<nlohmann::ordered_json>& custom_metadata);

}  // namespace vandrel::app
