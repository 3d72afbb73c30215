// The Windows package's install and removal steps: files and their access
// lists, the scheduled task (Task Scheduler 2.0) and the service (service
// control manager), and the stop of a running agent.
#include <windows.h>
// windows.h first: the others need its types.
#include <aclapi.h>
#include <oleauto.h>
#include <sddl.h>
#include <taskschd.h>
#include <tlhelp32.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <thread>
#include <vector>

#include "app/config/error.h"
#include "app/install/windows_service.h"
#include "app/install/windows_setup.h"
#include "base/app_identity.h"
#include "base/owner_only_win32.h"
#include "base/utf8_path.h"
#include "base/wide_text_win32.h"

namespace vandrel::app {
namespace fs = std::filesystem;
namespace {

// Limits the wait for the service in remove_service and the wait for session agents in
// stop_session_agents. It exceeds the 45000 ms wait hint that the service reports while it stops.
// The messages in both functions spell out "60 seconds", so they must change together with this
// value.
constexpr auto kStopWait = std::chrono::seconds(60);
const char* const kResticName = "vandrel_windows_64.exe";

// The default argument is evaluated at each call, so a caller that makes another system call after
// the failed one must save the code first and pass it, as create_restricted does.
[[noreturn]] void fail(const std::string& what, DWORD error = GetLastError()) {
  throw Error(ErrorKind::setup,
              what + ": " + std::system_category().message(static_cast<int>(error)));
}

std::string text(const fs::path& path) { return utf8_text(path); }

SecurityDescriptor secrets_descriptor() {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(wide_from_utf8(kSecretsSddl).c_str(),
                                                            SDDL_REVISION_1, &descriptor, nullptr))
    fail("cannot build the access list for the configuration");
  return SecurityDescriptor(descriptor);
}

// Gives `file` the access list of the secrets, inherited from nothing.
void restrict_access(const fs::path& file) {
  // Held in a local so that the descriptor outlives the call that uses its raw pointer.
  SecurityDescriptor descriptor = secrets_descriptor();
  // SetFileSecurity rather than SetNamedSecurityInfo: a file has nothing to
  // pass the list on to, and wine keeps only what the former sets.
  if (!SetFileSecurityW(file.wstring().c_str(),
                        DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                        descriptor.get()))
    fail("cannot set the access list of " + text(file));
}

// Creates `file` with `content` and the secrets' access list from its first
// moment, unless it exists. True when it was created.
bool create_restricted(const fs::path& file, const std::string& content) {
  SecurityDescriptor descriptor = secrets_descriptor();
  // The structure holds only a raw pointer, so `descriptor` has to live until CreateFileW has
  // returned. FALSE keeps child processes from inheriting the handle.
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor.get(), FALSE};
  // CREATE_NEW makes the test for existence and the creation one step, so a file that appears in
  // between is never overwritten. Share mode 0 keeps others from opening the file while it is
  // being written.
  HANDLE handle = CreateFileW(file.wstring().c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_EXISTS) return false;
    fail("cannot create " + text(file));
  }
  DWORD written = 0;
  // Empty content, as for the log, skips the write: `written` stays 0, equals the size, and the
  // call counts as a success.
  BOOL ok = content.empty() || WriteFile(handle, content.data(), static_cast<DWORD>(content.size()),
                                         &written, nullptr);
  // Saved before CloseHandle, which may replace the thread's last error.
  DWORD error = GetLastError();
  CloseHandle(handle);
  if (!ok || written != content.size()) fail("cannot write " + text(file), error);
  return true;
}

// --- the service ---------------------------------------------------------

struct ServiceHandle {
  // Null when the open or create call failed; callers test the object before they use this.
  SC_HANDLE handle = nullptr;
  explicit ServiceHandle(SC_HANDLE h) : handle(h) {}
  // A copy would close the same handle a second time in its destructor.
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
  ~ServiceHandle() {
    if (handle) CloseServiceHandle(handle);
  }
  explicit operator bool() const { return handle != nullptr; }
};

// Throws instead of returning null, so callers need not test the manager's handle. The caller owns
// the result and wraps it in a ServiceHandle at once.
SC_HANDLE open_service_manager() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) fail("cannot open the service manager");
  return manager;
}

