/*
 * Builds an access list naming the user the process runs as: the SID is read from the process
 * token, put into a descriptor in text form, and converted by Windows. The result is LocalAlloc
 * memory, which the returned SecurityDescriptor frees.
 */
#include "base/owner_only_win32.h"

#include <sddl.h>

#include <string>
#include <system_error>
#include <vector>

namespace vandrel {
namespace {

[[noreturn]] void fail(const char* what) {
  throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

}  // namespace

SecurityDescriptor owner_only_descriptor(bool inheritable) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
    fail("cannot open the process token");
  DWORD size = 0;
  // Called without a buffer only to learn the size, as a SID varies in length.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  BOOL ok = GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  CloseHandle(token);
  if (!ok) fail("cannot read the current user from the process token");
  LPWSTR sid_text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid_text))
    fail("cannot convert the current user's SID");
  // With `inheritable` this gives D:P(A;OICI;FA;;;S-1-...), where P blocks inheritance and OICI
  // passes the entry to files and subfolders.
  std::wstring sddl =
      std::wstring(L"D:P(A;") + (inheritable ? L"OICI" : L"") + L";FA;;;" + sid_text + L")";
  LocalFree(sid_text);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr))
    fail("cannot build an owner-only access list");
  return SecurityDescriptor(descriptor);
}

}  // namespace vandrel
