// Adapter from the update client's ReleaseSource to the TUF library. The
// library does the verifying: refresh() checks the whole chain of roles,
// download_target() the signed length and hashes.
#include "updater/tuf_release_source.h"

#include <exception>

namespace vandrel::updater {
namespace {

class TufReleaseSource final : public ReleaseSource {
 public:
  TufReleaseSource(const ReleaseSourceConfig& config, std::shared_ptr<tuf::Fetcher> fetcher)
      : updater_(make_config(config), std::move(fetcher)) {}

  void refresh() override {
    try {
      updater_.refresh();
    } catch (const std::exception& e) {
      std::throw_with_nested(
          UpdateError(std::string("refreshing the update metadata failed: ") + e.what()));
    }
  }

  std::vector<ReleaseTarget> targets() override {
    std::vector<ReleaseTarget> out;
    for (const auto& t : updater_.top_level_targets())
      out.push_back(ReleaseTarget{t.path, t.length, t.custom, t.hashes});
    return out;
  }

  std::filesystem::path download(const ReleaseTarget& target,
                                 const ProgressCallback& progress) override {
    try {
      std::optional<tuf::TargetFile> info = updater_.get_targetinfo(target.name);
      if (!info) throw UpdateError("target " + target.name + " is not in the trusted metadata");
      if (std::optional<std::filesystem::path> cached = updater_.find_cached_target(*info)) {
        // Already downloaded and verified by an earlier pass.
        if (progress) progress(info->length, info->length);
        return *cached;
      }
      return updater_.download_target(*info, {}, progress);
    } catch (const UpdateError&) {
      throw;
    } catch (const std::exception& e) {
      std::throw_with_nested(UpdateError("downloading " + target.name + " failed: " + e.what()));
    }
  }

 private:
  static tuf::UpdaterConfig make_config(const ReleaseSourceConfig& config) {
    tuf::UpdaterConfig c;
    c.metadata_dir = config.metadata_dir;
    c.metadata_base_url = config.metadata_base_url;
    c.target_dir = config.target_dir;
    c.target_base_url = config.target_base_url;
    // The library's own caps and network timeouts stay at their defaults.
    return c;
  }

  tuf::Updater updater_;
};

}  // namespace

std::unique_ptr<ReleaseSource> make_tuf_release_source(const ReleaseSourceConfig& config,
                                                       std::shared_ptr<tuf::Fetcher> fetcher) {
  try {
    return std::make_unique<TufReleaseSource>(config, std::move(fetcher));
  } catch (const std::exception& e) {
    // The trusted root in the metadata directory is missing or unusable.
    std::throw_with_nested(UpdateError("cannot start the update client on " +
                                       config.metadata_dir.string() + ": " + e.what()));
  }
}

ReleaseSourceFactory tuf_release_source_factory(std::shared_ptr<tuf::Fetcher> fetcher) {
  return [fetcher](const ReleaseSourceConfig& config) {
    return make_tuf_release_source(config, fetcher);
  };
}

}  // namespace vandrel::updater
