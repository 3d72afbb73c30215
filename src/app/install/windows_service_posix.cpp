// Elsewhere than on Windows there is no service manager of that kind: the
// program always runs as it is started, and only its signals stop it.
#include "app/install/windows_service.h"

namespace vandrel::app {

bool take_service_argument(std::vector<std::string>&) { return false; }

int run_as_service_if_asked(bool, const std::function<int()>& body) { return body(); }

std::string running_service_name() { return ""; }

void watch_service_stop(std::function<void(const std::string&)>) {}

std::string stop_event_name(const std::filesystem::path& work_dir) {
  return std::string(kServiceName) + "-stop-" + work_dir.string();
}

}  // namespace vandrel::app