// A failed query counts as stopped, so the waiting loop in remove_service ends instead of polling
// a service that no longer answers.
DWORD service_state(SC_HANDLE service) {
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(service, &status)) return SERVICE_STOPPED;
  return status.dwCurrentState;
}

// Stops and deletes the service if it exists; says what it did on `out`.
void remove_service(std::ostream& out) {
  // Declared before `service`, so it is destroyed after it: the service's handle closes first. A
  // manager that cannot be opened throws Error, which fails an install but is only printed by
  // setup_stop.
  ServiceHandle manager(open_service_manager());
  ServiceHandle service(OpenServiceW(manager.handle, wide_from_utf8(kServiceName).c_str(),
                                     SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (!service) return;
  if (service_state(service.handle) != SERVICE_STOPPED) {
    SERVICE_STATUS status{};
    // This only delivers the request, and its result is not looked at; the loop below judges by
    // the state, asked for every 200 ms.
    ControlService(service.handle, SERVICE_CONTROL_STOP, &status);
    // The steady clock keeps the limit right even if the system time is changed during the wait.
    const auto until = std::chrono::steady_clock::now() + kStopWait;
    while (service_state(service.handle) != SERVICE_STOPPED &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (service_state(service.handle) == SERVICE_STOPPED)
      out << "Stopped the service " << kServiceName << ".\n";
    else
      out << "The service " << kServiceName << " did not stop within 60 seconds.\n";
  }
  // Deletion only marks the service; its entry goes once it has stopped and the last open handle
  // to it is closed. An entry already marked by an earlier deletion is therefore no error and
  // prints nothing.
  if (DeleteService(service.handle))
    out << "Removed the service " << kServiceName << ".\n";
  else if (GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE)
    out << "Cannot remove the service " << kServiceName << ": "
        << std::system_category().message(static_cast<int>(GetLastError())) << "\n";
}

// Expects that no service of this name exists, since CreateServiceW refuses a duplicate;
// setup_install calls remove_service first. With `start` false the service is registered but left
// for the next boot.
void register_service(const fs::path& install_dir, bool start, std::ostream& out) {
  ServiceHandle manager(open_service_manager());
  // The quotes keep a path with spaces in one piece, and the argument stays outside them:
  // "C:\Program Files\Vandrel\main.exe" --service. Without that argument the program would run as
  // a console program and never connect to the service manager.
  const std::wstring command =
      L"\"" + (install_dir / "main.exe").wstring() + L"\" " + wide_from_utf8(kServiceArgument);
  const std::wstring name = wide_from_utf8(kServiceName);
  // The name serves as both key and display name. The null account near the end of the list means
  // the local system account.
  ServiceHandle service(CreateServiceW(manager.handle, name.c_str(), name.c_str(),
                                       SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                       SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(),
                                       nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!service) fail("cannot create the service " + std::string(kServiceName));
  // Delayed: the agent's first update check and backups need the network,
  // which is not there yet early in the boot.
  SERVICE_DELAYED_AUTO_START_INFO delayed{TRUE};
  if (!ChangeServiceConfig2W(service.handle, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed)) {
    // A service manager without that level (wine's) is given the value
    // where Windows keeps it.
    if (GetLastError() != ERROR_INVALID_LEVEL)
      fail("cannot make the service's automatic start a delayed one");
    const std::wstring key = L"SYSTEM\\CurrentControlSet\\Services\\" + name;
    DWORD on = 1;
    LSTATUS error = RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"DelayedAutostart", REG_DWORD,
                                    &on, sizeof(on));
    if (error != ERROR_SUCCESS)
      fail("cannot make the service's automatic start a delayed one", static_cast<DWORD>(error));
  }
  // Not const, because SERVICE_DESCRIPTIONW takes a pointer to writable text.
  std::wstring description =
      L"Backs up this machine with restic and mails a report of each backup.";
  SERVICE_DESCRIPTIONW info{description.data()};
  // The result is ignored: the service works without a description.
  ChangeServiceConfig2W(service.handle, SERVICE_CONFIG_DESCRIPTION, &info);
  out << "Registered the service " << kServiceName
      << " (automatic, delayed start, local system account).\n";
  if (!start) return;
  // A failed start is only reported, not thrown, because the registration already stands and the
  // install can succeed.
  if (StartServiceW(service.handle, 0, nullptr))
    out << "Started the service " << kServiceName << ".\n";
  else
    out << "Cannot start the service " << kServiceName
        << " now: " << std::system_category().message(static_cast<int>(GetLastError()))
        << "; it starts at the next boot.\n";
}

// --- the scheduled task ----------------------------------------------------

template <class T>
struct Com {
  // Owns one reference, released by the destructor; null until a call has filled it through out().
  T* p = nullptr;
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  ~Com() {
    if (p) p->Release();
  }
  // Gives a COM call the place to store its pointer. A pointer already held is not released first,
  // so use it once, on an empty object.
  T** out() { return &p; }
  T* operator->() const { return p; }
};

// Turns a failed HRESULT into Error with both the code and the system's message: 0x80070005
// appears as "(0x80070005)" after `what`. The ten characters and the terminator fit into the
// 16-byte buffer.
void check(HRESULT result, const std::string& what) {
  if (FAILED(result)) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(result));
    fail(what + " (" + code + ")", static_cast<DWORD>(result));
  }
}

struct ComSession {
  // True if CoInitializeEx succeeded, which includes its answer that COM was already started on
  // this thread; each success needs its own CoUninitialize. RPC_E_CHANGED_MODE means that the
  // thread already uses COM in another mode: it can be used as it is, but must not be ended here.
  bool owned;
  ComSession() {
    HRESULT result = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    owned = SUCCEEDED(result);
    if (FAILED(result) && result != RPC_E_CHANGED_MODE) check(result, "cannot start COM");
  }
  ComSession(const ComSession&) = delete;
  ComSession& operator=(const ComSession&) = delete;
  ~ComSession() {
    if (owned) CoUninitialize();
  }
};

struct Bstr {
  // The task scheduler's calls take BSTRs, which have to come from SysAllocString and go back
  // through SysFreeString; a plain wide string will not do.
  BSTR value;
  explicit Bstr(const std::wstring& text) : value(SysAllocString(text.c_str())) {}
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ~Bstr() { SysFreeString(value); }
};

// Fills `folder` with the root task folder. The caller must hold a ComSession that outlives the
// folder. The service object is released on return; the folder keeps its own reference.
void task_root(Com<ITaskFolder>& folder) {
  Com<ITaskService> service;
  check(CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                         reinterpret_cast<void**>(service.out())),
        "cannot reach the task scheduler");
  VARIANT empty{};
  VariantInit(&empty);
  // Four empty values mean this computer and the account the process runs as.
  check(service->Connect(empty, empty, empty, empty), "cannot connect to the task scheduler");
  Bstr root(L"\\");
  check(service->GetFolder(root.value, folder.out()), "cannot open the task scheduler's folder");
}

