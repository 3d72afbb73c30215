// The due times of maintenance and check jobs.
#include "app/driver/upkeep_schedule.h"

namespace vandrel::app {
namespace {

// "Not before the next successful backup": further off than any interval.
constexpr auto kFarOff = std::chrono::hours(24 * 366 * 100);

}  // namespace

std::optional<std::chrono::system_clock::duration> upkeep_due_in(const UpkeepHealth& health,
                                                                 double interval_hours,
                                                                 WallTime now) {
  using Clock = std::chrono::system_clock;
  if (!health.backup_since) return std::nullopt;
  if (!health.last_run) return Clock::duration::zero();
  const auto interval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double, std::ratio<3600>>(interval_hours));
  const WallTime due = *health.last_run + interval;
  // A last run in the future (a clock that was ahead) waits no more than one interval.
  if (*health.last_run > now) return interval;
  return due > now ? due - now : Clock::duration::zero();
}

UpkeepSchedule::UpkeepSchedule(scheduler::Scheduler& scheduler, HealthBook& book)
    : scheduler_(scheduler), book_(book) {}

void UpkeepSchedule::add(const RepoConfig& repo, Upkeep kind, double interval_hours,
                         scheduler::Scheduler::JobId job) {
  std::lock_guard lock(mutex_);
  entries_.push_back({&repo, kind, interval_hours, job});
}

void UpkeepSchedule::plan(const RepoConfig& repo) {
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_)
    if (e.repo == &repo) plan_one(e);
}

void UpkeepSchedule::plan_all() {
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_) plan_one(e);
}

void UpkeepSchedule::plan_one(const Entry& e) {
  const RepoHealth health = book_.state(*e.repo);
  const auto in = upkeep_due_in(health.upkeep(e.kind), e.interval_hours, book_.now());
  const auto offset = in ? std::chrono::duration_cast<scheduler::Duration>(*in)
                         : std::chrono::duration_cast<scheduler::Duration>(kFarOff);
  scheduler_.set_next_run(e.job, scheduler_.now() + offset);
}

}  // namespace vandrel::app
