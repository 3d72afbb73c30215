// Hex and percent encoding.
#include "tuf/encoding.h"

namespace vandrel::tuf {

// Each byte gives two digits, high half first: 0xAF becomes "af".
std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Takes either case. An odd length or a single bad digit rejects the whole text, while empty input
// gives an empty string, not nullopt.
std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "4f", hi is 4 and lo is 15, so 4 << 4 | 15 gives 79, the byte 'O'.
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

namespace {

// Spelled-out ranges keep the answer independent of the locale, unlike std::isalnum.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-' || c == '~';
}

// `text` with every byte that `keep` rejects written as %XX.
template <typename Keep>
std::string escape_bytes(std::string_view text, Keep keep) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that bytes from 0x80 up index digits correctly: 0xE9 becomes "%E9".
  for (unsigned char c : text) {
    if (keep(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string percent_encode(std::string_view text) { return escape_bytes(text, unreserved); }

// "a b/c?d" becomes "a%20b/c%3Fd": the slash stays a separator.
std::string url_path_escape(std::string_view path) {
  static constexpr std::string_view also_allowed = "!$&'()*+,;=:@/%";
  return escape_bytes(path, [](unsigned char c) {
    return unreserved(c) || also_allowed.find(static_cast<char>(c)) != std::string_view::npos;
  });
}

}  // namespace vandrel::tuf
