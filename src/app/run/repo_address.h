// A repository's address (REPO_URL) and the credentials it may carry in
// its user information, as restic's URL backends take them
// ("rest:https://user:password@host:8000/path"). An address with a
// password must not stand on a command line, where every local user can
// read it, nor in the state file; restic then gets it in its environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vandrel::app {

// The user information of an address whose scheme is followed by "//"
// ("user:password" above), percent-encoded as written. None: the address
// has none (a path, "sftp:user@host:/srv", "rclone:remote:path").
std::optional<std::string_view> address_user_info(std::string_view address);

// The password of the user information as written (still percent-encoded),
// and as restic reads it (decoded). None: no password.
std::optional<std::string> address_password(std::string_view address);
std::optional<std::string> decoded_address_password(std::string_view address);

// The address without its user information: what may be shown and kept.
std::string address_without_credentials(std::string_view address);

// The address with `user` and `password` as its user information,
// percent-encoded. An address that has user information keeps its own, as
// restic, too, prefers it to the REST variables; one whose scheme is not
// followed by "//" is given back unchanged.
std::string address_with_credentials(std::string_view address, std::string_view user,
                                     std::string_view password);

// `text` percent-encoded for the user information of an address: every
// byte but letters, digits and "-._~" as %XX.
std::string percent_encoded(std::string_view text);

}  // namespace vandrel::app
