// --check-config: reads the configuration as the start-up does and says,
// for each entry, whether the agent would schedule it and why not, and
// whether the mail settings are there and of the right form. It starts no
// restic, connects to nothing and never shows a secret: an administrator
// checks a configuration with it before deploying it.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "app/config/config.h"

namespace vandrel::app {

// Why an entry that validate_repo_config accepts is not scheduled all the
// same (entry_refusal, or its PING_URL), or none. Never shows a value that
// could be a secret.
std::optional<std::string> schedule_refusal(const RepoConfig& repo);

// What is wrong with the form of the MAIL settings (missing keys, wrong
// types, a server name or address that cannot be one), or none. Names keys,
// never values.
std::optional<std::string> mail_settings_problem(const Checked<MailSettings>& mail);

// Checks `config_path` and writes the findings to `out`. Returns 0 when the
// start-up would succeed, every entry would be scheduled and the mail
// settings are complete; 1 otherwise.
int check_config(const std::filesystem::path& config_path, std::ostream& out);

}  // namespace vandrel::app
