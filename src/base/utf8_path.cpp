/*
 * Both directions go through std::u8string, because Windows would read plain char text in its
 * narrow code page.
 */
#include "base/utf8_path.h"

namespace vandrel {

std::string utf8_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace vandrel
