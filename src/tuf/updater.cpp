// The TUF client workflow ("Detailed client workflow" of TUF 1.0): what is
// fetched, in which order, and which checks make metadata trusted.
#include "tuf/updater.h"

#include <algorithm>
#include <fstream>

#include "tuf/digest_pipeline.h"
#include "tuf/encoding.h"
#include "tuf/storage.h"

namespace vandrel::tuf {
namespace {

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Length and every listed hash of `bytes` against `meta`.
void verify_meta_file(const MetaFile& meta, const std::string& bytes, const std::string& role) {
  // A length that is not listed is not checked. It comes before the hashes because it costs
  // nothing and names the fault more plainly.
  if (meta.length && bytes.size() != *meta.length)
    throw Error(ErrorKind::length_mismatch, "role " + quoted(role) + ": " +
                                                std::to_string(bytes.size()) + " bytes, expected " +
                                                std::to_string(*meta.length));
  // Each listed hash must match, and an algorithm without a hasher is an error instead of being
  // skipped. With no hashes listed, the length alone decides.
  for (const auto& [algorithm, expected] : meta.hashes) {
    auto h = make_hasher(algorithm);
    if (!h)
      throw Error(ErrorKind::hash_mismatch,
                  "role " + quoted(role) + ": unsupported hash algorithm " + quoted(algorithm));
    h->update(bytes);
    if (h->hex_digest() != expected)
      throw Error(ErrorKind::hash_mismatch,
                  "role " + quoted(role) + ": " + algorithm + " does not match");
  }
}

// The moment of expiry already counts as expired: a role that expires at 12:00:00 fails at
// 12:00:00 and passes a second earlier.
bool expired(const Common& role, TimePoint at) { return at >= role.expires; }

}  // namespace

Updater::Updater(UpdaterConfig config, std::shared_ptr<Fetcher> fetcher)
    : config_(std::move(config)), fetcher_(std::move(fetcher)) {
  // Names are appended to the base addresses as they stand. Credentials are
  // refused here, so that no later message can repeat them.
  for (const auto* base : {&config_.metadata_base_url, &config_.target_base_url}) {
    // The check works by comparison: if removing the user information changes the address, it
    // carried some. The message shows the stripped form.
    const std::string shown = fetch_rules::without_user_info(*base);
    if (shown != *base)
      throw Error(ErrorKind::usage, "base address " + shown + " carries a user name or password");
    if (!base->empty() && base->back() != '/')
      throw Error(ErrorKind::usage, "base address " + *base + " does not end in \"/\"");
  }
  if (!fetcher_) fetcher_ = make_http_fetcher(config_.fetcher);
  auto path = config_.metadata_dir / "root.json";
  // read_file_capped() gives none both for a missing file and for one over the cap, so the error
  // names both cases.
  auto bytes = read_file_capped(path, config_.root_max_length);
  if (!bytes)
    throw Error(ErrorKind::not_found,
                "no trusted root (or one over the size cap) at " + path.string());
  // The stored root is the starting point of the chain and must meet the threshold of its own
  // keys. Its expiry is not tested here, since load_root() may still replace an old root with a
  // current one.
  try {
    Envelope env = parse_envelope(*bytes, "root");
    Root root = parse_root(env);
    verify_threshold(env, root.keys, root.roles.at("root"), "root");
    root_ = std::move(root);
  } catch (const Error& e) {
    throw e.with_context("trusted root " + path.string());
  }
}

TimePoint Updater::now() const {
  return config_.clock ? config_.clock() : std::chrono::system_clock::now();
}

// Rebuilds the state in the order the roles vouch for one another: root gives the keys, timestamp
// lists snapshot, snapshot lists the targets roles. What was held of the last three is dropped
// first; root_ is kept and moves forward from its present version.
void Updater::refresh() {
  // Read once, so that the expiry checks of this refresh and of later delegated roles measure
  // against the same moment even if the clock moves.
  reference_time_ = now();
  timestamp_.reset();
  snapshot_.reset();
  targets_.clear();
  role_bytes_.clear();
  verified_.clear();
  // Set again at the very end, so a refresh that throws leaves it false and the next
  // get_targetinfo() starts over.
  refreshed_ = false;
  load_root();
  load_timestamp();
  load_snapshot();
  load_targets("targets", "root");
  refreshed_ = true;
}

std::string Updater::download_metadata(const std::string& role, std::uint64_t max_bytes,
                                       std::optional<std::uint64_t> version, std::string& url) {
  // With version 7 and role "snapshot" the name becomes "7.snapshot.json"; without a version,
  // "snapshot.json". `url` is an output so that the caller can name it in errors from its own
  // checks.
  url = config_.metadata_base_url + (version ? std::to_string(*version) + "." : "") +
        percent_encode(role) + ".json";
  std::string bytes;
  // The cap is the length snapshot lists, when it does: room for exactly
  // that, instead of a string that doubles past it while it grows.
  bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, 64 << 20)));
  try {
    fetcher_->fetch(url, max_bytes, [&](std::string_view chunk) {
      // A fetcher of someone else's making must not get past the cap either.
      if (chunk.size() > max_bytes - bytes.size())
        throw Error(ErrorKind::too_large, "more than " + std::to_string(max_bytes) + " bytes");
      bytes.append(chunk);
    });
  } catch (const Error& e) {
    // An error that already names the address passes unchanged, so that the message does not
    // repeat it.
    if (e.detail().find(url) != std::string::npos) throw;
    throw e.with_context("role " + quoted(role) + " from " + url);
  }
  return bytes;
}

