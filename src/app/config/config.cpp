// Loading "../config.json" and validating repository entries.
#include "app/config/config.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "app/config/secrets.h"
#include "scheduler/scheduler.h"

namespace vandrel::app {

namespace {

// Keys that the program reads, the only ones that a message about a broken
// file names: any other key could be text that a misplaced quote turned into
// a key, a password even. A new setting adds its key here.
bool nameable_key(std::string_view key) {
  static constexpr std::string_view known[] = {
      // the top level
      "LOG_LEVEL", "REPOSITORIES", "MAX_PARALLEL_BACKUPS", "STALL_TIMEOUT", "MAIL", "METRICS_FILE",
      "PING_URL",
      // a repository entry
      "REPO_NAME", "REPO_BACKEND", "REPO_URL", "FILES_TO_BACKUP", "EXCLUDE_FILES",
      "RESTIC_PASSWORD", "RESTIC_PACK_SIZE", "BACKUP_INTERVAL", "AWS_ACCESS_KEY_ID",
      "AWS_SECRET_ACCESS_KEY", "REST_USER", "REST_PASSWORD",
      // an entry's maintenance and check
      "MAINTENANCE_INTERVAL", "KEEP_LAST", "KEEP_HOURLY", "KEEP_DAILY", "KEEP_WEEKLY",
      "KEEP_MONTHLY", "KEEP_YEARLY", "KEEP_WITHIN", "CHECK_INTERVAL", "CHECK_READ_DATA_SUBSET",
      // the mail settings
      "SMTPServer", "SMTP_PORT", "sender", "destination", "USERNAME", "PASSWORD"};
  return std::find(std::begin(known), std::end(known), key) != std::end(known);
}

// A second pass over text that did not parse: follows the keys and array
// indexes down to the place where the parser stopped. It keeps no values
// and lets no text of the file into what it reports.
class Locator final : public nlohmann::json_sax<Json> {
 public:
  struct Stop {
    std::size_t position = 0;  // bytes read, the failing one included
    std::string path;          // "REPOSITORIES[0].RESTIC_PASSWORD", or empty
    std::string reason;
  };
  std::optional<Stop> stop;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    value();
    frames_.push_back({});
    return true;
  }
  bool key(string_t& key) override {
    frames_.back().key = nameable_key(key) ? key : std::string("(a key)");
    return true;
  }
  bool end_object() override {
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    value();
    frames_.push_back({true, 0, {}});
    return true;
  }
  bool end_array() override {
    frames_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& error) override {
    stop = Stop{position, path(), reason(error.what())};
    return false;
  }

 private:
  struct Frame {
    bool array = false;
    std::size_t values = 0;  // of an array: the values begun so far
    std::string key;         // of an object: the last key read
  };

  bool value() {
    if (!frames_.empty() && frames_.back().array) ++frames_.back().values;
    return true;
  }

  std::string path() const {
    std::string out;
    for (const auto& f : frames_) {
      if (f.array) {
        if (f.values > 0) out += "[" + std::to_string(f.values - 1) + "]";
      } else if (!f.key.empty()) {
        if (!out.empty()) out += ".";
        out += f.key;
      }
    }
    return out;
  }

  // Why the parser stopped. The parser's message is made of its own fixed
  // texts up to "; last read: '", after which it quotes the text it last
  // read, which may be a password: that part is never taken.
  static std::string reason(std::string_view message) {
    message = message.substr(0, message.find("; last read: '"));
    if (auto from = message.find("syntax error"); from != std::string_view::npos)
      return std::string(message.substr(from));
    return "syntax error";
  }

  std::vector<Frame> frames_;
};

// 1-based line and column (in characters) of the byte at `offset`.
std::pair<std::size_t, std::size_t> line_and_column(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) {
      ++column;
    }
  }
  return {line, column};
}

