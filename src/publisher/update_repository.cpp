// The update repository's operations: each opens the published metadata,
// takes the keys it needs from the key folder, changes and signs, and writes.
#include "publisher/update_repository.h"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <system_error>

#include "publisher/key_folder.h"
#include "tuf/error.h"
#include "tuf/repository.h"
#include "updater/unpack.h"
#include "updater/version.h"

namespace vandrel::publisher {
namespace fs = std::filesystem;

const std::vector<std::string> kTopLevelRoles = {"root", "targets", "snapshot", "timestamp"};

namespace {

constexpr std::uintmax_t kMaxKeyFile = 1 << 20;

fs::path key_file(const RepositoryPaths& paths, const std::string& role) {
  return paths.key_dir / (role + ".key");
}

fs::path normal(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::weakly_canonical(fs::absolute(p), ec);
  return ec ? fs::absolute(p).lexically_normal() : abs;
}

// Whether `inner` is `outer` or lies below it.
bool within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

void check_apart(const RepositoryPaths& paths) {
  fs::path repo = normal(paths.repo_dir), keys = normal(paths.key_dir);
  if (within(keys, repo) || within(repo, keys)) {
    throw PublishError("the key folder " + paths.key_dir.string() + " and the published folder " +
                       paths.repo_dir.string() + " must lie apart: neither may contain the other");
  }
}

tuf::TimePoint seconds(tuf::TimePoint t) { return std::chrono::floor<std::chrono::seconds>(t); }

std::string role_list(const std::vector<std::string>& roles) {
  std::string out;
  for (const auto& r : roles) out += (out.empty() ? "" : ", ") + r;
  return out;
}

void write_key(const fs::path& file, const tuf::SigningKey& key) {
  write_owner_only_file(file, tuf::signing_key_to_json(key).dump(1) + "\n");
}

tuf::SigningKey read_key(const fs::path& file) {
  std::error_code ec;
  std::uintmax_t size = fs::file_size(file, ec);
  if (ec) throw PublishError("cannot read the key file " + file.string() + ": " + ec.message());
  if (size > kMaxKeyFile)
    throw PublishError("the key file " + file.string() + " is too large to be a key");
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) throw PublishError("cannot read the key file " + file.string());
  // Neither the parser's message nor the library's may be shown: both could
  // quote the key.
  nlohmann::json json = nlohmann::json::parse(text.str(), nullptr, false);
  if (json.is_discarded() || !json.is_object())
    throw PublishError("the key file " + file.string() + " is no JSON object");
  try {
    return tuf::signing_key_from_json(json);
  } catch (const tuf::Error&) {
    throw PublishError("the key file " + file.string() + " holds no signing key");
  }
}

tuf::Repository open_repository(const RepositoryPaths& paths) {
  check_apart(paths);
  if (!fs::exists(paths.metadata_dir() / "root.json"))
    throw PublishError("no update repository in " + paths.repo_dir.string() +
                       " (metadata/root.json is missing)");
  try {
    return tuf::Repository::open(paths.metadata_dir());
  } catch (const tuf::Error& e) {
    throw PublishError("cannot open the update repository in " + paths.repo_dir.string() + ": " +
                       e.what());
  }
}

// Gives `repo` the key of each role in `roles`, checking that the trusted
// root lists it for that role.
void load_signers(tuf::Repository& repo, const RepositoryPaths& paths,
                  const std::vector<std::string>& roles) {
  for (const auto& role : roles) {
    fs::path file = key_file(paths, role);
    if (!fs::exists(file))
      throw PublishError("the key of role " + role + " is missing: " + file.string());
    tuf::SigningKey key = read_key(file);
    const auto& ids = repo.role("root")["roles"][role]["keyids"];
    if (std::find(ids.begin(), ids.end(), key.keyid) == ids.end()) {
      throw PublishError("the key file " + file.string() + " is not a key of role " + role +
                         " in this repository's root");
    }
    repo.add_signer(role, key);
  }
}

void write_repository(const tuf::Repository& repo, const RepositoryPaths& paths) {
  try {
    repo.write(paths.metadata_dir(), paths.targets_dir());
  } catch (const tuf::Error& e) {
    throw PublishError("cannot write the update repository to " + paths.repo_dir.string() + ": " +
                       e.what());
  }
}

tuf::TimePoint expiry_of(const std::string& role, const Expiry& e, tuf::TimePoint now) {
  std::chrono::days d = role == "root"       ? e.root
                        : role == "targets"  ? e.targets
                        : role == "snapshot" ? e.snapshot
                                             : e.timestamp;
  return seconds(now) + d;
}

// The archive must unpack safely and give the installers "main" at its top.
void check_release_archive(const fs::path& archive) {
  std::random_device random;
  fs::path dir = fs::temp_directory_path() / ("vandrel-publish-check-" + std::to_string(random()));
  try {
    updater::unpack_archive(archive, dir);
  } catch (const updater::UpdateError& e) {
    throw PublishError(std::string("the release archive cannot be installed: ") + e.what());
  }
  std::error_code ec;
  bool has_main = fs::is_regular_file(dir / "main", ec);
  fs::remove_all(dir, ec);
  if (!has_main)
    throw PublishError("the release archive " + archive.string() +
                       " has no file \"main\" at its top");
}

std::string read_archive(const fs::path& archive) {
  std::ifstream in(archive, std::ios::binary);
  if (!in) throw PublishError("cannot read the release archive " + archive.string());
  std::stringstream bytes;
  bytes << in.rdbuf();
  if (!in) throw PublishError("cannot read the release archive " + archive.string());
  return bytes.str();
}

}  // namespace