std::optional<std::string> Updater::load_local(const std::string& role,
                                               std::uint64_t max_bytes) const {
  return read_file_capped(config_.metadata_dir / (percent_encode(role) + ".json"), max_bytes);
}

void Updater::persist(const std::string& role, const std::string& bytes) const {
  write_file_atomic(config_.metadata_dir / (percent_encode(role) + ".json"), bytes);
}

void Updater::load_root() {
  // A copy, because update_root() replaces root_ in the loop while the comparison below needs the
  // roles as they were before it.
  const std::map<std::string, RoleKeys> old_roles = root_.roles;
  const std::uint64_t first = root_.version + 1;
  // Versions are taken one by one, since each root must be signed by the keys of the one before.
  // From version 3, the loop asks for 4, 5 and so on until one is not found or max_root_rotations
  // have been taken.
  for (std::uint64_t v = first; v < first + config_.max_root_rotations; ++v) {
    std::string url, bytes;
    try {
      bytes = download_metadata("root", config_.root_max_length, v, url);
    } catch (const Error& e) {
      if (e.kind() == ErrorKind::not_found) break;  // the current root is the newest
      throw;
    }
    try {
      update_root(bytes);
    } catch (const Error& e) {
      throw e.with_context(url);
    }
    // Stored after each step, so that a later failure loses no progress: the next start resumes
    // from the last accepted version.
    persist("root", bytes);
  }
  // Fast-forward recovery: with new timestamp or snapshot keys, versions
  // signed by the old keys (perhaps by an attacker who held them) no longer
  // bound the new ones.
  auto rotated = [&](const char* role) {
    // The comparison is between the root before the loop and the one after it. Key ids are
    // compared as sets, so a mere change of order does not count as a rotation.
    const RoleKeys& a = old_roles.at(role);
    const RoleKeys& b = root_.roles.at(role);
    return a.threshold != b.threshold ||
           std::set<std::string>(a.keyids.begin(), a.keyids.end()) !=
               std::set<std::string>(b.keyids.begin(), b.keyids.end());
  };
  // Both files go even if just one role rotated, because a stored timestamp also bounds the
  // snapshot version. This must happen before load_timestamp(), which would read them back as a
  // lower bound.
  if (rotated("timestamp") || rotated("snapshot")) {
    std::error_code ec;
    std::filesystem::remove(config_.metadata_dir / "timestamp.json", ec);
    std::filesystem::remove(config_.metadata_dir / "snapshot.json", ec);
  }
}

void Updater::update_root(const std::string& bytes) {
  Envelope env = parse_envelope(bytes, "root");
  Root next = parse_root(env);
  // The old root's keys must approve the new root before anything in it is relied on. The new root
  // must then also meet its own threshold, which shows that its listed keys are in use.
  verify_threshold(env, root_.keys, root_.roles.at("root"),
                   "root (by the keys of version " + std::to_string(root_.version) + ")");
  // Exactly one step forward: after version 4, a file that says 4 or 6 is refused whatever number
  // its name carried.
  if (next.version != root_.version + 1)
    throw Error(ErrorKind::bad_version, "role \"root\": version " + std::to_string(next.version) +
                                            ", expected " + std::to_string(root_.version + 1));
  verify_threshold(env, next.keys, next.roles.at("root"), "root (by its own keys)");
  // Replaced after the checks, so a root that fails one of them leaves the current root in force.
  root_ = std::move(next);
}

