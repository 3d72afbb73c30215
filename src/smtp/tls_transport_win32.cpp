// The TLS transport on Windows: Asio for TCP and Schannel (SSPI) for TLS.
// The server's certificate chain is checked against the Windows certificate
// store and its names against the host, by hand after the handshake and
// before a byte of SMTP: Schannel's automatic validation is not to be relied
// on (wine's accepts anything). Every socket operation runs on a private
// io_context until its deadline, like the POSIX transport.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00  // Windows 10
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <asio.hpp>

#include "base/wide_text_win32.h"
#include "smtp/address_literal.h"

// windows.h first: the SSPI headers need its types.
// clang-format off
#define SECURITY_WIN32
#include <windows.h>
#include <schannel.h>
#include <security.h>
#include <sspi.h>
// clang-format on

#include <cstdio>
#include <cstring>
#include <memory>

#include "smtp/transport.h"

namespace vandrel::smtp {
namespace {

using asio::ip::tcp;

// Ciphertext that may pile up without a complete TLS record.
constexpr std::size_t kMaxPending = 256 * 1024;

// Takes codes from two families: the SEC_E values that SSPI calls return, and the CERT_E values
// that the chain policy check in verify_peer() reports. Pairs with the same meaning share one
// text, and any other code is shown in hexadecimal.
std::string status_text(SECURITY_STATUS status) {
  switch (status) {
    case SEC_E_WRONG_PRINCIPAL:
    case static_cast<SECURITY_STATUS>(CERT_E_CN_NO_MATCH):
      return "the certificate was not issued for this host name";
    case SEC_E_UNTRUSTED_ROOT:
    case static_cast<SECURITY_STATUS>(CERT_E_UNTRUSTEDROOT):
      return "the certificate is not issued by a trusted authority";
    case SEC_E_CERT_EXPIRED:
    case static_cast<SECURITY_STATUS>(CERT_E_EXPIRED):
      return "the certificate has expired";
    case SEC_E_ILLEGAL_MESSAGE:
      return "the server sent an invalid TLS message";
    case SEC_E_ALGORITHM_MISMATCH:
      return "no TLS version or cipher in common with the server";
    default:
      break;
  }
  char code[32];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
  return std::string("Schannel status ") + code;
}

// Received bytes go from the socket into `encrypted_`, are decrypted record by record into
// `plain_`, and leave from there as lines. The handshake and the later reads share `encrypted_`,
// so bytes that arrive early are not lost between the two.
class SchannelTransport final : public Transport {
 public:
  SchannelTransport() : socket_(io_) {}
  ~SchannelTransport() override {
    close();
    // The flags keep handles that were never obtained from being released. The context goes before
    // the credentials it was made from.
    if (have_context_) DeleteSecurityContext(&context_);
    if (have_credentials_) FreeCredentialsHandle(&credentials_);
  }
  SchannelTransport(const SchannelTransport&) = delete;
  SchannelTransport& operator=(const SchannelTransport&) = delete;

  void connect(const std::string& host, std::uint16_t port, Deadline deadline) override {
    if (connected_) throw TransportError(TransportFailure::connection, "already connected");
    // Set before any work is done, so an object serves for one attempt only: after a failed
    // lookup, too, a second connect() is refused.
    connected_ = true;
    tcp::resolver resolver(io_);
    asio::error_code result = asio::error::would_block;
    std::string stage = "cannot resolve " + host;
    resolver.async_resolve(host, std::to_string(port),
                           [&](const asio::error_code& ec, tcp::resolver::results_type endpoints) {
                             if (ec) {
                               result = ec;
                               return;
                             }
                             stage = "cannot connect to " + host + ":" + std::to_string(port);
                             // Started from inside the resolve handler, so one run_until() call
                             // and one deadline cover both lookup and connection. The endpoints
                             // are tried in turn, and `stage` already names this step if they all
                             // fail.
                             asio::async_connect(socket_, endpoints,
                                                 [&](const asio::error_code& ec2,
                                                     const tcp::endpoint&) { result = ec2; });
                           });
    // Closing the socket does not end a name lookup, so the resolver needs a cancel of its own.
    run_until(
        deadline, [&] { resolver.cancel(); }, "connecting");
    if (result) fail(TransportFailure::connect, stage + ": " + result.message());
    handshake(host, deadline);
  }

