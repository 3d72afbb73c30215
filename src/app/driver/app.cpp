// The start-up sequence: configuration, log file, start-up update check,
// schedule, tray icon, and the scheduler that keeps the main thread.
#include "app/driver/app.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "app/alerts/mail_outbox.h"
#include "app/alerts/maintenance_alerts.h"
#include "app/alerts/metrics.h"
#include "app/alerts/monitor.h"
#include "app/alerts/repo_health.h"
#include "app/alerts/report.h"
#include "app/alerts/run_alerts.h"
#include "app/alerts/run_ledger.h"
#include "app/config/config.h"
#include "app/config/error.h"
#include "app/config/maintenance_config.h"
#include "app/config/secrets.h"
#include "app/driver/backup_jobs.h"
#include "app/driver/config_check.h"
#include "app/driver/instance_lock.h"
#include "app/driver/service_manager.h"
#include "app/driver/stop_signals.h"
#include "app/driver/upkeep_schedule.h"
#include "app/install/windows_service.h"
#include "app/platform.h"
#include "app/run/backup.h"
#include "app/run/maintenance.h"
#include "app/run/stall_watch.h"
#include "app/systray.h"
#include "app/update/update_check.h"
#include "base/log.h"
#include "base/program_exit.h"
#include "base/utf8_path.h"
#include "scheduler/scheduler.h"

