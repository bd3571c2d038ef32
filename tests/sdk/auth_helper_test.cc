/*
 * Checks how a base URL, a PAT and a session token turn into a channel and call metadata, and how
 * the clients built on them behave. The first tests work on strings, environment variables and log
 * redaction alone. The later ones start an in-process FakeApi, send a real PostAnnotations call
 * through the channel and compare what the server recorded with what the client was given.
 * Credentials not passed as arguments are looked up in the environment, so tests that depend on
 * their absence clear the variables first.
 */
#include "sdk/auth_helper.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include "sdk/client_base.h"
#include "sdk/inputs.h"
#include "support/fake_api.h"
#include "support/scoped_env.h"
#include "support/tls_certs.h"
#include "tessaro_protocol/common/errors.h"

namespace tessaro_protocol {
namespace {

using tessaro_protocol::testing::FakeApi;
using tessaro_protocol::testing::FindMetadata;
using tessaro_protocol::testing::ScopedEnv;
using ::testing::HasSubstr;

TEST(ParseBaseUrlTest, AcceptsSupportedForms) {
  struct Case {
    const char* url;
    const char* target;
    bool use_tls;
  };
  // A missing port comes from the scheme: 443 for https in either letter case, 80 for http.
  // Without a scheme the port has to be given and TLS stays off, so "localhost:50051" passes
  // through unchanged. One trailing slash is dropped, and the brackets of an IPv6 address stay,
  // which keeps its colons apart from the one before the port.
  const Case cases[] = {
      {"https://api.tessaro.ai", "api.tessaro.ai:443", true},
      {"https://api.tessaro.ai/", "api.tessaro.ai:443", true},
      {"HTTPS://localhost:8443", "localhost:8443", true},
      {"http://example.com", "example.com:80", false},
      {"http://127.0.0.1:5000/", "127.0.0.1:5000", false},
      {"localhost:50051", "localhost:50051", false},
      {"[::1]:50051", "[::1]:50051", false},
      {"https://[::1]", "[::1]:443", true},
  };
  for (const auto& c : cases) {
    // The rows share the same assertions, so the trace is what tells which URL failed.
    SCOPED_TRACE(c.url);
    Endpoint endpoint = ParseBaseUrl(c.url);
    EXPECT_EQ(endpoint.target, c.target);
    EXPECT_EQ(endpoint.use_tls, c.use_tls);
  }
}

TEST(ParseBaseUrlTest, RejectsEverythingElseNamingTheUrl) {
  // The ports 0 and 70000 lie on either side of the valid range 1 to 65535. "example.com" fails
  // because it has neither a scheme nor a port to derive a target from, and "/v2" because a path
  // longer than a single slash has no place in a channel target.
  const char* bad[] = {
      "",
      "https://",
      "http:///",
      "ftp://example.com",
      "grpc://example.com:443",
      "https://example.com/v2",
      "https://example.com/v2/",
      "example.com",
      ":8080",
      "https://example.com:",
      "https://example.com:abc",
      "https://example.com:0",
      "https://example.com:70000",
      "https://user@example.com",
      "https://exa mple.com",
      "https://[::1",
  };
  for (const char* url : bad) {
    SCOPED_TRACE(url);
    try {
      ParseBaseUrl(url);
      // Reached when ParseBaseUrl returned normally. ADD_FAILURE records the failure without
      // leaving the loop, so the remaining URLs are still tried.
      ADD_FAILURE() << "accepted";
    } catch (const tessaro_protocol::ValueError& e) {
      // The quotes are part of the expected text. Without them the empty URL would give an empty
      // substring, which matches whatever the message says.
      EXPECT_THAT(e.what(), HasSubstr("\"" + std::string(url) + "\""));
    }
  }
}

TEST(AuthHelperTest, MetadataPrefersArgumentsOverEnvironmentAndPutsPatFirst) {
  struct Case {
    // For the arguments nullopt means not passed; for the environment nullptr means the variable
    // is unset.
    const char* name;
    std::optional<std::string> pat, token;
    const char* env_pat;
    const char* env_token;
    Metadata expected;
  };
  // An empty string argument counts as not given, so that row expects the environment values.
  // Where both credentials exist, the PAT entry is listed before the session token.
  const Case cases[] = {
      {"pat only",
       "pat-arg-1",
       std::nullopt,
       nullptr,
       nullptr,
       {{"authorization", "Key pat-arg-1"}}},
      {"token only",
       std::nullopt,
       "tok-arg-1",
       nullptr,
       nullptr,
       {{"x-tessaro-session-token", "tok-arg-1"}}},
      {"both",
       "pat-arg-1",
       "tok-arg-1",
       nullptr,
       nullptr,
       {{"authorization", "Key pat-arg-1"}, {"x-tessaro-session-token", "tok-arg-1"}}},
      {"env fallback",
       std::nullopt,
       std::nullopt,
       "pat-env-1",
       "tok-env-1",
       {{"authorization", "Key pat-env-1"}, {"x-tessaro-session-token", "tok-env-1"}}},
      {"empty args fall back",
       "",
       "",
       "pat-env-1",
       "tok-env-1",
       {{"authorization", "Key pat-env-1"}, {"x-tessaro-session-token", "tok-env-1"}}},
      {"arg wins over env",
       "pat-arg-1",
       std::nullopt,
       "pat-env-1",
       nullptr,
       {{"authorization", "Key pat-arg-1"}}},
      {"none", std::nullopt, std::nullopt, nullptr, nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    // Both variables are set or cleared in every row. A token left over in the developer's shell
    // would otherwise add a second entry to the "pat only" row.
    c.env_pat ? env.Set("TESSARO_PAT", c.env_pat) : env.Unset("TESSARO_PAT");
    c.env_token ? env.Set("TESSARO_SESSION_TOKEN", c.env_token)
                : env.Unset("TESSARO_SESSION_TOKEN");
    AuthHelper helper(kDefaultBaseUrl, c.pat, c.token);
    EXPECT_EQ(helper.metadata(), c.expected);
    // The flag has to agree with the metadata: false for the "none" row, whose expected list is
    // empty, and true for the others.
    EXPECT_EQ(helper.has_credentials(), !c.expected.empty());
  }
}

TEST(AuthHelperTest, CredentialsAreRegisteredAsLogSecrets) {
  // Constructing the helper is enough to register both values; no method is called on it.
  // Redaction replaces just the secret, so the "Key " prefix survives.
  AuthHelper helper(kDefaultBaseUrl, "pat-secret-9d1e", "tok-secret-77ab");
  EXPECT_EQ(tessaro_protocol::logging::RedactSecrets("Key pat-secret-9d1e tok-secret-77ab"),
            "Key *** ***");
}

ClientOptions Options(std::string base, std::optional<std::string> pat) {
  ClientOptions options;
  options.user_id = "user";
  options.app_id = "app";
  options.base = std::move(base);
  options.pat = std::move(pat);
  return options;
}

TEST(BaseClientTest, WithoutCredentialsThrowsUserError) {
  ScopedEnv env;
  // Either variable alone would count as a credential, so both have to go.
  env.Unset("TESSARO_PAT").Unset("TESSARO_SESSION_TOKEN");
  try {
    BaseClient client(Options(kDefaultBaseUrl, std::nullopt));
    ADD_FAILURE() << "no error";
  } catch (const tessaro_protocol::UserError& e) {
    // Compares the complete message, so a change of its wording has to be made here too.
    EXPECT_STREQ(e.what(),
                 "Set TESSARO_PAT or TESSARO_SESSION_TOKEN as environment variables or pass pat "
                 "or token as input arguments");
  }
}

TEST(BaseClientTest, StubIsCreatedOnceAndAMalformedBaseFailsThere) {
  // Nothing needs to listen on this address, because the test asks for a stub but makes no call.
  BaseClient client(Options("127.0.0.1:1", "pat-value-1"));
  EXPECT_EQ(client.user_app_id().user_id(), "user");
  EXPECT_EQ(client.user_app_id().app_id(), "app");
  EXPECT_EQ(client.Stub(), client.Stub());

  // Construction accepts the malformed base; the URL is rejected at the first Stub() call, which
  // is why this line stands outside EXPECT_THROW.
  BaseClient bad(Options("ftp://x", "pat-value-1"));
  EXPECT_THROW(bad.Stub(), tessaro_protocol::ValueError);
}

// Makes one PostAnnotations call through a stub from `helper`.
grpc::Status CallPostAnnotations(const AuthHelper& helper,
                                 tessaro_grpc::MultiAnnotationResponse* response) {
  StubAndChannel stub = helper.get_stub_and_channel();
  grpc::ClientContext context;
  // A ClientContext serves a single call, and its metadata has to be added before that call
  // starts.
  for (const auto& [key, value] : helper.metadata()) context.AddMetadata(key, value);
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  tessaro_grpc::PostAnnotationsRequest request;
  request.add_annotations()->set_id("a1");
  return stub.stub->PostAnnotations(&context, request, response);
}

TEST(AuthHelperTest, PlainChannelCarriesCredentialsToTheServer) {
  FakeApi api;
  // The bare address and the http form with a trailing slash have to reach the same server.
  for (const std::string& base : {api.address(), "http://" + api.address() + "/"}) {
    SCOPED_TRACE(base);
    AuthHelper helper(base, "pat-plain-1", "tok-plain-1");
    tessaro_grpc::MultiAnnotationResponse response;
    grpc::Status status = CallPostAnnotations(helper, &response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(response.status().code(), tessaro_grpc::SUCCESS);
    // One server sees both passes, so the last record is the one made by the call that has just
    // finished.
    const Metadata seen = api.annotation_requests().back().metadata;
    EXPECT_EQ(FindMetadata(seen, "authorization"), "Key pat-plain-1");
    EXPECT_EQ(FindMetadata(seen, "x-tessaro-session-token"), "tok-plain-1");
  }
}

TEST(AuthHelperTest, ChannelReceivesMessagesAboveTheDefaultLimit) {
  FakeApi api;
  // 5 << 20 is 5,242,880 bytes, against a limit of 4,194,304.
  const std::string big(5 << 20, 'x');  // gRPC's default limit is 4 MiB
  api.set_annotations_hook([&](const auto&, tessaro_grpc::MultiAnnotationResponse* response) {
    response->mutable_status()->set_code(tessaro_grpc::SUCCESS);
    response->add_annotations()->mutable_data()->set_bytes_value(big);
    return grpc::Status::OK;
  });
  AuthHelper helper(api.address(), "pat-plain-1", std::nullopt);
  tessaro_grpc::MultiAnnotationResponse response;
  grpc::Status status = CallPostAnnotations(helper, &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  // Comparing sizes keeps a failure from printing megabytes of text.
  EXPECT_EQ(response.annotations(0).data().bytes_value().size(), big.size());
}

TEST(AuthHelperTest, TlsChannelTrustsOnlyTheGivenRoots) {
  tessaro_protocol::testing::TlsFiles tls = tessaro_protocol::testing::MakeSelfSignedCert();
  FakeApi api(tls);
  const std::string base = "https://localhost:" + std::to_string(api.port());
  tessaro_grpc::Annotation annotation;
  annotation.set_id("tls-1");

  // The last argument supplies the root certificate that makes the self-signed server acceptable.
  Inputs trusting("user", "app", "pat-tls-1", base, tls.ca_pem);
  EXPECT_TRUE(trusting.upload_annotations({annotation}).empty());
  EXPECT_EQ(FindMetadata(api.annotation_requests().back().metadata, "authorization"),
            "Key pat-tls-1");

  // Without that argument the self-signed certificate has no matching root, the handshake fails,
  // and gRPC reports it as UNAVAILABLE.
  Inputs system_roots("user", "app", "pat-tls-1", base);
  try {
    system_roots.upload_annotations({annotation});
    ADD_FAILURE() << "an untrusted server was accepted";
  } catch (const tessaro_protocol::GrpcError& e) {
    EXPECT_EQ(e.code(), grpc::StatusCode::UNAVAILABLE) << e.what();
  }
  // Still one record: the failed handshake came before the request could be delivered.
  EXPECT_EQ(api.annotation_requests().size(), 1u);
}

}  // namespace
}  // namespace tessaro_protocol
