// The local API server: a data directory (locked), its Store, the Hub, and
// a gRPC server on loopback speaking both tessaro_grpc.TessaroApi (to
// runners) and tessaro_local.LocalApi (to clients); and, when asked, an
// HTTP server on the same host answering GET /metrics (hub_metrics.h).
//
// Thread-safety: Start() and Shutdown() are called by the owner, one at a
// time; address(), data_dir() and metrics_port() may then be read from any
// thread. gRPC runs the services on its own threads; the metrics server
// runs on a thread of its own, which Shutdown() joins.
#ifndef TESSARO_TOOLS_LOCAL_API_SERVER_H_
#define TESSARO_TOOLS_LOCAL_API_SERVER_H_

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <grpcpp/server.h>

#include "call_auth.h"
#include "data_dir.h"
#include "hub.h"
#include "local_service.h"
#include "runner_service.h"
#include "tessaro_protocol/service/health.h"

namespace tessaro_local {

// Something else listens on the address the server was to take.
class AddressBusy : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;          // 0: a free port
  std::string data_dir;  // empty: a fresh temporary directory, removed at Shutdown()
  // Serving an address other than loopback lets anyone who reaches it
  // submit items, read every output and cancel work: it takes this, and a
  // token.
  bool allow_remote = false;
  // Non-empty: every call must carry it ("authorization: Key <token>"),
  // whatever the address.
  std::string token;
  // > 0: the largest string or blob the database takes (a write of a
  // larger one fails).
  int max_record_bytes = 0;
  // Set: GET /metrics is served on this port of `host` (0: a free port),
  // in the Prometheus text format, without a token (counts only, no
  // items). The health probe paths answer there too.
  std::optional<int> metrics_port;
  HubOptions hub;
};

// Whether `host` only reaches this machine (127.0.0.0/8, ::1, localhost).
bool IsLoopback(const std::string& host);

class LocalApiServer {
 public:
  LocalApiServer() = default;
  // Shuts down.
  ~LocalApiServer();

  LocalApiServer(const LocalApiServer&) = delete;
  LocalApiServer& operator=(const LocalApiServer&) = delete;

  // Locks the data directory, opens the database and starts serving.
  // Throws DataDirBusy when another server holds the directory,
  // AddressBusy when the address or the metrics port is taken, and
  // std::runtime_error for other failures.
  void Start(const ServerOptions& options);
  // Ends open calls and streams, stops serving and closes the database.
  // Idempotent.
  void Shutdown();

  // "HOST:PORT".
  const std::string& address() const { return address_; }
  const std::string& data_dir() const { return data_dir_->path(); }
  // The port GET /metrics is served on; 0 when it is not.
  int metrics_port() const { return metrics_server_.port(); }

 private:
  // Serves GET /metrics on `host`:`port`; on failure stops the server
  // again and throws as Start() does.
  void StartMetrics(const std::string& host, int port);
  // Shutdown() without a word in the log.
  void Stop();

  std::unique_ptr<CallAuth> auth_;
  std::unique_ptr<DataDir> data_dir_;
  std::unique_ptr<Hub> hub_;
  std::unique_ptr<RunnerService> runner_service_;
  std::unique_ptr<LocalService> local_service_;
  std::unique_ptr<grpc::Server> server_;
  tessaro_protocol::HealthServerThread metrics_server_;
  std::string address_;
};

// The line the program prints once it serves: "Local API listening on
// HOST:PORT (data: DIR)", and ", metrics on port N" when it serves them.
std::string ListeningLine(const LocalApiServer& server);

}  // namespace tessaro_local

#endif  // TESSARO_TOOLS_LOCAL_API_SERVER_H_
