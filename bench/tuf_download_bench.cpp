// Downloading a 200 MB target from an HTTPS server on 127.0.0.1 through
// the TUF client (streamed, hashed with sha256 and sha512, flushed to disk
// and renamed into place), beside curl fetching the same file over the
// same HTTPS: the medians of paired runs (default 5, the two of a pair in
// turn order) and their ratio, and the peak memory (getrusage) of each.
// curl leaves its file in the page cache, the client waits until its file
// is on the disk; so curl is timed twice, as it is and with an fsync of its
// file after it, the like for like. The load average is printed beside,
// since the machine may be shared.
//
//   tuf_download_bench [megabytes] [rounds]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "tuf/repository.h"
#include "tuf/updater.h"
#include "tuf_http_server.h"

namespace fs = std::filesystem;
using namespace vandrel::tuf;

using vandrel::bench::median;

namespace {

long peak_kib(int who) {
  rusage u{};
  getrusage(who, &u);
  return u.ru_maxrss;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs `argv` (found on PATH) and waits; its exit status.
int run(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return 127;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// A CA and a server certificate for 127.0.0.1 in `dir`.
void make_certificates(const fs::path& dir) {
  const std::string ca = (dir / "ca.pem").string(), ca_key = (dir / "ca.key").string(),
                    csr = (dir / "server.csr").string(), ext = (dir / "ext.cnf").string();
  std::ofstream(ext) << "subjectAltName=IP:127.0.0.1\n";
  int rc =
      run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
           "-nodes", "-keyout", ca_key, "-out", ca, "-subj", "/CN=bench CA", "-days", "1"});
  rc |=
      run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", (dir / "server.key").string(), "-out", csr, "-subj", "/CN=127.0.0.1"});
  rc |= run({"openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
             "-out", (dir / "server.pem").string(), "-days", "1", "-extfile", ext});
  if (rc != 0) {
    std::fprintf(stderr, "openssl could not make the certificates\n");
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t size = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200) * 1000 * 1000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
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

  make_certificates(dir);
  vandrel::test::TufHttpServer server(dir / "server", dir / "server.pem", dir / "server.key");
  UpdaterConfig config;
  config.metadata_dir = dir / "client/metadata";
  config.metadata_base_url = server.base_url() + "metadata/";
  config.target_dir = dir / "client/targets";
  config.target_base_url = server.base_url() + "targets/";
  config.fetcher.ca_file = dir / "ca.pem";
  Updater updater(config);
  updater.refresh();
  auto info = updater.get_targetinfo("big.bin");

  const std::string out = (dir / "curl.out").string(), url = server.base_url() + "targets/big.bin";
  const std::string rss_file = (dir / "curl.rss").string(), ca = (dir / "ca.pem").string();
  auto tuf_once = [&] {
    fs::remove(config.target_dir / "big.bin");
    auto start = std::chrono::steady_clock::now();
    updater.download_target(*info);
    return seconds_since(start);
  };
  // Through GNU time: a child's ru_maxrss starts at its parent's peak (the
  // exec inherits it), so only a small intermediate process shows curl's own.
  int curl_status = 0;
  std::vector<double> tuf_s, curl_s, curl_sync_s;
  auto curl_once = [&] {
    fs::remove(out);
    auto start = std::chrono::steady_clock::now();
    curl_status |= run({"/usr/bin/time", "-f", "%M", "-o", rss_file, "curl", "-s", "--cacert", ca,
                        "-o", out, url});
    curl_s.push_back(seconds_since(start));
    const int fd = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) curl_status |= 1;
    if (fd >= 0) ::close(fd);
    curl_sync_s.push_back(seconds_since(start));
  };
  double load[3] = {};
  getloadavg(load, 3);
  long before = peak_kib(RUSAGE_SELF);
  for (int r = 0; r < rounds; ++r) {
    if (r % 2) {
      curl_once();
      tuf_s.push_back(tuf_once());
    } else {
      tuf_s.push_back(tuf_once());
      curl_once();
    }
  }
  long after = peak_kib(RUSAGE_SELF);
  double load_after[3] = {};
  getloadavg(load_after, 3);

  const double mb = static_cast<double>(size) / 1e6;
  std::printf("target size: %.0f MB over HTTPS on 127.0.0.1, median of %d paired runs\n", mb,
              rounds);
  std::printf(
      "tuf client:  %.2f s, %.0f MB/s (sha256+sha512 verified), peak RSS %ld KiB before, %ld KiB "
      "after\n",
      median(tuf_s), mb / median(tuf_s), before, after);
  long curl_kib = 0;
  std::ifstream(rss_file) >> curl_kib;
  std::printf("curl:        %.2f s, %.0f MB/s (exit %d), peak RSS %ld KiB (GNU time)\n",
              median(curl_s), mb / median(curl_s), curl_status, curl_kib);
  std::printf("curl, fsync: %.2f s, %.0f MB/s\n", median(curl_sync_s), mb / median(curl_sync_s));
  std::printf("tuf client / curl: %.2fx, / curl with fsync: %.2fx (ratios of the medians)\n",
              median(tuf_s) / median(curl_s), median(tuf_s) / median(curl_sync_s));
  std::printf("load average: %.2f before, %.2f after (1 minute)\n", load[0], load_after[0]);
  fs::remove_all(dir);
  return 0;
}
