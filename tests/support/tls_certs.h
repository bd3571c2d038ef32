// Throwaway TLS material for tests, made with the `openssl` command.
//
// Thread-safety: MakeSelfSignedCert may be called from any thread.
#ifndef TESSARO_TESTS_SUPPORT_TLS_CERTS_H_
#define TESSARO_TESTS_SUPPORT_TLS_CERTS_H_

#include <string>

namespace tessaro_protocol::testing {

struct TlsFiles {
  std::string dir;        // fresh temporary directory holding the files
  std::string ca_pem;     // PEM a client trusts; the certificate itself
  std::string cert_pem;   // server certificate (PEM)
  std::string key_pem;    // server private key (PEM)
  std::string cert_path;  // cert_pem on disk
  std::string key_path;   // key_pem on disk
};

// Generates a self-signed certificate for `host` (its subjectAltName also
// names DNS:localhost and IP:127.0.0.1) and its key in a new temporary
// directory. The directory is removed when the process exits. Throws
// std::runtime_error when openssl is missing or fails.
TlsFiles MakeSelfSignedCert(const std::string& host = "localhost");

}  // namespace tessaro_protocol::testing

#endif  // TESSARO_TESTS_SUPPORT_TLS_CERTS_H_
