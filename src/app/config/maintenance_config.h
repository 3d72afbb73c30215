// The optional keys of a repository entry that keep its repository healthy:
// a keep policy, after which restic forgets old snapshots and prunes the data
// only they used ("maintenance"), and a check interval, after which restic
// checks the repository. An entry without them is backed up and nothing else.
// Read and validated once per entry when the configuration is loaded.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vandrel::app {

// The two kinds of run besides backups: restic's forget with --prune, and
// restic's check.
enum class Upkeep { maintenance, check };

// Hours between maintenances when the entry names no MAINTENANCE_INTERVAL.
inline constexpr double kDefaultMaintenanceHours = 24;

// Which snapshots restic keeps: restic's --keep-* options. Empty: none
// given, no retention.
struct KeepPolicy {
  std::optional<std::int64_t> last, hourly, daily, weekly, monthly, yearly;
  std::optional<std::string> within;  // restic's duration form, "30d", "1y6m"

  bool empty() const;
  // restic's options for the policy, in the order of the keys above.
  std::vector<std::string> restic_flags() const;
};

struct MaintenancePlan {
  KeepPolicy keep;
  double maintenance_hours = kDefaultMaintenanceHours;  // with a keep policy only
  std::optional<double> check_hours;                    // none: no checks
  // restic's --read-data-subset ("5%", "1/20", "500M"); none: metadata only.
  std::optional<std::string> read_data_subset;

  bool retention() const { return !keep.empty(); }
  bool checks() const { return check_hours.has_value(); }
};

// The entry's plan. Throws Error (config) naming the entry and the key when
// a value cannot be used; a number is named, any other value only by its
// kind, as a text could be a secret misplaced. Null counts as missing.
// MAINTENANCE_INTERVAL without a keep policy and CHECK_READ_DATA_SUBSET
// without CHECK_INTERVAL are refused: they would do nothing.
MaintenancePlan read_maintenance_plan(const nlohmann::ordered_json& entry);

// restic's duration form: one or more pairs of a whole number and a unit
// (y, m, d, h), not all of them zero.
bool valid_keep_within(std::string_view text);

// restic's subset form: "n/t" (1 <= n <= t), a percentage above 0 and at most
// 100 ("5%", "2.5%"), or a size above 0 with an optional unit k, m, g, t
// (either case).
bool valid_read_data_subset(std::string_view text);

}  // namespace vandrel::app
