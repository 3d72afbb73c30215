// The publisher's update repository: a published folder (metadata/ and
// targets/, copied as they are to the update server) and a key folder kept
// apart from it, holding one signing key per top-level role. Built on the
// TUF library's repository side.
//
// Every operation opens the repository from disk, signs with the keys of the
// key folder and writes the result back; nothing is kept between calls.
// The keys are secrets: no message, error or output ever holds one.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "publisher/release_archive.h"
#include "tuf/metadata.h"

namespace vandrel::publisher {

struct RepositoryPaths {
  std::filesystem::path repo_dir;  // the published folder: metadata/ and targets/
  std::filesystem::path key_dir;   // the key folder: <role>.key files, owner-only
  std::filesystem::path metadata_dir() const { return repo_dir / "metadata"; }
  std::filesystem::path targets_dir() const { return repo_dir / "targets"; }
};

// How long each role's signature holds from the moment of signing.
struct Expiry {
  std::chrono::days root{365};
  std::chrono::days targets{365};
  std::chrono::days snapshot{365};
  std::chrono::days timestamp{7};
};

// The four top-level roles, in the order keys are made.
extern const std::vector<std::string> kTopLevelRoles;

// Creates the repository: a new key for each role in `key_dir` (created
// with mode 0700, files 0600), version 1 of every role with consistent
// snapshots, written to `repo_dir`. Refuses an existing repository or key
// file, and a key folder inside the published folder or around it.
// @throws PublishError
void create_repository(const RepositoryPaths& paths, const Expiry& expiry, tuf::TimePoint now);

// Publishes `archive` as release `version` of `app_name` (target
// "<app_name>-<version>.tar.gz", custom {"changes": [...]}), after checking
// that it unpacks safely and holds "main" at its top. Renews and signs
// targets, snapshot and timestamp. Refuses a version that is no version or
// is published already. Returns the target name. @throws PublishError
std::string add_release(const RepositoryPaths& paths, const std::string& app_name,
                        const std::filesystem::path& archive, const std::string& version,
                        const std::vector<std::string>& changes, const Expiry& expiry,
                        tuf::TimePoint now);

// Renews the expiry of every role and signs them all again (a new root
// version among them). @throws PublishError
void publish_repository(const RepositoryPaths& paths, const Expiry& expiry, tuf::TimePoint now);

// Signs a new timestamp that expires `days` from `now`; needs only the
// timestamp key. @throws PublishError
void renew_timestamp(const RepositoryPaths& paths, std::chrono::days days, tuf::TimePoint now);

struct RotatedKey {
  std::string role;
  std::string keyid;  // the new key's id (public)
};

// Replaces the keys of `roles` (each one of kTopLevelRoles) by new ones in
// one step: a new root version, signed by the old and the new root keys,
// lists them, and each role is signed again with its new key. The old key
// files move to key_dir/retired/. Only the root key and the keys of the
// roles that must be signed again without being replaced (snapshot after a
// new targets key, timestamp) are needed: a lost targets, snapshot or
// timestamp key is replaced by naming it. @throws PublishError
std::vector<RotatedKey> rotate_keys(const RepositoryPaths& paths,
                                    const std::vector<std::string>& roles, const Expiry& expiry,
                                    tuf::TimePoint now);

// Copies the current key of `role` (not root) from the key folder into
// `to_dir` (made owner-only if missing; its parent must exist), replacing an
// older copy there: a folder holding just the timestamp key, for the machine
// that renews the timestamp. Returns the written file. @throws PublishError
std::filesystem::path export_key(const RepositoryPaths& paths, const std::string& role,
                                 const std::filesystem::path& to_dir);

}  // namespace vandrel::publisher
