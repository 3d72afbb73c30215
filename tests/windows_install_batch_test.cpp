// The Windows installer's batch file, run for real: the installer writes it
// and starts it as it does for an update (Windows runs it through cmd.exe),
// with stand-ins for robocopy (wine's copies nothing) and for the agent's
// main.exe on the PATH and in the release. Windows (wine) only.
#include <windows.h>
// windows.h first.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "app/install/windows_install.h"
#include "base/program_exit.h"
#include "base/utf8_path.h"
#include "test_support.h"

namespace vandrel::app {
namespace {

namespace fs = std::filesystem;

void set_env(const wchar_t* name, const std::wstring& value) {
  ASSERT_TRUE(SetEnvironmentVariableW(name, value.c_str()));
}

std::string read_or_empty(const fs::path& file) {
  std::error_code ec;
  return fs::exists(file, ec) ? test::read_file(file) : std::string();
}

// An installed 5.0 and an unpacked 5.1, each with the stand-in main.exe and
// a release.txt naming its version; 5.1 brings a file in a subdirectory,
// and the installation holds a file of its own that the release lacks.
// The directories hold blanks, characters that cmd reads specially outside
// quotes, one that the usual code pages have and one they lack, as a batch
// file must not misread them. (No '%': wine's cmd expands a variable's value
// a second time, which cmd does not.)
class InstallBatchFile : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path stand_ins = fs::path(VANDREL_STAND_IN_DIR);
    for (const auto& [dir, version] : {std::pair{src_, "5.1"}, std::pair{dst_, "5.0"}}) {
      fs::create_directories(dir);
      fs::copy_file(stand_ins / "main_stand_in.exe", dir / "main.exe");
      test::write_file(dir / "release.txt", version);
    }
    fs::create_directories(src_ / "data" / "empty");
    test::write_file(src_ / "data" / "notes.txt", "new notes");
    test::write_file(dst_ / "config of its own.txt", "kept");
    fs::create_directories(work_);

    path_before_ = env(L"PATH");
    set_env(L"PATH", fs::path(stand_ins).wstring() + L";" + path_before_);
    set_env(L"VANDREL_TEST_MARKER", marker_.wstring());
    set_env(L"VANDREL_TEST_ROBOCOPY_LOG", robocopy_log_.wstring());
    cwd_before_ = fs::current_path();
    fs::current_path(work_);
    set_exit_handler_for_all_threads([](int status) { throw ProgramExit{status}; });
  }
  void TearDown() override {
    set_exit_handler_for_all_threads({});
    fs::current_path(cwd_before_);
    SetEnvironmentVariableW(L"PATH", path_before_.c_str());
    SetEnvironmentVariableW(L"VANDREL_TEST_ROBOCOPY_FAILS", nullptr);
  }

  static std::wstring env(const wchar_t* name) {
    std::wstring value(32767, L'\0');
    DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    value.resize(n);
    return value;
  }

  updater::InstallRequest request() const {
    return {.src_dir = utf8_text(src_),
            .dst_dir = utf8_text(dst_),
            .purge_dst_dir = false,
            .exclude_from_purge = std::nullopt,
            .log_file_name = "install.log"};
  }

  // The installer with its real edges, as an update calls it; returns the
  // batch file it wrote once that has run and deleted itself.
  fs::path install() {
    WindowsInstallEdges edges = real_windows_install_edges();
    fs::path script;
    auto create = edges.create_batch_file;
    edges.create_batch_file = [&](const std::string& text) { return script = create(text); };
    int status = -1;
    try {
      windows_install(request(), edges);
    } catch (const ProgramExit& e) {
      status = e.status;
    }
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(script.empty());
    // Ten failed copies with their waits take about half a minute.
    EXPECT_TRUE(test::wait_for([&] { return !fs::exists(script); }, std::chrono::seconds(120)))
        << "the batch file did not delete itself: " << script << "\n"
        << read_or_empty(dst_ / "install.log");
    return script;
  }

  std::vector<std::string> robocopy_calls() const {
    return test::lines(read_or_empty(robocopy_log_));
  }

  test::TempDir dir_;
  fs::path src_ = dir_ / "update cache" / path_from_utf8("J\u00e4ger & \u65e5\u672c") / "release";
  fs::path dst_ = dir_ / "Program Files" / path_from_utf8("P\u00e4 ^!x & co");
  fs::path work_ = dir_ / path_from_utf8("agent \u00fc \u65e5\u672c") / "work !^&";
  fs::path marker_ = dir_ / "started.txt";
  fs::path robocopy_log_ = dir_ / "robocopy.txt";
  std::wstring path_before_;
  fs::path cwd_before_;
};

