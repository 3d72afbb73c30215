// OLPC canonical JSON serialiser.
#include "tuf/canonical_json.h"

#include <algorithm>
#include <vector>

#include "tuf/error.h"

namespace vandrel::tuf {
namespace {

// Writes canonical JSON in one recursive walk that appends to a single output string. append()
// picks a case by the value's type, writes scalars itself, sends strings and member names through
// append_string(), and calls itself one level deeper for array elements and object members. The
// public functions at the end are thin entries to that walk, differing in the starting depth and
// in whether one value is left out. If a value is refused, the exception leaves the text written
// so far in the output string.
void append_string(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;
  for (size_t pos; (pos = s.find_first_of("\"\\", start)) != std::string::npos; start = pos + 1) {
    out.append(s, start, pos - start);
    out += '\\';
    out += s[pos];
  }
  out.append(s, start, std::string::npos);
  out += '"';
}

// `hole`: a value written as nothing, its place kept in `hole_at`.
template <typename Json>
void append(std::string& out, const Json& v, int depth, const Json* hole = nullptr,
            std::size_t* hole_at = nullptr) {
  // Matched by address, not by value: `hole` must refer to a node inside the tree being written,
  // since an equal copy elsewhere does not count.
  if (&v == hole) {
    *hole_at = out.size();
    return;
  }
  // Metadata nests a handful of levels; a deep input is hostile, not data.
  if (depth > 64) throw Error(ErrorKind::bad_metadata, "JSON nested too deeply");
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
      out += "null";
      return;
    case T::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case T::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      return;
    case T::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      return;
    case T::number_float:
      throw Error(ErrorKind::bad_metadata, "canonical JSON has no floating-point numbers");
    case T::string:
      append_string(out, v.template get_ref<const std::string&>());
      return;
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        append(out, e, depth + 1, hole, hole_at);
      }
      out += ']';
      return;
    }
    case T::object: {
      // Sorted by the bytes of the names (std::string's order); json keeps
      // its members so already, ordered_json needs sorting.
      std::vector<std::pair<const std::string*, const Json*>> members;
      // Holds pointers into `v`, so sorting moves pairs of pointers and copies neither names nor
      // values.
      members.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
      if (!std::is_sorted(members.begin(), members.end(),
                          [](const auto& a, const auto& b) { return *a.first < *b.first; }))
        std::sort(members.begin(), members.end(),
                  [](const auto& a, const auto& b) { return *a.first < *b.first; });
      out += '{';
      bool first = true;
      for (const auto& [k, e] : members) {
        if (!first) out += ',';
        first = false;
        append_string(out, *k);
        out += ':';
        append(out, *e, depth + 1, hole, hole_at);
      }
      out += '}';
      return;
    }
    case T::binary:
    case T::discarded:
      break;
  }
  throw Error(ErrorKind::bad_metadata, "value has no canonical JSON form");
}

}  // namespace

std::string canonical_json(const nlohmann::json& value) {
  std::string out;
  append(out, value, 0);
  return out;
}

std::string canonical_json(const nlohmann::ordered_json& value) {
  std::string out;
  append(out, value, 0);
  return out;
}

void append_canonical_json(std::string& out, const nlohmann::json& value, int depth) {
  append(out, value, depth);
}

void append_canonical_string(std::string& out, std::string_view text) { append_string(out, text); }

// The name and colon of the omitted member are still written: for {"a":1,"b":X} with X as the hole
// the result is {"a":1,"b":} and `at` is 11, the offset of the closing brace. `at` stays npos if
// the walk does not meet the hole.
std::string canonical_json_around(const nlohmann::json& value, const nlohmann::json& hole,
                                  std::size_t& at) {
  std::string out;
  at = std::string::npos;
  append(out, value, 0, &hole, &at);
  return out;
}

}  // namespace vandrel::tuf
