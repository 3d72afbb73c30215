// Child processes on POSIX: posix_spawn with pipes, an environment of the
// child's own, and only the three standard descriptors passed on.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "process/process.h"

extern char** environ;

namespace vandrel::process {
namespace {

std::string errno_text(int error) { return std::strerror(error); }

// How often a reader of standard output that gets nothing looks whether the
// child has ended, and how long after its end the stream may stay open.
constexpr std::chrono::milliseconds kExitCheck{200};
constexpr std::chrono::seconds kOutputGrace{2};

struct Pipe {
  int read = -1;
  int write = -1;
  void open() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw StartError("cannot create a pipe: " + errno_text(errno));
    read = fds[0];
    write = fds[1];
  }
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~Pipe() {
    close_fd(read);
    close_fd(write);
  }
};

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

enum class Detach { None, OwnGroup, OwnSession };

// Starts argv; stdio actions are already in `setup`. Returns the pid.
pid_t spawn(const std::vector<std::string>& argv, const Environment* env, SpawnSetup& setup,
            Detach detach) {
  if (argv.empty() || argv[0].empty()) throw StartError("cannot start a child: no program given");
  // Descriptors opened without O_CLOEXEC by libraries (a log file, say)
  // must not leak into children that outlive or outrank us.
  posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3);

  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(setup.attr(), &defaults);
  posix_spawnattr_setsigmask(setup.attr(), &empty);
  if (detach == Detach::OwnGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(setup.attr(), 0);
  } else if (detach == Detach::OwnSession) {
    flags |= POSIX_SPAWN_SETSID;  // a session and process group of its own
  }
  posix_spawnattr_setflags(setup.attr(), flags);

  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  std::vector<std::string> env_strings;
  std::vector<char*> envp;
  char** envv = environ;
  if (env) {
    for (const auto& [name, value] : *env) env_strings.push_back(name + "=" + value);
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    envv = envp.data();
  }

  pid_t pid = -1;
  const bool has_dir = argv[0].find('/') != std::string::npos;
  int rc = has_dir ? posix_spawn(&pid, argp[0], setup.actions(), setup.attr(), argp.data(), envv)
                   : posix_spawnp(&pid, argp[0], setup.actions(), setup.attr(), argp.data(), envv);
  if (rc != 0) throw StartError("cannot start " + argv[0] + ": " + errno_text(rc));
  return pid;
}

// Reads a child's standard error on a thread of its own, the only one that
// touches that pipe. It ends at the end of the stream or, once the child has
// been reaped, as soon as the pipe is empty: everything the child wrote is
// in the pipe by then, and a grandchild that keeps the pipe open (an ssh that
// restic started, say) cannot hold the run.
class ErrorReader {
 public:
  // Takes ownership of both read ends; `wake` is written to by finish().
  ErrorReader(Pipe& err, Pipe& wake, std::function<void(std::string_view)> sink)
      : sink_(std::move(sink)) {
    std::swap(fd_, err.read);
    std::swap(wake_read_, wake.read);
    std::swap(wake_write_, wake.write);
    thread_ = std::thread([this] { run(); });
  }
  ~ErrorReader() {
    finish();
    Pipe::close_fd(fd_);
    Pipe::close_fd(wake_read_);
    Pipe::close_fd(wake_write_);
  }
  ErrorReader(const ErrorReader&) = delete;
  ErrorReader& operator=(const ErrorReader&) = delete;

  // Called once the child has been reaped: returns when all it wrote has
  // been handed on.
  void finish() {
    if (!thread_.joinable()) return;
    const char c = 0;
    while (::write(wake_write_, &c, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }

 private:
  void deliver(const char* data, ssize_t n) {
    if (!sink_) return;
    try {
      sink_(std::string_view(data, static_cast<std::size_t>(n)));
    } catch (...) {
      // A failing receiver must not stop the draining, or the child blocks.
    }
  }

  void run() {
    char buf[16384];
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents != 0) {
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n > 0) {
          deliver(buf, n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return;  // the end of the stream, or a pipe that cannot be read
      }
      if (fds[1].revents != 0) break;
    }
    // The child has ended: take what is left, without waiting for more.
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n > 0) {
        deliver(buf, n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return;
      }
    }
  }

  std::function<void(std::string_view)> sink_;
  int fd_ = -1;
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::thread thread_;
};

}  // namespace

class Child::Impl {
 public:
  pid_t pid = -1;
  bool own_group = false;
  int out = -1;
  std::unique_ptr<ErrorReader> err;

  // Reading standard output: when to look next whether the child has ended,
  // and once it has, when to stop waiting for the end of the stream.
  std::chrono::steady_clock::time_point next_exit_check{};
  std::optional<std::chrono::steady_clock::time_point> out_deadline;

