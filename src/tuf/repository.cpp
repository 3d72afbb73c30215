// Repository-side signing and layout.
#include "tuf/repository.h"

#include <algorithm>
#include <set>

#include "tuf/canonical_json.h"
#include "tuf/encoding.h"
#include "tuf/error.h"
#include "tuf/storage.h"

namespace vandrel::tuf {
namespace {

using json = nlohmann::json;
constexpr const char* kSpecVersion = "1.0.31";

// The file a role is written to and read from: the name a web server finds
// when it decodes the client's request, so a "/" in a role name stays
// encoded (the server must not decode "%2F").
std::string role_file_name(const std::string& role) {
  std::string file = role + ".json";
  // The search resumes at the "%" just written, and "%2F" holds no "/", so the loop ends. "a/b"
  // becomes "a%2Fb.json"; no other character is encoded.
  for (size_t pos = 0; (pos = file.find('/', pos)) != std::string::npos;)
    file.replace(pos, 1, "%2F");
  return file;
}

bool is_top_level(const std::string& role) {
  return role == "root" || role == "timestamp" || role == "snapshot" || role == "targets";
}

// `bytes` must be the exact file that write() puts out, signatures included, because the length
// and hash cover the whole file and not just its signed part.
json meta_entry(std::uint64_t version, const std::string& bytes, bool with_hashes) {
  json e = {{"version", version}};
  if (with_hashes) {
    e["length"] = bytes.size();
    e["hashes"] = {{"sha256", hex_digest("sha256", bytes)}};
  }
  return e;
}

// Target paths become files under the targets directory; keep them inside.
void check_relative(const std::string& path) {
  std::filesystem::path p(path);
  bool bad = path.empty() || p.is_absolute() || path.front() == '/';
  // Components are judged as written, without resolving them, so "a/../b" is refused although it
  // would stay inside.
  for (const auto& part : p) bad = bad || part == ".." || part == ".";
  if (bad)
    throw Error(ErrorKind::usage,
                "target path \"" + path + "\" cannot be written below a directory");
}

}  // namespace

SigningKey generate_key(std::string_view scheme, unsigned rsa_bits) {
  SigningKey k;
  k.key = generate_private_key(scheme, rsa_bits);
  k.keyid = key_id(k.key.public_key);
  return k;
}

// These public fields are exactly what key_id hashes. Another field here would change the id of
// every key.
json key_json(const PublicKey& key) {
  return {
      {"keytype", key.keytype}, {"scheme", key.scheme}, {"keyval", {{"public", key.public_value}}}};
}

std::string key_id(const PublicKey& key) {
  // The scheme is part of the hashed object, so one public value under two schemes has two ids.
  return hex_digest("sha256", canonical_json(key_json(key)));
}

json signing_key_to_json(const SigningKey& key) {
  json j = key_json(key.key.public_key);
  // The private part is added after key_json, so neither the key id nor the key lists in metadata
  // contain it.
  j["keyval"]["private"] = key.key.private_pem;
  j["keyid"] = key.keyid;
  return j;
}

SigningKey signing_key_from_json(const json& j) {
  try {
    SigningKey k;
    k.key.public_key.keytype = j.at("keytype").get<std::string>();
    k.key.public_key.scheme = j.at("scheme").get<std::string>();
    k.key.public_key.public_value = j.at("keyval").at("public").get<std::string>();
    k.key.private_pem = j.at("keyval").at("private").get<std::string>();
    // The id is computed from the public fields and a stored "keyid" is not read, so the two
    // cannot disagree.
    k.keyid = key_id(k.key.public_key);
    return k;
  } catch (const nlohmann::json::exception&) {
    // The library's message could quote the private key; say only what is wrong.
    throw Error(ErrorKind::bad_metadata,
                "signing key file lacks keytype, scheme, keyval.public or keyval.private");
  }
}

json sign_metadata(const json& signed_part, const std::vector<SigningKey>& keys) {
  // Every key signs the same canonical bytes. The layout of the file is free to differ, since a
  // reader makes the canonical form again from the signed part.
  std::string canonical = canonical_json(signed_part);
  json sigs = json::array();
  for (const auto& k : keys)
    sigs.push_back({{"keyid", k.keyid}, {"sig", to_hex(sign_message(k.key, canonical))}});
  return {{"signatures", sigs}, {"signed", signed_part}};
}

// The indent does not affect signatures, but it does affect the lengths and hashes that meta_entry
// records for the file.
std::string serialize_metadata(const json& envelope) { return envelope.dump(1); }

// The expiry is read from options_, because the parameter has been moved from by then; this needs
// options_ declared before expires_ in the class. The default is cut to whole seconds, the
// precision of the written form.
Repository::Repository(RepositoryOptions options)
    : options_(std::move(options)),
      expires_(options_.expires.value_or(
          std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
          std::chrono::days(365))) {
  json root = make_common("root");
  root["consistent_snapshot"] = options_.consistent_snapshot;
  root["keys"] = json::object();
  root["roles"] = json::object();
  // The entries must exist before the add_key calls below, which append to these "keyids" lists
  // through keys_holder_of.
  for (const char* r : {"root", "timestamp", "snapshot", "targets"})
    root["roles"][r] = {{"keyids", json::array()}, {"threshold", 1}};
  roles_["root"] = root;
  json ts = make_common("timestamp");
  ts["meta"] = {{"snapshot.json", {{"version", 1}}}};
  roles_["timestamp"] = ts;
  json snap = make_common("snapshot");
  snap["meta"] = {{"targets.json", {{"version", 1}}}};
  roles_["snapshot"] = snap;
  json targets = make_common("targets");
  targets["targets"] = json::object();
  roles_["targets"] = targets;
  for (const char* r : {"root", "timestamp", "snapshot", "targets"}) add_key(r, options_.scheme);
  // Runs once the keys exist, since the recorded lengths and hashes cover signed files. Root is
  // signed after that, when it lists the keys of all four roles.
  update_meta();
  root_files_.push_back(sign("root"));
  published_root_signers_ = signers_["root"];
  // Adding keys marked the roles as changed. Clearing that keeps the first publish() from giving a
  // new version to roles nobody touched.
  changed_.clear();
}

json Repository::make_common(const std::string& type) const {
  return {{"_type", type},
          {"spec_version", kSpecVersion},
          {"version", 1},
          {"expires", format_utc_time(expires_)}};
}

json& Repository::role(const std::string& name) {
  auto it = roles_.find(name);
  if (it == roles_.end())
    throw Error(ErrorKind::not_found, "repository has no role \"" + name + "\"");
  return it->second;
}

void Repository::mark_changed(const std::string& name) {
  // Called for its check alone: an unknown name throws before it can enter changed_.
  role(name);
  changed_.insert(name);
}

// The object that lists the keys for `role` (root's or a delegator's
// delegations), and the entry with its keyids and threshold.
json& Repository::keys_holder_of(const std::string& name, json*& role_entry) {
  if (is_top_level(name)) {
    json& root = role("root");
    role_entry = &root["roles"][name];
    changed_.insert("root");
    return root["keys"];
  }
  auto d = delegator_of_.find(name);
  if (d == delegator_of_.end())
    throw Error(ErrorKind::not_found, "role \"" + name + "\" is not delegated");
  json& delegations = role(d->second)["delegations"];
  changed_.insert(d->second);
  for (auto& r : delegations["roles"])
    if (r["name"] == name) role_entry = &r;
  return delegations["keys"];
}

SigningKey Repository::add_key(const std::string& name, std::string_view scheme) {
  SigningKey k = generate_key(scheme, options_.rsa_bits);
  add_key(name, k, true);
  return k;
}

// With `sign` false the key is listed as allowed but makes no signatures here, and the role's own
// file is not marked. Adding the same key again leaves both lists without duplicates.
void Repository::add_key(const std::string& name, const SigningKey& key, bool sign) {
  json* entry = nullptr;
  json& keys = keys_holder_of(name, entry);
  keys[key.keyid] = key_json(key.key.public_key);
  auto& ids = (*entry)["keyids"];
  if (std::find(ids.begin(), ids.end(), key.keyid) == ids.end()) ids.push_back(key.keyid);
  if (sign) {
    auto& s = signers_[name];
    if (std::none_of(s.begin(), s.end(), [&](const SigningKey& k) { return k.keyid == key.keyid; }))
      s.push_back(key);
    changed_.insert(name);
  }
}

void Repository::remove_key(const std::string& name, const std::string& keyid) {
  json* entry = nullptr;
  // Needed for the entry and for marking the holder as changed; the returned key list is not used.
  keys_holder_of(name, entry);
  auto& ids = (*entry)["keyids"];
  for (auto it = ids.begin(); it != ids.end();) it = *it == keyid ? ids.erase(it) : it + 1;
  // The key object may serve other roles; it stays listed, unused by this one.
  auto& s = signers_[name];
  // Only future signers are affected. published_root_signers_ keeps a removed root key, so the
  // next root still carries its signature.
  s.erase(std::remove_if(s.begin(), s.end(), [&](const SigningKey& k) { return k.keyid == keyid; }),
          s.end());
  changed_.insert(name);
}

// The value is stored as given, without comparing it with the number of keys listed or signers
// held.
void Repository::set_threshold(const std::string& name, std::uint64_t threshold) {
  json* entry = nullptr;
  keys_holder_of(name, entry);
  (*entry)["threshold"] = threshold;
}

// The caller may edit the list directly, and nothing is marked as changed by that. A new version
// needs mark_changed as well.
std::vector<SigningKey>& Repository::signers(const std::string& name) {
  role(name);
  return signers_[name];
}

void Repository::add_target(const std::string& path, std::string content, const std::string& name,
                            const nlohmann::ordered_json& custom) {
  // Length and hashes are taken here, before `content` is moved into target_content_ below. An
  // existing target of the same path is replaced in both places.
  json entry = {
      {"length", content.size()},
      {"hashes",
       {{"sha256", hex_digest("sha256", content)}, {"sha512", hex_digest("sha512", content)}}}};
  // A null `custom` means absent and leaves the field out. Otherwise it is converted to the plain
  // json type, which does not keep the insertion order of its keys.
  if (!custom.is_null()) entry["custom"] = json(custom);
  role(name)["targets"][path] = std::move(entry);
  target_content_[name][path] = std::move(content);
  changed_.insert(name);
}

// Metadata and content go together, so write() does not put out a file the role no longer lists.
// The role is marked as changed even if the path was not there.
void Repository::remove_target(const std::string& path, const std::string& name) {
  role(name)["targets"].erase(path);
  target_content_[name].erase(path);
  changed_.insert(name);
}

void Repository::add_delegation(const std::string& delegator, const std::string& name,
                                const DelegationOptions& delegation) {
  json& parent = role(delegator);
  if (!parent.contains("delegations"))
    parent["delegations"] = {{"keys", json::object()}, {"roles", json::array()}};
  json entry = {{"name", name},
                {"keyids", json::array()},
                {"threshold", delegation.threshold},
                {"terminating", delegation.terminating}};
  if (delegation.paths) entry["paths"] = *delegation.paths;
  if (delegation.path_hash_prefixes) entry["path_hash_prefixes"] = *delegation.path_hash_prefixes;
  // An existing role keeps its metadata and its recorded delegator; it only gains an entry in this
  // delegator's list.
  bool exists = roles_.count(name) > 0;
  if (!exists) {
    json t = make_common("targets");
    t["targets"] = json::object();
    roles_[name] = t;
    delegator_of_[name] = delegator;
    delegated_order_.push_back(name);
  }
  auto& keys = parent["delegations"]["keys"];
  // Signers the role already has are listed in the new entry too, so that the one file it has can
  // be verified through this delegator as well.
  for (const auto& k : signers_[name]) {
    keys[k.keyid] = key_json(k.key.public_key);
    entry["keyids"].push_back(k.keyid);
  }
  // Appended last, so it is searched after the delegations already listed; the list order is the
  // search order.
  parent["delegations"]["roles"].push_back(entry);
  changed_.insert(delegator);
  changed_.insert(name);
  if (!exists) {
    // The new key goes into this delegator's entry just added.
    SigningKey k = generate_key(options_.scheme, options_.rsa_bits);
    keys[k.keyid] = key_json(k.key.public_key);
    parent["delegations"]["roles"].back()["keyids"].push_back(k.keyid);
    signers_[name].push_back(k);
  }
}

void Repository::set_expires(const std::string& name, TimePoint expires) {
  role(name)["expires"] = format_utc_time(expires);
  changed_.insert(name);
}

// Does not mark the role as changed. The new number alters the canonical form, so the next sign()
// makes new signatures.
void Repository::bump_version(const std::string& name) {
  json& r = role(name);
  r["version"] = r["version"].get<std::uint64_t>() + 1;
}

std::uint64_t Repository::version(const std::string& name) {
  return role(name)["version"].get<std::uint64_t>();
}

std::vector<std::string> Repository::targets_roles() const {
  std::vector<std::string> out{"targets"};
  out.insert(out.end(), delegated_order_.begin(), delegated_order_.end());
  return out;
}

// Goes from the bottom up: targets roles are signed and recorded in snapshot, then snapshot is
// signed and recorded in timestamp. The other order would record a snapshot file that the first
// step then replaces.
void Repository::update_meta() {
  json& meta = roles_["snapshot"]["meta"];
  json fresh = json::object();
  for (const auto& name : targets_roles())
    fresh[name + ".json"] = meta_entry(roles_[name]["version"].get<std::uint64_t>(), sign(name),
                                       options_.meta_lengths_and_hashes);
  // Snapshot is marked only for a real difference, so a publish that changes no targets role need
  // not give it a new version.
  if (fresh != meta) {
    meta = fresh;
    changed_.insert("snapshot");
  }
  roles_["timestamp"]["meta"]["snapshot.json"] =
      meta_entry(roles_["snapshot"]["version"].get<std::uint64_t>(), sign("snapshot"),
                 options_.meta_lengths_and_hashes);
}

// Versions rise before the metadata that refers to them is made: targets roles, root, snapshot,
// timestamp. Timestamp gets a new version on each call, even when nothing else changed.
void Repository::publish() {
  for (const auto& name : targets_roles())
    if (changed_.count(name)) bump_version(name);
  if (changed_.count("root")) {
    bump_version("root");
    // A new root must carry a threshold of the old root's keys and its own.
    std::vector<SigningKey> keys = published_root_signers_;
    for (const auto& k : signers_["root"])
      if (std::none_of(keys.begin(), keys.end(),
                       [&](const SigningKey& o) { return o.keyid == k.keyid; }))
        keys.push_back(k);
    set_root_file(version("root"), sign_with("root", keys));
    published_root_signers_ = signers_["root"];
  }
  // Remembers a change made before this call, such as a new expiry or key, which update_meta
  // cannot see by comparing entries.
  bool snapshot_was_changed = changed_.count("snapshot") > 0;
  changed_.erase("snapshot");
  update_meta();
  if (changed_.count("snapshot") || snapshot_was_changed) bump_version("snapshot");
  bump_version("timestamp");
  // The second pass records the snapshot version just set. If targets goes to 5 and snapshot from
  // 3 to 4, the first pass stored targets 5 but left timestamp naming snapshot 3; this one makes
  // it 4.
  update_meta();
  changed_.clear();
}

std::string Repository::sign(const std::string& name) const {
  // A role without signers gets an empty signature list instead of an error. Files read by open()
  // can still come back unchanged through the cache.
  auto s = signers_.find(name);
  return sign_with(name, s == signers_.end() ? std::vector<SigningKey>{} : s->second, true);
}

// Used for root in publish(), where the given keys must sign, so bytes loaded from disk are not
// accepted in place of new signatures.
std::string Repository::sign_with(const std::string& name,
                                  const std::vector<SigningKey>& keys) const {
  return sign_with(name, keys, false);
}

std::string Repository::sign_with(const std::string& name, const std::vector<SigningKey>& keys,
                                  bool reuse_stored) const {
  auto it = roles_.find(name);
  if (it == roles_.end())
    throw Error(ErrorKind::not_found, "repository has no role \"" + name + "\"");
  std::string canonical = canonical_json(it->second);
  // Some schemes, such as ECDSA with random nonces, give different bytes at each signing.
  // Returning the cached file keeps what write() puts out equal to what update_meta hashed.
  Signed& cached = signed_cache_[name];
  // A file loaded by open() is returned as read while its content is the same, whoever signed it.
  // This lets a repository be written again without the keys of its untouched roles; a signer
  // added later takes effect once the content changes.
  if (reuse_stored && cached.any_signers && cached.input == canonical) return cached.bytes;
  std::string input = canonical;
  // The key ids, in order, are part of the cache key, so a different set of signers leads to new
  // signatures over the same content.
  for (const auto& k : keys) input += "\n" + k.keyid;
  // The any_signers test matters when `keys` is empty: `input` then equals the canonical form, and
  // a loaded file would pass for one signed by nobody.
  if (cached.input != input || cached.bytes.empty() || cached.any_signers) {
    cached.bytes = serialize_metadata(sign_metadata(it->second, keys));
    cached.input = std::move(input);
    cached.any_signers = false;
  }
  return cached.bytes;
}

// Supplies a private key only: the metadata is not edited and nothing is marked, unlike add_key.
// For root the key also joins the published signers, which are empty after open(), so that the
// next root is signed by a key of the previous one.
void Repository::add_signer(const std::string& name, const SigningKey& key) {
  auto& s = signers(name);
  if (std::none_of(s.begin(), s.end(), [&](const SigningKey& k) { return k.keyid == key.keyid; }))
    s.push_back(key);
  if (name == "root" && std::none_of(published_root_signers_.begin(), published_root_signers_.end(),
                                     [&](const SigningKey& k) { return k.keyid == key.keyid; }))
    published_root_signers_.push_back(key);
}

Repository Repository::open(const std::filesystem::path& dir, RepositoryOptions options) {
  auto read = [&](const std::string& file) {
    // The cap is 2^31 bytes, or 2 GiB, for each file.
    auto bytes = read_file_capped(dir / file, std::uint64_t{1} << 31);
    if (!bytes) throw Error(ErrorKind::not_found, "repository has no " + (dir / file).string());
    return *bytes;
  };
  // This constructor makes no roles or keys, so everything in `repo` comes from the directory.
  Repository repo(options, nullptr);
  auto load = [&](const std::string& name, const std::string& file) {
    std::string bytes = read(file);
    Envelope env;
    try {
      env = parse_envelope(bytes, name);
    } catch (const Error& e) {
      throw e.with_context((dir / file).string());
    }
    repo.roles_[name] = env.signed_part;
    // Storing the bytes with any_signers set lets sign() return this file until the role's content
    // changes.
    repo.signed_cache_[name] = Signed{env.canonical, bytes, true};
    return env;
  };
  Root root;
  {
    Envelope env = load("root", "root.json");
    try {
      root = parse_root(env);  // the fields read below, checked as the client checks them
    } catch (const Error& e) {
      throw e.with_context((dir / "root.json").string());
    }
  }
  // All versions from 1 up must be present, because root_files_ holds version v at index v - 1.
  // With root at version 3, a missing 2.root.json makes open() fail.
  for (std::uint64_t v = 1; v <= root.version; ++v)
    repo.root_files_.push_back(read(std::to_string(v) + ".root.json"));
  // The loaded root decides this setting, whatever the caller's options say.
  repo.options_.consistent_snapshot = root.consistent_snapshot;
  load("timestamp", "timestamp.json");
  load("snapshot", "snapshot.json");
  load("targets", "targets.json");
  // Delegated roles in the order a search meets them, each once.
  std::vector<std::string> to_visit{"targets"};
  std::set<std::string> seen{"targets"};
  while (!to_visit.empty()) {
    // Taken from the front and added at the back, so a role's delegations are loaded level by
    // level. If targets lists a and b, and a lists c, the order is a, b, c.
    std::string parent = to_visit.front();
    to_visit.erase(to_visit.begin());
    const json& d = repo.roles_[parent];
    if (!d.contains("delegations")) continue;
    // The names are copied out first, so `d` is no longer read once load() starts adding to
    // roles_.
    std::vector<std::string> names;
    try {
      for (const auto& r : d.at("delegations").at("roles"))
        names.push_back(r.at("name").get<std::string>());
    } catch (const json::exception&) {
      throw Error(ErrorKind::bad_metadata,
                  parent + " delegations: every role needs a \"name\" text")
          .with_context((dir / role_file_name(parent)).string());
    }
    for (const auto& name : names) {
      // The first delegator met becomes the recorded one. Skipping names already seen also ends
      // the walk when roles delegate to each other in a circle.
      if (!seen.insert(name).second) continue;
      load(name, role_file_name(name));
      repo.delegator_of_[name] = parent;
      repo.delegated_order_.push_back(name);
      to_visit.push_back(name);
    }
  }
  return repo;
}

// Leaves the signers empty; after open() they come from add_signer or add_key.
Repository::Repository(RepositoryOptions options, std::nullptr_t)
    : options_(std::move(options)),
      expires_(options_.expires.value_or(
          std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
          std::chrono::days(365))) {}

const std::string& Repository::root_file(std::uint64_t version) const {
  // Version 0 must be refused before the subtraction below, which would wrap around.
  if (version < 1 || version > root_files_.size())
    throw Error(ErrorKind::not_found,
                "root version " + std::to_string(version) + " was not published");
  return root_files_[version - 1];
}

void Repository::set_root_file(std::uint64_t version, std::string bytes) {
  // Accepts a replacement or the next version, but no gap, which keeps version v at index v - 1.
  // With three files stored, 1 to 4 are valid.
  if (version < 1 || version > root_files_.size() + 1)
    throw Error(ErrorKind::usage,
                "root version " + std::to_string(version) + " does not follow the published ones");
  if (version == root_files_.size() + 1)
    root_files_.push_back(std::move(bytes));
  else
    root_files_[version - 1] = std::move(bytes);
}

void Repository::write(const std::filesystem::path& metadata_dir,
                       const std::filesystem::path& targets_dir) const {
  std::error_code ec;
  std::filesystem::create_directories(metadata_dir, ec);
  std::filesystem::create_directories(targets_dir, ec);
  for (size_t v = 1; v <= root_files_.size(); ++v)
    write_file_atomic(metadata_dir / (std::to_string(v) + ".root.json"), root_files_[v - 1]);
  // Taken from the stored files and not from sign("root"), so edits to root appear only after
  // publish(). The other roles are signed from their present state.
  write_file_atomic(metadata_dir / "root.json", root_files_.back());
  write_file_atomic(metadata_dir / "timestamp.json", sign("timestamp"));
  std::vector<std::string> versioned = targets_roles();
  versioned.insert(versioned.begin(), "snapshot");
  for (const auto& name : versioned) {
    std::string bytes = sign(name);
    const std::string file = role_file_name(name);
    write_file_atomic(metadata_dir / file, bytes);
    // The versioned copy has the same bytes as the plain one. The number goes before the encoded
    // name, as in "3.a%2Fb.json".
    if (options_.consistent_snapshot)
      write_file_atomic(
          metadata_dir /
              (std::to_string(roles_.at(name)["version"].get<std::uint64_t>()) + "." + file),
          bytes);
  }
  // Covers only content given to add_target. After open() this is empty, so targets listed in the
  // loaded metadata are not written again.
  for (const auto& [name, files] : target_content_) {
    for (const auto& [path, content] : files) {
      check_relative(path);
      std::filesystem::path rel(path);
      std::filesystem::path dir = targets_dir / rel.parent_path();
      std::filesystem::create_directories(dir, ec);
      // The hash goes before the file name, not the directory: "dir/app" becomes "dir/<hash>.app".
      // There is one copy for each hash that add_target lists, so a client can ask by either.
      if (options_.consistent_snapshot) {
        write_file_atomic(dir / (hex_digest("sha256", content) + "." + rel.filename().string()),
                          content);
        write_file_atomic(dir / (hex_digest("sha512", content) + "." + rel.filename().string()),
                          content);
      } else {
        write_file_atomic(dir / rel.filename(), content);
      }
    }
  }
}

}  // namespace vandrel::tuf
