// A hand-written JSON reader that writes as it reads. It follows the JSON
// library's reader rule for rule (grammar, escapes and surrogate pairs,
// UTF-8 checks, a leading byte-order mark, which numbers are integers) and
// its writer for the output; floating-point numbers go through the library's
// own shortest-form conversion so that they read the same.
#include "app/run/restic_message.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>
#include <unordered_map>

#include "base/text.h"

namespace vandrel::app {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

void skip_space(const char*& p, const char* end) {
  while (p < end && is_space(*p)) ++p;
}

// Bytes a string holds and the writer leaves as they are: printable ASCII
// and DEL, but not the quote or the backslash.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

bool plain(char c) { return kPlain[static_cast<unsigned char>(c)]; }

// Whether one of eight bytes is not plain: a quote, a backslash, a control
// character or a non-ASCII byte. (v - 0x01..) & ~v & 0x80.. is non-zero
// exactly when a byte of v is zero, (v - 0x20..) & ~v & 0x80.. when one is
// below 0x20.
bool any_special(std::uint64_t v) {
  constexpr std::uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
  const std::uint64_t quote = v ^ (ones * '"'), backslash = v ^ (ones * '\\');
  return (((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | ((v - ones * 0x20) & ~v) |
          v) &
         highs;
}

bool hex4(const char* p, const char* end, std::uint32_t& value) {
  if (end - p < 4) return false;
  value = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = p[i];
    std::uint32_t digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    else
      return false;
    value = value << 4 | digit;
  }
  return true;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A code point as the writer puts it into a string: the short escapes, other
// control characters as \u00xx, everything else as UTF-8.
void append_escaped(std::string& out, std::uint32_t cp) {
  switch (cp) {
    case 0x08:
      out += "\\b";
      return;
    case 0x09:
      out += "\\t";
      return;
    case 0x0A:
      out += "\\n";
      return;
    case 0x0C:
      out += "\\f";
      return;
    case 0x0D:
      out += "\\r";
      return;
    case 0x22:
      out += "\\\"";
      return;
    case 0x5C:
      out += "\\\\";
      return;
    default:
      break;
  }
  if (cp <= 0x1F) {
    constexpr char digits[] = "0123456789abcdef";
    out += "\\u00";
    out += digits[cp >> 4];
    out += digits[cp & 0xF];
    return;
  }
  append_utf8(out, cp);
}

// A hash of a key's written form (quotes included) to 0..255, from its
// length and its first and last eight bytes.
unsigned key_hash(std::string_view key) {
  std::uint64_t head = 0, tail = 0;
  const std::size_t n = std::min<std::size_t>(key.size(), 8);
  std::memcpy(&head, key.data(), n);
  std::memcpy(&tail, key.data() + key.size() - n, n);
  const std::uint64_t mixed =
      (head * 0x9E3779B97F4A7C15u) ^ (tail * 0xC2B2AE3D27D4EB4Fu) ^ key.size();
  return static_cast<unsigned>((mixed * 0x9E3779B97F4A7C15u) >> 56);
}

}  // namespace

// At the opening quote. Writes the string to out_ and its content to
// `decoded`, if given.
bool MessageRenderer::string(const char*& p, const char* end, std::string* decoded) {
  ++p;
  out_ += '"';
  for (;;) {
    const char* run = p;
    for (std::uint64_t word; end - p >= 8; p += 8) {
      std::memcpy(&word, p, sizeof word);
      if (any_special(word)) break;
    }
    while (p < end && plain(*p)) ++p;
    out_.append(run, p);
    if (decoded) decoded->append(run, p);
    if (p == end) return false;
    const char c = *p;
    if (c == '"') {
      ++p;
      out_ += '"';
      return true;
    }
    if (c == '\\') {
      if (end - p < 2) return false;
      std::uint32_t cp;
      switch (p[1]) {
        case '"':
        case '\\':
        case '/':
          cp = static_cast<unsigned char>(p[1]);
          break;
        case 'b':
          cp = 0x08;
          break;
        case 'f':
          cp = 0x0C;
          break;
        case 'n':
          cp = 0x0A;
          break;
        case 'r':
          cp = 0x0D;
          break;
        case 't':
          cp = 0x09;
          break;
        case 'u': {
          if (!hex4(p + 2, end, cp)) return false;
          p += 6;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low;
            if (end - p < 6 || p[0] != '\\' || p[1] != 'u' || !hex4(p + 2, end, low) ||
                low < 0xDC00 || low > 0xDFFF)
              return false;
            p += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
          }
          append_escaped(out_, cp);
          if (decoded) append_utf8(*decoded, cp);
          continue;
        }
        default:
          return false;
      }
      p += 2;
      append_escaped(out_, cp);
      if (decoded) decoded->push_back(static_cast<char>(cp));
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x20) return false;
    const std::size_t n =
        utf8_sequence_length(std::string_view(p, static_cast<std::size_t>(end - p)));
    if (n == 0) return false;
    out_.append(p, n);
    if (decoded) decoded->append(p, n);
    p += n;
  }
}

bool MessageRenderer::number(const char*& p, const char* end) {
  const char* start = p;
  const bool negative = *p == '-';
  if (negative) ++p;
  if (p == end) return false;
  if (*p == '0') {
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    while (p < end && is_digit(*p)) ++p;
  } else {
    return false;
  }
  bool integral = true;
  if (p < end && *p == '.') {
    ++p;
    if (p == end || !is_digit(*p)) return false;
    while (p < end && is_digit(*p)) ++p;
    integral = false;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !is_digit(*p)) return false;
    while (p < end && is_digit(*p)) ++p;
    integral = false;
  }
  if (integral) {
    // An integer is written as it was read (the grammar allows no leading
    // zeros), except that minus zero reads as the integer 0.
    const auto digits = static_cast<std::size_t>(p - start) - (negative ? 1 : 0);
    bool fits = digits <= 18;
    if (!fits) {
      std::errc ec;
      if (negative) {
        std::int64_t v;
        ec = std::from_chars(start, p, v).ec;
      } else {
        std::uint64_t v;
        ec = std::from_chars(start, p, v).ec;
      }
      fits = ec == std::errc{};
    }
    if (fits) {
      if (negative && digits == 1 && start[1] == '0')
        out_ += '0';
      else
        out_.append(start, p);
      return true;
    }
    // Beyond 64 bits the library reads the integer as a floating-point number.
  }
  double value = 0;
  const auto parsed = std::from_chars(start, p, value);
  if (parsed.ec != std::errc{} || parsed.ptr != p) {
    // Out of range: strtod gives zero or infinity, as in the library.
    scratch_.assign(start, p);
    value = std::strtod(scratch_.c_str(), nullptr);
  }
  if (!std::isfinite(value)) return false;  // the library refuses an overflow
  char buffer[64];
  char* last = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, last);
  return true;
}