namespace vandrel::app {
namespace {

constexpr double kUpdateCheckMinutes = 45;
// Worker threads beside the backups' turns: one for the update checks (all
// but one of those due together return at once on the cache lock), two for
// report mails still being sent after their restic has ended, and one for
// the odd job that keeps the agent itself in order.
constexpr std::size_t kThreadsBesideBackups = 4;

const char* const kConfigPath = "../config.json";
const char* const kLogPath = "../backup.log";
// The group of every backup, maintenance and check: MAX_PARALLEL_BACKUPS turns.
const char* const kBackupsGroup = "backups";
// How each repository's backups are doing, beside the log.
const char* const kStatePath = "../backup_state.json";
// The mails that wait for the mail server, beside the log.
const char* const kOutboxPath = "../outbox";
// The facts of each repository's last run, for --status and the metrics.
const char* const kRunsPath = "../backup_runs.json";

// What main owns for the program's life and hands to what needs it: the
// configuration, the health book, the run ledger, the monitor over both, and
// the restic children of the runs going on.
struct Program {
  explicit Program(Configuration loaded) : config(std::move(loaded)) {}
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  Configuration config;
  HealthBook book;
  RunLedger ledger;
  Monitor monitor{Monitor::Edges{&book, &ledger, {}}};
  RunningBackups running;
  // The configuration's STALL_TIMEOUT, checked at start-up.
  scheduler::Duration stall_timeout() const { return config.stall_timeout.get(); }
  const std::vector<std::string>& secrets() const { return *config.secrets; }
};

// The maintenance or check job of an entry: restic's forget with --prune or
// restic's check, counted with the backups; its next run is set by `upkeeps`.
void add_upkeep_job(Program& program, scheduler::Scheduler& scheduler,
                    const std::vector<scheduler::Scheduler::GroupId>& groups,
                    UpkeepSchedule& upkeeps, const RepoConfig& repo, const std::string& name,
                    const MaintenancePlan& plan, Upkeep kind) {
  const double hours = kind == Upkeep::maintenance ? plan.maintenance_hours : *plan.check_hours;
  const auto job = scheduler.add_job(
      std::string(upkeep_job_word(kind)) + " " + name, hours * 60,
      // The plan is the entry's own, which lives as long as the job: a copy
      // in each job would weigh more than the rest of the job.
      [&program, &repo, &upkeeps, &plan, kind] {
        const WallTime started = program.book.now();
        // Its restic children are stopped with the backups' when the agent
        // stops, and a run that the stop ends is no failure.
        RunningBackups& running = program.running;
        UpkeepEdges edges;
        edges.keep = [&running](process::Child& child) {
          running.keep(&child);
          return std::function<void()>([&running, &child] { running.forget(&child); });
        };
        edges.stopping = [&running] { return running.stopping(); };
        edges.stall_timeout = program.stall_timeout();
        const UpkeepOutcome outcome = run_upkeep(repo, plan, kind, edges);
        announce_upkeep_end(program.book, repo, outcome, started);
        program.monitor.write_metrics();
        upkeeps.plan(repo);
      },
      groups);
  upkeeps.add(repo, kind, hours, job);
}

// Adds the backup job of one valid entry and the update-check job that goes
// with it, and the entry's maintenance and check jobs where it has them.
// The backup job's id; none when the entry cannot be scheduled after all.
std::optional<scheduler::JobId> schedule_entry(Program& program, scheduler::Scheduler& scheduler,
                                               scheduler::Scheduler::GroupId backups,
                                               UpkeepSchedule& upkeeps, const RepoConfig& repo,
                                               const std::string& name) {
  if (auto refusal = schedule_refusal(repo)) {
    log::app().error("Repo " + name + " hat ungültige Konfiguration.");
    log::app().error("Repo " + name + ": " + *refusal);
    return std::nullopt;
  }
  const double interval = *repo.interval_minutes;
  const MaintenancePlan& plan = repo.maintenance.get();
  const bool upkeep = plan.retention() || plan.checks();
  // One restic of the repository at a time: its backup, maintenance and
  // check share a group of one turn (prune locks the repository for itself).
  std::vector<scheduler::Scheduler::GroupId> groups = {backups};
  if (upkeep) groups.push_back(scheduler.add_group("repository " + name, 1));
  // A backup holds one of the group's turns while restic works; the report
  // mail that follows no longer keeps the next backup waiting.
  const auto backup = scheduler.add_job(
      "backup " + name, interval,
      [&program, &repo, &scheduler, &upkeeps, &plan, upkeep] {
        BackupEdges edges;
        edges.restic_ended = [&scheduler] { scheduler.end_turn(); };
        edges.running = &program.running;
        edges.stall_timeout = program.stall_timeout();
        if (upkeep) {
          // The report tells of the last maintenance and check as well.
          edges.report = [&program, &plan](const RepoConfig& r, const Json& summary, int status) {
            send_report(r, summary, status, upkeep_report_lines(program.book.state(r), plan));
          };
        }
        // However the run ends, a success may have made a maintenance or check due.
        struct Replan {
          UpkeepSchedule* upkeeps;
          const RepoConfig& repo;
          ~Replan() {
            if (upkeeps) upkeeps->plan(repo);
          }
        } replan{upkeep ? &upkeeps : nullptr, repo};
        monitored_backup(repo, edges, program.monitor);
      },
      groups);
  program.book.track(repo, interval);
  program.ledger.track(repo, interval);
  scheduler.add_job("update check", kUpdateCheckMinutes, [&program] {
    try {
      search_for_update();
    } catch (...) {
      program.monitor.write_metrics();
      throw;
    }
    program.monitor.update_check_succeeded();
  });
  if (plan.retention())
    add_upkeep_job(program, scheduler, groups, upkeeps, repo, name, plan, Upkeep::maintenance);
  if (plan.checks())
    add_upkeep_job(program, scheduler, groups, upkeeps, repo, name, plan, Upkeep::check);
  return backup;
}

// The end of the program once the scheduler has stopped: running restic
// children are asked to stop (restic then releases its repository lock), and
// the program ends once they have, after 30 seconds at the latest; restic
// children still running then are killed, so that none outlives the agent.
[[noreturn]] void shut_down(scheduler::Scheduler& scheduler, RunningBackups& running) {
  running.interrupt_all();
  if (!scheduler.wait_for_runs(std::chrono::seconds(30))) {
    log::app().error("Laufende Backups haben sich nach 30 Sekunden nicht beendet.");
    running.kill_all();
  }
  exit_program(0);
}

// Where every stop goes: a signal from outside and the tray's "Beenden".
// Until the scheduler runs no backup can be going on, so the program just
// ends; once it runs, no new run starts, the scheduler stops and the main
// thread shuts down. Only the first stop counts: another one while the
// program stops is not recorded and does not cut short restic's time.
class StopControl {
 public:
  void attach(scheduler::Scheduler& scheduler, RunningBackups& running) {
    std::lock_guard lock(mutex_);
    scheduler_ = &scheduler;
    running_ = &running;
  }
  // `signal_name`: the signal or event that asks; none for the tray's menu.
  void request(const std::optional<std::string>& signal_name) {
    std::unique_lock lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    if (signal_name)
      log::app().info("Signal " + *signal_name + " empfangen: Vandrel wird beendet.");
    if (!scheduler_) {
      lock.unlock();
      exit_program(0);
    }
    // The runs learn of the stop before restic is asked to stop, so that a
    // run that restic's end leaves counts as stopped, not as failed.
    running_->interrupt_all();
    scheduler_->stop();
  }

