// Windows implementation of crypto.h: the system's CNG (BCrypt) for the
// digests, ECDSA P-256 and both RSA schemes, and libgcrypt for ed25519,
// which CNG lacks. Keys arrive as TUF lists them; the small DER reader below
// takes apart exactly the structures that means (SubjectPublicKeyInfo,
// RSAPublicKey, ECDSA-Sig-Value) and refuses anything that is not strict DER.
// The repository side (key generation, signing) is ed25519 only here.
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>
#include <gcrypt.h>

#include <array>
#include <mutex>
#include <vector>

#include "tuf/crypto.h"
#include "tuf/error.h"

namespace vandrel::tuf {
namespace {

using Bytes = std::vector<unsigned char>;

// Verifies TUF signatures and computes digests with CNG, and handles ed25519 keys with libgcrypt.
// verify_signature() picks the path from key type and scheme: ed25519 keys go from hex straight to
// libgcrypt, while ecdsa and rsa keys pass through pem_body() and parse_spki() and are rebuilt as
// CNG key blobs. The parsed pieces are views into the decoded DER, which must outlive them. CNG
// providers are opened once and shared; key handles and S-expressions are released by small owning
// structs. Key generation and signing share one fixed PKCS#8 layout, so each accepts what the
// other writes.
bool ok(NTSTATUS status) { return status >= 0; }

// ---- DER -------------------------------------------------------------------

// One tag-length-value element: its tag and its content.
struct Tlv {
  // The first byte as it stands; tags that span several bytes are not decoded.
  unsigned char tag = 0;
  std::string_view content;
};

// Reads consecutive DER elements of `data`; every method returns false on
// malformed input instead of reading past the end.
class DerReader {
 public:
  // Keeps only a view, so the bytes must outlive the reader and each content view taken from it.
  explicit DerReader(std::string_view data) : data_(data) {}
  bool at_end() const { return data_.empty(); }

  // Takes the next element off the front of the data. Lengths below 0x80 sit in the second byte;
  // otherwise its low seven bits count the length bytes that follow. The bytes 82 01 0a give count
  // 2, length 0x010a = 266 and a header of 4 bytes.
  bool next(Tlv& out) {
    if (data_.size() < 2) return false;
    out.tag = static_cast<unsigned char>(data_[0]);
    std::size_t len = static_cast<unsigned char>(data_[1]);
    std::size_t header = 2;
    if (len & 0x80) {
      std::size_t count = len & 0x7f;
      // Long form only where needed, without leading zero bytes.
      if (count == 0 || count > 3 || data_.size() < 2 + count) return false;
      len = 0;
      for (std::size_t i = 0; i < count; ++i)
        len = (len << 8) | static_cast<unsigned char>(data_[2 + i]);
      // Strict DER allows one encoding per length: 81 7f is refused because 127 fits the short
      // form, and 82 00 ff because of its leading zero.
      if (static_cast<unsigned char>(data_[2]) == 0 || len < 0x80) return false;
      header += count;
    }
    // Written as a subtraction from the size, which cannot wrap because the checks above ensure
    // that the whole header is present.
    if (data_.size() - header < len) return false;
    out.content = data_.substr(header, len);
    data_.remove_prefix(header + len);
    return true;
  }

  // An element with another tag is consumed all the same, so a caller cannot retry with a
  // different tag after false.
  bool next(unsigned char tag, std::string_view& content) {
    Tlv t;
    if (!next(t) || t.tag != tag) return false;
    content = t.content;
    return true;
  }

  // A positive INTEGER, minimally encoded, as big-endian bytes without the
  // sign byte.
  bool next_unsigned(std::string_view& value) {
    std::string_view v;
    if (!next(0x02, v) || v.empty()) return false;
    auto first = static_cast<unsigned char>(v[0]);
    if (first & 0x80) return false;  // negative
    // A leading zero is legal only where the next byte has its high bit set: 00 80 yields the
    // single byte 80, while 00 7f is refused. Zero itself comes back as one zero byte, so a
    // returned value is not empty.
    if (first == 0) {
      if (v.size() == 1) return true_with(value, v);  // zero itself
      if (!(static_cast<unsigned char>(v[1]) & 0x80)) return false;
      v.remove_prefix(1);
    }
    return true_with(value, v);
  }

