// The mail test fixtures: CA and certificates through the openssl command,
// the Python server as a child with pipes, and sockets that never answer.
#include "test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "test_support.h"

extern char** environ;

namespace vandrel::test {
namespace {

void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.timeout_seconds = 60;
  RunResult r = run(argv, options);
  if (r.status != 0) throw std::runtime_error("openssl " + args.front() + " failed: " + r.err);
}

// A CA certificate and key under `dir`.
TestPki::Pair make_ca(const fs::path& dir, const std::string& name) {
  TestPki::Pair ca{dir / (name + ".pem"), dir / (name + ".key")};
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", ca.key.string(), "-out", ca.cert.string(), "-days", "3", "-subj",
           "/CN=" + name, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
           "keyUsage=critical,keyCertSign,cRLSign"});
  return ca;
}

TestPki::Pair make_server(const fs::path& dir, const std::string& file, const std::string& dns,
                          const TestPki::Pair& ca) {
  TestPki::Pair pair{dir / (file + ".pem"), dir / (file + ".key")};
  fs::path csr = dir / (file + ".csr");
  fs::path ext = dir / (file + ".ext");
  write_file(
      ext,
      "subjectAltName=DNS:" + dns +
          "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           pair.key.string(), "-out", csr.string(), "-subj", "/CN=" + dns});
  openssl({"x509", "-req", "-in", csr.string(), "-CA", ca.cert.string(), "-CAkey", ca.key.string(),
           "-CAcreateserial", "-out", pair.cert.string(), "-days", "3", "-extfile", ext.string()});
  return pair;
}

std::uint16_t bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("getsockname");
  return ntohs(addr.sin_port);
}

int bind_loopback() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("bind");
  return fd;
}

}  // namespace

const TestPki& TestPki::get() {
  static TempDir dir;
  static const TestPki pki = [] {
    TestPki p;
    Pair ca = make_ca(dir.path(), "Vandrel Test CA");
    Pair stranger = make_ca(dir.path(), "Untrusted Test CA");
    p.trusted_ca = ca.cert;
    p.localhost = make_server(dir.path(), "localhost", "localhost", ca);
    p.other_name = make_server(dir.path(), "other", "mail.example.org", ca);
    p.untrusted = make_server(dir.path(), "untrusted", "localhost", stranger);
    fs::create_directory(dir / "empty-cert-dir");
    return p;
  }();
  return pki;
}

void trust_test_ca() {
  const TestPki& pki = TestPki::get();
  setenv("SSL_CERT_FILE", pki.trusted_ca.c_str(), 1);
  setenv("SSL_CERT_DIR", (pki.trusted_ca.parent_path() / "empty-cert-dir").c_str(), 1);
}

SmtpTestServer::SmtpTestServer(const Options& options) {
  int in_pipe[2], out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  std::vector<std::string> args = {"/usr/bin/python3",
                                   VANDREL_SMTP_SERVER_SCRIPT,
                                   "--cert",
                                   options.certificate.cert.string(),
                                   "--key",
                                   options.certificate.key.string(),
                                   "--mode",
                                   options.mode,
                                   "--user",
                                   kTestUser,
                                   "--password",
                                   kTestPassword,
                                   "--port",
                                   std::to_string(options.port)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  close(out_pipe[1]);
  stdin_fd_ = in_pipe[1];
  stdout_fd_ = out_pipe[0];
  if (rc != 0) throw std::runtime_error("cannot start the SMTP test server");
  pid_ = pid;
  std::string ready = read_line(20000);
  if (ready.rfind("ready ", 0) != 0)
    throw std::runtime_error("SMTP test server did not start: " + ready);
  port_ = static_cast<std::uint16_t>(std::stoi(ready.substr(6)));
}

SmtpTestServer::~SmtpTestServer() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (stdout_fd_ >= 0) close(stdout_fd_);
}

std::string SmtpTestServer::read_line(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "[timed out]";
    pollfd p{stdout_fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(stdout_fd_, buf, sizeof buf);
    if (n <= 0) return "[server ended]";
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

nlohmann::json SmtpTestServer::next_session() {
  std::string line = read_line(20000);
  auto record = nlohmann::json::parse(line, nullptr, false);
  if (record.is_discarded()) {
    ADD_FAILURE() << "no session record from the SMTP test server: " << line;
    return nlohmann::json::object();
  }
  return record;
}

RefusingPort::RefusingPort() : fd_(bind_loopback()), port_(bound_port(fd_)) {}
RefusingPort::~RefusingPort() { close(fd_); }

SilentPort::SilentPort() : fd_(bind_loopback()), port_(bound_port(fd_)) {
  if (listen(fd_, 16) != 0) throw std::runtime_error("listen");
}
SilentPort::~SilentPort() { close(fd_); }

}  // namespace vandrel::test
