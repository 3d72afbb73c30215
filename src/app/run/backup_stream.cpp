/*
 * Turns chunks of restic's standard output into ordered calls on a Sink. feed and finish pass
 * lines from the splitter to on_line, which records cut lines, holds lines while a summary is
 * pending and gives the rest to handle. handle gathers console text in console_ and, for a
 * summary, either reports it or parks it in pending_ until restic_ended brings the exit status.
 * console_ is flushed before each record and again when a step ends, so the console text keeps its
 * place.
 */
#include "app/run/backup_stream.h"

#include <utility>

#include "app/config/error.h"
#include "base/text.h"

namespace vandrel::app {

BackupStream::BackupStream(std::string name, bool print_progress)
    : name_(std::move(name)), print_progress_(print_progress) {}

template <typename Step>
void BackupStream::flushing(Sink& sink, Step step) {
  try {
    step();
  } catch (...) {
    // The lines before the failure are shown; the failure is what leaves.
    try {
      flush(sink);
    } catch (...) {
    }
    throw;
  }
  flush(sink);
}

void BackupStream::feed(std::string_view chunk, Sink& sink) {
  flushing(sink,
           [&] { splitter_.feed(chunk, [&](std::string_view line) { on_line(line, sink); }); });
}

void BackupStream::finish(Sink& sink) {
  flushing(sink, [&] { splitter_.finish([&](std::string_view line) { on_line(line, sink); }); });
}

void BackupStream::restic_ended(int status, Sink& sink) {
  // Set before the held lines are handled, so that a summary among them finds a status and does
  // not go back into pending_.
  status_ = status;
  if (!pending_) return;
  Json summary = std::move(*pending_);
  pending_.reset();
  sink.report(summary, status);
  flushing(sink, [&] {
    // The lines go to handle and not to on_line, so held_ does not grow while this view reads it.
    // on_line ended each with a line feed, so find succeeds.
    for (std::string_view rest = held_; !rest.empty();) {
      auto nl = rest.find('\n');
      handle(rest.substr(0, nl), sink);
      rest.remove_prefix(nl + 1);
    }
  });
  if (dropped_lines_ > 0)
    sink.record({Record::Log::app, Record::Level::info,
                 "Repo " + name_ + ": " + std::to_string(dropped_lines_) + " Zeilen (" +
                     std::to_string(dropped_bytes_) +
                     " Bytes), die restic nach der Zusammenfassung schrieb, wurden übergangen."});
}

void BackupStream::on_line(std::string_view line, Sink& sink) {
  // The lengths differ only for a line the splitter cut. The test stands before the one for
  // pending_, so a cut line is recorded at once even while a summary waits.
  if (std::size_t length = splitter_.line_length(); length > line.size()) {
    flush(sink);
    sink.record({Record::Log::app, Record::Level::error,
                 "Repo " + name_ + ": restic schrieb eine Zeile von " + std::to_string(length) +
                     " Bytes; Zeilen über " + std::to_string(process::LineSplitter::kMaxLine) +
                     " Bytes werden abgeschnitten und übergangen."});
    return;
  }
  if (!pending_) return handle(line, sink);
  // restic must be able to go on writing while the run waits for its end,
  // so what it writes meanwhile is held, up to a bound.
  if (held_.size() + line.size() + 1 > kHeldAfterSummary) {
    // A line that does not fit is dropped whole, but a shorter one after it may still be held.
    ++dropped_lines_;
    dropped_bytes_ += line.size() + 1;
    return;
  }
  held_.append(line);
  held_.push_back('\n');
}

void BackupStream::handle(std::string_view raw, Sink& sink) {
  auto line = trim(raw);
  if (line.empty()) return;
  const auto kind = renderer_.render(line);
  if (kind == MessageRenderer::Kind::invalid) {
    if (print_progress_) ((console_ += "Kein gültiges JSON: ") += line) += '\n';
    return;
  }
  if (kind != MessageRenderer::Kind::object)
    throw Error(ErrorKind::restic_output, "restic wrote a JSON value that is not an object for " +
                                              name_ + ": " + std::string(line.substr(0, 200)));
  const std::string& rendered = renderer_.rendered();
  if (print_progress_) {
    console_ += "Typ: ";
    console_ += renderer_.has_type() ? std::string_view(renderer_.type()) : "null";
    ((console_ += " Daten: ") += rendered) += '\n';
  }
  if (!renderer_.is_summary()) return;
  flush(sink);
  Json message = Json::parse(line);
  summary_.seen = true;
  if (auto id = message.find("snapshot_id"); id != message.end())
    summary_.snapshot_id = text_form(*id);
  // A negative, fractional or text value is passed over, and the value of an earlier summary then
  // stays.
  for (auto [key, field] :
       {std::pair{"data_added", &summary_.data_added}, std::pair{"files_new", &summary_.files_new}})
    if (auto it = message.find(key); it != message.end() && it->is_number_unsigned())
      *field = it->get<std::uint64_t>();
  sink.record({Record::Log::root, Record::Level::info, "Backupprozess beendet: " + rendered});
  // Its report waits for restic's end, which gives the report its status.
  if (status_) {
    sink.report(message, *status_);
  } else {
    pending_ = std::move(message);
  }
}

void BackupStream::flush(Sink& sink) {
  if (console_.empty()) return;
  sink.print(console_);
  console_.clear();
}

}  // namespace vandrel::app
