// The loopback API of the Python front's benchmark, and its C++ reference
// runner, as one program that python_runner_bench.py drives.
//
//   bench_api_server
//       Serves unary items on 127.0.0.1 (port chosen by the system) and
//       prints "port N". Then answers one command per line on stdin:
//         reset   forget the items and latencies so far; prints "ok"
//         stats   prints "items N p50_us X p99_us Y" since the last reset
//       and exits when stdin closes.
//   bench_api_server noop-runner ADDRESS WORKERS
//       Runs the C++ runner with a model that does nothing against ADDRESS
//       until stdin closes.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include "loop_bench_support.h"
#include "tessaro_protocol/common/logging.h"

namespace {

int Serve() {
  tessaro_protocol::bench::BenchService service;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    std::fprintf(stderr, "cannot start the server\n");
    return 1;
  }
  std::printf("port %d\n", port);
  std::string command;
  while (std::getline(std::cin, command)) {
    if (command == "reset") {
      service.Reset();
      std::printf("ok\n");
    } else if (command == "stats") {
      const long items = service.items();
      std::vector<double> latencies = service.latencies();
      const auto [p50, p99] = tessaro_protocol::bench::Percentiles(latencies);
      std::printf("items %ld p50_us %.1f p99_us %.1f\n", items, p50, p99);
    } else {
      std::printf("unknown command: %s\n", command.c_str());
    }
  }
  // The clients are gone or going: whatever they still hold is cancelled.
  service.set_idle(true);
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  return 0;
}

int RunNoopRunner(const std::string& address, int workers) {
  tessaro_protocol::bench::NoopRunner runner(tessaro_protocol::bench::Options(address, workers));
  std::thread loop([&] { runner.start(); });
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  runner.stop();
  loop.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  tessaro_protocol::logging::GetLogger().SetLevel(tessaro_protocol::logging::Level::kError);
  if (argc == 4 && std::string(argv[1]) == "noop-runner") {
    return RunNoopRunner(argv[2], std::atoi(argv[3]));
  }
  if (argc != 1) {
    std::fprintf(stderr, "usage: %s [noop-runner ADDRESS WORKERS]\n", argv[0]);
    return 2;
  }
  return Serve();
}
