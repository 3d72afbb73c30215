// What crypto.h offers on top of the platform's provider (crypto_*_posix.cpp, crypto_*_win32.cpp).
#include "tuf/crypto.h"

#include "tuf/error.h"

namespace vandrel::tuf {

std::string hex_digest(std::string_view algorithm, std::string_view data) {
  auto h = make_hasher(algorithm);
  if (!h)
    throw Error(ErrorKind::hash_mismatch,
                "unsupported hash algorithm \"" + std::string(algorithm) + "\"");
  h->update(data);
  return h->hex_digest();
}

}  // namespace vandrel::tuf
