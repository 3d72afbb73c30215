// libFuzzer target: no input may crash the metadata parser; tuf::Error is
// the only acceptable outcome for bad input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tuf/error.h"
#include "tuf/metadata.h"

// Gives the same bytes to read_targets_role, then to parse_envelope and the role parsers, with a
// separate try for each so that one refusal does not keep the rest from running. Parsed
// delegations are also asked about a sample path, which reaches the path matching. An exception of
// another type escapes and stops the run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace tuf = vandrel::tuf;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    tuf::Envelope env;
    tuf::read_targets_role(bytes, "fuzz", env);
  } catch (const tuf::Error&) {
  }
  try {
    tuf::Envelope env = tuf::parse_envelope(bytes, "fuzz");
    try {
      tuf::parse_root(env);
    } catch (const tuf::Error&) {
    }
    try {
      tuf::parse_timestamp(env);
    } catch (const tuf::Error&) {
    }
    try {
      tuf::parse_snapshot(env);
    } catch (const tuf::Error&) {
    }
    try {
      tuf::Targets t = tuf::parse_targets(env, "fuzz");
      if (t.delegations)
        for (const auto& r : t.delegations->roles) r.delegates("a/b.txt");
    } catch (const tuf::Error&) {
    }
  } catch (const tuf::Error&) {
  }
  return 0;
}
