// The Windows installer's steps, on Linux and under wine: the batch file is
// created for real in a scratch directory, the starts and the program exit
// are caught. (windows_install_batch_test runs the batch file itself.)
#include "app/install/windows_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app_error_matchers.h"
#include "base/program_exit.h"
#include "base/utf8_path.h"
#include "log_capture.h"
#include "test_support.h"
#include "updater/platform_utils.h"

namespace vandrel::app {
namespace {

namespace fs = std::filesystem;
using updater::InstallRequest;

// Shows every field, so that one file tells what each was filled with.
const char* const kFieldsTemplate =
    "src={src_dir}\ndst={dst_dir}\nopts=[{robocopy_options}]\nlog=[{log_lines}]\ndel={delete_self}"
    "\n";

std::string overwrite_text() {
  std::string out;
  for (const auto& o : updater::WIN_ROBOCOPY_OVERWRITE) out += (out.empty() ? "" : " ") + o;
  return out;
}

struct WinRun {
  test::TempDir tmp;
  test::LogCapture log;
  std::vector<fs::path> created;
  std::vector<std::pair<fs::path, unsigned long>> starts;
  std::vector<BatchEnvironment> start_envs;
  std::vector<std::pair<fs::path, BatchEnvironment>> checks;
  int check_status = 0;
  std::vector<fs::path> admin_starts;
  std::optional<int> exit_status;

  WinRun() {
    set_exit_handler_for_all_threads([](int status) { throw ProgramExit{status}; });
  }
  ~WinRun() { set_exit_handler_for_all_threads({}); }

