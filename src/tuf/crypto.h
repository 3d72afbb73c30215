// The cryptography the TUF layer needs, behind a small interface so that a
// Windows build can put its own provider here: streaming digests, signature
// verification for the TUF key types, and (for the repository side) key
// generation and signing. The POSIX build implements it with OpenSSL
// (crypto_openssl_posix.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tuf/encoding.h"

namespace vandrel::tuf {

// A public key as TUF metadata lists it. `public_value` is keyval.public:
// lower-case hex of the 32 raw bytes for ed25519, a PEM "PUBLIC KEY" block
// for ecdsa and rsa.
struct PublicKey {
  std::string keytype;  // "ed25519", "ecdsa" (or "ecdsa-sha2-nistp256"), "rsa"
  std::string
      scheme;  // "ed25519", "ecdsa-sha2-nistp256", "rsassa-pss-sha256", "rsa-pkcs1v15-sha256"
  std::string public_value;
  bool operator==(const PublicKey&) const = default;
};

// An incremental digest. Not copyable; one thread at a time.
class Hasher {
 public:
  virtual ~Hasher() = default;
  virtual void update(std::string_view data) = 0;
  // Lower-case hex of the digest; the hasher is spent afterwards.
  virtual std::string hex_digest() = 0;
};

// "sha256" or "sha512"; nullptr for any other algorithm name.
std::unique_ptr<Hasher> make_hasher(std::string_view algorithm);

// One-shot digest; throws Error(hash_mismatch) for an unknown algorithm.
std::string hex_digest(std::string_view algorithm, std::string_view data);

// Whether `signature` (raw bytes: 64 for ed25519, DER for ecdsa, the RSA
// block for rsa) is a valid signature of `message` by `key`. False for a
// malformed key, an unsupported key type or scheme, or a key whose type does
// not match its declared keytype; never throws.
bool verify_signature(const PublicKey& key, std::string_view message, std::string_view signature);

// A private key for the repository side. `private_pem` is a PKCS#8 PEM
// block: a secret, never to be logged or put in a message.
struct PrivateKey {
  PublicKey public_key;
  std::string private_pem;
};

// New key for `scheme` (see PublicKey::scheme); rsa keys have `rsa_bits`.
// Throws Error(usage) for an unknown scheme.
PrivateKey generate_private_key(std::string_view scheme, unsigned rsa_bits = 3072);

// Raw signature bytes of `message`; throws Error(usage) if signing fails.
std::string sign_message(const PrivateKey& key, std::string_view message);

}  // namespace vandrel::tuf