void Updater::load_timestamp() {
  // The stored copy is tried first so that timestamp_ holds a lower bound before the download is
  // judged. The download happens even if the stored copy is good, since nothing else tells whether
  // a newer one exists.
  if (auto local = load_local("timestamp", config_.timestamp_max_length)) {
    try {
      update_timestamp(*local);
    } catch (const Error&) {
      // Not usable as final (expired, or not signed by the current keys);
      // what was accepted of it still guards against rollback.
    }
  }
  std::string url;
  std::string bytes =
      download_metadata("timestamp", config_.timestamp_max_length, std::nullopt, url);
  try {
    if (!update_timestamp(bytes)) return;  // unchanged: keep the stored copy
  } catch (const Error& e) {
    throw e.with_context(url);
  }
  persist("timestamp", bytes);
}

bool Updater::update_timestamp(const std::string& bytes) {
  // Root expiry is tested here, after load_root() has taken the newer versions, so an expired
  // stored root can still lead to a current one.
  if (expired(root_, reference_time_))
    throw Error(ErrorKind::expired, "role \"root\": version " + std::to_string(root_.version) +
                                        " expired " + format_utc_time(root_.expires));
  Envelope env = parse_envelope(bytes, "timestamp");
  Timestamp next = parse_timestamp(env);
  verify_threshold(env, root_.keys, root_.roles.at("timestamp"), "timestamp");
  if (timestamp_) {
    if (next.version < timestamp_->version)
      throw Error(ErrorKind::rollback,
                  "role \"timestamp\": version " + std::to_string(next.version) +
                      " is older than trusted version " + std::to_string(timestamp_->version));
    // An equal version changes nothing and skips the expiry check below. If the held timestamp has
    // expired, update_snapshot() reports it through check_final_timestamp().
    if (next.version == timestamp_->version) return false;
    // A higher timestamp version may not bring back an older snapshot: after timestamp 8 listing
    // snapshot 5, timestamp 9 listing snapshot 4 is refused.
    if (next.snapshot_meta.version < timestamp_->snapshot_meta.version)
      throw Error(ErrorKind::rollback, "role \"timestamp\": lists snapshot version " +
                                           std::to_string(next.snapshot_meta.version) +
                                           ", older than trusted " +
                                           std::to_string(timestamp_->snapshot_meta.version));
  }
  timestamp_ = std::move(next);
  // Called after the assignment on purpose: an expired stored timestamp throws here but stays in
  // timestamp_, where its versions still bound the downloaded one.
  check_final_timestamp();
  return true;
}

void Updater::check_final_timestamp() const {
  if (expired(*timestamp_, reference_time_))
    throw Error(ErrorKind::expired, "role \"timestamp\": version " +
                                        std::to_string(timestamp_->version) + " expired " +
                                        format_utc_time(timestamp_->expires));
}

void Updater::load_snapshot() {
  if (auto local = load_local("snapshot", config_.snapshot_max_length)) {
    try {
      // Success means that the stored version equals the one timestamp lists, so no download is
      // needed. On failure, snapshot_ may still hold the stored copy for the rollback comparison.
      update_snapshot(*local, true);
      return;  // the stored copy is still the current one
    } catch (const Error&) {
    }
  }
  const MetaFile& meta = timestamp_->snapshot_meta;
  std::string url;
  // The listed length is the cap when there is one, else the configured maximum. The version goes
  // into the name just with consistent snapshots.
  std::string bytes = download_metadata(
      "snapshot", meta.length.value_or(config_.snapshot_max_length),
      root_.consistent_snapshot ? std::optional(meta.version) : std::nullopt, url);
  try {
    update_snapshot(bytes, false);
  } catch (const Error& e) {
    throw e.with_context(url);
  }
  persist("snapshot", bytes);
}