  WindowsInstallEdges edges() {
    return {
        .create_batch_file =
            [this](const std::string& text) {
              created.push_back(create_batch_file_in(tmp.path(), text));
              return created.back();
            },
        .check =
            [this](const fs::path& p, const BatchEnvironment& env) {
              checks.emplace_back(p, env);
              return check_status;
            },
        .start =
            [this](const fs::path& p, unsigned long flags, const BatchEnvironment& env) {
              starts.emplace_back(p, flags);
              start_envs.push_back(env);
            },
        .run_as_admin = [this](const fs::path& p) { admin_starts.push_back(p); },
    };
  }
  void install(const InstallRequest& request) {
    try {
      windows_install(request, edges());
    } catch (const ProgramExit& e) {
      exit_status = e.status;
    }
  }
  // The one batch file's text with its line ends as written.
  std::string file() const {
    return created.size() == 1 ? test::read_file(created[0]) : "<not one file>";
  }
  bool nothing_happened() const {
    return created.empty() && starts.empty() && admin_starts.empty() && !exit_status;
  }
};

InstallRequest own_request() {
  return {.src_dir = "C:\\ProgramData\\Vandrel\\update_cache\\targets\\release",
          .dst_dir = "C:\\Program Files\\Vandrel",
          .purge_dst_dir = false,
          .exclude_from_purge = std::nullopt,
          .log_file_name = "install.log"};
}

TEST(WindowsInstall, ProgramsOwnRequest) {
  WinRun run;
  run.install(own_request());
  ASSERT_EQ(run.created.size(), 1u);
  const fs::path file = run.created[0];
  const std::string name = file.filename().string();
  EXPECT_TRUE(name.starts_with(updater::WIN_SCRIPT_PREFIX) &&
              name.ends_with(updater::WIN_SCRIPT_SUFFIX))
      << name;
  EXPECT_EQ(file.parent_path(), run.tmp.path());
  // Under wine a file's access list reads back as wine's default, whatever
  // the file was created with; the mode is what POSIX systems keep.
  if (!updater::ON_WINDOWS) {
    struct stat st {};
    ASSERT_EQ(stat(file.string().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }

  const std::string log_path = "C:\\Program Files\\Vandrel\\install.log";
  const std::string log_lines =
      fill_template(updater::WIN_LOG_LINES, {{"log_file_path", log_path}}, "snippet");
  const std::string script = fill_template(updater::WIN_BATCH_TEMPLATE,
                                           {{"src_dir", own_request().src_dir.text},
                                            {"dst_dir", own_request().dst_dir.text},
                                            {"work_dir", utf8_text(fs::current_path())},
                                            {"robocopy_options", overwrite_text()},
                                            {"log_lines", log_lines},
                                            {"delete_self", updater::WIN_DELETE_SELF}},
                                           "template");
  EXPECT_NE(script.find("robocopy \"%VANDREL_SRC_DIR%\" \"%VANDREL_DST_DIR%\" " + overwrite_text() +
                        "\n"),
            std::string::npos);
  EXPECT_NE(script.find("call :install >> \"%VANDREL_INSTALL_LOG%\" 2>&1\n"), std::string::npos);
  EXPECT_EQ(run.file(), to_crlf(script));
  // The same file, written out: the lines above are made by the function
  // under test and would follow it into any fault.
  EXPECT_EQ(run.file(),
            "@echo off\r\n"
            "rem Installs a downloaded update of Vandrel over the installation.\r\n"
            "rem The directories come in the environment, VANDREL_SRC_DIR and\r\n"
            "rem VANDREL_DST_DIR (and the log VANDREL_INSTALL_LOG), where every\r\n"
            "rem character stays as it is, whatever the code page; the file itself\r\n"
            "rem names no path. It runs in the agent's working directory.\r\n"
            "setlocal\r\n"
            "if \"%~1\"==\"check\" goto check\r\n"
            "call :install >> \"%VANDREL_INSTALL_LOG%\" 2>&1\r\n"
            "goto installed\r\n"
            "call :install\r\n"
            ":installed\r\n"
            "rem The program runs on where the old one ran: the new one after a whole\r\n"
            "rem copy, what is installed after a failed one, so that the backups go on\r\n"
            "rem and its next update check tries again.\r\n"
            "if defined VANDREL_SERVICE goto start_service\r\n"
            "ver >nul\r\n"
            "start \"\" \"%VANDREL_DST_DIR%\\main.exe\"\r\n"
            "if errorlevel 1 (set \"started=Starting the agent failed.\") else (set "
            "\"started=Agent started.\")\r\n"
            "echo %started%\r\n"
            "if defined VANDREL_INSTALL_LOG echo %started%>> \"%VANDREL_INSTALL_LOG%\"\r\n"
            "del \"%~f0\" & exit /b\r\n"
            "\r\n"
            ":start_service\r\n"
            "rem A service comes back through the service manager, once.\r\n"
            "net start \"%VANDREL_SERVICE%\"\r\n"
            "if errorlevel 1 (set \"started=Starting the service failed.\") else (set "
            "\"started=Service started.\")\r\n"
            "echo %started%\r\n"
            "if defined VANDREL_INSTALL_LOG echo %started%>> \"%VANDREL_INSTALL_LOG%\"\r\n"
            "del \"%~f0\" & exit /b\r\n"
            "\r\n"
            ":check\r\n"
            "rem Run by the agent before it ends: the directories reach cmd, and the\r\n"
            "rem new program starts from there.\r\n"
            "if not defined VANDREL_SRC_DIR exit /b 2\r\n"
            "if not defined VANDREL_DST_DIR exit /b 2\r\n"
            "if not exist \"%VANDREL_DST_DIR%\\\" exit /b 3\r\n"
            "\"%VANDREL_SRC_DIR%\\main.exe\" --version >nul 2>&1\r\n"
            "if errorlevel 1 exit /b 4\r\n"
            "exit /b 0\r\n"
            "\r\n"
            ":install\r\n"
            "echo Installing update from \"%VANDREL_SRC_DIR%\" to \"%VANDREL_DST_DIR%\"\r\n"
            "if defined VANDREL_SERVICE call :stop_service\r\n"
            "rem Give the ended program a moment to let go of its files.\r\n"
            "ping -n 3 127.0.0.1 >nul\r\n"
            "set /a attempt=1\r\n"
            ":copy\r\n"
            "robocopy \"%VANDREL_SRC_DIR%\" \"%VANDREL_DST_DIR%\" /E /IS /IT /R:5 /W:2 /NP\r\n"
            "if errorlevel 8 goto copy_failed\r\n"
            "echo Update installed.\r\n"
            "exit /b 0\r\n"
            ":copy_failed\r\n"
            "if %attempt% geq 10 goto give_up\r\n"
            "set /a attempt+=1\r\n"
            "echo Files still in use, copying again (attempt %attempt% of 10).\r\n"
            "ping -n 4 127.0.0.1 >nul\r\n"
            "goto copy\r\n"
            ":give_up\r\n"
            "echo Copying the update failed.\r\n"
            "exit /b 1\r\n"
            "\r\n"
            ":stop_service\r\n"
            "rem The agent reports the service stopped as it ends; the copy waits until\r\n"
            "rem the service manager has it so, and asks it to stop if it still runs.\r\n"
            "set /a waited=0\r\n"
            ":stop_wait\r\n"
            "sc query \"%VANDREL_SERVICE%\" | find \"STOPPED\" >nul && exit /b 0\r\n"
            "if %waited% equ 10 net stop \"%VANDREL_SERVICE%\"\r\n"
            "if %waited% geq 60 (echo The service did not stop.& exit /b 1)\r\n"
            "set /a waited+=1\r\n"
            "ping -n 2 127.0.0.1 >nul\r\n"
            "goto stop_wait\r\n");

  const fs::path resolved = fs::canonical(file);
  // The directories reach the batch file in its environment, unchanged.
  const BatchEnvironment env = {{"VANDREL_SRC_DIR", own_request().src_dir.text},
                                {"VANDREL_DST_DIR", own_request().dst_dir.text},
                                {"VANDREL_INSTALL_LOG", log_path}};
  ASSERT_EQ(run.checks.size(), 1u);
  EXPECT_EQ(run.checks[0], std::make_pair(resolved, env));
  ASSERT_EQ(run.starts.size(), 1u);
  EXPECT_EQ(run.starts[0], std::make_pair(resolved, WIN_CREATE_NEW_CONSOLE));
  EXPECT_EQ(run.start_envs, std::vector<BatchEnvironment>{env});
  EXPECT_TRUE(run.admin_starts.empty());
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.log.records(),
            (std::vector<std::string>{
                "INFO:app:logging install script output to " + log_path,
                "DEBUG:app:writing windows batch script:\n" + script,
                "DEBUG:app:temporary batch script created: " + utf8_text(file),
                "DEBUG:app:starting script in new console: " + utf8_text(resolved),
                "DEBUG:app:exiting",
            }));
}

TEST(WindowsInstall, OptionTextForEveryCombination) {
  using Paths = std::optional<std::vector<updater::PathText>>;
  using Texts = std::optional<std::vector<std::string>>;
  const std::string overwrite = overwrite_text();
  struct Case {
    const char* name;
    bool purge;
    Paths exclusions;
    Texts override_options;
    std::string expected;
  };
  const Case cases[] = {
      {"own request", false, std::nullopt, std::nullopt, overwrite},
      {"override empty wins over purge", true, Paths{{"C:\\keep"}},
       Texts{std::vector<std::string>{}}, ""},
      {"override used unchanged", true, std::nullopt, Texts{{"/MIR", "/XF *.log"}},
       "/MIR /XF *.log"},
      {"no purge: exclusions unused", false, Paths{{"C:\\keep"}}, std::nullopt, overwrite},
      {"purge, exclusions absent", true, std::nullopt, std::nullopt, overwrite + " /PURGE"},
      {"purge, exclusions empty", true, Paths{std::vector<updater::PathText>{}}, std::nullopt,
       overwrite + " /PURGE"},
      {"purge with exclusions, blank unquoted", true, Paths{{"C:\\keep me", fs::path("data")}},
       std::nullopt, overwrite + " /PURGE /XD C:\\keep me data"},
      {"exclusion with a percent sign", true, Paths{{"C:\\100%"}}, std::nullopt,
       overwrite + " /PURGE /XD C:\\100%%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WinRun run;
    auto request = own_request();
    request.purge_dst_dir = c.purge;
    request.exclude_from_purge = c.exclusions;
    request.robocopy_options_override = c.override_options;
    request.batch_template = "[{robocopy_options}]";
    run.install(request);
    EXPECT_EQ(run.file(), "[" + c.expected + "]");
    EXPECT_EQ(run.exit_status, 0);
  }
}

TEST(WindowsInstall, LogLinesOnlyWithALogFileName) {
  const std::string snippet = fill_template(
      updater::WIN_LOG_LINES, {{"log_file_path", "C:\\Program Files\\Vandrel\\x.log"}}, "snippet");
  struct Case {
    const char* name;
    std::optional<std::string> log_file_name;
    const char* tmpl;
    std::string expected_file;
    bool info_line;
  };
  const Case cases[] = {
      {"absent", std::nullopt, "[{log_lines}]", "[]", false},
      {"empty", "", "[{log_lines}]", "[]", false},
      {"given", "x.log", "[{log_lines}]", to_crlf("[" + snippet + "]"), true},
      {"given, template without the field", "x.log", "no field", "no field", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WinRun run;
    auto request = own_request();
    request.log_file_name = c.log_file_name;
    request.batch_template = c.tmpl;
    run.install(request);
    EXPECT_EQ(run.file(), c.expected_file);
    EXPECT_EQ(run.log.contains(
                  "INFO:app:logging install script output to C:\\Program Files\\Vandrel\\x.log"),
              c.info_line);
  }
}

TEST(WindowsInstall, FieldsDoubledBracesAndEscapedDirectories) {
  WinRun run;
  auto request = own_request();
  request.src_dir = "C:\\Temp\\50%off {new}";
  request.dst_dir = "D:\\Apps\\%PATH%";
  request.batch_template = std::string(kFieldsTemplate) + "{{literal}} }}{{ {channel}";
  request.batch_template_extra_kwargs =
      std::map<std::string, std::string>{{"channel", "beta"}, {"unused", "x"}};
  run.install(request);
  const std::string log_lines = fill_template(
      updater::WIN_LOG_LINES, {{"log_file_path", "D:\\Apps\\%%PATH%%\\install.log"}}, "snippet");
  EXPECT_EQ(run.file(), to_crlf("src=C:\\Temp\\50%%off {new}\n"
                                "dst=D:\\Apps\\%%PATH%%\n"
                                "opts=[" +
                                overwrite_text() +
                                "]\n"
                                "log=[" +
                                log_lines +
                                "]\n"
                                "del=" +
                                updater::WIN_DELETE_SELF +
                                "\n"
                                "{literal} }{ beta"));
  // The log shows the path itself.
  EXPECT_TRUE(
      run.log.contains("INFO:app:logging install script output to D:\\Apps\\%PATH%\\install.log"));
  EXPECT_EQ(run.exit_status, 0);
}

TEST(WindowsInstall, TemplateFilling) {
  const std::map<std::string, std::string> values = {{"a", "1"}, {"b_2", "{b}"}, {"unused", "x"}};
  const std::pair<const char*, const char*> good[] = {
      {"{a}{b_2}", "1{b}"}, {"{{a}}", "{a}"},   {"}}{{", "}{"},
      {"{{{a}}}", "{1}"},   {"plain", "plain"}, {"", ""},
  };
  for (const auto& [tmpl, expected] : good)
    EXPECT_EQ(fill_template(tmpl, values, "t"), expected) << tmpl;
  const std::pair<const char*, const char*> bad[] = {
      {"{missing}", "no value for field {missing}"},
      {"a{", "'{' at offset 1 is not closed"},
      {"a}b", "single '}' at offset 1"},
      {"{}", "is not a plain name"},
      {"{a b}", "is not a plain name"},
      {"{0}", "is not a plain name"},
      {"{a:>3}", "is not a plain name"},
  };
  for (const auto& [tmpl, message] : bad) {
    try {
      fill_template(tmpl, values, "batch template");
      ADD_FAILURE() << "accepted " << tmpl;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::bad_template);
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
      EXPECT_TRUE(std::string(e.what()).starts_with("batch template: ")) << e.what();
    }
  }
}

TEST(WindowsInstall, FillingFailuresCreateAndStartNothing) {
  std::vector<std::pair<std::string, InstallRequest>> cases;
  for (const char* fixed :
       {"src_dir", "dst_dir", "work_dir", "robocopy_options", "log_lines", "delete_self"}) {
    auto request = own_request();
    request.batch_template_extra_kwargs =
        std::map<std::string, std::string>{{"other", "x"}, {fixed, "y"}};
    cases.emplace_back(std::string("extra value named ") + fixed, request);
  }
  auto missing = own_request();
  missing.batch_template = "{src_dir} {channel}";
  cases.emplace_back("missing field", missing);
  auto stray = own_request();
  stray.batch_template = "if x } else";
  cases.emplace_back("stray brace", stray);
  for (const auto& [name, request] : cases) {
    SCOPED_TRACE(name);
    WinRun run;
    EXPECT_THAT([&] { windows_install(request, run.edges()); },
                test::throws_error(ErrorKind::bad_template));
    EXPECT_TRUE(run.nothing_happened());
    EXPECT_TRUE(fs::is_empty(run.tmp.path()));
  }
}

TEST(WindowsInstall, TwoCallsGiveTwoFiles) {
  WinRun run;
  run.install(own_request());
  auto second = own_request();
  second.batch_template = "second";
  run.install(second);
  ASSERT_EQ(run.created.size(), 2u);
  EXPECT_NE(run.created[0], run.created[1]);
  EXPECT_EQ(test::read_file(run.created[1]), "second");
  EXPECT_NE(test::read_file(run.created[0]), "second");
}

// An agent that runs as a Windows service names it to the batch file, in
// its environment like the directories; the batch file then stops and
// starts the service instead of starting main.exe.
TEST(WindowsInstall, AServiceIsNamedToTheBatchFile) {
  WinRun run;
  auto edges = run.edges();
  edges.service_name = [] { return std::string("Vandrel"); };
  try {
    windows_install(own_request(), edges);
  } catch (const ProgramExit& e) {
    run.exit_status = e.status;
  }
  ASSERT_EQ(run.start_envs.size(), 1u);
  EXPECT_EQ(run.start_envs[0].at("VANDREL_SERVICE"), "Vandrel");
  EXPECT_EQ(run.exit_status, 0);
  WinRun plain;
  plain.install(own_request());
  ASSERT_EQ(plain.start_envs.size(), 1u);
  EXPECT_FALSE(plain.start_envs[0].contains("VANDREL_SERVICE"));
}

TEST(WindowsInstall, ElevatedAndCustomFlagStarts) {
  {
    WinRun run;  // as admin: the flags are not used
    auto request = own_request();
    request.as_admin = true;
    request.process_creation_flags = 0x08;
    run.install(request);
    ASSERT_EQ(run.admin_starts.size(), 1u);
    const fs::path resolved = fs::canonical(run.created.at(0));
    EXPECT_EQ(run.admin_starts[0], resolved);
    EXPECT_TRUE(run.starts.empty());
    auto records = run.log.records();
    ASSERT_GE(records.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(records.end() - 3, records.end()),
              (std::vector<std::string>{
                  "DEBUG:app:starting script in new console: " + utf8_text(resolved),
                  "DEBUG:app:as admin", "DEBUG:app:exiting"}));
    EXPECT_FALSE(run.log.contains("using custom process creation flags"));
    EXPECT_EQ(run.exit_status, 0);
  }
  {
    WinRun run;  // custom flags: used unchanged
    auto request = own_request();
    request.process_creation_flags = 0x08000200;
    run.install(request);
    ASSERT_EQ(run.starts.size(), 1u);
    EXPECT_EQ(run.starts[0].second, 0x08000200u);
    auto records = run.log.records();
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[records.size() - 2], "DEBUG:app:using custom process creation flags");
    EXPECT_EQ(run.exit_status, 0);
  }
}

TEST(WindowsInstall, FailedStartIsRaisedAndTheFileRemains) {
  WinRun run;
  auto edges = run.edges();
  edges.start = [](const fs::path&, unsigned long, const BatchEnvironment&) {
    throw std::system_error(5, std::system_category(), "start");
  };
  EXPECT_THROW(windows_install(own_request(), edges), std::system_error);
  EXPECT_FALSE(run.exit_status);
  ASSERT_EQ(run.created.size(), 1u);
  EXPECT_TRUE(fs::exists(run.created[0]));
  EXPECT_FALSE(run.log.contains("exiting"));
}

// The batch file's check fails (cmd cannot reach a directory, the new
// program does not start): the agent does not end, the file goes, and the
// error says why. Directories with characters that a code page may lack, or
// that cmd reads specially, reach the check unchanged.
TEST(WindowsInstall, FailedCheckLeavesTheAgentRunning) {
  WinRun run;
  run.check_status = 4;
  auto request = own_request();
  request.src_dir = std::string("C:\\update \u65e5\u672c 50% & !^\\release");
  request.dst_dir = std::string("C:\\J\u00e4ger %PATH%\\Vandrel");
  try {
    windows_install(request, run.edges());
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::update_check);
    EXPECT_EQ(std::string(e.what()), "the install script's check failed: the new program in " +
                                         request.src_dir.text +
                                         " does not start; the update is not installed");
  }
  EXPECT_FALSE(run.exit_status);
  EXPECT_TRUE(run.starts.empty());
  ASSERT_EQ(run.checks.size(), 1u);
  EXPECT_EQ(run.checks[0].second.at("VANDREL_SRC_DIR"), request.src_dir.text);
  EXPECT_EQ(run.checks[0].second.at("VANDREL_DST_DIR"), request.dst_dir.text);
  ASSERT_EQ(run.created.size(), 1u);
  EXPECT_FALSE(fs::exists(run.created[0]));
}

TEST(WindowsInstall, BatchFileCreationOnThisPlatform) {
  test::TempDir tmp;
  auto a = create_batch_file_in(tmp.path(), "x\r\n");
  auto b = create_batch_file_in(tmp.path(), "y\r\n");
  EXPECT_NE(a, b);
  EXPECT_EQ(test::read_file(a), "x\r\n");
  EXPECT_THROW(create_batch_file_in(tmp / "missing", "x"), std::system_error);
  // Elsewhere a batch file cannot be started (windows_install_batch_test
  // starts them on Windows).
  if (!updater::ON_WINDOWS) {
    EXPECT_THROW(start_batch_file(a, WIN_CREATE_NEW_CONSOLE, {}), std::system_error);
  }
  EXPECT_EQ(to_crlf("a\nb\n\nc"), "a\r\nb\r\n\r\nc");
}

}  // namespace
}  // namespace vandrel::app
