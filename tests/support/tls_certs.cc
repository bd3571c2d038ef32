#include "support/tls_certs.h"

#include <memory>
#include <mutex>
#include <vector>

#include "support/command.h"
#include "support/temp_dir.h"

namespace tessaro_protocol::testing {
namespace {

// The directories made by this process, removed when it exits, so repeated
// test runs leave nothing behind.
//
// Threads: any thread may add; `mu_` guards `dirs_`.
class TempDirs {
 public:
  const ScopedTempDir& Make() {
    std::lock_guard<std::mutex> lock(mu_);
    dirs_.push_back(std::make_unique<ScopedTempDir>("tessaro-tls"));
    return *dirs_.back();
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<ScopedTempDir>> dirs_;
};

TempDirs& SharedTempDirs() {
  static TempDirs dirs;
  return dirs;
}

}  // namespace

TlsFiles MakeSelfSignedCert(const std::string& host) {
  TlsFiles files;
  files.dir = SharedTempDirs().Make().path().string();
  files.cert_path = files.dir + "/cert.pem";
  files.key_path = files.dir + "/key.pem";
  std::string san = "subjectAltName=DNS:localhost,IP:127.0.0.1";
  if (host != "localhost" && host != "127.0.0.1") san += ",DNS:" + host;
  // An EC key keeps generation fast; a day's validity is plenty for a test.
  RunCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
              "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj", "/CN=" + host,
              "-addext", san, "-keyout", files.key_path, "-out", files.cert_path},
             files.dir + "/openssl.log");
  files.cert_pem = ReadWholeFile(files.cert_path);
  files.key_pem = ReadWholeFile(files.key_path);
  files.ca_pem = files.cert_pem;
  return files;
}

}  // namespace tessaro_protocol::testing
