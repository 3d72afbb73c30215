// An access list for files and folders that only the current user may use
// (new files through owner_only_file.h, the publisher's key folder). Windows
// only.
#pragma once

#include <windows.h>

#include <memory>

namespace vandrel {

struct LocalFreeDeleter {
  void operator()(void* p) const { LocalFree(p); }
};
using SecurityDescriptor = std::unique_ptr<void, LocalFreeDeleter>;

// A protected descriptor (nothing inherited from above) granting the current
// user full access and nobody else anything; with `inheritable`, what a
// folder will hold gets the same. Throws std::system_error.
SecurityDescriptor owner_only_descriptor(bool inheritable);

}  // namespace vandrel
