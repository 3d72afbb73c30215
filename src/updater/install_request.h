// The installer contract: the named values that the update client hands to
// the platform installer once a release is downloaded, verified and unpacked.
// An installer starts its install script and ends the program; it reports a
// failure by throwing.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vandrel::updater {

struct InstallRequest {
  std::filesystem::path src_dir;  // the unpacked release, the client's own directory
  std::filesystem::path dst_dir;  // the install directory
  bool purge_dst_dir = false;     // empty dst_dir (but for the exclusions) before copying
  std::optional<std::vector<std::filesystem::path>> exclude_from_purge;  // none: null
  std::optional<std::string> log_file_name;                               // none: null
  // Further named values the client adds, in the order added (an object).
  nlohmann::ordered_json extra = nlohmann::ordered_json::object();
};

using Installer = std::function<void(const InstallRequest&)>;

}  // namespace vandrel::updater