// Before the object's closing brace is written. A key given twice keeps the
// place of its first member and the value of its last, as in the library.
void MessageRenderer::close_object(const Frame& frame) {
  const std::size_t n = members_.size() - frame.first_member;
  if (n < 2) return;
  const Member* m = members_.data() + frame.first_member;
  if (!frame.maybe_repeated) return;
  // Keys compare in their written form, which is one for one with their content.
  auto key = [&](std::size_t i) {
    return std::string_view(out_).substr(m[i].out_begin, m[i].key_end - m[i].out_begin);
  };
  bool repeated = false;
  if (n <= 32) {
    for (std::size_t i = 1; i < n && !repeated; ++i)
      for (std::size_t j = 0; j < i; ++j)
        if (key(i) == key(j)) {
          repeated = true;
          break;
        }
  } else {
    std::vector<std::string_view> sorted;
    for (std::size_t i = 0; i < n; ++i) sorted.push_back(key(i));
    std::sort(sorted.begin(), sorted.end());
    repeated = std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
  }
  if (!repeated) return;
  std::unordered_map<std::string_view, std::size_t> last;
  for (std::size_t i = 0; i < n; ++i) last[key(i)] = i;
  scratch_.clear();
  for (std::size_t i = 0; i < n; ++i) {
    auto it = last.find(key(i));
    if (it == last.end()) continue;  // written at its first place already
    const Member& chosen = m[it->second];
    if (!scratch_.empty()) scratch_ += ',';
    scratch_.append(out_, chosen.out_begin, chosen.out_end - chosen.out_begin);
    last.erase(it);
  }
  out_.resize(m[0].out_begin);
  out_ += scratch_;
}

