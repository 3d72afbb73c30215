// The configuration file "../config.json", read once at start into types:
// the top level, one repository entry each, and the mail settings. Nothing
// after the reader looks at the file's JSON again.
//
// A key is read by its type's reader only. Where the program finds a bad
// value later than at load (a key that validation does not test, a
// top-level setting that start-up checks at its own step), the reader keeps
// the value or the message of that failure (Checked), and the failure comes
// where it always did.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/config/error.h"
#include "app/config/maintenance_config.h"
#include "http/request.h"
#include "scheduler/clock.h"

namespace vandrel::app {

// JSON with the members of every object kept in file order.
using Json = nlohmann::ordered_json;

// A value, or the message of the configuration error (Error, config) that
// asking for it throws.
template <typename T>
class Checked {
 public:
  Checked() : state_(std::in_place_index<1>, "not read") {}
  static Checked of(T value) {
    Checked c;
    c.state_.template emplace<0>(std::move(value));
    return c;
  }
  static Checked failing(std::string message) {
    Checked c;
    c.state_.template emplace<1>(std::move(message));
    return c;
  }

  bool ok() const { return state_.index() == 0; }
  // The value; throws Error (config) with the message otherwise.
  const T& get() const {
    if (!ok()) throw Error(ErrorKind::config, std::get<1>(state_));
    return std::get<0>(state_);
  }
  // The value, or none.
  const T* find() const { return std::get_if<0>(&state_); }

 private:
  // One or the other, never both: an entry holds a dozen of these, and ten
  // thousand entries are nothing unusual.
  std::variant<T, std::string> state_;
};

// How a key of an entry is written, as far as validation asks.
enum class Presence { missing, null, given };

// A text key of an entry: whether it is there, what kind of value it holds
// (value_kind, for messages), and its text or the message of the run that
// needs it and finds something else.
struct TextKey {
  Presence presence = Presence::missing;
  std::string kind;
  Checked<std::string> text;

  // The text, or none when the value is no text.
  const std::string* if_text() const { return text.find(); }
};

// One element of REPOSITORIES, read once. Built from the element's JSON
// (an implicit conversion, so that an entry can be written as JSON where one
// is needed); nothing writes to it afterwards.
struct RepoConfig {
  RepoConfig();
  RepoConfig(const Json& entry);

  // The element's kind (value_kind) when it is no object; none for an object.
  std::optional<std::string> not_an_object;

  // REPO_NAME as records, job names and subjects show it (a text as it is,
  // an array or object by its kind); none when the key is missing.
  std::optional<std::string> name;
  // REPO_NAME and REPO_URL in their text form, empty when missing: the
  // entry's place in the state files.
  std::string name_text, url_text;

  TextKey backend;         // REPO_BACKEND
  TextKey url;             // REPO_URL
  TextKey files;           // FILES_TO_BACKUP
  TextKey exclude;         // EXCLUDE_FILES
  TextKey password;        // RESTIC_PASSWORD
  TextKey pack_size;       // RESTIC_PACK_SIZE
  TextKey aws_key_id;      // AWS_ACCESS_KEY_ID
  TextKey aws_secret_key;  // AWS_SECRET_ACCESS_KEY
  TextKey rest_user;       // REST_USER
  TextKey rest_password;   // REST_PASSWORD

  // BACKUP_INTERVAL: whether it is there, its kind, its minutes when it is a
  // number.
  Presence interval_presence = Presence::missing;
  std::string interval_kind;
  std::optional<double> interval_minutes;

  // PING_URL: its address when it is given and good; why it cannot be used
  // (naming the key, never its value) when it is given and bad.
  std::optional<std::string> ping_url;
  std::optional<http::Address> ping_address;
  std::optional<std::string> ping_url_problem;

  // The keep policy, maintenance and check keys; start-up ends with the
  // message when they cannot be used.
  Checked<MaintenancePlan> maintenance;

  // The entry's own secrets (entry_secrets) and every secret that a run of
  // it masks: those of the whole configuration it was loaded with as well.
  std::vector<std::string> own_secrets;
  std::shared_ptr<const std::vector<std::string>> secrets;

  bool is_backend(std::string_view value) const {
    const std::string* text = backend.if_text();
    return text && *text == value;
  }

