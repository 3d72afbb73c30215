// The facts of the repositories' last runs and their file.
#include "app/alerts/run_ledger.h"

#include <algorithm>

#include "app/alerts/state_file_text.h"
#include "app/config/error.h"
#include "app/run/repo_address.h"
#include "base/log.h"
#include "tuf/storage.h"

namespace vandrel::app {
namespace {

// A few hundred bytes a repository; anything far larger is not ours.
constexpr std::uint64_t kMaxLedgerFile = 256 * 1024 * 1024;

// Whole seconds since the epoch; the fraction is dropped, so a time read back from the file can
// differ from the one in memory by less than a second. An unset time becomes null.
Json time_json(const std::optional<WallTime>& t) {
  if (!t) return nullptr;
  return std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
}

// A missing member and null both mean unset; a value of another type throws, which makes the whole
// file unreadable.
std::optional<WallTime> time_of(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return WallTime(std::chrono::seconds(it->get<std::int64_t>()));
}

// Zero and unset stay distinct: 0 is read as a count of 0, null as no count.
std::optional<std::uint64_t> count_of(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// Every member is written, unset ones as null. The status is stored as its number, so renumbering
// RunStatus would change the meaning of files already written.
Json to_json(const RunFacts& f) {
  return Json{{"REPO_NAME", f.name},
              {"REPO_URL", f.url},
              {"interval_minutes", f.interval_minutes},
              {"last_run", time_json(f.last_run)},
              {"last_status", static_cast<int>(f.last_status)},
              {"duration_seconds", f.duration_seconds},
              {"data_added", f.data_added ? Json(*f.data_added) : Json()},
              {"files_new", f.files_new ? Json(*f.files_new) : Json()},
              {"last_failure", time_json(f.last_failure)},
              {"last_failure_reason", f.last_failure_reason}};
}

// Only the name and the address are required; other members fall back to a default when absent.
// One entry that throws fails the whole file, not just itself.
RunFacts from_json(const Json& j) {
  RunFacts f;
  f.name = j.at("REPO_NAME").get<std::string>();
  // A file written while addresses were kept with their credentials loses
  // them at its next change.
  f.url = address_without_credentials(j.at("REPO_URL").get<std::string>());
  f.interval_minutes = j.value("interval_minutes", 0.0);
  f.last_run = time_of(j, "last_run");
  const int status = j.value("last_status", 0);
  // Checked before the cast, so that no value outside RunStatus gets into the facts. A new status
  // needs this bound raised as well.
  if (status < 0 || status > 2) throw Error(ErrorKind::state_file, "last_status out of range");
  f.last_status = static_cast<RunStatus>(status);
  f.duration_seconds = j.value("duration_seconds", 0.0);
  f.data_added = count_of(j, "data_added");
  f.files_new = count_of(j, "files_new");
  f.last_failure = time_of(j, "last_failure");
  f.last_failure_reason = j.value("last_failure_reason", std::string());
  return f;
}

}  // namespace

std::optional<LedgerFile> read_ledger_file(const std::filesystem::path& file) {
  try {
    auto content = tuf::read_file_capped(file, kMaxLedgerFile);
    if (!content) {
      // No content can mean a missing file or one over the size limit. Only a file that exists is
      // an error; a missing one gives none.
      if (std::filesystem::exists(file))
        throw Error(ErrorKind::state_file,
                    "file larger than " + std::to_string(kMaxLedgerFile) + " bytes");
      return std::nullopt;
    }
    const Json state = Json::parse(*content);
    LedgerFile out;
    for (const Json& j : state.at("repositories")) out.repositories.push_back(from_json(j));
    out.last_update_check = time_of(state, "last_update_check");
    return out;
  } catch (const Error&) {
    // Passed on unchanged, so that it keeps its own kind and text; the clause below gives other
    // exceptions, such as those of the JSON parser, the state_file kind and the file's path.
    throw;
  } catch (const std::exception& e) {
    throw Error(ErrorKind::state_file, file.string() + ": " + e.what());
  }
}

// Belongs before the first track(): facts from the file reach a repository only when it is first
// tracked, and one tracked earlier would not take them over.
void RunLedger::open(const std::filesystem::path& file) {
  std::lock_guard lock(mutex_);
  file_ = file;
  repos_.clear_untracked();
  try {
    if (auto read = read_ledger_file(file)) {
      for (auto& f : read->repositories) {
        // The key copies name and address, and must do so before `f` is moved from.
        Key key{f.name, f.url};
        repos_.add_untracked(std::move(key), std::move(f));
      }
      // The start-up update check may have succeeded before the file was
      // opened.
      const auto& read_check = read->last_update_check;
      // The later of the two times wins, so an older time in the file does not replace a check
      // that has just succeeded.
      if (read_check && (!last_update_check_ || *read_check > *last_update_check_))
        last_update_check_ = read_check;
    }
  } catch (const std::exception& e) {
    // Nothing half-read is kept. `file_` stays set, so the next successful write replaces the
    // unreadable file.
    repos_.clear_untracked();
    log::app().error("Zustandsdatei " + file.string() +
                     " ist unlesbar; die Angaben zu den letzten Läufen beginnen neu\n" + e.what());
  }
}

// The reference points into the index's vector and may dangle once another repository is tracked,
// so callers use it at once, under the same lock.
RunFacts& RunLedger::entry(const RepoConfig& repo) {
  // The address is kept, and shown in the file, without its credentials, as
  // in the health book: the two are read side by side by that key.
  Key key{repo.name_text, address_without_credentials(repo.url_text)};
  bool added = false;
  return repos_.track(
      std::move(key),
      [](const Key& k) {
        RunFacts made;
        made.name = k.first;
        made.url = k.second;
        return made;
      },
      added);
}

void RunLedger::track(const RepoConfig& repo, double interval_minutes) {
  std::lock_guard lock(mutex_);
  RunFacts& f = entry(repo);
  // A repository new to the file starts with interval 0, so any other interval marks the file as
  // lagging. One found in the file with the same interval needs no write.
  if (f.interval_minutes == interval_minutes) return;
  f.interval_minutes = interval_minutes;
  unsaved_ = true;
}

void RunLedger::save() {
  std::lock_guard lock(mutex_);
  if (unsaved_) write();
}

void RunLedger::run_ended(const RepoConfig& repo, const RunRecord& record) {
  std::lock_guard lock(mutex_);
  RunFacts& f = entry(repo);
  f.last_run = record.started;
  f.last_status = record.status;
  // The clock may be set back during a run; an end before the start then counts as 0 seconds, not
  // as a negative duration.
  f.duration_seconds =
      std::max(0.0, std::chrono::duration<double>(record.ended - record.started).count());
  f.data_added = record.data_added;
  f.files_new = record.files_new;
  // A later success leaves both failure members alone, so they go on telling of the last failure.
  if (record.status == RunStatus::failed) {
    f.last_failure = record.ended;
    f.last_failure_reason = record.failure_reason;
  }
  write();
}

// Before open() there is no file to write to, so the time is only held in memory, where open()
// compares it with the file's.
void RunLedger::update_check_succeeded(WallTime when) {
  std::lock_guard lock(mutex_);
  last_update_check_ = when;
  write();
}

// Returns a copy made under the lock, so the caller can read it while runs go on ending.
std::vector<RunFacts> RunLedger::states() const {
  std::lock_guard lock(mutex_);
  return repos_.tracked();
}

std::optional<WallTime> RunLedger::last_update_check() const {
  std::lock_guard lock(mutex_);
  return last_update_check_;
}

// A failed write is logged and not thrown: the caller goes on, and the facts stay in memory for
// the next write.
void RunLedger::write() {
  if (file_.empty()) return;
  try {
    // A little more than last time: most writes change a line or two.
    StateFileText text("repositories", written_size_ + written_size_ / 16);
    for (const auto& f : repos_.tracked()) text.add(to_json(f));
    for (const auto& f : repos_.untracked()) text.add(to_json(f));
    // Has to follow the last add(), as it closes the list of repositories.
    text.add_member("last_update_check", time_json(last_update_check_));
    const std::string content = std::move(text).finish();
    written_size_ = content.size();
    tuf::write_file_atomic(file_, content);
    // Reached only once the file has been replaced, so a change noted by track() stays marked when
    // the write throws.
    unsaved_ = false;
  } catch (const std::exception& e) {
    log::app().error("Konnte Zustandsdatei " + file_.string() + " nicht schreiben\n" + e.what());
  }
}

}  // namespace vandrel::app
