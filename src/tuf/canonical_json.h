// OLPC canonical JSON: the byte form over which TUF signatures are made.
// Object members sorted by the bytes of their names, no whitespace, strings
// escaping only '"' and '\', integers only. Unknown fields take part, so a
// signature covers exactly what the signer saw.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vandrel::tuf {

// Throws Error(bad_metadata) for values canonical JSON cannot express
// (floating-point numbers) or that nest deeper than 64 levels.
std::string canonical_json(const nlohmann::json& value);
std::string canonical_json(const nlohmann::ordered_json& value);

// Pieces for writing one large document's form in parts: `value` as a
// member nested `depth` levels deep (the nesting limit counts from the
// top), a member's name, and `value` with one of its members' values (the
// `hole`) left out; `at` is where that value's form belongs in the result.
void append_canonical_json(std::string& out, const nlohmann::json& value, int depth);
void append_canonical_string(std::string& out, std::string_view text);
std::string canonical_json_around(const nlohmann::json& value, const nlohmann::json& hole,
                                  std::size_t& at);

}  // namespace vandrel::tuf
