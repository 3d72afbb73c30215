// Reading and checking the maintenance and check keys of an entry.
#include "app/config/maintenance_config.h"

#include <cmath>
#include <limits>

#include "app/config/config.h"
#include "app/config/error.h"

namespace vandrel::app {
namespace {

// restic takes each count as a whole number of its own; a policy beyond this
// keeps every snapshot anyway.
constexpr std::int64_t kMaxKeepCount = std::numeric_limits<std::int32_t>::max();
// A century, as for every interval of the schedule.
constexpr double kMaxHours = 100.0 * 366 * 24;
// Digits of one number in a duration or subset: enough for any sane value,
// and never an overflow in restic.
constexpr std::size_t kMaxDigits = 9;

struct KeepKey {
  const char* key;
  const char* flag;
  std::optional<std::int64_t> KeepPolicy::*count;
};
constexpr KeepKey kKeepCounts[] = {
    {"KEEP_LAST", "--keep-last", &KeepPolicy::last},
    {"KEEP_HOURLY", "--keep-hourly", &KeepPolicy::hourly},
    {"KEEP_DAILY", "--keep-daily", &KeepPolicy::daily},
    {"KEEP_WEEKLY", "--keep-weekly", &KeepPolicy::weekly},
    {"KEEP_MONTHLY", "--keep-monthly", &KeepPolicy::monthly},
    {"KEEP_YEARLY", "--keep-yearly", &KeepPolicy::yearly},
};

bool digit(char c) { return c >= '0' && c <= '9'; }

// The digits at the front of `text`, taken off it; empty when there are none
// or too many.
std::string_view take_digits(std::string_view& text) {
  std::size_t n = 0;
  while (n < text.size() && digit(text[n])) ++n;
  auto digits = text.substr(0, n);
  text.remove_prefix(n);
  return n > kMaxDigits ? std::string_view{} : digits;
}

std::int64_t number_of(std::string_view digits) {
  std::int64_t n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  return n;
}

// "entry "docs"": how a message names the entry (its name where it is text).
std::string entry_label(const Json& repo) {
  auto it = repo.find("REPO_NAME");
  if (it == repo.end()) return "repository entry without REPO_NAME";
  return "repository entry " +
         (it->is_string() ? "\"" + it->get<std::string>() + "\"" : value_kind(*it));
}

const Json* present(const Json& repo, const char* key) {
  auto it = repo.find(key);
  return it == repo.end() || it->is_null() ? nullptr : &*it;
}

[[noreturn]] void refuse(const Json& repo, const std::string& what) {
  throw Error(ErrorKind::config, entry_label(repo) + ": " + what);
}

std::optional<double> hours(const Json& repo, const char* key) {
  const Json* value = present(repo, key);
  if (!value) return std::nullopt;
  if (!value->is_number() || !std::isfinite(value->get<double>()) || value->get<double>() <= 0 ||
      value->get<double>() > kMaxHours)
    refuse(repo,
           std::string(key) + " must be a positive number of hours, not " + value_kind(*value));
  return value->get<double>();
}

}  // namespace

bool KeepPolicy::empty() const {
  for (const auto& k : kKeepCounts)
    if ((this->*k.count).has_value()) return false;
  return !within.has_value();
}

std::vector<std::string> KeepPolicy::restic_flags() const {
  std::vector<std::string> flags;
  for (const auto& k : kKeepCounts) {
    if (const auto& n = this->*k.count) {
      flags.emplace_back(k.flag);
      flags.push_back(std::to_string(*n));
    }
  }
  if (within) {
    flags.emplace_back("--keep-within");
    flags.push_back(*within);
  }
  return flags;
}

bool valid_keep_within(std::string_view text) {
  if (text.empty()) return false;
  bool some = false;
  while (!text.empty()) {
    auto digits = take_digits(text);
    if (digits.empty() || text.empty()) return false;
    const char unit = text.front();
    if (unit != 'y' && unit != 'm' && unit != 'd' && unit != 'h') return false;
    text.remove_prefix(1);
    some = some || number_of(digits) > 0;
  }
  return some;
}

bool valid_read_data_subset(std::string_view text) {
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    auto left = text.substr(0, slash), right = text.substr(slash + 1);
    auto n = take_digits(left), t = take_digits(right);
    if (n.empty() || t.empty() || !left.empty() || !right.empty()) return false;
    return number_of(n) >= 1 && number_of(n) <= number_of(t);
  }
  if (text.ends_with('%')) {
    text.remove_suffix(1);
    auto whole = take_digits(text);
    if (whole.empty()) return false;
    double percent = static_cast<double>(number_of(whole));
    if (!text.empty()) {
      if (text.front() != '.') return false;
      text.remove_prefix(1);
      auto fraction = take_digits(text);
      if (fraction.empty() || !text.empty()) return false;
      percent += static_cast<double>(number_of(fraction)) / std::pow(10.0, fraction.size());
    }
    return percent > 0 && percent <= 100;
  }
  auto size = take_digits(text);
  if (size.empty() || number_of(size) == 0) return false;
  if (text.empty()) return true;
  return text.size() == 1 &&
         std::string_view("kKmMgGtT").find(text.front()) != std::string_view::npos;
}

MaintenancePlan read_maintenance_plan(const Json& repo) {
  MaintenancePlan plan;
  if (!repo.is_object()) return plan;
  for (const auto& k : kKeepCounts) {
    const Json* value = present(repo, k.key);
    if (!value) continue;
    const bool whole = value->is_number_unsigned()
                           ? value->get<std::uint64_t>() >= 1 &&
                                 value->get<std::uint64_t>() <= std::uint64_t(kMaxKeepCount)
                           : value->is_number_integer() && value->get<std::int64_t>() >= 1 &&
                                 value->get<std::int64_t>() <= kMaxKeepCount;
    if (!whole)
      refuse(repo, std::string(k.key) + " must be a whole number of at least 1, not " +
                       value_kind(*value));
    plan.keep.*k.count = value->get<std::int64_t>();
  }
  if (const Json* within = present(repo, "KEEP_WITHIN")) {
    if (!within->is_string() || !valid_keep_within(within->get_ref<const std::string&>()))
      refuse(repo,
             "KEEP_WITHIN must be a duration in restic's form, such as \"30d\" or \"1y6m\" "
             "(whole numbers with y, m, d or h), not " +
                 (within->is_string() ? std::string("this text") : value_kind(*within)));
    plan.keep.within = within->get<std::string>();
  }
  if (auto h = hours(repo, "MAINTENANCE_INTERVAL")) {
    if (!plan.retention())
      refuse(repo,
             "MAINTENANCE_INTERVAL needs a keep policy (KEEP_LAST, KEEP_HOURLY, KEEP_DAILY, "
             "KEEP_WEEKLY, KEEP_MONTHLY, KEEP_YEARLY or KEEP_WITHIN)");
    plan.maintenance_hours = *h;
  }
  plan.check_hours = hours(repo, "CHECK_INTERVAL");
  if (const Json* subset = present(repo, "CHECK_READ_DATA_SUBSET")) {
    if (!subset->is_string() || !valid_read_data_subset(subset->get_ref<const std::string&>()))
      refuse(repo,
             "CHECK_READ_DATA_SUBSET must be a part of the data in restic's form, such as "
             "\"5%\" or \"1/20\", not " +
                 (subset->is_string() ? std::string("this text") : value_kind(*subset)));
    if (!plan.checks()) refuse(repo, "CHECK_READ_DATA_SUBSET needs CHECK_INTERVAL");
    plan.read_data_subset = subset->get<std::string>();
  }
  return plan;
}

}  // namespace vandrel::app
