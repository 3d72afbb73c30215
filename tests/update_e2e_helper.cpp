// The agent's start-up update check in a process of its own, with settings
// that the test gives in a JSON file:
//   update_e2e_helper <settings.json>
// It runs startup_update_check() as the agent's start-up does. Status 0
// comes only from the installer's program exit; 10 means the check returned.
//
// With "threads" (and "gate_dir", "gate_count") in the file it runs that
// many checks at once instead; each check that returns leaves a file in
// gate_dir, and the one that reaches the installer waits (bounded) until
// gate_count such files exist, so that every other check has met the lock.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "app/driver/app.h"
#include "app/settings.h"
#include "app/update/update_check.h"
#include "base/log.h"

namespace fs = std::filesystem;
using namespace vandrel;

namespace {

app::Settings settings_from(const nlohmann::json& j) {
  app::Settings s;
  s.ON_LINUX = true;
  s.APP_NAME = j.at("APP_NAME");
  s.APP_VERSION = j.at("APP_VERSION");
  s.FROZEN = true;
  s.INSTALL_DIR = j.at("INSTALL_DIR");
  s.UPDATE_CACHE_DIR = j.at("UPDATE_CACHE_DIR");
  s.METADATA_DIR = j.at("METADATA_DIR");
  s.TARGET_DIR = j.at("TARGET_DIR");
  s.METADATA_BASE_URL = j.at("METADATA_BASE_URL").get<std::string>();
  s.TARGET_BASE_URL = j.at("TARGET_BASE_URL").get<std::string>();
  s.TRUSTED_ROOT_SRC = j.at("TRUSTED_ROOT_SRC");
  s.TRUSTED_ROOT_DST = j.at("TRUSTED_ROOT_DST");
  return s;
}

std::size_t files_in(const fs::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  log::setup_console();
  std::ifstream in(argv[1]);
  nlohmann::json config = nlohmann::json::parse(in);
  app::set_settings(settings_from(config));

  if (!config.contains("threads")) {
    app::HealthBook book;
    app::RunLedger ledger;
    app::Monitor monitor({&book, &ledger, {}});
    app::startup_update_check(monitor, {});
    return 10;
  }

  const fs::path gate = config.at("gate_dir").get<std::string>();
  const std::size_t others = config.at("gate_count");
  const int threads = config.at("threads");
  app::UpdateCheckEnvironment env = app::default_update_check_environment();
  auto real_install = env.install;
  env.install = [&]() -> updater::Installer {
    updater::Installer installer = real_install();
    return [installer, gate, others](const updater::InstallRequest& request) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (files_in(gate) < others && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      installer(request);
    };
  };
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&env, &gate, i] {
      try {
        app::search_for_update(env);
      } catch (...) {
        log::app().error("Update fehlgeschlagen\n" + log::describe(std::current_exception()));
      }
      std::ostringstream name;
      name << "returned-" << ::getpid() << "-" << i;
      std::ofstream(gate / name.str()) << "returned\n";
    });
  }
  for (auto& t : pool) t.join();
  return 10;
}
