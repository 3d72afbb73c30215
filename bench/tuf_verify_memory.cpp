// Peak memory of a cold verification of a large targets role: a client
// with only the trusted root refreshes from a repository whose targets
// role lists 100,000 targets (about 30 MB), through the whole workflow
// (fetch, hashes against snapshot, parse, signature check, storing). Each
// run is a freshly executed process, so that its peak is its own (a forked
// child would inherit the parent's freed but resident heap and reuse it
// unseen); printed as the peak resident size (VmHWM) above the resident
// size before the refresh, and as a multiple of the role's size. The
// median of the runs (default 5).
//
//   tuf_verify_memory [targets] [runs]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "tuf/repository.h"
#include "tuf/updater.h"

namespace fs = std::filesystem;
using namespace vandrel::tuf;

using vandrel::bench::median;

namespace {

// Serves the repository's folder from disk, in the chunks a network gives.
class FolderFetcher final : public Fetcher {
 public:
  explicit FolderFetcher(fs::path root) : root_(std::move(root)) {}
  void fetch(const std::string& url, std::uint64_t max_bytes, const Sink& sink) override {
    std::ifstream in(root_ / url.substr(url.find("://") + 3), std::ios::binary);
    if (!in) throw Error(ErrorKind::not_found, "no " + url);
    std::string buf(16 << 10, '\0');
    std::uint64_t total = 0;
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      total += static_cast<std::uint64_t>(in.gcount());
      if (total > max_bytes) throw Error(ErrorKind::too_large, url);
      sink(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
    }
  }

 private:
  fs::path root_;
};

// In a child: refresh a cold client; writes the peak growth in KiB to `out`.
void verify_cold(const fs::path& dir, const fs::path& out) {
  const fs::path client = dir / ("client-" + std::to_string(getpid()));
  fs::create_directories(client / "metadata");
  fs::copy_file(dir / "root.json", client / "metadata/root.json");
  UpdaterConfig config;
  config.metadata_dir = client / "metadata";
  config.metadata_base_url = "file://metadata/";
  config.target_dir = client / "targets";
  config.target_base_url = "file://targets/";
  config.targets_max_length = 1ull << 30;
  config.snapshot_max_length = 1ull << 30;
  Updater updater(config, std::make_shared<FolderFetcher>(dir / "server"));
  const long before = vandrel::bench::status_field(getpid(), "VmRSS");
  updater.refresh();
  const long after = vandrel::bench::status_field(getpid(), "VmHWM");
  std::ofstream(out) << (after - before);
  fs::remove_all(client);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--verify") {
    verify_cold(argv[2], argv[3]);
    return 0;
  }
  const int targets = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const fs::path dir = fs::temp_directory_path() / ("tuf-memory-" + std::to_string(getpid()));
  fs::create_directories(dir);
  {
    RepositoryOptions options;
    options.consistent_snapshot = false;
    Repository repo(options);
    for (int i = 0; i < targets; ++i)
      repo.add_target("releases/" + std::to_string(i) + "/vandrel-" + std::to_string(i) + ".tar.gz",
                      "content " + std::to_string(i));
    repo.publish();
    // The metadata alone: the client fetches no target here.
    fs::create_directories(dir / "server/metadata");
    for (const char* role : {"timestamp", "snapshot", "targets"})
      std::ofstream(dir / "server/metadata" / (std::string(role) + ".json"), std::ios::binary)
          << repo.sign(role);
    std::ofstream(dir / "root.json", std::ios::binary) << repo.root_file(1);
  }
  const double role_mib =
      static_cast<double>(fs::file_size(dir / "server/metadata/targets.json")) / (1 << 20);
  std::vector<double> peaks;
  for (int r = 0; r < runs; ++r) {
    const fs::path out = dir / "peak";
    pid_t pid = fork();
    if (pid == 0) {
      const std::string d = dir.string(), o = out.string();
      execl("/proc/self/exe", argv[0], "--verify", d.c_str(), o.c_str(), nullptr);
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    long kib = 0;
    std::ifstream(out) >> kib;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || kib <= 0) {
      std::fprintf(stderr, "the verification failed\n");
      return 1;
    }
    peaks.push_back(static_cast<double>(kib) / 1024);
  }
  fs::remove_all(dir);
  const double peak = median(peaks);
  std::printf("targets role: %d targets, %.1f MiB\n", targets, role_mib);
  std::printf(
      "cold verification: peak %.1f MiB above the start, %.2fx the role's size (median of %d)\n",
      peak, peak / role_mib, runs);
  return 0;
}
