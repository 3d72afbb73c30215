// The update client: finds the newest release above the running version in
// a trusted repository, downloads and verifies it, unpacks it into a fresh
// directory of its own and hands it to the platform installer.
//
// One client serves one pass of an update check on one thread; it owns the
// release source it makes. Callers keep other checks off the same cache
// (CacheLock).
#pragma once

#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "updater/install_request.h"
#include "updater/release_history.h"
#include "updater/release_source.h"
#include "updater/version.h"

namespace vandrel::updater {

// The eight values a client is made from.
struct UpdateClientConfig {
  std::string app_name;
  std::filesystem::path app_install_dir;
  std::string current_version;
  std::filesystem::path metadata_dir;
  std::string metadata_base_url;
  std::filesystem::path target_dir;
  std::string target_base_url;
  bool refresh_required = false;
};

// A newer release found by the check.
struct Release {
  std::string version_text;  // as in the target name
  Version version;
  ReleaseTarget target;
  // The target's custom object; absent when there is none or it is no map.
  std::optional<nlohmann::ordered_json> custom_metadata;
};

// The newest release of `app_name` above `current` that the channel offers,
// among `targets`; names that are no release of the application are passed
// over. Nothing when there is none.
std::optional<Release> select_release(std::string_view app_name, const Version& current,
                                      const std::optional<std::string>& channel,
                                      const std::vector<ReleaseTarget>& targets);

// What a pass has to say beyond its result, for the caller's log.
enum class NoticeLevel { debug, error };
using NoticeSink = std::function<void(NoticeLevel, const std::string&)>;

// The file in the target directory where a client keeps its release history
// (release_history.h).
std::filesystem::path release_history_file(const std::filesystem::path& target_dir);

class UpdateClient {
 public:
  // Throws VersionError when the current version is no version. `in` and
  // `out` are the console of the confirmation question; they must outlive
  // the client. `notices` receives what the release history has to say.
  UpdateClient(UpdateClientConfig config, ReleaseSourceFactory factory, std::istream& in = std::cin,
               std::ostream& out = std::cout, NoticeSink notices = {});
  UpdateClient(const UpdateClient&) = delete;
  UpdateClient& operator=(const UpdateClient&) = delete;

  // Refreshes the trusted metadata and looks for a newer release. A release
  // that was installed before and left the program at another version (an
  // ERROR notice, once), or that was refused before, is passed over (a DEBUG
  // notice) while the repository offers that same archive. Throws on any
  // failure of the source.
  std::optional<Release> check_for_updates(const std::optional<std::string>& channel);

  // Downloads `release` (progress through `progress_hook`), has the source
  // verify it, unpacks it and calls `installer` with the installer
  // contract's values. An archive that cannot be unpacked is remembered as
  // refused (and removed from the cache); the release handed to an
  // installer that ends the program is remembered until the next check. Without `skip_confirmation`
  // it first asks on the console and goes on only on an explicit yes. Throws UpdateError when there
  // is no installer, and every failure of download, verification, unpacking or installer. Must
  // follow check_for_updates on this client.
  void download_and_apply(const Release& release, bool skip_confirmation,
                          const ProgressCallback& progress_hook, bool purge_dst_dir,
                          std::optional<std::vector<std::filesystem::path>> exclude_from_purge,
                          std::optional<std::string> log_file_name, const Installer& installer);

  // The directory below the target directory that holds unpacked releases.
  static std::filesystem::path unpack_root(const std::filesystem::path& target_dir);

 private:
  bool confirmed(const Release& release);
  void notice(NoticeLevel level, const std::string& text) const;
  // Settles the release handed to the installer before this program started.
  void settle_installing(ReleaseHistory& history);

  UpdateClientConfig config_;
  ReleaseSourceFactory factory_;
  Version current_;
  std::istream& in_;
  std::ostream& out_;
  NoticeSink notices_;
  std::unique_ptr<ReleaseSource> source_;
};

}  // namespace vandrel::updater
