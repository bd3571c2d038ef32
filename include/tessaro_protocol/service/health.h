// HTTP health probes for a container orchestrator: liveness, readiness and
// startup, each answered from one process-wide flag.
//
//   GET /healthz/liveness   200 when is_alive,   else 500
//   GET /healthz/readiness  200 when is_ready,   else 500
//   GET /healthz/startup    200 when is_startup, else 500
//   GET /metrics            200 with the process's Prometheus metrics (see
//                           common/metrics.h), any query string ignored
//   GET anything else       404 (the query string is part of the path)
//   any other method        501
//
// Every response is HTTP/1.0 with a Server and a Date header, and no body
// but the metrics' text; the connection is closed after it. The server is silent unless EXTRA_LOGS
// is true ("true", "1" or "yes" in any letter case, read once on first use).
//
// Example:
//
//   HealthServerThread health = start_health_server_thread(8080);
//   ...
//   health.Stop();  // or let it serve until the process ends
//
// A probe is what keeps a pod alive, so no client may hold the server up:
// connections are served concurrently on the server thread, each one is cut
// off when it has not delivered a complete request within the read timeout,
// malformed or oversized requests get an error status and are closed, and
// connections beyond a small cap are closed unanswered.
#ifndef TESSARO_PROTOCOL_SERVICE_HEALTH_H_
#define TESSARO_PROTOCOL_SERVICE_HEALTH_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "tessaro_protocol/common/health_flags.h"

namespace tessaro_protocol {

// Whether the health server logs its request lines and errors. Read from
// EXTRA_LOGS on first use.
bool HealthExtraLogs();

// Answers the probes. The flags (is_alive, is_ready, is_startup, see
// health_flags.h) are class-wide state shared by every handler and every
// runner of the process.
//
// Thread-safety: the flags are atomics; any thread may read or write them
// at any moment, and a probe reports the value it reads when it is answered.
// The server calls the probe operations on its own thread; a subclass that
// overrides them must make them safe to call from there and should keep
// them quick, since the server answers other probes on the same thread.
class HealthProbeRequestHandler : public HealthFlags {
 public:
  virtual ~HealthProbeRequestHandler() = default;

  // The health reported on each probe path. The defaults read the flags
  // above; a subclass may compute health differently.
  virtual bool handle_liveness_probe() { return is_alive.load(); }
  virtual bool handle_readiness_probe() { return is_ready.load(); }
  virtual bool handle_startup_probe() { return is_startup.load(); }
  // The body of GET /metrics, in the Prometheus text format; the default
  // scrapes the process's registry. Runs on the server thread, never on a
  // worker's.
  virtual std::string handle_metrics();

  // The status answering a GET of `target`, the whole request target
  // including any query string: 200 or 500 on the three probe paths, 200
  // for the metrics path, 404 on every other.
  int HandleGet(std::string_view target);

  // Whether `target` is the metrics path, with or without a query string.
  static bool IsMetricsTarget(std::string_view target);

  // Writes a printf-style message at debug level when HealthExtraLogs() is
  // true, and nothing otherwise. Every request line and every server error
  // goes through here. A format that does not fit its arguments is itself
  // logged as an error ("Error during debug logging: ...").
  template <typename... Args>
  static void LogMessage(std::string_view format, const Args&... args) {
    if (!HealthExtraLogs()) return;
    std::string message;
    try {
      message = fmt::sprintf(format, args...);
    } catch (const std::exception& e) {
      std::vector<std::string> texts{fmt::format("{}", args)...};
      LogFormatError(e, format, texts);
      return;
    }
    LogDebug(message);
  }

 private:
  static void LogDebug(const std::string& message);
  static void LogFormatError(const std::exception& error, std::string_view format,
                             const std::vector<std::string>& args);
};

struct HealthServerOptions {
  // Answers the probes; the base handler when null. Shared with the server
  // for its whole life.
  std::shared_ptr<HealthProbeRequestHandler> handler = nullptr;
  // A connection that has not delivered a complete request within this time
  // (or does not take its response within it) is closed without an answer.
  std::chrono::nanoseconds read_timeout = std::chrono::seconds(5);
  // Largest request header block accepted; larger ones get 431.
  size_t header_limit = 8 * 1024;
  // Largest request body read (and ignored); larger ones get 413.
  size_t body_limit = 64 * 1024;
  // Most probe connections open at once; a connection beyond it is closed
  // as soon as it is accepted, without an answer. Keeps a burst of clients
  // from using up the process's file descriptors.
  size_t max_connections = 64;
};

// An HTTP server bound to one address that answers the probes.
//
// The constructor binds and listens; Serve() answers requests on the
// calling thread until Stop(). All connection state lives on the serving
// thread; only Stop() and port() may be called from other threads.
class HealthServer {
 public:
  // Binds to (`address`, `port`); an empty address means every IPv4
  // interface, port 0 lets the system choose. Logs at debug level "Health
  // server running on %s:%d" with the address ("localhost" when empty) and
  // the bound port. Throws ValueError for a port outside 0..65535 and
  // RuntimeError naming the address when it cannot bind.
  HealthServer(const std::string& address, int port, HealthServerOptions options = {});
  // Must not run while Serve() runs on another thread: Stop() and wait for
  // Serve() to return first. Closes every open connection.
  ~HealthServer();

  HealthServer(const HealthServer&) = delete;
  HealthServer& operator=(const HealthServer&) = delete;

  // The port actually bound.
  int port() const { return port_; }

  // Answers requests until Stop() is called; returns at once when it was.
  // Call from one thread at a time.
  void Serve();

  // Makes Serve() return soon. Safe from any thread, idempotent.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// Serves the probes on the calling thread; does not return while the server
// runs. Throws as HealthServer's constructor does.
void serve_health(const std::string& address, int port, HealthServerOptions options = {});

// Owns the thread started by start_health_server_thread().
//
// A server that is never stopped is a deliberate background thread: when
// this object is destroyed without Stop(), the thread is detached and keeps
// answering probes until the process ends, which is what an orchestrated
// process wants. Stop() ends it and joins it.
//
// Thread-safety: port() may be called from any thread; Stop() and the
// destructor from one thread at a time.
class HealthServerThread {
 public:
  HealthServerThread() = default;
  HealthServerThread(HealthServerThread&& other) noexcept;
  HealthServerThread& operator=(HealthServerThread&& other) noexcept;
  ~HealthServerThread();

  // The port the server is (or was) bound to; 0 for a default-constructed
  // object.
  int port() const { return port_; }

  // Stops the server, closes its connections and joins its thread.
  // Idempotent.
  void Stop();

 private:
  friend HealthServerThread start_health_server_thread(int port, const std::string& address,
                                                       HealthServerOptions options);
  HealthServerThread(std::shared_ptr<HealthServer> server, std::thread thread);

  std::shared_ptr<HealthServer> server_;
  std::thread thread_;
  int port_ = 0;
};

// Binds (in the calling thread, so that a bind failure throws here and the
// port is known) and serves on a new thread named "health-server".
HealthServerThread start_health_server_thread(int port = 8080, const std::string& address = "",
                                              HealthServerOptions options = {});

}  // namespace tessaro_protocol

#endif  // TESSARO_PROTOCOL_SERVICE_HEALTH_H_
