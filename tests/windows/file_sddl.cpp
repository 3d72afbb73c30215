// Prints the access list (DACL) of each file given, as SDDL, one line each:
// what the system says about who may use the file.
//   file_sddl.exe <file>...
#include <windows.h>
// windows.h first.
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <cstdio>

int main() {
  int count = 0;
  LPWSTR* args = CommandLineToArgvW(GetCommandLineW(), &count);
  int status = 0;
  for (int i = 1; i < count; ++i) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD error = GetNamedSecurityInfoW(args[i], SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                        nullptr, nullptr, nullptr, &descriptor);
    LPWSTR text = nullptr;
    if (error != ERROR_SUCCESS ||
        !ConvertSecurityDescriptorToStringSecurityDescriptorW(
            descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
      std::fprintf(stderr, "file_sddl: cannot read the access list of %ls (%lu)\n", args[i],
                   error != ERROR_SUCCESS ? error : GetLastError());
      status = 1;
    } else {
      std::printf("%ls\n", text);
    }
    LocalFree(text);
    LocalFree(descriptor);
  }
  LocalFree(args);
  return status;
}
