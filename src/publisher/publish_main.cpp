// The release publisher's entry point.
#include <iostream>

#include "publisher/cli.h"

int main(int argc, char** argv) {
  return vandrel::publisher::run_cli(std::vector<std::string>(argv + 1, argv + argc), std::cout,
                                     std::cerr);
}
