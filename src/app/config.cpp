// Loading "../config.json" and validating repository entries.
#include "app/config.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vandrel::app {

// Holds the configuration in one global, an empty object until load_config replaces it. The file's
// text passes through parse_config, which returns JSON or throws ConfigError; the assignment comes
// last, so a failed load leaves the earlier value in place. Loading does not check repository
// entries: validate_repo_config does that for one entry at a time.
Json config = Json::object();

// A string comes back without its quotes, other values as JSON text: "db" gives db, 7 gives 7,
// null gives null.
std::string text_form(const Json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

std::string repo_name(const RepoConfig& repo) {
  auto it = repo.find("REPO_NAME");
  if (it == repo.end()) throw ConfigError("repository entry: key \"REPO_NAME\" is missing");
  return text_form(*it);
}

Json parse_config(std::string_view text, std::string_view origin) {
  // The JSON reader skips a leading byte-order mark; such a file is not
  // plain JSON, and an editor that adds one silently should be noticed.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    throw ConfigError(std::string(origin) +
                      ": not valid JSON: the file begins with a byte-order mark");
  }
  try {
    return Json::parse(text);
  } catch (const Json::parse_error& e) {
    throw ConfigError(std::string(origin) + ": not valid JSON: " + e.what());
  }
}

void load_config(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw ConfigError("cannot open configuration file " + path.string() + ": " +
                      std::strerror(errno));
  }
  std::ostringstream content;
  // An empty file inserts nothing and sets failbit on content, not on in; the empty text is then
  // refused by parse_config.
  content << in.rdbuf();
  if (in.bad()) throw ConfigError("cannot read configuration file " + path.string());
  config = parse_config(content.str(), path.string());
}

namespace {

// Throws for a missing key but returns a null value as it is, which lets the caller treat the two
// differently. The reference points into repo and lives no longer than it.
const Json& member(const RepoConfig& repo, const char* key) {
  auto it = repo.find(key);
  if (it == repo.end()) {
    std::string name = "without REPO_NAME";
    if (auto n = repo.find("REPO_NAME"); n != repo.end())
      name = n->is_string() ? "\"" + text_form(*n) + "\"" : text_form(*n);
    throw ConfigError(std::string("repository entry ") + name + ": key \"" + key + "\" is missing");
  }
  return *it;
}

}  // namespace

// Returns false for a null or unsuitable value and throws for a missing key. The first finding
// decides: with FILES_TO_BACKUP null the result is false, even if RESTIC_PASSWORD is missing.
bool validate_repo_config(const RepoConfig& repo) {
  if (!repo.is_object()) {
    throw ConfigError("repository entry is not a JSON object: " + repo.dump());
  }
  if (member(repo, "FILES_TO_BACKUP").is_null()) return false;
  if (member(repo, "RESTIC_PASSWORD").is_null()) return false;
  if (member(repo, "BACKUP_INTERVAL").is_null()) return false;
  const Json& backend = member(repo, "REPO_BACKEND");
  if (!backend.is_string()) return false;
  // get_ref throws on a value that is not a string, so the is_string check has to come first.
  const auto& name = backend.get_ref<const std::string&>();
  if (std::find(VALID_BACKENDS.begin(), VALID_BACKENDS.end(), name) == VALID_BACKENDS.end())
    return false;
  if (name == "S3") {
    if (member(repo, "AWS_ACCESS_KEY_ID").is_null()) return false;
    if (member(repo, "AWS_SECRET_ACCESS_KEY").is_null()) return false;
  }
  if (name == "REST") {
    if (member(repo, "REST_USER").is_null()) return false;
    if (member(repo, "REST_PASSWORD").is_null()) return false;
  }
  return true;
}

}  // namespace vandrel::app
