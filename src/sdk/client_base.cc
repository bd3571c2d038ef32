/*
 * Settles a client's identity and credentials at construction, refusing to exist without a
 * credential, and puts off parsing the base URL and making the channel until the stub is first
 * asked for.
 */
#include "sdk/client_base.h"

#include "tessaro_protocol/common/errors.h"

namespace tessaro_protocol {

BaseClient::BaseClient(ClientOptions options)
    : auth_helper_(std::move(options.base), std::move(options.pat), std::move(options.token),
                   std::move(options.root_certificates)) {
  if (!auth_helper_.has_credentials()) {
    throw tessaro_protocol::UserError(
        "Set TESSARO_PAT or TESSARO_SESSION_TOKEN as environment variables or pass pat or "
        "token as input arguments");
  }
  user_app_id_.set_user_id(std::move(options.user_id));
  user_app_id_.set_app_id(std::move(options.app_id));
}

BaseClient::~BaseClient() = default;

std::shared_ptr<ApiStub> BaseClient::Stub() {
  std::lock_guard<std::mutex> lock(stub_mu_);
  // If this throws, stub_ stays empty and the next call tries again.
  if (!stub_.stub) stub_ = auth_helper_.get_stub_and_channel();
  return stub_.stub;
}

}  // namespace tessaro_protocol