// What to do about a backslash in a Windows path, for every message that a
// single one causes.
constexpr const char* kBackslashHint =
    "in a JSON text a backslash starts an escape: write Windows paths with doubled backslashes "
    "(\"C:\\\\temp\\\\files\") or with forward slashes (\"C:/temp/files\")";

// Windows editors write UTF-16 (Notepad's "Unicode", PowerShell 5's ">"),
// with or without a byte-order mark; the JSON reader would only see an
// invalid first character. A JSON text begins with an ASCII character, so
// UTF-16 shows as a zero byte among the first two.
void check_encoding(std::string_view text, std::string_view origin) {
  const bool utf16_mark = text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF");
  const bool zero_byte = text.size() >= 2 && ((text[0] == '\0') != (text[1] == '\0'));
  if (utf16_mark || zero_byte) {
    throw Error(ErrorKind::config,
                std::string(origin) +
                    ": not valid JSON: the file is written in UTF-16 (as Notepad's \"Unicode\" "
                    "and PowerShell 5's \">\" write it); save it as UTF-8 without byte-order mark");
  }
  // The JSON reader skips a leading byte-order mark; such a file is not
  // plain JSON, and an editor that adds one silently should be noticed.
  if (text.starts_with("\xEF\xBB\xBF")) {
    throw Error(ErrorKind::config,
                std::string(origin) +
                    ": not valid JSON: the file begins with a byte-order mark (as Notepad's "
                    "\"UTF-8 with BOM\" and PowerShell 5's \"-Encoding UTF8\" write it); save it "
                    "as UTF-8 without byte-order mark");
  }
}

// Nesting far beyond any configuration's: a file nested tens of thousands
// of levels deep would exhaust the stack of the code that copies or prints
// the parsed value.
constexpr std::size_t kMaxDepth = 256;

// Refuses text whose arrays and objects nest deeper than kMaxDepth, before
// the parser builds anything. Brackets inside texts do not count.
void check_depth(std::string_view text, std::string_view origin) {
  std::size_t depth = 0;
  bool in_text = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_text) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_text = false;
    } else if (c == '"') {
      in_text = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) {
        const auto [line, column] = line_and_column(text, i);
        throw Error(ErrorKind::config, std::string(origin) + ":" + std::to_string(line) + ":" +
                                           std::to_string(column) +
                                           ": arrays and objects nested deeper than " +
                                           std::to_string(kMaxDepth) + " levels");
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
}

}  // namespace

