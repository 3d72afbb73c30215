// The Linux installer: its script, the purge step, its log lines and its
// failures in process, and the whole update end to end through the real
// script in a temporary installation.
#include "app/install/linux_install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "base/program_exit.h"
#include "log_capture.h"
#include "test_support.h"
#include "updater/platform_utils.h"

namespace vandrel::app {
namespace {

namespace fs = std::filesystem;
using updater::InstallRequest;

const char* const kScript =
    "#!/bin/bash\n"
    "        # Wait for main process to exit\n"
    "        sleep 2\n"
    "\n"
    "        # Copy new files\n"
    "        cp -r \"/tmp/new release\"/* \"/opt/Vandrel/\"\n"
    "        chmod +x \"/opt/Vandrel/main\"\n"
    "\n"
    "        # Restart application\n"
    "        \"/opt/Vandrel/main\"\n"
    "\n"
    "        # Clean up\n"
    "        rm \"/tmp/new release/main\"\n"
    "        [ \"$0\" -ef /dev/fd/255 ] && rm \"$0\"  # Remove this script\n"
    "        ";

// The count includes the last, unterminated line of blanks: fourteen lines end in a newline and
// the blanks make the fifteenth.
TEST(LinuxInstall, ScriptIsTheFifteenLinesByteForByte) {
  EXPECT_EQ(linux_update_script("/tmp/new release", "/opt/Vandrel"), kScript);
  EXPECT_EQ(test::lines(kScript).size(), 15u);
}

TEST(LinuxInstall, ShellCharactersInDirectoriesAreEscaped) {
  // Inside double quotes bash acts on the dollar sign, the backtick, the double quote and the
  // backslash, so these four gain a backslash. Single quotes, blanks, &, ;, |, * and ? are plain
  // text there and must stay as they are, since an added backslash would become part of the path.
  const std::pair<const char*, const char*> cases[] = {
      {"/opt/with blanks", "/opt/with blanks"},
      {"/opt/$HOME", "/opt/\\$HOME"},
      {"/opt/a\"b", "/opt/a\\\"b"},
      {"/opt/`id`", "/opt/\\`id\\`"},
      {"/opt/back\\slash", "/opt/back\\\\slash"},
      {"/opt/'single' & ; | * ?", "/opt/'single' & ; | * ?"},
  };
  for (const auto& [text, escaped] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(escape_for_bash_double_quotes(text), escaped);
    // bash reads the escaped text back unchanged.
    auto echo = test::run({"/bin/bash", "-c", std::string("printf %s \"") + escaped + "\""});
    // printf %s adds no newline, so the output must equal the path exactly. Unescaped, $HOME would
    // come back as the value of the variable and `id` as the output of that command.
    EXPECT_EQ(echo.out, text);
  }
  // Both directories must pass through the escaping when the script is built, while the script's
  // own "$0" must not, or the script could no longer name itself.
  std::string script = linux_update_script("/s/$x", "/d/`y`");
  EXPECT_NE(script.find("cp -r \"/s/\\$x\"/* \"/d/\\`y\\`/\""), std::string::npos);
  // Bash holds the script it runs open as descriptor 255, and -ef compares device and inode. The
  // script therefore deletes its name only while that name still leads to the file being run, and
  // leaves a newer script written under the same name alone.
  EXPECT_NE(script.find("[ \"$0\" -ef /dev/fd/255 ] && rm \"$0\"  # Remove this script"),
            std::string::npos);
}

TEST(LinuxInstall, PathEqualityIsComponentWise) {
  // The comparison works on the text of the paths, not on the disk. Doubled slashes, "."
  // components and a trailing slash make no difference, while letter case, a missing root and ".."
  // do: "/opt/x/../Vandrel/keep" is not folded into "/opt/Vandrel/keep".
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"/opt/Vandrel/keep", "/opt/Vandrel/keep", true},
      {"/opt/Vandrel/keep", "/opt//Vandrel/keep", true},
      {"/opt/Vandrel/keep", "/opt/./Vandrel/keep/", true},
      {"/opt/Vandrel/keep", "/opt/Vandrel/KEEP", false},
      {"/opt/Vandrel/keep", "keep", false},
      {"/opt/Vandrel/keep", "opt/Vandrel/keep", false},
      {"/opt/Vandrel/keep", "/opt/x/../Vandrel/keep", false},
      {"a/b", "./a/b", true},
  };
  for (const auto& [a, b, equal] : cases)
    EXPECT_EQ(same_posix_path(a, b), equal) << a << " vs " << b;
}

