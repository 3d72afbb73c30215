// The Linux installer: writes "update_and_restart.sh" into the install
// directory, starts it without waiting and ends the program with status 0.
// The script waits for the program to be gone, copies the new release over
// the installation, runs the new "main" and cleans up after it has ended.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "updater/install_request.h"

namespace vandrel::app {

// The installer's edges; tests replace them.
struct LinuxInstallEdges {
  // Starts argv as a child that nobody waits for (process::spawn_detached).
  std::function<void(const std::vector<std::string>& argv)> start;
  // Removes one entry of the install directory (updater::remove_path).
  std::function<std::error_code(const std::filesystem::path&)> remove_path;
};
LinuxInstallEdges real_linux_install_edges();

// Purges dst_dir if asked, writes and starts the script, then ends the
// program through exit_program(0). Throws, leaving the program running, if
// dst_dir cannot be listed or the script cannot be written, made executable
// or started; nothing done before is undone.
void linux_install(const updater::InstallRequest& request);
void linux_install(const updater::InstallRequest& request, const LinuxInstallEdges& edges);

// The 15-line script for the two directory texts.
std::string linux_update_script(std::string_view src_dir, std::string_view dst_dir);

// `text` written so that bash, inside double quotes, reads it back unchanged:
// '"', '$', '`' and '\' get a backslash in front; nothing else changes.
std::string escape_for_bash_double_quotes(std::string_view text);

// Path equality of two POSIX path texts, component by component and
// case-sensitive: repeated separators, "." components and a trailing
// separator make no difference; ".." is a component like any other.
bool same_posix_path(std::string_view a, std::string_view b);

// The named values of `request` that the Linux installer does not use, in
// the order received: log_file_name and the Windows options when given, then
// the further values.
nlohmann::ordered_json unused_linux_install_values(const updater::InstallRequest& request);

}  // namespace vandrel::app
