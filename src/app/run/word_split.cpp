/*
 * Turns one text into a list of words in either of two dialects, each a single left-to-right pass
 * that builds one word at a time and hands it out at an unquoted blank or at the end of the text.
 * The POSIX dialect compares single bytes and throws on unfinished quoting; the Windows one
 * decodes UTF-8 to find Unicode white space and throws no error of its own. Both track whether a
 * word has begun apart from its content, so that an empty pair of quotes still yields an empty
 * word.
 */
#include "app/run/word_split.h"

#include <cstdint>
#include <optional>

namespace vandrel::app {

std::vector<std::string> split_words_posix(std::string_view text) {
  std::vector<std::string> words;
  std::optional<std::string> word;  // set once a word has begun, even an empty one
  auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (is_blank(c)) {
      if (word) words.push_back(std::move(*word));
      // Moving the string out leaves the optional set; without the reset, each further blank of a
      // run would push another word.
      word.reset();
      continue;
    }
    if (!word) word.emplace();
    if (c == '\\') {
      if (++i == text.size())
        throw Error(ErrorKind::config, "FILES_TO_BACKUP ends with a backslash");
      word->push_back(text[i]);
    } else if (c == '\'') {
      auto end = text.find('\'', i + 1);
      if (end == std::string_view::npos)
        throw Error(ErrorKind::config, "FILES_TO_BACKUP has a single quote that is never closed");
      // Nothing is special between single quotes, not even a backslash. i then rests on the
      // closing quote, which the loop's own step passes.
      word->append(text.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i == text.size())
          throw Error(ErrorKind::config, "FILES_TO_BACKUP has a double quote that is never closed");
        if (text[i] == '"') break;
        // Before any other character the backslash stays, so "a\b" in double quotes keeps all
        // three characters.
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\'))
          ++i;
        word->push_back(text[i]);
      }
    } else {
      word->push_back(c);
    }
  }
  if (word) words.push_back(std::move(*word));
  return words;
}

namespace {

// The no-break spaces 0xA0 and 0x202F count too, so an unquoted path holding one is split there.
bool is_unicode_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Decodes one UTF-8 sequence at text[i]; sets `length`. A malformed byte is
// taken alone as a code point that is no white space.
std::uint32_t decode(std::string_view text, std::size_t i, std::size_t& length) {
  auto b = static_cast<unsigned char>(text[i]);
  int extra = b < 0x80             ? 0
              : (b & 0xE0) == 0xC0 ? 1
              : (b & 0xF0) == 0xE0 ? 2
              : (b & 0xF8) == 0xF0 ? 3
                                   : -1;
  length = 1;
  if (extra < 0) return 0xFFFD;
  if (extra == 0) return b;
  if (i + static_cast<std::size_t>(extra) >= text.size()) return 0xFFFD;
  // The shift leaves the lead byte's payload bits. For C2 A0, extra is 1, the mask 0x1F gives 2,
  // and 2 << 6 with 0x20 added is 0xA0.
  std::uint32_t cp = b & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) {
    auto cont = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
    if ((cont >> 6) != 0x2) return 0xFFFD;
    cp = (cp << 6) | (cont & 0x3F);
  }
  length = static_cast<std::size_t>(extra) + 1;
  return cp;
}

}  // namespace

std::vector<std::string> split_words_windows(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size();) {
    // Backslashes count only before a double quote: each pair gives one,
    // and an odd one left over makes the quote an ordinary character.
    if (text[i] == '\\' || text[i] == '"') {
      std::size_t backslashes = 0;
      while (i < text.size() && text[i] == '\\') ++backslashes, ++i;
      if (i == text.size() || text[i] != '"') {
        word.append(backslashes, '\\');
        in_word = true;
        continue;
      }
      word.append(backslashes / 2, '\\');
      in_word = true;
      if (backslashes % 2 == 1) {
        word += '"';
      } else if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
        // Two quotes inside quotes: one ordinary quote, still quoted.
        word += '"';
        // Steps over the first quote of the pair; the shared step below passes the second.
        ++i;
      } else {
        quoted = !quoted;
      }
      ++i;
      continue;
    }
    std::size_t length;
    std::uint32_t cp = decode(text, i, length);
    if (!quoted && is_unicode_space(cp)) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      // Copies the source bytes, not the decoded value, so malformed bytes reach the word
      // unchanged.
      word.append(text.substr(i, length));
      in_word = true;
    }
    i += length;
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

}  // namespace vandrel::app