std::string text_form(const Json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

namespace {

// A REPO_NAME as records and subjects show it: an array or an object, which
// may hold anything, by its kind only.
std::string name_form(const Json& name) {
  if (!name.is_array() && !name.is_object()) return text_form(name);
  std::string shown = "(";
  shown += value_kind(name);
  shown += ")";
  return shown;
}

// A text key as the run reads it. The value itself never appears in a
// message: several of these keys hold secrets.
TextKey text_key(const Json& entry, const char* key, const std::optional<std::string>& name) {
  TextKey out;
  auto it = entry.find(key);
  // A run names the entry by its REPO_NAME, and fails on that first when
  // there is none.
  auto failing = [&](const std::string& what) {
    if (!name)
      return Checked<std::string>::failing("repository entry: key \"REPO_NAME\" is missing");
    return Checked<std::string>::failing("repository " + *name + ": " + what);
  };
  if (it == entry.end()) {
    out.text = failing(std::string("key \"") + key + "\" is missing");
    return out;
  }
  out.presence = it->is_null() ? Presence::null : Presence::given;
  out.kind = value_kind(*it);
  if (it->is_string())
    out.text = Checked<std::string>::of(it->get<std::string>());
  else
    out.text = failing(std::string(key) + " must be text, not " + it->type_name());
  return out;
}

bool loopback(const std::string& host) { return host == "127.0.0.1" || host == "::1"; }

// PING_URL: an https address (http only to the machine itself) without query
// or fragment, as the heartbeat adds /start and /fail to its path.
void read_ping_url(const Json& entry, RepoConfig& repo) {
  auto it = entry.find("PING_URL");
  if (it == entry.end() || it->is_null()) return;
  auto refuse = [&](std::string why) { repo.ping_url_problem = "PING_URL " + std::move(why); };
  if (!it->is_string()) return refuse("must be an address (a text), not " + value_kind(*it));
  http::Address a;
  try {
    a = http::split_address(it->get<std::string>());
  } catch (const http::Error& e) {
    return refuse(std::string("is ") + e.what());
  }
  if (a.scheme != "https" && !loopback(a.host))
    return refuse("must be an https address (http only to 127.0.0.1 or ::1)");
  if (a.host.empty()) return refuse("has no host");
  if (a.has_query || a.has_fragment)
    return refuse("must not have a query or fragment: /start and /fail are added to its path");
  repo.ping_url = it->get<std::string>();
  repo.ping_address = std::move(a);
}

}  // namespace

RepoConfig::RepoConfig() : RepoConfig(Json::object()) {}

RepoConfig::RepoConfig(const Json& entry) {
  own_secrets = entry_secrets(entry);
  secrets = std::make_shared<const std::vector<std::string>>(own_secrets);
  maintenance = Checked<MaintenancePlan>::of(MaintenancePlan{});
  if (!entry.is_object()) {
    not_an_object = value_kind(entry);
    label = "without REPO_NAME";
    for (TextKey* key : {&backend, &url, &files, &exclude, &password, &pack_size, &aws_key_id,
                         &aws_secret_key, &rest_user, &rest_password})
      key->text = Checked<std::string>::failing("repository entry: key \"REPO_NAME\" is missing");
    return;
  }
  if (auto n = entry.find("REPO_NAME"); n != entry.end()) {
    name = name_form(*n);
    name_text = text_form(*n);
    label = n->is_string() ? "\"" + n->get<std::string>() + "\"" : *name;
  } else {
    label = "without REPO_NAME";
  }
  if (auto u = entry.find("REPO_URL"); u != entry.end()) url_text = text_form(*u);
  backend = text_key(entry, "REPO_BACKEND", name);
  url = text_key(entry, "REPO_URL", name);
  files = text_key(entry, "FILES_TO_BACKUP", name);
  exclude = text_key(entry, "EXCLUDE_FILES", name);
  password = text_key(entry, "RESTIC_PASSWORD", name);
  pack_size = text_key(entry, "RESTIC_PACK_SIZE", name);
  aws_key_id = text_key(entry, "AWS_ACCESS_KEY_ID", name);
  aws_secret_key = text_key(entry, "AWS_SECRET_ACCESS_KEY", name);
  rest_user = text_key(entry, "REST_USER", name);
  rest_password = text_key(entry, "REST_PASSWORD", name);
  if (auto i = entry.find("BACKUP_INTERVAL"); i != entry.end()) {
    interval_presence = i->is_null() ? Presence::null : Presence::given;
    interval_kind = value_kind(*i);
    if (i->is_number()) interval_minutes = i->get<double>();
  }
  read_ping_url(entry, *this);
  try {
    maintenance = Checked<MaintenancePlan>::of(read_maintenance_plan(entry));
  } catch (const Error& e) {
    maintenance = Checked<MaintenancePlan>::failing(e.what());
  }
}

std::string repo_name_or(const RepoConfig& repo, std::string_view fallback) {
  return repo.name ? *repo.name : std::string(fallback);
}

std::string repo_name(const RepoConfig& repo) {
  if (!repo.name) throw Error(ErrorKind::config, "repository entry: key \"REPO_NAME\" is missing");
  return *repo.name;
}

std::string value_kind(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return "a text";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::binary:
      return "binary data";
    case Json::value_t::discarded:
      return "no value";
    default:
      return value.dump();  // a number, true, false or null
  }
}

