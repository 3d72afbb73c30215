// Child processes on Windows: CreateProcessW with an explicit list of the
// handles the child inherits, an environment block of its own, and pipes for
// captured output. Every child gets a process group of its own, which
// CTRL_BREAK_EVENT needs to reach it alone, and a started child with all it
// starts in turn lies in a job object of its own: a kill ends the whole job,
// and whatever of it is left when the Child goes ends with it.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cwctype>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/wide_text_win32.h"
#include "process/process.h"

namespace vandrel::process {
namespace {

std::string last_error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD len = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text =
      buffer ? utf8_from_wide(std::wstring_view(buffer, len)) : "error " + std::to_string(code);
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// One argument as the C runtime's parser reads it back.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (auto it = arg.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line += *it;
  }
  line += L'"';
}

std::wstring command_line(const std::vector<std::string>& argv) {
  std::wstring line;
  for (const auto& a : argv) {
    if (!line.empty()) line += L' ';
    append_quoted(line, wide_from_utf8(a));
  }
  return line;
}

std::wstring upper(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towupper(c));
  return s;
}

// Names compare without case on Windows: of two spellings, the one that
// sorts last in the map wins, and the block is sorted as Windows expects.
std::wstring environment_block(const Environment& env) {
  std::map<std::wstring, std::wstring> by_upper;
  std::map<std::wstring, std::wstring> spelled;
  for (const auto& [name, value] : env) {
    auto wname = wide_from_utf8(name);
    auto key = upper(wname);
    by_upper[key] = wide_from_utf8(value);
    spelled[key] = wname;
  }
  std::wstring block;
  for (const auto& [key, value] : by_upper) {
    block += spelled[key] + L"=" + value;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE x) : h(x) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  void reset(HANDLE x = nullptr) {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = x;
  }
  HANDLE release() {
    HANDLE x = h;
    h = nullptr;
    return x;
  }
};

HANDLE inheritable_copy(HANDLE source) {
  if (!source || source == INVALID_HANDLE_VALUE) return nullptr;
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), source, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS))
    return nullptr;
  return copy;
}

HANDLE null_device(bool write) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
}

struct Started {
  HANDLE process;
  DWORD pid;
};

// A job whose processes all end when its last handle closes; none when the
// system refuses one, and the child is then ended alone.
HANDLE kill_on_close_job() {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (!job) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    CloseHandle(job);
    return nullptr;
  }
  return job;
}

// Starts the child with exactly the three given handles inheritable; with a
// job, the child is put into it before it runs, so that nothing it starts
// is left outside.
Started create(const std::vector<std::string>& argv, const Environment* env, HANDLE in, HANDLE out,
               HANDLE err, DWORD extra_flags, Handle* job = nullptr) {
  if (argv.empty() || argv[0].empty()) throw StartError("cannot start a child: no program given");
  std::vector<HANDLE> inherit;
  for (HANDLE h : {in, out, err})
    if (h && std::find(inherit.begin(), inherit.end(), h) == inherit.end()) inherit.push_back(h);

  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size))
    throw StartError("cannot start " + argv[0] + ": " + last_error_text(GetLastError()));
  if (!inherit.empty())
    UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                              inherit.size() * sizeof(HANDLE), nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = attrs;

  std::wstring line = command_line(argv);
  std::wstring block;
  if (env) block = environment_block(*env);
  PROCESS_INFORMATION pi{};
  BOOL ok =
      CreateProcessW(nullptr, line.data(), nullptr, nullptr, inherit.empty() ? FALSE : TRUE,
                     EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT |
                         CREATE_NEW_PROCESS_GROUP | (job ? CREATE_SUSPENDED : 0) | extra_flags,
                     env ? block.data() : nullptr, nullptr, &si.StartupInfo, &pi);
  DWORD error = GetLastError();
  DeleteProcThreadAttributeList(attrs);
  if (!ok) throw StartError("cannot start " + argv[0] + ": " + last_error_text(error));
  if (job) {
    job->reset(kill_on_close_job());
    // A system that refuses nested jobs (the program itself may run in
    // one): the child runs without, as before.
    if (job->h && !AssignProcessToJobObject(job->h, pi.hProcess)) job->reset();
    ResumeThread(pi.hThread);
  }
  CloseHandle(pi.hThread);
  return {pi.hProcess, pi.dwProcessId};
}

// How long the reader of standard output waits, once the child has ended and
// its job has been ended, for the end of the stream: only a process outside
// the job (one the child handed its handle to) can still hold the pipe then.
constexpr DWORD kOutputGraceMs = 2000;