  // How a message about a missing key names the entry: "\"docs\"", or
  // "without REPO_NAME".
  std::string label;
};

inline constexpr std::array<std::string_view, 5> VALID_BACKENDS = {"LOCAL", "S3", "SFTP", "REST",
                                                                   "RCLONE"};

// A value as messages, console lines and the report show it: a text as it
// is, any other value in its JSON form.
std::string text_form(const Json& value);

// The entry's REPO_NAME in its text form. Throws Error (config) when the entry
// has none (or is no object).
std::string repo_name(const RepoConfig& repo);
// The same, or `fallback` when the entry has none.
std::string repo_name_or(const RepoConfig& repo, std::string_view fallback);

// A value of the configuration as a message may name it: a number, true,
// false and null as themselves, anything else by its kind only ("a text",
// "an array", "an object"), as a text or what it holds may be a secret.
std::string value_kind(const Json& value);

// Parses the text of a configuration file. `origin` names it in messages.
// Its failures are Error (config); the message names the file and, where
// there is one, the key or entry.
Json parse_config(std::string_view text, std::string_view origin);

// How many backup runs may go at once when the configuration does not say.
inline constexpr std::size_t DEFAULT_MAX_PARALLEL_BACKUPS = 2;

// The configuration's MAX_PARALLEL_BACKUPS: a whole number of at least 1, the
// default when the key is missing or null. Throws Error (config) otherwise.
std::size_t max_parallel_backups(const Json& configuration);

// Minutes a restic child may stay silent when STALL_TIMEOUT does not say.
inline constexpr double kDefaultStallMinutes = 60;

// STALL_TIMEOUT of the configuration. Throws Error (config) unless it is
// absent or a positive number of minutes of at most a year.
scheduler::Duration stall_timeout(const Json& configuration);

// METRICS_FILE of the configuration: none when absent or null. Throws Error
// (config) naming the key unless it is a non-empty text whose folder exists.
std::optional<std::filesystem::path> metrics_file(const Json& configuration);

// The mail settings: the object MAIL of the configuration.
struct MailSettings {
  std::string smtp_server;   // SMTPServer
  std::uint16_t port = 465;  // SMTP_PORT, optional
  std::string sender;        // sender
  std::string destination;   // destination
  std::string username;      // USERNAME
  std::string password;      // PASSWORD
};

// Reads configuration["MAIL"]. Throws Error (config) naming the missing or
// mistyped key (never a value).
MailSettings read_mail_settings(const Json& configuration);

// The whole file, read once. Start-up asks for each top-level setting at
// its own step, in its own order: a bad one ends start-up there, with the
// message that names it.
struct Configuration {
  Configuration();
  // The file `origin` whose content is `top_level`.
  Configuration(const Json& top_level, std::string_view origin);

  // The file's name in messages.
  std::string origin;
  // The top level's JSON type name when it is no object; none for an object.
  std::optional<std::string> not_an_object;
  // LOG_LEVEL: whether it is there, and its text when it is text.
  bool has_log_level = false;
  std::optional<std::string> log_level;
  // REPOSITORIES, or why start-up ends when it comes to them (missing, not an
  // array). Each element read, valid or not.
  Checked<std::vector<RepoConfig>> repositories;
  Checked<scheduler::Duration> stall_timeout;                  // STALL_TIMEOUT
  Checked<std::optional<std::filesystem::path>> metrics_file;  // METRICS_FILE
  Checked<std::size_t> max_parallel_backups;                   // MAX_PARALLEL_BACKUPS
  Checked<MailSettings> mail;                                  // MAIL
  // Every secret of the file, of every entry (valid or not) and the mail's.
  std::shared_ptr<const std::vector<std::string>> secrets;

  // Throws when the top level is no object or LOG_LEVEL is missing: the
  // first checks of start-up, before the log file is chosen.
  void check_top_level() const;
  // The entries; throws when REPOSITORIES is missing or no array.
  const std::vector<RepoConfig>& entries() const { return repositories.get(); }
};

// Reads "../config.json" (relative to the working directory). Throws on a
// file that is missing, unreadable or no JSON; everything else is checked
// when start-up asks for it.
Configuration load_config(const std::filesystem::path& path = "../config.json");
// The same for the text of a file, for tests and tools.
Configuration read_config(std::string_view text, std::string_view origin = "../config.json");

// Whether the entry may be scheduled. Throws Error (config) when a key that a
// test reaches is missing or the entry is not an object.
bool validate_repo_config(const RepoConfig& repo);

// Why an entry that validate_repo_config accepted cannot be scheduled all the
// same, or none: a BACKUP_INTERVAL that is no positive number of minutes, or
// a control character in FILES_TO_BACKUP, EXCLUDE_FILES or REPO_URL (which a
// Windows path written with single backslashes gives: "C:\temp" holds a
// tab). The reason names the key and never shows its value.
std::optional<std::string> entry_refusal(const RepoConfig& repo);
// Why validate_repo_config refuses the entry (naming the key, never its
// value), or none when it accepts it. Throws as validate_repo_config does.
std::optional<std::string> entry_problem(const RepoConfig& repo);

// The entry's keep policy, maintenance and check: repo.maintenance.get().
MaintenancePlan maintenance_plan(const RepoConfig& repo);

}  // namespace vandrel::app
