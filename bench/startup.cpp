// Start-up with many repositories: the built agent beside a small Python
// peer that reads the same configuration, checks every entry and starts
// restic for the first one. For 1, 200 and 10,000 repositories it measures
// the time from the exec to the first restic start, and with 10,000 the
// agent's threads and memory while every job is due at once, beside the
// same figures for one repository.
//
//   bench_startup [rounds]
//
// Every figure is the median of `rounds` paired runs (default 5; the two of
// a pair in turn order), printed with the ratio of the pair. The fake restic
// leaves a file when it starts; its backups take a second, so that runs
// overlap as they would.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using vandrel::bench::median;
using vandrel::bench::status_field;

namespace {

constexpr const char* kPeer = R"PY(
import json, os, subprocess
with open("../config.json", encoding="utf-8") as f:
    config = json.load(f)
keys = ("REPO_NAME", "REPO_BACKEND", "REPO_URL", "FILES_TO_BACKUP", "RESTIC_PASSWORD",
        "BACKUP_INTERVAL")
valid = [r for r in config["REPOSITORIES"] if all(r.get(k) is not None for k in keys)]
first = valid[0]
env = dict(os.environ, RESTIC_REPOSITORY=first["REPO_URL"], RESTIC_PASSWORD=first["RESTIC_PASSWORD"])
subprocess.run(["./vandrel_linux_64", "-r", first["REPO_URL"], "unlock"], env=env)
)PY";

struct Setup {
  fs::path dir, work, marker;
  explicit Setup(int repositories) {
    dir = fs::temp_directory_path() /
          ("vandrel-startup-" + std::to_string(getpid()) + "-" + std::to_string(repositories));
    work = dir / "work";
    marker = dir / "restic-started";
    fs::create_directories(work);
    {
      std::ofstream fake(work / "vandrel_linux_64");
      fake << "#!/bin/sh\n: > '" << marker.string()
           << "'\n"
              "case \"$3\" in unlock) exit 0 ;; esac\n"
              "sleep 1\n"
              "echo '{\"message_type\":\"summary\",\"snapshot_id\":\"s\",\"files_new\":0,"
              "\"files_changed\":0,\"dirs_new\":0,\"dirs_unmodified\":0,\"total_duration\":1.0}'\n";
    }
    fs::permissions(work / "vandrel_linux_64", fs::perms::owner_all);
    std::ofstream(work / "peer.py") << kPeer;
    std::ofstream config(dir / "config.json");
    config << "{\"LOG_LEVEL\":null,\"REPOSITORIES\":[";
    for (int i = 0; i < repositories; ++i)
      config << (i ? "," : "") << "{\"REPO_NAME\":\"repo" << i
             << "\",\"REPO_BACKEND\":\"LOCAL\",\"REPO_URL\":\"/none/repo" << i
             << "\",\"FILES_TO_BACKUP\":\"/x\",\"EXCLUDE_FILES\":\"\",\"RESTIC_PASSWORD\":\"pw\","
                "\"RESTIC_PACK_SIZE\":\"16\",\"BACKUP_INTERVAL\":1440}";
    config << "]}";
  }
  ~Setup() { fs::remove_all(dir); }
  // A fresh start: no state file, no marker.
  void reset() const {
    fs::remove(marker);
    fs::remove(dir / "backup_state.json");
  }
};

pid_t start(const Setup& s, const std::vector<std::string>& argv) {
  std::fflush(stdout);  // else the child's freopen writes the parent's buffer again
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    if (chdir(s.work.c_str()) != 0) _exit(127);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("DISPLAY");
    if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(127);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  setpgid(pid, pid);
  return pid;
}

void end(pid_t pid) {
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Seconds from the start of `argv` until restic has been started.
double until_restic(const Setup& s, const std::vector<std::string>& argv) {
  s.reset();
  const auto t0 = Clock::now();
  pid_t pid = start(s, argv);
  while (!fs::exists(s.marker)) {
    if (waitpid(pid, nullptr, WNOHANG) == pid && !fs::exists(s.marker)) {
      std::fprintf(stderr, "%s ended before starting restic\n", argv[0].c_str());
      std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  end(pid);
  return seconds;
}

struct Footprint {
  double threads = 0, rss_mib = 0;
};

// The agent's highest thread count and resident memory over its first
// seconds, while the jobs that all fell due at start are being worked off.
Footprint footprint(const Setup& s, const std::string& agent, std::chrono::seconds watch) {
  s.reset();
  pid_t pid = start(s, {agent});
  Footprint f;
  const auto until = Clock::now() + watch;
  while (Clock::now() < until && waitpid(pid, nullptr, WNOHANG) != pid) {
    f.threads = std::max(f.threads, static_cast<double>(status_field(pid, "Threads")));
    f.rss_mib = std::max(f.rss_mib, status_field(pid, "VmHWM") / 1024.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  end(pid);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string agent = VANDREL_AGENT;
  std::printf("start-up: exec to the first restic start, median of %d paired runs\n", rounds);
  std::printf("%14s %12s %12s %16s\n", "repositories", "agent ms", "peer ms", "agent / peer");
  for (int n : {1, 200, 10000}) {
    Setup s(n);
    std::vector<double> a, p, ratio;
    for (int r = 0; r < rounds; ++r) {
      double ta, tp;
      if (r % 2) {
        tp = until_restic(s, {"python3", "peer.py"});
        ta = until_restic(s, {agent});
      } else {
        ta = until_restic(s, {agent});
        tp = until_restic(s, {"python3", "peer.py"});
      }
      a.push_back(ta * 1000);
      p.push_back(tp * 1000);
      ratio.push_back(ta / tp);
    }
    std::printf("%14d %12.1f %12.1f %15.2fx\n", n, median(a), median(p), median(ratio));
  }

  std::printf("\nagent's peak threads and memory over its first 5 s, median of %d paired runs\n",
              rounds);
  Setup one(1), many(10000);
  std::vector<double> t1, t2, m1, m2, tr, mr;
  for (int r = 0; r < rounds; ++r) {
    Footprint a = footprint(one, agent, std::chrono::seconds(5));
    Footprint b = footprint(many, agent, std::chrono::seconds(5));
    t1.push_back(a.threads);
    t2.push_back(b.threads);
    m1.push_back(a.rss_mib);
    m2.push_back(b.rss_mib);
    tr.push_back(b.threads / a.threads);
    mr.push_back(b.rss_mib / a.rss_mib);
  }
  std::printf("%14s %12s %12s %16s\n", "", "1 repo", "10,000", "10,000 / 1");
  std::printf("%14s %12.0f %12.0f %15.2fx\n", "threads", median(t1), median(t2), median(tr));
  std::printf("%14s %12.1f %12.1f %15.2fx\n", "peak RSS MiB", median(m1), median(m2), median(mr));
  return 0;
}
