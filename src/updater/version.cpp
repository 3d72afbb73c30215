// Version texts are short and come from signed metadata, but are still
// parsed strictly: anything unexpected is no version, never a guess.
#include "updater/version.h"

#include <algorithm>
#include <charconv>

namespace vandrel::updater {
namespace {

// Also bounds how much of a refused text the VersionError messages quote back.
constexpr std::size_t kMaxVersionText = 64;
constexpr std::size_t kMaxNumbers = 8;
constexpr std::size_t kMaxDigits = 9;  // fits std::uint32_t

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads one run of digits at `pos`; nothing if there is none or it is too long.
std::optional<std::uint32_t> read_number(std::string_view text, std::size_t& pos) {
  std::size_t start = pos;
  while (pos < text.size() && is_digit(text[pos])) ++pos;
  std::size_t len = pos - start;
  // On failure `pos` has already moved past the digits it saw, so a caller must give up and not
  // retry from there, as try_parse does.
  if (len == 0 || len > kMaxDigits) return std::nullopt;
  std::uint32_t value = 0;
  // At most nine digits reach this point, so the largest value is 999999999 and the conversion
  // cannot overflow; that is why its result goes unchecked.
  std::from_chars(text.data() + start, text.data() + pos, value);
  return value;
}

std::string_view kind_text(PreKind kind) {
  switch (kind) {
    case PreKind::alpha:
      return "a";
    case PreKind::beta:
      return "b";
    case PreKind::candidate:
      return "rc";
    case PreKind::final:
      break;
  }
  return "";
}

// Reads left to right with one shared `pos`: numbers joined by dots, then either the end of the
// text or a kind marker with its own number. "6.0rc1" gives numbers {6, 0}, kind candidate and
// pre_number 1.
std::optional<Version> try_parse(std::string_view text) {
  if (text.empty() || text.size() > kMaxVersionText) return std::nullopt;
  Version v;
  std::size_t pos = 0;
  for (;;) {
    auto n = read_number(text, pos);
    // The count is tested before the push, so an eighth number is still accepted and a ninth
    // refuses the text. A trailing dot, as in "5.", loops back here and fails for want of digits.
    if (!n || v.numbers.size() == kMaxNumbers) return std::nullopt;
    v.numbers.push_back(*n);
    if (pos < text.size() && text[pos] == '.') {
      ++pos;
      continue;
    }
    break;
  }
  if (pos == text.size()) return v;
  std::string_view rest = text.substr(pos);
  if (rest.starts_with("rc")) {
    v.kind = PreKind::candidate;
    pos += 2;
  } else if (rest.starts_with("b")) {
    v.kind = PreKind::beta;
    pos += 1;
  } else if (rest.starts_with("a")) {
    v.kind = PreKind::alpha;
    pos += 1;
  } else {
    return std::nullopt;
  }
  auto n = read_number(text, pos);
  // A marker needs a number and nothing may follow it: "6.0rc" and "6.0rc1.2" are both refused.
  if (!n || pos != text.size()) return std::nullopt;
  v.pre_number = *n;
  return v;
}

}  // namespace

// Numbers compare as integers, not as text, so 5.10 is above 5.9.
std::strong_ordering operator<=>(const Version& a, const Version& b) {
  std::size_t n = std::max(a.numbers.size(), b.numbers.size());
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t x = i < a.numbers.size() ? a.numbers[i] : 0;
    std::uint32_t y = i < b.numbers.size() ? b.numbers[i] : 0;
    if (auto c = x <=> y; c != 0) return c;
  }
  // Relies on the ascending values of PreKind; reordering them would change which release counts
  // as newer.
  if (auto c = a.kind <=> b.kind; c != 0) return c;
  return a.pre_number <=> b.pre_number;
}

Version parse_version(std::string_view text) {
  auto v = try_parse(text);
  if (!v)
    throw VersionError("not a version: \"" + std::string(text.substr(0, kMaxVersionText)) + "\"");
  return *v;
}

std::string to_string(const Version& version) {
  std::string out;
  for (std::size_t i = 0; i < version.numbers.size(); ++i) {
    if (i) out += '.';
    out += std::to_string(version.numbers[i]);
  }
  if (version.kind != PreKind::final) {
    out += kind_text(version.kind);
    out += std::to_string(version.pre_number);
  }
  return out;
}

bool channel_offers(const std::optional<std::string>& channel, const Version& version) {
  PreKind lowest = PreKind::final;
  if (channel) {
    if (*channel == "rc") {
      lowest = PreKind::candidate;
    } else if (*channel == "b") {
      lowest = PreKind::beta;
    } else if (*channel == "a") {
      lowest = PreKind::alpha;
    } else {
      throw VersionError("unknown pre-release channel \"" + channel->substr(0, kMaxVersionText) +
                         "\" (expected none, \"rc\", \"b\" or \"a\")");
    }
  }
  // The channel sets the lowest kind on offer: "b" lets beta, candidate and final through and
  // holds back alpha.
  return version.kind >= lowest;
}

std::optional<Version> parse_release_name(std::string_view app_name, std::string_view target_name) {
  constexpr std::string_view suffix = ".tar.gz";
  if (app_name.empty() || !target_name.starts_with(app_name)) return std::nullopt;
  std::string_view rest = target_name.substr(app_name.size());
  // A leading '-' and a suffix that begins with '.' cannot overlap, so both removals below stay
  // within the text. For an application "foo", the name "foo-bar-1.0.tar.gz" leaves "bar-1.0",
  // which try_parse refuses.
  if (!rest.starts_with('-') || !rest.ends_with(suffix)) return std::nullopt;
  rest.remove_prefix(1);
  rest.remove_suffix(suffix.size());
  return try_parse(rest);
}

std::string release_name(std::string_view app_name, const Version& version) {
  return std::string(app_name) + "-" + to_string(version) + ".tar.gz";
}

}  // namespace vandrel::updater
