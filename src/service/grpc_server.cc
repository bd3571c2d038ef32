#include "tessaro_protocol/service/grpc_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>
#include <grpc/grpc.h>
#include <grpcpp/security/server_credentials.h>

#include "common/clock.h"
#include "common/env.h"
#include "service/handler_admission.h"
#include "tessaro_protocol/common/errors.h"
#include "tessaro_protocol/common/logging.h"

namespace tessaro_protocol {
namespace {

// The whole content of the file named by environment variable `variable`.
std::string ReadTlsFile(const char* variable) {
  const std::string path = GetEnv(variable).value_or("");
  auto fail = [&](int error) -> std::string {
    throw RuntimeError(
        fmt::format("Cannot read {} file '{}': {}", variable, path, std::strerror(error)));
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  std::string content;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return fail(error);
    }
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace

GRPCServer::GRPCServer(int max_workers, int max_msg_length, std::optional<int> max_qsize,
                       std::optional<grpc_compression_algorithm> compression)
    : quota_("tessaro-grpc-server"),
      admission_(std::make_shared<internal::HandlerAdmission>(
          max_workers, max_qsize ? std::optional<int>(max_workers + *max_qsize) : std::nullopt)) {
  if (max_workers < 1) {
    throw ValueError(fmt::format("max_workers must be at least 1, got {}", max_workers));
  }
  if (max_qsize && *max_qsize < 0) {
    throw ValueError(fmt::format("max_qsize must not be negative, got {}", *max_qsize));
  }
  options_ = {
      {GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH, max_msg_length},
      // Long-lived streams may stay quiet for a long time; do not punish
      // clients that keep them alive with pings.
      {"grpc.http2.min_ping_interval_without_data_ms", 60000},
      {"grpc.keepalive_permit_without_calls", 1},
  };
  if (compression) {
    options_.emplace_back(GRPC_COMPRESSION_CHANNEL_DEFAULT_ALGORITHM,
                          static_cast<int>(*compression));
  }
  for (const auto& [name, value] : options_) builder_.AddChannelArgument(name, value);

  // At most max_workers handlers run; the calls beyond wait for one of
  // them on their own handler thread.
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> creators;
  creators.push_back(std::make_unique<internal::AdmissionInterceptorFactory>(admission_));
  builder_.experimental().SetInterceptorCreators(std::move(creators));

  if (max_qsize) {
    max_concurrent_rpcs_ = max_workers + *max_qsize;
    // Synchronous handlers run on threads that also poll for new calls. With
    // one completion queue and one required poller, a thread quota of
    // limit + 1 allows exactly `limit` calls (running or waiting): the last
    // thread keeps polling and refuses whatever arrives meanwhile with
    // RESOURCE_EXHAUSTED.
    builder_.SetSyncServerOption(grpc::ServerBuilder::NUM_CQS, 1);
    builder_.SetSyncServerOption(grpc::ServerBuilder::MIN_POLLERS, 1);
    builder_.SetSyncServerOption(grpc::ServerBuilder::MAX_POLLERS, 2);
    quota_.SetMaxThreads(*max_concurrent_rpcs_ + 1);
    builder_.SetResourceQuota(quota_);
  }
}

int GRPCServer::running_calls() const { return admission_->running(); }

int GRPCServer::waiting_calls() const { return admission_->waiting(); }

GRPCServer::~GRPCServer() {
  Shutdown();
  Wait();
}

void GRPCServer::RegisterService(grpc::Service* service) {
  if (server_) throw RuntimeError("Cannot register a service on a started server");
  builder_.RegisterService(service);
}

BoundPort GRPCServer::add_port_to_server(const std::string& addr, bool enable_tls) {
  if (server_) throw RuntimeError("Cannot add a port to a started server");
  // Both files are read before anything is added, so a bad file leaves the
  // server as it was.
  std::shared_ptr<grpc::ServerCredentials> credentials;
  if (enable_tls) {
    std::string private_key = ReadTlsFile("TLS_KEY_PATH");
    std::string certificate_chain = ReadTlsFile("TLS_CERT_PATH");
    grpc::SslServerCredentialsOptions ssl(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
    ssl.pem_key_cert_pairs.push_back({std::move(private_key), std::move(certificate_chain)});
    credentials = grpc::SslServerCredentials(ssl);
    tessaro_protocol::logging::GetLogger().info("Adding secure port %s", addr);
  } else {
    credentials = grpc::InsecureServerCredentials();
    tessaro_protocol::logging::GetLogger().info("Adding insecure port %s", addr);
  }
  auto port = std::make_shared<int>(0);
  builder_.AddListeningPort(addr, std::move(credentials), port.get());
  port_addresses_.push_back(addr);
  return BoundPort(std::move(port));
}

void GRPCServer::Start() {
  if (server_) throw RuntimeError("The gRPC server was already started");
  server_ = builder_.BuildAndStart();
  if (!server_) {
    throw RuntimeError(
        fmt::format("The gRPC server could not start on {}", fmt::join(port_addresses_, ", ")));
  }
}

void GRPCServer::Shutdown(std::optional<std::chrono::nanoseconds> grace) {
  if (!server_) return;
  if (grace) {
    server_->Shutdown(std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(*grace));
  } else {
    server_->Shutdown(std::chrono::system_clock::now());
  }
}

void GRPCServer::Wait() {
  if (server_) server_->Wait();
}

}  // namespace tessaro_protocol
