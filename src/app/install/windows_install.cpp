// The Windows installer's platform-neutral steps: option text, log lines,
// template filling, logging, and the order of creation, start and exit.
#include "app/install/windows_install.h"

#include <random>
#include <system_error>

#include "app/install/windows_service.h"
#include "app/settings.h"
#include "base/log.h"
#include "base/owner_only_file.h"
#include "base/program_exit.h"
#include "base/utf8_path.h"
#include "updater/platform_utils.h"

namespace vandrel::app {
namespace fs = std::filesystem;

namespace {

// Builds a batch script from a template and hands the update over to it. windows_install gathers
// the options, log lines and environment, fills the template, creates the script file, has it
// checked, then starts it and ends the program. A failed check deletes the script and throws
// instead, which leaves the running program in place. Paths are escaped where they become batch
// text and stay raw in the environment and the log. The steps that touch the system mostly go
// through the edges passed in.
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

}  // namespace

// Works in one pass from left to right and copies a value without scanning it again, so braces
// inside a path or a finished snippet stay as they are. With x = 1, "a{{{x}}}" becomes "a{1}": the
// first pair gives a brace, {x} gives 1, the last pair gives a brace. Values that no field names
// are ignored.
std::string fill_template(std::string_view tmpl, const std::map<std::string, std::string>& values,
                          std::string_view what) {
  std::string out;
  out.reserve(tmpl.size());
  std::size_t i = 0;
  while (i < tmpl.size()) {
    char c = tmpl[i];
    // Doubled braces have to be tested before single ones, or "{{" would be taken for the start of
    // a field.
    if (c == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '{') {
      out += '{';
      i += 2;
    } else if (c == '}' && i + 1 < tmpl.size() && tmpl[i + 1] == '}') {
      out += '}';
      i += 2;
    } else if (c == '}') {
      throw Error(ErrorKind::bad_template,
                  std::string(what) + ": single '}' at offset " + std::to_string(i));
    } else if (c == '{') {
      std::size_t close = tmpl.find('}', i + 1);
      if (close == std::string_view::npos)
        throw Error(ErrorKind::bad_template,
                    std::string(what) + ": '{' at offset " + std::to_string(i) + " is not closed");
      std::string name(tmpl.substr(i + 1, close - i - 1));
      // Turns away the empty field {}, positions such as {0} and format suffixes such as {x:5}, so
      // none of them reaches the script unfilled.
      bool plain = !name.empty() && is_name_start(name[0]);
      for (char n : name) plain = plain && is_name_char(n);
      if (!plain)
        throw Error(ErrorKind::bad_template, std::string(what) + ": field {" + name +
                                                 "} at offset " + std::to_string(i) +
                                                 " is not a plain name");
      auto it = values.find(name);
      if (it == values.end())
        throw Error(ErrorKind::bad_template,
                    std::string(what) + ": no value for field {" + name + "}");
      out += it->second;
      i = close + 1;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

std::vector<std::string> robocopy_option_list(const updater::InstallRequest& request) {
  // An override replaces the whole list: the purge flag and the exclusions then add nothing, and
  // its texts are used without escaping.
  if (request.robocopy_options_override) return *request.robocopy_options_override;
  std::vector<std::string> options = updater::WIN_ROBOCOPY_OVERWRITE;
  if (request.purge_dst_dir) {
    options.push_back(updater::WIN_ROBOCOPY_PURGE);
    // Exclusions count only together with a purge. The option is written once, with the paths
    // following it, and is left out when there are none.
    if (request.exclude_from_purge && !request.exclude_from_purge->empty()) {
      options.push_back(updater::WIN_ROBOCOPY_EXCLUDE_FROM_PURGE);
      // Paths in the batch text: a '%' would otherwise be expanded.
      for (const auto& exclusion : *request.exclude_from_purge)
        options.push_back(escape_for_batch(exclusion.text));
    }
  }
  return options;
}

std::string escape_for_batch(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // In a batch file cmd reads "%%" as one percent sign, so "100%" is written as "100%%".
    // Escaping a text twice would leave a doubled sign in the path.
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// Expects bare line feeds: "a\nb" becomes "a\r\nb", while a line that already ends in "\r\n" would
// get a second carriage return.
std::string to_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string random_name_part() {
  static constexpr char digits[] = "0123456789abcdef";
  std::random_device device;
  // Both bounds are inclusive, which matches the 16 digits. Sixteen draws of four bits give a name
  // part of 64 bits.
  std::uniform_int_distribution<int> digit(0, 15);
  std::string out;
  for (int i = 0; i < 16; ++i) out += digits[digit(device)];
  return out;
}

fs::path system_temp_dir() { return fs::temp_directory_path(); }

fs::path create_batch_file_in(const fs::path& dir, std::string_view text) {
  const std::string bytes = to_system_encoding(text);
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path path =
        dir / (updater::WIN_SCRIPT_PREFIX + random_name_part() + updater::WIN_SCRIPT_SUFFIX);
    // A false result counts as a name already taken and leads to a new draw, up to 100 times, so
    // an existing file is not reused.
    if (write_new_owner_only_file(path, bytes, "batch file", FlushToDisk::no)) return path;
  }
  throw std::system_error(
      std::make_error_code(std::errc::file_exists),
      "cannot create batch file in " + utf8_text(dir) + ": every name drawn was taken");
}

WindowsInstallEdges real_windows_install_edges() {
  return {
      .create_batch_file =
          [](const std::string& text) { return create_batch_file_in(system_temp_dir(), text); },
      .check = [](const fs::path& script,
                  const BatchEnvironment& env) { return check_batch_file(script, env); },
      .start = [](const fs::path& script, unsigned long flags,
                  const BatchEnvironment& env) { start_batch_file(script, flags, env); },
      .run_as_admin = [](const fs::path& script) { updater::run_batch_as_admin(script); },
      .service_name = [] { return running_service_name(); },
  };
}

void windows_install(const updater::InstallRequest& request) {
  windows_install(request, real_windows_install_edges());
}

void windows_install(const updater::InstallRequest& request, const WindowsInstallEdges& edges) {
  auto& log = log::app();
  const auto extra =
      request.batch_template_extra_kwargs.value_or(std::map<std::string, std::string>{});

  std::string option_text;
  for (const auto& option : robocopy_option_list(request)) {
    if (!option_text.empty()) option_text += ' ';
    option_text += option;
  }

  BatchEnvironment env = {{"VANDREL_SRC_DIR", request.src_dir.text},
                          {"VANDREL_DST_DIR", request.dst_dir.text}};
  // A service comes back through the service manager, not as a program of
  // the batch file's.
  if (const std::string service = edges.service_name(); !service.empty())
    env["VANDREL_SERVICE"] = service;
  // Stays empty without a log file name. The field log_lines still gets a value below, so the
  // template fills with nothing there instead of failing.
  std::string log_lines;
  if (request.log_file_name && !request.log_file_name->empty()) {
    const std::string log_file_path =
        join_path(PathStyle::Windows, request.dst_dir.text, *request.log_file_name);
    env["VANDREL_INSTALL_LOG"] = log_file_path;
    // The snippet is filled on its own and goes into the main template as a finished value. The
    // path is escaped here and must not be escaped again later.
    log_lines =
        fill_template(updater::WIN_LOG_LINES, {{"log_file_path", escape_for_batch(log_file_path)}},
                      "log-lines snippet");
    log.info("logging install script output to " + log_file_path);
  }

  // The directory texts stand in double quotes in the batch file, where only
  // '%' would change what it runs.
  std::map<std::string, std::string> values = {
      {"src_dir", escape_for_batch(request.src_dir.text)},
      {"dst_dir", escape_for_batch(request.dst_dir.text)},
      {"work_dir", escape_for_batch(utf8_text(fs::current_path()))},
      {"robocopy_options", option_text},
      {"log_lines", log_lines},
      {"delete_self", updater::WIN_DELETE_SELF},
  };
  for (const auto& [name, value] : extra) {
    // emplace leaves an existing key alone and reports false, so an extra value can add a field of
    // a custom template but cannot replace one such as src_dir. Extra values go in unescaped, as
    // batch text.
    if (!values.emplace(name, value).second)
      throw Error(ErrorKind::bad_template, "batch_template_extra_kwargs: \"" + name +
                                               "\" is one of the fixed template values");
  }
  const std::string script = fill_template(
      request.batch_template.value_or(updater::WIN_BATCH_TEMPLATE), values, "batch template");

  log.debug("writing windows batch script:\n" + script);
  // The line ends are converted only for the file; the log above shows the script with plain line
  // feeds.
  const fs::path created = edges.create_batch_file(to_crlf(script));
  log.debug("temporary batch script created: " + utf8_text(created));

  // canonical() needs an existing file, so it has to follow the creation. The check and the start
  // then both use the same absolute path.
  const fs::path script_path = fs::canonical(created);
  // Before the program ends: if cmd cannot reach the directories or the new
  // program does not start from there, the update would leave no agent
  // running. This one runs on and says why; its next check tries again.
  if (const int status = edges.check(script_path, env); status != 0) {
    // A failed removal is ignored, so that the error thrown below still tells why the check
    // failed.
    std::error_code ignored;
    fs::remove(script_path, ignored);
    const std::string why =
        status == 2   ? "it did not get the directories"
        : status == 3 ? "cmd cannot reach the install directory " + request.dst_dir.text
        : status == 4 ? "the new program in " + request.src_dir.text + " does not start"
                      : "it ended with status " + std::to_string(status);
    throw Error(ErrorKind::update_check,
                "the install script's check failed: " + why + "; the update is not installed");
  }
  log.debug("starting script in new console: " + utf8_text(script_path));
  if (request.as_admin.value_or(false)) {
    log.debug("as admin");
    edges.run_as_admin(script_path);
  } else {
    unsigned long flags = WIN_CREATE_NEW_CONSOLE;
    if (request.process_creation_flags) {
      log.debug("using custom process creation flags");
      // Custom flags replace the default instead of being added to it, so a caller who also wants
      // a new console has to include that flag.
      flags = *request.process_creation_flags;
    }
    edges.start(script_path, flags, env);
  }
  log.debug("exiting");
  // Reached only when the start has returned normally; an exception from it leaves this program
  // running.
  exit_program(0);
}

}  // namespace vandrel::app
