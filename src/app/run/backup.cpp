#include "app/run/backup.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string_view>

#include "app/config/error.h"
#include "app/config/secrets.h"
#include "app/platform.h"
#include "app/run/backup_stream.h"
#include "app/run/repo_address.h"
#include "app/run/stall_watch.h"
#include "app/run/word_split.h"
#include "base/console.h"
#include "base/log.h"
#include "base/program_exit.h"
#include "base/text.h"

namespace vandrel::app {
namespace {

// The tail of restic's error output that a run keeps: it says why a run
// failed, and which paths a run that succeeded skipped.
constexpr std::size_t kErrorTail = 64 * 1024;

// A child of a run, forgotten by the runs' registry before it goes.
class Kept {
 public:
  Kept(RunningBackups& running, std::unique_ptr<process::Child> child)
      : running_(running), child_(std::move(child)) {}
  ~Kept() {
    if (child_) running_.forget(child_.get());
  }
  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;
  explicit operator bool() const { return child_ != nullptr; }
  process::Child& operator*() const { return *child_; }
  process::Child* operator->() const { return child_.get(); }

 private:
  RunningBackups& running_;
  std::unique_ptr<process::Child> child_;
};

}  // namespace

std::optional<std::string> restic_binary() {
  if (ON_LINUX) return "./vandrel_linux_64";
  if (ON_WINDOWS) return ".\\vandrel_windows_64.exe";
  return std::nullopt;
}

process::Environment restic_environment(const RepoConfig& repo, process::Environment env) {
  env["RESTIC_PASSWORD"] = repo.password.text.get();
  env["RESTIC_PACK_SIZE"] = repo.pack_size.text.get();
  if (repo.is_backend("S3")) {
    env["AWS_ACCESS_KEY_ID"] = repo.aws_key_id.text.get();
    env["AWS_SECRET_ACCESS_KEY"] = repo.aws_secret_key.text.get();
  }
  if (repo.is_backend("REST")) {
    // restic reads these when the repository address carries no credentials.
    env["RESTIC_REST_USERNAME"] = repo.rest_user.text.get();
    env["RESTIC_REST_PASSWORD"] = repo.rest_password.text.get();
  }
  return env;
}

std::optional<ResticVersion> parse_restic_version(std::string_view output) {
  constexpr std::string_view kPrefix = "restic ";
  if (!output.starts_with(kPrefix)) return std::nullopt;
  output.remove_prefix(kPrefix.size());
  ResticVersion version{};
  for (std::size_t i = 0; i < version.size(); ++i) {
    if (i > 0) {
      if (output.empty() || output.front() != '.') return std::nullopt;
      output.remove_prefix(1);
    }
    std::size_t digits = 0;
    int value = 0;
    while (digits < output.size() && digits < 6 && output[digits] >= '0' && output[digits] <= '9')
      value = value * 10 + (output[digits++] - '0');
    if (digits == 0) return std::nullopt;
    version[i] = value;
    output.remove_prefix(digits);
  }
  return version;
}

process::Options unlock_options(const std::string& restic,
                                const std::vector<std::string>& repository,
                                const process::Environment& env) {
  process::Options unlock;
  unlock.argv = {restic};
  unlock.argv.insert(unlock.argv.end(), repository.begin(), repository.end());
  unlock.argv.push_back("unlock");
  unlock.env = env;
  unlock.own_process_group = true;
  return unlock;
}

std::vector<std::string> place_repository(
    const RepoConfig& repo, process::Environment& env,
    const std::function<std::optional<ResticVersion>()>& version) {
  const std::string& url = repo.url.text.get();
  const bool rest = repo.is_backend("REST");
  if (!rest && !address_password(url)) return {"-r", url};
  std::string address = url;
  if (rest && !address_user_info(url)) {
    // The variables came with restic 0.16.1; an older restic sends no
    // credentials unless the address holds them. Unknown: the address, which
    // every version reads.
    constexpr ResticVersion kRestVariables{0, 16, 1};
    const auto v = version();
    if (!v || *v < kRestVariables)
      address =
          address_with_credentials(url, repo.rest_user.text.get(), repo.rest_password.text.get());
  }
  env["RESTIC_REPOSITORY"] = address;
  return {};
}

std::vector<std::string> backup_command(const RepoConfig& repo, const std::string& restic,
                                        bool windows,
                                        const std::optional<std::vector<std::string>>& repository) {
  std::string program = restic;
  if (windows && program.size() > 4 && program.ends_with(".exe"))
    program.resize(program.size() - 4);
  std::vector<std::string> argv = {program, "backup"};
  if (repository) {
    argv.insert(argv.end(), repository->begin(), repository->end());
  } else {
    argv.insert(argv.end(), {"-r", repo.url.text.get()});
  }
  argv.insert(argv.end(), {"--compression", "max", "--json"});
  const auto& files = repo.files.text.get();
  for (auto& word : windows ? split_words_windows(files) : split_words_posix(files))
    argv.push_back(std::move(word));
  // One argument, with no quotes of its own: no shell stands between us and
  // restic, which would take quote characters as part of the pattern.
  argv.push_back("--exclude=" + repo.exclude.text.get());
  return argv;
}

std::unique_ptr<process::Child> RunningBackups::start(
    const std::function<process::Child(const process::Options&)>& starter,
    const process::Options& options) {
  // Held while the child starts, so that a stop either comes before (and
  // nothing starts) or finds the child kept.
  std::lock_guard lock(mutex_);
  if (stopping_) return nullptr;
  auto child = std::make_unique<process::Child>(starter(options));
  children_.insert(child.get());
  return child;
}

void RunningBackups::keep(process::Child* child) {
  std::lock_guard lock(mutex_);
  children_.insert(child);
  if (stopping_) child->interrupt();
}

void RunningBackups::forget(process::Child* child) {
  std::lock_guard lock(mutex_);
  children_.erase(child);
}

void RunningBackups::interrupt_all() {
  std::lock_guard lock(mutex_);
  // A second signal to restic could cut short the cleanup that releases its
  // lock.
  if (stopping_) return;
  stopping_ = true;
  for (auto* c : children_) c->interrupt();
}

void RunningBackups::kill_all() {
  std::lock_guard lock(mutex_);
  for (auto* c : children_) c->kill();
}

bool RunningBackups::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

std::optional<ResticVersion> restic_version(
    const std::string& restic, const process::Environment& env,
    const std::function<std::unique_ptr<process::Child>(const process::Options&)>& start,
    const std::function<std::function<void()>(process::Child&)>& keep,
    const std::shared_ptr<scheduler::Clock>& clock) {
  static std::mutex mutex;
  static std::map<std::string, ResticVersion> known;
  {
    std::lock_guard lock(mutex);
    if (auto it = known.find(restic); it != known.end()) return it->second;
  }
  process::Options options;
  options.argv = {restic, "version"};
  options.env = env;
  options.own_process_group = true;
  options.out = process::Stdio::Pipe;
  options.err = process::Stdio::Null;
  const auto started = start(options);
  if (!started) return std::nullopt;
  process::Child& child = *started;
  std::function<void()> let_go = keep ? keep(child) : nullptr;
  struct LetGo {
    std::function<void()>& f;
    ~LetGo() {
      if (f) f();
    }
  } release{let_go};
  // Its one line comes at once; a restic silent for this long is stopped.
  constexpr std::chrono::seconds kProbeSilence{30};
  StallWatch watch(
      clock ? clock : stall_clock(), kProbeSilence,
      StallWatch::Actions{[&child] { child.interrupt(); }, [&child] { child.kill(); }});
  std::string said;
  char buf[4096];
  while (std::size_t n = child.read_out(buf, sizeof buf)) {
    watch.activity();
    if (said.size() < 64 * 1024) said.append(buf, n);
  }
  child.close_out();
  child.wait();
  auto version = parse_restic_version(said);
  if (version) {
    std::lock_guard lock(mutex);
    known.emplace(restic, *version);
  }
  return version;
}

namespace {

// The stream's outputs at the run's edges: console lines to edges.print,
// records to the log, reports to edges.report.
class RunSink final : public BackupStream::Sink {
 public:
  RunSink(const RepoConfig& repo, const BackupEdges& edges) : repo_(repo), edges_(edges) {}
  void print(std::string_view lines) override { edges_.print(lines); }
  void record(const BackupStream::Record& r) override {
    auto& to = r.log == BackupStream::Record::Log::root ? log::root() : log::app();
    if (r.level == BackupStream::Record::Level::error) {
      to.error(r.text);
    } else {
      to.info(r.text);
    }
  }
  void report(const Json& summary, int status) override {
    if (edges_.report) edges_.report(repo_, summary, status);
  }

