// The configuration file "../config.json": loading, and validation of one
// repository entry.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/config/error.h"

namespace vandrel::app {

// JSON with the members of every object kept in file order.
using Json = nlohmann::ordered_json;
// One element of REPOSITORIES.
using RepoConfig = Json;

// The parsed configuration: an empty object until load_config fills it on
// the main thread; read-only afterwards.
extern Json config;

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

// Reads "../config.json" (relative to the working directory) into `config`.
void load_config(const std::filesystem::path& path = "../config.json");

// How many backup runs may go at once when the configuration does not say.
inline constexpr std::size_t DEFAULT_MAX_PARALLEL_BACKUPS = 2;

// The configuration's MAX_PARALLEL_BACKUPS: a whole number of at least 1, the
// default when the key is missing or null. Throws Error (config) otherwise.
std::size_t max_parallel_backups(const Json& config);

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

}  // namespace vandrel::app
