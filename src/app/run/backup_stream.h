// The rules of a backup run's stream: what each line of restic's standard
// output becomes (a console line, the summary with its record and its
// report, a record of a cut line), and which lines wait while a summary's
// report waits for restic to end. Fed in chunks of any size, it gives out
// the same whatever the chunks; it starts no process, reads no clock and
// writes nowhere itself: what it gives out goes to its Sink, in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/config/config.h"
#include "app/run/restic_message.h"
#include "process/line_splitter.h"

namespace vandrel::app {

class BackupStream {
 public:
  // One log record.
  struct Record {
    enum class Log { root, app };
    enum class Level { info, error };
    Log log;
    Level level;
    std::string text;
    bool operator==(const Record&) const = default;
  };

  // Where the stream's outputs go. Whatever a call throws leaves the
  // stream's call, after the console lines before it were given.
  class Sink {
   public:
    virtual ~Sink() = default;
    // Whole console lines, each ended by a line feed: those that one chunk
    // gives, together, and always before a record or a report.
    virtual void print(std::string_view lines) = 0;
    virtual void record(const Record& record) = 0;
    // A summary's report is due: restic ended with `status`.
    virtual void report(const Json& summary, int status) = 0;
  };

  // What the summaries said: the last value of each member that one had.
  struct Summary {
    bool seen = false;
    std::string snapshot_id;  // in its text form
    std::optional<std::uint64_t> data_added;
    std::optional<std::uint64_t> files_new;
  };

  // Output that restic writes after a summary waits until the summary's
  // report has gone out; this much of it is held, the rest dropped.
  static constexpr std::size_t kHeldAfterSummary = 2 * process::LineSplitter::kMaxLine;

  // `name` is the repository's in records and errors; without
  // `print_progress` no line of restic's becomes a console line.
  BackupStream(std::string name, bool print_progress);

  // The next piece of restic's output. Throws on a line that is JSON but no
  // object: the run cannot go on from it.
  void feed(std::string_view chunk, Sink& sink);
  // restic's output has ended: a last line without a line end is handled.
  void finish(Sink& sink);
  // restic has ended with `status`: the summary seen meanwhile is reported,
  // then the lines held after it are handled (a summary among them is
  // reported at once), and the dropped ones are counted in a record.
  void restic_ended(int status, Sink& sink);

  const Summary& summary() const { return summary_; }
  // Bytes held after a summary for its report (each line with a line feed),
  // and the lines and bytes dropped past kHeldAfterSummary.
  std::size_t held_bytes() const { return held_.size(); }
  std::size_t dropped_lines() const { return dropped_lines_; }
  std::size_t dropped_bytes() const { return dropped_bytes_; }

 private:
  void on_line(std::string_view line, Sink& sink);
  void handle(std::string_view raw, Sink& sink);
  // Gives out the console lines gathered so far.
  void flush(Sink& sink);
  // `step`, and the console lines before whatever leaves it.
  template <typename Step>
  void flushing(Sink& sink, Step step);

  const std::string name_;
  const bool print_progress_;
  process::LineSplitter splitter_;
  // Each line is checked and written back in one pass; only a summary,
  // which the report reads, becomes a tree.
  MessageRenderer renderer_;
  std::string console_;
  Summary summary_;
  std::optional<int> status_;  // restic's, once it has ended
  // A summary seen while restic still runs, and the lines after it (whole
  // lines, each ended by a line feed), which wait for its report.
  std::optional<Json> pending_;
  std::string held_;
  std::size_t dropped_lines_ = 0, dropped_bytes_ = 0;
};

}  // namespace vandrel::app
