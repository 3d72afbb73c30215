// OLPC canonical JSON: the byte form over which TUF signatures are made.
// Object members sorted by the bytes of their names, no whitespace, strings
// escaping only '"' and '\', integers only. Unknown fields take part, so a
// signature covers exactly what the signer saw.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace vandrel::tuf {

// Throws Error(bad_metadata) for values canonical JSON cannot express
// (floating-point numbers) or that nest deeper than 64 levels.
std::string canonical_json(const nlohmann::json& value);
std::string canonical_json(const nlohmann::ordered_json& value);

}  // namespace vandrel::tuf
