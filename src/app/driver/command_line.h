// The options that answer and end the program instead of starting the
// agent: --version and --help, which an administrator types out of habit,
// --status, the state of the working directory's backups, and
// --check-config, a check of ../config.json. Every other argument is
// ignored and the agent starts as without it.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace vandrel::app {

// When `cmd_args` holds one of the options (the first of them counts),
// writes the answer to `out` and returns the exit status; otherwise
// writes nothing and returns none: the agent is to start.
std::optional<int> answer_command_line(const std::vector<std::string>& cmd_args, std::ostream& out);

}  // namespace vandrel::app
