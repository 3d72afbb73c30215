// What the update client needs of a trusted repository of releases: fresh
// metadata, the list of published targets, and a verified download. The real
// source is the TUF client (tuf_release_source.h); tests use a fake.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace vandrel::updater {

// The update machinery's error family. Messages name the target, file or
// directory concerned.
class UpdateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Called while a target downloads, with the bytes so far and the bytes the
// trusted metadata expects.
using ProgressCallback =
    std::function<void(std::uint64_t bytes_downloaded, std::uint64_t bytes_expected)>;

// One target as the trusted metadata lists it.
struct ReleaseTarget {
  std::string name;                           // the target path, e.g. "Vandrel-5.1.tar.gz"
  std::uint64_t length = 0;                   // bytes, as signed in the metadata
  nlohmann::ordered_json custom;              // the target's custom object; null when absent
  std::map<std::string, std::string> hashes;  // algorithm -> hex digest, as signed
};

// Where a source keeps and finds its metadata and targets.
struct ReleaseSourceConfig {
  std::filesystem::path metadata_dir;  // holds the trusted root.json at least
  std::string metadata_base_url;       // ends in "/"
  std::filesystem::path target_dir;
  std::string target_base_url;  // ends in "/"
  bool refresh_required = false;
};

// A repository of releases whose metadata is verified before anything is
// listed. One object serves one pass of the update client on one thread.
class ReleaseSource {
 public:
  virtual ~ReleaseSource() = default;
  // Brings the trusted metadata up to date. Throws on any verification or
  // network failure.
  virtual void refresh() = 0;
  // Every target of the refreshed metadata.
  virtual std::vector<ReleaseTarget> targets() = 0;
  // Downloads `target` into the target directory (or finds it there already
  // verified), checks length and hashes against the trusted metadata, and
  // returns the verified file. Throws if it cannot be verified.
  virtual std::filesystem::path download(const ReleaseTarget& target,
                                         const ProgressCallback& progress) = 0;
};

using ReleaseSourceFactory =
    std::function<std::unique_ptr<ReleaseSource>(const ReleaseSourceConfig&)>;

}  // namespace vandrel::updater
