// --check-config.
#include "app/driver/config_check.h"

#include <algorithm>
#include <exception>

#include "app/alerts/heartbeat.h"
#include "app/alerts/metrics.h"
#include "app/alerts/report.h"
#include "app/config/error.h"
#include "app/config/maintenance_config.h"
#include "app/run/stall_watch.h"

namespace vandrel::app {
namespace {

// Judges a configuration without acting on it. check_config gives up at once only when the file
// cannot be loaded or is not a JSON object; after that it goes on past each fault, so one run
// reports faults from several sections. Settings and entries are read inside try blocks, because
// reading a bad one throws Error. The flag `good` starts true, is only ever cleared, and decides
// both the last line and the exit status.
bool has_blank(const std::string& text) {
  return std::any_of(text.begin(), text.end(),
                     [](unsigned char c) { return c <= ' ' || c == 0x7f; });
}

// Tests the form only: text is needed on both sides of the last @, so "a@b" passes while "@b" and
// "a@" do not. A display name with angle brackets, or a list split by commas or semicolons, is
// refused.
bool looks_like_address(const std::string& text) {
  const auto at = text.rfind('@');
  return at != std::string::npos && at > 0 && at + 1 < text.size() && !has_blank(text) &&
         text.find_first_of("<>,;") == std::string::npos;
}

}  // namespace

// The entry's own refusal comes first and hides a bad PING_URL until it is mended.
std::optional<std::string> schedule_refusal(const RepoConfig& repo) {
  if (auto refusal = entry_refusal(repo)) return refusal;
  return ping_url_problem(repo);
}

std::optional<std::string> mail_settings_problem(const Checked<MailSettings>& settings) {
  MailSettings mail;
  try {
    // Missing or mistyped settings surface here as an Error, whose message then replaces the form
    // checks below. Those stop at the first fault, so one problem is told at a time.
    mail = settings.get();
  } catch (const Error& e) {
    return e.what();
  }
  // A slash or an @ means a URL or a mail address was given in place of the host name.
  if (mail.smtp_server.empty() || has_blank(mail.smtp_server) ||
      mail.smtp_server.find_first_of("/@") != std::string::npos)
    return "configuration: MAIL: SMTPServer must be a host name";
  if (!looks_like_address(mail.sender))
    return "configuration: MAIL: sender must be a mail address (name@domain)";
  if (!looks_like_address(mail.destination))
    return "configuration: MAIL: destination must be a mail address (name@domain)";
  if (mail.username.empty()) return "configuration: MAIL: USERNAME is empty";
  if (mail.password.empty()) return "configuration: MAIL: PASSWORD is empty";
  return std::nullopt;
}

int check_config(const std::filesystem::path& config_path, std::ostream& out) {
  const std::string origin = config_path.string();
  bool good = true;
  // Records the failure but does not return; the caller decides whether checking can go on.
  auto fail_start = [&](const std::string& why) {
    out << "Start-up would fail: " << why << '\n';
    good = false;
  };
  Configuration config;
  try {
    config = load_config(config_path);
  } catch (const Error& e) {
    fail_start(e.what());
    out << std::flush;
    return 1;
  }
  if (config.not_an_object) {
    fail_start(origin + ": the top level must be a JSON object, not " + *config.not_an_object);
    out << std::flush;
    return 1;
  }
  // Only a missing key counts as a fault. Another value, such as "WARNING", takes the last branch
  // and leaves `good` as it is.
  if (!config.has_log_level) {
    fail_start(origin + ": key \"LOG_LEVEL\" is missing");
  } else if (config.log_level && (*config.log_level == "DEBUG" || *config.log_level == "INFO" ||
                                  *config.log_level == "ERROR")) {
    out << "LOG_LEVEL: the log goes to ../backup.log from " << *config.log_level << " up\n";
  } else {
    out << "LOG_LEVEL: no log file; the log stays on the console\n";
  }
  // The start-up's own checks, in its order; each message is the one the
  // start-up would end with.
  auto setting = [&](const char* name, auto check) {
    // The check runs inside the try, so a setting that throws is reported and the next one is
    // still looked at.
    try {
      out << name << ": " << check() << '\n';
    } catch (const Error& e) {
      fail_start(e.within(origin).what());
    }
  };
  setting("STALL_TIMEOUT", [&] {
    // Converted to minutes as a double, so 90 seconds becomes 1.5 and is not cut to 1.
    return minutes_text(
               std::chrono::duration<double, std::ratio<60>>(config.stall_timeout.get()).count()) +
           " minutes";
  });
  setting("MAX_PARALLEL_BACKUPS",
          [&] { return std::to_string(config.max_parallel_backups.get()); });
  setting("METRICS_FILE", [&]() -> std::string {
    const auto& file = config.metrics_file.get();
    return file ? "written to " + file->string() : "not set";
  });

  if (!config.repositories.ok()) {
    try {
      // Called only for the Error it throws, which says why the list cannot be used.
      config.entries();
    } catch (const Error& e) {
      fail_start(e.what());
    }
  } else {
    const std::vector<RepoConfig>& repositories = config.entries();
    std::size_t scheduled = 0;
    for (std::size_t i = 0; i < repositories.size(); ++i) {
      const RepoConfig& repo = repositories[i];
      // The try is inside the loop, so an entry that throws does not keep the later ones from
      // being checked.
      try {
        const std::optional<std::string> problem = entry_problem(repo);
        const std::string name = repo_name(repo);
        maintenance_plan(repo);  // a bad keep policy or check key ends start-up
        std::optional<std::string> refusal = problem ? problem : schedule_refusal(repo);
        if (refusal) {
          out << "Repo " << name << ": not scheduled: " << *refusal << '\n';
          good = false;
        } else {
          ++scheduled;
          out << "Repo " << name << ": scheduled every " << minutes_text(*repo.interval_minutes)
              << " minutes" << (repo.ping_url ? ", with a heartbeat" : "") << '\n';
        }
      } catch (const Error& e) {
        fail_start(e.within(origin + ": REPOSITORIES[" + std::to_string(i) + "]").what());
      }
    }
    // Refused entries and those that threw are missing from the first number: three entries with
    // one of each give "1 of 3".
    out << scheduled << " of " << repositories.size() << " entries would be scheduled\n";
  }

  // Does not go through fail_start, since the agent would still start, but the exit status becomes
  // 1 all the same.
  if (auto problem = mail_settings_problem(config.mail)) {
    out << "MAIL: " << *problem << " (backups would run, but no mail would go out)\n";
    good = false;
  } else {
    out << "MAIL: complete\n";
  }
  out << (good ? "The configuration is good.\n" : "The configuration has faults.\n") << std::flush;
  return good ? 0 : 1;
}

}  // namespace vandrel::app