TEST_F(InstallBatchFile, CopiesTheReleaseDeletesItselfAndStartsTheNewAgent) {
  install();
  // The new agent starts from the install directory in the old working
  // directory; it is started last, so its line may come a moment later.
  ASSERT_TRUE(test::wait_for([&] { return read_or_empty(marker_).ends_with("\n"); },
                             std::chrono::seconds(60)));
  EXPECT_EQ(test::read_file(marker_),
            "5.1 started in " + utf8_text(work_) + " as " + utf8_text(dst_ / "main.exe") + "\n");
  EXPECT_EQ(test::read_file(dst_ / "release.txt"), "5.1");
  EXPECT_EQ(test::read_file(dst_ / "data" / "notes.txt"), "new notes");
  EXPECT_TRUE(fs::is_directory(dst_ / "data" / "empty"));
  EXPECT_EQ(test::read_file(dst_ / "config of its own.txt"), "kept");
  EXPECT_EQ(robocopy_calls(), (std::vector<std::string>{utf8_text(src_) + "|" + utf8_text(dst_) +
                                                        "|/E|/IS|/IT|/R:5|/W:2|/NP"}));
  // cmd writes the log in its code page, so the directories are not looked
  // for in it.
  const std::string log = read_or_empty(dst_ / "install.log");
  EXPECT_NE(log.find("Installing update from \""), std::string::npos) << log;
  EXPECT_NE(log.find("Update installed."), std::string::npos) << log;
  EXPECT_NE(log.find("Agent started."), std::string::npos) << log;
}

// A new program that would not start from the install script: the check
// finds it before the agent ends, so the agent runs on, says why, and
// nothing is copied or started.
TEST_F(InstallBatchFile, ANewProgramThatCannotStartLeavesTheOldAgentRunning) {
  test::write_file(src_ / "main.exe", "not a program");
  WindowsInstallEdges edges = real_windows_install_edges();
  fs::path script;
  auto create = edges.create_batch_file;
  edges.create_batch_file = [&](const std::string& text) { return script = create(text); };
  try {
    windows_install(request(), edges);
    ADD_FAILURE() << "the installer went on";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("does not start"), std::string::npos) << e.what();
  } catch (const ProgramExit&) {
    ADD_FAILURE() << "the agent ended";
  }
  EXPECT_FALSE(script.empty());
  EXPECT_FALSE(fs::exists(script));
  EXPECT_TRUE(robocopy_calls().empty());
  EXPECT_EQ(test::read_file(dst_ / "release.txt"), "5.0");
  EXPECT_EQ(read_or_empty(marker_), "");
}

// Files still in use when the copy starts: robocopy fails (8) after a part
// of the copy. The batch file copies again, and starts the agent either way:
// after a whole copy the new one, after ten failed copies the installation as
// it stands, so that the backups go on.
struct FailedCopy {
  const char* name;
  int failures;
  std::size_t calls;
  bool whole;
  const char* logged;
};

class InstallBatchFileCopyFails : public InstallBatchFile,
                                  public ::testing::WithParamInterface<FailedCopy> {};

TEST_P(InstallBatchFileCopyFails, IsRepeatedAndTheAgentRunsOn) {
  const FailedCopy& c = GetParam();
  set_env(L"VANDREL_TEST_ROBOCOPY_FAILS", std::to_wstring(c.failures));
  install();
  EXPECT_EQ(robocopy_calls().size(), c.calls);
  const std::string log = read_or_empty(dst_ / "install.log");
  EXPECT_NE(log.find("Files still in use, copying again (attempt 2 of 10)."), std::string::npos)
      << log;
  EXPECT_NE(log.find(c.logged), std::string::npos) << log;
  ASSERT_TRUE(test::wait_for([&] { return read_or_empty(marker_).ends_with("\n"); },
                             std::chrono::seconds(60)));
  const std::string started = read_or_empty(marker_);
  EXPECT_EQ(test::lines(started).size(), 1u) << started;
  EXPECT_NE(started.find(" started in " + utf8_text(work_) + " as " + utf8_text(dst_ / "main.exe") +
                         "\n"),
            std::string::npos)
      << started;
  const bool whole =
      test::read_file(dst_ / "release.txt") == "5.1" && fs::exists(dst_ / "data" / "notes.txt");
  EXPECT_EQ(whole, c.whole);
  if (!c.whole) {
    EXPECT_EQ(log.find("Update installed."), std::string::npos) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstallBatchFileCopyFails,
    ::testing::Values(FailedCopy{"in_use_twice_then_free", 2, 3, true, "Update installed."},
                      FailedCopy{"in_use_for_good", 1000, 10, false, "Copying the update failed."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vandrel::app