  std::string read_line(std::size_t max_length, Deadline deadline) override {
    require_open();
    // Each pass tries the cheapest source first: a line already in `plain_`, then a record already
    // in `encrypted_`, then the network. Reading the socket first could wait until the deadline
    // for a reply that is already here.
    for (;;) {
      auto nl = plain_.find('\n');
      // Checked with and without a line end, so a peer that never sends one cannot make `plain_`
      // grow without limit. The extra byte leaves room for a CR: with max_length 512, a line of
      // 512 characters and CR LF has its LF at index 513 and passes.
      if ((nl == std::string::npos ? plain_.size() : nl) > max_length + 1)
        fail(TransportFailure::overlong,
             "reply line longer than " + std::to_string(max_length) + " bytes");
      if (nl != std::string::npos) {
        std::string line = plain_.substr(0, nl);
        // What follows the LF stays for the next call, as one record may carry several lines.
        plain_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (!decrypt()) receive_more(deadline, "waiting for a reply");
    }
  }

  void write(std::string_view data, Deadline deadline) override {
    require_open();
    std::size_t pos = 0;
    while (pos < data.size()) {
      // Schannel encrypts at most cbMaximumMessage bytes at once. With a limit of 16384, 40000
      // bytes go out as records of 16384, 16384 and 7232. Empty data sends nothing.
      std::size_t chunk = std::min<std::size_t>(data.size() - pos, sizes_.cbMaximumMessage);
      // EncryptMessage works in place and needs header, data and trailer side by side, so the
      // caller's bytes are copied between two reserved areas.
      std::string record(sizes_.cbHeader + chunk + sizes_.cbTrailer, '\0');
      std::memcpy(record.data() + sizes_.cbHeader, data.data() + pos, chunk);
      SecBuffer buffers[4] = {
          {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
          {static_cast<unsigned long>(chunk), SECBUFFER_DATA, record.data() + sizes_.cbHeader},
          {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes_.cbHeader + chunk},
          {0, SECBUFFER_EMPTY, nullptr},
      };
      SecBufferDesc description{SECBUFFER_VERSION, 4, buffers};
      SECURITY_STATUS status = EncryptMessage(&context_, 0, &description, 0);
      if (status != SEC_E_OK)
        fail(TransportFailure::connection, "encrypting failed: " + status_text(status));
      // The call sets the sizes really used, and the trailer may be shorter than its reserve.
      // Unused bytes sent along would corrupt the stream for the peer.
      record.resize(buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
      send_raw(record, deadline, "sending");
      pos += chunk;
    }
  }

  std::string local_address_literal() const override { return address_literal(socket_); }

  // The error code overload keeps socket_.close() from throwing out of a noexcept method. The TLS
  // handles stay until the destructor, but `closed_` already makes require_open() refuse reads and
  // writes.
  void close() noexcept override {
    closed_ = true;
    asio::error_code ec;
    socket_.close(ec);
  }

 private:
  void handshake(const std::string& host, Deadline deadline) {
    // The target name goes out as SNI; the peer is checked by
    // verify_peer() once the handshake is done.
    SCHANNEL_CRED settings{};
    settings.dwVersion = SCHANNEL_CRED_VERSION;
    settings.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    // Manual validation means that Schannel accepts whatever certificate comes, so verify_peer()
    // must run before the connection is used. The second flag stops Schannel from choosing a
    // client certificate by itself.
    settings.dwFlags =
        SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
    TimeStamp expiry;
    SECURITY_STATUS status =
        AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                  nullptr, &settings, nullptr, nullptr, &credentials_, &expiry);
    if (status != SEC_E_OK)
      fail(TransportFailure::tls, "cannot set up TLS: " + status_text(status));
    have_credentials_ = true;

    std::wstring target = wide_from_utf8(host);
    // With ISC_REQ_ALLOCATE_MEMORY Schannel allocates the output token, which is why the loop
    // hands it to FreeContextBuffer.
    const unsigned long wanted = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                 ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY |
                                 ISC_REQ_STREAM | ISC_REQ_EXTENDED_ERROR;
    const std::string failed = "TLS handshake with " + host + " failed: ";
    bool first = true;
    // Each pass feeds the bytes received so far to Schannel, sends the token it produces, drops
    // the consumed input and reads more only when nothing is left. The first pass has no input and
    // produces the opening message.
    for (;;) {
      // Built anew on each pass, because the call rewrites the descriptors and `encrypted_` may
      // have moved its storage while growing.
      SecBuffer in[2] = {
          {static_cast<unsigned long>(encrypted_.size()), SECBUFFER_TOKEN, encrypted_.data()},
          {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc in_description{SECBUFFER_VERSION, 2, in};
      SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
      SecBufferDesc out_description{SECBUFFER_VERSION, 1, out};
      unsigned long granted = 0;
      status = InitializeSecurityContextW(&credentials_, first ? nullptr : &context_, target.data(),
                                          wanted, 0, 0, first ? nullptr : &in_description, 0,
                                          &context_, &out_description, &granted, nullptr);
      // The first call creates the context, also when it returns SEC_I_CONTINUE_NEEDED, which
      // FAILED() does not count as a failure. From then on the destructor has to delete it.
      if (first && !FAILED(status)) have_context_ = true;
      const bool had_input = !first;
      first = false;

      std::string token;
      // Copied and freed at once, so that none of the exits below has to release it.
      if (out[0].pvBuffer) {
        token.assign(static_cast<const char*>(out[0].pvBuffer), out[0].cbBuffer);
        FreeContextBuffer(out[0].pvBuffer);
      }
      // Must come before the FAILED() test, since this status is itself a failure code.
      // `encrypted_` is left whole: the next pass offers the same bytes again with the new ones
      // behind them.
      if (status == SEC_E_INCOMPLETE_MESSAGE) {
        receive_more(deadline, "in the TLS handshake");
        continue;
      }
      if (FAILED(status)) fail(TransportFailure::tls, failed + status_text(status));
      // Sent before the status is examined further, because a last token can come together with
      // SEC_E_OK and the server still needs it.
      if (!token.empty()) send_raw(token, deadline, "in the TLS handshake");
      // An EXTRA buffer gives the number of unconsumed bytes at the end of the input. With 3000
      // bytes held and 200 extra, the first 2800 are erased. After the last pass such a rest is
      // already application data, which decrypt() picks up.
      if (had_input && in[1].BufferType == SECBUFFER_EXTRA) {
        encrypted_.erase(0, encrypted_.size() - in[1].cbBuffer);
      } else if (had_input) {
        encrypted_.clear();
      }
      if (status == SEC_E_OK) break;
      // An informational status, not a failure, so the FAILED() test above lets it through.
      if (status == SEC_I_INCOMPLETE_CREDENTIALS)
        fail(TransportFailure::tls, failed + "the server asks for a client certificate");
      if (status != SEC_I_CONTINUE_NEEDED)
        fail(TransportFailure::tls, failed + status_text(status));
      // A rest may already hold the next message, so it is tried before waiting. If it is only a
      // part, the next pass gets SEC_E_INCOMPLETE_MESSAGE and reads then.
      if (encrypted_.empty()) receive_more(deadline, "in the TLS handshake");
    }
    verify_peer(host, failed);
    // Known only once the handshake is complete; write() sizes its records by these values.
    status = QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
    if (status != SEC_E_OK) fail(TransportFailure::tls, failed + status_text(status));
  }

  // The server's chain must end at an authority of the certificate store
  // and its certificate be issued for `host`, for server authentication.
  void verify_peer(const std::string& host, const std::string& failed) {
    PCCERT_CONTEXT raw = nullptr;
    SECURITY_STATUS status =
        QueryContextAttributesW(&context_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &raw);
    if (status != SEC_E_OK || !raw)
      fail(TransportFailure::tls, failed + "the server sent no certificate");
    // The query hands over a reference that the caller must free; the holder does so also when
    // fail() throws.
    std::unique_ptr<const CERT_CONTEXT, decltype(&CertFreeCertificateContext)> cert(
        raw, &CertFreeCertificateContext);

    char server_auth[] = szOID_PKIX_KP_SERVER_AUTH;
    LPSTR usages[] = {server_auth};
    CERT_CHAIN_PARA chain_para{};
    chain_para.cbSize = sizeof chain_para;
    chain_para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    chain_para.RequestedUsage.Usage.cUsageIdentifier = 1;
    chain_para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    // The certificate's own store is passed along below because it holds the intermediate
    // certificates the server sent, which the local stores may lack.
    PCCERT_CHAIN_CONTEXT chain_raw = nullptr;
    // No revocation check: a mail server's authority often publishes no
    // list the agent can reach, and a failed lookup would stop every report.
    if (!CertGetCertificateChain(nullptr, cert.get(), nullptr, cert->hCertStore, &chain_para, 0,
                                 nullptr, &chain_raw) ||
        !chain_raw)
      fail(TransportFailure::tls, failed + "cannot build the certificate chain");
    std::unique_ptr<const CERT_CHAIN_CONTEXT, decltype(&CertFreeCertificateChain)> chain(
        chain_raw, &CertFreeCertificateChain);

    // The chain's own verdict first: the policy check below does not report
    // every flaw everywhere (wine's takes a chain that ends nowhere).
    DWORD flaws = chain->TrustStatus.dwErrorStatus;
    // The status is a set of bits and several may be set, so the order of the tests picks the
    // message: a chain that is both untrusted and expired is reported as untrusted.
    if (flaws & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN))
      fail(TransportFailure::tls, failed + status_text(SEC_E_UNTRUSTED_ROOT));
    if (flaws & CERT_TRUST_IS_NOT_TIME_VALID)
      fail(TransportFailure::tls, failed + status_text(SEC_E_CERT_EXPIRED));
    // Catches every remaining bit, such as a certificate not meant for server authentication.
    if (flaws != CERT_TRUST_NO_ERROR) {
      char code[32];
      std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(flaws));
      fail(TransportFailure::tls, failed + "the certificate chain is not valid (" + code + ")");
    }

    std::wstring name = wide_from_utf8(host);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    // This is where the host name comes into the check; the chain built above says nothing about
    // it.
    ssl.pwszServerName = name.data();
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS result{};
    result.cbSize = sizeof result;
    // The return value only tells whether the check could be carried out. The verdict is in
    // result.dwError.
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &result))
      fail(TransportFailure::tls, failed + "cannot check the certificate chain");
    if (result.dwError != 0)
      fail(TransportFailure::tls,
           failed + status_text(static_cast<SECURITY_STATUS>(result.dwError)));
  }