 private:
  const RepoConfig& repo_;
  const BackupEdges& edges_;
};

// Stall watches over the run's children: the run's silence, on its clock.
struct Watches {
  std::shared_ptr<scheduler::Clock> clock;
  scheduler::Duration silence;
  std::unique_ptr<StallWatch> over(process::Child& c) const {
    return std::make_unique<StallWatch>(
        clock, silence, StallWatch::Actions{[&c] { c.interrupt(); }, [&c] { c.kill(); }});
  }
};

// restic's unlock, watched; a failed unlock does not stop the backup. False:
// the program is stopping (before the unlock or during it), and the backup
// is not begun only to be stopped.
bool unlock(const process::Options& options, const BackupEdges& edges, RunningBackups& running,
            const Watches& watches) {
  {
    Kept child(running, running.start(edges.start, options));
    if (!child) return false;
    // Its output goes straight to the console, so only its end shows life.
    auto watch = watches.over(*child);
    child->wait();
  }
  return !running.stopping();
}

// restic's backup, its output captured: standard output for the stream,
// error output into `error_tail`, both keeping the watch from firing.
class BackupChild {
 public:
  BackupChild(process::Options options, const BackupEdges& edges, RunningBackups& running,
              const Watches& watches, TextTail& error_tail)
      : kept_(running, start(std::move(options), edges, running, error_tail)) {
    if (!kept_) return;
    watch_ = watches.over(*kept_);
    watching_ = watch_.get();
  }
  // Whatever leaves the run, restic's output is closed and restic (with its
  // error output) waited for before the run ends, still watched.
  ~BackupChild() {
    if (!kept_) return;
    kept_->close_out();
    kept_->wait();
  }
  BackupChild(const BackupChild&) = delete;
  BackupChild& operator=(const BackupChild&) = delete;

