// The repository side of TUF: keys, building and signing the top-level and
// delegated roles, versions and expiry, and writing a repository to a
// directory in the layout the client fetches. The tests make their
// repositories with it; a release publisher can drive it the same way.
//
// A Repository holds the signed part of every role as editable JSON
// (nlohmann::json: members sorted, inserts in logarithmic time) and the
// keys that sign each role. Mutators mark a role changed; publish() then
// bumps the changed roles, refreshes snapshot and timestamp, and signs a new
// root version (by the old and the new root keys) when root changed.
// Not thread-safe; the object owns its keys (secrets: never logged).
#pragma once

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tuf/crypto.h"
#include "tuf/metadata.h"

namespace vandrel::tuf {

// A private key with its TUF keyid.
struct SigningKey {
  PrivateKey key;
  std::string keyid;
};

// A new key; scheme as in PublicKey::scheme. @throws Error(usage)
SigningKey generate_key(std::string_view scheme = "ed25519", unsigned rsa_bits = 3072);
// The TUF keyid: sha256 of the canonical JSON of the key object.
std::string key_id(const PublicKey& key);
// {"keytype", "scheme", "keyval": {"public"}} as metadata lists keys.
nlohmann::json key_json(const PublicKey& key);
// A key with its private part, for the publisher's key files (a secret).
nlohmann::json signing_key_to_json(const SigningKey& key);
SigningKey signing_key_from_json(const nlohmann::json& json);  // @throws Error(bad_metadata)

// {"signatures": [...], "signed": signed_part}, one signature per key.
nlohmann::json sign_metadata(const nlohmann::json& signed_part,
                             const std::vector<SigningKey>& keys);
// The bytes of a metadata file.
std::string serialize_metadata(const nlohmann::json& envelope);

struct DelegationOptions {
  std::optional<std::vector<std::string>> paths;  // give exactly one of the two
  std::optional<std::vector<std::string>> path_hash_prefixes;
  bool terminating = false;
  std::uint64_t threshold = 1;
};

struct RepositoryOptions {
  bool consistent_snapshot = true;
  std::optional<TimePoint> expires;     // default: a year from now, for every new role
  std::string scheme = "ed25519";       // of the keys the constructor makes
  bool meta_lengths_and_hashes = true;  // snapshot and timestamp list length and sha256
  unsigned rsa_bits = 3072;             // for rsa keys the repository makes
};

class Repository {
 public:
  // Version 1 of the four top-level roles, one new key each, root published.
  explicit Repository(RepositoryOptions options = {});

  // The repository as write() left it in `metadata_dir`: every published
  // root (1.root.json ... N.root.json), timestamp, snapshot and the targets
  // roles snapshot lists. It holds no private keys: give them with
  // add_signer(). Roles left unchanged keep their exact bytes. `options`
  // gives expiry, schemes and meta hashes for what comes next;
  // consistent_snapshot is taken from the root. @throws Error
  static Repository open(const std::filesystem::path& metadata_dir, RepositoryOptions options = {});

  // Signs `role` with `key` from now on, without changing any metadata (the
  // key must already be authorised to count). For root, the key also signs
  // the next root version as one of the previous root's keys.
  void add_signer(const std::string& role, const SigningKey& key);

  // The editable signed part of a role (top-level or delegated). Direct edits
  // need mark_changed() to be bumped by publish(). @throws Error(not_found)
  nlohmann::json& role(const std::string& name);
  void mark_changed(const std::string& name);

  // Keys. add_key authorises `key` for `role` in its delegator (root for the
  // top-level roles) and, with `sign`, makes it one of the role's signers.
  SigningKey add_key(const std::string& role, std::string_view scheme = "ed25519");
  void add_key(const std::string& role, const SigningKey& key, bool sign = true);
  // Takes the key out of the role's authorised keys and its signers.
  void remove_key(const std::string& role, const std::string& keyid);
  void set_threshold(const std::string& role, std::uint64_t threshold);
  // The keys that sign `role`, editable (a test may add an unauthorised one).
  std::vector<SigningKey>& signers(const std::string& role);

