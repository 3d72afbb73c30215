// Byte encodings the TUF layer shares: hex for digests and signatures, and
// the percent-encoding that turns role names and target paths into single
// file names and address components.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vandrel::tuf {

std::string to_hex(std::string_view bytes);                 // lower case
std::optional<std::string> from_hex(std::string_view hex);  // none if not hex

// Every byte except A-Z a-z 0-9 "_.-~" becomes %XX (upper case), "/"
// included, so the result is one path component that cannot climb out of a
// directory (".." still needs a suffix, which every caller adds).
std::string percent_encode(std::string_view text);

// A target path made fit for an address: bytes that may not appear in a URL
// path (space, controls, non-ASCII, "?", "#", ...) become %XX; everything
// else, "/" and "%" included, stands as it is.
std::string url_path_escape(std::string_view path);

}  // namespace vandrel::tuf
