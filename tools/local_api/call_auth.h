// Who may call the local API. On loopback alone it needs no credential;
// served beyond the machine, every call must carry the server's token as a
// runner carries its PAT ("authorization: Key <token>"). An auto-annotation
// task uploads with the credential the server gave its run instead.
//
// Thread-safety: immutable after construction; Check() may be called from
// any thread.
#ifndef TESSARO_TOOLS_LOCAL_API_CALL_AUTH_H_
#define TESSARO_TOOLS_LOCAL_API_CALL_AUTH_H_

#include <functional>
#include <string>
#include <string_view>

#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

namespace tessaro_local {

// The metadata key and value prefix of a credential.
inline constexpr char kAuthorizationKey[] = "authorization";
inline constexpr char kCredentialPrefix[] = "Key ";

// The credential a call carries, without its prefix; empty when none.
std::string CallCredential(const grpc::CallbackServerContext& context);

// Whether `presented` equals `secret`, in time that does not depend on where
// they differ.
bool SameSecret(std::string_view presented, std::string_view secret);

class CallAuth {
 public:
  // An empty `token`: every call is let in.
  explicit CallAuth(std::string token) : token_(std::move(token)) {}

  bool required() const { return !token_.empty(); }
  // OK, or UNAUTHENTICATED when a token is required and the call lacks it.
  // `also_allowed` (may be empty) lets in other credentials too.
  grpc::Status Check(const grpc::CallbackServerContext& context,
                     const std::function<bool(const std::string&)>& also_allowed = {}) const;

 private:
  const std::string token_;
};

}  // namespace tessaro_local

#endif  // TESSARO_TOOLS_LOCAL_API_CALL_AUTH_H_
