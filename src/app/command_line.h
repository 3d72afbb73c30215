// The two options an administrator types out of habit: --version and
// --help print and end the program. Every other argument is ignored and the
// agent starts as without it.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace vandrel::app {

// When `cmd_args` holds --version or --help (the first of them counts),
// writes the answer to `out` and returns the exit status (0); otherwise
// writes nothing and returns none: the agent is to start.
std::optional<int> answer_command_line(const std::vector<std::string>& cmd_args, std::ostream& out);

}  // namespace vandrel::app
