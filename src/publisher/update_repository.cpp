// The update repository's operations: each opens the published metadata,
// takes the keys it needs from the key folder, changes and signs, and writes.
#include "publisher/update_repository.h"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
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

// Serves both as the order in which the roles are handled and as the list of role names that
// rotate_keys and export_key accept.
const std::vector<std::string> kTopLevelRoles = {"root", "targets", "snapshot", "timestamp"};

namespace {

// 1 << 20 is 1048576 bytes; read_key refuses a larger file before it reads any of it.
constexpr std::uintmax_t kMaxKeyFile = 1 << 20;

fs::path key_file(const RepositoryPaths& paths, const std::string& role) {
  return paths.key_dir / (role + ".key");
}

// Resolves symbolic links in the part of the path that exists and accepts a rest that does not,
// since folders are compared before they are created. If that fails, the path is only tidied as
// text.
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
    // Whole path components are compared, not characters: "/srv/repo-keys" is not within
    // "/srv/repo", because "repo-keys" differs from "repo". Equal paths count as within.
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

void check_apart(const RepositoryPaths& paths) {
  // Both paths are normalised first, so that a relative path or a link cannot hide that one folder
  // holds the other. A key below the published folder would be served along with it.
  fs::path repo = normal(paths.repo_dir), keys = normal(paths.key_dir);
  if (within(keys, repo) || within(repo, keys)) {
    throw PublishError("the key folder " + paths.key_dir.string() + " and the published folder " +
                       paths.repo_dir.string() + " must lie apart: neither may contain the other");
  }
}

// Metadata states expiry in whole seconds, so the fraction is dropped: 12:00:00.750 becomes
// 12:00:00.
tuf::TimePoint seconds(tuf::TimePoint t) { return std::chrono::floor<std::chrono::seconds>(t); }

std::string role_list(const std::vector<std::string>& roles) {
  std::string out;
  for (const auto& r : roles) out += (out.empty() ? "" : ", ") + r;
  return out;
}

void write_key(const fs::path& file, const tuf::SigningKey& key) {
  // Goes through the partial file and rename, so a failed write leaves an existing key file as it
  // was.
  write_owner_only_file(file, tuf::signing_key_to_json(key).dump(1) + "\n");
}

tuf::SigningKey read_key(const fs::path& file) {
  std::error_code ec;
  // Asking for the size first also turns a missing file into a clear error that names it.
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
  // With exceptions turned off the parser returns a discarded value for bad text, an empty file
  // included. Valid JSON that is an array or a plain value is refused too.
  if (json.is_discarded() || !json.is_object())
    throw PublishError("the key file " + file.string() + " is no JSON object");
  try {
    return tuf::signing_key_from_json(json);
  } catch (const tuf::Error&) {
    // The caught error is dropped on purpose and the new message names just the file.
    throw PublishError("the key file " + file.string() + " holds no signing key");
  }
}

tuf::Repository open_repository(const RepositoryPaths& paths) {
  // Comes first, so that every operation that opens the repository refuses overlapping folders
  // before it reads or writes anything.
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

// The root version (newest first) that last listed `keyid` for `role`, if
// an older root of this repository did.
std::optional<std::uint64_t> retired_in(const tuf::Repository& repo, const std::string& role,
                                        const std::string& keyid) {
  // Counting down finds the last root that listed the key. If roots 2 and 3 list it and root 4
  // does not, the result is 3, and load_signers names root 4 as the one that replaced it. The
  // unsigned counter ends the loop when it reaches 0.
  for (std::uint64_t v = repo.published_root_version(); v >= 1; --v) {
    nlohmann::json root = nlohmann::json::parse(repo.root_file(v), nullptr, false);
    // An older root that does not parse is skipped, as this search only makes an error message
    // more exact.
    if (root.is_discarded()) continue;
    // Looking up an absent name in this local, mutable object yields null, so a root that lacks
    // the role fails the array test and the search goes on.
    const auto& ids = root["signed"]["roles"][role]["keyids"];
    if (ids.is_array() && std::find(ids.begin(), ids.end(), keyid) != ids.end()) return v;
  }
  return std::nullopt;
}

// What to do about a missing key: roles being replaced in the same step need
// none, so the fix for a lost key is to replace it too.
enum class MissingKeyHint { replace_it, add_to_rotation };

// Gives `repo` the key of each role in `roles`, checking that the trusted
// root lists it for that role.
void load_signers(tuf::Repository& repo, const RepositoryPaths& paths,
                  const std::vector<std::string>& roles,
                  MissingKeyHint hint = MissingKeyHint::replace_it) {
  // Stops at the first role whose key is missing or wrong. The callers run this before they write
  // anything, so such an error leaves both folders unchanged.
  for (const auto& role : roles) {
    fs::path file = key_file(paths, role);
    if (!fs::exists(file)) {
      std::string message = "the key of role " + role + " is missing: " + file.string();
      // Tested before the hint, because rotation cannot help here: a new root must be signed with
      // the old root key.
      if (role == "root")
        message +=
            " (without the root key no key can be replaced: keep it offline with a backup copy)";
      else if (hint == MissingKeyHint::add_to_rotation)
        message += " (if it is lost, replace it in the same step: add --role " + role + ")";
      else
        message += " (if it is lost, replace it: vandrel-publish rotate-key --repo " +
                   paths.repo_dir.string() + " --keys <key folder> --role " + role +
                   "; that needs the root key)";
      throw PublishError(message);
    }
    tuf::SigningKey key = read_key(file);
    // The current root decides, not the file's name: a valid key that belongs to another role or
    // repository is refused here instead of making signatures that clients would reject.
    const auto& ids = repo.role("root")["roles"][role]["keyids"];
    if (std::find(ids.begin(), ids.end(), key.keyid) == ids.end()) {
      // Tells a stale copy, which a fresh export cures, from a key that this repository's roots
      // never listed for the role.
      std::optional<std::uint64_t> retired = retired_in(repo, role, key.keyid);
      if (!retired)
        throw PublishError("the key file " + file.string() + " is not a key of role " + role +
                           " in this repository's root");
      throw PublishError("the key file " + file.string() + " holds a retired key of role " + role +
                         ": root version " + std::to_string(*retired + 1) +
                         " replaced it (rotate-key). Copy the current key there: "
                         "vandrel-publish export-key --repo " +
                         paths.repo_dir.string() + " --keys <key folder that holds it> --role " +
                         role + " --to " + paths.key_dir.string());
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
  // A name other than the first three falls through to the timestamp's period, so callers must
  // pass one of the four roles.
  std::chrono::days d = role == "root"       ? e.root
                        : role == "targets"  ? e.targets
                        : role == "snapshot" ? e.snapshot
                                             : e.timestamp;
  return seconds(now) + d;
}

// The archive must unpack safely, give the installers "main" (or "main.exe")
// at its top,
// and that program must be the version it is published as: an agent that
// installs a release and restarts as another version would install it again
// and again.
void check_release_archive(const fs::path& archive, const updater::Version& version,
                           const std::string& version_text) {
  // The random number keeps checks that run at the same time out of each other's folder.
  std::random_device random;
  fs::path dir = fs::temp_directory_path() / ("vandrel-publish-check-" + std::to_string(random()));
  // Set up before the unpacking, so the folder also goes away when that throws halfway or a later
  // check fails. Errors are swallowed because a destructor must not throw during unwinding.
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir};
  try {
    updater::unpack_archive(archive, dir);
  } catch (const updater::UpdateError& e) {
    throw PublishError(std::string("the release archive cannot be installed: ") + e.what());
  }
  // A Linux release holds "main", a Windows release "main.exe"; one
  // repository serves one platform, and a release holds one program.
  std::error_code ec;
  const bool linux_main = fs::is_regular_file(dir / "main", ec);
  const bool windows_main = fs::is_regular_file(dir / "main.exe", ec);
  // The two flags are equal when both programs are there or neither is; the message then needs
  // just one of them to tell which.
  if (linux_main == windows_main)
    throw PublishError("the release archive " + archive.string() +
                       (linux_main ? " has both \"main\" and \"main.exe\" at its top"
                                   : " has no file \"main\" (or \"main.exe\") at its top"));
  // A Windows release is checked by the rules of the agents that unpack it.
  if (windows_main) {
    try {
      // This has to wait until the unpacked files show that it is a Windows release, since the
      // unpacking above was not asked to apply the rules for Windows names.
      updater::check_archive(archive, updater::UnpackLimits{.windows_names = true});
    } catch (const updater::UpdateError& e) {
      throw PublishError(std::string("the release archive cannot be installed: ") + e.what());
    }
  }
  const std::string program = linux_main ? "main" : "main.exe";
  std::vector<std::string> marks = release_marks_in(dir / program);
  // No mark means the version cannot be confirmed, and several differing marks leave it open which
  // one is true, so both are refused.
  if (marks.size() != 1)
    throw PublishError("the release archive " + archive.string() +
                       " cannot be published as version " + version_text + ": its \"" + program +
                       "\" " +
                       (marks.empty() ? "carries no release version mark (is it a build of "
                                        "this agent?)"
                                      : "carries several release version marks"));
  const std::string& found = marks.front();
  // Stays empty when the mark is no valid version; the scan accepts any run of letters, digits and
  // dots, so that can happen. The test below treats it as a mismatch and quotes the text.
  std::optional<updater::Version> parsed;
  try {
    parsed = updater::parse_version(found);
  } catch (const updater::VersionError&) {
  }
  // Versions are compared by value, not as text, so a program marked "5.1" can be published as
  // "5.1.0".
  if (!parsed || !(*parsed == version))
    throw PublishError("the release archive " + archive.string() + " holds version " + found +
                       " of the program, not " + version_text + ": publish it as --version " +
                       found + ", or set APP_VERSION to " + version_text +
                       ", build and pack that program");
}

// Loads the whole archive into memory, because add_target is handed the content and not a path.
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
  // write_key replaces an existing file, so without this check a new repository could destroy the
  // keys of another one. All four names are checked before the first key is written.
  for (const auto& role : kTopLevelRoles)
    if (fs::exists(key_file(paths, role), ec))
      throw PublishError("a key file exists already: " + key_file(paths, role).string());
  make_owner_only_dir(paths.key_dir);

  tuf::RepositoryOptions options;
  options.consistent_snapshot = true;
  // Root's expiry goes in through the options when the repository is made; the loop below
  // therefore sets the other three and leaves root out.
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
    // The text is parsed before anything is opened, so a mistyped version costs no work.
    parsed = updater::parse_version(version);
  } catch (const updater::VersionError& e) {
    throw PublishError(e.what());
  }
  // With the app name "agent" and version "5.1" this is "agent-5.1.tar.gz". The version goes in as
  // it was typed, not in its parsed form.
  const std::string name = app_name + "-" + version + ".tar.gz";
  tuf::Repository repo = open_repository(paths);
  // "5.1" and "5.1.0" are one version to the clients.
  for (const auto& [published, entry] : repo.role("targets")["targets"].items()) {
    // Compares parsed versions, as two spellings give different file names and a search for the
    // name alone would miss the second one.
    if (updater::parse_release_name(app_name, published) == parsed)
      throw PublishError("release " + version + " is published already as " + published +
                         "; publish a new version instead");
  }
  // Done before the keys are loaded, so a bad archive is turned away without reading any key.
  check_release_archive(archive, parsed, version);
  // Root is not among them: a release changes no keys, so the root key can stay offline.
  load_signers(repo, paths, {"targets", "snapshot", "timestamp"});

  // The double braces make an object with one entry, "changes", whose value is the list of texts.
  nlohmann::ordered_json custom = {{"changes", changes}};
  repo.add_target(name, read_archive(archive), "targets", custom);
  // The three roles signed for this release get a new period counted from now; root keeps its
  // expiry.
  for (const char* role : {"targets", "snapshot", "timestamp"})
    repo.set_expires(role, expiry_of(role, expiry, now));
  repo.publish();
  write_repository(repo, paths);
  return name;
}

void publish_repository(const RepositoryPaths& paths, const Expiry& expiry, tuf::TimePoint now) {
  tuf::Repository repo = open_repository(paths);
  // This needs the root key as well, because all four roles get a new expiry and must be signed
  // again.
  load_signers(repo, paths, kTopLevelRoles);
  for (const auto& role : kTopLevelRoles) repo.set_expires(role, expiry_of(role, expiry, now));
  repo.publish();
  write_repository(repo, paths);
}

void renew_timestamp(const RepositoryPaths& paths, std::chrono::days days, tuf::TimePoint now) {
  tuf::Repository repo = open_repository(paths);
  // One key is enough here, so the machine that renews regularly need not hold the others.
  load_signers(repo, paths, {"timestamp"});
  // The period comes from the caller directly instead of from an Expiry, but is cut to whole
  // seconds in the same way.
  repo.set_expires("timestamp", seconds(now) + days);
  repo.publish();
  write_repository(repo, paths);
}

std::vector<RotatedKey> rotate_keys(const RepositoryPaths& paths,
                                    const std::vector<std::string>& roles, const Expiry& expiry,
                                    tuf::TimePoint now) {
  if (roles.empty()) throw PublishError("no role to replace the key of");
  for (std::size_t i = 0; i < roles.size(); ++i) {
    if (std::find(kTopLevelRoles.begin(), kTopLevelRoles.end(), roles[i]) == kTopLevelRoles.end())
      throw PublishError("unknown role \"" + roles[i] + "\"; roles are " +
                         role_list(kTopLevelRoles));
    // Searches just the entries before this one. For "targets", "targets" the second entry finds
    // the first and is refused; otherwise the role would get two new keys that share one pending
    // file.
    if (std::find(roles.begin(), roles.begin() + static_cast<std::ptrdiff_t>(i), roles[i]) !=
        roles.begin() + static_cast<std::ptrdiff_t>(i))
      throw PublishError("role " + roles[i] + " given twice");
  }
  auto rotating = [&](const std::string& r) {
    return std::find(roles.begin(), roles.end(), r) != roles.end();
  };
  tuf::Repository repo = open_repository(paths);
  // Root lists the new keys; each rotated role signs with its new key; the
  // snapshot lists a re-signed targets role, and the timestamp is always
  // signed anew. Root alone authorises the new keys, so the old key of a
  // rotated role is not needed (it may be lost); the old root key is, to
  // sign the new root.
  std::vector<std::string> to_sign{"root"};
  // Keeps each role once, in the order added, so rotating the timestamp or snapshot key does not
  // list that role twice.
  auto add = [&](const std::string& r) {
    if (std::find(to_sign.begin(), to_sign.end(), r) == to_sign.end()) to_sign.push_back(r);
  };
  for (const auto& r : roles) add(r);
  if (rotating("targets")) add("snapshot");
  add("timestamp");
  // Rotating targets signs root, targets, snapshot and timestamp, but needs the stored keys of
  // root, snapshot and timestamp. Rotating root needs the old root key and the timestamp key.
  std::vector<std::string> needed{"root"};
  for (const auto& r : to_sign)
    if (r != "root" && !rotating(r)) needed.push_back(r);
  load_signers(repo, paths, needed, MissingKeyHint::add_to_rotation);

  struct Pending {
    std::string role;
    std::vector<std::string> old_ids;
    tuf::SigningKey fresh;
    fs::path file, pending;
  };
  std::vector<Pending> pending;
  for (const auto& role : roles) {
    // The old key ids are copied before the new key is added, so that the loop below removes the
    // old ones alone. Both paths start out as the role's key file.
    Pending p{role, repo.role("root")["roles"][role]["keyids"].get<std::vector<std::string>>(),
              tuf::generate_key(), key_file(paths, role), key_file(paths, role)};
    // Turns "targets.key" into "targets.key.new", beside the file it will replace.
    p.pending += ".new";
    repo.add_key(role, p.fresh, true);
    // The old ids go after the new key is in, so the role is not left without a key in between.
    for (const auto& id : p.old_ids) repo.remove_key(role, id);
    pending.push_back(std::move(p));
  }
  for (const auto& r : to_sign) repo.set_expires(r, expiry_of(r, expiry, now));

  // The new keys are kept before the repository names them; the old ones
  // are retired only once the repository no longer needs them.
  make_owner_only_dir(paths.key_dir);
  // If signing or writing fails after this, the old key files still have their usual names and the
  // new keys lie beside them as ".new" files.
  for (const auto& p : pending) write_key(p.pending, p.fresh);
  repo.publish();
  write_repository(repo, paths);

  fs::path retired_dir = paths.key_dir / "retired";
  // It lies inside the key folder, which was made above and so meets the rule that the parent must
  // exist.
  make_owner_only_dir(retired_dir);
  std::vector<RotatedKey> out;
  for (const auto& p : pending) {
    std::error_code ec;
    // The old file may be absent, since a lost key can be rotated; then there is nothing to
    // retire.
    if (fs::exists(p.file, ec)) {
      // The first 16 characters of the old key id tell retired files of one role apart.
      std::string tag = p.old_ids.empty() ? "old" : p.old_ids.front().substr(0, 16);
      fs::path retired = retired_dir / (p.role + "-" + tag + ".key");
      // A rename can replace an existing file, so a free name is looked for: after
      // "targets-<tag>.key" comes "targets-<tag>-2.key", then "-3".
      for (int n = 2; fs::exists(retired, ec); ++n)
        retired = retired_dir / (p.role + "-" + tag + "-" + std::to_string(n) + ".key");
      fs::rename(p.file, retired, ec);
      if (ec)
        throw PublishError("cannot retire the old key file " + p.file.string() + ": " +
                           ec.message());
    }
    // Comes after the old file has been moved away, or this rename would overwrite it.
    fs::rename(p.pending, p.file, ec);
    if (ec)
      throw PublishError("cannot move the new key file " + p.pending.string() + " to " +
                         p.file.string() + ": " + ec.message());
    // The caller gets the role and the key id, which the published root lists anyway, and no
    // secret part.
    out.push_back({p.role, p.fresh.keyid});
  }
  return out;
}

fs::path export_key(const RepositoryPaths& paths, const std::string& role, const fs::path& to_dir) {
  // Tested ahead of the role list, which contains "root" and would let it pass.
  if (role == "root")
    throw PublishError("the root key is never exported: it stays in the offline key folder");
  if (std::find(kTopLevelRoles.begin(), kTopLevelRoles.end(), role) == kTopLevelRoles.end())
    throw PublishError("unknown role \"" + role + "\"; roles are " + role_list(kTopLevelRoles));
  // The same rule as for the key folder, applied to the destination: an exported key must not land
  // in the published folder or in one that contains it.
  check_apart({paths.repo_dir, to_dir});
  // Compared in normalised form, so another spelling of the key folder, or a link to it, is
  // recognised.
  if (normal(to_dir) == normal(paths.key_dir))
    throw PublishError("the folder to export to, " + to_dir.string() +
                       ", is the key folder itself");
  tuf::Repository repo = open_repository(paths);
  // Loading also checks the key against the current root, so a retired key is refused and not
  // passed on.
  load_signers(repo, paths, {role});  // the current key, nothing else
  // An existing destination is narrowed to its owner too, so it should be a folder meant for keys.
  make_owner_only_dir(to_dir);
  fs::path file = to_dir / (role + ".key");
  // Replaces a key file of that role already there, which is how a stale copy is brought up to
  // date after a rotation.
  write_key(file, repo.signers(role).front());
  return file;
}

}  // namespace vandrel::publisher