// Runs the installer in this process with the start and the exit caught.
struct InProcess {
  // The argument lists handed to the start step, one entry per call; no process is started.
  std::vector<std::vector<std::string>> starts;
  // Paths in the order the installer asked for their removal.
  std::vector<std::string> removed;
  // Stays at -1 when the installer returns without asking for an exit, so it can't be taken for
  // status 0.
  int exit_status = -1;
  test::LogCapture log;

  InProcess() {
    // Throwing makes the exit request unwind out of linux_install back to install(), where a real
    // exit would end the whole test process.
    set_exit_handler_for_all_threads([](int status) { throw ProgramExit{status}; });
  }
  // An empty function replaces the throwing handler. The handler is global, so two of these
  // objects must not overlap: the destructor of the first would also take away the handler the
  // second had set.
  ~InProcess() { set_exit_handler_for_all_threads({}); }

  void install(const InstallRequest& request) {
    // The start is replaced by a recorder, but the removal is real: the path is noted first, then
    // removed, so an attempt that throws is on record too.
    LinuxInstallEdges edges{
        .start = [this](const std::vector<std::string>& argv) { starts.push_back(argv); },
        .remove_path =
            [this](const fs::path& p) {
              removed.push_back(p.string());
              return updater::remove_path(p);
            },
    };
    // Only the exit request is caught here; any other exception goes on to the caller. The failure
    // tests call linux_install directly for that reason, with edges of their own.
    try {
      linux_install(request, edges);
    } catch (const ProgramExit& e) {
      exit_status = e.status;
    }
  }
};