void Updater::update_snapshot(const std::string& bytes, bool from_local) {
  // The timestamp must be final before it can vouch for a snapshot. This also catches an expired
  // one that load_timestamp() kept because the download had the same version.
  check_final_timestamp();
  // A stored snapshot was checked against the timestamp that listed it.
  if (!from_local) verify_meta_file(timestamp_->snapshot_meta, bytes, "snapshot");
  Envelope env = parse_envelope(bytes, "snapshot");
  Snapshot next = parse_snapshot(env);
  verify_threshold(env, root_.keys, root_.roles.at("snapshot"), "snapshot");
  if (snapshot_) {
    // A role once listed may not vanish or go back in version; new names are accepted. If "a.json"
    // was at version 3, the next snapshot must list it at 3 or higher.
    for (const auto& [name, old] : snapshot_->meta) {
      auto it = next.meta.find(name);
      if (it == next.meta.end())
        throw Error(ErrorKind::rollback, "role \"snapshot\": no longer lists " + quoted(name));
      if (it->second.version < old.version)
        throw Error(ErrorKind::rollback, "role \"snapshot\": lists " + quoted(name) + " version " +
                                             std::to_string(it->second.version) +
                                             ", older than trusted " + std::to_string(old.version));
    }
  }
  snapshot_ = std::move(next);
  // Comes after the assignment, so an outdated stored snapshot fails here yet remains as the
  // reference for the rollback loop above.
  check_final_snapshot();
}

void Updater::check_final_snapshot() const {
  if (expired(*snapshot_, reference_time_))
    throw Error(ErrorKind::expired, "role \"snapshot\": version " +
                                        std::to_string(snapshot_->version) + " expired " +
                                        format_utc_time(snapshot_->expires));
  // Equality is required, not just a minimum: a snapshot newer than the one timestamp lists is
  // refused too.
  if (snapshot_->version != timestamp_->snapshot_meta.version)
    throw Error(ErrorKind::bad_version,
                "role \"snapshot\": version " + std::to_string(snapshot_->version) +
                    ", timestamp lists " + std::to_string(timestamp_->snapshot_meta.version));
}

// Looks in memory, then on disk, then on the server, and passes whatever it finds through
// update_targets() for this delegator. The role is returned without a new check only if this same
// pair of role and delegator has been verified since the last refresh.
const Targets& Updater::load_targets(const std::string& role, const std::string& parent) {
  // A role's metadata is trusted only through the delegator on the current
  // path: a role name that two delegators delegate, with their own keys, is
  // verified again when the search reaches it through the other one.
  if (verified_.count({role, parent})) return targets_.at(role);
  // A copy is passed because update_targets() takes its bytes by value and may move them away,
  // while the stored entry must stay for further delegators.
  if (auto it = role_bytes_.find(role); it != role_bytes_.end())
    return update_targets(std::string(it->second), role, parent);
  // A stored copy that is outdated, damaged or signed by other keys is no error, just a reason to
  // download.
  if (auto local = load_local(role, config_.targets_max_length)) {
    try {
      return update_targets(std::move(*local), role, parent);
    } catch (const Error&) {
    }
  }
  auto meta = snapshot_->meta.find(role + ".json");
  if (meta == snapshot_->meta.end())
    throw Error(ErrorKind::not_found, "role " + quoted(role) + " is not listed in snapshot");
  std::string url;
  std::string bytes = download_metadata(
      role, meta->second.length.value_or(config_.targets_max_length),
      root_.consistent_snapshot ? std::optional(meta->second.version) : std::nullopt, url);
  try {
    const Targets& t = update_targets(std::move(bytes), role, parent);
    // `bytes` was moved into the call above, so the copy kept in role_bytes_ is what gets written.
    persist(role, role_bytes_.at(role));
    return t;
  } catch (const Error& e) {
    throw e.with_context(url);
  }
}