void register_task(const fs::path& install_dir, std::ostream& out) {
  // Declared first and so destroyed last: the COM objects below must be released before
  // CoUninitialize runs. remove_task keeps the same order.
  ComSession com;
  Com<ITaskFolder> folder;
  task_root(folder);
  Bstr name(wide_from_utf8(kTaskName));
  // The definition is built as UTF-8 although its header says UTF-16; the conversion to wide text
  // makes the two agree.
  Bstr xml(wide_from_utf8(scheduled_task_definition(install_dir)));
  VARIANT empty{};
  VariantInit(&empty);
  Com<IRegisteredTask> task;
  // Create-or-update replaces a task of the same name instead of failing. TASK_LOGON_GROUP matches
  // the definition, whose principal is a group and not a single user, so no account or password is
  // passed.
  check(folder->RegisterTask(name.value, xml.value, TASK_CREATE_OR_UPDATE, empty, empty,
                             TASK_LOGON_GROUP, empty, task.out()),
        "cannot register the scheduled task " + std::string(kTaskName));
  out << "Registered the scheduled task " << kTaskName
      << " (at the logon of an administrator, highest privileges).\n";
}

// An Error from COM or the scheduler is printed and not passed on, so an unreachable scheduler
// does not fail a server install or a removal.
void remove_task(std::ostream& out) {
  try {
    ComSession com;
    Com<ITaskFolder> folder;
    task_root(folder);
    Bstr name(wide_from_utf8(kTaskName));
    if (SUCCEEDED(folder->DeleteTask(name.value, 0)))
      out << "Removed the scheduled task " << kTaskName << ".\n";
  } catch (const Error& e) {
    out << e.what() << "\n";
  }
}

