// A small HTTP/1.1 server on 127.0.0.1 for the TUF tests and benchmarks:
// serves a directory, logs every request path in order, and can be told to
// answer a path with a fixed status or with endless data. Runs on its own
// thread; the destructor stops it.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vandrel::test {

class TufHttpServer {
 public:
  explicit TufHttpServer(std::filesystem::path root);
  // HTTPS with the given PEM certificate chain and private key.
  TufHttpServer(std::filesystem::path root, const std::filesystem::path& cert_chain,
                const std::filesystem::path& private_key);
  ~TufHttpServer();
  TufHttpServer(const TufHttpServer&) = delete;
  TufHttpServer& operator=(const TufHttpServer&) = delete;

  // "http://127.0.0.1:PORT/" (or https)
  std::string base_url() const;
  // Paths of the requests so far, e.g. "/metadata/timestamp.json".
  std::vector<std::string> requests() const;
  void clear_requests();
  // Answer `path` with `status` and an empty body instead of a file.
  void set_status(const std::string& path, int status);
  // Answer `path` with data that never ends (until the client hangs up).
  void set_endless(const std::string& path);
  void clear_overrides();

  struct Impl;

 private:
  void start();
  std::shared_ptr<Impl> impl_;
  std::thread thread_;
};

}  // namespace vandrel::test
