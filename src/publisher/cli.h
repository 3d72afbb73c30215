// The release publisher's command line. For now it makes release archives;
// the update repository's commands (create, add a release, sign and
// publish, renew the timestamp, rotate a key) join it with the TUF
// repository library.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace vandrel::publisher {

// Runs one command (`args` without the program name). Returns the exit
// status: 0 done, 1 failed (the reason on `err`), 2 a usage error.
int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace vandrel::publisher