// A pipe for a child's output whose read end is read overlapped, so that its
// reader can stop waiting once the child has ended (anonymous pipes cannot
// be read so): a named pipe with one instance, local only, of a name that no
// other pipe has.
void overlapped_pipe(Handle& read_end, Handle& write_end) {
  static std::atomic<unsigned> serial{0};
  const std::wstring name = L"\\\\.\\pipe\\vandrel-output-" +
                            std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(++serial) + L"-" + std::to_wstring(GetTickCount64());
  read_end.reset(CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0,
      nullptr));
  if (read_end.h == INVALID_HANDLE_VALUE) {
    read_end.release();
    throw StartError("cannot create a pipe: " + last_error_text(GetLastError()));
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  write_end.reset(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &sa, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (write_end.h == INVALID_HANDLE_VALUE) {
    write_end.release();
    throw StartError("cannot create a pipe: " + last_error_text(GetLastError()));
  }
}

// Reads a child's standard error on a thread of its own, the only one that
// touches that pipe. It ends at the end of the stream or, once the child has
// ended, as soon as the pipe is empty: everything the child wrote is in the
// pipe by then, and a grandchild that keeps the pipe open (an ssh that restic
// started, say) cannot hold the run.
class ErrorReader {
 public:
  ErrorReader(Handle& err, std::function<void(std::string_view)> sink)
      : sink_(std::move(sink)),
        pipe_(err.release()),
        ended_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        io_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (!ended_.h || !io_.h)
      throw StartError("cannot create an event: " + last_error_text(GetLastError()));
    thread_ = std::thread([this] { run(); });
  }
  ~ErrorReader() { finish(); }
  ErrorReader(const ErrorReader&) = delete;
  ErrorReader& operator=(const ErrorReader&) = delete;

  // Called once the child has ended: returns when all it wrote has been
  // handed on.
  void finish() {
    if (!thread_.joinable()) return;
    SetEvent(ended_.h);
    thread_.join();
  }

 private:
  void deliver(const char* data, DWORD n) {
    if (!sink_ || n == 0) return;
    try {
      sink_(std::string_view(data, n));
    } catch (...) {
      // A failing receiver must not stop the draining, or the child blocks.
    }
  }

  // One overlapped read. Returns false at the end of the stream (or on a
  // pipe that cannot be read); with `stop_when_ended`, also once the child
  // has ended, after the read was called off.
  bool read_once(char* buf, DWORD size, bool stop_when_ended) {
    OVERLAPPED ov{};
    ov.hEvent = io_.h;
    ResetEvent(io_.h);
    DWORD got = 0;
    if (!ReadFile(pipe_.h, buf, size, nullptr, &ov)) {
      if (GetLastError() != ERROR_IO_PENDING) return false;
      if (stop_when_ended) {
        HANDLE both[2] = {io_.h, ended_.h};
        if (WaitForMultipleObjects(2, both, FALSE, INFINITE) != WAIT_OBJECT_0) {
          CancelIoEx(pipe_.h, &ov);
          // The read may have completed meanwhile: its bytes still count.
          if (GetOverlappedResult(pipe_.h, &ov, &got, TRUE)) deliver(buf, got);
          return false;
        }
      }
    }
    if (!GetOverlappedResult(pipe_.h, &ov, &got, TRUE)) return false;
    deliver(buf, got);
    return true;
  }

  void run() {
    char buf[16384];
    while (read_once(buf, sizeof buf, true)) {
    }
    // Either the stream ended or the child did: take what is left, without
    // waiting for more.
    DWORD available = 0;
    while (PeekNamedPipe(pipe_.h, nullptr, 0, nullptr, &available, nullptr) && available > 0 &&
           read_once(buf, std::min<DWORD>(available, sizeof buf), false)) {
    }
    pipe_.reset();
  }

  std::function<void(std::string_view)> sink_;
  Handle pipe_;
  Handle ended_;  // set by finish()
  Handle io_;     // the reads' completion
  std::thread thread_;
};

}  // namespace

class Child::Impl {
 public:
  HANDLE process = nullptr;
  DWORD pid = 0;
  Handle job;     // the child and what it starts; closing it ends them
  Handle out;     // read overlapped
  Handle out_io;  // the reads' completion
  std::unique_ptr<ErrorReader> err;
  std::mutex mutex;
  bool ended = false;
  int status = 0;
  // Set by the reader of standard output once it saw the child end.
  std::optional<ULONGLONG> give_up_at;

  ~Impl() {
    if (!process) return;  // never started
    close_out();
    wait();
    job.reset();
    CloseHandle(process);
  }

  [[noreturn]] void read_failed(DWORD e) const {
    throw std::runtime_error("reading from child " + std::to_string(pid) +
                             " failed: " + last_error_text(e));
  }

  // Waits for the pending read; false when the reader gives up. Once the
  // child has ended, what it started ends too, and the stream then ends with
  // them; a pipe still held after the grace is let go, so that nothing
  // outside the child can keep its reader.
  bool wait_for_read() {
    if (!give_up_at) {
      HANDLE both[2] = {out_io.h, process};
      if (WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0) return true;
      end_job();
      give_up_at = GetTickCount64() + kOutputGraceMs;
    }
    const ULONGLONG now = GetTickCount64();
    const DWORD left = *give_up_at > now ? static_cast<DWORD>(*give_up_at - now) : 0;
    return WaitForSingleObject(out_io.h, left) == WAIT_OBJECT_0;
  }

