// The four operations of the update check. They keep no state: each pass
// makes its own update client.
#include "app/update/update_check.h"

#include <charconv>
#include <system_error>

#include "app/config/config.h"
#include "base/log.h"
#include "updater/cache_lock.h"
#include "updater/update_client.h"

namespace vandrel::app {
namespace fs = std::filesystem;
namespace {

// Runs one pass of the update check, from the preconditions to the installer, and formats what the
// user sees on the way. search_for_update checks that a server is configured, prepares the
// directories, takes the cache lock, puts the trusted root in place and calls update. That
// function asks the client for a release and, if there is one, prints its notes and lets the
// client download and apply it, with progress_hook as the callback. Failed preparation steps
// become Error with the kind update_check, while a busy cache is no failure and just ends the
// check.
bool has_value(const std::optional<std::string>& url) { return url && !url->empty(); }

void require_update_server(const UpdateCheckEnvironment& env) {
  // The stated reason comes first, so a build that lacks both a trusted root and addresses reports
  // the former.
  if (!env.no_updates_reason.empty())
    throw Error(ErrorKind::update_check, "update check not possible: " + env.no_updates_reason);
  if (!has_value(env.metadata_base_url) || !has_value(env.target_base_url)) {
    throw Error(
        ErrorKind::update_check,
        "update check not possible: this build has no update server (it was built with an empty "
        "VANDREL_UPDATE_SERVER, or this platform has no update addresses)");
  }
}

void create_directory(const fs::path& dir, const char* what) {
  std::error_code ec;
  // Missing parents are created too, and a directory that already exists is no error.
  fs::create_directories(dir, ec);
  if (ec)
    throw Error(ErrorKind::update_check, std::string("cannot create the ") + what + " " +
                                             dir.string() + ": " + ec.message());
}

void seed_trusted_root(const UpdateCheckEnvironment& env) {
  std::error_code ec;
  // An existing copy is left as it is, so whatever root metadata the cache holds is not reset to
  // the shipped one. symlink_status does not follow links, so a link whose target is missing also
  // counts as existing.
  if (fs::exists(fs::symlink_status(env.trusted_root_dst, ec))) return;
  fs::copy_file(env.trusted_root_src, env.trusted_root_dst, fs::copy_options::none, ec);
  if (!ec)
    fs::permissions(env.trusted_root_dst, fs::status(env.trusted_root_src).permissions(), ec);
  if (ec) {
    throw Error(ErrorKind::update_check, "cannot copy the trusted root metadata " +
                                             env.trusted_root_src.string() + " to " +
                                             env.trusted_root_dst.string() + ": " + ec.message());
  }
  log::app().info("Trusted root metadata copied to cache.");
}

}  // namespace

void search_for_update() { search_for_update(default_update_check_environment()); }

void search_for_update(const UpdateCheckEnvironment& env) {
  require_update_server(env);
  const std::optional<std::string> channel;
  const bool skip_confirmation = true;
  // The directories come before the lock because the lock file lives in the update cache and
  // cannot be created in a missing directory.
  create_directory(env.install_dir, "install directory");
  create_directory(env.metadata_dir, "update metadata directory");
  create_directory(env.target_dir, "update target directory");
  // Checks that fall due together share the cache; the first one works on
  // it and the others have nothing to add.
  std::optional<updater::CacheLock> lock = updater::CacheLock::try_acquire(env.lock_file);
  if (!lock) {
    log::app().debug("Another update check is working on the update cache; this check is skipped.");
    return;
  }
  seed_trusted_root(env);
  update(env, channel, skip_confirmation);
}

void update(const UpdateCheckEnvironment& env, const std::optional<std::string>& channel,
            bool skip_confirmation) {
  // Repeated here because update can be called directly, and the two addresses are dereferenced
  // below, which needs both to be present.
  require_update_server(env);
  updater::UpdateClient client(
      updater::UpdateClientConfig{env.app_name, env.install_dir, env.app_version, env.metadata_dir,
                                  *env.metadata_base_url, env.target_dir, *env.target_base_url,
                                  false},
      env.source_factory, *env.in, *env.out,
      [](updater::NoticeLevel level, const std::string& text) {
        // Errors keep their level in the log; notices of any other level are written as debug
        // records.
        if (level == updater::NoticeLevel::error)
          log::app().error(text);
        else
          log::app().debug(text);
      });
  std::optional<updater::Release> release = client.check_for_updates(channel);
  if (!release) return;
  print_change_notes(*env.out, release->custom_metadata);
  std::ostream& out = *env.out;
  auto progress = [&out](std::uint64_t done, std::uint64_t expected) {
    progress_hook(out, done, expected);
  };
  // The installer is chosen only now, when the release is about to be applied.
  updater::Installer installer = env.install ? env.install() : updater::Installer{};
  client.download_and_apply(*release, skip_confirmation, progress, false, std::nullopt,
                            std::string("install.log"), installer);
}

void print_change_notes(std::ostream& out,
                        const std::optional<nlohmann::ordered_json>& custom_metadata) {
  // A missing, non-object or empty value prints nothing. An object with other keys but no
  // "changes", or with null there, still prints the heading.
  if (!custom_metadata || !custom_metadata->is_object() || custom_metadata->empty()) return;
  out << "changes in this update:\n";
  auto it = custom_metadata->find("changes");
  if (it != custom_metadata->end() && !it->is_null()) {
    // The array ["a", "b"] gives two bullet lines; a single value such as "a" gives one.
    if (it->is_array()) {
      for (const auto& note : *it) out << "\t- " << text_form(note) << "\n";
    } else {
      out << "\t- " << text_form(*it) << "\n";
    }
  }
  out << std::flush;
}

std::string format_tenths(double value) {
  // to_chars rounds the exact binary value, as printf does; 320 characters
  // hold the longest double in this notation (309 digits, ".", one decimal).
  char buf[320];
  // For example 0.25 is an exact tie and gives "0.2", while 0.75 gives "0.8". to_chars writes no
  // terminating zero, so the string is built from the end pointer.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 1);
  return ec == std::errc() ? std::string(buf, end) : "nan";
}

std::string format_progress(std::uint64_t bytes_downloaded, std::uint64_t bytes_expected) {
  // Without an expected size there is nothing to divide by, so the plain byte count is shown.
  if (bytes_expected == 0) return "\r" + std::to_string(bytes_downloaded) + " bytes";
  // Converting before dividing keeps the fraction: 3 of 8 bytes give 37.5 and the text "\r37.5%".
  // The leading "\r" lets the next report overwrite this one on a console.
  double percent =
      static_cast<double>(bytes_downloaded) / static_cast<double>(bytes_expected) * 100;
  std::string text = "\r" + format_tenths(percent) + "%";
  // The test uses the unrounded value: 9999 of 10000 bytes show as "100.0%" but add no line end,
  // while equal counts give exactly 100 and do.
  if (percent >= 100) text += "\n";
  return text;
}

void progress_hook(std::ostream& out, std::uint64_t bytes_downloaded,
                   std::uint64_t bytes_expected) {
  out << format_progress(bytes_downloaded, bytes_expected) << std::flush;
}

void progress_hook(std::uint64_t bytes_downloaded, std::uint64_t bytes_expected) {
  progress_hook(std::cout, bytes_downloaded, bytes_expected);
}

}  // namespace vandrel::app
