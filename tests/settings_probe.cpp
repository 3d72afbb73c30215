// Loads the settings the way the program does and prints a few of them, one
// "NAME=value" per line after the MODULE_DIR line.
#include <exception>
#include <iostream>

#include "app/settings.h"

int main() {
  try {
    vandrel::app::load_settings_from_environment();
    const auto& s = vandrel::app::settings();
    std::cout << "FROZEN=" << (s.FROZEN ? "true" : "false") << "\n"
              << "MODULE_DIR=" << s.MODULE_DIR << "\n"
              << "INSTALL_DIR=" << s.INSTALL_DIR << "\n"
              << "UPDATE_CACHE_DIR=" << s.UPDATE_CACHE_DIR << "\n"
              << "PER_USER_PROGRAMS_DIR=" << s.PER_USER_PROGRAMS_DIR << "\n"
              << "TRUSTED_ROOT_SRC=" << s.TRUSTED_ROOT_SRC << "\n";
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
}
