// What the update client hands to an installer once it has unpacked a new
// release: the named values of the installer contract, the Windows
// installer's own options, and any further values the client adds.
//
// The Linux installer (app/linux_install.h) and the Windows installer
// (app/windows_install.h) both take an InstallRequest; each reads the members
// it knows and treats the rest as further named values.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/utf8_path.h"

namespace vandrel::updater {

// A directory or file given as a path or as a text; either way the installers
// work with its text form (UTF-8, the platform's own notation), unchanged.
struct PathText {
  std::string text;

  PathText() = default;
  PathText(std::string t) : text(std::move(t)) {}
  PathText(const char* t) : text(t) {}
  PathText(const std::filesystem::path& p) : text(utf8_text(p)) {}
  bool operator==(const PathText&) const = default;
  // The text as a path of the running platform.
  std::filesystem::path path() const { return path_from_utf8(text); }
};

struct InstallRequest {
  // The installer contract.
  PathText src_dir{};          // the unpacked new release
  PathText dst_dir{};          // the install directory
  bool purge_dst_dir = false;  // empty dst_dir (but for the exclusions) first
  std::optional<std::vector<PathText>> exclude_from_purge{};  // entries a purge spares
  std::optional<std::string> log_file_name{};  // install log inside dst_dir (Windows)

  // Linux: accepted and not used.
  bool symlinks = false;

  // Windows options; no value means the installer's default.
  std::optional<bool> as_admin{};               // default false
  std::optional<std::string> batch_template{};  // default WIN_BATCH_TEMPLATE
  std::optional<std::map<std::string, std::string>> batch_template_extra_kwargs{};
  std::optional<std::vector<std::string>> robocopy_options_override{};
  std::optional<unsigned long> process_creation_flags{};  // default CREATE_NEW_CONSOLE

  // Further named values, in the order the update client adds them; every
  // installer accepts and ignores them.
  nlohmann::ordered_json extra = nlohmann::ordered_json::object();
};

// An installer: starts its install script and ends the program with exit
// status 0, or throws, leaving the program running.
using Installer = std::function<void(const InstallRequest&)>;

}  // namespace vandrel::updater