 private:
  static bool true_with(std::string_view& out, std::string_view v) {
    out = v;
    return true;
  }
  std::string_view data_;
};

// These hold the content of an OBJECT IDENTIFIER without tag and length, the form in which
// DerReader returns it, so they compare directly with the parsed fields.
constexpr std::string_view kOidRsa("\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01", 9);
constexpr std::string_view kOidEcPublicKey("\x2a\x86\x48\xce\x3d\x02\x01", 7);
constexpr std::string_view kOidP256("\x2a\x86\x48\xce\x3d\x03\x01\x07", 8);

struct SubjectPublicKey {
  std::string_view algorithm;   // OID content
  std::string_view parameters;  // OID content of the curve, or empty
  std::string_view key;         // the BIT STRING's bytes after the unused-bits count
};

// Takes apart SEQUENCE { SEQUENCE { OID, optional parameters }, BIT STRING }. The at_end() checks
// refuse trailing bytes at each level. The result points into `der` and is valid only as long as
// that buffer.
std::optional<SubjectPublicKey> parse_spki(std::string_view der) {
  DerReader top(der);
  std::string_view spki, alg_id, bits;
  if (!top.next(0x30, spki) || !top.at_end()) return std::nullopt;
  DerReader in(spki);
  if (!in.next(0x30, alg_id) || !in.next(0x03, bits) || !in.at_end()) return std::nullopt;
  SubjectPublicKey out;
  DerReader alg(alg_id);
  if (!alg.next(0x06, out.algorithm)) return std::nullopt;
  Tlv param;
  // Absent parameters and an explicit NULL both leave `parameters` empty, so the RSA check accepts
  // either; an OID is kept as the curve, and anything else is refused.
  if (!alg.at_end()) {
    if (!alg.next(param) || !alg.at_end()) return std::nullopt;
    if (param.tag == 0x06)
      out.parameters = param.content;
    else if (param.tag != 0x05 || !param.content.empty())
      return std::nullopt;  // NULL
  }
  // The first byte of a BIT STRING counts its unused bits; a key is whole bytes, so it must be
  // zero.
  if (bits.empty() || bits[0] != 0) return std::nullopt;
  out.key = bits.substr(1);
  return out;
}

// The DER inside a PEM block of the given label, strictly base64.
std::optional<std::string> pem_body(std::string_view pem, std::string_view label) {
  std::string begin = "-----BEGIN " + std::string(label) + "-----";
  std::string end = "-----END " + std::string(label) + "-----";
  auto b = pem.find(begin);
  if (b == std::string_view::npos) return std::nullopt;
  auto e = pem.find(end, b);
  if (e == std::string_view::npos) return std::nullopt;
  std::string_view body = pem.substr(b + begin.size(), e - b - begin.size());
  std::string out;
  // `buffer` gathers six bits per character and `bits` counts those not yet written. For "TW" the
  // values 19 and 22 make 19 * 64 + 22 = 1238 with 12 bits, and 1238 >> 4 = 77 is the first byte,
  // leaving 4 bits. Older bits fall off the top of the unsigned buffer without harm, since only
  // the low ones are read.
  unsigned buffer = 0;
  int bits = 0;
  bool padding = false;
  for (char c : body) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else if (c == '=') {
      padding = true;
      continue;
    } else if (c == '\n' || c == '\r' || c == ' ' || c == '\t') {
      continue;
    } else {
      return std::nullopt;
    }
    if (padding) return std::nullopt;  // data after padding
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  return out;
}

// The inverse of pem_body(): each group of three bytes becomes four characters, with '=' standing
// for missing bytes. A lone byte 4d gives n = 0x4d0000 and the text "TQ==". Lines are cut at 64
// characters, which is exactly one line for a 48-byte ed25519 key.
std::string pem_block(std::string_view der, std::string_view label) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  for (std::size_t i = 0; i < der.size(); i += 3) {
    unsigned n = static_cast<unsigned char>(der[i]) << 16;
    if (i + 1 < der.size()) n |= static_cast<unsigned char>(der[i + 1]) << 8;
    if (i + 2 < der.size()) n |= static_cast<unsigned char>(der[i + 2]);
    b64 += kAlphabet[(n >> 18) & 63];
    b64 += kAlphabet[(n >> 12) & 63];
    b64 += i + 1 < der.size() ? kAlphabet[(n >> 6) & 63] : '=';
    b64 += i + 2 < der.size() ? kAlphabet[n & 63] : '=';
  }
  std::string out = "-----BEGIN " + std::string(label) + "-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END " + std::string(label) + "-----\n";
}

// ---- CNG -------------------------------------------------------------------

// Algorithm providers are thread-safe and live as long as the program.
BCRYPT_ALG_HANDLE provider(LPCWSTR algorithm) {
  static std::mutex mutex;
  static std::vector<std::pair<LPCWSTR, BCRYPT_ALG_HANDLE>> open;
  std::lock_guard lock(mutex);
  // Compares the pointers, not the text. Callers pass the BCRYPT_* literals; the same name at
  // another address would only open a further handle.
  for (auto& [name, handle] : open)
    if (name == algorithm) return handle;
  BCRYPT_ALG_HANDLE handle = nullptr;
  // A failed open is not remembered, so the next call tries again.
  if (!ok(BCryptOpenAlgorithmProvider(&handle, algorithm, nullptr, 0))) return nullptr;
  open.emplace_back(algorithm, handle);
  return handle;
}

class CngHasher final : public Hasher {
 public:
  CngHasher(LPCWSTR algorithm, std::size_t size) : size_(size) {
    BCRYPT_ALG_HANDLE alg = provider(algorithm);
    // When this throws, the destructor does not run, which is fine as no hash object exists yet.
    if (!alg || !ok(BCryptCreateHash(alg, &hash_, nullptr, 0, nullptr, 0, 0)))
      throw std::bad_alloc();
  }
  ~CngHasher() override { BCryptDestroyHash(hash_); }
  CngHasher(const CngHasher&) = delete;
  CngHasher& operator=(const CngHasher&) = delete;