Json parse_config(std::string_view text, std::string_view origin) {
  check_encoding(text, origin);
  check_depth(text, origin);
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_discarded()) return value;
  // The parser's own message quotes the text where it stopped; a second
  // pass finds the place and the key without keeping any of the text.
  Locator locator;
  Json::sax_parse(text, &locator);
  std::string where = std::string(origin);
  std::string reason = "not valid JSON";
  if (locator.stop) {
    // The parser counts the byte it stopped at among those it read.
    const std::size_t offset = locator.stop->position > 0 ? locator.stop->position - 1 : 0;
    const auto [line, column] = line_and_column(text, offset);
    where += ":" + std::to_string(line) + ":" + std::to_string(column);
    if (!locator.stop->path.empty()) reason += " near " + locator.stop->path;
    reason += ": " + locator.stop->reason;
    // "C:\Users" and "C:\data" stop the parser at their backslash.
    if (reason.find("after backslash") != std::string::npos ||
        reason.find("'\\u' must be followed") != std::string::npos)
      reason += std::string("; ") + kBackslashHint;
  }
  throw Error(ErrorKind::config, where + ": " + reason);
}

std::size_t max_parallel_backups(const Json& configuration) {
  auto it = configuration.find("MAX_PARALLEL_BACKUPS");
  if (it == configuration.end() || it->is_null()) return DEFAULT_MAX_PARALLEL_BACKUPS;
  if (!it->is_number_unsigned() || it->get<std::uint64_t>() == 0 ||
      it->get<std::uint64_t>() > std::numeric_limits<std::size_t>::max())
    throw Error(
        ErrorKind::config,
        "MAX_PARALLEL_BACKUPS must be a whole number of at least 1, not " + value_kind(*it));
  return static_cast<std::size_t>(it->get<std::uint64_t>());
}

scheduler::Duration stall_timeout(const Json& configuration) {
  double minutes = kDefaultStallMinutes;
  if (configuration.is_object()) {
    if (auto it = configuration.find("STALL_TIMEOUT"); it != configuration.end()) {
      if (!it->is_number() || !(it->get<double>() > 0) || !(it->get<double>() <= 365.0 * 24 * 60))
        throw Error(
            ErrorKind::config,
            "configuration: STALL_TIMEOUT must be a positive number of minutes (at most a year), "
            "not " +
                value_kind(*it));
      minutes = it->get<double>();
    }
  }
  return std::chrono::duration_cast<scheduler::Duration>(
      std::chrono::duration<double, std::ratio<60>>(minutes));
}

std::optional<std::filesystem::path> metrics_file(const Json& configuration) {
  auto it = configuration.find("METRICS_FILE");
  if (it == configuration.end() || it->is_null()) return std::nullopt;
  if (!it->is_string() || it->get_ref<const std::string&>().empty())
    throw Error(ErrorKind::config,
                "METRICS_FILE must be the path of a file (a text), not " + value_kind(*it));
  std::filesystem::path file = it->get<std::string>();
  std::filesystem::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec))
    throw Error(ErrorKind::config,
                "METRICS_FILE: the folder " + folder.string() + " does not exist");
  if (std::filesystem::is_directory(file, ec))
    throw Error(ErrorKind::config, "METRICS_FILE: " + file.string() + " is a folder");
  return file;
}

namespace {

std::string mail_text(const Json& mail, const char* key) {
  auto it = mail.find(key);
  if (it == mail.end())
    throw Error(ErrorKind::config,
                std::string("configuration: MAIL: key \"") + key + "\" is missing");
  if (!it->is_string())
    throw Error(ErrorKind::config,
                std::string("configuration: MAIL: key \"") + key + "\" must be text");
  return it->get<std::string>();
}

// The value of `read`, or the message it throws.
template <typename T, typename Read>
Checked<T> checked(Read read) {
  try {
    return Checked<T>::of(read());
  } catch (const Error& e) {
    return Checked<T>::failing(e.what());
  }
}

}  // namespace

