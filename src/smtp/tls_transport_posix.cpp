// The TLS transport on POSIX: Asio and OpenSSL. Every operation is started
// asynchronously and the private io_context is run until the operation's
// deadline, so that a silent peer can never hold the caller longer.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <optional>

#include "smtp/address_literal.h"
#include "smtp/transport.h"

namespace vandrel::smtp {
namespace {

using asio::ip::tcp;

class OpenSslTransport final : public Transport {
 public:
  OpenSslTransport() : ssl_context_(asio::ssl::context::tls_client) {}
  ~OpenSslTransport() override { close(); }
  OpenSslTransport(const OpenSslTransport&) = delete;
  OpenSslTransport& operator=(const OpenSslTransport&) = delete;

  void connect(const std::string& host, std::uint16_t port, Deadline deadline) override {
    if (stream_) throw TransportError(TransportFailure::connection, "already connected");
    prepare_context();
    stream_.emplace(io_, ssl_context_);
    prepare_peer_check(host);

    tcp::resolver resolver(io_);
    asio::error_code result = asio::error::would_block;
    TransportFailure stage = TransportFailure::connect;
    std::string stage_text = "cannot resolve " + host;

    resolver.async_resolve(host, std::to_string(port),
                           [&](const asio::error_code& ec, tcp::resolver::results_type endpoints) {
                             if (ec) {
                               result = ec;
                               return;
                             }
                             stage_text = "cannot connect to " + host + ":" + std::to_string(port);
                             asio::async_connect(
                                 stream_->lowest_layer(), endpoints,
                                 [&](const asio::error_code& ec2, const tcp::endpoint&) {
                                   if (ec2) {
                                     result = ec2;
                                     return;
                                   }
                                   stage = TransportFailure::tls;
                                   stage_text = "TLS handshake with " + host + " failed";
                                   stream_->async_handshake(
                                       asio::ssl::stream_base::client,
                                       [&](const asio::error_code& ec3) { result = ec3; });
                                 });
                           });
    run_until(
        deadline, [&] { resolver.cancel(); }, "connecting and TLS handshake");
    if (result) {
      std::string detail = stage_text + ": " + result.message();
      if (stage == TransportFailure::tls) {
        long verify = SSL_get_verify_result(stream_->native_handle());
        if (verify != X509_V_OK)
          detail += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
      }
      fail(stage, detail);
    }
  }

  std::string read_line(std::size_t max_length, Deadline deadline) override {
    require_open();
    asio::error_code result = asio::error::would_block;
    std::size_t length = 0;
    // Room for the line end on top of the line itself.
    asio::async_read_until(*stream_, asio::dynamic_buffer(buffer_, max_length + 2), '\n',
                           [&](const asio::error_code& ec, std::size_t n) {
                             result = ec;
                             length = n;
                           });
    run_until(
        deadline, [] {}, "waiting for a reply");
    if (result == asio::error::not_found) {
      fail(TransportFailure::overlong,
           "reply line longer than " + std::to_string(max_length) + " bytes");
    }
    if (result == asio::error::eof || result == asio::ssl::error::stream_truncated) {
      fail(TransportFailure::connection, "connection closed by the server");
    }
    if (result) fail(TransportFailure::connection, "reading failed: " + result.message());
    std::string line = buffer_.substr(0, length - 1);
    buffer_.erase(0, length);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

  void write(std::string_view data, Deadline deadline) override {
    require_open();
    asio::error_code result = asio::error::would_block;
    asio::async_write(*stream_, asio::buffer(data.data(), data.size()),
                      [&](const asio::error_code& ec, std::size_t) { result = ec; });
    run_until(
        deadline, [] {}, "sending");
    if (result) fail(TransportFailure::connection, "writing failed: " + result.message());
  }

  std::string local_address_literal() const override {
    if (!stream_) return "[127.0.0.1]";
    return address_literal(stream_->lowest_layer());
  }

  void close() noexcept override {
    closed_ = true;
    if (stream_) {
      asio::error_code ec;
      stream_->lowest_layer().close(ec);
    }
  }

 private:
  void prepare_context() {
    SSL_CTX* ctx = ssl_context_.native_handle();
    // The default paths are where OpenSSL looks for the system's
    // authorities; SSL_CERT_FILE and SSL_CERT_DIR override them.
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      ERR_clear_error();
      throw TransportError(TransportFailure::tls,
                           "cannot load the trusted certificate authorities");
    }
    // A missing file named by SSL_CERT_FILE leaves errors behind that would
    // be taken for the handshake's own.
    ERR_clear_error();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    ssl_context_.set_verify_mode(asio::ssl::verify_peer);
  }

  void prepare_peer_check(const std::string& host) {
    SSL* ssl = stream_->native_handle();
    asio::error_code ec;
    asio::ip::make_address(host, ec);
    bool ok;
    if (!ec) {
      // An address literal is checked against the certificate's IP entries
      // and, by RFC 6066, sent without SNI.
      ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
    } else {
      SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      ok =
          SSL_set1_host(ssl, host.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
    }
    if (!ok) {
      ERR_clear_error();
      fail(TransportFailure::tls, "cannot check the certificate for host name " + host);
    }
  }

  // Runs the io_context until the started operation has finished, or until
  // the deadline; then the connection is closed and the aborted handlers
  // are let run, so that none refers to the caller's frame afterwards.
  template <typename Cancel>
  void run_until(Deadline deadline, Cancel cancel, const std::string& what) {
    io_.restart();
    io_.run_until(deadline);
    if (io_.stopped()) return;
    cancel();
    asio::error_code ec;
    stream_->lowest_layer().close(ec);
    io_.restart();
    io_.run();
    fail(TransportFailure::timeout, "timed out " + what);
  }

  void require_open() {
    if (!stream_ || closed_)
      throw TransportError(TransportFailure::connection, "connection is closed");
  }

  [[noreturn]] void fail(TransportFailure failure, const std::string& message) {
    close();
    throw TransportError(failure, message);
  }

  asio::io_context io_;
  asio::ssl::context ssl_context_;
  std::optional<asio::ssl::stream<tcp::socket>> stream_;
  std::string buffer_;  // bytes read past the last line
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<Transport> make_tls_transport() { return std::make_unique<OpenSslTransport>(); }

}  // namespace vandrel::smtp
