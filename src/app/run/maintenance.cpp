// Maintenance and check runs: their command lines, restic's output read for
// what it reported, and the run itself.
#include "app/run/maintenance.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "app/config/error.h"
#include "app/config/secrets.h"
#include "app/run/backup.h"
#include "app/run/stall_watch.h"
#include "base/log.h"
#include "base/text.h"

namespace vandrel::app {
namespace {

// The forget JSON lists every snapshot of the repository, about 400 bytes
// each; beyond this many bytes its figures are not read.
constexpr std::size_t kMaxForgetJson = 16 * 1024 * 1024;
// A text line of restic's beyond this is cut: only short lines are read.
constexpr std::size_t kMaxTextLine = 4 * 1024;
// The tail of restic's error output kept, as for a backup.
constexpr std::size_t kErrorTail = 64 * 1024;
// How much of restic's standard output a check keeps: its verdict is at the end.
constexpr std::size_t kCheckTail = 64 * 1024;
// restic writes no progress to a pipe unless asked; with a line every ten
// seconds a long prune or check is not taken for a hung one.
constexpr const char* kProgressFps = "0.1";
// The longest that restic waits for a lock held elsewhere, where it can.
constexpr std::chrono::seconds kMaxRetryLock{5 * 60};

// Builds what both commands begin with: the executable, the repository, the verb, then the lock
// wait, so 300 seconds become "--retry-lock 300s". A `repository` that is given but empty adds
// nothing, since the environment then names it; only an absent one falls back to "-r" and the
// address.
std::vector<std::string> command(const RepoConfig& repo, const std::string& restic,
                                 const char* verb, std::optional<std::chrono::seconds> retry_lock,
                                 const std::optional<std::vector<std::string>>& repository) {
  std::vector<std::string> argv = {restic};
  if (repository) {
    argv.insert(argv.end(), repository->begin(), repository->end());
  } else {
    argv.insert(argv.end(), {"-r", repo.url.text.get()});
  }
  argv.emplace_back(verb);
  if (retry_lock) {
    argv.emplace_back("--retry-lock");
    argv.push_back(std::to_string(retry_lock->count()) + "s");
  }
  return argv;
}

// Counts the snapshots in the "keep" and "remove" lists of each group.
class ForgetCounter final : public nlohmann::json_sax<Json> {
 public:
  // Counted from parser events, so a long snapshot list is never built as a tree.
  std::size_t kept = 0, removed = 0;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    // A snapshot: an object right inside a group's list.
    if (depth_ == 3 && list_ == "keep") ++kept;
    // In [{"keep":[{...}]}] the outer array raises depth_ to 1, the group to 2 and the list to 3,
    // so a snapshot's object opens at depth 3. Objects nested deeper are not counted.
    if (depth_ == 3 && list_ == "remove") ++removed;
    ++depth_;
    return true;
  }
  bool key(string_t& key) override {
    // Only keys directly in a group are stored, so a snapshot's own keys cannot replace the name
    // of the list it stands in.
    if (depth_ == 2) list_ = key;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  // Returning false makes sax_parse fail, and finish() then gives no counts instead of partial
  // ones.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  int depth_ = 0;     // containers open
  std::string list_;  // the last key of a group object
};

std::string printable_masked(std::string_view text, const RepoConfig& repo) {
  return mask_secrets(log::printable(text), *repo.secrets);
}

// The two counts are set together or not at all, so a real 0 is told apart from unreadable output.
// With 7 kept, 2 removed and "3 MiB" pruned the text is "7 Snapshots behalten, 2 entfernt, Daten
// entfernt: 3 MiB".
std::string maintenance_result(const ForgetReport& report) {
  std::string result;
  if (report.kept && report.removed) {
    result = std::to_string(*report.kept) + " Snapshots behalten, " +
             std::to_string(*report.removed) + " entfernt";
  } else {
    result = "Snapshots: Ausgabe von restic nicht lesbar";
  }
  result += report.pruned.empty() ? ", keine Daten entfernt" : ", Daten entfernt: " + report.pruned;
  return result;
}

std::string check_result(const CheckReport& report) {
  std::string result = report.verdict.empty() ? "restic hat kein Ergebnis genannt" : report.verdict;
  if (!report.data_read.empty()) result += " (" + report.data_read + ")";
  return result;
}

}  // namespace

std::string_view upkeep_job_word(Upkeep kind) {
  return kind == Upkeep::maintenance ? "maintenance" : "check";
}

// Half the stall timeout, in whole seconds and at most 300, so that a silent wait for a lock ends
// before the silence counts as a stall. A timeout of 4 minutes gives 120 s and one of 30 minutes
// gives 300 s; one of 1 second rounds down to 0 and gives none.
std::optional<std::chrono::seconds> retry_lock_wait(scheduler::Duration stall_timeout) {
  auto half = std::chrono::duration_cast<std::chrono::seconds>(stall_timeout / 2);
  auto wait = std::min(half, kMaxRetryLock);
  if (wait < std::chrono::seconds(1)) return std::nullopt;
  return wait;
}

std::vector<std::string> forget_command(const RepoConfig& repo, const KeepPolicy& keep,
                                        const std::string& restic,
                                        std::optional<std::chrono::seconds> retry_lock,
                                        const std::optional<std::vector<std::string>>& repository) {
  auto argv = command(repo, restic, "forget", retry_lock, repository);
  for (auto& flag : keep.restic_flags()) argv.push_back(std::move(flag));
  argv.emplace_back("--prune");
  argv.emplace_back("--json");
  return argv;
}

std::vector<std::string> check_command(const RepoConfig& repo,
                                       const std::optional<std::string>& read_data_subset,
                                       const std::string& restic,
                                       std::optional<std::chrono::seconds> retry_lock,
                                       const std::optional<std::vector<std::string>>& repository) {
  auto argv = command(repo, restic, "check", retry_lock, repository);
  if (read_data_subset) {
    argv.emplace_back("--read-data-subset");
    argv.push_back(*read_data_subset);
  }
  return argv;
}

// Arrays compare from the first number on, so 0.16.0 and 1.0.0 pass and 0.15.2 does not. An
// unknown version counts as too old.
bool knows_retry_lock(const std::optional<ResticVersion>& version) {
  constexpr ResticVersion kRetryLock{0, 16, 0};
  return version && *version >= kRetryLock;
}

// Splits the output into lines across chunks: at_line_start_, json_line_ and the two buffers carry
// an unfinished line over to the next call.
void ForgetOutput::feed(std::string_view chunk) {
  for (std::size_t i = 0; i < chunk.size();) {
    if (at_line_start_) {
      // The first character settles how the whole line is read. Once json_ has content, a later
      // line that opens with '[' is read as text.
      json_line_ = chunk[i] == '[' && json_.empty();
      at_line_start_ = false;
    }
    // A carriage return ends a line too, so progress that overwrites itself is split. "\r\n" gives
    // one extra empty line, which matches nothing.
    const std::size_t end = chunk.find_first_of("\r\n", i);
    const auto piece =
        chunk.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (json_line_) {
      if (json_.size() + piece.size() > kMaxForgetJson) {
        // The flag stays set, so nothing more is appended and the truncated JSON is never parsed.
        json_too_long_ = true;
      } else if (!json_too_long_) {
        json_.append(piece);
      }
    } else if (line_.size() < kMaxTextLine) {
      line_.append(piece.substr(0, kMaxTextLine - line_.size()));
    }
    if (end == std::string_view::npos) break;
    line_done();
    i = end + 1;
  }
}

// Reads a finished text line and resets the state for the next. "total prune: 12 blobs" leaves "12
// blobs" in pruned_; a later such line replaces it.
void ForgetOutput::line_done() {
  if (!json_line_) {
    auto line = trim(line_);
    constexpr std::string_view kTotal = "total prune:";
    if (line.starts_with(kTotal)) pruned_ = std::string(trim(line.substr(kTotal.size())));
  }
  json_line_ = false;
  line_.clear();
  at_line_start_ = true;
}

ForgetReport ForgetOutput::finish() {
  // A last line without a line end has not been through line_done() yet.
  if (!at_line_start_) line_done();
  ForgetReport report;
  report.pruned = pruned_;
  if (!json_.empty() && !json_too_long_) {
    ForgetCounter counter;
    // The counts are taken only when the whole text parses, so output broken off midway leaves
    // them unset.
    if (Json::sax_parse(json_, &counter)) {
      report.kept = counter.kept;
      report.removed = counter.removed;
    }
  }
  json_.clear();
  return report;
}

// Each line that is neither blank nor progress overwrites the verdict, so the last one wins. After
// "read 10% of data" and "no errors were found", the first is in data_read and the second is the
// verdict.
CheckReport read_check_output(std::string_view output) {
  CheckReport report;
  while (!output.empty()) {
    auto nl = output.find_first_of("\r\n");
    auto line = trim(output.substr(0, nl));
    output.remove_prefix(nl == std::string_view::npos ? output.size() : nl + 1);
    if (line.empty() || line.front() == '[') continue;  // progress
    if (line.starts_with("read ") && line.find(" of data") != std::string_view::npos)
      report.data_read = std::string(line);
    report.verdict = std::string(line);
  }
  return report;
}

// Asks the version, places the repository, unlocks, then runs forget or check. An exception on the
// way becomes outcome.error, and the output gathered until then is still read. A stop noticed
// before the main command returns early, without a result text.
UpkeepOutcome run_upkeep(const RepoConfig& repo, const MaintenancePlan& plan, Upkeep kind,
                         const UpkeepEdges& edges) {
  UpkeepOutcome outcome;
  outcome.kind = kind;
  // Declared outside the try block, so that what restic wrote before a failure can still be
  // reported after it.
  TextTail error_tail(kErrorTail), out_tail(kCheckTail);
  std::mutex error_mutex;
  ForgetOutput forget;
  try {
    process::Environment env = restic_environment(repo, edges.base_environment());
    // A value already in the environment is kept.
    if (!env.contains("RESTIC_PROGRESS_FPS")) env["RESTIC_PROGRESS_FPS"] = kProgressFps;
    auto restic = edges.restic ? edges.restic : restic_binary();
    if (!restic) throw Error(ErrorKind::unsupported, "no restic command on this platform");
    const scheduler::Duration silence =
        edges.stall_timeout ? *edges.stall_timeout : default_stall_timeout();
    const auto watch_clock = edges.stall_clock ? edges.stall_clock : stall_clock();
    auto stopping = [&] { return edges.stopping && edges.stopping(); };
    // The watch of the child that runs, for its error reader; set once it exists.
    std::atomic<StallWatch*> watching{nullptr};
    // Runs one child under the stall watch, kept for the program's stop.
    auto run_child = [&](const process::Options& options, bool capture) {
      auto child = edges.start(options);
      std::function<void()> let_go = edges.keep ? edges.keep(child) : nullptr;
      // Locals are destroyed in reverse order: the watch goes first, then let_go runs, and the
      // child goes last. Whoever keeps the child thus lets go of it while it still exists, also
      // when reading or waiting throws.
      struct LetGo {
        std::function<void()>& f;
        ~LetGo() {
          if (f) f();
        }
      } release{let_go};
      auto watch = std::make_unique<StallWatch>(
          watch_clock, silence,
          StallWatch::Actions{[&child] { child.interrupt(); }, [&child] { child.kill(); }});
      watching = watch.get();
      if (capture) {
        char buf[65536];
        while (std::size_t n = child.read_out(buf, sizeof buf)) {
          // Output of any kind restarts the silence, whether or not it can be read as a result.
          watch->activity();
          std::string_view chunk(buf, n);
          if (kind == Upkeep::maintenance) forget.feed(chunk);
          out_tail.append(chunk);
        }
        child.close_out();
      }
      int status = child.wait();
      // Read before the watch is destroyed; the exit status alone does not tell a stall from
      // another end.
      const bool stalled = watch->stalled();
      // wait() has taken the last of the error output: nothing reads the watch now.
      watching = nullptr;
      watch.reset();
      return std::make_pair(status, stalled);
    };

    // One question serves both choices; a restic that cannot say counts as
    // one without --retry-lock.
    std::optional<ResticVersion> version;
    try {
      version = restic_version(
          *restic, env,
          [&](const process::Options& o) {
            return std::make_unique<process::Child>(edges.start(o));
          },
          edges.keep, edges.stall_clock);
    } catch (const std::exception& e) {
      // Not knowing the version is no failure of the run: `version` stays empty and --retry-lock
      // is left out.
      log::app().debug(std::string("restic version: ") + e.what());
    }
    // Must come before the environment is copied into either command's options, because it may put
    // the repository into `env`.
    const auto repository = place_repository(repo, env, [&] { return version; });
    std::optional<std::chrono::seconds> retry;
    if (knows_retry_lock(version)) retry = retry_lock_wait(silence);
    if (stopping()) {
      outcome.stopped = true;
      return outcome;
    }
    // A failed unlock does not stop the run.
    run_child(unlock_options(*restic, repository, env), false);
    // The stop may have come during the unlock. Only the exit status of unlock is ignored: an
    // exception from it goes to the catch below and ends the run.
    if (stopping()) {
      outcome.stopped = true;
      return outcome;
    }
    process::Options options;
    options.argv = kind == Upkeep::maintenance
                       ? forget_command(repo, plan.keep, *restic, retry, repository)
                       : check_command(repo, plan.read_data_subset, *restic, retry, repository);
    options.env = env;
    options.own_process_group = true;
    options.out = process::Stdio::Pipe;
    options.err = process::Stdio::Pipe;
    // Called from the child's error reader, hence the lock around the tail. Error output counts as
    // activity too, so a restic that writes only there is not taken for a hung one.
    options.on_err = [&](std::string_view chunk) {
      std::lock_guard lock(error_mutex);
      error_tail.append(chunk);
      if (StallWatch* w = watching.load()) w->activity();
    };
    auto [status, stalled] = run_child(options, true);
    // Set only after wait() has returned, so a run that threw earlier does not claim a status.
    outcome.restic_ended = true;
    outcome.status = status;
    if (stalled)
      outcome.stalled_minutes = std::chrono::duration<double, std::ratio<60>>(silence).count();
    // A command that still ended with 0 keeps its success even though the program is stopping.
    if (stopping() && status != 0) outcome.stopped = true;
  } catch (...) {
    outcome.error = describe_failure(std::current_exception(), *repo.secrets);
  }
  {
    std::lock_guard lock(error_mutex);
    outcome.error_output = printable_masked(error_tail.text(), repo);
  }
  if (kind == Upkeep::maintenance) {
    // Runs after a failure as well; without complete JSON the counts are unset and the text says
    // that the output was unreadable.
    outcome.forget = forget.finish();
    outcome.result = maintenance_result(outcome.forget);
  } else {
    outcome.result = check_result(read_check_output(out_tail.text()));
  }
  // The result quotes restic's own lines, so it is escaped and masked like the error output.
  outcome.result = printable_masked(outcome.result, repo);
  return outcome;
}

}  // namespace vandrel::app
