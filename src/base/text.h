// Small text helpers shared by every layer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vandrel {

// `s` without the blanks (space, tab, line ends, form feed) at either end.
inline std::string_view trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// The length of the well-formed UTF-8 sequence at the start of `s`: 1 for an
// ASCII byte, 2 to 4 for a longer one; 0 for an ill-formed or cut-off one
// (overlong forms, surrogates, beyond U+10FFFF) and for an empty `s`.
// Inline: the renderer of restic's lines calls it for every non-ASCII byte.
inline std::size_t utf8_sequence_length(std::string_view s) {
  if (s.empty()) return 0;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t n;
  unsigned low = 0x80, high = 0xbf;  // the range of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    n = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    n = 3;
    if (lead == 0xe0) low = 0xa0;   // no overlong forms
    if (lead == 0xed) high = 0x9f;  // no surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    n = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < n || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  return n;
}

// `text` with each "%XX" escape of an address (user names and passwords in
// URLs) as its byte; a "%" that starts no escape stays as it is.
inline std::string percent_decoded(std::string_view text) {
  const auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    int high = -1, low = -1;
    if (text[i] == '%' && i + 2 < text.size() && (high = hex(text[i + 1])) >= 0 &&
        (low = hex(text[i + 2])) >= 0) {
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The end of a text that comes in pieces (a child's output): its last `cap`
// bytes, read as whole lines. Holds at most twice `cap` between readings.
class TextTail {
 public:
  explicit TextTail(std::size_t cap) : cap_(cap) {}
  void append(std::string_view chunk) {
    tail_.append(chunk);
    if (tail_.size() > 2 * cap_) tail_.erase(0, tail_.size() - cap_);
  }
  // The last whole lines, at most `cap` bytes, without a trailing line end.
  std::string text() const {
    std::string_view t = tail_;
    if (t.size() > cap_) {
      t = t.substr(t.size() - cap_);
      if (auto nl = t.find('\n'); nl != std::string_view::npos) t = t.substr(nl + 1);
    }
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
    return std::string(t);
  }

 private:
  std::size_t cap_;
  std::string tail_;
};

}  // namespace vandrel
