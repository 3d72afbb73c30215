// Child processes and the line splitter that reads their output.
#include "process/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <thread>

#include "process/line_splitter.h"
#include "test_support.h"

namespace vandrel::process {
namespace {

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

TEST(Process, PassesArgumentsUnchangedAndUsesOwnEnvironment) {
  Environment env = current_environment();
  env["VANDREL_PROBE"] = "v a'l\"ue";
  Options opts;
  opts.argv = {"/bin/sh",
               "-c",
               "printf '%s|' \"$@\"; printf '%s' \"$VANDREL_PROBE\"",
               "sh",
               "two words",
               "",
               "--exclude='*.tmp'",
               "$HOME"};
  opts.env = env;
  opts.out = Stdio::Pipe;
  Child child = start(opts);
  EXPECT_EQ(read_all_out(child), "two words||--exclude='*.tmp'|$HOME|v a'l\"ue");
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.wait(), 0);
}

TEST(Process, ReportsExitCodeAndSignal) {
  Options exit3;
  exit3.argv = {"/bin/sh", "-c", "exit 3"};
  EXPECT_EQ(start(exit3).wait(), 3);
  Options killed;
  killed.argv = {"/bin/sh", "-c", "kill -TERM $$"};
  EXPECT_EQ(start(killed).wait(), -15);
}

TEST(Process, InterruptSendsSigint) {
  Options opts;
  opts.argv = {"/bin/sh", "-c", "echo ready; exec sleep 30"};
  opts.out = Stdio::Pipe;
  Child child = start(opts);
  char buf[16];
  ASSERT_GT(child.read_out(buf, sizeof buf), 0u);  // running
  child.interrupt();
  EXPECT_EQ(child.wait(), -2);
  child.interrupt();  // after the end: harmless
}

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
  test::write_file(dir / "not-executable", "#!/bin/sh\n");
  opts.argv = {(dir / "not-executable").string()};
  EXPECT_THROW(start(opts), StartError);
}

TEST(Process, StderrIsDrainedByTheChildWhileStdoutIsRead) {
  Options opts;
  // Far more than a pipe buffer on stderr while stdout is read.
  opts.argv = {"/bin/sh", "-c", "head -c 1000000 /dev/zero >&2; echo done"};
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
  struct Case {
    const char* name;
    const char* script;
  } cases[] = {
      // Still writing error output when the reader of stdout gives up.
      {"late writer",
       "exec >&-; i=0; while [ $i -lt 3000 ]; do echo \"warning $i\"; i=$((i+1)); done >&2; echo "
       "Fatal: end >&2"},
      // A grandchild keeps the error pipe open after the child has ended.
      {"lingering grandchild", "echo Fatal: end >&2; sleep 30 & echo $! > \"$1\"; exit 1"},
  };
  test::TempDir dir;
  const std::string pid_file = (dir / "grandchild").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options opts;
    opts.argv = {"/bin/sh", "-c", c.script, "sh", pid_file};
    opts.out = Stdio::Pipe;
    opts.err = Stdio::Pipe;
    std::string err;
    opts.on_err = [&](std::string_view chunk) { err.append(chunk); };
    Child child = start(opts);
    child.close_out();
    child.wait();
    EXPECT_TRUE(err.ends_with("Fatal: end\n"))
        << err.substr(err.size() - std::min<std::size_t>(err.size(), 100));
  }
  if (auto pid = test::read_file(pid_file); !pid.empty()) ::kill(std::stoi(pid), SIGKILL);
}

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

}  // namespace
}  // namespace vandrel::process
