#include "server.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include "tessaro_protocol/common/logging.h"

namespace tessaro_local {
LocalApiServer::~LocalApiServer() { Shutdown(); }

void LocalApiServer::Start(const ServerOptions& options) {
  data_dir_ = std::make_unique<DataDir>(options.data_dir);
  hub_ = std::make_unique<Hub>(std::make_unique<Store>(data_dir_->database_path()), options.hub);
  runner_service_ = std::make_unique<RunnerService>(*hub_);
  local_service_ = std::make_unique<LocalService>(*hub_);

  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(options.host + ":" + std::to_string(options.port),
                           grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(runner_service_.get());
  builder.RegisterService(local_service_.get());
  builder.SetMaxReceiveMessageSize(static_cast<int>(options.hub.max_message_bytes()));
  builder.SetMaxSendMessageSize(-1);
  // Runners ping idle calls; a long poll may sit without data for minutes.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 10000);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  server_ = builder.BuildAndStart();
  if (!server_ || port == 0) {
    hub_.reset();
    data_dir_.reset();
    throw std::runtime_error("cannot listen on " + options.host + ":" +
                             std::to_string(options.port));
  }
  address_ = options.host + ":" + std::to_string(port);
  tessaro_protocol::logging::GetLogger().info("Local API serving on %s, data in %s", address_,
                                              data_dir_->path());
}

void LocalApiServer::Shutdown() {
  if (!server_) return;
  tessaro_protocol::logging::GetLogger().info("Local API stopping");
  hub_->Shutdown();
  // The calls are finished by now; the grace only covers clients slow to
  // read their last messages or to hang up.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(500));
  server_->Wait();
  server_.reset();
  local_service_.reset();
  runner_service_.reset();
  hub_.reset();  // closes the database
  data_dir_.reset();
}

std::string ListeningLine(const LocalApiServer& server) {
  return "Local API listening on " + server.address() + " (data: " + server.data_dir() + ")";
}

}  // namespace tessaro_local
