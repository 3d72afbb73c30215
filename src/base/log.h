// The program's log: three named logs writing one-line records
// "LEVEL:name:message" to the console (standard error) and, once the
// configuration has chosen it, to an appended log file.
#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace vandrel::log {

// The driver's log, named "app".
spdlog::logger& app();
// The root log, named "root"; it carries the backup summary line.
spdlog::logger& root();
// The entry point's own log, named "vandrel"; it carries the version line.
spdlog::logger& entry();

// Sends every record from DEBUG up to standard error. Called once, first.
void setup_console();

// Sends records from `level` ("DEBUG", "INFO" or "ERROR", exact) up to the
// file at `path`, opened for appending. Returns false and changes nothing for
// any other level text. Throws if the file cannot be opened.
bool log_to_file(std::string_view level, const std::filesystem::path& path);

// Extra destinations for tests; the sink receives records in the same format.
void add_sink(const spdlog::sink_ptr& sink);
void remove_sink(const spdlog::sink_ptr& sink);
// Removes the file destination again (tests only).
void reset_file();

// The formatter that makes "LEVEL:name:message\n" out of a record.
std::unique_ptr<spdlog::formatter> make_record_formatter();

// The description of a failure for the lines after its record: plain text
// for a person. The messages of the error and of the errors nested in it,
// outermost first, one per line, made printable; no type names.
std::string describe(const std::exception_ptr& error);

// `text` fit for a log line, from whatever source: line feeds and tabs stay,
// a carriage return (alone or before a line feed) becomes a line feed,
// terminal control sequences (ESC [ ... ) are removed, and every other
// control character or byte that is not UTF-8 is written as \xNN
// (\u00NN for the C1 controls).
std::string printable(std::string_view text);

}  // namespace vandrel::log