// --- running agents --------------------------------------------------------

bool same_file_name(const std::wstring& a, const std::wstring& b) {
  // Compares ordinally and without regard to case, independent of the locale: C:\APP\MAIN.EXE
  // equals c:\app\main.exe.
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The processes that run `program`.
std::vector<DWORD> processes_of(const fs::path& program) {
  std::vector<DWORD> found;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return found;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the structure's size is set beforehand.
  entry.dwSize = sizeof(entry);
  const std::wstring wanted = program.wstring();
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    // The snapshot gives only the bare file name, so each process is opened to ask for its full
    // path; a main.exe of another folder must not match. Processes that cannot be opened are
    // passed over.
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
    if (!process) continue;
    std::wstring image(32768, L'\0');
    // On the way in this is the buffer's capacity, on the way out the path's length without the
    // terminator, to which `image` is then cut.
    DWORD size = static_cast<DWORD>(image.size());
    if (QueryFullProcessImageNameW(process, 0, image.data(), &size)) {
      image.resize(size);
      if (same_file_name(image, wanted)) found.push_back(entry.th32ProcessID);
    }
    CloseHandle(process);
  }
  CloseHandle(snapshot);
  return found;
}

// An agent in a user's session gets the stop the tray's "Beenden" gives
// (restic interrupted, its lock released); one that is still there after
// the wait is ended.
void stop_session_agents(const fs::path& install_dir, std::ostream& out) {
  const fs::path program = install_dir / "main.exe";
  if (processes_of(program).empty()) return;
  // The agent derives the event's name from its current directory in watch_service_stop, so this
  // must name the same "work" folder or the two hashes differ. If no such event exists, nothing is
  // signalled; the agent then has the full wait to end by itself.
  HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE,
                            wide_from_utf8(stop_event_name(install_dir / "work")).c_str());
  if (event) {
    SetEvent(event);
    CloseHandle(event);
  }
  const auto until = std::chrono::steady_clock::now() + kStopWait;
  while (!processes_of(program).empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto left = processes_of(program);
  for (DWORD id : left) {
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id);
    if (!process) continue;
    TerminateProcess(process, 1);
    // Termination finishes asynchronously; waiting lets the process release its files before
    // setup_remove deletes them.
    WaitForSingleObject(process, 10000);
    CloseHandle(process);
  }
  out << (left.empty() ? "Stopped the running agent.\n"
                       : "Ended the agent, which did not stop within 60 seconds.\n");
}

fs::path update_cache_dir() {
  // Asked without a buffer, the call returns the size including the terminator; the second call
  // returns the length without it. "C:\ProgramData" gives 15, then 14, and the resize drops the
  // spare character.
  DWORD size = GetEnvironmentVariableW(L"PROGRAMDATA", nullptr, 0);
  // setup_remove tests for this empty path; without it the cache path would be relative and point
  // below the current directory.
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  value.resize(GetEnvironmentVariableW(L"PROGRAMDATA", value.data(), size));
  return fs::path(value) / APP_NAME / "update_cache";
}

void remove_entry(const fs::path& path, std::ostream& out) {
  std::error_code ec;
  // Looks at the link itself, not its target, so a dangling link is still found and removed.
  if (!fs::exists(fs::symlink_status(path, ec))) return;
  fs::remove_all(path, ec);
  if (ec)
    out << "Cannot remove " << text(path) << ": " << ec.message() << "\n";
  else
    out << "Removed " << text(path) << ".\n";
}

}  // namespace

