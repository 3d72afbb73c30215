// The builder of single-part text messages (RFC 5322 with MIME, RFC 2045),
// with the body in Base64 and header values outside printable ASCII in
// RFC 2047 encoded words.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace vandrel::smtp {

// A value that cannot be put into a message (a From address with a line
// break, a subtype that is no token).
class MimeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TextMessage {
  std::string subtype = "plain";  // of text/<subtype>
  std::string subject;            // UTF-8
  std::string from;               // a bare address, printable ASCII
  std::string body;               // UTF-8
};

// The message text with CRLF line ends. Headers, in this order:
// Content-Type: text/<subtype>; charset="utf-8", MIME-Version: 1.0,
// Content-Transfer-Encoding: base64, Subject, From; then the Base64 body in
// lines of 76 characters. Throws MimeError.
std::string build_text_message(const TextMessage& message);

// One unstructured header field (such as Subject), "Name: value" with CRLF,
// folded to lines of at most 78 characters. A value that is not plain
// printable ASCII, holds "=?" or has a word too long to fold becomes UTF-8
// "B" encoded words.
std::string header_field(std::string_view name, std::string_view value);

// Base64 (RFC 4648) without line breaks.
std::string base64_encode(std::string_view data);

}  // namespace vandrel::smtp
