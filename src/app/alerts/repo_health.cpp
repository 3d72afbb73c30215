// The repositories' backup state and its file.
#include "app/alerts/repo_health.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <system_error>
#include <vector>

#include "app/alerts/state_file_text.h"
#include "app/config/error.h"
#include "app/run/repo_address.h"
#include "base/log.h"
#include "tuf/storage.h"

namespace vandrel::app {
namespace {

using std::chrono::system_clock;

// The state file is about 250 bytes a repository beside its name and URL
// (some 200 more with maintenance and checks); even a hundred thousand
// repositories stay far below this, and anything larger is not ours.
constexpr std::uint64_t kMaxStateFile = 256 * 1024 * 1024;

std::int64_t to_seconds(WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A time as the file holds it: whole seconds since the epoch, within what a
// WallTime holds (some 292 years either side of 1970). A file with anything
// else is not ours.
WallTime from_seconds(const Json& j) {
  constexpr std::int64_t limit =
      std::chrono::duration_cast<std::chrono::seconds>(WallTime::duration::max()).count();
  const bool fits = (j.is_number_unsigned() && j.get<std::uint64_t>() <= std::uint64_t(limit)) ||
                    (j.is_number_integer() && !j.is_number_unsigned() &&
                     j.get<std::int64_t>() >= -limit && j.get<std::int64_t>() <= limit);
  if (!fits)
    throw Error(
        ErrorKind::state_file,
        "a time that is no whole number of seconds within 292 years of 1970: " + value_kind(j));
  return WallTime(std::chrono::seconds(j.get<std::int64_t>()));
}

// A time after `now` is one that a clock ahead of the true time wrote; left
// standing, it would hold the overdue alert (or the next maintenance) back
// until the true time reaches it. It counts from now instead. True when
// something was changed.
bool pull_back_future(RepoHealth& h, WallTime now) {
  bool changed = false;
  if (h.tracked_since > now) {
    h.tracked_since = now;
    changed = true;
  }
  for (std::optional<WallTime>* t : {&h.last_success, &h.maintenance.last_run, &h.check.last_run}) {
    if (*t && **t > now) {
      *t = now;
      changed = true;
    }
  }
  return changed;
}

// Temporary files of writes that a kill broke off, beside `file`.
void remove_partial_files(const std::filesystem::path& file) {
  std::filesystem::path prefix = ".";
  prefix += file.filename();
  prefix += ".partial-";
  const std::filesystem::path dir = file.parent_path().empty() ? "." : file.parent_path();
  std::error_code ec;
  std::vector<std::filesystem::path> partial;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    if (entry.path().filename().native().starts_with(prefix.native()))
      partial.push_back(entry.path());
  for (const auto& path : partial) std::filesystem::remove(path, ec);
}

Json to_json(const UpkeepHealth& u) {
  return Json{{"last_run", u.last_run ? Json(to_seconds(*u.last_run)) : Json()},
              {"failed", u.failed},
              {"result", u.result},
              {"backup_since", u.backup_since}};
}

// Files written before maintenance and checks existed lack these members.
UpkeepHealth upkeep_from_json(const Json& j, const char* key) {
  UpkeepHealth u;
  auto it = j.find(key);
  if (it == j.end()) return u;
  if (const Json& t = it->at("last_run"); !t.is_null()) u.last_run = from_seconds(t);
  u.failed = it->at("failed").get<bool>();
  u.result = it->at("result").get<std::string>();
  u.backup_since = it->at("backup_since").get<bool>();
  return u;
}

Json to_json(const RepoHealth& h) {
  Json j{{"REPO_NAME", h.name},
         {"REPO_URL", h.url},
         {"tracked_since", to_seconds(h.tracked_since)},
         {"last_success", h.last_success ? Json(to_seconds(*h.last_success)) : Json()},
         {"last_run_failed", h.last_run_failed},
         {"failure", h.failure},
         {"overdue", h.overdue}};
  // Only for repositories that have had one, so that the file of an agent
  // without maintenance stays as it was.
  if (h.maintenance.last_run || h.maintenance.backup_since)
    j["maintenance"] = to_json(h.maintenance);
  if (h.check.last_run || h.check.backup_since) j["check"] = to_json(h.check);
  return j;
}

RepoHealth from_json(const Json& j) {
  RepoHealth h;
  h.name = j.at("REPO_NAME").get<std::string>();
  // A file written before addresses were kept without their credentials
  // loses them at its next change.
  h.url = address_without_credentials(j.at("REPO_URL").get<std::string>());
  h.tracked_since = from_seconds(j.at("tracked_since"));
  if (const Json& s = j.at("last_success"); !s.is_null()) h.last_success = from_seconds(s);
  h.last_run_failed = j.at("last_run_failed").get<bool>();
  h.failure = j.at("failure").get<std::string>();
  h.overdue = j.at("overdue").get<bool>();
  h.maintenance = upkeep_from_json(j, "maintenance");
  h.check = upkeep_from_json(j, "check");
  return h;
}

}  // namespace

bool is_overdue(const RepoHealth& health, WallTime now) {
  if (!(health.interval_minutes > 0) || !std::isfinite(health.interval_minutes)) return false;
  const WallTime since = health.last_success.value_or(health.tracked_since);
  const auto age = now - since;
  const auto three_intervals =
      std::chrono::duration<double, std::ratio<60>>(3 * health.interval_minutes);
  return age > three_intervals && age >= std::chrono::hours(1);
}

std::vector<std::string> problem_lines(const std::vector<RepoHealth>& states) {
  std::vector<std::string> lines;
  for (const auto& h : states) {
    if (!h.last_run_failed && !h.overdue && !h.maintenance.failed && !h.check.failed) continue;
    std::string line = h.name + ":";
    if (h.last_run_failed) line += " letzter Lauf fehlgeschlagen (" + h.failure + ")";
    for (Upkeep kind : {Upkeep::maintenance, Upkeep::check}) {
      const UpkeepHealth& u = h.upkeep(kind);
      if (!u.failed) continue;
      if (line.back() != ':') line += ";";
      line +=
          kind == Upkeep::maintenance ? " Wartung fehlgeschlagen (" : " Prüfung fehlgeschlagen (";
      line += u.result + ")";
    }
    if (h.overdue) {
      if (line.back() != ':') line += ";";
      line += h.last_success
                  ? " überfällig, letztes erfolgreiches Backup " + format_time(*h.last_success)
                  : " überfällig, kein erfolgreiches Backup seit " + format_time(h.tracked_since);
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

HealthBook::HealthBook(WallClock clock, FileWriter write)
    : clock_(std::move(clock)), write_file_(std::move(write)) {
  if (!clock_) clock_ = [] { return system_clock::now(); };
  if (!write_file_)
    write_file_ = [](const auto& file, const auto& content) {
      // Owner-only: it names the repositories and where they lie.
      tuf::write_file_atomic(file, content, tuf::Readers::owner_only);
    };
}

WallTime HealthBook::now() const { return clock_(); }

void HealthBook::open(const std::filesystem::path& file) {
  std::lock_guard lock(mutex_);
  file_ = file;
  repos_.clear_untracked();
  remove_partial_files(file);
  std::optional<std::string> content;
  try {
    content = tuf::read_file_capped(file, kMaxStateFile);
    if (!content) {
      if (std::filesystem::exists(file))
        throw Error(ErrorKind::state_file,
                    "file larger than " + std::to_string(kMaxStateFile) + " bytes");
      return;  // a fresh install
    }
    Json state = Json::parse(*content);
    for (const Json& j : state.at("repositories")) {
      RepoHealth h = from_json(j);
      pull_back_future(h, clock_());
      Key key{h.name, h.url};
      repos_.add_untracked(std::move(key), std::move(h));
    }
  } catch (const std::exception& e) {
    repos_.clear_untracked();
    log::app().error("Zustandsdatei " + file.string() +
                     " ist unlesbar; der Zustand der Backups beginnt neu\n" + e.what());
  }
}

RepoHealth& HealthBook::entry(const RepoConfig& repo) {
  // The address is kept, and shown in the file, without its credentials.
  Key key{repo.name_text, address_without_credentials(repo.url_text)};
  bool added = false;
  RepoHealth& h = repos_.track(
      std::move(key),
      [this](const Key& k) {
        RepoHealth made;
        made.name = k.first;
        made.url = k.second;
        made.tracked_since = clock_();
        return made;
      },
      added);
  if (!added) return h;
  unsaved_ = true;
  if (repo.interval_minutes) h.interval_minutes = *repo.interval_minutes;
  return h;
}

void HealthBook::track(const RepoConfig& repo, double interval_minutes) {
  std::lock_guard lock(mutex_);
  entry(repo).interval_minutes = interval_minutes;
}

void HealthBook::save() {
  std::lock_guard lock(mutex_);
  if (unsaved_) write();
}

void HealthBook::run_succeeded(const RepoConfig& repo) {
  std::unique_lock lock(mutex_);
  RepoHealth& h = entry(repo);
  const Json before = to_json(h);
  h.last_success = clock_();
  h.last_run_failed = false;
  h.failure.clear();
  h.overdue = false;
  h.overdue_reporting = false;
  h.maintenance.backup_since = true;
  h.check.backup_since = true;
  changed(lock, h, before);
}

void HealthBook::run_failed(const RepoConfig& repo, std::string what) {
  std::unique_lock lock(mutex_);
  RepoHealth& h = entry(repo);
  const Json before = to_json(h);
  h.last_run_failed = true;
  h.failure = std::move(what);
  changed(lock, h, before);
}

void HealthBook::upkeep_ended(const RepoConfig& repo, Upkeep kind, WallTime started, bool succeeded,
                              std::string result) {
  std::unique_lock lock(mutex_);
  RepoHealth& h = entry(repo);
  const Json before = to_json(h);
  UpkeepHealth& u = h.upkeep(kind);
  u.last_run = started;
  u.failed = !succeeded;
  u.result = std::move(result);
  u.backup_since = false;
  changed(lock, h, before);
}

RepoHealth HealthBook::state(const RepoConfig& repo) {
  std::lock_guard lock(mutex_);
  return entry(repo);
}

std::optional<RepoHealth> HealthBook::check_overdue(const RepoConfig& repo) {
  std::unique_lock lock(mutex_);
  RepoHealth& h = entry(repo);
  const Json before = to_json(h);
  const WallTime now = clock_();
  const bool pulled_back = pull_back_future(h, now);
  std::optional<RepoHealth> result;
  if (!h.overdue && !h.overdue_reporting && is_overdue(h, now)) {
    h.overdue_reporting = true;
    result = h;
  }
  if (pulled_back) changed(lock, h, before);
  return result;
}

void HealthBook::overdue_reported(const RepoConfig& repo) {
  std::unique_lock lock(mutex_);
  RepoHealth& h = entry(repo);
  if (!h.overdue_reporting) return;
  const Json before = to_json(h);
  h.overdue_reporting = false;
  h.overdue = true;
  changed(lock, h, before);
}

std::optional<RepoHealth> HealthBook::find(const std::string& name, const std::string& url) const {
  std::lock_guard lock(mutex_);
  if (const RepoHealth* h = repos_.find(Key{name, url})) return *h;
  return std::nullopt;
}

std::vector<RepoHealth> HealthBook::states() const {
  std::lock_guard lock(mutex_);
  return repos_.tracked();
}

void HealthBook::set_listener(Listener listener) {
  std::lock_guard notify(notify_mutex_);
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

void HealthBook::write() {
  if (file_.empty()) return;
  try {
    // A little more than last time: most writes change a line or two.
    StateFileText text("repositories", written_size_ + written_size_ / 16);
    for (const auto& h : repos_.tracked()) text.add(to_json(h));
    for (const auto& h : repos_.untracked()) text.add(to_json(h));
    const std::string content = std::move(text).finish();
    written_size_ = content.size();
    write_file_(file_, content);
    unsaved_ = false;
  } catch (const std::exception& e) {
    log::app().error("Konnte Zustandsdatei " + file_.string() + " nicht schreiben\n" + e.what());
  }
}

void HealthBook::changed(std::unique_lock<std::mutex>& lock, const RepoHealth& h,
                         const Json& before) {
  // What the file holds of a repository: a success within the same second,
  // or the same failure again, changes nothing there.
  if (!unsaved_ && to_json(h) == before) return;
  unsaved_ = true;
  write();
  // The listener runs without the state's lock, so that it may read the
  // book; the notify lock keeps the calls in the order of the changes.
  std::unique_lock notify(notify_mutex_, std::defer_lock);
  lock.unlock();
  notify.lock();
  lock.lock();
  Listener listener = listener_;
  // Copied into the same vector each time: its room and its texts' are
  // used again instead of being made anew for every repository at every
  // change.
  if (listener) listened_ = repos_.tracked();
  lock.unlock();
  if (listener) listener(listened_);
}

std::optional<std::vector<RepoHealth>> read_health_file(const std::filesystem::path& file) {
  try {
    auto content = tuf::read_file_capped(file, kMaxStateFile);
    if (!content) {
      if (std::filesystem::exists(file))
        throw Error(ErrorKind::state_file,
                    "file larger than " + std::to_string(kMaxStateFile) + " bytes");
      return std::nullopt;
    }
    const Json state = Json::parse(*content);
    std::vector<RepoHealth> out;
    for (const Json& j : state.at("repositories")) out.push_back(from_json(j));
    return out;
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    throw Error(ErrorKind::state_file, file.string() + ": " + e.what());
  }
}

}  // namespace vandrel::app
