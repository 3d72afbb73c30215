// OpenSSL implementation of crypto.h (EVP interface of OpenSSL 3).
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstring>
#include <vector>

#include "tuf/crypto.h"
#include "tuf/error.h"

namespace vandrel::tuf {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// One hasher serves one stream: update() feeds bytes into the context and hex_digest() finalises
// it, so it is called once, after the last update().
class EvpHasher final : public Hasher {
 public:
  explicit EvpHasher(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) {
    // A missing context and a refused init both end in std::bad_alloc, so a constructed hasher has
    // an initialised context.
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), md, nullptr) != 1) throw std::bad_alloc();
  }
  void update(std::string_view data) override {
    EVP_DigestUpdate(ctx_.get(), data.data(), data.size());
  }
  std::string hex_digest() override {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // OpenSSL sets len to the digest's real size, 32 bytes for SHA-256 or 64 for SHA-512, and only
    // that part of the buffer is encoded.
    EVP_DigestFinal_ex(ctx_.get(), out, &len);
    return to_hex(std::string_view(reinterpret_cast<const char*>(out), len));
  }

 private:
  MdCtx ctx_;
};

Pkey read_public_pem(const std::string& pem) {
  // The BIO reads the caller's string in place without copying it, so pem must stay alive and
  // unchanged until parsing ends.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  return Pkey(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
}

Pkey read_private_pem(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  return Pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// What a scheme needs: the key type OpenSSL must see, the digest, the padding.
struct Scheme {
  int pkey_id;
  // Null for Ed25519, which does its own hashing and for which OpenSSL takes no separate digest.
  const EVP_MD* md;
  int rsa_padding;  // 0: not rsa
};

// Key type and scheme must fit as a pair: "rsa" with "ed25519" gives nothing, even though each
// name is known on its own.
std::optional<Scheme> scheme_for(const PublicKey& key) {
  if (key.keytype == "ed25519" && key.scheme == "ed25519")
    return Scheme{EVP_PKEY_ED25519, nullptr, 0};
  if ((key.keytype == "ecdsa" || key.keytype == "ecdsa-sha2-nistp256") &&
      key.scheme == "ecdsa-sha2-nistp256")
    return Scheme{EVP_PKEY_EC, EVP_sha256(), 0};
  if (key.keytype == "rsa" && key.scheme == "rsassa-pss-sha256")
    return Scheme{EVP_PKEY_RSA, EVP_sha256(), RSA_PKCS1_PSS_PADDING};
  if (key.keytype == "rsa" && key.scheme == "rsa-pkcs1v15-sha256")
    return Scheme{EVP_PKEY_RSA, EVP_sha256(), RSA_PKCS1_PADDING};
  return std::nullopt;
}

// Ed25519 keys arrive as hex of the raw key, the others as PEM. Null means the key is unreadable
// or is not what its scheme calls for.
Pkey load_public(const PublicKey& key, const Scheme& scheme) {
  Pkey pkey;
  if (scheme.pkey_id == EVP_PKEY_ED25519) {
    auto raw = from_hex(key.public_value);
    // A raw Ed25519 public key is exactly 32 bytes, so the text must be 64 hex digits.
    if (!raw || raw->size() != 32) return nullptr;
    pkey.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                           reinterpret_cast<const unsigned char*>(raw->data()),
                                           raw->size()));
  } else {
    pkey = read_public_pem(key.public_value);
  }
  // The PEM itself decides what key was loaded, whatever keytype says, so an EC key listed as
  // "rsa" is turned away here.
  if (!pkey || EVP_PKEY_get_base_id(pkey.get()) != scheme.pkey_id) return nullptr;
  // EVP_PKEY_EC covers many curves while the scheme allows P-256 alone, which OpenSSL reports as
  // "prime256v1".
  if (scheme.pkey_id == EVP_PKEY_EC) {
    char group[64] = {};
    size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(pkey.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                       &len) != 1 ||
        std::strcmp(group, "prime256v1") != 0)
      return nullptr;
  }
  return pkey;
}

// Runs after the sign or verify init, which creates pctx. The padding mode is set first because
// OpenSSL accepts a PSS salt length only once PSS is chosen.
bool set_padding(EVP_PKEY_CTX* pctx, const Scheme& scheme, bool signing) {
  if (!scheme.rsa_padding) return true;
  if (EVP_PKEY_CTX_set_rsa_padding(pctx, scheme.rsa_padding) != 1) return false;
  if (scheme.rsa_padding == RSA_PKCS1_PSS_PADDING) {
    // Signers differ in salt length; accept any when verifying.
    int salt = signing ? RSA_PSS_SALTLEN_DIGEST : RSA_PSS_SALTLEN_AUTO;
    if (EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, salt) != 1) return false;
    if (EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) != 1) return false;
  }
  return true;
}

}  // namespace