// Names of the direct entries only, without descending. A set makes the comparison independent of
// the order in which the directory is read.
std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(LinuxInstall, PurgeStepWithAndWithoutExclusions) {
  struct Case {
    const char* name;
    bool purge;
    // A function and not a plain value, because the exclusions contain the target path, which is
    // known only once the case has its temporary directory.
    std::function<std::optional<std::vector<updater::PathText>>(const std::string& dst)> exclusions;
    std::set<std::string> left;  // besides the script
  };
  using V = std::optional<std::vector<updater::PathText>>;
  // What the setup below puts into the target directory; without a purge all four must survive.
  const std::set<std::string> all = {"keep", "data", "link", "old.txt"};
  // V{} is an absent list and the case after it an empty one; both must let the purge take
  // everything.
  const Case cases[] = {
      {"no purge, exclusions not looked at", false, [](auto&) { return V{{"/nonexistent"}}; }, all},
      {"purge, no exclusions", true, [](auto&) { return V{}; }, {}},
      {"purge, empty exclusions",
       true,
       [](auto&) { return V{std::vector<updater::PathText>{}}; },
       {}},
      {"purge, exclusions spelled differently",
       true,
       [](const std::string& dst) {
         // Both spellings differ from the listed entries as text, with a doubled slash in one and
         // "." plus a trailing slash in the other, yet name the same components, so keep and data
         // survive while link and old.txt go.
         return V{{dst + "//keep", fs::path(dst) / "." / "data" / ""}};
       },
       {"keep", "data"}},
      {"purge, bare name and other case protect nothing",
       true,
       [](const std::string& dst) {
         // "keep" is not completed with the target directory, and DATA differs from data in case,
         // so neither matches an entry.
         return V{{"keep", dst + "/DATA"}};
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    const fs::path dst = tmp / "inst";
    fs::create_directories(dst / "keep");
    fs::create_directories(dst / "data" / "deep");
    // A file two levels down makes data a non-empty directory, which a plain unlink or rmdir could
    // not remove.
    test::write_file(dst / "data" / "deep" / "f", "x");
    test::write_file(dst / "old.txt", "old");
    test::write_file(tmp / "outside", "target");
    fs::create_symlink(tmp / "outside", dst / "link");

    InProcess run;
    // The source directory is never created. It appears only in the script text and the log here,
    // since the script is not run.
    InstallRequest request{.src_dir = tmp / "new",
                           .dst_dir = dst,
                           .purge_dst_dir = c.purge,
                           .exclude_from_purge = c.exclusions(dst.string())};
    run.install(request);

    auto left = c.left;
    // The script is there even after a purge that takes everything, so it has to be written after
    // the purge; written before, it would be removed with the rest.
    left.insert("update_and_restart.sh");
    EXPECT_EQ(entries(dst), left);
    EXPECT_EQ(test::read_file(tmp / "outside"), "target");  // a link goes, not its target
    EXPECT_EQ(run.exit_status, 0);
    ASSERT_EQ(run.starts.size(), 1u);
    // The script path is the whole argument list, so the start depends on the script's execute
    // permission and its #! line.
    EXPECT_EQ(run.starts[0], std::vector<std::string>{(dst / "update_and_restart.sh").string()});
    // The log is compared as a whole, so the order counts too: unused values, purge, move, start.
    // The purge line must be missing when no purge was asked for.
    std::vector<std::string> expected_log = {"DEBUG:app:Kwargs not used: {}"};
    if (c.purge) expected_log.push_back("DEBUG:app:Purging content of " + dst.string());
    expected_log.push_back("DEBUG:app:Moving content of " + (tmp / "new").string() + " to " +
                           dst.string() + ".");
    expected_log.push_back("DEBUG:app:Starting update script: " +
                           (dst / "update_and_restart.sh").string());
    EXPECT_EQ(run.log.records(), expected_log);
    if (!c.purge) {
      EXPECT_TRUE(run.removed.empty());
    }
  }
}

TEST(LinuxInstall, UnusedValuesAreShownInOrder) {
  test::TempDir tmp;
  InProcess run;
  InstallRequest request{
      .src_dir = "/tmp/new", .dst_dir = tmp.path(), .log_file_name = "install.log"};
  // The extras follow log_file_name in the order they were added. Sorted by key, "channel" would
  // come first and the comparison below would fail.
  request.extra["channel"] = "beta";
  request.extra["tries"] = 2;
  run.install(request);
  // Stops the test on an empty log, because the next check reads the first record.
  ASSERT_FALSE(run.log.records().empty());
  EXPECT_EQ(
      run.log.records()[0],
      R"(DEBUG:app:Kwargs not used: {"log_file_name":"install.log","channel":"beta","tries":2})");
}

TEST(LinuxInstall, SecondCallRewritesTheScriptAndItsMode) {
  test::TempDir tmp;
  const fs::path script = tmp / "update_and_restart.sh";
  // The old content is longer than the new script, so a write that did not cut the file would
  // leave a tail of x behind. The 0600 mode set next shows that an existing file also ends up with
  // 0755.
  test::write_file(script, std::string(4000, 'x'));
  fs::permissions(script, fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace);
  // The first pass replaces the prepared file, the second a script the installer wrote itself.
  for (int i = 0; i < 2; ++i) {
    InProcess again;
    again.install({.src_dir = "/tmp/new release", .dst_dir = tmp.path()});
    EXPECT_EQ(again.exit_status, 0);
    EXPECT_EQ(fs::status(script).permissions(), static_cast<fs::perms>(0755));
    EXPECT_EQ(test::read_file(script),
              linux_update_script("/tmp/new release", tmp.path().string()));
  }
}

// The script of the previous update still runs (bash reads it as it goes)
// while the program it started writes the next one: that one is a new file
// under the same name, and the running script keeps reading its own text.
TEST(LinuxInstall, NextScriptIsANewFileUnderTheSameName) {
  test::TempDir tmp;
  const fs::path script = tmp / "update_and_restart.sh";
  {
    // The block ends this object before the second one is created, so its destructor does not
    // clear the second one's exit handler.
    InProcess first;
    first.install({.src_dir = "/tmp/first release", .dst_dir = tmp.path()});
  }
  const std::string first_text = linux_update_script("/tmp/first release", tmp.path().string());
  // This descriptor plays the part of the bash that is still reading the first script. It stays
  // bound to the inode, whatever the name leads to later.
  int running = ::open(script.c_str(), O_RDONLY);
  ASSERT_GE(running, 0);
  InProcess second;
  second.install({.src_dir = "/tmp/second", .dst_dir = tmp.path()});
  EXPECT_EQ(second.exit_status, 0);
  // With 100 bytes to spare, text appended to the old file would show up as well as text cut from
  // it.
  std::string seen(first_text.size() + 100, '\0');
  ssize_t n = ::pread(running, seen.data(), seen.size(), 0);
  ::close(running);
  ASSERT_GE(n, 0);
  seen.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(seen, first_text);
  EXPECT_EQ(test::read_file(script), linux_update_script("/tmp/second", tmp.path().string()));
  EXPECT_EQ(fs::status(script).permissions(), static_cast<fs::perms>(0755));
  // Also shows that no temporary file is left beside the script.
  EXPECT_EQ(entries(tmp.path()), std::set<std::string>{"update_and_restart.sh"});
}

TEST(LinuxInstall, FailuresLeaveTheProgramRunning) {
  test::TempDir tmp;
  {
    InProcess run;  // dst_dir missing: the script cannot be written
    EXPECT_THROW(linux_install({.src_dir = "/tmp/new", .dst_dir = tmp / "missing"},
                               {.start = [&](auto& argv) { run.starts.push_back(argv); },
                                .remove_path = updater::remove_path}),
                 std::system_error);
    EXPECT_TRUE(run.starts.empty());
  }
  {
    InProcess run;  // purge of a missing dst_dir: cannot list it
    // fs::filesystem_error derives from std::system_error, so this check is narrower than the one
    // above: the failure must come from listing the directory.
    EXPECT_THROW(
        linux_install({.src_dir = "/tmp/new", .dst_dir = tmp / "missing", .purge_dst_dir = true},
                      {.start = [&](auto& argv) { run.starts.push_back(argv); },
                       .remove_path = updater::remove_path}),
        fs::filesystem_error);
    EXPECT_TRUE(run.starts.empty());
  }
  {
    InProcess run;  // the start fails: raised unchanged, no exit
    EXPECT_THROW(
        linux_install({.src_dir = "/tmp/new", .dst_dir = tmp.path()},
                      {.start = [](auto&) -> void { throw std::runtime_error("no start"); },
                       .remove_path = updater::remove_path}),
        std::runtime_error);
    EXPECT_TRUE(fs::exists(tmp / "update_and_restart.sh"));  // a written script remains
  }
}

// ---- End to end: the real installer, process start and script.

// Starts the helper with its output going to files (the script it starts
// keeps them open long after the helper has ended) and returns its status.
int run_helper(const fs::path& cwd, const fs::path& src, const fs::path& dst, const fs::path& out,
               const fs::path& err) {
  // Copies made before the fork: execv wants writable char pointers, and the child then only has
  // to pass on what is ready.
  std::string helper = LINUX_INSTALL_HELPER, s = src.string(), d = dst.string(), o = out.string(),
              e = err.string(), c = cwd.string();
  char* argv[] = {helper.data(), s.data(), d.data(), nullptr};
  pid_t pid = fork();
  if (pid == 0) {
    // The output files are opened before the chdir, so relative paths would still count from the
    // caller's directory; the helper's own path is resolved after it. The child leaves through
    // _exit, which skips the exit handlers and buffers copied from the test process. Status 126
    // means that this setup failed, 127 that execv did.
    int in = open("/dev/null", O_RDONLY);
    int fo = open(o.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int fe = open(e.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || fo < 0 || fe < 0 || dup2(in, 0) < 0 || dup2(fo, 1) < 0 || dup2(fe, 2) < 0 ||
        chdir(c.c_str()) != 0)
      _exit(126);
    execv(argv[0], argv);
    _exit(127);
  }
  if (pid < 0) return -1000;
  int raw = 0;
  // Polling with WNOHANG puts a limit of 60 seconds on a helper that hangs. On the success path
  // this call has already reaped the child.
  bool ended =
      test::wait_for([&] { return waitpid(pid, &raw, WNOHANG) == pid; }, std::chrono::seconds(60));
  if (!ended) {
    kill(pid, SIGKILL);
    // Waits without a limit, which is fine after SIGKILL, and keeps the child from staying behind
    // as a zombie.
    waitpid(pid, &raw, 0);
    return -1001;
  }
  // An exit status is 0 to 255 and a death by signal a small negative number, such as -9 for
  // SIGKILL, so neither can be mistaken for -1000 (no fork) or -1001 (timeout).
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
}

// One pair of directory names below the temporary root; the name becomes the suffix of the test
// name.
struct Dirs {
  const char* name;
  const char* src;
  const char* dst;
};

// Found by googletest through the argument type; without it a failing parameter would be printed
// as raw bytes.
void PrintTo(const Dirs& d, std::ostream* os) { *os << d.name; }

class LinuxInstallEndToEnd : public testing::TestWithParam<Dirs> {};

TEST_P(LinuxInstallEndToEnd, ScriptCopiesReleaseRunsMainAndCleansUp) {
  test::TempDir tmp;
  // The new main reports its working directory, and a temporary directory reached through a
  // symbolic link could be spelled differently there than in tmp.path().
  const fs::path root = fs::canonical(tmp.path());
  const fs::path src = root / GetParam().src, dst = root / GetParam().dst, work = root / "work";
  // The new main creates the marker and the test creates go. The marker is written under a .tmp
  // name and then renamed, so once it exists it is complete. Without go, main gives up after 600
  // pauses of 0.05 seconds, about 30 seconds.
  const fs::path marker = root / "ran", go = root / "go";
  fs::create_directories(src / "lib");
  fs::create_directories(dst);
  fs::create_directories(work);
  // The new main records where it ran and from which directory, its
  // parent (the script), process group and session, then waits to be let
  // go, so that the test sees the state while it runs.
  test::write_file(src / "main",
                   "#!/bin/bash\n"
                   "read -r _ _ _ ppid pgrp sid _ < /proc/$$/stat\n"
                   "printf '%s\\n%s\\n%s %s %s\\n' \"$PWD\" \"$0\" $ppid $pgrp $sid > '" +
                       marker.string() +
                       ".tmp'\n"
                       "mv '" +
                       marker.string() + ".tmp' '" + marker.string() +
                       "'\n"
                       "for i in $(seq 600); do [ -e '" +
                       go.string() + "' ] && exit 0; sleep 0.05; done\n");
  // Without an execute bit in the release, the new program can only run if the script's chmod +x
  // works.
  fs::permissions(src / "main", static_cast<fs::perms>(0644), fs::perm_options::replace);
  test::write_file(src / "lib" / "data.txt", "new data");
  // The * in the cp line does not match names with a leading dot, so this file must stay behind.
  test::write_file(src / ".hidden", "not copied");
  test::write_file(dst / "config.json", "kept");
  test::write_file(dst / "main", "old main");
  // Whatever happens, let the script finish before the directory goes.
  struct Release {
    fs::path go, script;
    // The object is declared after tmp and so destroyed before it. Creating go ends main, and the
    // script removes itself as its last step, so its absence means it is done. If no script was
    // written, the wait ends at once.
    ~Release() {
      test::write_file(go, "");
      test::wait_for([&] { return !fs::exists(script); }, std::chrono::seconds(30));
    }
  } release{go, dst / "update_and_restart.sh"};

  const fs::path script = dst / "update_and_restart.sh";
  int status = run_helper(work, src, dst, root / "out.txt", root / "err.txt");
  ASSERT_EQ(status, 0) << test::read_file(root / "err.txt");
  // main waits to be let go, so the script is still there to be read.
  EXPECT_EQ(test::read_file(script), linux_update_script(src.string(), dst.string()));
  EXPECT_EQ(fs::status(script).permissions(), static_cast<fs::perms>(0755));
  // No purge line appears because the helper asks for none. The script inherits this same file as
  // its error output, which is why the later failure message prints it as the script's output.
  EXPECT_EQ(test::lines(test::read_file(root / "err.txt")),
            (std::vector<std::string>{
                R"(DEBUG:app:Kwargs not used: {"log_file_name":"install.log"})",
                "DEBUG:app:Moving content of " + src.string() + " to " + dst.string() + ".",
                "DEBUG:app:Starting update script: " + script.string(),
            }));

  ASSERT_TRUE(test::wait_for([&] { return fs::exists(marker); }, std::chrono::seconds(30)))
      << "main never ran; script output: " << test::read_file(root / "err.txt");
  auto ran = test::lines(test::read_file(marker));
  ASSERT_EQ(ran.size(), 3u);
  // The directory set in run_helper must pass unchanged through the installer and the script to
  // the new main.
  EXPECT_EQ(ran[0], work.string());
  EXPECT_EQ(ran[1], (dst / "main").string());
  // The script leads a session and process group of its own, so that a stop
  // of the old program's group or terminal does not reach it or the new
  // program it runs.
  std::istringstream ids(ran[2]);
  // The first number is main's parent, which is the script itself. Equal group and session numbers
  // therefore make the script the leader of both.
  pid_t leader = 0, group = 0, session = 0;
  ids >> leader >> group >> session;
  EXPECT_EQ(group, leader);
  EXPECT_EQ(session, leader);
  EXPECT_NE(session, getsid(0));
  EXPECT_EQ(test::read_file(dst / "lib" / "data.txt"), "new data");
  EXPECT_EQ(test::read_file(dst / "config.json"), "kept");
  EXPECT_FALSE(fs::exists(dst / ".hidden"));
  EXPECT_NE(fs::status(dst / "main").permissions() & fs::perms::owner_exec, fs::perms::none);
  // While the new main runs, its source and the script remain.
  EXPECT_TRUE(fs::exists(src / "main"));
  EXPECT_TRUE(fs::exists(script));

  test::write_file(go, "");
  // Both deletions follow the end of main in the script, so neither can happen before go exists.
  EXPECT_TRUE(test::wait_for([&] { return !fs::exists(script) && !fs::exists(src / "main"); },
                             std::chrono::seconds(30)));
  // The clean-up takes only main out of the source; the rest of the release stays.
  EXPECT_TRUE(fs::exists(src / "lib" / "data.txt"));
}

// The directory names put each of the characters bash acts on through the real script: unescaped,
// $HOME and $PATH would be expanded and $(id) or `id` run as commands. The case names hold letters
// only, since googletest does not accept blanks or punctuation in them.
INSTANTIATE_TEST_SUITE_P(Dirs, LinuxInstallEndToEnd,
                         testing::Values(Dirs{"Blanks", "new release", "Vandrel install"},
                                         Dirs{"Dollar", "rel$HOME", "inst $PATH"},
                                         Dirs{"QuotesAndBackslash", "rel \"q\" `id`",
                                              "inst \\ $(id) end"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vandrel::app
