// The real release source: the TUF client library over HTTPS.
#pragma once

#include <memory>

#include "tuf/updater.h"
#include "updater/release_source.h"

namespace vandrel::updater {

// A source that refreshes the TUF metadata in `config.metadata_dir` (which
// must hold the trusted root.json) from `config.metadata_base_url` and
// downloads targets from `config.target_base_url` into `config.target_dir`.
// `fetcher` replaces the library's HTTPS fetcher (tests).
std::unique_ptr<ReleaseSource> make_tuf_release_source(
    const ReleaseSourceConfig& config, std::shared_ptr<tuf::Fetcher> fetcher = nullptr);

// A factory for the update client that makes such sources.
ReleaseSourceFactory tuf_release_source_factory(std::shared_ptr<tuf::Fetcher> fetcher = nullptr);

}  // namespace vandrel::updater
