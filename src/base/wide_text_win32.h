// UTF-8, the text of the whole program, and UTF-16, the text of Windows'
// wide-character calls. Windows only; inline, so that the folders whose
// Windows back ends use it need nothing linked for it.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace vandrel {

// `text` (UTF-8) as UTF-16; what is no UTF-8 becomes U+FFFD.
inline std::wstring wide_from_utf8(std::string_view text) {
  if (text.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0)
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// `text` (UTF-16) as UTF-8; a lone surrogate becomes U+FFFD.
inline std::string utf8_from_wide(std::wstring_view text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

}  // namespace vandrel
