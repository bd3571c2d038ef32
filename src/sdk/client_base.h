// Base of every API client: identity (user and app), credentials and the
// API stub.
//
// Thread-safety: all methods may be called from any thread; Stub() creates
// the stub once, under an internal mutex.
#ifndef TESSARO_PROTOCOL_INTERNAL_SDK_CLIENT_BASE_H_
#define TESSARO_PROTOCOL_INTERNAL_SDK_CLIENT_BASE_H_

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sdk/auth_helper.h"
#include "tessaro_grpc/resources.pb.h"

namespace tessaro_protocol {

struct ClientOptions {
  std::string user_id;
  std::string app_id;
  std::string base = kDefaultBaseUrl;
  std::optional<std::string> pat;    // falls back to TESSARO_PAT
  std::optional<std::string> token;  // falls back to TESSARO_SESSION_TOKEN
  std::string root_certificates;     // PEM; empty: the system's roots
};

class BaseClient {
 public:
  // Throws tessaro_protocol::UserError when neither a PAT nor a session
  // token is available from the arguments or the environment.
  explicit BaseClient(ClientOptions options);
  virtual ~BaseClient();

  BaseClient(const BaseClient&) = delete;
  BaseClient& operator=(const BaseClient&) = delete;

  const AuthHelper& auth_helper() const { return auth_helper_; }
  const tessaro_grpc::UserAppIDSet& user_app_id() const { return user_app_id_; }
  const std::string& base() const { return auth_helper_.base(); }

  // The client's API stub, created on first use. Throws ValueError for a
  // malformed base URL.
  std::shared_ptr<ApiStub> Stub();

 private:
  AuthHelper auth_helper_;
  tessaro_grpc::UserAppIDSet user_app_id_;
  std::mutex stub_mu_;
  StubAndChannel stub_;  // guarded by stub_mu_
};

}  // namespace tessaro_protocol

#endif  // TESSARO_PROTOCOL_INTERNAL_SDK_CLIENT_BASE_H_