 private:
  std::mutex mutex_;
  bool stopping_ = false;
  scheduler::Scheduler* scheduler_ = nullptr;
  RunningBackups* running_ = nullptr;
};

// A Windows installation whose restic is not in place yet (its package
// brings none; the Linux install puts Debian's there) would fail every
// backup; the start says at once what is missing and where it must go.
void report_missing_restic() {
  const auto binary = restic_binary();
  if (!ON_WINDOWS || !binary) return;
  std::error_code ec;
  const auto path = std::filesystem::absolute(*binary, ec);
  if (ec || std::filesystem::exists(path, ec) || ec) return;
  log::app().error("restic fehlt: " + utf8_text(path) +
                   " gibt es nicht. Legen Sie restic dort unter diesem Namen ab; bis dahin "
                   "schlägt jedes Backup fehl.");
}

// The one agent of this working directory, held until the process ends (the
// system drops it however that happens); every stop from outside goes to
// `stop_control`.
void take_the_watch(StopControl& stop_control) {
  static std::optional<InstanceLock> instance;
  instance = InstanceLock::acquire(InstanceLock::kFileName);
  if (announce_main_process()) log::app().debug("Dem Dienstverwalter als Hauptprozess gemeldet.");
  watch_stop_signals(
      [&stop_control](const std::string& signal_name) { stop_control.request(signal_name); });
  watch_service_stop(
      [&stop_control](const std::string& stop_name) { stop_control.request(stop_name); });
}

// The configuration's first checks and the log file; then the top-level
// settings that start-up checks before the update check, and the outbox.
void set_up(Program& program) {
  const Configuration& config = program.config;
  config.check_top_level();
  if (config.log_level) log::log_to_file(*config.log_level, kLogPath);
  report_missing_restic();

  config.stall_timeout.get();  // a bad STALL_TIMEOUT stops start-up here
  try {
    program.monitor.set_metrics_file(config.metrics_file.get());
  } catch (const Error& e) {
    throw e.within(kConfigPath);
  }

  // Before the update check, so that mails held before a restart need not
  // wait for it.
  use_mail_setup(MailSetup(config));
  open_mail_outbox(kOutboxPath);
}

std::size_t parallel_backups_of(const Configuration& config) {
  try {
    return config.max_parallel_backups.get();
  } catch (const Error& e) {
    throw e.within(kConfigPath);
  }
}

// The scheduler with the program's records: failed runs, skipped runs (the
// entry behind each backup job in `backup_jobs`), runs waiting for their
// turn, and threads the system refuses.
scheduler::Scheduler make_scheduler(Program& program, std::size_t parallel_backups,
                                    const BackupJobs& backup_jobs) {
  const std::vector<std::string>& secrets = program.secrets();
  return scheduler::Scheduler(
      scheduler::system_clock(),
      scheduler::Hooks{
          [&secrets](const std::string& job, std::exception_ptr error) {
            log::app().error("Job " + job + " fehlgeschlagen\n" + describe_failure(error, secrets));
          },
          [&backup_jobs](const std::string& job, scheduler::JobId id) {
            backup_jobs.skipped(job, id);
          },
          // A run waiting for its turn is neither skipped nor
          // stalled: it has not started, and it will run.
          [parallel_backups](const std::string& job, const std::string& group) {
            if (group != kBackupsGroup) {
              log::app().debug("Job " + job +
                               " wartet, bis der laufende restic desselben "
                               "Repositorys beendet ist.");
              return;
            }
            log::app().debug("Job " + job +
                             " wartet auf einen freien Platz (MAX_PARALLEL_BACKUPS " +
                             std::to_string(parallel_backups) + ").");
          },
          // Under a task limit of the system the jobs wait for a
          // thread, and the agent goes on.
          [&secrets](std::exception_ptr error, scheduler::Duration retry_in) {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(retry_in).count();
            log::app().error("Konnte keinen Arbeitsthread starten; neuer Versuch in " +
                             std::to_string(seconds) + " s\n" + describe_failure(error, secrets));
          }},
      scheduler::Pool{std::max(parallel_backups, parallel_backups + kThreadsBesideBackups), {}});
}

// Validates each entry in array order and schedules the valid ones.
void schedule_entries(Program& program, scheduler::Scheduler& scheduler,
                      scheduler::Scheduler::GroupId backups, UpkeepSchedule& upkeeps,
                      BackupJobs& backup_jobs) {
  const std::vector<RepoConfig>& repositories = program.config.entries();
  for (std::size_t i = 0; i < repositories.size(); ++i) {
    const RepoConfig& repo = repositories[i];
    bool valid;
    std::string name;
    try {
      valid = validate_repo_config(repo);
      name = repo_name(repo);
      repo.maintenance.get();  // a bad keep policy or check key ends start-up here
    } catch (const Error& e) {
      throw e.within(std::string(kConfigPath) + ": REPOSITORIES[" + std::to_string(i) + "]");
    }
    if (!valid) {
      log::app().error("Repo " + name + " hat ungültige Konfiguration.");
      continue;
    }
    if (auto job = schedule_entry(program, scheduler, backups, upkeeps, repo, name)) {
      log::app().info("Füge Repo " + name + " zum Scheduler hinzu.");
      backup_jobs.add(*job, repo);
    }
  }
}

// Every job due at once, but maintenance and checks, which wait for a
// backup; the state files and the metrics show every scheduled repository
// before its first run.
void make_due(Program& program, scheduler::Scheduler& scheduler, UpkeepSchedule& upkeeps) {
  for (const auto& job : scheduler.jobs()) scheduler.set_next_run(job.id, scheduler.now());
  // Once for the whole schedule.
  program.book.save();
  program.ledger.save();
  upkeeps.plan_all();
  program.monitor.write_metrics();
}

// The tray icon on its own thread, its tooltip following the book.
void start_tray(SystrayApp& systray, HealthBook& book, StopControl& stop_control) {
  book.set_listener([&systray](const std::vector<RepoHealth>& states) {
    systray.show_problems(problem_lines(states));
  });
  systray.show_problems(problem_lines(book.states()));
  // Windows asking the program to end through the icon's window (taskkill,
  // the end of the session) is a stop from outside like a signal.
  systray.on_system_stop([&stop_control](const std::string& what) { stop_control.request(what); });
  systray.start_systray_thread();
}

}  // namespace

void startup_update_check(Monitor& monitor, const std::vector<std::string>& secrets) {
  try {
    search_for_update();
    monitor.update_check_succeeded();
  } catch (const ProgramExit&) {
    throw;
  } catch (...) {
    log::app().error("Update fehlgeschlagen\n" +
                     describe_failure(std::current_exception(), secrets));
    monitor.write_metrics();
  }
}

int main(const std::vector<std::string>&) {
  static StopControl stop_control;
  take_the_watch(stop_control);
  Program program(load_config(kConfigPath));
  set_up(program);
  startup_update_check(program.monitor, program.secrets());

  // The entry behind each backup job, for runs that are skipped.
  BackupJobs backup_jobs([&program](const RepoConfig& repo) {
    announce_skipped_run(program.book, repo);
    program.monitor.run_skipped(repo);
  });
  const std::size_t parallel_backups = parallel_backups_of(program.config);
  scheduler::Scheduler scheduler = make_scheduler(program, parallel_backups, backup_jobs);
  program.book.open(kStatePath);
  program.ledger.open(kRunsPath);
  const auto backups = scheduler.add_group(kBackupsGroup, parallel_backups);
  UpkeepSchedule upkeeps(scheduler, program.book);
  schedule_entries(program, scheduler, backups, upkeeps, backup_jobs);

  make_due(program, scheduler, upkeeps);

  // The tray's "Beenden" takes the road of a stop signal, from the tray's own
  // thread; the main thread then leaves run_forever and shuts down.
  stop_control.attach(scheduler, program.running);
  SystrayApp systray([] { stop_control.request(std::nullopt); });
  start_tray(systray, program.book, stop_control);

  log::app().debug("Scheduler startet mit " + std::to_string(scheduler.jobs().size()) + " Jobs.");
  scheduler.run_forever();
  shut_down(scheduler, program.running);
}

}  // namespace vandrel::app
