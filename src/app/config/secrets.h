// The secrets that the configuration holds, and the last-resort guard that
// keeps them out of text the program does not write itself (a child's error
// output, a server's reply, a library's message). The program's own messages
// are built without secrets in the first place; this guard is for the rest.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/config.h"

namespace vandrel::app {

// The password in a repository address's user information, as restic reads
// it ("rest:https://user:pw@host/", "s3:https://key:secret@host/bucket",
// "sftp://user:pw@host/path", "sftp:user:pw@host:/path"), or none.
std::optional<std::string> url_password(std::string_view url);

// The secrets of one repository entry: its RESTIC_PASSWORD,
// AWS_SECRET_ACCESS_KEY and REST_PASSWORD where they are text, and the
// password inside its REPO_URL, as written and percent-decoded.
// Read once, when the entry is: RepoConfig keeps them.
std::vector<std::string> entry_secrets(const Json& entry);
inline const std::vector<std::string>& entry_secrets(const RepoConfig& repo) {
  return repo.own_secrets;
}

// Every secret that `configuration` holds: those of each repository entry
// and the MAIL PASSWORD. Values that are not text are left out. Read once,
// when the file is (Configuration keeps them).
std::vector<std::string> configured_secrets(const Json& configuration);

// `text` with each whole-token occurrence of each secret, whatever its
// length, replaced by "***": the secret as it is and as log::printable()
// escapes it, since outside text is escaped before it is masked. An
// occurrence is a whole token when no ASCII letter or digit touches it on
// either side. Longer secrets are matched first, so that a secret that is
// part of another one leaves none of the other standing.
std::string mask_secrets(std::string_view text, const std::vector<std::string>& secrets);

// log::describe() of `error`, with `secrets` (the configuration's) masked:
// the lines that follow a failure record.
std::string describe_failure(const std::exception_ptr& error,
                             const std::vector<std::string>& secrets);

}  // namespace vandrel::app
