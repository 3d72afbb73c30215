// TUF metadata: the parsed forms of the four top-level roles and of
// delegated targets roles, parsing from the bytes a server sent, and the
// threshold check of a role's signatures. Pure: no I/O and no clock; the
// workflow in updater.cpp decides what is trusted.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tuf/crypto.h"

namespace vandrel::tuf {

using TimePoint = std::chrono::system_clock::time_point;

// One entry of a targets role.
struct TargetFile {
  std::string path;
  std::uint64_t length = 0;
  std::map<std::string, std::string> hashes;  // algorithm -> lower-case hex
  nlohmann::ordered_json custom;              // null when absent
};

// The keys allowed to sign a role and how many of them must.
struct RoleKeys {
  std::vector<std::string> keyids;
  std::uint64_t threshold = 1;
};

struct Signature {
  std::string keyid;
  std::string sig;  // raw bytes (decoded from hex); empty if the hex was invalid
};

// A metadata file split into its signed part and its signatures. `canonical`
// is the canonical JSON of the signed part as sent, unknown fields included.
// (nlohmann::json, not ordered_json: the latter inserts in linear time,
// which a role with 100,000 targets cannot afford.)
struct Envelope {
  nlohmann::json signed_part;
  std::string canonical;
  std::vector<Signature> signatures;
};

// A file listed in timestamp (snapshot.json) or snapshot (targets roles).
struct MetaFile {
  std::uint64_t version = 0;
  std::optional<std::uint64_t> length;
  std::map<std::string, std::string> hashes;
};

struct Common {
  std::string type;
  std::string spec_version;
  std::uint64_t version = 0;
  TimePoint expires;
};

struct Root : Common {
  bool consistent_snapshot = false;
  std::map<std::string, PublicKey> keys;
  std::map<std::string, RoleKeys> roles;  // exactly root, timestamp, snapshot, targets
};

struct Timestamp : Common {
  MetaFile snapshot_meta;
};

struct Snapshot : Common {
  std::map<std::string, MetaFile> meta;  // "<role>.json" -> file
};

struct DelegatedRole {
  std::string name;
  RoleKeys keys;
  bool terminating = false;
  // Exactly one of the two is given in the metadata.
  std::optional<std::vector<std::string>> paths;
  std::optional<std::vector<std::string>> path_hash_prefixes;
  // Whether this role is trusted for `target_path`.
  bool delegates(std::string_view target_path) const;
};

struct Delegations {
  std::map<std::string, PublicKey> keys;
  std::vector<DelegatedRole> roles;  // in the order listed: the search order
};

// The targets of a role in path order, kept in one block of bytes instead
// of a tree of strings: a large role lists hundreds of thousands, and each
// would otherwise cost more than its text in the metadata. Entries come out
// as TargetFile values.
class TargetTable {
 public:
  std::size_t size() const { return offsets_.size(); }
  bool empty() const { return offsets_.empty(); }
  // Adds `file` after the others; false, adding nothing, unless its path
  // sorts after theirs (in the bytes' order).
  bool append(const TargetFile& file);
  std::optional<TargetFile> find(std::string_view path) const;
  std::vector<TargetFile> all() const;  // in path order
  // Room for about `bytes` of entries, so that a table of known size does
  // not grow by copies; shrink() gives back what is left.
  void reserve(std::size_t bytes) { arena_.reserve(bytes); }
  void shrink() { arena_.shrink_to_fit(); }

 private:
  std::string_view path(std::size_t index) const;
  TargetFile entry(std::size_t index) const;

  std::string arena_;                                     // the entries one after another
  std::vector<std::size_t> offsets_;                      // where each begins
  std::map<std::size_t, nlohmann::ordered_json> custom_;  // by index; few targets have one
};

struct Targets : Common {
  TargetTable targets;
  std::optional<Delegations> delegations;
};

// Each throws Error(bad_metadata) naming `role` when the bytes are not
// metadata of the expected form (parse error, wrong "_type", a keyid that
// signs twice, missing or mistyped fields, spec_version not 1.x).
Envelope parse_envelope(std::string_view bytes, std::string_view role);
Root parse_root(const Envelope& envelope);
Timestamp parse_timestamp(const Envelope& envelope);
Snapshot parse_snapshot(const Envelope& envelope);
Targets parse_targets(const Envelope& envelope, std::string_view role);
// parse_targets that takes the envelope's targets apart while it reads
// them, so that a large role is not held twice; the signed part is left
// without its targets (the canonical bytes and signatures stay).
Targets take_targets(Envelope& envelope, std::string_view role);
// parse_envelope and take_targets in one, without the parsed document of
// the targets: each is read into the table, and its canonical form
// written, as the parse reaches it. `envelope` gets what take_targets
// leaves. What this accepts and refuses, and how, is exactly what the two
// do (a role they would read differently, with its targets out of order
// or listed twice, is read by them).
Targets read_targets_role(std::string_view bytes, std::string_view role, Envelope& envelope);

// "YYYY-MM-DDTHH:MM:SSZ"; none for anything else.
std::optional<TimePoint> parse_utc_time(std::string_view text);
std::string format_utc_time(TimePoint time);

// Throws Error(bad_signature) naming `role` unless at least `role_keys.
// threshold` distinct keys among its keyids made valid signatures over the
// envelope's canonical bytes. Invalid or unknown signatures are ignored; a
// key listed twice counts once.
void verify_threshold(const Envelope& envelope, const std::map<std::string, PublicKey>& keys,
                      const RoleKeys& role_keys, std::string_view role);

}  // namespace vandrel::tuf
