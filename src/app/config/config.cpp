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

Json config = Json::object();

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

}  // namespace

std::string repo_name_or(const RepoConfig& repo, std::string_view fallback) {
  auto it = repo.find("REPO_NAME");
  return it == repo.end() ? std::string(fallback) : name_form(*it);
}

std::string repo_name(const RepoConfig& repo) {
  auto it = repo.find("REPO_NAME");
  if (it == repo.end())
    throw Error(ErrorKind::config, "repository entry: key \"REPO_NAME\" is missing");
  return name_form(*it);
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

void load_config(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw Error(ErrorKind::config,
                "cannot open configuration file " + path.string() + ": " + std::strerror(errno));
  }
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) throw Error(ErrorKind::config, "cannot read configuration file " + path.string());
  config = parse_config(content.str(), path.string());
}

namespace {

const Json& member(const RepoConfig& repo, const char* key) {
  auto it = repo.find(key);
  if (it == repo.end()) {
    std::string name = "without REPO_NAME";
    if (auto n = repo.find("REPO_NAME"); n != repo.end())
      name = n->is_string() ? "\"" + n->get<std::string>() + "\"" : name_form(*n);
    throw Error(ErrorKind::config,
                std::string("repository entry ") + name + ": key \"" + key + "\" is missing");
  }
  return *it;
}

}  // namespace

std::size_t max_parallel_backups(const Json& config) {
  auto it = config.find("MAX_PARALLEL_BACKUPS");
  if (it == config.end() || it->is_null()) return DEFAULT_MAX_PARALLEL_BACKUPS;
  if (!it->is_number_unsigned() || it->get<std::uint64_t>() == 0 ||
      it->get<std::uint64_t>() > std::numeric_limits<std::size_t>::max())
    throw Error(
        ErrorKind::config,
        "MAX_PARALLEL_BACKUPS must be a whole number of at least 1, not " + value_kind(*it));
  return static_cast<std::size_t>(it->get<std::uint64_t>());
}

std::optional<std::string> entry_problem(const RepoConfig& repo) {
  if (!repo.is_object()) {
    // Never the entry itself: it may be an array that holds a password.
    throw Error(ErrorKind::config,
                std::string("repository entry is not a JSON object but ") + value_kind(repo));
  }
  for (const char* key : {"FILES_TO_BACKUP", "RESTIC_PASSWORD", "BACKUP_INTERVAL"})
    if (member(repo, key).is_null()) return std::string(key) + " is null";
  const Json& backend = member(repo, "REPO_BACKEND");
  if (!backend.is_string()) return "REPO_BACKEND is " + value_kind(backend) + ", not a text";
  const auto& name = backend.get_ref<const std::string&>();
  if (std::find(VALID_BACKENDS.begin(), VALID_BACKENDS.end(), name) == VALID_BACKENDS.end())
    return "REPO_BACKEND is none of LOCAL, S3, SFTP, REST, RCLONE";
  if (name == "S3") {
    for (const char* key : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"})
      if (member(repo, key).is_null()) return std::string(key) + " is null";
  }
  if (name == "REST") {
    for (const char* key : {"REST_USER", "REST_PASSWORD"})
      if (member(repo, key).is_null()) return std::string(key) + " is null";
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
std::optional<std::string> control_character_fault(const RepoConfig& repo, const char* key) {
  auto it = repo.find(key);
  if (it == repo.end() || !it->is_string()) return std::nullopt;
  const std::string_view text = it->get_ref<const std::string&>();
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
  const Json& interval = member(repo, "BACKUP_INTERVAL");
  if (!interval.is_number() || !scheduler::valid_interval(interval.get<double>()))
    return "BACKUP_INTERVAL must be a positive number of minutes, not " + value_kind(interval);
  for (const char* key : {"FILES_TO_BACKUP", "EXCLUDE_FILES", "REPO_URL"})
    if (auto fault = control_character_fault(repo, key)) return fault;
  return std::nullopt;
}

}  // namespace vandrel::app
