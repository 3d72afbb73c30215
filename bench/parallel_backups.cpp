// Many repositories at once: the built agent with N repositories (default
// 200), all due at start, and a fake restic whose backup takes a second.
// Measures the highest number of restic processes alive at once, which the
// agent bounds by MAX_PARALLEL_BACKUPS, the time until every repository has
// been backed up once, and the agent's peak threads and descriptors.
//
//   bench_parallel_backups [repositories] [MAX_PARALLEL_BACKUPS]
//
// The fake restic notes "+" when it starts and "-" before it ends in one
// file (appends of a few bytes do not interleave); the order of the notes is
// the order of the events. No mail server is configured: each report fails
// at once and is logged.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "bench_support.h"

namespace fs = std::filesystem;

using vandrel::bench::status_field;

namespace {

long open_descriptors(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int repositories = argc > 1 ? std::atoi(argv[1]) : 200;
  const char* bound = argc > 2 ? argv[2] : nullptr;
  const auto dir = fs::temp_directory_path() / ("vandrel-parallel-" + std::to_string(getpid()));
  const auto work = dir / "work";
  const auto events = dir / "events";
  fs::create_directories(work);
  {
    std::ofstream fake(work / "vandrel_linux_64");
    fake << "#!/bin/sh\n"
            "echo + >> '"
         << events.string()
         << "'\n"
            "case \"$3\" in unlock) echo - >> '"
         << events.string()
         << "'; exit 0 ;; esac\n"
            "sleep 1\n"
            "echo '{\"message_type\":\"summary\",\"snapshot_id\":\"s\",\"files_new\":0,"
            "\"files_changed\":0,\"dirs_new\":0,\"dirs_unmodified\":0,\"total_duration\":1.0}'\n"
            "echo - >> '"
         << events.string() << "'\n";
  }
  fs::permissions(work / "vandrel_linux_64", fs::perms::owner_all);
  {
    std::ofstream config(dir / "config.json");
    config << "{\"LOG_LEVEL\":null,";
    if (bound) config << "\"MAX_PARALLEL_BACKUPS\":" << bound << ",";
    config << "\"REPOSITORIES\":[";
    for (int i = 0; i < repositories; ++i)
      config << (i ? "," : "") << "{\"REPO_NAME\":\"repo" << i
             << "\",\"REPO_BACKEND\":\"LOCAL\",\"REPO_URL\":\"/none\",\"FILES_TO_BACKUP\":\"/x\","
                "\"EXCLUDE_FILES\":\"\",\"RESTIC_PASSWORD\":\"pw\",\"RESTIC_PACK_SIZE\":\"16\","
                "\"BACKUP_INTERVAL\":1440}";
    config << "]}";
  }

  const auto start = std::chrono::steady_clock::now();
  pid_t agent = fork();
  if (agent == 0) {
    if (chdir(work.c_str()) != 0) _exit(127);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("DISPLAY");
    if (!freopen("/dev/null", "w", stdout) || !freopen((dir / "agent.err").c_str(), "w", stderr))
      _exit(127);
    execl(VANDREL_AGENT, VANDREL_AGENT, static_cast<char*>(nullptr));
    _exit(127);
  }

  long alive = 0, most_alive = 0, backups_done = 0, threads = 0, descriptors = 0;
  std::size_t read_so_far = 0;
  std::chrono::duration<double> all_done{};
  while (backups_done < repositories) {
    threads = std::max(threads, status_field(agent, "Threads"));
    descriptors = std::max(descriptors, open_descriptors(agent));
    std::ifstream in(events);
    std::string notes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (; read_so_far < notes.size(); ++read_so_far) {
      const char c = notes[read_so_far];
      if (c == '+') most_alive = std::max(most_alive, ++alive);
      if (c == '-') --alive;
    }
    // Every run notes two starts and two ends: the unlock and the backup.
    backups_done = static_cast<long>(std::count(notes.begin(), notes.end(), '-')) / 2;
    all_done = std::chrono::steady_clock::now() - start;
    if (waitpid(agent, nullptr, WNOHANG) == agent) {
      std::cerr << "the agent ended early; see its log:\n";
      std::ifstream err(dir / "agent.err");
      std::cerr << err.rdbuf();
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(agent, SIGTERM);
  waitpid(agent, nullptr, 0);
  fs::remove_all(dir);

  std::printf("%d repositories, MAX_PARALLEL_BACKUPS %s, restic's backup takes 1 s\n", repositories,
              bound ? bound : "unset (default)");
  std::printf("most restic processes alive at once: %ld\n", most_alive);
  std::printf("every repository backed up once after: %.1f s\n", all_done.count());
  std::printf("agent's peak threads: %ld, peak open descriptors: %ld\n", threads, descriptors);
  return 0;
}
