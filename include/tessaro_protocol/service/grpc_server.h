// A gRPC server with the package's standard configuration: a larger
// receive-message limit, keep-alive rules relaxed for long-lived streams,
// optional default compression, a bound on concurrently served calls, and
// one call that opens a plain or TLS port with the key and certificate
// named by TLS_KEY_PATH and TLS_CERT_PATH.
//
// Example:
//
//   GRPCServer server(/*max_workers=*/32);
//   MyService service;
//   server.RegisterService(&service);
//   BoundPort port = server.add_port_to_server("0.0.0.0:0", /*enable_tls=*/true);
//   server.Start();
//   LOG(port.port());
//   server.Wait();
//
// Limits apply to synchronous services, whose handlers run on the server's
// own handler threads: at most max_workers handlers run at once; up to
// max_qsize further calls wait, first come first served, for one of them
// to finish (any number when max_qsize is none); a call beyond that is
// refused at once with RESOURCE_EXHAUSTED ("Server Threadpool Exhausted")
// instead of waiting in an unbounded queue. Callback services are not
// counted. Asynchronous services must not be registered: their calls would
// wait on the thread that polls their completion queue.
//
// Thread-safety: configure (RegisterService, builder, add_port_to_server)
// and Start() from one thread; after Start(), server(), Shutdown() and
// Wait() may be called from any thread, as grpc::Server allows.
#ifndef TESSARO_PROTOCOL_SERVICE_GRPC_SERVER_H_
#define TESSARO_PROTOCOL_SERVICE_GRPC_SERVER_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <grpc/compression.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

namespace tessaro_protocol {

namespace internal {
class HandlerAdmission;
}

// Largest message the server accepts by default (64 MiB).
inline constexpr int kDefaultMaxMsgLength = 67108864;
// Calls allowed beyond the workers by default.
inline constexpr int kDefaultMaxQsize = 10;

// A channel option given to the server: name and integer value.
using ChannelOption = std::pair<std::string, int>;

// The port a listening address is bound to. gRPC binds when the server
// starts, so the value is known once GRPCServer::Start() has returned.
//
// Thread-safety: read port() after Start() returned, or synchronise with
// the thread that called it.
class BoundPort {
 public:
  // The port actually bound (the one the system chose for port 0); 0
  // before Start().
  int port() const { return port_ ? *port_ : 0; }

 private:
  friend class GRPCServer;
  explicit BoundPort(std::shared_ptr<int> port) : port_(std::move(port)) {}
  std::shared_ptr<int> port_;  // written by gRPC in Start()
};

class GRPCServer {
 public:
  // `max_workers`: the handler threads the server is sized for (at least
  // 1). `max_msg_length`: largest message accepted, in bytes.
  // `max_qsize`: calls allowed beyond the workers, none for no limit.
  // `compression`: default compression of responses, none for none.
  // Throws ValueError for max_workers < 1 or max_qsize < 0.
  explicit GRPCServer(int max_workers, int max_msg_length = kDefaultMaxMsgLength,
                      std::optional<int> max_qsize = kDefaultMaxQsize,
                      std::optional<grpc_compression_algorithm> compression = std::nullopt);
  // Shuts the server down (cancelling calls still running) and waits for it.
  ~GRPCServer();

  GRPCServer(const GRPCServer&) = delete;
  GRPCServer& operator=(const GRPCServer&) = delete;

  // The channel options given to the server, in order: the receive-message
  // limit, "grpc.http2.min_ping_interval_without_data_ms" = 60000,
  // "grpc.keepalive_permit_without_calls" = 1, and, when compression is
  // set, "grpc.default_compression_algorithm".
  const std::vector<ChannelOption>& options() const { return options_; }

  // max_workers + max_qsize, or none without a limit.
  std::optional<int> max_concurrent_rpcs() const { return max_concurrent_rpcs_; }

  // Calls of synchronous services whose handler runs, and calls waiting for
  // a worker. Any thread.
  int running_calls() const;
  int waiting_calls() const;

  // Registers `service` (not owned; it must outlive the server). Before
  // Start() only.
  void RegisterService(grpc::Service* service);

  // The underlying builder, for settings not covered here. Before Start()
  // only; the settings above (and the server's interceptors, which do the
  // admission) must not be changed through it.
  grpc::ServerBuilder& builder() { return builder_; }

  // Adds a listening port on `addr` ("host:port"). With `enable_tls`, reads
  // the private key from TLS_KEY_PATH and then the certificate chain from
  // TLS_CERT_PATH (an unset variable reads as the empty file name) and
  // serves TLS with them, requesting no client certificate; otherwise the
  // port is plain text. Logs "Adding secure port %s" or "Adding insecure
  // port %s" at info level. A missing or unreadable file throws
  // RuntimeError naming the variable and the file, and no port is added.
  // Before Start() only.
  BoundPort add_port_to_server(const std::string& addr, bool enable_tls = false);

  // The addresses of the ports added so far, in order.
  const std::vector<std::string>& port_addresses() const { return port_addresses_; }

  // Builds, binds every port and starts serving. Throws RuntimeError when
  // gRPC cannot (an address it cannot bind, invalid credentials, no
  // registered service) or when called twice.
  void Start();

  // The running server; null before Start().
  grpc::Server* server() const { return server_.get(); }

  // Stops accepting calls and lets running ones finish for `grace`
  // (cancelling them afterwards); without a grace period they are cancelled
  // at once. Idempotent; does nothing before Start().
  void Shutdown(std::optional<std::chrono::nanoseconds> grace = std::nullopt);

  // Blocks until the server has shut down. Returns at once before Start().
  void Wait();

 private:
  grpc::ServerBuilder builder_;
  grpc::ResourceQuota quota_;
  std::vector<ChannelOption> options_;
  std::optional<int> max_concurrent_rpcs_;
  std::vector<std::string> port_addresses_;
  std::shared_ptr<internal::HandlerAdmission> admission_;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace tessaro_protocol

#endif  // TESSARO_PROTOCOL_SERVICE_GRPC_SERVER_H_