  // False: the program is stopping, and restic was not started.
  bool started() const { return static_cast<bool>(kept_); }

  // Reads restic's output into `stream` as it comes, until restic closes it.
  void read(BackupStream& stream, BackupStream::Sink& sink) {
    char buf[65536];
    while (std::size_t n = kept_->read_out(buf, sizeof buf)) {
      watch_->activity();
      stream.feed({buf, n}, sink);
    }
    stream.finish(sink);
  }

  // Waits for restic's end and gives its exit status.
  int wait() {
    kept_->close_out();
    return kept_->wait();
  }

  // Once restic has ended: the watch is over, as what follows is no silence
  // of restic's. True: it had stopped restic.
  bool end_watch() {
    const bool stalled = watch_->stalled();
    watching_ = nullptr;
    watch_.reset();
    return stalled;
  }

 private:
  std::unique_ptr<process::Child> start(process::Options options, const BackupEdges& edges,
                                        RunningBackups& running, TextTail& error_tail) {
    // The error reader may start before the watch exists.
    options.on_err = [&error_tail, this](std::string_view chunk) {
      error_tail.append(chunk);
      if (StallWatch* w = watching_.load()) w->activity();
    };
    return running.start(edges.start, options);
  }

  std::atomic<StallWatch*> watching_{nullptr};
  Kept kept_;
  std::unique_ptr<StallWatch> watch_;
};

// The unlock, then the backup and its output, filling `outcome`. Sets
// `stop_seen` when the program was stopping as soon as a restic child of the
// run had ended, or before one could start (nothing more is started then).
void run_restic(const RepoConfig& repo, bool print_progress, const BackupEdges& edges,
                RunningBackups& running, scheduler::Duration silence, TextTail& error_tail,
                RunOutcome& outcome, bool& stop_seen) {
  const std::string name = repo_name(repo);
  process::Environment env = restic_environment(repo, edges.base_environment());

  auto restic = edges.restic ? edges.restic : restic_binary();
  if (!restic) throw Error(ErrorKind::unsupported, "no backup command on this platform");
  const auto repository = place_repository(repo, env, [&] {
    return restic_version(
        *restic, env, [&](const process::Options& o) { return running.start(edges.start, o); },
        [&running](process::Child& c) {
          return std::function<void()>([&running, &c] { running.forget(&c); });
        },
        edges.stall_clock);
  });
  const bool windows = ON_WINDOWS;
  const Watches watches{edges.stall_clock ? edges.stall_clock : stall_clock(), silence};

  if (!unlock(unlock_options(*restic, repository, env), edges, running, watches)) {
    stop_seen = true;
    return;
  }

  process::Options options;
  options.argv = backup_command(repo, *restic, windows, repository);
  options.env = env;
  options.own_process_group = true;
  options.out = process::Stdio::Pipe;
  options.err = process::Stdio::Pipe;
  BackupChild child(std::move(options), edges, running, watches, error_tail);
  if (!child.started()) {
    stop_seen = true;
    return;
  }

  BackupStream stream(name, print_progress);
  RunSink sink(repo, edges);
  // Whatever leaves the run, what the summaries said reaches the outcome.
  struct TakeSummary {
    const BackupStream& stream;
    RunOutcome& outcome;
    ~TakeSummary() {
      const auto& summary = stream.summary();
      outcome.summary = summary.seen;
      outcome.snapshot_id = summary.snapshot_id;
      outcome.data_added = summary.data_added;
      outcome.files_new = summary.files_new;
    }
  } take_summary{stream, outcome};

  child.read(stream, sink);
  outcome.status = child.wait();
  outcome.without_status = false;
  stop_seen = running.stopping();
  if (child.end_watch())
    outcome.stalled_minutes = std::chrono::duration<double, std::ratio<60>>(silence).count();
  if (edges.restic_ended) edges.restic_ended();
  // A summary's report, then what restic wrote after it.
  stream.restic_ended(outcome.status, sink);
}

// What a run masks: every secret of the configuration the entry was loaded
// with (its own among them), and the forms in which restic may quote the
// address's credentials.
std::vector<std::string> run_secrets(const RepoConfig& repo) {
  std::vector<std::string> secrets = *repo.secrets;
  if (const std::string* address = repo.url.if_text()) {
    for (auto password : {address_password(*address), decoded_address_password(*address)})
      if (password) secrets.push_back(std::move(*password));
  }
  if (const std::string* rest = repo.rest_password.if_text())
    secrets.push_back(percent_encoded(*rest));
  return secrets;
}

}  // namespace

RunOutcome backup(const RepoConfig& repo, bool print_progress, const BackupEdges& edges) {
  edges.print("Job: " + repo_name_or(repo, "(ohne REPO_NAME)") + "\n");
  // A run the driver does not count is counted alone.
  RunningBackups alone;
  RunningBackups& running = edges.running ? *edges.running : alone;
  const std::vector<std::string> secrets = run_secrets(repo);

  RunOutcome outcome;
  outcome.without_status = true;  // until restic's backup has ended
  // Fed on the child's error reader thread; read once it has been waited for.
  TextTail error_tail(kErrorTail);
  bool stop_seen = false;
  try {
    const scheduler::Duration silence =
        edges.stall_timeout ? *edges.stall_timeout : default_stall_timeout();
    run_restic(repo, print_progress, edges, running, silence, error_tail, outcome, stop_seen);
  } catch (const ProgramExit&) {
    throw;
  } catch (...) {
    // Every failure of a run takes the road of a failed restic, so that it is
    // mailed and counted, not only logged.
    stop_seen = stop_seen || running.stopping();
    outcome.error = mask_secrets(log::describe(std::current_exception()), secrets);
    if (outcome.error.empty()) outcome.error = "unbekannter Fehler";
  }
  const bool succeeded =
      outcome.summary && !outcome.without_status && outcome.status == 0 && outcome.error.empty();
  outcome.stopped = stop_seen && !succeeded;
  outcome.error_output = mask_secrets(log::printable(error_tail.text()), secrets);
  if (edges.ended) edges.ended(repo, outcome);
  return outcome;
}

}  // namespace vandrel::app
