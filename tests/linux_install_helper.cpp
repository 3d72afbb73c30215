// Runs the real Linux installer with the program's own request:
//   linux_install_helper <src_dir> <dst_dir>
// It should end through the installer with status 0; 3 means it threw.
#include <exception>
#include <iostream>

#include "app/install/linux_install.h"
#include "base/log.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  vandrel::log::setup_console();
  vandrel::updater::InstallRequest request;
  request.src_dir = argv[1];
  request.dst_dir = argv[2];
  request.purge_dst_dir = false;
  request.log_file_name = "install.log";
  try {
    vandrel::app::linux_install(request);
  } catch (const std::exception& e) {
    std::cerr << "installer failed: " << e.what() << std::endl;
    return 3;
  }
  return 4;  // the installer returned
}
