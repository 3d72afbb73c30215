// One distributing sink feeds all three logs, so that choosing the log file
// once affects every log at the same moment.
#include "base/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdlib>
#include <mutex>

#include "base/text.h"

namespace vandrel::log {
namespace {

// Gives the program three named loggers that write to one shared distributing sink, and turns
// foreign text and exceptions into printable messages. The sinks behind it, console, file or added
// ones, get the same "LEVEL:name:text" form from this formatter. Setup functions attach and detach
// sinks while the loggers stay as they are, so references to them remain valid. describe passes
// exception messages through printable, which removes or escapes control characters.
class RecordFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    std::string_view level;
    switch (msg.level) {
      case spdlog::level::trace:
        level = "TRACE";
        break;
      case spdlog::level::debug:
        level = "DEBUG";
        break;
      case spdlog::level::info:
        level = "INFO";
        break;
      case spdlog::level::warn:
        level = "WARNING";
        break;
      case spdlog::level::err:
        level = "ERROR";
        break;
      case spdlog::level::critical:
        level = "CRITICAL";
        break;
      default:
        level = "NOTSET";
        break;
    }
    dest.append(level.data(), level.data() + level.size());
    dest.push_back(':');
    dest.append(msg.logger_name.data(), msg.logger_name.data() + msg.logger_name.size());
    dest.push_back(':');
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<RecordFormatter>();
  }
};

// Members are initialised in order of declaration, so `dist` exists before the constructor body
// builds the loggers on it.
struct State {
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist =
      std::make_shared<spdlog::sinks::dist_sink_mt>();
  spdlog::sink_ptr console;
  spdlog::sink_ptr file;
  std::shared_ptr<spdlog::logger> app, root, entry;

  State() {
    dist->set_level(spdlog::level::trace);
    app = make("app");
    root = make("root");
    entry = make("vandrel");
  }
  std::shared_ptr<spdlog::logger> make(const char* name) {
    auto logger = std::make_shared<spdlog::logger>(name, dist);
    // Trace records stop at the logger; from debug upwards the level of each attached sink
    // decides.
    logger->set_level(spdlog::level::debug);
    // An unattended agent may be killed at any moment: every record is
    // written through at once.
    logger->flush_on(spdlog::level::trace);
    return logger;
  }
};

State& state() {
  // Built on first use, so logging works during the start-up of other static objects too. Until a
  // sink is attached, records go nowhere.
  static State s;
  return s;
}

}  // namespace

spdlog::logger& app() { return *state().app; }
spdlog::logger& root() { return *state().root; }
spdlog::logger& entry() { return *state().entry; }

std::unique_ptr<spdlog::formatter> make_record_formatter() {
  return std::make_unique<RecordFormatter>();
}

void setup_console() {
  auto& s = state();
  // A second call changes nothing; a second console sink would print each record twice.
  if (s.console) return;
  s.console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  s.console->set_formatter(make_record_formatter());
  s.console->set_level(spdlog::level::debug);
  s.dist->add_sink(s.console);
}

bool log_to_file(std::string_view level, const std::filesystem::path& path) {
  spdlog::level::level_enum lowest;
  if (level == "DEBUG") {
    lowest = spdlog::level::debug;
  } else if (level == "INFO") {
    lowest = spdlog::level::info;
  } else if (level == "ERROR") {
    lowest = spdlog::level::err;
  } else {
    // Other names, including "WARNING" and lower-case spellings, are refused before the current
    // file is touched.
    return false;
  }
  auto& s = state();
  // The new file is opened before the old sink is removed: if opening throws, logging goes on into
  // the old file. Existing content is kept and appended to.
  auto file =
      std::make_shared<spdlog::sinks::basic_file_sink_mt>(path.string(), /*truncate=*/false);
  file->set_formatter(make_record_formatter());
  file->set_level(lowest);
  if (s.file) s.dist->remove_sink(s.file);
  s.file = file;
  s.dist->add_sink(file);
  return true;
}

void reset_file() {
  auto& s = state();
  // The distributing sink holds a reference of its own, so resetting `file` alone would leave
  // records flowing into the file.
  if (s.file) s.dist->remove_sink(s.file);
  s.file.reset();
}

void add_sink(const spdlog::sink_ptr& sink) {
  // This replaces any formatter the caller has set, while the sink's level stays the caller's
  // choice.
  sink->set_formatter(make_record_formatter());
  state().dist->add_sink(sink);
}

void remove_sink(const spdlog::sink_ptr& sink) { state().dist->remove_sink(sink); }

namespace {

void append_escape(std::string& out, const char* prefix, unsigned value, int digits) {
  static const char hex[] = "0123456789abcdef";
  out += prefix;
  // Digits are taken from the highest down: 0x1b with two digits gives '1' at shift 4, then 'b' at
  // shift 0.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(hex[(value >> shift) & 0xf]);
}

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r') {
      out.push_back('\n');
      // A pair "\r\n" is consumed as one line end and a lone "\r" becomes one as well, so
      // "a\r\nb\rc" turns into "a\nb\nc".
      i += i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
    } else if (c == 0x1b && i + 1 < text.size() && text[i + 1] == '[') {
      // A control sequence: parameters and intermediates, then a final byte.
      std::size_t j = i + 2;
      while (j < text.size() && static_cast<unsigned char>(text[j]) >= 0x20 &&
             static_cast<unsigned char>(text[j]) <= 0x3f)
        ++j;
      if (j < text.size() && static_cast<unsigned char>(text[j]) >= 0x40 &&
          static_cast<unsigned char>(text[j]) <= 0x7e) {
        // A complete sequence is dropped whole: for ESC "[31mred" the scan stops at 'm' and output
        // resumes with "red".
        i = j + 1;
      } else {
        // An unfinished sequence loses nothing: just the ESC byte is escaped, and "[31" after it
        // is read as ordinary text.
        append_escape(out, "\\x", c, 2);
        ++i;
      }
    } else if (c == '\n' || c == '\t' || (c >= 0x20 && c < 0x7f)) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else if (c < 0x80) {
      append_escape(out, "\\x", c, 2);
      ++i;
    } else if (std::size_t n = utf8_sequence_length(text.substr(i)); n == 0) {
      // Stepping on by one byte lets the scan pick up again at the next valid character.
      append_escape(out, "\\x", c, 2);
      ++i;
    } else if (c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      append_escape(out, "\\u00", static_cast<unsigned char>(text[i + 1]), 2);
      i += 2;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string describe(const std::exception_ptr& error) {
  std::string out;
  // Walks from the outermost exception inwards, one message a line: "backup failed" wrapping "disk
  // full" gives "backup failed\ndisk full".
  for (std::exception_ptr current = error; current;) {
    std::exception_ptr nested;
    if (!out.empty()) out.push_back('\n');
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      const std::string_view message = e.what();
      out += message.empty() ? std::string("unknown error") : printable(message);
      try {
        // Throws the wrapped exception if there is one, and the catch below keeps it for the next
        // round; otherwise `nested` stays null and ends the loop.
        std::rethrow_if_nested(e);
      } catch (...) {
        nested = std::current_exception();
      }
    } catch (...) {
      // A thrown value that is not a std::exception has no message to read and ends the chain.
      out += "unknown error";
    }
    current = nested;
  }
  // Covers a null pointer, for which the loop does not run, and a message that printable reduced
  // to nothing.
  return out.empty() ? "unknown error" : out;
}

}  // namespace vandrel::log
