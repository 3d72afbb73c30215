// Child processes and the line splitter that reads their output.
#include "process/process.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "process/line_splitter.h"
#include "test_support.h"

namespace vandrel::process {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> split_in_chunks(std::string_view text, std::size_t chunk) {
  LineSplitter splitter;
  std::vector<std::string> out;
  auto on_line = [&](std::string_view line) { out.emplace_back(line); };
  for (std::size_t i = 0; i < text.size(); i += chunk)
    splitter.feed(text.substr(i, chunk), on_line);
  splitter.finish(on_line);
  return out;
}

TEST(LineSplitter, EndsLinesAtLfCrAndCrLfAtEveryChunkBoundary) {
  const std::string text = "a\nb\rc\r\nd\r\r\ne\n\nf";
  const std::vector<std::string> expected = {"a", "b", "c", "d", "", "e", "", "f"};
  for (std::size_t chunk = 1; chunk <= text.size(); ++chunk)
    EXPECT_EQ(split_in_chunks(text, chunk), expected) << "chunk size " << chunk;
  EXPECT_EQ(split_in_chunks("x\r\n", 1), (std::vector<std::string>{"x"}));
  EXPECT_TRUE(split_in_chunks("", 1).empty());
}

TEST(LineSplitter, FindsLineEndsAtEveryPlaceInALongerRun) {
  // Lines of 0 to 19 bytes with every kind of line end, so that the ends
  // fall at each offset of the words that the search reads at a time.
  std::string text;
  std::vector<std::string> expected;
  const char* const ends[] = {"\n", "\r", "\r\n"};
  for (int length = 0; length < 20; ++length)
    for (int e = 0; e < 3; ++e) {
      std::string line;
      for (int i = 0; i < length; ++i) line += static_cast<char>('a' + (length + i) % 26);
      text += line + ends[e];
      expected.push_back(line);
    }
  for (std::size_t chunk : {1u, 7u, 8u, 9u, 64u, 4096u})
    EXPECT_EQ(split_in_chunks(text, chunk), expected) << "chunk size " << chunk;
}

TEST(LineSplitter, CutsOverlongLines) {
  std::string text(LineSplitter::kMaxLine + 10, 'x');
  text += "\nnext\n";
  for (std::size_t chunk : {std::size_t{65536}, text.size()}) {
    auto out = split_in_chunks(text, chunk);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].size(), LineSplitter::kMaxLine);
    EXPECT_EQ(out[1], "next");
  }
}

std::string read_all_out(Child& child) {
  std::string all;
  char buf[4096];
  while (std::size_t n = child.read_out(buf, sizeof buf)) all.append(buf, n);
  return all;
}

// The test child (process_test_child.cpp) with its command.
Options child_with(std::vector<std::string> args) {
  Options opts;
  opts.argv = {PROCESS_TEST_CHILD};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  return opts;
}

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

TEST(Process, PassesArgumentsUnchangedAndUsesOwnEnvironment) {
  Environment env = current_environment();
  env["VANDREL_PROBE"] = "v a'l\"ue";
  // Nothing is expanded or split; on Windows every one of these goes
  // through the one command line and its quoting.
  const std::vector<std::string> args = {
      "two words", "",           "--exclude='*.tmp'", "$HOME",   "%PATH%", "back\\slash",
      "end\\",     "say \"hi\"", "\\\\\"x\\\\",       "\t tab ", "a\"\"b", "\xc3\xbc\xe2\x98\x83"};
  Options opts = child_with({"args"});
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.env = env;
  opts.out = Stdio::Pipe;
  Child child = start(opts);
  std::string expected;
  for (const auto& a : args) expected += a + "|";
  EXPECT_EQ(read_all_out(child), expected + "v a'l\"ue");
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.wait(), 0);
}

TEST(Process, ReportsTheExitCode) {
  for (int code : {0, 1, 3, 255}) {
    EXPECT_EQ(start(child_with({"exit", std::to_string(code)})).wait(), code);
  }
}

// A running child that is asked to stop, or ended: the status each
// platform reports.
struct Stop {
  const char* name;
  void (Child::*how)();
  int posix_status;    // the negative signal number
  int windows_status;  // the exit code Windows gives
  bool needs_console;
};

void PrintTo(const Stop& s, std::ostream* os) { *os << s.name; }

class ProcessStop : public ::testing::TestWithParam<Stop> {};

TEST_P(ProcessStop, EndsARunningChild) {
  if (GetParam().needs_console && !test::give_console())
    GTEST_SKIP() << "no console to carry the interrupt (wine without a display)";
  Options opts = child_with({"wait"});
  opts.out = Stdio::Pipe;
  opts.own_process_group = true;
  Child child = start(opts);
  char buf[16];
  ASSERT_GT(child.read_out(buf, sizeof buf), 0u);  // running
  (child.*GetParam().how)();
  EXPECT_EQ(child.wait(), kWindows ? GetParam().windows_status : GetParam().posix_status);
  (child.*GetParam().how)();  // after the end: harmless
}

