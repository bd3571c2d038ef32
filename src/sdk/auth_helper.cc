/*
 * Turns a base URL and optional credentials into what an API call needs: a gRPC channel with its
 * stub, and metadata pairs. The constructor settles the credentials once, argument before
 * environment, and registers them as log secrets, but keeps the URL as given. ParseBaseUrl runs on
 * each get_stub_and_channel call, which is where a malformed URL throws; its result picks TLS or
 * plain credentials and the target. Each such call makes a new channel, so a caller that wants to
 * share one must keep the result.
 */
#include "sdk/auth_helper.h"

#include <cctype>
#include <cstdlib>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "tessaro_protocol/common/errors.h"
#include "tessaro_protocol/common/logging.h"

namespace tessaro_protocol {
namespace {

[[noreturn]] void ThrowBadUrl(const std::string& url, const std::string& why) {
  throw tessaro_protocol::ValueError("invalid base URL \"" + url + "\": " + why);
}

bool StartsWithNoCase(const std::string& text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

bool IsHostNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

// Parses a decimal port in [1, 65535]; returns 0 when `text` is not one.
int ParsePort(std::string_view text) {
  // At most five digits keep the sum below well within int: "99999" gives 99999, which the range
  // check turns down. Port "0" gives the same 0 as a failure.
  if (text.empty() || text.size() > 5) return 0;
  int port = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return 0;
    port = port * 10 + (c - '0');
  }
  return port <= 65535 ? port : 0;
}

// An empty argument counts as not given, and an unset variable gives "", so callers need to test
// for empty only.
std::string FromEnvIfEmpty(const std::optional<std::string>& value, const char* env_name) {
  if (value && !value->empty()) return *value;
  const char* env = std::getenv(env_name);
  return env ? env : "";
}

}  // namespace

Endpoint ParseBaseUrl(const std::string& base) {
  Endpoint endpoint;
  std::string rest;
  int default_port = 0;  // 0: the URL must name its port
  if (StartsWithNoCase(base, "https://")) {
    endpoint.use_tls = true;
    default_port = 443;
    rest = base.substr(8);
  } else if (StartsWithNoCase(base, "http://")) {
    default_port = 80;
    rest = base.substr(7);
  } else if (base.find("://") != std::string::npos) {
    ThrowBadUrl(base, "unsupported scheme (use https:// or http://)");
  } else {
    rest = base;
  }

  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.find('/') != std::string::npos) ThrowBadUrl(base, "a path is not allowed");
  if (rest.empty()) ThrowBadUrl(base, "no host");

  // Split host and port; a bracketed IPv6 literal keeps its colons.
  std::string host;
  std::string port_text;
  bool has_port = false;
  if (rest.front() == '[') {
    size_t close = rest.find(']');
    // close == 1 is the empty literal "[]". For "[::1]:8080" close is 4, so host becomes "[::1]"
    // and after becomes ":8080".
    if (close == std::string::npos || close == 1) ThrowBadUrl(base, "malformed IPv6 host");
    host = rest.substr(0, close + 1);
    for (size_t i = 1; i < close; ++i) {
      char c = rest[i];
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') {
        ThrowBadUrl(base, "malformed IPv6 host");
      }
    }
    std::string after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') ThrowBadUrl(base, "unexpected text after the host");
      has_port = true;
      port_text = after.substr(1);
    }
  } else {
    // The first colon splits, so an IPv6 address without brackets fails: "fe80::1" leaves ":1" as
    // the port text, which is not a number.
    size_t colon = rest.find(':');
    host = rest.substr(0, colon);
    if (colon != std::string::npos) {
      has_port = true;
      port_text = rest.substr(colon + 1);
    }
    if (host.empty()) ThrowBadUrl(base, "no host");
    for (char c : host) {
      if (!IsHostNameChar(c)) ThrowBadUrl(base, "invalid character in host");
    }
  }

  int port = default_port;
  // A colon with nothing after it still counts as a port and fails, rather than taking the
  // scheme's default.
  if (has_port) {
    port = ParsePort(port_text);
    if (port == 0) ThrowBadUrl(base, "invalid port");
  } else if (port == 0) {
    ThrowBadUrl(base, "a URL without scheme must be host:port");
  }
  endpoint.target = host + ":" + std::to_string(port);
  return endpoint;
}

AuthHelper::AuthHelper(std::string base, std::optional<std::string> pat,
                       std::optional<std::string> token, std::string root_certificates)
    : base_(std::move(base)), root_certificates_(std::move(root_certificates)) {
  std::string pat_value = FromEnvIfEmpty(pat, "TESSARO_PAT");
  std::string token_value = FromEnvIfEmpty(token, "TESSARO_SESSION_TOKEN");
  // Registered before anything else can log them.
  tessaro_protocol::logging::RegisterSecret(pat_value);
  tessaro_protocol::logging::RegisterSecret(token_value);
  // Added before the session token, because metadata() promises the PAT as its first pair when
  // both are set.
  if (!pat_value.empty()) metadata_.emplace_back(kAuthorizationKey, "Key " + pat_value);
  if (!token_value.empty()) metadata_.emplace_back(kSessionTokenKey, token_value);
}

StubAndChannel AuthHelper::get_stub_and_channel(const ChannelOptions& options) const {
  Endpoint endpoint = ParseBaseUrl(base_);
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (endpoint.use_tls) {
    // Hides the parameter of the same name inside this block only; the keepalive settings below
    // read the parameter again.
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = root_certificates_;
    credentials = grpc::SslCredentials(options);
  } else {
    credentials = grpc::InsecureChannelCredentials();
  }
  grpc::ChannelArguments args;
  // Model outputs may be far larger than gRPC's 4 MiB default.
  args.SetMaxReceiveMessageSize(-1);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(options.keepalive_time.count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, static_cast<int>(options.keepalive_timeout.count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // Keep pinging however long the calls stay quiet.
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  StubAndChannel result;
  result.channel = grpc::CreateCustomChannel(endpoint.target, credentials, args);
  result.stub = tessaro_grpc::TessaroApi::NewStub(result.channel);
  return result;
}

}  // namespace tessaro_protocol
