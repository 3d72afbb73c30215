// Message text for the report mail: headers, encoded words, Base64 body.
#include "smtp/mime.h"

#include <algorithm>
#include <cstdint>

namespace vandrel::smtp {
namespace {

constexpr std::size_t kMaxLine = 78;   // RFC 5322 recommendation, without CRLF
constexpr std::size_t kBodyLine = 76;  // RFC 2045 limit for Base64 lines
// An encoded word takes at most this many bytes of text: 39 bytes make 52
// Base64 characters, a 64-character word, which fits on the first line
// after "Subject: " too.
constexpr std::size_t kWordBytes = 39;

bool plain_ascii(std::string_view value) {
  if (value.find("=?") != std::string_view::npos) return false;
  return std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

bool token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '+' || c == '_';
  });
}

// Splits plain text at spaces into lines of at most kMaxLine characters; the
// space stays at the start of the continuation line. Empty when a word is
// too long to fit.
std::string fold_plain(std::string_view name, std::string_view value) {
  std::string out = std::string(name) + ":";
  std::size_t line_length = out.size();
  std::size_t pos = 0;
  bool first = true;
  while (pos <= value.size()) {
    // The next piece is a space (or, first, the separator) and one word.
    std::size_t start = pos;
    std::size_t end = value.find(' ', first ? pos : pos + 1);
    if (end == std::string_view::npos) end = value.size();
    std::string piece = first ? " " + std::string(value.substr(start, end - start))
                              : std::string(value.substr(start, end - start));
    if (line_length + piece.size() > kMaxLine) {
      if (first || piece.size() > kMaxLine) return {};
      out += "\r\n";
      line_length = 0;
    }
    out += piece;
    line_length += piece.size();
    first = false;
    if (end == value.size()) break;
    pos = end;
  }
  return out + "\r\n";
}

// Encoded words of at most kWordBytes each, never splitting a UTF-8 sequence.
std::string encoded_words(std::string_view name, std::string_view value) {
  std::string out = std::string(name) + ":";
  std::size_t pos = 0;
  bool first = true;
  do {
    std::size_t cut = std::min(value.size(), pos + kWordBytes);
    if (cut < value.size()) {
      // Cut before the lead byte of a sequence; text that is not UTF-8 is
      // cut anywhere.
      auto continuation = [&](std::size_t i) {
        return (static_cast<unsigned char>(value[i]) & 0xC0) == 0x80;
      };
      std::size_t c = cut;
      for (int back = 0; back < 3 && c > pos + 1 && continuation(c); ++back) --c;
      if (!continuation(c)) cut = c;
    }
    if (!first) out += "\r\n";
    out += " =?utf-8?b?" + base64_encode(value.substr(pos, cut - pos)) + "?=";
    first = false;
    pos = cut;
  } while (pos < value.size());
  return out + "\r\n";
}

}  // namespace

std::string base64_encode(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(4 * ((data.size() + 2) / 3));
  auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i]));
  };
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(n >> shift) & 63]);
  }
  if (std::size_t rest = data.size() - i; rest > 0) {
    std::uint32_t n = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string header_field(std::string_view name, std::string_view value) {
  if (plain_ascii(value)) {
    std::string folded = fold_plain(name, value);
    if (!folded.empty()) return folded;
  }
  return encoded_words(name, value);
}

std::string build_text_message(const TextMessage& message) {
  if (!token(message.subtype))
    throw MimeError("text subtype \"" + message.subtype + "\" is not a MIME token");
  // An address is one word that encoded words may not stand for, so it is
  // written as it is, within the line limit of RFC 5322.
  if (message.from.empty() || message.from.size() > 900 ||
      !std::all_of(message.from.begin(), message.from.end(),
                   [](char c) { return c > 0x20 && c < 0x7f; })) {
    throw MimeError(
        "From address is empty, too long, or holds characters other than printable ASCII");
  }
  std::string out;
  out += "Content-Type: text/" + message.subtype + "; charset=\"utf-8\"\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Transfer-Encoding: base64\r\n";
  out += header_field("Subject", message.subject);
  out += "From: " + message.from + "\r\n";
  out += "\r\n";
  std::string body = base64_encode(message.body);
  for (std::size_t pos = 0; pos < body.size(); pos += kBodyLine) {
    out.append(body, pos, kBodyLine);
    out += "\r\n";
  }
  return out;
}

}  // namespace vandrel::smtp