MailSettings read_mail_settings(const Json& configuration) {
  if (!configuration.is_object() || !configuration.contains("MAIL"))
    throw Error(ErrorKind::config, "configuration: key \"MAIL\" is missing");
  const Json& mail = configuration["MAIL"];
  if (!mail.is_object())
    throw Error(ErrorKind::config, "configuration: key \"MAIL\" must be an object");
  MailSettings settings;
  settings.smtp_server = mail_text(mail, "SMTPServer");
  settings.sender = mail_text(mail, "sender");
  settings.destination = mail_text(mail, "destination");
  settings.username = mail_text(mail, "USERNAME");
  settings.password = mail_text(mail, "PASSWORD");
  if (auto it = mail.find("SMTP_PORT"); it != mail.end()) {
    if (!it->is_number_integer() || it->get<std::int64_t>() < 1 || it->get<std::int64_t>() > 65535)
      throw Error(ErrorKind::config,
                  "configuration: MAIL: key \"SMTP_PORT\" must be a port number from 1 to 65535");
    settings.port = static_cast<std::uint16_t>(it->get<std::int64_t>());
  }
  return settings;
}

Configuration::Configuration() : Configuration(Json::object(), "../config.json") {}

Configuration::Configuration(const Json& top, std::string_view file) : origin(file) {
  secrets = std::make_shared<const std::vector<std::string>>(configured_secrets(top));
  mail = checked<MailSettings>([&] { return read_mail_settings(top); });
  if (!top.is_object()) {
    not_an_object = top.type_name();
    return;
  }
  if (auto level = top.find("LOG_LEVEL"); level != top.end()) {
    has_log_level = true;
    if (level->is_string()) log_level = level->get<std::string>();
  }
  stall_timeout = checked<scheduler::Duration>([&] { return app::stall_timeout(top); });
  metrics_file =
      checked<std::optional<std::filesystem::path>>([&] { return app::metrics_file(top); });
  max_parallel_backups = checked<std::size_t>([&] { return app::max_parallel_backups(top); });
  auto list = top.find("REPOSITORIES");
  if (list == top.end()) {
    repositories =
        Checked<std::vector<RepoConfig>>::failing(origin + ": key \"REPOSITORIES\" is missing");
  } else if (!list->is_array()) {
    repositories = Checked<std::vector<RepoConfig>>::failing(
        origin + ": REPOSITORIES must be an array, not " + list->type_name());
  } else {
    std::vector<RepoConfig> entries;
    entries.reserve(list->size());
    for (const Json& element : *list) {
      entries.emplace_back(element);
      // A run masks every secret of the file, not only its entry's.
      entries.back().secrets = secrets;
    }
    repositories = Checked<std::vector<RepoConfig>>::of(std::move(entries));
  }
}

void Configuration::check_top_level() const {
  if (not_an_object)
    throw Error(ErrorKind::config,
                origin + ": the top level must be a JSON object, not " + *not_an_object);
  if (!has_log_level) throw Error(ErrorKind::config, origin + ": key \"LOG_LEVEL\" is missing");
}

Configuration read_config(std::string_view text, std::string_view origin) {
  return Configuration(parse_config(text, origin), origin);
}

Configuration load_config(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw Error(ErrorKind::config,
                "cannot open configuration file " + path.string() + ": " + std::strerror(errno));
  }
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) throw Error(ErrorKind::config, "cannot read configuration file " + path.string());
  return read_config(content.str(), path.string());
}

