// The Linux installer and its script.
#include "app/install/linux_install.h"

#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "app/settings.h"
#include "base/log.h"
#include "base/program_exit.h"
#include "process/process.h"
#include "updater/platform_utils.h"

namespace vandrel::app {
namespace fs = std::filesystem;

namespace {

// Replaces an installation by handing over to a generated bash script. linux_install empties the
// target directory if asked, sparing the entries that same_posix_path matches with an exclusion,
// then writes the script there, starts it and ends the program, so that the copying happens after
// this process is gone. The removal and the start go through the edges passed in, while the file
// writing is done directly.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t next = path.find('/', i);
    if (next == std::string_view::npos) next = path.size();
    auto part = path.substr(i, next - i);
    if (!part.empty() && part != ".") out.push_back(part);
    // Steps over the separator. Behind the last part i becomes size() + 1, which ends the loop;
    // "/a//./b/" yields "a" and "b".
    i = next + 1;
  }
  return out;
}

}  // namespace

std::string escape_for_bash_double_quotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // These four stay special to bash inside double quotes. A directory named a$b has to appear as
    // a\$b, or bash would put the value of the variable b in its place.
    if (c == '"' || c == '$' || c == '`' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string linux_update_script(std::string_view src_dir, std::string_view dst_dir) {
  const std::string src = escape_for_bash_double_quotes(src_dir);
  const std::string dst = escape_for_bash_double_quotes(dst_dir);
  const std::string indent(8, ' ');
  std::string s;
  s += "#!/bin/bash\n";
  s += indent + "# Wait for main process to exit\n";
  s += indent + "sleep 2\n";
  s += "\n";
  s += indent + "# Copy new files\n";
  // The star stands outside the quotes so that bash expands it, while the quoted directory text
  // keeps a space from splitting the path.
  s += indent + "cp -r \"" + src + "\"/* \"" + dst + "/\"\n";
  s += indent + "chmod +x \"" + dst + "/main\"\n";
  s += "\n";
  s += indent + "# Restart application\n";
  // Runs in the foreground, so the cleanup lines below wait until the new program has ended.
  s += indent + "\"" + dst + "/main\"\n";
  s += "\n";
  s += indent + "# Clean up\n";
  s += indent + "rm \"" + src + "/main\"\n";
  // The script removes its own file only: a later update may have put a new
  // script under the same name meanwhile (bash holds its script open as
  // descriptor 255).
  s += indent + "[ \"$0\" -ef /dev/fd/255 ] && rm \"$0\"  # Remove this script\n";
  s += indent;
  return s;
}

bool same_posix_path(std::string_view a, std::string_view b) {
  bool a_abs = a.starts_with('/'), b_abs = b.starts_with('/');
  // components() drops the leading slash, so "/opt/app" and "opt/app" would compare equal without
  // the first test. "/opt//app/" and "/opt/app" are the same path here.
  return a_abs == b_abs && components(a) == components(b);
}

nlohmann::ordered_json unused_linux_install_values(const updater::InstallRequest& r) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (r.log_file_name) out["log_file_name"] = *r.log_file_name;
  if (r.as_admin) out["as_admin"] = *r.as_admin;
  if (r.batch_template) out["batch_template"] = *r.batch_template;
  if (r.batch_template_extra_kwargs)
    out["batch_template_extra_kwargs"] = *r.batch_template_extra_kwargs;
  if (r.robocopy_options_override) out["robocopy_options_override"] = *r.robocopy_options_override;
  if (r.process_creation_flags) out["process_creation_flags"] = *r.process_creation_flags;
  // An extra value whose name is already present overwrites it and keeps the earlier position. An
  // extra that is not an object, such as null, adds nothing.
  if (r.extra.is_object())
    for (const auto& [name, value] : r.extra.items()) out[name] = value;
  return out;
}

LinuxInstallEdges real_linux_install_edges() {
  return {
      .start = [](const std::vector<std::string>& argv) { process::spawn_detached(argv); },
      .remove_path = [](const fs::path& p) { return updater::remove_path(p); },
  };
}

void linux_install(const updater::InstallRequest& request) {
  linux_install(request, real_linux_install_edges());
}

void linux_install(const updater::InstallRequest& request, const LinuxInstallEdges& edges) {
  auto& log = log::app();
  const std::string& src_dir = request.src_dir.text;
  const std::string& dst_dir = request.dst_dir.text;

  // The replace handler swaps invalid UTF-8 for a replacement character. With the default handler
  // dump would throw, and a mere log line would stop the install.
  log.debug("Kwargs not used: " +
            unused_linux_install_values(request).dump(
                -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));

  if (request.purge_dst_dir) {
    std::vector<std::string> exclusions;
    for (const auto& item : request.exclude_from_purge.value_or(std::vector<updater::PathText>{}))
      exclusions.push_back(item.text);
    log.debug("Purging content of " + dst_dir);
    // The names are collected before the first removal, because it is unspecified whether a
    // directory_iterator notices entries that vanish while it runs.
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(path_from_utf8(dst_dir))) {
      entries.push_back(join_path(PathStyle::Posix, dst_dir, utf8_text(entry.path().filename())));
    }
    for (const auto& entry : entries) {
      bool excluded = false;
      // The comparison is on texts built from dst_dir, so an exclusion has to name a direct entry
      // in the same form: with "/opt/app", "/opt/app/data" spares data, but the relative "data"
      // matches nothing.
      for (const auto& exclusion : exclusions)
        excluded = excluded || same_posix_path(entry, exclusion);
      // A returned error is dropped on purpose: an entry that cannot be removed does not stop the
      // purge or the install.
      if (!excluded) (void)edges.remove_path(path_from_utf8(entry));
    }
  }

  log.debug("Moving content of " + src_dir + " to " + dst_dir + ".");

  const std::string script_path = join_path(PathStyle::Posix, dst_dir, "update_and_restart.sh");
  // The script is written under a name of its own and renamed over the old
  // one: the script of the previous update may still be running (waiting
  // for the program it started, which is this one), and bash reads a script
  // as it goes, so rewriting that file in place would run the new text from
  // the old one's position.
  const std::string partial = script_path + ".partial-" + std::to_string(::getpid());
  {
    std::ofstream out(path_from_utf8(partial), std::ios::binary | std::ios::trunc);
    if (!out)
      throw std::system_error(errno, std::generic_category(),
                              "cannot write update script " + script_path);
    out << linux_update_script(src_dir, dst_dir);
    // Closing flushes the buffer, so a full disk may show only here. The stream is therefore
    // tested a second time before the file is put to use.
    out.close();
    if (!out) {
      // Saved first, since the removal below may change errno.
      int error = errno;
      std::error_code ec;
      fs::remove(path_from_utf8(partial), ec);
      throw std::system_error(error, std::generic_category(),
                              "cannot write update script " + script_path);
    }
  }
  try {
    // The mode is set before the rename, so the final name never stands for a new script that
    // cannot be executed yet.
    fs::permissions(path_from_utf8(partial), static_cast<fs::perms>(0755),
                    fs::perm_options::replace);
    fs::rename(path_from_utf8(partial), path_from_utf8(script_path));
  } catch (...) {
    // The error_code form keeps a failed removal from throwing and hiding the exception that is
    // passed on.
    std::error_code ec;
    fs::remove(path_from_utf8(partial), ec);
    throw;
  }

  log.debug("Starting update script: " + script_path);
  edges.start({script_path});
  // The script waits a fixed two seconds before it copies, so nothing slow belongs between the
  // start and this exit.
  exit_program(0);
}

}  // namespace vandrel::app