void setup_install(const fs::path& install_dir, AutostartMode mode,
                   const std::optional<fs::path>& restic, std::ostream& out) {
  const fs::path work = install_dir / "work";
  std::error_code ec;
  // A directory that already exists is no error, so an upgrade passes here. It has to come before
  // the copy of restic, which needs the folder.
  fs::create_directories(work, ec);
  if (ec) fail("cannot create the working directory " + text(work), static_cast<DWORD>(ec.value()));
  if (restic) {
    const fs::path target = work / kResticName;
    // FALSE lets the copy replace a restic left by an earlier install.
    if (!CopyFileW(restic->wstring().c_str(), target.wstring().c_str(), FALSE))
      fail("RESTIC_EXE: cannot copy " + text(*restic) + " to " + text(target));
    out << "Copied " << text(*restic) << " to " << text(target) << ".\n";
  } else if (!fs::exists(work / kResticName, ec)) {
    out << "No restic yet: copy restic.exe to " << text(work / kResticName)
        << " (or install again with RESTIC_EXE=<path of restic.exe>).\n";
  }

  const fs::path config = install_dir / "config.json";
  // True only if the template was written just now; an existing configuration keeps its content.
  // The value also decides below whether the service is started.
  const bool fresh = create_restricted(config, config_template());
  // Needed for a file that was already there, since create_restricted sets the access list only on
  // a file it creates.
  restrict_access(config);
  out << (fresh ? "Wrote the configuration template " : "Kept the configuration ") << text(config)
      << " (Administrators and SYSTEM only).\n";
  const fs::path log = install_dir / "backup.log";
  create_restricted(log, "");
  restrict_access(log);

  // A change of mode in an upgrade leaves no autostart of the other one.
  remove_task(out);
  // Also clears the way for register_service, which cannot create a service whose name is taken.
  remove_service(out);
  if (mode == AutostartMode::desktop) {
    register_task(install_dir, out);
  } else {
    // A template cannot run yet; a filled configuration (an upgrade, or one
    // put in place first) runs at once.
    register_service(install_dir, !fresh, out);
  }
}

void setup_stop(const fs::path& install_dir, std::ostream& out) {
  try {
    remove_service(out);
  } catch (const Error& e) {
    out << e.what() << "\n";
  }
  // The autostart goes before the agents are stopped, so that a logon during the wait does not
  // start a new one. A service process that outlasted its own wait also runs main.exe, so
  // stop_session_agents finds it too.
  remove_task(out);
  stop_session_agents(install_dir, out);
}

void setup_remove(const fs::path& install_dir, std::ostream& out) {
  // Comes first because Windows does not delete a program file that is still running, such as
  // restic's copy.
  setup_stop(install_dir, out);
  remove_entry(install_dir / "work" / kResticName, out);
  remove_entry(install_dir / "work" / "vandrel.lock", out);
  remove_entry(install_dir / "install.log", out);
  const fs::path cache = update_cache_dir();
  if (!cache.empty()) {
    remove_entry(cache, out);
    std::error_code ec;
    fs::remove(cache.parent_path(), ec);  // only if nothing else is left there
  }
  std::string kept;
  for (const char* name : {"config.json", "backup.log", "backup_state.json"}) {
    std::error_code ec;
    // Lists only what is really there, separated by commas: with no state file the result is
    // "config.json, backup.log".
    if (fs::exists(install_dir / name, ec)) kept += std::string(kept.empty() ? "" : ", ") + name;
  }
  const std::string summary =
      kept.empty()
          ? std::string(APP_NAME) + " removed."
          : std::string(APP_NAME) + " removed; kept in " + text(install_dir) + ": " + kept +
                ". Backups are kept: the repositories named in config.json are not "
                "touched.";
  out << summary << "\n";
  // The log is where an administrator looks later; a silent removal shows
  // nothing else.
  std::error_code ec;
  // Appends only to an existing log, so a removal does not leave a new file behind.
  if (fs::exists(install_dir / "backup.log", ec)) {
    std::ofstream record(install_dir / "backup.log", std::ios::app | std::ios::binary);
    record << "INFO:setup:" << summary << "\n";
  }
}

}  // namespace vandrel::app
