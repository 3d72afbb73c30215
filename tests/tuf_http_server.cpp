// Coroutine-based Asio implementation of the test HTTP server.
#include "tuf_http_server.h"

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <cctype>
#include <fstream>

namespace vandrel::test {

// Coroutines refer to it by plain pointer: it outlives them, and the
// io_context it owns destroys their frames when it goes.
struct TufHttpServer::Impl {
  std::filesystem::path root;
  // Declared before the acceptor, which is constructed from it and has to be destroyed first.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io};
  // Null means plain HTTP; both session and base_url decide by it.
  std::unique_ptr<asio::ssl::context> tls;
  // Guards the log and the two override maps, which the server thread and the test's thread share.
  // It is mutable so that the const requests() can lock it.
  mutable std::mutex mutex;
  std::vector<std::string> log;
  // Keyed by the path as it stands in the request line, with the leading slash and the percent
  // signs still in place. The same goes for the map below, where being present is what counts, not
  // the value.
  std::map<std::string, int> statuses;
  std::map<std::string, bool> endless;
};

namespace {

// Decodes %XX as web servers do, except "%2F": a slash in a name (a role
// called "a/b") stays part of the name, as with Apache's
// "AllowEncodedSlashes NoDecode".
std::string decode_path(const std::string& raw) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size() &&
        std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
      // "a%20b%2Fc" becomes "a b%2Fc": %20 is replaced and its two digits are skipped, while for
      // %2F the percent sign is copied as it is and the digits follow in the next rounds.
      int v = std::stoi(raw.substr(i + 1, 2), nullptr, 16);
      if (v != '/') {
        out += static_cast<char>(v);
        i += 2;
        continue;
      }
    }
    out += raw[i];
  }
  return out;
}

using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;

// Each extra header line brings its own line end; the empty line that closes the head is added
// here. Connections are not reused, so a body without a Content-Length ends when the connection
// does.
std::string header(int status, const char* reason, const std::string& extra) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nConnection: close\r\n" + extra +
         "\r\n";
}

tcp::socket& lowest(tcp::socket& s) { return s; }
tcp::socket& lowest(asio::ssl::stream<tcp::socket>& s) { return s.next_layer(); }

template <typename Stream>
awaitable<void> serve(TufHttpServer::Impl* impl, Stream& socket) {
  try {
    std::string request;
    // Reads up to the empty line after the headers. A head that does not fit into 16384 bytes
    // makes the read throw, which ends the session without a response.
    co_await asio::async_read_until(socket, asio::dynamic_buffer(request, 16384), "\r\n\r\n",
                                    use_awaitable);
    auto first_space = request.find(' ');
    auto second_space = request.find(' ', first_space + 1);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so two characters from position 4 are
    // taken: "/a".
    std::string path = request.substr(first_space + 1, second_space - first_space - 1);
    int status = 0;
    bool endless = false;
    {
      // The lock is released before the next co_await. Kept across a suspension it would block the
      // single server thread as soon as another session wanted it.
      std::lock_guard lock(impl->mutex);
      impl->log.push_back(path);
      if (auto it = impl->statuses.find(path); it != impl->statuses.end()) status = it->second;
      endless = impl->endless.count(path) > 0;
    }
    if (status) {
      std::string h = header(status, "Status", "Content-Length: 0\r\n");
      co_await asio::async_write(socket, asio::buffer(h), use_awaitable);
    } else if (endless) {
      std::string h = header(200, "OK", "");
      co_await asio::async_write(socket, asio::buffer(h), use_awaitable);
      std::string chunk(65536, 'x');
      // Ends when a write fails because the client has closed, or when the io_context destroys the
      // suspended coroutine.
      for (;;) co_await asio::async_write(socket, asio::buffer(chunk), use_awaitable);
    } else {
      // The leading slash has to go: appending an absolute path with the / operator would replace
      // the root instead of extending it.
      std::filesystem::path file = impl->root / std::filesystem::path(decode_path(path).substr(1));
      std::ifstream in;
      bool climbs = path.find("/../") != std::string::npos || path.ends_with("/..");
      if (!climbs && std::filesystem::is_regular_file(file)) in.open(file, std::ios::binary);
      if (!in.is_open()) {
        std::string h = header(404, "Not Found", "Content-Length: 0\r\n");
        co_await asio::async_write(socket, asio::buffer(h), use_awaitable);
      } else {
        auto size = std::filesystem::file_size(file);
        std::string h = header(200, "OK", "Content-Length: " + std::to_string(size) + "\r\n");
        co_await asio::async_write(socket, asio::buffer(h), use_awaitable);
        std::vector<char> buf(1 << 18);
        while (in) {
          in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
          auto n = static_cast<size_t>(in.gcount());
          // A file of exactly 524288 bytes fills the buffer twice, and the third read returns
          // nothing and ends the loop; the check avoids an empty write.
          if (n) co_await asio::async_write(socket, asio::buffer(buf.data(), n), use_awaitable);
        }
      }
    }
    asio::error_code ec;
    lowest(socket).shutdown(tcp::socket::shutdown_send, ec);
  } catch (const std::exception&) {
    // The client hung up (endless data, a cut-off transfer): nothing to do.
  }
}