  std::mutex mutex;  // guards reaped against interrupt()
  bool reaped = false;
  int status = 0;

  ~Impl() {
    close_out();
    wait();
  }

  // Standard output, until its end or, once the child has ended, until the
  // grace after that: a grandchild that keeps the pipe open (a helper in a
  // session of its own, out of reach of a kill of the child's group) must
  // not hold the reader for ever.
  std::size_t read_out(char* buffer, std::size_t size) {
    using clock = std::chrono::steady_clock;
    if (out < 0) return 0;
    for (;;) {
      const auto now = clock::now();
      if (!out_deadline && now >= next_exit_check) {
        if (ended()) {
          out_deadline = now + kOutputGrace;
        } else {
          next_exit_check = now + kExitCheck;
        }
      }
      if (out_deadline && now >= *out_deadline) return 0;
      const auto until = out_deadline ? *out_deadline : next_exit_check;
      const auto wait_ms =
          std::chrono::ceil<std::chrono::milliseconds>(std::max(until - now, clock::duration{}));
      pollfd p{out, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(wait_ms.count()));
      if (ready < 0 && errno != EINTR) throw read_failure(errno);
      if (ready <= 0) continue;
      ssize_t n = ::read(out, buffer, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) throw read_failure(errno);
    }
  }

  std::runtime_error read_failure(int error) const {
    return std::runtime_error("reading from child " + std::to_string(pid) +
                              " failed: " + errno_text(error));
  }

  // Whether the child has ended, without reaping it.
  bool ended() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (reaped) return true;
    }
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno != EINTR) return true;  // nothing left to wait for
    }
    return info.si_pid != 0;
  }

  void close_out() { Pipe::close_fd(out); }

  int wait() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (reaped) return status;
    }
    // Wait without reaping first, so that interrupt() can never signal a
    // pid that has already been given to another process.
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> lock(mutex);
    int raw = 0;
    while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? -WTERMSIG(raw) : -1;
    reaped = true;
    if (err) err->finish();
    return status;
  }

  void interrupt() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!reaped) ::kill(own_group ? -pid : pid, SIGINT);
  }

  void kill() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!reaped) ::kill(own_group ? -pid : pid, SIGKILL);
  }
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::~Child() = default;
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;

std::size_t Child::read_out(char* buffer, std::size_t size) {
  return impl_->read_out(buffer, size);
}
void Child::close_out() { impl_->close_out(); }
int Child::wait() { return impl_->wait(); }
void Child::interrupt() { impl_->interrupt(); }
void Child::kill() { impl_->kill(); }
long Child::id() const { return impl_->pid; }

Environment current_environment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq) env.emplace(std::string(*e, static_cast<std::size_t>(eq - *e)), std::string(eq + 1));
  }
  return env;
}

Child start(const Options& options) {
  SpawnSetup setup;
  Pipe out_pipe, err_pipe, wake_pipe;
  auto plan = [&](Stdio how, Pipe& pipe, int target) {
    if (how == Stdio::Pipe) {
      pipe.open();
      posix_spawn_file_actions_adddup2(setup.actions(), pipe.write, target);
    } else if (how == Stdio::Null) {
      posix_spawn_file_actions_addopen(setup.actions(), target, "/dev/null", O_WRONLY, 0);
    }
  };
  plan(options.out, out_pipe, 1);
  plan(options.err, err_pipe, 2);
  // Made before the child exists, so that nothing can fail between its
  // start and the start of its error reader.
  if (options.err == Stdio::Pipe) wake_pipe.open();
  pid_t pid = spawn(options.argv, options.env ? &*options.env : nullptr, setup,
                    options.own_process_group ? Detach::OwnGroup : Detach::None);
  auto impl = std::make_unique<Child::Impl>();
  impl->pid = pid;
  impl->own_group = options.own_process_group;
  std::swap(impl->out, out_pipe.read);
  if (options.err == Stdio::Pipe) {
    // The child holds the only write end from here on.
    Pipe::close_fd(err_pipe.write);
    impl->err = std::make_unique<ErrorReader>(err_pipe, wake_pipe, options.on_err);
  }
  return Child(std::move(impl));
}

void spawn_detached(const std::vector<std::string>& argv) {
  SpawnSetup setup;
  // In a session of its own: whatever stops the program and its process
  // group or session (a terminal's Ctrl+C or hang-up, a kill of the group)
  // leaves it alone.
  pid_t pid = spawn(argv, nullptr, setup, Detach::OwnSession);
  // Nobody waits for it; a thread of our own reaps it should we outlive it,
  // so that it never lingers as a zombie.
  std::thread([pid] {
    int raw;
    while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

void ignore_broken_pipe_signal() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace vandrel::process
