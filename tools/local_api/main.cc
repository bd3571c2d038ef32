// tessaro-local-api: a local stand-in for the Tessaro API that unmodified
// runners connect to, with a service of its own for the command-line
// client. Prints "Local API listening on HOST:PORT (data: DIR)" once it
// serves (with ", metrics on port N" after it given --metrics-port); SIGINT
// or SIGTERM stop it.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <absl/synchronization/mutex.h>
#include <grpc/support/log.h>
#include <CLI/CLI.hpp>

#include "server.h"
#include "tessaro_protocol/common/logging.h"
#include "tessaro_protocol/common/metrics.h"

namespace {

// gRPC's own messages (several lines for a port it cannot take) go to the
// log at debug level: a failure to start is told in one line of our own.
void LogGrpcMessage(gpr_log_func_args* args) {
  tessaro_protocol::logging::GetLogger().debug("gRPC: %s", args->message);
}

}  // namespace

int main(int argc, char** argv) {
  tessaro_local::ServerOptions options;
  CLI::App app{"Local Tessaro API for developing runners", "tessaro-local-api"};
  app.set_version_flag("--version",
                       "tessaro-local-api " + std::string(tessaro_protocol::metrics::Version()));
  app.add_option("--port", options.port, "Port to listen on; 0 picks a free one")
      ->check(CLI::Range(0, 65535));
  app.add_option("--host", options.host, "Address to listen on")->capture_default_str();
  app.add_option("--data-dir", options.data_dir,
                 "Directory of the database; a fresh temporary one (removed at exit) when not "
                 "given");
  app.add_flag("--allow-remote", options.allow_remote,
               "Serve an address other than loopback; every call must then carry the token in "
               "TESSARO_LOCAL_API_TOKEN");
  int metrics_port = 0;
  app.add_option("--metrics-port", metrics_port,
                 "Port of the --host address to serve Prometheus metrics on (GET /metrics); 0: "
                 "none")
      ->envname("TESSARO_LOCAL_API_METRICS_PORT")
      ->check(CLI::Range(0, 65535));
  CLI11_PARSE(app, argc, argv);
  if (metrics_port != 0) options.metrics_port = metrics_port;
  gpr_set_log_function(LogGrpcMessage);
  // Debian builds Abseil with its debug checks, and gRPC's locks then track
  // every lock order in a graph: several per cent of the server's time.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  // Taken from the environment only: a command line is visible to every
  // user of the machine.
  if (const char* token = std::getenv("TESSARO_LOCAL_API_TOKEN")) options.token = token;

  // The signals are taken by sigwait() below, on this thread, so every
  // thread started from here on must have them blocked.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  tessaro_local::LocalApiServer server;
  try {
    server.Start(options);
  } catch (const tessaro_local::DataDirBusy& e) {
    std::fprintf(stderr, "tessaro-local-api: %s\n", e.what());
    return 2;
  } catch (const tessaro_local::AddressBusy& e) {
    std::fprintf(stderr, "tessaro-local-api: %s\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tessaro-local-api: %s\n", e.what());
    return 1;
  }
  std::cout << tessaro_local::ListeningLine(server) << std::endl;

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  tessaro_protocol::logging::GetLogger().info("Signal %d received, stopping", signal_number);
  server.Shutdown();
  return 0;
}