void create_repository(const RepositoryPaths& paths, const Expiry& expiry, tuf::TimePoint now) {
  check_apart(paths);
  std::error_code ec;
  if (fs::exists(paths.metadata_dir() / "root.json", ec))
    throw PublishError("an update repository exists already in " + paths.repo_dir.string());
  for (const auto& role : kTopLevelRoles)
    if (fs::exists(key_file(paths, role), ec))
      throw PublishError("a key file exists already: " + key_file(paths, role).string());
  make_owner_only_dir(paths.key_dir);

  tuf::RepositoryOptions options;
  options.consistent_snapshot = true;
  options.expires = expiry_of("root", expiry, now);
  tuf::Repository repo(options);
  for (const auto& role : kTopLevelRoles) {
    if (role != "root") repo.set_expires(role, expiry_of(role, expiry, now));
  }
  // The keys go to disk before anything is published with them.
  for (const auto& role : kTopLevelRoles)
    write_key(key_file(paths, role), repo.signers(role).front());
  repo.relist();
  write_repository(repo, paths);
}

std::string add_release(const RepositoryPaths& paths, const std::string& app_name,
                        const fs::path& archive, const std::string& version,
                        const std::vector<std::string>& changes, const Expiry& expiry,
                        tuf::TimePoint now) {
  updater::Version parsed;
  try {
    parsed = updater::parse_version(version);
  } catch (const updater::VersionError& e) {
    throw PublishError(e.what());
  }
  const std::string name = app_name + "-" + version + ".tar.gz";
  tuf::Repository repo = open_repository(paths);
  // "5.1" and "5.1.0" are one version to the clients.
  for (const auto& [published, entry] : repo.role("targets")["targets"].items()) {
    if (updater::parse_release_name(app_name, published) == parsed)
      throw PublishError("release " + version + " is published already as " + published +
                         "; publish a new version instead");
  }
  check_release_archive(archive);
  load_signers(repo, paths, {"targets", "snapshot", "timestamp"});

  nlohmann::ordered_json custom = {{"changes", changes}};
  repo.add_target(name, read_archive(archive), "targets", custom);
  for (const char* role : {"targets", "snapshot", "timestamp"})
    repo.set_expires(role, expiry_of(role, expiry, now));
  repo.publish();
  write_repository(repo, paths);
  return name;
}

void publish_repository(const RepositoryPaths& paths, const Expiry& expiry, tuf::TimePoint now) {
  tuf::Repository repo = open_repository(paths);
  load_signers(repo, paths, kTopLevelRoles);
  for (const auto& role : kTopLevelRoles) repo.set_expires(role, expiry_of(role, expiry, now));
  repo.publish();
  write_repository(repo, paths);
}

void renew_timestamp(const RepositoryPaths& paths, std::chrono::days days, tuf::TimePoint now) {
  tuf::Repository repo = open_repository(paths);
  load_signers(repo, paths, {"timestamp"});
  repo.set_expires("timestamp", seconds(now) + days);
  repo.publish();
  write_repository(repo, paths);
}

std::string rotate_key(const RepositoryPaths& paths, const std::string& role, const Expiry& expiry,
                       tuf::TimePoint now) {
  if (std::find(kTopLevelRoles.begin(), kTopLevelRoles.end(), role) == kTopLevelRoles.end())
    throw PublishError("unknown role \"" + role + "\"; roles are " + role_list(kTopLevelRoles));
  tuf::Repository repo = open_repository(paths);
  // Root lists the new key; the role signs with it; the snapshot lists a
  // re-signed targets role, and the timestamp is always signed anew.
  std::vector<std::string> needed{"root"};
  for (const std::string& r :
       {role, role == "targets" ? std::string("snapshot") : role, std::string("timestamp")})
    if (std::find(needed.begin(), needed.end(), r) == needed.end()) needed.push_back(r);
  load_signers(repo, paths, needed);
  const std::string old_id = repo.signers(role).front().keyid;

  tuf::SigningKey fresh = tuf::generate_key();
  repo.add_key(role, fresh, true);
  repo.remove_key(role, old_id);
  for (const auto& r : needed) repo.set_expires(r, expiry_of(r, expiry, now));

  // The new key is kept before the repository names it; the old one is
  // retired only once the repository no longer needs it.
  fs::path file = key_file(paths, role);
  fs::path pending = file;
  pending += ".new";
  make_owner_only_dir(paths.key_dir);
  write_key(pending, fresh);
  repo.publish();
  write_repository(repo, paths);

  fs::path retired_dir = paths.key_dir / "retired";
  make_owner_only_dir(retired_dir);
  std::error_code ec;
  fs::rename(file, retired_dir / (role + "-" + old_id.substr(0, 16) + ".key"), ec);
  if (ec)
    throw PublishError("cannot retire the old key file " + file.string() + ": " + ec.message());
  fs::rename(pending, file, ec);
  if (ec)
    throw PublishError("cannot move the new key file " + pending.string() + " to " + file.string() +
                       ": " + ec.message());
  return fresh.keyid;
}

}  // namespace vandrel::publisher
