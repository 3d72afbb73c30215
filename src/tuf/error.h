// The one exception family of the TUF layer. Every failure a caller can see
// is an `Error` with a kind, so the update client can tell a tampered or
// stale repository from a network fault, and a message that names the role
// or target and the address or file it is about.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace vandrel::tuf {

enum class ErrorKind {
  bad_metadata,     // not parseable, wrong _type, missing or malformed fields
  bad_signature,    // threshold of valid signatures not met, duplicate keyid
  expired,          // the role's expiry lies in the past
  rollback,         // version lower than trusted, or a role vanished from snapshot
  bad_version,      // version differs from the one the referring role lists
  length_mismatch,  // more or fewer bytes than listed
  hash_mismatch,    // a listed hash does not match, or its algorithm is unknown
  too_large,        // server sent more than the cap
  not_found,        // server answered 403/404, or no such target/role
  network,          // connection, TLS, HTTP status, timeout
  io,               // local file system
  usage,            // caller error: bad configuration or call order
};

std::string_view to_string(ErrorKind kind);

class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message);
  ErrorKind kind() const noexcept { return kind_; }
  // The message without the "TUF <kind>: " prefix.
  const std::string& detail() const noexcept { return detail_; }
  // The same error with `context` (an address, a file) appended.
  Error with_context(const std::string& context) const;

 private:
  ErrorKind kind_;
  std::string detail_;
};

}  // namespace vandrel::tuf
