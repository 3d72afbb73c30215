// The client's pass: refresh, select, confirm, download and verify, unpack,
// install. Nothing from the repository is unpacked before the source has
// verified it, and nothing is installed that did not unpack cleanly.
#include "updater/update_client.h"

#include <algorithm>
#include <cctype>
#include <random>
#include <system_error>

#include "updater/unpack.h"

namespace vandrel::updater {
namespace fs = std::filesystem;

std::optional<Release> select_release(std::string_view app_name, const Version& current,
                                      const std::optional<std::string>& channel,
                                      const std::vector<ReleaseTarget>& targets) {
  std::optional<Release> best;
  for (const auto& target : targets) {
    std::optional<Version> v = parse_release_name(app_name, target.name);
    if (!v || !(*v > current) || !channel_offers(channel, *v)) continue;
    if (best && !(*v > best->version)) continue;
    std::string_view text = target.name;
    text.remove_prefix(app_name.size() + 1);
    text.remove_suffix(std::string_view(".tar.gz").size());
    best = Release{std::string(text), *v, target, std::nullopt};
    if (target.custom.is_object()) best->custom_metadata = target.custom;
  }
  return best;
}

fs::path release_history_file(const fs::path& target_dir) {
  return target_dir / "release_history.json";
}

UpdateClient::UpdateClient(UpdateClientConfig config, ReleaseSourceFactory factory,
                           std::istream& in, std::ostream& out, NoticeSink notices)
    : config_(std::move(config)),
      factory_(std::move(factory)),
      current_(parse_version(config_.current_version)),
      in_(in),
      out_(out),
      notices_(std::move(notices)) {
  if (!factory_)
    throw UpdateError("update client for " + config_.app_name + " made without a release source");
}

void UpdateClient::notice(NoticeLevel level, const std::string& text) const {
  if (notices_) notices_(level, text);
}

void UpdateClient::settle_installing(ReleaseHistory& history) {
  const RememberedRelease& r = *history.installing;
  std::optional<Version> installed;
  try {
    installed = parse_version(r.version);
  } catch (const VersionError&) {
  }
  if (!installed || !(*installed == current_)) {
    // Installing it again would end in the same program: a restart loop
    // that never gets to back anything up.
    notice(NoticeLevel::error, "Release " + r.version + " (" + r.name +
                                   ") was installed, but the program that runs after it is "
                                   "version " +
                                   config_.current_version + "; it is not installed again");
    history.refused.push_back({r.name, r.version, r.hashes,
                               "installed once, and the program was still version " +
                                   config_.current_version + " afterwards"});
  }
  history.installing.reset();
}

std::optional<Release> UpdateClient::check_for_updates(const std::optional<std::string>& channel) {
  // Refuse an unknown channel before anything goes over the network.
  channel_offers(channel, current_);
  const fs::path history_file = release_history_file(config_.target_dir);
  ReleaseHistory history = load_release_history(history_file);
  bool changed = false;
  if (history.installing) {
    settle_installing(history);
    changed = true;
  }
  // Saved before the network is asked: the outcome of the last install is
  // told once, whatever becomes of this check.
  if (changed) save_release_history(history_file, history);

  source_ = factory_(ReleaseSourceConfig{config_.metadata_dir, config_.metadata_base_url,
                                         config_.target_dir, config_.target_base_url,
                                         config_.refresh_required});
  if (!source_) throw UpdateError("the release source factory gave no source");
  // The metadata is refreshed on every check whatever the refresh flag
  // says: listing targets from stale metadata would let a frozen
  // repository hide a release.
  source_->refresh();
  std::vector<ReleaseTarget> offered = source_->targets();

  // A refusal holds while the repository offers that archive.
  auto refusal_of = [&](const ReleaseTarget& t) -> const RememberedRelease* {
    for (const auto& r : history.refused)
      if (same_archive(r.hashes, t.hashes)) return &r;
    return nullptr;
  };
  const std::size_t remembered = history.refused.size();
  std::erase_if(history.refused, [&](const RememberedRelease& r) {
    return std::none_of(offered.begin(), offered.end(),
                        [&](const ReleaseTarget& t) { return same_archive(r.hashes, t.hashes); });
  });
  if (history.refused.size() != remembered) save_release_history(history_file, history);

  std::vector<ReleaseTarget> candidates;
  for (auto& t : offered) {
    if (const RememberedRelease* r = refusal_of(t)) {
      std::optional<Version> v = parse_release_name(config_.app_name, t.name);
      if (v && *v > current_ && channel_offers(channel, *v))
        notice(NoticeLevel::debug, "Release " + t.name + " is skipped: " + r->note);
      continue;
    }
    candidates.push_back(std::move(t));
  }
  return select_release(config_.app_name, current_, channel, candidates);
}

fs::path UpdateClient::unpack_root(const fs::path& target_dir) { return target_dir / "unpacked"; }

bool UpdateClient::confirmed(const Release& release) {
  out_ << "Install " << config_.app_name << " " << release.version_text << " now? [y/N] "
       << std::flush;
  std::string answer;
  if (!std::getline(in_, answer)) answer.clear();
  answer.erase(
      std::remove_if(answer.begin(), answer.end(), [](unsigned char c) { return std::isspace(c); }),
      answer.end());
  std::transform(answer.begin(), answer.end(), answer.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  bool yes = answer == "y" || answer == "yes";
  if (!yes) out_ << "Update not installed." << std::endl;
  return yes;
}

void UpdateClient::download_and_apply(const Release& release, bool skip_confirmation,
                                      const ProgressCallback& progress_hook, bool purge_dst_dir,
                                      std::optional<std::vector<fs::path>> exclude_from_purge,
                                      std::optional<std::string> log_file_name,
                                      const Installer& installer) {
  if (!source_)
    throw UpdateError("download of " + release.target.name + " asked before any check for updates");
  if (!installer) {
    throw UpdateError("no installer for this platform; release " + release.target.name +
                      " is not applied");
  }
  if (!skip_confirmation && !confirmed(release)) return;

  fs::path archive = source_->download(release.target, progress_hook);

  // Earlier passes left their unpacked trees behind for their install
  // scripts; those have long run, since this program replaced them.
  fs::path root = unpack_root(config_.target_dir);
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) throw UpdateError("cannot create " + root.string() + ": " + ec.message());
  std::vector<fs::path> old;
  for (const auto& entry : fs::directory_iterator(root, ec)) old.push_back(entry.path());
  for (const auto& path : old) fs::remove_all(path, ec);

  std::random_device random;
  std::string fresh =
      config_.app_name + "-" + release.version_text + "-" + std::to_string(random() % 1000000000u);
  fs::path src_dir = root / fresh;
  const fs::path history_file = release_history_file(config_.target_dir);
  try {
    unpack_archive(archive, src_dir);
  } catch (const UnpackError& e) {
    if (e.of_the_archive()) {
      // Correctly signed, yet not installable: downloading and announcing
      // it again every check would change nothing.
      ReleaseHistory history = load_release_history(history_file);
      history.refused.push_back({release.target.name, release.version_text, release.target.hashes,
                                 std::string("refused before: ") + e.what()});
      save_release_history(history_file, history);
      fs::remove(archive, ec);
    }
    throw;
  }

  InstallRequest request;
  request.src_dir = src_dir;
  request.dst_dir = config_.app_install_dir;
  request.purge_dst_dir = purge_dst_dir;
  if (exclude_from_purge)
    request.exclude_from_purge.emplace(exclude_from_purge->begin(), exclude_from_purge->end());
  request.log_file_name = std::move(log_file_name);

  // An installer that applies the release ends the program; the next start
  // tells by its own version whether the release took.
  ReleaseHistory history = load_release_history(history_file);
  history.installing = RememberedRelease{release.target.name, release.version_text,
                                         release.target.hashes, config_.current_version};
  save_release_history(history_file, history);
  auto forget = [&] {
    history.installing.reset();
    save_release_history(history_file, history);
  };
  try {
    installer(request);
  } catch (...) {
    try {
      forget();
    } catch (const UpdateError&) {
    }
    throw;
  }
  forget();  // it returned: the program goes on as it was
}

}  // namespace vandrel::updater