// Names match exactly, in lower case; an unknown algorithm gives null, which the caller has to
// check for.
std::unique_ptr<Hasher> make_hasher(std::string_view algorithm) {
  if (algorithm == "sha256") return std::make_unique<EvpHasher>(EVP_sha256());
  if (algorithm == "sha512") return std::make_unique<EvpHasher>(EVP_sha512());
  return nullptr;
}

// An unsupported scheme, an unusable key and a wrong signature all give the same false, so callers
// cannot tell them apart from the result.
bool verify_signature(const PublicKey& key, std::string_view message, std::string_view signature) {
  auto scheme = scheme_for(key);
  if (!scheme || signature.empty()) return false;
  Pkey pkey = load_public(key, *scheme);
  if (!pkey) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  // pctx belongs to ctx and is freed with it, so it must not be freed separately.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, scheme->md, nullptr, pkey.get()) != 1)
    return false;
  if (!set_padding(pctx, *scheme, false)) return false;
  // The one-shot call is needed because Ed25519 has no incremental update. It can return 0 or a
  // negative value on failure, so the result is compared with 1 and not used as a truth value.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// Fills in keytype, scheme and public_value so that scheme_for() and load_public() accept the
// result again. rsa_bits matters for the two RSA schemes only.
PrivateKey generate_private_key(std::string_view scheme_name, unsigned rsa_bits) {
  PrivateKey out;
  out.public_key.scheme = std::string(scheme_name);
  Pkey pkey;
  if (scheme_name == "ed25519") {
    out.public_key.keytype = "ed25519";
    pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  } else if (scheme_name == "ecdsa-sha2-nistp256") {
    out.public_key.keytype = "ecdsa";
    pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  } else if (scheme_name == "rsassa-pss-sha256" || scheme_name == "rsa-pkcs1v15-sha256") {
    out.public_key.keytype = "rsa";
    pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(rsa_bits)));
  } else {
    throw Error(ErrorKind::usage,
                "unsupported signature scheme \"" + std::string(scheme_name) + "\"");
  }
  if (!pkey) throw Error(ErrorKind::usage, "key generation failed for " + std::string(scheme_name));

  // The public half is stored in the form load_public() reads: hex of the raw bytes for Ed25519,
  // PEM for the rest.
  if (out.public_key.keytype == "ed25519") {
    unsigned char raw[32];
    size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(pkey.get(), raw, &len);
    out.public_key.public_value = to_hex(std::string_view(reinterpret_cast<char*>(raw), len));
  } else {
    Bio bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PUBKEY(bio.get(), pkey.get());
    char* data = nullptr;
    // data points into the BIO's own buffer, so the text is copied out before the BIO is freed at
    // the end of the scope.
    long n = BIO_get_mem_data(bio.get(), &data);
    out.public_key.public_value.assign(data, static_cast<size_t>(n));
  }
  Bio bio(BIO_new(BIO_s_mem()));
  // No cipher is given, so the key is written as unencrypted PEM, which read_private_pem() can
  // load without a passphrase.
  PEM_write_bio_PrivateKey(bio.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  out.private_pem.assign(data, static_cast<size_t>(n));
  return out;
}

std::string sign_message(const PrivateKey& key, std::string_view message) {
  auto scheme = scheme_for(key.public_key);
  Pkey pkey = read_private_pem(key.private_pem);
  if (!scheme || !pkey)
    throw Error(ErrorKind::usage, "unusable private key for scheme " + key.public_key.scheme);
  MdCtx ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  size_t len = 0;
  const auto* msg = reinterpret_cast<const unsigned char*>(message.data());
  // With a null output buffer EVP_DigestSign only reports the largest size the signature can have;
  // nothing is signed yet.
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, scheme->md, nullptr, pkey.get()) != 1 ||
      !set_padding(pctx, *scheme, true) ||
      EVP_DigestSign(ctx.get(), nullptr, &len, msg, message.size()) != 1)
    throw Error(ErrorKind::usage, "signing failed with a " + key.public_key.scheme + " key");
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, msg,
                     message.size()) != 1)
    throw Error(ErrorKind::usage, "signing failed with a " + key.public_key.scheme + " key");
  // The first length was an upper bound. A DER-encoded P-256 signature may take up to 72 bytes but
  // often comes out at 70 or 71, and the unused tail must go.
  sig.resize(len);
  return sig;
}

}  // namespace vandrel::tuf