std::optional<std::string> entry_problem(const RepoConfig& repo) {
  if (repo.not_an_object) {
    // Never the entry itself: it may be an array that holds a password.
    throw Error(ErrorKind::config,
                std::string("repository entry is not a JSON object but ") + *repo.not_an_object);
  }
  auto member = [&](const char* key, Presence presence) {
    if (presence == Presence::missing)
      throw Error(ErrorKind::config,
                  "repository entry " + repo.label + ": key \"" + key + "\" is missing");
    return presence;
  };
  if (member("FILES_TO_BACKUP", repo.files.presence) == Presence::null)
    return "FILES_TO_BACKUP is null";
  if (member("RESTIC_PASSWORD", repo.password.presence) == Presence::null)
    return "RESTIC_PASSWORD is null";
  if (member("BACKUP_INTERVAL", repo.interval_presence) == Presence::null)
    return "BACKUP_INTERVAL is null";
  member("REPO_BACKEND", repo.backend.presence);
  const std::string* backend = repo.backend.if_text();
  if (!backend) return "REPO_BACKEND is " + repo.backend.kind + ", not a text";
  if (std::find(VALID_BACKENDS.begin(), VALID_BACKENDS.end(), *backend) == VALID_BACKENDS.end())
    return "REPO_BACKEND is none of LOCAL, S3, SFTP, REST, RCLONE";
  if (*backend == "S3") {
    if (member("AWS_ACCESS_KEY_ID", repo.aws_key_id.presence) == Presence::null)
      return "AWS_ACCESS_KEY_ID is null";
    if (member("AWS_SECRET_ACCESS_KEY", repo.aws_secret_key.presence) == Presence::null)
      return "AWS_SECRET_ACCESS_KEY is null";
  }
  if (*backend == "REST") {
    if (member("REST_USER", repo.rest_user.presence) == Presence::null) return "REST_USER is null";
    if (member("REST_PASSWORD", repo.rest_password.presence) == Presence::null)
      return "REST_PASSWORD is null";
  }
  return std::nullopt;
}

bool validate_repo_config(const RepoConfig& repo) { return !entry_problem(repo); }

namespace {

// The control character at the start of `at` (C0, DEL or C1), as a message
// names it, or none.
std::optional<std::string> control_character(std::string_view at) {
  const auto c = static_cast<unsigned char>(at[0]);
  switch (c) {
    case '\b':
      return "a backspace, which \"\\b\" in the file stands for";
    case '\t':
      return "a tab, which \"\\t\" in the file stands for";
    case '\n':
      return "a line feed, which \"\\n\" in the file stands for";
    case '\f':
      return "a form feed, which \"\\f\" in the file stands for";
    case '\r':
      return "a carriage return, which \"\\r\" in the file stands for";
    default:
      break;
  }
  unsigned code = 0;
  if (c < 0x20 || c == 0x7f)
    code = c;
  else if (c == 0xc2 && at.size() > 1 && static_cast<unsigned char>(at[1]) < 0xa0)
    code = static_cast<unsigned char>(at[1]);
  else
    return std::nullopt;
  static const char hex[] = "0123456789ABCDEF";
  return std::string("U+00") + hex[code >> 4] + hex[code & 0xf];
}

// Why the text of `key` cannot be meant as it stands, or none.
std::optional<std::string> control_character_fault(const char* key, const TextKey& value) {
  const std::string* written = value.if_text();
  if (!written) return std::nullopt;
  const std::string_view text = *written;
  std::size_t character = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) continue;
    ++character;
    if (auto what = control_character(text.substr(i))) {
      return std::string(key) + " holds a control character at character " +
             std::to_string(character) + " (" + *what + "); " + kBackslashHint;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> entry_refusal(const RepoConfig& repo) {
  if (repo.interval_presence == Presence::missing)
    throw Error(ErrorKind::config,
                "repository entry " + repo.label + ": key \"BACKUP_INTERVAL\" is missing");
  if (!repo.interval_minutes || !scheduler::valid_interval(*repo.interval_minutes))
    return "BACKUP_INTERVAL must be a positive number of minutes, not " + repo.interval_kind;
  for (auto [key, value] :
       {std::pair{"FILES_TO_BACKUP", &repo.files}, std::pair{"EXCLUDE_FILES", &repo.exclude},
        std::pair{"REPO_URL", &repo.url}})
    if (auto fault = control_character_fault(key, *value)) return fault;
  return std::nullopt;
}

MaintenancePlan maintenance_plan(const RepoConfig& repo) { return repo.maintenance.get(); }

}  // namespace vandrel::app