const Targets& Updater::update_targets(std::string bytes, const std::string& role,
                                       const std::string& parent) {
  check_final_snapshot();
  auto meta = snapshot_->meta.find(role + ".json");
  if (meta == snapshot_->meta.end())
    throw Error(ErrorKind::not_found, "role " + quoted(role) + " is not listed in snapshot");
  // Length and hashes are checked before parsing, so bytes that do not fit the listing never reach
  // the parser.
  verify_meta_file(meta->second, bytes, role);
  Targets next;
  {
    // Read without the document of its targets, and the rest of it goes
    // as soon as the role is checked: a large role is held in its compact
    // table alone from then on (and in its bytes, once).
    Envelope env;
    next = read_targets_role(bytes, role, env);
    // "root" stands for the delegator of the top-level role, whose keys are in root_ and not in a
    // targets role.
    if (parent == "root") {
      verify_threshold(env, root_.keys, root_.roles.at("targets"), role);
    } else {
      // The delegator must already be loaded, or at() throws std::out_of_range. get_targetinfo()
      // ensures this by queueing a role's children after loading the role itself.
      const Targets& delegator = targets_.at(parent);
      const DelegatedRole* d = nullptr;
      if (delegator.delegations)
        for (const auto& r : delegator.delegations->roles)
          if (r.name == role) d = &r;
      if (!d)
        throw Error(ErrorKind::not_found,
                    "role " + quoted(parent) + " does not delegate to " + quoted(role));
      verify_threshold(env, delegator.delegations->keys, d->keys, role);
    }
  }
  if (next.version != meta->second.version)
    throw Error(ErrorKind::bad_version, "role " + quoted(role) + ": version " +
                                            std::to_string(next.version) + ", snapshot lists " +
                                            std::to_string(meta->second.version));
  if (expired(next, reference_time_))
    throw Error(ErrorKind::expired, "role " + quoted(role) + ": version " +
                                        std::to_string(next.version) + " expired " +
                                        format_utc_time(next.expires));
  next.targets.shrink();
  // try_emplace() leaves `bytes` untouched when the role is already present, so they can still be
  // compared and moved afterwards.
  auto [bytes_it, inserted] = role_bytes_.try_emplace(role, std::move(bytes));
  if (!inserted && bytes_it->second != bytes) {
    // Other bytes for this role: what was verified of the old ones, and of
    // the roles it delegated to, no longer holds.
    bytes_it->second = std::move(bytes);
    std::erase_if(verified_,
                  [&](const auto& edge) { return edge.first == role || edge.second == role; });
  }
  // Recorded once the signature, version and expiry checks have passed; load_targets() relies on a
  // matching entry in targets_, which the next line stores.
  verified_.insert({role, parent});
  return targets_[role] = std::move(next);
}

std::vector<TargetFile> Updater::top_level_targets() const {
  auto it = targets_.find("targets");
  if (!refreshed_ || it == targets_.end())
    throw Error(ErrorKind::usage, "top-level targets asked for before refresh()");
  return it->second.targets.all();
}

// Searches depth first, in the order the delegations are listed, and loads a role when its turn
// comes. The first role that lists the path wins. A role that cannot be loaded ends the search
// with its error instead of being passed over.
std::optional<TargetFile> Updater::get_targetinfo(const std::string& target_path) {
  if (!refreshed_) refresh();
  std::vector<std::pair<std::string, std::string>> to_visit{
      {"targets", "root"}};  // role, delegator
  std::set<std::string> visited;
  // The limit counts roles searched, not depth. Reaching it gives the same empty result as a path
  // that no role lists.
  while (visited.size() < config_.max_delegations && !to_visit.empty()) {
    auto [role, parent] = to_visit.back();
    to_visit.pop_back();
    if (visited.count(role)) continue;  // cycles and diamonds
    const Targets& targets = load_targets(role, parent);
    if (auto found = targets.targets.find(target_path)) return found;
    visited.insert(role);
    if (!targets.delegations) continue;
    std::vector<std::pair<std::string, std::string>> children;
    for (const auto& d : targets.delegations->roles) {
      if (!d.delegates(target_path)) continue;
      children.emplace_back(d.name, role);
      if (d.terminating) {
        // Drops what was still waiting from roles further up, but not `children`. If A, B
        // (terminating) and C match in that order, A and then B are searched, and C is not.
        to_visit.clear();  // nothing after a terminating role is searched
        break;
      }
    }
    // The stack is read from its back, so children go in reversed: A, B, C are pushed as C, B, A
    // and A comes off first. Its own children then precede B.
    to_visit.insert(to_visit.end(), children.rbegin(), children.rend());
  }
  return std::nullopt;
}

namespace {

std::vector<std::pair<std::string, std::unique_ptr<Hasher>>> hashers_for(const TargetFile& target) {
  std::vector<std::pair<std::string, std::unique_ptr<Hasher>>> out;
  for (const auto& [algorithm, expected] : target.hashes) {
    auto h = make_hasher(algorithm);
    if (!h)
      throw Error(
          ErrorKind::hash_mismatch,
          "target " + quoted(target.path) + ": unsupported hash algorithm " + quoted(algorithm));
    out.emplace_back(algorithm, std::move(h));
  }
  // Without this check a target with no hashes would pass the later comparison loops, which would
  // have nothing to compare.
  if (out.empty())
    throw Error(ErrorKind::hash_mismatch, "target " + quoted(target.path) + " lists no hashes");
  return out;
}

}  // namespace

