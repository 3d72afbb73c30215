// The SMTP dialogue: greeting, EHLO (or HELO), AUTH, MAIL FROM, RCPT TO,
// DATA, QUIT, each reply awaited with its own deadline.
#include "smtp/smtp_client.h"

#include <algorithm>
#include <cctype>

#include "smtp/mime.h"

namespace vandrel::smtp {

std::string_view to_string(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::connect:
      return "connect";
    case ErrorKind::tls:
      return "tls";
    case ErrorKind::timeout:
      return "timeout";
    case ErrorKind::connection:
      return "connection";
    case ErrorKind::protocol:
      return "protocol";
    case ErrorKind::auth:
      return "auth";
    case ErrorKind::rejected:
      return "rejected";
    case ErrorKind::invalid:
      return "invalid";
  }
  return "unknown";
}

namespace detail {

std::optional<ReplyLine> parse_reply_line(std::string_view line) {
  if (line.size() < 3) return std::nullopt;
  // With two digits required after it, this limits codes to 200 through 599, so read_reply can use
  // 0 to mean that no line has been read yet.
  if (line[0] < '2' || line[0] > '5') return std::nullopt;
  for (int i = 1; i < 3; ++i)
    if (line[i] < '0' || line[i] > '9') return std::nullopt;
  ReplyLine reply;
  reply.code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  if (line.size() == 3) {
    reply.last = true;
    return reply;
  }
  if (line[3] != ' ' && line[3] != '-') return std::nullopt;
  reply.last = line[3] == ' ';
  // A line of four characters, such as "250 ", passes: substr at the very end gives an empty text.
  reply.text = std::string(line.substr(4));
  return reply;
}

std::optional<std::vector<std::string>> auth_mechanisms(
    const std::vector<std::string>& ehlo_lines) {
  // Stays nullopt until an AUTH line turns up. An AUTH line that names nothing gives an empty list
  // instead, and log_in reports the two cases differently.
  std::optional<std::vector<std::string>> result;
  for (const auto& line : ehlo_lines) {
    std::vector<std::string> words;
    std::string word;
    // The added space ends the last word, so no separate flush is needed after the loop.
    for (char c : line + " ") {
      if (c == ' ' || c == '\t') {
        if (!word.empty()) words.push_back(std::move(word));
        word.clear();
      } else {
        word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
      }
    }
    if (words.empty()) continue;
    // Old servers write "AUTH=LOGIN PLAIN".
    if (words[0] == "AUTH") {
      words.erase(words.begin());
    } else if (words[0].rfind("AUTH=", 0) == 0) {
      // "AUTH=LOGIN PLAIN" becomes "LOGIN" and "PLAIN". A bare "AUTH=" leaves an empty word, which
      // the loop below drops.
      words[0].erase(0, 5);
    } else {
      continue;
    }
    // Several AUTH lines add to one list; a name given twice stays twice, which does not matter to
    // a lookup by name.
    if (!result) result.emplace();
    for (auto& w : words)
      if (!w.empty()) result->push_back(std::move(w));
  }
  return result;
}

// Works in one pass: "a\n.b" becomes "a\r\n..b\r\n.\r\n". Without the doubled dot, a line holding
// just "." would end the message early and the server would read the rest as commands.
std::string data_content(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 64 + 8);
  bool line_start = true;
  for (std::size_t i = 0; i < message.size(); ++i) {
    char c = message[i];
    if (c == '\r' || c == '\n') {
      // CRLF is taken as one line end; a lone CR or a lone LF counts as one too.
      if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') ++i;
      out += "\r\n";
      line_start = true;
      continue;
    }
    if (line_start && c == '.') out.push_back('.');
    out.push_back(c);
    line_start = false;
  }
  // The final dot must stand on a line of its own, so an unfinished last line is ended first. An
  // empty message gives just ".\r\n".
  if (!line_start) out += "\r\n";
  out += ".\r\n";
  return out;
}

}  // namespace detail

namespace {

// A Reply returned by read_reply has at least one entry in lines, which may be an empty text.
struct Reply {
  int code = 0;
  std::vector<std::string> lines;  // the texts after the codes
};

ErrorKind kind_of(TransportFailure failure) {
  switch (failure) {
    case TransportFailure::connect:
      return ErrorKind::connect;
    case TransportFailure::tls:
      return ErrorKind::tls;
    case TransportFailure::timeout:
      return ErrorKind::timeout;
    case TransportFailure::connection:
      return ErrorKind::connection;
    // The peer sent more than a reply line may hold, so this counts as a breach of the protocol
    // and not as a lost connection.
    case TransportFailure::overlong:
      return ErrorKind::protocol;
  }
  return ErrorKind::connection;
}

// A server's text as it may appear in a message: printable, and short.
std::string printable(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 200)) out.push_back(c >= 0x20 && c < 0x7f ? c : '?');
  if (text.size() > 200) out += "...";
  return out;
}

