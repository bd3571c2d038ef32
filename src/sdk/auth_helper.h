// Credentials and connections to the Tessaro API.
//
// Thread-safety: an AuthHelper is immutable after construction; every method
// may be called from any thread.
#ifndef TESSARO_PROTOCOL_INTERNAL_SDK_AUTH_HELPER_H_
#define TESSARO_PROTOCOL_INTERNAL_SDK_AUTH_HELPER_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/channel.h>

#include "tessaro_grpc/service.grpc.pb.h"

namespace tessaro_protocol {

using ApiStub = tessaro_grpc::TessaroApi::StubInterface;
using Metadata = std::vector<std::pair<std::string, std::string>>;

// The API endpoint used when the caller names none.
inline constexpr const char* kDefaultBaseUrl = "https://api.tessaro.ai";

// Metadata key carrying a personal access token ("Key <pat>").
inline constexpr const char* kAuthorizationKey = "authorization";
// Metadata key carrying a session token.
inline constexpr const char* kSessionTokenKey = "x-tessaro-session-token";

struct StubAndChannel {
  std::shared_ptr<ApiStub> stub;
  std::shared_ptr<grpc::Channel> channel;
};

// Keepalive of a channel to the API. Work and control calls stay open for
// minutes without a message; without pings a connection that died without
// a word (a NAT or load balancer forgetting it, a peer gone) would leave
// them waiting for ever. A ping unanswered within `keepalive_timeout`
// closes the connection, so the calls on it fail and are opened again.
// The interval matches what the API's servers permit (one ping a minute
// without data), so they never refuse the pings as abuse.
struct ChannelOptions {
  std::chrono::milliseconds keepalive_time{60000};
  std::chrono::milliseconds keepalive_timeout{20000};
};

// A parsed API base URL.
struct Endpoint {
  std::string target;  // host:port, as gRPC expects it
  bool use_tls = false;
};

// Parses "https://host[:port][/]" (TLS, port 443 by default),
// "http://host[:port][/]" (plain, port 80 by default) or a bare "host:port"
// (plain). Throws tessaro_protocol::ValueError naming the URL otherwise.
Endpoint ParseBaseUrl(const std::string& base);

class AuthHelper {
 public:
  // `pat` and `token` fall back to the environment variables TESSARO_PAT and
  // TESSARO_SESSION_TOKEN when not given (or given empty). Both values are
  // registered as log secrets. `root_certificates` (PEM) replaces the
  // system's trusted roots for TLS; empty means the system's roots.
  AuthHelper(std::string base, std::optional<std::string> pat, std::optional<std::string> token,
             std::string root_certificates = "");

  // A new channel and API stub for base(). The channel connects lazily, so
  // an unreachable host does not fail here; a malformed base does
  // (ValueError).
  StubAndChannel get_stub_and_channel(const ChannelOptions& options = {}) const;

  // Call metadata; its first pair authenticates a call: the PAT when there
  // is one, else the session token. Empty when there is no credential.
  const Metadata& metadata() const { return metadata_; }

  const std::string& base() const { return base_; }
  // PEM roots given at construction; empty: the system's roots.
  const std::string& root_certificates() const { return root_certificates_; }
  bool has_credentials() const { return !metadata_.empty(); }

 private:
  std::string base_;
  std::string root_certificates_;
  Metadata metadata_;
};

}  // namespace tessaro_protocol

#endif  // TESSARO_PROTOCOL_INTERNAL_SDK_AUTH_HELPER_H_
