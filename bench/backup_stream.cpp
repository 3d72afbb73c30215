// Throughput and peak memory of the backup run's stream handling.
//
// A file of N prepared status lines and a summary is written first. A fake
// restic sends it with `cat` through the agent's whole backup path (line
// splitting, rendering, console lines to /dev/null); beside it the same file
// goes through `cat | cat` to /dev/null. Each side runs in a child process of
// its own, several times; the fastest run of each counts. The agent's peak
// is the whole process's (VmHWM: every thread and buffer it has).
//
//   bench_backup_stream [lines] [runs]     (default 1,000,000 lines, 3 runs)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "app/run/backup.h"

namespace fs = std::filesystem;
using vandrel::app::Json;

namespace {

void prepare(const fs::path& file, long lines) {
  std::ofstream out(file, std::ios::binary);
  char line[512];
  for (long i = 0; i < lines; ++i) {
    int n = std::snprintf(
        line, sizeof line,
        "{\"message_type\":\"status\",\"seconds_elapsed\":%ld,\"percent_done\":%.17g,"
        "\"total_files\":%ld,\"files_done\":%ld,\"total_bytes\":%ld,\"bytes_done\":%ld,"
        "\"current_files\":[\"/srv/data/projects/file-%ld.dat\"]}\n",
        i / 1000, static_cast<double>(i) / static_cast<double>(lines), lines, i, lines * 4096,
        i * 4096, i);
    out.write(line, n);
  }
  out << "{\"message_type\":\"summary\",\"snapshot_id\":\"bench\",\"files_new\":1,"
         "\"files_changed\":0,\"dirs_new\":0,\"dirs_unmodified\":0,\"total_duration\":1.0}\n";
}

long peak_kib_of_self() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

struct Measured {
  double seconds;
  long peak_kib;
};

// Runs `body` in a child with standard output on /dev/null; the child
// reports its own peak through a pipe.
template <typename Body>
Measured in_child(Body body) {
  int report[2];
  if (pipe(report) != 0) std::abort();
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    int status = body();
    long peak = peak_kib_of_self();
    (void)!write(report[1], &peak, sizeof peak);
    _exit(status);
  }
  close(report[1]);
  int status;
  waitpid(pid, &status, 0);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long peak = -1;
  (void)!read(report[0], &peak, sizeof peak);
  close(report[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::cerr << "child failed\n";
  return {secs, peak};
}

}  // namespace

int main(int argc, char** argv) {
  const long lines = argc > 1 ? std::atol(argv[1]) : 1000000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const auto dir = fs::temp_directory_path() / ("vandrel-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const auto file = dir / "status.jsonl";
  prepare(file, lines);
  const auto fake = dir / "restic";
  {
    std::ofstream script(fake);
    script << "#!/bin/sh\ncase \"$3\" in unlock) exit 0 ;; esac\nexec cat '" << file.string()
           << "'\n";
  }
  fs::permissions(fake, fs::perms::owner_all);

  Measured agent{1e9, 0}, piped{1e9, 0};
  for (int i = 0; i < runs; ++i) {
    auto a = in_child([&] {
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
    auto c = in_child([&] {
      std::string cmd = "cat '" + file.string() + "' | cat";
      return std::system(cmd.c_str()) == 0 ? 0 : 1;
    });
    if (a.seconds < agent.seconds) agent.seconds = a.seconds;
    agent.peak_kib = std::max(agent.peak_kib, a.peak_kib);
    if (c.seconds < piped.seconds) piped.seconds = c.seconds;
  }
  const auto bytes = fs::file_size(file);
  fs::remove_all(dir);

  std::printf("%ld status lines, %.0f MB, fastest of %d runs\n", lines, bytes / 1e6, runs);
  std::printf("%-24s %10s %14s %10s\n", "path", "seconds", "lines/second", "MB/s");
  std::printf("%-24s %10.3f %14.0f %10.0f\n", "agent backup run", agent.seconds,
              static_cast<double>(lines) / agent.seconds, bytes / 1e6 / agent.seconds);
  std::printf("%-24s %10.3f %14.0f %10.0f\n", "cat | cat", piped.seconds,
              static_cast<double>(lines) / piped.seconds, bytes / 1e6 / piped.seconds);
  std::printf("ratio agent / cat | cat: %.2f\n", agent.seconds / piped.seconds);
  std::printf("agent peak memory (whole process, VmHWM): %ld KiB\n", agent.peak_kib);
  return 0;
}