// Refusing spaces, control characters and angle brackets keeps an address from closing the <...>
// around it or from starting a second command line with CRLF.
bool valid_address(std::string_view address) {
  if (address.empty()) return false;
  return std::all_of(address.begin(), address.end(),
                     [](char c) { return c > 0x20 && c < 0x7f && c != '<' && c != '>'; });
}

// One delivery over one transport.
class Session {
 public:
  Session(const Options& options, Transport& transport)
      : options_(options), transport_(transport) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Closes the transport on every way out of send_mail, exceptions included; this is how a failure
  // before MAIL FROM drops the connection without QUIT.
  ~Session() { transport_.close(); }

  void connect() {
    try {
      transport_.connect(options_.host, options_.port, Clock::now() + options_.connect_timeout);
    } catch (const TransportError& e) {
      fail(kind_of(e.failure()), "connect", 0, e.what());
    }
  }

  // Sends one command line; `step` names it in messages.
  void command(const std::string& line, const std::string& step) { write(line + "\r\n", step); }

  // The deadline covers the whole of data, so a long message has to go out within one
  // reply_timeout.
  void write(const std::string& data, const std::string& step) {
    try {
      transport_.write(data, Clock::now() + options_.reply_timeout);
    } catch (const TransportError& e) {
      fail(kind_of(e.failure()), step, 0, e.what());
    }
  }

  Reply read_reply(const std::string& step) {
    Reply reply;
    // Set once for the whole reply: a server that sends continuation lines slowly cannot extend
    // the wait with each of them.
    auto deadline = Clock::now() + options_.reply_timeout;
    for (;;) {
      std::string raw;
      try {
        raw = transport_.read_line(detail::kMaxReplyLine, deadline);
      } catch (const TransportError& e) {
        fail(kind_of(e.failure()), step, 0, e.what());
      }
      auto line = detail::parse_reply_line(raw);
      if (!line)
        fail(ErrorKind::protocol, step, 0, "not an SMTP reply: \"" + printable(raw) + "\"");
      if (reply.code != 0 && line->code != reply.code)
        fail(ErrorKind::protocol, step, 0, "reply codes differ within one reply");
      reply.code = line->code;
      reply.lines.push_back(std::move(line->text));
      if (line->last) return reply;
      // Checked after the return above, so a reply may end on its hundredth line, but a hundredth
      // line that announces another one fails.
      if (reply.lines.size() >= detail::kMaxReplyLines)
        fail(ErrorKind::protocol, step, 0,
             "reply of more than " + std::to_string(detail::kMaxReplyLines) + " lines");
    }
  }

  // Reads the reply and fails with `kind` unless its code is one of `codes`.
  Reply expect(const std::string& step, std::initializer_list<int> codes,
               ErrorKind kind = ErrorKind::rejected) {
    Reply reply = read_reply(step);
    if (std::find(codes.begin(), codes.end(), reply.code) == codes.end())
      refused(kind, step, reply);
    return reply;
  }

  [[noreturn]] void refused(ErrorKind kind, const std::string& step, const Reply& reply) {
    // A reply to a login may echo what the login sent (some servers repeat
    // the last exchange); its code says enough.
    if (step.starts_with("AUTH"))
      fail(kind, step, reply.code, "server replied " + std::to_string(reply.code));
    // Of a reply with several lines, just the first is quoted.
    std::string text = reply.lines.empty() ? "" : reply.lines.front();
    fail(kind, step, reply.code,
         "server replied " + std::to_string(reply.code) + " " + printable(text));
  }

  // Joins kind, server and step into one text, for example "SMTP rejected failure with host:465 at
  // RCPT TO: server replied 550 no such user". Callers rely on it not returning: log_in
  // dereferences mechanisms right after such a call.
  [[noreturn]] void fail(ErrorKind kind, const std::string& step, int code,
                         const std::string& detail) {
    std::string message = "SMTP " + std::string(to_string(kind)) + " failure with " +
                          options_.host + ":" + std::to_string(options_.port) + " at " + step +
                          ": " + detail;
    throw SmtpError(kind, step, code, message);
  }

 private:
  // Both are references, so the caller's options and transport must outlive the Session, whose
  // destructor still uses the transport.
  const Options& options_;
  Transport& transport_;
};

