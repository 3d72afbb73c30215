// The secrets that the configuration holds, and the last-resort guard that
// keeps them out of text the program does not write itself (a child's error
// output, a server's reply, a library's message). The program's own messages
// are built without secrets in the first place; this guard is for the rest.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "app/config.h"

namespace vandrel::app {

// Secrets shorter than this are not looked for: a match of "p" or "465" in a
// message is far more likely an accident than a leak, and masking it would
// both garble the message and tell the reader the secret.
inline constexpr std::size_t kMinMaskedSecret = 8;

// The secrets of one repository entry: its RESTIC_PASSWORD,
// AWS_SECRET_ACCESS_KEY and REST_PASSWORD, where they are text.
std::vector<std::string> entry_secrets(const RepoConfig& repo);

// Every secret that `configuration` holds: the RESTIC_PASSWORD,
// AWS_SECRET_ACCESS_KEY and REST_PASSWORD of each repository entry and the
// MAIL PASSWORD. Values that are not text are left out.
std::vector<std::string> configured_secrets(const Json& configuration);

// `text` with each whole-token occurrence of each secret of at least
// kMinMaskedSecret bytes replaced by "***". An occurrence is a whole token
// when no ASCII letter or digit touches it on either side.
std::string mask_secrets(std::string_view text, const std::vector<std::string>& secrets);

// The same with the secrets of the loaded configuration (`config`).
std::string mask_secrets(std::string_view text);

// log::describe() of `error`, with the configuration's secrets masked: the
// lines that follow a failure record.
std::string describe_failure(const std::exception_ptr& error);

}  // namespace vandrel::app
