// What storage.h builds on TempFile alike on every platform.
#include "tuf/storage.h"

namespace vandrel::tuf {

void write_file_atomic(const std::filesystem::path& path, std::string_view bytes, Readers readers) {
  TempFile file(path, readers);
  file.write(bytes);
  file.commit();
}

}  // namespace vandrel::tuf