  void update(std::string_view data) override {
    // BCryptHashData takes a ULONG length.
    while (!data.empty()) {
      auto n = static_cast<ULONG>(std::min<std::size_t>(data.size(), 1u << 30));
      BCryptHashData(hash_, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), n, 0);
      data.remove_prefix(n);
    }
  }
  std::string hex_digest() override { return to_hex(digest()); }
  // The raw digest bytes, as signature checks need them; hex_digest() wraps this. It finishes the
  // hash, so it can be called only once per object.
  std::string digest() {
    std::string out(size_, '\0');
    BCryptFinishHash(hash_, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(size_), 0);
    return out;
  }

 private:
  BCRYPT_HASH_HANDLE hash_ = nullptr;
  std::size_t size_;
};

std::string sha256(std::string_view data) {
  CngHasher h(BCRYPT_SHA256_ALGORITHM, 32);
  h.update(data);
  return h.digest();
}

// Owns one imported key. Copying is disabled because two owners would destroy the same handle
// twice; the destructor covers the many early returns in the verify functions.
struct KeyHandle {
  BCRYPT_KEY_HANDLE handle = nullptr;
  KeyHandle() = default;
  KeyHandle(const KeyHandle&) = delete;
  KeyHandle& operator=(const KeyHandle&) = delete;
  ~KeyHandle() {
    if (handle) BCryptDestroyKey(handle);
  }
};

// Fills key.handle on success. `key` must be fresh, as a handle already in it would be overwritten
// without being destroyed.
bool import_key(LPCWSTR algorithm, LPCWSTR blob_type, const Bytes& blob, KeyHandle& key) {
  BCRYPT_ALG_HANDLE alg = provider(algorithm);
  return alg && ok(BCryptImportKeyPair(alg, nullptr, blob_type, &key.handle,
                                       const_cast<PUCHAR>(blob.data()),
                                       static_cast<ULONG>(blob.size()), 0));
}

