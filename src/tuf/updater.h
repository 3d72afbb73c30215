// The TUF 1.0 client: refreshes the trusted metadata from a repository
// (root rotation, timestamp, snapshot, top-level targets), looks targets up
// through delegations, and downloads and verifies target files.
//
// Local state lives in `metadata_dir`: root.json, timestamp.json,
// snapshot.json, targets.json and "<percent-encoded role>.json", each the
// exact bytes the server sent, replaced atomically and only by metadata that
// passed verification.
//
// An Updater is used by one thread at a time; it owns its trusted state and
// shares its fetcher. Every failure is a tuf::Error (see error.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tuf/error.h"
#include "tuf/fetcher.h"
#include "tuf/metadata.h"

namespace vandrel::tuf {

using ProgressCallback =
    std::function<void(std::uint64_t bytes_so_far, std::uint64_t bytes_expected)>;

struct UpdaterConfig {
  std::filesystem::path metadata_dir;  // holds the trusted root.json already
  std::string metadata_base_url;       // ends in "/"
  std::filesystem::path target_dir;
  std::string target_base_url;  // ends in "/"
  // Caps for metadata whose length no trusted role states.
  std::uint64_t root_max_length = 512000;
  std::uint64_t timestamp_max_length = 16384;
  std::uint64_t snapshot_max_length = 2000000;
  std::uint64_t targets_max_length = 5000000;
  unsigned max_root_rotations = 256;  // new root versions accepted in one refresh
  unsigned max_delegations = 32;      // targets roles visited in one lookup
  // With consistent snapshots, fetch targets as "dir/<hash>.<name>".
  bool prefix_targets_with_hash = true;
  FetcherOptions fetcher;            // for the platform's default fetcher
  std::function<TimePoint()> clock;  // empty: the system clock
};

class Updater {
 public:
  // Loads and checks metadata_dir/root.json (signed by a threshold of its own
  // root keys; its expiry is checked only after the rotation in refresh()).
  // fetcher nullptr: the platform's with config.fetcher. @throws Error
  explicit Updater(UpdaterConfig config, std::shared_ptr<Fetcher> fetcher = nullptr);
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // The full client workflow: root rotation, timestamp, snapshot and
  // top-level targets. @throws Error
  void refresh();

  // The entries of the trusted top-level targets role (after refresh()).
  std::vector<TargetFile> top_level_targets() const;

  // The entry for `target_path`, searching delegations in pre-order depth
  // first; none when no trusted role lists it. Refreshes first if refresh()
  // has not run. @throws Error
  std::optional<TargetFile> get_targetinfo(const std::string& target_path);

  // `file` (default: target_dir / percent-encoded path) if it exists and
  // matches the entry's length and hashes, else none. @throws Error(io)
  std::optional<std::filesystem::path> find_cached_target(const TargetFile& target,
                                                          std::filesystem::path file = {});

  // Streams the target to a temporary file beside `file` (default as above),
  // checks length and every hash, then renames it into place; returns the
  // path. `progress` gets bytes so far and bytes expected. @throws Error
  std::filesystem::path download_target(const TargetFile& target, std::filesystem::path file = {},
                                        ProgressCallback progress = {});

  // The trusted root (after the constructor; the newest after refresh()).
  const Root& trusted_root() const { return root_; }

 private:
  TimePoint now() const;
  std::string download_metadata(const std::string& role, std::uint64_t max_bytes,
                                std::optional<std::uint64_t> version, std::string& url);
  std::optional<std::string> load_local(const std::string& role, std::uint64_t max_bytes) const;
  void persist(const std::string& role, const std::string& bytes) const;

  void load_root();
  void load_timestamp();
  void load_snapshot();
  const Targets& load_targets(const std::string& role, const std::string& parent);

  void update_root(const std::string& bytes);
  bool update_timestamp(const std::string& bytes);  // false: same version as trusted
  void update_snapshot(const std::string& bytes, bool from_local);
  const Targets& update_targets(std::string bytes, const std::string& role,
                                const std::string& parent);
  void check_final_timestamp() const;
  void check_final_snapshot() const;

  UpdaterConfig config_;
  std::shared_ptr<Fetcher> fetcher_;
  TimePoint reference_time_;
  bool refreshed_ = false;
  Root root_;
  std::optional<Timestamp> timestamp_;
  std::optional<Snapshot> snapshot_;
  std::map<std::string, Targets> targets_;         // top-level and delegated, by role name
  std::map<std::string, std::string> role_bytes_;  // the bytes each of them was parsed from
  // (role, delegator) pairs whose signatures were checked against that
  // delegator's keys and threshold; top-level targets has delegator "root".
  std::set<std::pair<std::string, std::string>> verified_;
};

}  // namespace vandrel::tuf
