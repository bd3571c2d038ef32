#include "server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include "tessaro_protocol/common/logging.h"

namespace tessaro_local {
namespace {

// Whether something else listens on host:port: gRPC only says that it could
// not listen, and a taken port is by far the likeliest reason.
bool AddressInUse(const std::string& host, int port) {
  if (port == 0) return false;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  bool in_use = false;
  for (addrinfo* a = found; a != nullptr && !in_use; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    // As gRPC binds: a port left in TIME_WAIT is free.
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    in_use = bind(fd, a->ai_addr, a->ai_addrlen) != 0 && errno == EADDRINUSE;
    close(fd);
  }
  freeaddrinfo(found);
  return in_use;
}

// `host` as a socket address takes it: an IPv6 address without the brackets
// it has in "[::1]:PORT".
std::string BareHost(const std::string& host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

}  // namespace

bool IsLoopback(const std::string& host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  in_addr address{};
  return inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

LocalApiServer::~LocalApiServer() { Shutdown(); }

void LocalApiServer::Start(const ServerOptions& options) {
  const bool remote = !IsLoopback(options.host);
  if (remote && !options.allow_remote) {
    throw std::runtime_error(
        "refusing to serve on " + options.host +
        ": anyone who reaches it could submit items, read every output and cancel work; "
        "pass --allow-remote, with a token in TESSARO_LOCAL_API_TOKEN, to serve it anyway");
  }
  if (options.allow_remote && options.token.empty()) {
    throw std::runtime_error(
        "--allow-remote needs a token that clients and runners must present: set "
        "TESSARO_LOCAL_API_TOKEN");
  }
  // Never written to the log, wherever it would show up.
  if (!options.token.empty()) tessaro_protocol::logging::RegisterSecret(options.token);
  auth_ = std::make_unique<CallAuth>(options.token);
  data_dir_ = std::make_unique<DataDir>(options.data_dir);
  hub_ = std::make_unique<Hub>(
      std::make_unique<Store>(data_dir_->database_path(), options.max_record_bytes), options.hub);
  runner_service_ = std::make_unique<RunnerService>(*hub_, *auth_);
  local_service_ = std::make_unique<LocalService>(*hub_, *auth_);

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
  // gRPC lets several servers share a port by default, and the kernel then
  // splits runners and clients between them: a second local API on the
  // same port must fail instead.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  server_ = builder.BuildAndStart();
  if (!server_ || port == 0) {
    server_.reset();
    local_service_.reset();
    runner_service_.reset();
    hub_.reset();
    data_dir_.reset();
    const std::string address = options.host + ":" + std::to_string(options.port);
    if (AddressInUse(options.host, options.port)) {
      throw AddressBusy("address " + address + " is in use (another local API on that port?)");
    }
    throw std::runtime_error("cannot listen on " + address);
  }
  address_ = options.host + ":" + std::to_string(port);
  if (options.metrics_port) StartMetrics(options.host, *options.metrics_port);
  tessaro_protocol::logging::GetLogger().info("Local API serving on %s, data in %s", address_,
                                              data_dir_->path());
  if (metrics_port() != 0) {
    tessaro_protocol::logging::GetLogger().info("Local API metrics at http://%s:%d/metrics",
                                                options.host, metrics_port());
  }
  if (remote) {
    tessaro_protocol::logging::GetLogger().warning(
        "Local API serving %s beyond this machine: every call must carry its token", address_);
  } else if (auth_->required()) {
    tessaro_protocol::logging::GetLogger().info("Every call must carry the local API's token");
  }
}

void LocalApiServer::StartMetrics(const std::string& host, int port) {
  try {
    metrics_server_ = tessaro_protocol::start_health_server_thread(port, BareHost(host));
  } catch (const std::exception& e) {
    // Quietly: the one line the program prints says why it did not start.
    Stop();
    const std::string address = host + ":" + std::to_string(port);
    if (AddressInUse(host, port)) {
      throw AddressBusy("metrics address " + address + " is in use");
    }
    throw std::runtime_error("cannot serve metrics on " + address + ": " + e.what());
  }
}

void LocalApiServer::Shutdown() {
  if (!server_) return;
  tessaro_protocol::logging::GetLogger().info("Local API stopping");
  Stop();
}

void LocalApiServer::Stop() {
  // No scrape sees the server half stopped.
  metrics_server_.Stop();
  metrics_server_ = {};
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
  std::string line =
      "Local API listening on " + server.address() + " (data: " + server.data_dir() + ")";
  if (server.metrics_port() != 0) {
    line += ", metrics on port " + std::to_string(server.metrics_port());
  }
  return line;
}

}  // namespace tessaro_local
