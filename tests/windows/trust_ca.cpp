// Makes a test authority trusted in the wine prefix, as a Windows
// administrator would trust a company authority, before the programs that
// rely on it start (a program's chain engine reads the trusted roots once),
// and checks it from a fresh process:
//   trust_ca.exe add <ca.pem>       adds it to the current user's Root store
//   trust_ca.exe check <server.pem> ends with 0 when the server's
//                                   certificate chains to a trusted root
#include <windows.h>
// windows.h first: wincrypt.h and shellapi.h need its types.
#include <shellapi.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string der_of(const wchar_t* pem_file) {
  std::ifstream in(pem_file, std::ios::binary);
  const std::string pem{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  DWORD size = 0;
  if (pem.empty() || !CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr,
                                           &size, nullptr, nullptr))
    return {};
  std::string der(size, '\0');
  CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER,
                       reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr);
  return der;
}

int add(const std::string& der) {
  HCERTSTORE store =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  if (!store || !CertAddEncodedCertificateToStore(
                    store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                    static_cast<DWORD>(der.size()), CERT_STORE_ADD_USE_EXISTING, nullptr)) {
    std::fprintf(stderr, "trust_ca: cannot add the certificate (error %lu)\n", GetLastError());
    if (store) CertCloseStore(store, 0);
    return 1;
  }
  CertCloseStore(store, 0);
  return 0;
}

int check(const std::string& der) {
  PCCERT_CONTEXT cert = CertCreateCertificateContext(
      X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()));
  if (!cert) {
    std::fprintf(stderr, "trust_ca: not a certificate\n");
    return 1;
  }
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  DWORD status = CERT_TRUST_IS_PARTIAL_CHAIN;
  if (CertGetCertificateChain(nullptr, cert, nullptr, nullptr, &para, 0, nullptr, &chain) &&
      chain) {
    status = chain->TrustStatus.dwErrorStatus;
    CertFreeCertificateChain(chain);
  }
  CertFreeCertificateContext(cert);
  if (status != CERT_TRUST_NO_ERROR) {
    std::fprintf(stderr,
                 "trust_ca: the server certificate does not chain to a trusted root in this "
                 "prefix (chain status 0x%08lX)\n",
                 static_cast<unsigned long>(status));
    return 1;
  }
  return 0;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  const std::wstring command = argc == 3 ? argv[1] : L"";
  if (command != L"add" && command != L"check") {
    std::fprintf(stderr, "usage: trust_ca.exe add <ca.pem> | check <server.pem>\n");
    return 2;
  }
  const std::string der = der_of(argv[2]);
  if (der.empty()) {
    std::fprintf(stderr, "trust_ca: no PEM certificate in the file\n");
    return 1;
  }
  return command == L"add" ? add(der) : check(der);
}