INSTANTIATE_TEST_SUITE_P(
    All, ProcessStop,
    ::testing::Values(
        // Windows: the default handler of Ctrl+Break ends with STATUS_CONTROL_C_EXIT.
        Stop{"Interrupt", &Child::interrupt, -2, static_cast<int>(0xC000013A), true},
        Stop{"Kill", &Child::kill, -9, 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Process, MissingProgramIsStartError) {
  test::TempDir dir;
  Options opts;
  opts.argv = {(dir / "no-such-program").string()};
  try {
    start(opts);
    FAIL();
  } catch (const StartError& e) {
    EXPECT_NE(std::string(e.what()).find("no-such-program"), std::string::npos);
  }
  // Not a program (and on POSIX not executable either).
  test::write_file(dir / "not-a-program", "#!/bin/sh\n");
  opts.argv = {(dir / "not-a-program").string()};
  EXPECT_THROW(start(opts), StartError);
}

TEST(Process, StderrIsDrainedByTheChildWhileStdoutIsRead) {
  // Far more than a pipe buffer on stderr while stdout is read.
  Options opts = child_with({"flood", "1000000"});
  opts.out = Stdio::Pipe;
  opts.err = Stdio::Pipe;
  std::size_t err_bytes = 0;
  opts.on_err = [&](std::string_view chunk) { err_bytes += chunk.size(); };
  Child child = start(opts);
  EXPECT_EQ(read_all_out(child), "done\n");
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(err_bytes, 1000000u);
}

TEST(Process, WaitHandsOnAllErrorOutputEvenAfterStdoutWasClosed) {
  test::TempDir dir;
  const std::string pid_file = (dir / "grandchild").string();
  const std::vector<std::string> cases[] = {
      // Still writing error output when the reader of stdout gives up.
      {"late"},
      // A grandchild keeps the error pipe open after the child has ended.
      {"linger", pid_file},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0]);
    Options opts = child_with(c);
    opts.out = Stdio::Pipe;
    opts.err = Stdio::Pipe;
    std::string err;
    opts.on_err = [&](std::string_view chunk) { err.append(chunk); };
    Child child = start(opts);
    child.close_out();
    child.wait();
    EXPECT_TRUE(err.ends_with("Fatal: end\n"))
        << err.substr(err.size() - std::min<std::size_t>(err.size(), 100));
    // Still running: wait() did not wait for it.
    if (c[0] == "linger") {
      EXPECT_TRUE(test::kill_process(std::stol(test::read_file(pid_file))));
    }
  }
}

#ifdef _WIN32
// On Windows a child and all it starts lie in a job of their own: what is
// left of it ends with the Child, and a kill ends all of it.
TEST(Process, WhatAChildStartedEndsWithTheChild) {
  test::TempDir dir;
  const std::string pid_file = (dir / "grandchild").string();
  {
    Options opts = child_with({"linger", pid_file});
    opts.err = Stdio::Null;
    Child child = start(opts);
    EXPECT_EQ(child.wait(), 1);
  }
  EXPECT_FALSE(test::kill_process(std::stol(test::read_file(pid_file))));
}

#endif

// A grandchild (detached: on POSIX in a session of its own, beyond a kill of
// the child's group), or a process the child handed its handle to, that
// holds the child's standard output: once the kill is done and the child has
// ended, the stream ends for its reader, within a short grace at most,
// although the holder would write on for half a minute.
TEST(Process, OutputHeldByAnotherProcessEndsOnceTheKilledChildHasEnded) {
  test::TempDir dir;
  const std::string pid_file = (dir / "grandchild").string();
  const std::vector<std::string> cases[] = {
      {"hold", pid_file},
#ifdef _WIN32
      {"leak", std::to_string(GetCurrentProcessId())},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0]);
    Options opts = child_with(c);
    opts.out = Stdio::Pipe;
    opts.err = Stdio::Pipe;
    Child child = start(opts);
    std::string first;
    char buf[256];
    while (!first.ends_with("\n")) {
      std::size_t n = child.read_out(buf, sizeof buf);
      ASSERT_GT(n, 0u) << first;
      first.append(buf, n);
    }
    child.kill();
    // Bounded, so that a reader that waits for the holder fails the test.
    auto rest = std::async(std::launch::async, [&] { return read_all_out(child); });
    const bool ended = rest.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (c[0] == "hold") {
      // Windows: the child's job ended it. POSIX: it lives on, and the test
      // ends it (which frees a reader that waits for it).
      EXPECT_EQ(test::kill_process(std::stol(test::read_file(pid_file))), !kWindows);
    }
    ASSERT_TRUE(ended) << "the reader waited for the holder";
    EXPECT_EQ(rest.get(), "");
    EXPECT_EQ(child.wait(), kWindows ? 1 : -9);
#ifdef _WIN32
    if (c[0] == "leak") CloseHandle(reinterpret_cast<HANDLE>(std::stoull(first)));
#endif
  }
}

TEST(Process, ChildrenInheritNoOpenFiles) {
  test::TempDir dir;
  const auto file = dir / "log";
  // Inheritable: no close-on-exec, no handle flag against it.
  const std::intptr_t leaked = test::open_inheritable(file);
  ASSERT_TRUE(test::is_open_on(leaked, file));
  Options opts = child_with({"open", std::to_string(leaked), file.string()});
  opts.out = Stdio::Pipe;
  opts.err = Stdio::Pipe;
  Child child = start(opts);
  EXPECT_EQ(read_all_out(child), "closed");
  EXPECT_EQ(child.wait(), 0);
  test::close_inheritable(leaked);
}

#ifndef _WIN32
TEST(Process, ChildrenInheritNoExtraDescriptors) {
  test::TempDir dir;
  FILE* leaked = fopen((dir / "log").c_str(), "a");  // no close-on-exec
  ASSERT_NE(leaked, nullptr);
  Options opts;
  opts.argv = {"/bin/sh", "-c", "ls /proc/self/fd"};
  opts.out = Stdio::Pipe;
  Child child = start(opts);
  auto fds = test::lines(read_all_out(child));
  child.wait();
  fclose(leaked);
  // 0, 1, 2 and the one that ls opens to list the directory.
  EXPECT_LE(fds.size(), 4u);
}
#endif

}  // namespace
}  // namespace vandrel::process