void append(Bytes& out, std::string_view bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Left-pads a big-endian integer to `width` bytes; false if it is wider.
bool append_padded(Bytes& out, std::string_view value, std::size_t width) {
  if (value.size() > width) return false;
  out.insert(out.end(), width - value.size(), 0);
  append(out, value);
  return true;
}

// Rebuilds key and signature in CNG's fixed-width form: the key blob is a header followed by X and
// Y, and the signature is r and s at 32 bytes each instead of a DER sequence.
bool verify_ecdsa_p256(const SubjectPublicKey& spki, std::string_view message,
                       std::string_view signature) {
  if (spki.algorithm != kOidEcPublicKey || spki.parameters != kOidP256) return false;
  // An uncompressed point: 0x04, X, Y.
  if (spki.key.size() != 65 || spki.key[0] != 4) return false;
  Bytes blob(sizeof(BCRYPT_ECCKEY_BLOB));
  // Points into `blob`, so the header must be filled in before the appends below, which may
  // reallocate the vector.
  auto* header = reinterpret_cast<BCRYPT_ECCKEY_BLOB*>(blob.data());
  header->dwMagic = BCRYPT_ECDSA_PUBLIC_P256_MAGIC;
  header->cbKey = 32;
  append(blob, spki.key.substr(1));
  KeyHandle key;
  if (!import_key(BCRYPT_ECDSA_P256_ALGORITHM, BCRYPT_ECCPUBLIC_BLOB, blob, key)) return false;

  DerReader top(signature);
  std::string_view seq, r, s;
  if (!top.next(0x30, seq) || !top.at_end()) return false;
  DerReader in(seq);
  if (!in.next_unsigned(r) || !in.next_unsigned(s) || !in.at_end()) return false;
  Bytes raw;
  // DER drops leading zeros, so a 31-byte r gets one zero byte in front. A value wider than 32
  // bytes cannot belong to P-256 and fails here.
  if (!append_padded(raw, r, 32) || !append_padded(raw, s, 32)) return false;
  std::string digest = sha256(message);
  return ok(BCryptVerifySignature(key.handle, nullptr, reinterpret_cast<PUCHAR>(digest.data()), 32,
                                  raw.data(), static_cast<ULONG>(raw.size()), 0));
}

// Reads the RSAPublicKey inside the SubjectPublicKeyInfo and lays it out as CNG expects: header,
// exponent, modulus, both numbers big-endian. `pss` selects the padding; the digest is SHA-256 in
// both cases.
bool verify_rsa(const SubjectPublicKey& spki, bool pss, std::string_view message,
                std::string_view signature) {
  if (spki.algorithm != kOidRsa || !spki.parameters.empty()) return false;
  DerReader top(spki.key);
  std::string_view seq, modulus, exponent;
  if (!top.next(0x30, seq) || !top.at_end()) return false;
  DerReader in(seq);
  if (!in.next_unsigned(modulus) || !in.next_unsigned(exponent) || !in.at_end()) return false;
  // Bounds the work an unusual key can cause: the modulus must take 128 to 2048 bytes and the
  // exponent at most 8.
  if (modulus.size() < 128 || modulus.size() > 2048 || exponent.empty() || exponent.size() > 8)
    return false;
  // The vector starts out zeroed, so the prime lengths in the header stay 0, as suits a public
  // key.
  Bytes blob(sizeof(BCRYPT_RSAKEY_BLOB));
  auto* header = reinterpret_cast<BCRYPT_RSAKEY_BLOB*>(blob.data());
  header->Magic = BCRYPT_RSAPUBLIC_MAGIC;
  unsigned top_bits = 0;
  // Counts the significant bits of the top byte, which is nonzero because next_unsigned() removed
  // the sign byte. A 256-byte modulus starting with c5 has 255 * 8 + 8 = 2048 bits; one starting
  // with 01 has 2041.
  for (auto b = static_cast<unsigned char>(modulus[0]); b; b >>= 1) ++top_bits;
  header->BitLength = static_cast<ULONG>((modulus.size() - 1) * 8 + top_bits);
  header->cbPublicExp = static_cast<ULONG>(exponent.size());
  header->cbModulus = static_cast<ULONG>(modulus.size());
  append(blob, exponent);
  append(blob, modulus);
  KeyHandle key;
  if (!import_key(BCRYPT_RSA_ALGORITHM, BCRYPT_RSAPUBLIC_BLOB, blob, key)) return false;
  // An RSA signature is exactly as long as the modulus, so any other length is refused before CNG
  // sees it.
  if (signature.size() != modulus.size()) return false;

  std::string digest = sha256(message);
  auto verify = [&](void* padding, ULONG flags) {
    return ok(BCryptVerifySignature(key.handle, padding, reinterpret_cast<PUCHAR>(digest.data()),
                                    32,
                                    reinterpret_cast<PUCHAR>(const_cast<char*>(signature.data())),
                                    static_cast<ULONG>(signature.size()), flags));
  };
  if (!pss) {
    BCRYPT_PKCS1_PADDING_INFO padding{BCRYPT_SHA256_ALGORITHM};
    return verify(&padding, BCRYPT_PAD_PKCS1);
  }
  // CNG checks one salt length: the digest's, which TUF's signers use.
  BCRYPT_PSS_PADDING_INFO padding{BCRYPT_SHA256_ALGORITHM, 32};
  return verify(&padding, BCRYPT_PAD_PSS);
}

// ---- ed25519 through libgcrypt ----------------------------------------------

void gcrypt_init() {
  // libgcrypt requires gcry_check_version() before other calls; call_once makes concurrent first
  // users wait until the setup is complete. Each function here that starts libgcrypt work calls
  // this first.
  static std::once_flag once;
  std::call_once(once, [] {
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

// Owns one S-expression. It starts as null, which gcry_sexp_release() accepts, so a chain of
// builds may stop halfway and still clean up correctly.
struct Sexp {
  gcry_sexp_t s = nullptr;
  Sexp() = default;
  Sexp(const Sexp&) = delete;
  Sexp& operator=(const Sexp&) = delete;
  ~Sexp() { gcry_sexp_release(s); }
};

bool verify_ed25519(std::string_view public_raw, std::string_view message,
                    std::string_view signature) {
  // The builds below read 32 bytes of key and two halves of 32 from the signature without looking
  // at the view sizes, so this check must come first.
  if (public_raw.size() != 32 || signature.size() != 64) return false;
  gcrypt_init();
  Sexp key, sig, data;
  auto len = static_cast<int>(message.size());
  // Each %b takes an int length and then a pointer. A nonzero result is an error, and || stops at
  // the first one.
  if (gcry_sexp_build(&key.s, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                      32, public_raw.data()) ||
      gcry_sexp_build(&sig.s, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, signature.data(), 32,
                      signature.data() + 32) ||
      gcry_sexp_build(&data.s, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))", len,
                      message.data()))
    return false;
  return gcry_pk_verify(sig.s, data.s, key.s) == 0;
}

// The fixed DER prefix of an ed25519 PKCS#8 key (RFC 8410) before its
// 32-byte seed.
constexpr std::string_view kEd25519Pkcs8Prefix(
    "\x30\x2e\x02\x01\x00\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20", 16);

// Finds the list that starts with `token` and copies its second element. The copy is needed
// because `data` points into `part`, which is released on return. A missing token or value gives
// an empty string.
std::string sexp_bytes(gcry_sexp_t from, const char* token) {
  Sexp part;
  part.s = gcry_sexp_find_token(from, token, 0);
  if (!part.s) return {};
  std::size_t n = 0;
  const char* data = gcry_sexp_nth_data(part.s, 1, &n);
  return data ? std::string(data, n) : std::string();
}

}  // namespace

std::unique_ptr<Hasher> make_hasher(std::string_view algorithm) {
  if (algorithm == "sha256") return std::make_unique<CngHasher>(BCRYPT_SHA256_ALGORITHM, 32);
  if (algorithm == "sha512") return std::make_unique<CngHasher>(BCRYPT_SHA512_ALGORITHM, 64);
  return nullptr;
}

bool verify_signature(const PublicKey& key, std::string_view message, std::string_view signature) {
  if (signature.empty()) return false;
  if (key.keytype == "ed25519" && key.scheme == "ed25519") {
    auto raw = from_hex(key.public_value);
    return raw && verify_ed25519(*raw, message, signature);
  }
  // Key type and scheme must agree, so a key cannot be used under a scheme of another family. An
  // ed25519 key with a different scheme also ends up here and is refused.
  bool ecdsa = (key.keytype == "ecdsa" || key.keytype == "ecdsa-sha2-nistp256") &&
               key.scheme == "ecdsa-sha2-nistp256";
  bool rsa = key.keytype == "rsa" &&
             (key.scheme == "rsassa-pss-sha256" || key.scheme == "rsa-pkcs1v15-sha256");
  if (!ecdsa && !rsa) return false;
  // `der` owns the bytes that `spki` points into, so it has to stay alive until the verify call
  // returns.
  auto der = pem_body(key.public_value, "PUBLIC KEY");
  if (!der) return false;
  auto spki = parse_spki(*der);
  if (!spki) return false;
  if (ecdsa) return verify_ecdsa_p256(*spki, message, signature);
  return verify_rsa(*spki, key.scheme == "rsassa-pss-sha256", message, signature);
}

PrivateKey generate_private_key(std::string_view scheme_name, unsigned /*rsa_bits*/) {
  if (scheme_name != "ed25519")
    throw Error(ErrorKind::usage, "the Windows build makes ed25519 keys only, not \"" +
                                      std::string(scheme_name) + "\"");
  gcrypt_init();
  Sexp params, pair, secret;
  if (gcry_sexp_build(&params.s, nullptr, "(genkey (ecc (curve Ed25519) (flags eddsa)))") ||
      gcry_pk_genkey(&pair.s, params.s))
    throw Error(ErrorKind::usage, "key generation failed for ed25519");
  // The secret value is searched only within the private-key part of the generated pair.
  secret.s = gcry_sexp_find_token(pair.s, "private-key", 0);
  std::string q = sexp_bytes(pair.s, "q");
  std::string d = secret.s ? sexp_bytes(secret.s, "d") : std::string();
  // An empty result from sexp_bytes() fails this test too, so a missing element is reported rather
  // than written into a key.
  if (q.size() != 32 || d.size() != 32)
    throw Error(ErrorKind::usage, "key generation failed for ed25519");
  PrivateKey out;
  out.public_key = {"ed25519", "ed25519", to_hex(q)};
  out.private_pem = pem_block(std::string(kEd25519Pkcs8Prefix) + d, "PRIVATE KEY");
  return out;
}

// Needs both halves of the key: the seed from the PEM block and the public value from public_key,
// since the S-expression carries q as well as d.
std::string sign_message(const PrivateKey& key, std::string_view message) {
  auto der = pem_body(key.private_pem, "PRIVATE KEY");
  auto pub = from_hex(key.public_key.public_value);
  // The only accepted layout is the one generate_private_key() writes: the 16-byte prefix plus a
  // 32-byte seed, 48 bytes in all. The || order matters, as !der and !pub must be tested before
  // they are dereferenced.
  if (key.public_key.scheme != "ed25519" || !der || der->size() != 48 ||
      der->compare(0, 16, kEd25519Pkcs8Prefix) != 0 || !pub || pub->size() != 32)
    throw Error(ErrorKind::usage, "unusable private key for scheme " + key.public_key.scheme);
  gcrypt_init();
  Sexp secret, data, sig;
  if (gcry_sexp_build(&secret.s, nullptr,
                      "(private-key (ecc (curve Ed25519) (flags eddsa) (q %b) (d %b)))", 32,
                      pub->data(), 32, der->data() + 16) ||
      gcry_sexp_build(&data.s, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                      static_cast<int>(message.size()), message.data()) ||
      gcry_pk_sign(&sig.s, data.s, secret.s))
    throw Error(ErrorKind::usage, "signing failed with an ed25519 key");
  std::string r = sexp_bytes(sig.s, "r"), s = sexp_bytes(sig.s, "s");
  // Guards the subtractions below, where 32 - size would wrap around for a longer value.
  if (r.size() > 32 || s.size() > 32)
    throw Error(ErrorKind::usage, "signing failed with an ed25519 key");
  // libgcrypt may drop leading zero bytes of r and s.
  return std::string(32 - r.size(), '\0') + r + std::string(32 - s.size(), '\0') + s;
}

}  // namespace vandrel::tuf