  // Decrypts one record from `encrypted_` into `plain_`; false when a
  // whole record has not arrived yet.
  bool decrypt() {
    if (encrypted_.empty()) return false;
    // Decryption happens in place. The one input buffer is replaced on return by up to four that
    // describe the parts of the record and any bytes behind it.
    SecBuffer buffers[4] = {
        {static_cast<unsigned long>(encrypted_.size()), SECBUFFER_DATA, encrypted_.data()},
        {0, SECBUFFER_EMPTY, nullptr},
        {0, SECBUFFER_EMPTY, nullptr},
        {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc description{SECBUFFER_VERSION, 4, buffers};
    SECURITY_STATUS status = DecryptMessage(&context_, &description, 0, nullptr);
    // Not an error here: read_line() answers false by receiving more, which is appended to the
    // bytes kept.
    if (status == SEC_E_INCOMPLETE_MESSAGE) return false;
    // The server ended the TLS session with a close alert.
    if (status == SEC_I_CONTEXT_EXPIRED)
      fail(TransportFailure::connection, "connection closed by the server");
    if (status == SEC_I_RENEGOTIATE)
      fail(TransportFailure::tls, "the server asked for a renegotiation, which is not supported");
    if (status != SEC_E_OK)
      fail(TransportFailure::connection, "decrypting failed: " + status_text(status));
    // Both buffers point into `encrypted_`: copy before replacing it.
    std::string extra;
    // The parts are found by type, not by position. A record without data adds nothing to `plain_`
    // but still counts as progress, and read_line() tries again.
    for (const auto& b : buffers) {
      if (b.BufferType == SECBUFFER_DATA)
        plain_.append(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
      if (b.BufferType == SECBUFFER_EXTRA)
        extra.assign(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
    }
    encrypted_ = std::move(extra);
    return true;
  }

  void receive_more(Deadline deadline, const std::string& what) {
    // Tested before the read, so the buffer can pass the limit by one read: at most 262144 + 16384
    // = 278528 bytes.
    if (encrypted_.size() > kMaxPending)
      fail(TransportFailure::tls, "TLS record larger than allowed");
    char buffer[16 * 1024];
    std::size_t received = 0;
    asio::error_code result = asio::error::would_block;
    socket_.async_read_some(asio::buffer(buffer), [&](const asio::error_code& ec, std::size_t n) {
      result = ec;
      received = n;
    });
    run_until(
        deadline, [] {}, what);
    if (result == asio::error::eof)
      fail(TransportFailure::connection, "connection closed by the server");
    if (result) fail(TransportFailure::connection, "reading failed: " + result.message());
    encrypted_.append(buffer, received);
  }

  void send_raw(const std::string& data, Deadline deadline, const std::string& what) {
    asio::error_code result = asio::error::would_block;
    // The buffer refers to `data` without copying it, so `data` must live until the handler has
    // run; run_until() does not return before that.
    asio::async_write(socket_, asio::buffer(data),
                      [&](const asio::error_code& ec, std::size_t) { result = ec; });
    run_until(
        deadline, [] {}, what);
    if (result) fail(TransportFailure::connection, "writing failed: " + result.message());
  }

  // Runs the operation just started until it completes or the deadline passes. A normal return
  // means only that the handlers have run; the caller must still look at its own result.
  template <typename Cancel>
  void run_until(Deadline deadline, Cancel cancel, const std::string& what) {
    // An io_context that ran out of work stays stopped, and without this the next run would return
    // at once.
    io_.restart();
    io_.run_until(deadline);
    // Stopped means that no work is left, so the operation finished in time.
    if (io_.stopped()) return;
    cancel();
    asio::error_code ec;
    socket_.close(ec);
    io_.restart();
    // The aborted handlers write to locals of the calling method by reference, so they must run
    // before fail() unwinds that frame.
    io_.run();
    fail(TransportFailure::timeout, "timed out " + what);
  }

  void require_open() {
    if (!connected_ || closed_ || !have_context_)
      throw TransportError(TransportFailure::connection, "connection is closed");
  }

  // Closes before throwing, so that a caller who catches the error cannot go on with a
  // half-finished stream.
  [[noreturn]] void fail(TransportFailure failure, const std::string& message) {
    close();
    throw TransportError(failure, message);
  }

  // Declared before the socket, which is built on it and must be destroyed first.
  asio::io_context io_;
  tcp::socket socket_;
  CredHandle credentials_{};
  CtxtHandle context_{};
  bool have_credentials_ = false;
  bool have_context_ = false;
  // connect() has been called, whether or not it succeeded.
  bool connected_ = false;
  bool closed_ = false;
  SecPkgContext_StreamSizes sizes_{};
  std::string encrypted_;  // received ciphertext not yet decrypted
  std::string plain_;      // decrypted bytes not yet returned
};

}  // namespace

std::unique_ptr<Transport> make_tls_transport() { return std::make_unique<SchannelTransport>(); }

}  // namespace vandrel::smtp