// Tries PLAIN first, which needs one exchange, then LOGIN, which needs three. It returns only
// after a 235 reply; each other outcome throws.
void log_in(Session& session, const Options& options,
            const std::optional<std::vector<std::string>>& mechanisms) {
  if (!mechanisms) {
    session.fail(ErrorKind::auth, "AUTH", 0,
                 "the server offers no authentication; the mail is not sent without logging in");
  }
  // An exact comparison is enough because auth_mechanisms has upper-cased the names.
  auto offered = [&](std::string_view name) {
    return std::find(mechanisms->begin(), mechanisms->end(), name) != mechanisms->end();
  };
  if (offered("PLAIN")) {
    // The form is NUL, user, NUL, password: "ann" with "pw" makes 7 bytes before Base64. The first
    // NUL is built by count because a literal "\0" would convert to an empty string.
    std::string credentials =
        base64_encode(std::string(1, '\0') + options.username + '\0' + options.password);
    session.command("AUTH PLAIN " + credentials, "AUTH PLAIN");
    session.expect("AUTH PLAIN", {235}, ErrorKind::auth);
    return;
  }
  if (offered("LOGIN")) {
    std::string user = base64_encode(options.username);
    std::string password = base64_encode(options.password);
    // The server asks twice with 334, first for the user and then for the password. The prompts'
    // texts are not examined, so the order is fixed here.
    session.command("AUTH LOGIN", "AUTH LOGIN");
    session.expect("AUTH LOGIN", {334}, ErrorKind::auth);
    session.command(user, "AUTH LOGIN");
    session.expect("AUTH LOGIN", {334}, ErrorKind::auth);
    session.command(password, "AUTH LOGIN");
    session.expect("AUTH LOGIN", {235}, ErrorKind::auth);
    return;
  }
  std::string names;
  for (const auto& m : *mechanisms) names += (names.empty() ? "" : " ") + m;
  session.fail(ErrorKind::auth, "AUTH", 0,
               "the server offers no supported mechanism (PLAIN or LOGIN); it offers: " +
                   (names.empty() ? std::string("none") : printable(names)));
}

}  // namespace

void send_mail(const Options& options, const Envelope& envelope, std::string_view message,
               Transport& transport) {
  // Created before the address checks so that they can report through fail; an invalid address
  // thus ends the call before anything is connected.
  Session session(options, transport);
  if (!valid_address(envelope.from))
    session.fail(ErrorKind::invalid, "MAIL FROM", 0,
                 "the sender address is empty or holds characters that cannot be sent");
  if (!valid_address(envelope.to))
    session.fail(ErrorKind::invalid, "RCPT TO", 0,
                 "the recipient address is empty or holds characters that cannot be sent");

  // Up to the login, a failure just drops the connection.
  session.connect();
  session.expect("greeting", {220});
  // Asked for after connecting, since an unconnected socket has no local address to give.
  std::string client_name = transport.local_address_literal();
  session.command("EHLO " + client_name, "EHLO");
  // Read without expect, because a refusal of EHLO may still lead to HELO.
  Reply ehlo = session.read_reply("EHLO");
  std::optional<std::vector<std::string>> mechanisms;
  if (ehlo.code == 250) {
    // The first line holds the server's name and greeting, not an extension, so it is skipped. The
    // reply has at least one line, which keeps begin() + 1 within range.
    mechanisms = detail::auth_mechanisms({ehlo.lines.begin() + 1, ehlo.lines.end()});
  } else if (ehlo.code >= 500) {
    session.command("HELO " + client_name, "HELO");
    session.expect("HELO", {250});
  } else {
    session.refused(ErrorKind::rejected, "EHLO", ehlo);
  }
  log_in(session, options, mechanisms);

  // From here on QUIT ends the session, unless the connection is gone.
  try {
    session.command("MAIL FROM:<" + envelope.from + ">", "MAIL FROM");
    session.expect("MAIL FROM", {250});
    session.command("RCPT TO:<" + envelope.to + ">", "RCPT TO");
    // 251 also accepts the recipient: the server will forward the mail.
    session.expect("RCPT TO", {250, 251});
    session.command("DATA", "DATA");
    session.expect("DATA", {354});
    // Uses write and not command, as data_content has already added the last line end; another
    // CRLF would reach the server as an empty command.
    session.write(detail::data_content(message), "message");
    session.expect("message", {250});
  } catch (const SmtpError& e) {
    // After a refusal the server is still waiting for a command, so QUIT can follow. Other kinds
    // skip it, and the connection is closed as session leaves scope.
    if (e.kind() == ErrorKind::rejected) {
      try {
        session.command("QUIT", "QUIT");
        // Any reply code will do here, since the result no longer matters.
        session.read_reply("QUIT");
      } catch (const SmtpError&) {
        // The refusal is the failure to report.
      }
    }
    // Rethrows the first failure, not one from the QUIT above, whose handler has already finished.
    throw;
  }
  session.command("QUIT", "QUIT");
  session.expect("QUIT", {221});
}

void send_mail(const Options& options, const Envelope& envelope, std::string_view message) {
  // Made anew for each call, so calls share no connection; it outlives the Session, which ends
  // inside the call below.
  auto transport = make_tls_transport();
  send_mail(options, envelope, message, *transport);
}

}  // namespace vandrel::smtp
