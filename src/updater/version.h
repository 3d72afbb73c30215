// Release versions: dotted numbers with an optional pre-release part
// ("5.1", "5.10", "6.0rc1", "6.0b2", "6.0a1"), their order, the pre-release
// channels, and the release target names "<APP_NAME>-<version>.tar.gz".
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/release_source.h"

namespace vandrel::updater {

class VersionError : public UpdateError {
 public:
  using UpdateError::UpdateError;
};

// Pre-release kinds in ascending order; a final release comes after all.
enum class PreKind { alpha = 0, beta = 1, candidate = 2, final = 3 };

struct Version {
  std::vector<std::uint32_t> numbers;  // at least one
  PreKind kind = PreKind::final;
  std::uint32_t pre_number = 0;  // 0 for a final release

  // Numbers compare component by component, a missing one counting as 0
  // ("6.0" equals "6.0.0"); then alpha < beta < candidate < final.
  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }
};

// Parses a version text. Throws VersionError naming the text when it is not
// a version.
Version parse_version(std::string_view text);
// The canonical text form: "6.0rc1".
std::string to_string(const Version& version);

// Whether the pre-release channel offers `version`: none offers finals only,
// "rc" also release candidates, "b" betas and up, "a" everything. Throws
// VersionError on any other channel text.
bool channel_offers(const std::optional<std::string>& channel, const Version& version);

// The version of a release target name "<app_name>-<version>.tar.gz", or
// nothing when the name is no release of that application.
std::optional<Version> parse_release_name(std::string_view app_name, std::string_view target_name);
// "<app_name>-<version>.tar.gz".
std::string release_name(std::string_view app_name, const Version& version);

}  // namespace vandrel::updater
