// Downloading a 200 MB target from a server on 127.0.0.1 through the TUF
// client (streamed, hashed with sha256 and sha512, renamed into place),
// beside curl fetching the same file; throughput and peak memory
// (getrusage) of each.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <vector>

#include "tuf/repository.h"
#include "tuf/updater.h"
#include "tuf_http_server.h"

namespace fs = std::filesystem;
using namespace vandrel::tuf;

namespace {

long peak_kib(int who) {
  rusage u{};
  getrusage(who, &u);
  return u.ru_maxrss;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t size = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200) * 1000 * 1000;
  fs::path dir = fs::temp_directory_path() / ("tuf-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "client/metadata");
  fs::create_directories(dir / "client/targets");

  // The repository lists the target; its bytes are written straight to disk
  // so that this process never holds 200 MB.
  std::string chunk(1 << 20, '\0');
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 2654435761u) >> 13);
  auto sha256 = make_hasher("sha256"), sha512 = make_hasher("sha512");
  RepositoryOptions options;
  options.consistent_snapshot = false;
  Repository repo(options);
  repo.publish();
  repo.write(dir / "server/metadata", dir / "server/targets");
  {
    std::ofstream out(dir / "server/targets/big.bin", std::ios::binary);
    for (std::uint64_t done = 0; done < size;) {
      size_t n = static_cast<size_t>(std::min<std::uint64_t>(chunk.size(), size - done));
      out.write(chunk.data(), static_cast<std::streamsize>(n));
      sha256->update(std::string_view(chunk.data(), n));
      sha512->update(std::string_view(chunk.data(), n));
      done += n;
    }
  }
  repo.add_target("small.txt", "x");  // a role entry; big.bin's is made by hand
  repo.role("targets")["targets"]["big.bin"] = {
      {"length", size},
      {"hashes", {{"sha256", sha256->hex_digest()}, {"sha512", sha512->hex_digest()}}}};
  repo.publish();
  repo.write(dir / "server/metadata", dir / "server/targets");
  {
    std::ofstream root(dir / "client/metadata/root.json", std::ios::binary);
    root << repo.root_file(1);
  }

  vandrel::test::TufHttpServer server(dir / "server");
  UpdaterConfig config;
  config.metadata_dir = dir / "client/metadata";
  config.metadata_base_url = server.base_url() + "metadata/";
  config.target_dir = dir / "client/targets";
  config.target_base_url = server.base_url() + "targets/";
  Updater updater(config);
  updater.refresh();
  auto info = updater.get_targetinfo("big.bin");
  long before = peak_kib(RUSAGE_SELF);
  auto start = std::chrono::steady_clock::now();
  updater.download_target(*info);
  double tuf_s = seconds_since(start);
  long after = peak_kib(RUSAGE_SELF);

  // Through GNU time: a child's ru_maxrss starts at its parent's peak (the
  // exec inherits it), so only a small intermediate process shows curl's own.
  std::string out = (dir / "curl.out").string(), url = server.base_url() + "targets/big.bin";
  std::string rss_file = (dir / "curl.rss").string();
  std::vector<char*> args{const_cast<char*>("/usr/bin/time"),
                          const_cast<char*>("-f"),
                          const_cast<char*>("%M"),
                          const_cast<char*>("-o"),
                          rss_file.data(),
                          const_cast<char*>("curl"),
                          const_cast<char*>("-s"),
                          const_cast<char*>("-o"),
                          out.data(),
                          url.data(),
                          nullptr};
  start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = posix_spawn(&pid, "/usr/bin/time", nullptr, nullptr, args.data(), environ);
  int status = 0;
  if (rc == 0) waitpid(pid, &status, 0);
  rc = rc ? rc : WEXITSTATUS(status);
  double curl_s = seconds_since(start);

  double mb = static_cast<double>(size) / 1e6;
  std::printf("target size: %.0f MB\n", mb);
  std::printf(
      "tuf client:  %.2f s, %.0f MB/s (sha256+sha512 verified), peak RSS %ld KiB before, %ld KiB "
      "after\n",
      tuf_s, mb / tuf_s, before, after);
  long curl_kib = 0;
  std::ifstream(rss_file) >> curl_kib;
  std::printf("curl:        %.2f s, %.0f MB/s (exit %d), peak RSS %ld KiB (GNU time)\n", curl_s,
              mb / curl_s, rc, curl_kib);
  fs::remove_all(dir);
  return 0;
}
