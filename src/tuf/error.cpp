// Names of the TUF error kinds, used as the prefix of every message.
#include "tuf/error.h"

namespace vandrel::tuf {

std::string_view to_string(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::bad_metadata:
      return "bad metadata";
    case ErrorKind::bad_signature:
      return "bad signature";
    case ErrorKind::expired:
      return "expired";
    case ErrorKind::rollback:
      return "rollback";
    case ErrorKind::bad_version:
      return "bad version";
    case ErrorKind::length_mismatch:
      return "length mismatch";
    case ErrorKind::hash_mismatch:
      return "hash mismatch";
    case ErrorKind::too_large:
      return "too large";
    case ErrorKind::not_found:
      return "not found";
    case ErrorKind::network:
      return "network";
    case ErrorKind::io:
      return "io";
    case ErrorKind::usage:
      return "usage";
  }
  return "unknown";
}

namespace {

// Built by appending: GCC 12 mistakes chained operator+ here for an
// overlapping copy (-Wrestrict) in optimised builds.
std::string full_message(ErrorKind kind, const std::string& message) {
  std::string out = "TUF ";
  out.append(to_string(kind));
  out.append(": ");
  out.append(message);
  return out;
}

}  // namespace

Error::Error(ErrorKind kind, const std::string& message)
    : std::runtime_error(full_message(kind, message)), kind_(kind), detail_(message) {}

Error Error::with_context(const std::string& context) const {
  return Error(kind_, detail_ + " (" + context + ")");
}

}  // namespace vandrel::tuf
