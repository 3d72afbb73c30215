// Paths and their UTF-8 text. Messages, settings and the installers carry
// paths as UTF-8 on every platform; these two are the only conversions.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vandrel {

// The path's text in UTF-8, in the notation it has.
std::string utf8_text(const std::filesystem::path& path);

// The UTF-8 text as a path of the running platform.
std::filesystem::path path_from_utf8(std::string_view text);

}  // namespace vandrel
