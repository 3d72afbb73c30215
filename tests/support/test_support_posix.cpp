// run() on POSIX: fork and exec with pipes, a poll loop and a deadline.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "test_support.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace vandrel::test {

// Prepares the environment and the arguments before fork(), so that the child has little left to
// do but redirect its streams and exec. The parent then reads both output streams in one loop, so
// that neither pipe can fill up and block the child while the other is being read.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  int out_pipe[2], err_pipe[2], in_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC) || pipe2(in_pipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");

  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Removals come before overrides, so a name in both lists ends up set to its override.
  for (const auto& name : options.env_remove) env.erase(name);
  for (const auto& [k, v] : options.env_overrides) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // execve() wants null-terminated arrays of pointers. They point into env_strings and args, which
  // must not change from here on.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Makes the child the leader of its own process group, so that the kill() calls below reach
    // its descendants as well, but not the test itself.
    setpgid(0, 0);
    // dup2() clears close-on-exec on the copies, so descriptors 0 to 2 survive the exec while the
    // pipes' own descriptors are closed by it.
    dup2(options.stdin_text ? in_pipe[0] : open("/dev/null", O_RDONLY), 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // A failed chdir shows up as exit status 126 and a failed exec as 127. _exit() keeps the child
    // from running the test's exit handlers and flushing its buffers. execve() does not search
    // PATH, so argv[0] has to be a path.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    execve(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  // While the parent held a write end open, reading would never come to the end of the stream.
  close(out_pipe[1]);
  close(err_pipe[1]);
  close(in_pipe[0]);
  if (options.stdin_text) {
    // Small inputs only; the pipe buffer holds them.
    (void)!write(in_pipe[1], options.stdin_text->data(), options.stdin_text->size());
  }
  // Tells the child that its input has ended; without this a program that reads to the end would
  // wait.
  close(in_pipe[1]);

  RunResult result;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  bool killed = false;
  bool stopped = false;
  // Ends when both streams have been closed by everyone who holds them, not when the child exits.
  // A descendant that keeps one open holds the loop until the deadline.
  while (open_fds > 0) {
    // Worked out again in each round, so the limit covers the whole run and not each wait.
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) {
      kill(-pid, SIGKILL);
      killed = true;
      break;
    }
    // A failed poll(), for instance one interrupted by a signal, leads to another round with the
    // remaining time.
    if (poll(fds, 2, left) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      // Zero is the end of the stream; an error is treated the same way. poll() skips negative
      // descriptors, so setting -1 takes the stream out of the loop.
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
        // Searches all the text so far and not just the new piece, since "ready" may arrive as
        // "rea" and "dy". The signal is sent once, and reading goes on for what the child still
        // writes.
        if (!options.stop_when.empty() && !stopped &&
            (result.out.find(options.stop_when) != std::string::npos ||
             result.err.find(options.stop_when) != std::string::npos)) {
          kill(-pid, options.stop_signal);
          stopped = true;
        }
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  if (killed) result.err += "\n[test harness: killed after timeout]";
  // Exit code 3 gives 3, while an end by SIGKILL, as after the timeout, gives -9.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return result;
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void binary_standard_streams() {}

std::intptr_t open_inheritable(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);  // no O_CLOEXEC
  if (fd < 0) throw std::runtime_error("cannot open " + path.string());
  return fd;
}

void close_inheritable(std::intptr_t value) { ::close(static_cast<int>(value)); }

bool is_open_on(std::intptr_t value, const fs::path& path) {
  // Device and inode together identify a file, so another path or a link to it matches too. A
  // descriptor that is not open makes fstat() fail, which gives false.
  struct stat open_file {
  }, named{};
  return ::fstat(static_cast<int>(value), &open_file) == 0 && ::stat(path.c_str(), &named) == 0 &&
         open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

bool give_console() { return true; }

bool under_wine() { return false; }

bool kill_process(long id) { return ::kill(static_cast<pid_t>(id), SIGKILL) == 0; }

}  // namespace vandrel::test
