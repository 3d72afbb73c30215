// The child that the process tests start, the same program on every
// platform (no shell, no system tools):
//   args <arg>...         prints each argument and "|", then VANDREL_PROBE
//   exit <code>           ends with that code
//   wait                  prints "ready" and waits half a minute
//   flood <bytes>         writes that many bytes to standard error, then
//                         "done" to standard output
//   late                  closes standard output, then writes 3000 lines
//                         and "Fatal: end" to standard error
//   linger <file>         writes "Fatal: end" to standard error, leaves a
//                         "sleeper <file>" grandchild that shares the
//                         stream and ends with 1 once that runs
//   open <value> <file>   prints "open" if the descriptor (handle) <value>
//                         is open on <file> here, else "closed"
//   hold <file>           leaves a "sleeper <file>" grandchild of its own
//                         (detached: a session of its own on POSIX, no
//                         job of this program's on Windows) that shares
//                         standard output, prints "holding" once it runs
//                         and waits half a minute
//   sleeper <file>        writes its id to <file>, waits half a minute
//   leak <id>             Windows: gives the process <id> a handle of its
//                         standard output, prints its value and waits half
//                         a minute
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "process/process.h"
#include "test_support.h"

namespace test = vandrel::test;

int main(int argc, char** argv) {
  test::binary_standard_streams();
  const std::vector<std::string> args = test::utf8_arguments(argc, argv);
  const std::string mode = args.size() > 1 ? args[1] : "";
  if (mode == "args") {
    for (std::size_t i = 2; i < args.size(); ++i) std::cout << args[i] << '|';
    const char* probe = std::getenv("VANDREL_PROBE");
    std::cout << (probe ? probe : "(unset)");
    return 0;
  }
  if (mode == "exit" && args.size() == 3) return std::stoi(args[2]);
  if (mode == "wait") {
    std::cout << "ready\n" << std::flush;
    std::this_thread::sleep_for(std::chrono::seconds(30));
    return 0;
  }
  if (mode == "flood" && args.size() == 3) {
    const std::string block(4096, 'e');
    for (long left = std::stol(args[2]); left > 0; left -= static_cast<long>(block.size()))
      std::fwrite(block.data(), 1, std::min<std::size_t>(block.size(), left), stderr);
    std::fflush(stderr);
    std::cout << "done\n";
    return 0;
  }
  if (mode == "late") {
    std::fclose(stdout);
    for (int i = 0; i < 3000; ++i) std::fprintf(stderr, "warning %d\n", i);
    std::fprintf(stderr, "Fatal: end\n");
    return 0;
  }
  if (mode == "linger" && args.size() == 3) {
    std::fprintf(stderr, "Fatal: end\n");
    std::fflush(stderr);
    vandrel::process::spawn_detached({args[0], "sleeper", args[2]});
    while (!std::filesystem::exists(args[2]))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::_Exit(1);
  }
  if (mode == "hold" && args.size() == 3) {
    vandrel::process::spawn_detached({args[0], "sleeper", args[2]});
    while (!std::filesystem::exists(args[2]))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::cout << "holding\n" << std::flush;
    std::this_thread::sleep_for(std::chrono::seconds(30));
    return 0;
  }
  if (mode == "sleeper" && args.size() == 3) {
    const std::string part = args[2] + ".part";
#ifdef _WIN32
    test::write_file(part, std::to_string(GetCurrentProcessId()));
#else
    test::write_file(part, std::to_string(getpid()));
#endif
    std::filesystem::rename(part, args[2]);
    std::this_thread::sleep_for(std::chrono::seconds(30));
    return 0;
  }
#ifdef _WIN32
  if (mode == "leak" && args.size() == 3) {
    HANDLE target = OpenProcess(PROCESS_DUP_HANDLE, FALSE, std::stoul(args[2]));
    HANDLE copy = nullptr;
    if (!target || !DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_OUTPUT_HANDLE), target,
                                    &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
      return 3;
    std::cout << reinterpret_cast<std::uintptr_t>(copy) << "\n" << std::flush;
    std::this_thread::sleep_for(std::chrono::seconds(30));
    return 0;
  }
#endif
  if (mode == "open" && args.size() == 4) {
    std::cout << (test::is_open_on(std::stoll(args[2]), args[3]) ? "open" : "closed");
    return 0;
  }
  std::cerr << "process_test_child: unknown command\n";
  return 2;
}
