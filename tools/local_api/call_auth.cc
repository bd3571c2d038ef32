/*
 * Takes the credential from a call's metadata and decides whether the call may go on. Check asks
 * CallCredential for the text behind the prefix, then accepts it if SameSecret matches it to the
 * token or the caller's own test allows it.
 */
#include "call_auth.h"

namespace tessaro_local {

std::string CallCredential(const grpc::CallbackServerContext& context) {
  const auto& metadata = context.client_metadata();
  auto it = metadata.find(kAuthorizationKey);
  if (it == metadata.end()) return "";
  const std::string_view value(it->second.data(), it->second.size());
  const std::string_view prefix(kCredentialPrefix);
  if (value.substr(0, prefix.size()) != prefix) return "";
  return std::string(value.substr(prefix.size()));
}

bool SameSecret(std::string_view presented, std::string_view secret) {
  if (secret.empty()) return presented.empty();
  // A length mismatch is recorded here, since the wrapping index below could hide it: "abcabc"
  // against "abc" matches byte for byte, yet is refused.
  unsigned char difference = presented.size() == secret.size() ? 0 : 1;
  for (size_t i = 0; i < presented.size(); ++i) {
    difference |= static_cast<unsigned char>(presented[i] ^ secret[i % secret.size()]);
  }
  return difference == 0;
}

grpc::Status CallAuth::Check(const grpc::CallbackServerContext& context,
                             const std::function<bool(const std::string&)>& also_allowed) const {
  if (token_.empty()) return grpc::Status::OK;
  const std::string credential = CallCredential(context);
  // An empty credential is refused before also_allowed is asked.
  if (!credential.empty() &&
      (SameSecret(credential, token_) || (also_allowed && also_allowed(credential)))) {
    return grpc::Status::OK;
  }
  return grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                      "this local API needs its token (\"authorization: Key <token>\")");
}

}  // namespace tessaro_local