MessageRenderer::Kind MessageRenderer::render(std::string_view line) {
  out_.clear();
  type_.clear();
  has_type_ = false;
  type_is_string_ = false;
  members_.clear();
  stack_.clear();

  const char* p = line.data();
  const char* const end = p + line.size();
  if (line.substr(0, 3) == "\xEF\xBB\xBF") p += 3;  // the library's reader skips it
  skip_space(p, end);
  const bool object = p < end && *p == '{';

  enum class Next { value, member, after_value };
  Next next = Next::value;
  bool capture = false;  // the next value is the top-level message_type

  // Closes the innermost container at its bracket, already read.
  auto close = [&](char bracket) {
    const Frame frame = stack_.back();
    stack_.pop_back();
    if (frame.object) {
      close_object(frame);
      members_.resize(frame.first_member);
    }
    out_ += bracket;
    if (frame.capture) {
      has_type_ = true;
      type_is_string_ = false;
      type_.assign(out_, frame.out_begin, std::string::npos);
    }
  };

  for (;;) {
    skip_space(p, end);
    // The library's reader takes a NUL byte for the end of the text.
    if (next == Next::after_value && stack_.empty())
      return p == end || *p == '\0' ? (object ? Kind::object : Kind::other) : Kind::invalid;
    if (p == end) return Kind::invalid;
    if (next == Next::member) {
      if (*p != '"') return Kind::invalid;
      const std::size_t key_begin = out_.size();
      if (!string(p, end, nullptr)) return Kind::invalid;
      const std::string_view key = std::string_view(out_).substr(key_begin);
      members_.push_back({key_begin, out_.size(), 0});
      // A key seen before in this object is rare; a cheap mark of each key
      // keeps the full comparison for objects that may have one.
      Frame& frame = stack_.back();
      const unsigned bit = key_hash(key);
      std::uint64_t& marks = frame.key_marks[bit >> 6];
      const std::uint64_t mark = std::uint64_t{1} << (bit & 63);
      if (marks & mark) frame.maybe_repeated = true;
      marks |= mark;
      capture = object && stack_.size() == 1 && key == "\"message_type\"";
      skip_space(p, end);
      if (p == end || *p != ':') return Kind::invalid;
      ++p;
      out_ += ':';
      next = Next::value;
      continue;
    }
    if (next == Next::value) {
      const bool capturing = capture;
      capture = false;
      const std::size_t value_begin = out_.size();
      bool is_string = false;
      switch (*p) {
        case '{':
        case '[': {
          const bool is_object = *p == '{';
          out_ += *p++;
          stack_.push_back({is_object, members_.size(), value_begin, capturing, {}, false});
          skip_space(p, end);
          if (p < end && *p == (is_object ? '}' : ']')) {
            ++p;
            close(is_object ? '}' : ']');
            next = Next::after_value;
          } else {
            next = is_object ? Next::member : Next::value;
          }
          continue;
        }
        case '"':
          if (capturing) type_.clear();
          if (!string(p, end, capturing ? &type_ : nullptr)) return Kind::invalid;
          is_string = true;
          break;
        case 't':
        case 'f':
        case 'n': {
          const std::string_view word = *p == 't' ? "true" : *p == 'f' ? "false" : "null";
          if (std::string_view(p, static_cast<std::size_t>(end - p)).substr(0, word.size()) != word)
            return Kind::invalid;
          p += word.size();
          out_ += word;
          break;
        }
        default:
          if (*p != '-' && !is_digit(*p)) return Kind::invalid;
          if (!number(p, end)) return Kind::invalid;
          break;
      }
      if (capturing) {
        has_type_ = true;
        type_is_string_ = is_string;
        if (!is_string) type_.assign(out_, value_begin, std::string::npos);
      }
      next = Next::after_value;
      continue;
    }
    // After a value inside a container: a comma or the closing bracket.
    const bool in_object = stack_.back().object;
    if (in_object) members_.back().out_end = out_.size();
    if (*p == ',') {
      ++p;
      out_ += ',';
      next = in_object ? Next::member : Next::value;
    } else if (*p == (in_object ? '}' : ']')) {
      ++p;
      close(in_object ? '}' : ']');
    } else {
      return Kind::invalid;
    }
  }
}

}  // namespace vandrel::app
