// The release publisher's command line: create the update repository, add a
// release, sign everything again, renew the timestamp, rotate a role's key,
// and make a release archive. Keys never reach its output.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace vandrel::publisher {

// Runs one command (`args` without the program name). Returns the exit
// status: 0 done, 1 failed (the reason on `err`), 2 a usage error.
int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace vandrel::publisher