  std::size_t read_out(char* buffer, std::size_t size) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1 << 20));
    while (out.h) {
      if (give_up_at && GetTickCount64() >= *give_up_at) break;
      OVERLAPPED ov{};
      ov.hEvent = out_io.h;
      ResetEvent(out_io.h);
      DWORD got = 0;
      if (!ReadFile(out.h, buffer, want, nullptr, &ov)) {
        const DWORD e = GetLastError();
        if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return 0;
        if (e != ERROR_IO_PENDING) read_failed(e);
        if (!wait_for_read()) {
          CancelIoEx(out.h, &ov);
          // The read may have completed meanwhile: its bytes still count.
          if (GetOverlappedResult(out.h, &ov, &got, TRUE) && got > 0) return got;
          break;
        }
      }
      if (!GetOverlappedResult(out.h, &ov, &got, TRUE)) {
        const DWORD e = GetLastError();
        if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return 0;
        read_failed(e);
      }
      if (got > 0) return got;
    }
    close_out();
    return 0;
  }

  void close_out() { out.reset(); }

  void end_job() {
    if (job.h) TerminateJobObject(job.h, 1);
  }

  int wait() {
    WaitForSingleObject(process, INFINITE);
    std::lock_guard<std::mutex> lock(mutex);
    if (!ended) {
      DWORD code = 0;
      GetExitCodeProcess(process, &code);
      status = static_cast<int>(code);
      ended = true;
    }
    if (err) err->finish();
    return status;
  }

  void interrupt() {
    std::lock_guard<std::mutex> lock(mutex);
    // The process handle stays open until the Impl goes, so the id cannot
    // have been given to another process meanwhile.
    if (!ended) GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pid);
  }

  // The whole job: a child's own children would otherwise live on, holding
  // its output.
  void kill() {
    std::lock_guard<std::mutex> lock(mutex);
    if (job.h) {
      end_job();
    } else if (!ended) {
      TerminateProcess(process, 1);
    }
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
long Child::id() const { return static_cast<long>(impl_->pid); }

Environment current_environment() {
  Environment env;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* p = block; p && *p; p += wcslen(p) + 1) {
    std::wstring entry(p);
    // Entries such as "=C:=C:\dir" describe drive directories, not variables.
    auto eq = entry.find(L'=', 1);
    if (entry[0] == L'=' || eq == std::wstring::npos) continue;
    env[utf8_from_wide(std::wstring_view(entry.data(), eq))] =
        utf8_from_wide(std::wstring_view(entry).substr(eq + 1));
  }
  if (block) FreeEnvironmentStringsW(block);
  return env;
}

Child start(const Options& options) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle in(inheritable_copy(GetStdHandle(STD_INPUT_HANDLE)));
  Handle out_read, out_write, err_read, err_write;
  auto plan = [&](Stdio how, DWORD std_id, Handle& read_end, Handle& write_end) {
    if (how == Stdio::Pipe) {
      HANDLE r, w;
      if (!CreatePipe(&r, &w, &sa, 0))
        throw StartError("cannot create a pipe: " + last_error_text(GetLastError()));
      SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
      read_end.reset(r);
      write_end.reset(w);
    } else if (how == Stdio::Null) {
      write_end.reset(null_device(true));
    } else {
      write_end.reset(inheritable_copy(GetStdHandle(std_id)));
    }
  };
  if (options.out == Stdio::Pipe)
    overlapped_pipe(out_read, out_write);
  else
    plan(options.out, STD_OUTPUT_HANDLE, out_read, out_write);
  if (options.err == Stdio::Pipe)
    overlapped_pipe(err_read, err_write);
  else
    plan(options.err, STD_ERROR_HANDLE, err_read, err_write);
  Handle out_io;
  if (options.out == Stdio::Pipe) {
    out_io.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!out_io.h) throw StartError("cannot create an event: " + last_error_text(GetLastError()));
  }
  auto impl = std::make_unique<Child::Impl>();
  auto started = create(options.argv, options.env ? &*options.env : nullptr, in.h, out_write.h,
                        err_write.h, 0, &impl->job);
  impl->process = started.process;
  impl->pid = started.pid;
  impl->out.reset(out_read.release());
  impl->out_io.reset(out_io.release());
  if (options.err == Stdio::Pipe) {
    // The child holds the only write end from here on.
    err_write.reset();
    impl->err = std::make_unique<ErrorReader>(err_read, options.on_err);
  }
  return Child(std::move(impl));
}

void spawn_detached(const std::vector<std::string>& argv) {
  Handle in(inheritable_copy(GetStdHandle(STD_INPUT_HANDLE)));
  Handle out(inheritable_copy(GetStdHandle(STD_OUTPUT_HANDLE)));
  Handle err(inheritable_copy(GetStdHandle(STD_ERROR_HANDLE)));
  auto started = create(argv, nullptr, in.h, out.h, err.h, 0);
  CloseHandle(started.process);
}

std::string windows_command_line(const std::vector<std::string>& argv) {
  std::wstring line = command_line(argv);
  return utf8_from_wide(line);
}

void ignore_broken_pipe_signal() {}

}  // namespace vandrel::process
