// Child processes started from argument lists, never through a shell, with an
// environment of their own and optionally captured output.
//
// A Child owns its process: destroying it without wait() waits for the
// process (so no zombie is left); copying is deleted. All calls on one Child
// come from one thread, except interrupt(), which any thread may call.
//
// Each captured stream has one owner. Standard output belongs to the thread
// that calls read_out(); captured standard error is read by the Child itself,
// on a thread of its own that alone touches that pipe, so that a child can
// write any amount to it at any time without blocking.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vandrel::process {

// A child's environment: name to value.
using Environment = std::map<std::string, std::string>;

// The program's own environment, as it is now.
Environment current_environment();

// Raised when a child cannot be started; the message names the program.
class StartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Stdio {
  Inherit,  // the program's own stream
  Pipe,     // captured: read through the Child
  Null,     // the null device
};

struct Options {
  // argv[0] is the program; a name with a directory part is taken relative
  // to the program's working directory, a bare name is looked up in PATH.
  std::vector<std::string> argv;
  // None: the program's environment, unchanged.
  std::optional<Environment> env;
  Stdio out = Stdio::Inherit;
  Stdio err = Stdio::Inherit;
  // With err = Stdio::Pipe: receives each piece of standard error as it
  // arrives, on the Child's error reader thread (so it must not block for
  // long, and what it fills must be guarded if another thread looks at it
  // before wait() has returned). Empty: the error output is read and dropped.
  std::function<void(std::string_view chunk)> on_err;
  // Starts the child in a process group of its own, so that a console's
  // Ctrl+C does not reach it and interrupt() can signal it alone.
  bool own_process_group = false;
};

class Child {
 public:
  class Impl;
  explicit Child(std::unique_ptr<Impl> impl);
  ~Child();
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads captured standard output: up to `size` bytes, blocking until some
  // arrive. Returns 0 at the end of the stream, and also once the child has
  // ended and the stream has not ended within a short grace (two seconds)
  // after that: a grandchild that holds the stream open cannot keep the
  // reader waiting. Only with Stdio::Pipe.
  std::size_t read_out(char* buffer, std::size_t size);
  // Closes the program's end of captured standard output; a child that
  // writes to it afterwards gets a broken pipe. Standard error stays with
  // its reader until wait().
  void close_out();
  // Waits for the child to end and for its error reader to have handed on
  // everything the child wrote to standard error, and returns the exit
  // status: the exit code, or on POSIX the negative number of the signal
  // that ended it. Calling it again returns the same status.
  int wait();
  // Asks the child to stop: SIGINT to its process group on POSIX,
  // CTRL_BREAK_EVENT on Windows. Safe from any thread while the child runs.
  void interrupt();
  // Ends the child at once: SIGKILL on POSIX; on Windows the child's job,
  // the child with all it started. For a child that ignored interrupt().
  // Safe from any thread like it.
  void kill();
  // The operating system's id of the child.
  long id() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Starts a child. Throws StartError if it cannot be started.
Child start(const Options& options);

// Starts argv as a child that shares the program's environment, working
// directory and standard streams and nothing else, and lets it run on its
// own: nobody waits for it, and on POSIX it leads a session and process
// group of its own, so that a stop aimed at the program's group or
// terminal does not reach it. Throws StartError if it cannot be started.
void spawn_detached(const std::vector<std::string>& argv);

// Windows only: argv as the one command line Windows passes to a program,
// quoted so that the C runtime parses it back into argv (UTF-8).
std::string windows_command_line(const std::vector<std::string>& argv);

// Makes a write to a closed pipe or socket an error instead of a signal that
// ends the program. Called once at start.
void ignore_broken_pipe_signal();

}  // namespace vandrel::process