std::optional<std::filesystem::path> Updater::find_cached_target(const TargetFile& target,
                                                                 std::filesystem::path file) {
  if (file.empty()) file = config_.target_dir / percent_encode(target.path);
  std::error_code ec;
  // The size is compared first, so a file of the wrong length is ruled out without being read. A
  // file that disappears between the two calls sets `ec` and counts as not cached.
  if (!std::filesystem::is_regular_file(file, ec) ||
      std::filesystem::file_size(file, ec) != target.length || ec)
    return std::nullopt;
  std::vector<std::pair<std::string, std::unique_ptr<Hasher>>> hashers;
  try {
    hashers = hashers_for(target);
  } catch (const Error&) {
    // Hashes that cannot be checked make the file count as not cached; download_target() reports
    // the same problem as an error.
    return std::nullopt;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) throw Error(ErrorKind::io, "cannot read " + file.string());
  DigestPipeline digests(std::move(hashers));
  std::string buf(1 << 16, '\0');
  while (in) {
    // The last read usually comes up short and sets the stream's fail state, yet gcount() still
    // gives the bytes it got. A file of 70000 bytes arrives as 65536 and 4464.
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    digests.update(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
  }
  if (in.bad()) throw Error(ErrorKind::io, "cannot read " + file.string());
  for (const auto& [name, digest] : digests.finish())
    if (digest != target.hashes.at(name)) return std::nullopt;
  return file;
}

std::filesystem::path Updater::download_target(const TargetFile& target, std::filesystem::path file,
                                               ProgressCallback progress) {
  if (config_.target_base_url.empty())
    throw Error(ErrorKind::usage, "no target base address configured");
  if (file.empty()) file = config_.target_dir / percent_encode(target.path);
  // Made before the network or the disk is touched, so an unsupported algorithm fails early. It
  // also guarantees at least one hash, which the use of begin() below depends on.
  auto hashers = hashers_for(target);
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);  // TempFile reports what still fails

  std::string name = target.path;
  if (root_.consistent_snapshot && config_.prefix_targets_with_hash) {
    auto sha256 = target.hashes.find("sha256");
    const std::string& digest =
        sha256 != target.hashes.end() ? sha256->second : target.hashes.begin()->second;
    // The digest goes before the last path component, not the whole path: "dir/app.bin" with
    // digest "ab12" becomes "dir/ab12.app.bin", and "app.bin" becomes "ab12.app.bin".
    auto slash = name.rfind('/');
    name = slash == std::string::npos
               ? digest + "." + name
               : name.substr(0, slash + 1) + digest + "." + name.substr(slash + 1);
  }
  const std::string url = config_.target_base_url + url_path_escape(name);
  const std::string what = "target " + quoted(target.path) + " from " + url;

  // Declared before the pipeline, whose callback refers to it: destruction runs in reverse, so the
  // pipeline is gone before the file is closed and removed.
  TempFile temp(file);
  // Hashed while it arrives, each digest on its own thread, and written to
  // the file on one more: the receiving thread only receives.
  DigestPipeline pipeline(std::move(hashers), [&temp](std::string_view data) { temp.write(data); });
  std::uint64_t received = 0;
  std::vector<std::pair<std::string, std::string>> digests;
  try {
    fetcher_->fetch(url, target.length, [&](std::string_view chunk) {
      // `received` does not pass target.length, so the subtraction cannot wrap. The chunk is
      // refused before any of it is hashed or written.
      if (chunk.size() > target.length - received)
        throw Error(ErrorKind::too_large, "more than " + std::to_string(target.length) + " bytes");
      pipeline.update(chunk);
      received += chunk.size();
      if (progress) progress(received, target.length);
    });
    // A short download skips finish() and is reported below as a length mismatch, not as a wrong
    // hash.
    if (received == target.length) digests = pipeline.finish();
  } catch (const Error& e) {
    throw e.with_context(what);
  }
  if (received != target.length)
    throw Error(ErrorKind::length_mismatch, std::to_string(received) + " bytes, expected " +
                                                std::to_string(target.length) + " (" + what + ")");
  for (const auto& [algorithm, digest] : digests)
    if (digest != target.hashes.at(algorithm))
      throw Error(ErrorKind::hash_mismatch, algorithm + " does not match (" + what + ")");
  // The destination gets its new content here, after length and hashes have matched. An earlier
  // throw lets the destructor remove the temporary file and leaves an existing destination as it
  // was.
  temp.commit();
  return file;
}

}  // namespace vandrel::tuf