  // Targets: the file content is kept for write(). custom null: none.
  void add_target(const std::string& path, std::string content, const std::string& role = "targets",
                  const nlohmann::ordered_json& custom = nullptr);
  void remove_target(const std::string& path, const std::string& role = "targets");

  // A new delegated targets role `name`, version 1 with one new key,
  // delegated from `delegator`. Delegating an existing role (a diamond or a
  // cycle) only adds the delegation and authorises its current signers.
  void add_delegation(const std::string& delegator, const std::string& name,
                      const DelegationOptions& delegation);

  void set_expires(const std::string& role, TimePoint expires);
  void bump_version(const std::string& role);
  std::uint64_t version(const std::string& role);

  // Bumps every changed role; a changed root becomes a new published root
  // version signed by the previous root's signers and its own. Then
  // snapshot lists every targets role and timestamp lists snapshot (both
  // bumped when anything they list changed).
  void publish();

  // Relists the targets roles in snapshot and snapshot in timestamp as they
  // stand, without bumping any version (for hand-made repositories).
  void relist() { update_meta(); }

  // The metadata file of `role` as it stands, signed by its signers (or by
  // `keys`). Root files come from the published history: see root_file().
  std::string sign(const std::string& role) const;
  std::string sign_with(const std::string& role, const std::vector<SigningKey>& keys) const;
  // Published root versions, 1-based; set_root_file replaces or appends one
  // (for hand-made rotations).
  const std::string& root_file(std::uint64_t version) const;
  void set_root_file(std::uint64_t version, std::string bytes);
  std::uint64_t published_root_version() const { return root_files_.size(); }

  // Writes metadata (N.root.json for every published root, root.json,
  // timestamp.json, snapshot.json and targets roles, plus V.<role>.json with
  // consistent snapshots) and target files (dir/<sha256>.<name> and
  // dir/<sha512>.<name> with consistent snapshots, else the path), each under
  // the name a web server looks for after decoding the client's address. A
  // "/" in a role name is written as "%2F": such roles need a server that
  // leaves "%2F" encoded. @throws Error(io, usage)
  void write(const std::filesystem::path& metadata_dir,
             const std::filesystem::path& targets_dir) const;

  // Names of all targets roles (top-level first).
  std::vector<std::string> targets_roles() const;

 private:
  Repository(RepositoryOptions options, std::nullptr_t);  // empty, for open()
  // reuse_stored: bytes read by open() stand for any signers while the
  // content is unchanged.
  std::string sign_with(const std::string& role, const std::vector<SigningKey>& keys,
                        bool reuse_stored) const;
  nlohmann::json make_common(const std::string& type) const;
  nlohmann::json& keys_holder_of(const std::string& role, nlohmann::json*& role_entry);
  void update_meta();  // snapshot lists the targets roles, timestamp the snapshot

  RepositoryOptions options_;
  TimePoint expires_;
  std::map<std::string, nlohmann::json> roles_;
  std::map<std::string, std::vector<SigningKey>> signers_;
  std::map<std::string, std::string> delegator_of_;  // delegated role -> first delegator
  std::vector<std::string> delegated_order_;
  std::map<std::string, std::map<std::string, std::string>>
      target_content_;  // role -> path -> bytes
  std::set<std::string> changed_;
  std::vector<std::string> root_files_;
  std::vector<SigningKey> published_root_signers_;
  // Signatures of ecdsa and rsa-pss are randomised: the bytes that snapshot
  // and timestamp describe must be the bytes written, so a role is signed
  // again only when its content or its signers change.
  struct Signed {
    std::string input;  // canonical signed part and signer keyids
    std::string bytes;
    bool any_signers = false;  // read from disk: valid for the same content
  };
  mutable std::map<std::string, Signed> signed_cache_;
};

}  // namespace vandrel::tuf
