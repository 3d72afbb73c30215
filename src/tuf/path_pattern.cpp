// Shell-style matching of delegation path patterns.
#include "tuf/path_pattern.h"

#include <vector>

namespace vandrel::tuf {
namespace {

// Length of the "[...]" set at p[0], or 0 when it is not a complete set
// (then "[" is an ordinary character, as fnmatch treats it).
size_t set_length(std::string_view p) {
  size_t i = 1;
  if (i < p.size() && p[i] == '!') ++i;
  // A "]" right after "[" or "[!" is a member of the set, not its end: "[]a]" steps over p[1],
  // stops at p[3] and gives 4.
  if (i < p.size() && p[i] == ']') ++i;
  while (i < p.size() && p[i] != ']') ++i;
  return i < p.size() ? i + 1 : 0;
}

bool set_matches(std::string_view set, char c) {
  std::string_view body = set.substr(1, set.size() - 2);
  bool negate = !body.empty() && body[0] == '!';
  if (negate) body.remove_prefix(1);
  // Ranges compare bytes as unsigned, so one above 0x7F sorts after ASCII whether or not char is
  // signed.
  auto u = [](char x) { return static_cast<unsigned char>(x); };
  bool hit = false;
  for (size_t i = 0; i < body.size();) {
    // A "-" makes a range only with a character on both sides. In the body "a-" the test 0 + 2 < 2
    // fails, so "a" and "-" are both literals.
    if (i + 2 < body.size() && body[i + 1] == '-') {
      hit = hit || (u(c) >= u(body[i]) && u(c) <= u(body[i + 2]));
      i += 3;
    } else {
      hit = hit || c == body[i];
      ++i;
    }
  }
  return hit != negate;
}

// One component, iterative with backtracking to the last "*".
bool match_component(std::string_view p, std::string_view s) {
  size_t pi = 0, si = 0, star_p = std::string_view::npos, star_s = 0;
  while (si < s.size()) {
    if (pi < p.size()) {
      char pc = p[pi];
      if (pc == '*') {
        star_p = ++pi;
        star_s = si;
        continue;
      }
      if (pc == '?') {
        ++pi, ++si;
        continue;
      }
      if (pc == '[') {
        if (size_t n = set_length(p.substr(pi))) {
          if (set_matches(p.substr(pi, n), s[si])) {
            pi += n, ++si;
            continue;
          }
        } else if (s[si] == '[') {
          ++pi, ++si;
          continue;
        }
      } else if (pc == s[si]) {
        ++pi, ++si;
        continue;
      }
    }
    if (star_p == std::string_view::npos) return false;
    // Let the last "*" take one more character and retry after it. With "*ab" and "aab", "b" fails
    // at the second "a", so star_s becomes 1 and "ab" then matches.
    pi = star_p;
    si = ++star_s;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t slash = s.find('/', start);
    out.push_back(
        s.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

}  // namespace

bool match_target_pattern(std::string_view pattern, std::string_view target_path) {
  auto pp = split(pattern);
  auto tp = split(target_path);
  // Splitting comes before any set is read, so a "/" separates components even between brackets.
  // Empty components count: "a//b" has three.
  if (pp.size() != tp.size()) return false;
  for (size_t i = 0; i < pp.size(); ++i)
    if (!match_component(pp[i], tp[i])) return false;
  return true;
}

}  // namespace vandrel::tuf
