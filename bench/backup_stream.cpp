// Throughput and peak memory of the backup run's stream handling.
//
// A generator stands in for restic and writes N status lines and a summary.
// The agent's backup path reads them, parses and prints each one to
// /dev/null; beside it, the same stream goes through `cat` to /dev/null.
// Each side runs as a child process so that its peak resident set is its own.
//
//   bench_backup_stream [lines]          (default 1,000,000)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "app/backup.h"
#include "base/console.h"

namespace fs = std::filesystem;
using vandrel::app::Json;

namespace {

int generate(long lines) {
  std::string buffer;
  char line[512];
  for (long i = 0; i < lines; ++i) {
    int n = std::snprintf(
        line, sizeof line,
        "{\"message_type\":\"status\",\"seconds_elapsed\":%ld,\"percent_done\":%.6f,"
        "\"total_files\":%ld,\"files_done\":%ld,\"total_bytes\":%ld,\"bytes_done\":%ld,"
        "\"current_files\":[\"/srv/data/projects/file-%ld.dat\"]}\n",
        i / 1000, static_cast<double>(i) / static_cast<double>(lines), lines, i, lines * 4096,
        i * 4096, i);
    buffer.append(line, static_cast<std::size_t>(n));
    if (buffer.size() > 1 << 16) {
      std::fwrite(buffer.data(), 1, buffer.size(), stdout);
      buffer.clear();
    }
  }
  buffer +=
      "{\"message_type\":\"summary\",\"snapshot_id\":\"bench\",\"files_new\":1,\"files_changed\":0,"
      "\"dirs_new\":0,\"dirs_unmodified\":0,\"total_duration\":1.0}\n";
  std::fwrite(buffer.data(), 1, buffer.size(), stdout);
  return 0;
}

struct Measured {
  double seconds;
  long peak_kib;
};

template <typename Body>
Measured in_child(Body body) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    _exit(body());
  }
  int status;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::cerr << "child failed\n";
  return {secs, usage.ru_maxrss};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--generate") == 0) return generate(std::atol(argv[2]));
  long lines = argc > 1 ? std::atol(argv[1]) : 1000000;
  const std::string self = fs::canonical("/proc/self/exe").string();
  const auto dir = fs::temp_directory_path() / ("vandrel-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const auto fake = dir / "restic";
  {
    std::ofstream script(fake);
    script << "#!/bin/sh\ncase \"$3\" in unlock) exit 0 ;; esac\nexec '" << self << "' --generate "
           << lines << "\n";
  }
  fs::permissions(fake, fs::perms::owner_all);

  auto agent = in_child([&] {
    vandrel::app::BackupEdges edges;
    edges.restic = fake.string();
    edges.report = [](const vandrel::app::RepoConfig&, const Json&, int) {};
    Json repo = {{"REPO_NAME", "bench"},    {"REPO_BACKEND", "LOCAL"},
                 {"REPO_URL", "/none"},     {"FILES_TO_BACKUP", "/srv/data"},
                 {"EXCLUDE_FILES", ""},     {"RESTIC_PASSWORD", "x"},
                 {"RESTIC_PACK_SIZE", "16"}};
    vandrel::app::backup(repo, true, edges);
    return 0;
  });
  auto cat = in_child([&] {
    std::string cmd = "'" + self + "' --generate " + std::to_string(lines) + " | cat";
    return std::system(cmd.c_str()) == 0 ? 0 : 1;
  });
  fs::remove_all(dir);

  std::printf("%-28s %12s %14s %12s\n", "path", "seconds", "lines/second", "peak KiB");
  std::printf("%-28s %12.2f %14.0f %12ld\n", "agent backup run", agent.seconds,
              static_cast<double>(lines) / agent.seconds, agent.peak_kib);
  std::printf("%-28s %12.2f %14.0f %12ld\n", "generator | cat", cat.seconds,
              static_cast<double>(lines) / cat.seconds, cat.peak_kib);
  std::printf("(peak of `generator | cat` is the largest of the shell, generator and cat)\n");
  return 0;
}
