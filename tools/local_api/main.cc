// tessaro-local-api: a local stand-in for the Tessaro API that unmodified
// runners connect to, with a service of its own for the command-line
// client. Prints "Local API listening on HOST:PORT (data: DIR)" once it
// serves; SIGINT or SIGTERM stop it.
#include <signal.h>

#include <cstdio>
#include <iostream>

#include <CLI/CLI.hpp>

#include "server.h"
#include "tessaro_protocol/common/logging.h"

int main(int argc, char** argv) {
  tessaro_local::ServerOptions options;
  CLI::App app{"Local Tessaro API for developing runners"};
  app.add_option("--port", options.port, "Port to listen on; 0 picks a free one")
      ->check(CLI::Range(0, 65535));
  app.add_option("--host", options.host, "Address to listen on")->capture_default_str();
  app.add_option("--data-dir", options.data_dir,
                 "Directory of the database; a fresh temporary one when not given");
  CLI11_PARSE(app, argc, argv);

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
