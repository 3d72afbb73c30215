// The message builder: header order and form, encoded words and folding,
// and the Base64 body.
#include "smtp/mime.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace vandrel::smtp {
namespace {

std::string base64_decode(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) throw std::runtime_error("bad base64: " + text);
  std::size_t pad = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::vector<std::string> crlf_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  for (auto end = text.find("\r\n"); end != std::string::npos; end = text.find("\r\n", pos)) {
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  EXPECT_EQ(pos, text.size()) << "text does not end with CRLF";
  return lines;
}

bool valid_utf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// The decoded text of a header field made of encoded words; every word must
// be a well-formed UTF-8 B word of at most 75 characters on its own line.
std::string decode_words(const std::string& field, const std::string& name) {
  auto lines = crlf_lines(field);
  std::string decoded;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string word = lines[i].substr(i == 0 ? name.size() + 2 : 1);
    EXPECT_LE(lines[i].size(), 78u);
    EXPECT_LE(word.size(), 75u);
    const std::string prefix = "=?utf-8?b?";
    EXPECT_EQ(word.substr(0, prefix.size()), prefix);
    EXPECT_EQ(word.substr(word.size() - 2), "?=");
    std::string part = base64_decode(word.substr(prefix.size(), word.size() - prefix.size() - 2));
    EXPECT_TRUE(valid_utf8(part)) << "a word splits a character: " << word;
    decoded += part;
  }
  return decoded;
}

TEST(Mime, Base64KnownVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\0", 3), "//4A"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base64_encode(in), out) << in;
}

TEST(Mime, HeadersInOrderAndBase64Body) {
  std::string message =
      build_text_message({"plain", "Backupreport Daten", "backup@example.org", "hi"});
  EXPECT_EQ(message,
            "Content-Type: text/plain; charset=\"utf-8\"\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "Subject: Backupreport Daten\r\n"
            "From: backup@example.org\r\n"
            "\r\n"
            "aGk=\r\n");
}

TEST(Mime, LongBodyInLinesOf76) {
  std::string body;
  for (int i = 0; i < 200; ++i) body += "Zeile " + std::to_string(i) + " mit Umlauten äöüß\n";
  std::string message = build_text_message({"plain", "s", "a@b", body});
  auto blank = message.find("\r\n\r\n");
  ASSERT_NE(blank, std::string::npos);
  auto lines = crlf_lines(message.substr(blank + 4));
  ASSERT_GT(lines.size(), 2u);
  std::string encoded;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i + 1 < lines.size()) {
      EXPECT_EQ(lines[i].size(), 76u);
    }
    EXPECT_LE(lines[i].size(), 76u);
    encoded += lines[i];
  }
  EXPECT_EQ(base64_decode(encoded), body);
}

TEST(Mime, SubjectOutsideAsciiBecomesEncodedWords) {
  EXPECT_EQ(header_field("Subject", "Backupreport Büro"),
            "Subject: =?utf-8?b?QmFja3VwcmVwb3J0IELDvHJv?=\r\n");
  // Long subjects, with multi-byte characters at every offset relative to
  // the word boundaries, fold into words that each decode on their own.
  for (std::string filler : {"", "a", "ab"}) {
    for (std::string letter : {"ä", "€", "😀"}) {
      std::string subject = "Backupreport " + filler;
      for (int i = 0; i < 40; ++i) subject += letter;
      SCOPED_TRACE(subject);
      std::string field = header_field("Subject", subject);
      EXPECT_GT(crlf_lines(field).size(), 1u);
      EXPECT_EQ(decode_words(field, "Subject"), subject);
    }
  }
}

TEST(Mime, TextThatCouldBreakTheHeaderIsEncoded) {
  for (std::string subject :
       std::vector<std::string>{"Backupreport a\r\nBcc: x@y", "Backupreport a\nb",
                                "=?utf-8?b?QQ==?=", "Backupreport " + std::string(90, 'x')}) {
    SCOPED_TRACE(subject);
    std::string field = header_field("Subject", subject);
    EXPECT_EQ(decode_words(field, "Subject"), subject);
  }
}

TEST(Mime, LongAsciiSubjectFoldsAtSpaces) {
  std::string subject;
  for (int i = 0; i < 30; ++i) subject += (i ? " " : "") + std::string("Wort") + std::to_string(i);
  std::string field = header_field("Subject", subject);
  auto lines = crlf_lines(field);
  ASSERT_GT(lines.size(), 1u);
  std::string unfolded;
  for (const auto& line : lines) {
    EXPECT_LE(line.size(), 78u);
    unfolded += line;
  }
  EXPECT_EQ(unfolded, "Subject: " + subject);
  for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i][0], ' ');
}

TEST(Mime, LongFromStaysOneAddress) {
  std::string from = std::string(100, 'a') + "@example.org";
  std::string message = build_text_message({"plain", "s", from, "b"});
  EXPECT_NE(message.find("\r\nFrom: " + from + "\r\n\r\n"), std::string::npos) << message;
}

TEST(Mime, RefusesFromAndSubtypeThatCannotBeWritten) {
  EXPECT_THROW(build_text_message({"plain", "s", "a@b\r\nBcc: x@y", "b"}), MimeError);
  EXPECT_THROW(build_text_message({"plain", "s", "", "b"}), MimeError);
  EXPECT_THROW(build_text_message({"plain", "s", "jürgen@example.org", "b"}), MimeError);
  EXPECT_THROW(build_text_message({"plain; x=y", "s", "a@b", "b"}), MimeError);
}

}  // namespace
}  // namespace vandrel::smtp