awaitable<void> session(TufHttpServer::Impl* impl, tcp::socket socket) {
  if (!impl->tls) {
    co_await serve(impl, socket);
    co_return;
  }
  // The stream takes over the socket and lives in this coroutine's frame, so it lasts until serve
  // has finished.
  asio::ssl::stream<tcp::socket> stream(std::move(socket), *impl->tls);
  try {
    co_await stream.async_handshake(asio::ssl::stream_base::server, use_awaitable);
  } catch (const std::exception&) {
    co_return;  // a client that refused the certificate
  }
  co_await serve(impl, stream);
}

awaitable<void> accept_loop(TufHttpServer::Impl* impl) {
  for (;;) {
    tcp::socket socket = co_await impl->acceptor.async_accept(use_awaitable);
    // Not awaited, so an endless response does not keep other clients from being accepted.
    asio::co_spawn(impl->io, session(impl, std::move(socket)), asio::detached);
  }
}

}  // namespace

TufHttpServer::TufHttpServer(std::filesystem::path root) : impl_(std::make_shared<Impl>()) {
  impl_->root = std::move(root);
  start();
}

TufHttpServer::TufHttpServer(std::filesystem::path root, const std::filesystem::path& cert_chain,
                             const std::filesystem::path& private_key)
    : impl_(std::make_shared<Impl>()) {
  impl_->root = std::move(root);
  // Has to be set before start(), because the server thread reads the pointer without a lock.
  impl_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  impl_->tls->use_certificate_chain_file(cert_chain.string());
  impl_->tls->use_private_key_file(private_key.string(), asio::ssl::context::pem);
  start();
}

void TufHttpServer::start() {
  // Port 0 lets the system choose a free port, so several servers can run at once; base_url asks
  // the acceptor which one it got.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Spawned before the thread calls run(), which would return at once if there were no work. The
  // handler drops the exception with which a failing accept ends the loop.
  asio::co_spawn(impl_->io, accept_loop(impl_.get()), [](std::exception_ptr) {});
  thread_ = std::thread([impl = impl_.get()] { impl->io.run(); });
}

TufHttpServer::~TufHttpServer() {
  // Stopping makes run() return even with transfers still open. The join must follow before the
  // members go, as the thread uses Impl through a plain pointer and destroying a joinable thread
  // terminates the program.
  impl_->io.stop();
  thread_.join();
}

std::string TufHttpServer::base_url() const {
  return std::string(impl_->tls ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port()) + "/";
}

std::vector<std::string> TufHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  // The copy is made under the lock, so the caller can go through it while new requests arrive.
  return impl_->log;
}

void TufHttpServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

void TufHttpServer::set_status(const std::string& path, int status) {
  std::lock_guard lock(impl_->mutex);
  // A status set here wins over an endless body for the same path, and 0 acts as if none were set.
  impl_->statuses[path] = status;
}

void TufHttpServer::set_endless(const std::string& path) {
  std::lock_guard lock(impl_->mutex);
  impl_->endless[path] = true;
}

// The request log is left alone; clear_requests empties that.
void TufHttpServer::clear_overrides() {
  std::lock_guard lock(impl_->mutex);
  impl_->statuses.clear();
  impl_->endless.clear();
}

}  // namespace vandrel::test
