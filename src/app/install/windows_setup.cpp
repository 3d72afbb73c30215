// The Windows package's steps that are plain data: the mode's name and the
// configuration template.
#include "app/install/windows_setup.h"

#include <nlohmann/json.hpp>

#include "app/config/error.h"
#include "app/install/config_sample.h"
#include "base/utf8_path.h"

namespace vandrel::app {

AutostartMode parse_autostart_mode(const std::string& value) {
  std::string lower;
  for (char c : value) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (lower == "desktop") return AutostartMode::desktop;
  if (lower == "server") return AutostartMode::server;
  throw Error(ErrorKind::setup, "MODE must be \"desktop\" or \"server\", not \"" + value + "\"");
}

namespace {

std::string xml_escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

}  // namespace

// A second start while the agent runs is left out; the agent's own lock
// would refuse it anyway.
std::string scheduled_task_definition(const std::filesystem::path& install_dir) {
  return "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
         "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
         "  <RegistrationInfo><Description>Starts the Vandrel backup agent with its tray icon at "
         "logon.</Description></RegistrationInfo>\n"
         "  <Triggers><LogonTrigger><Enabled>true</Enabled></LogonTrigger></Triggers>\n"
         "  <Principals><Principal id=\"Author\"><GroupId>S-1-5-32-544</GroupId>"
         "<RunLevel>HighestAvailable</RunLevel></Principal></Principals>\n"
         "  <Settings>\n"
         "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
         "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
         "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
         "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n"
         "    <Enabled>true</Enabled>\n"
         "  </Settings>\n"
         "  <Actions Context=\"Author\"><Exec><Command>\"" +
         xml_escaped(utf8_text(install_dir / "main.exe")) + "\"</Command><WorkingDirectory>" +
         xml_escaped(utf8_text(install_dir / "work")) +
         "</WorkingDirectory></Exec></Actions>\n"
         "</Task>\n";
}

// The sample configuration (one LOCAL repository and the mail settings, to
// be filled in) with Windows paths.
std::string config_template() {
  auto sample = nlohmann::ordered_json::parse(kConfigSample);
  auto& repo = sample.at("REPOSITORIES").at(0);
  repo["REPO_URL"] = "D:\\Backup\\documents";
  repo["FILES_TO_BACKUP"] = "C:\\Users";
  return sample.dump(2) + "\n";
}

}  // namespace vandrel::app
