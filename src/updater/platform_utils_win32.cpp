// Platform flags and the elevated start of a batch file on Windows.
#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>

#include "base/utf8_path.h"
#include "updater/platform_utils.h"

namespace vandrel::updater {

const bool ON_WINDOWS = true;
const bool ON_MAC = false;

void run_batch_as_admin(const std::filesystem::path& script) {
  std::wstring file = script.wstring();
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  // NOASYNC: return only once the start has been carried out; no handle is
  // kept, since nobody waits for the batch file.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) {
    DWORD error = GetLastError();
    throw std::system_error(static_cast<int>(error), std::system_category(),
                            "cannot start batch file " + utf8_text(script) + " as administrator");
  }
}

}  // namespace vandrel::updater
