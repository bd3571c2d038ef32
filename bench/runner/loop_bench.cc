// Unary items per second through the runner (no-op model) against a
// loopback server, next to a plain gRPC client that performs the same call
// sequence without the runner: start message, read the item, post the
// output, close. Also per-item latency (server side: item sent to output
// received) and the idle resident memory of a runner with 4 workers.
//
// The plain client sends what a runner must: a fresh request id per call
// and requests carrying the runner's identity, over a channel with the API
// client's settings (PlainWire::kAsRunner). A second plain client sends the
// least the calls allow (a fixed request id, bare requests). That one is
// about 6 % faster at 4 workers on two CPUs, half of that from the fixed
// request id alone. Its figures are printed too, as the reference the
// runner was once measured against.
//
// The runner runs twice per round, with its metrics on and off (in
// alternating order), for the cost of recording them: the median of the
// rounds' on/off ratios.
//
// The machine's load varies from second to second, so the clients take
// turns over several rounds and each figure is the median over its rounds.
//
// With --paired, a warm-up round (not counted) comes first, the plain
// client and the runner swap order every round, and the rounds' own
// runner/plain ratios of items/s and of p99 are printed as RATIO lines
// (paired_ratios.h).
//
// With --runner-only, only the runner (metrics on) runs, once, and prints
// its row: the runner-alone reference of local_api_bench. --plain-only does
// the same for the plain client; each is a process to profile on its own.
//
//   build/bench/runner/loop_bench [--paired] [seconds per run, default 2] [rounds, default 5]
//   build/bench/runner/loop_bench --runner-only|--plain-only WORKERS [seconds, default 2]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "common/uuid.h"
#include "loop_bench_support.h"
#include "paired_ratios.h"
#include "runner/constants.h"
#include "runner/requests.h"
#include "runner/settings.h"
#include "sdk/auth_helper.h"
#include "tessaro_grpc/service.grpc.pb.h"
#include "tessaro_protocol/common/logging.h"
#include "tessaro_protocol/common/metrics.h"
#include "tessaro_protocol/runner/base_runner.h"

namespace {

using tessaro_protocol::bench::BenchService;
using tessaro_protocol::bench::Clock;
using tessaro_protocol::bench::MultiRunnerItemResponse;
using tessaro_protocol::bench::NoopRunner;
using tessaro_protocol::bench::Options;
using tessaro_protocol::bench::Percentiles;
using tessaro_protocol::bench::PostRunnerItemOutputsRequest;

// Resident memory of this process in KiB, or -1 when the status file has no such line. The value
// starts after the six characters of "VmRSS:"; stol skips the blanks before the number and stops
// at the unit behind it.
long RssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Figures of one run, or the medians over several runs. The latencies are in microseconds.
struct Result {
  double items_per_second;
  double p50_us;
  double p99_us;
};

// Turns what the service has gathered since its last Reset() into rates. `seconds` must be the
// time since that reset: 50000 items over 2.0 s give 25000 items/s. The clients are still running
// during the call, so the latencies and the item count are read at slightly different moments.
Result Summarise(BenchService& service, double seconds) {
  std::vector<double> latencies = service.latencies();
  const auto [p50, p99] = Percentiles(latencies);
  return {service.items() / seconds, p50, p99};
}

// The median of each figure on its own.
Result Median(std::vector<Result> results) {
  // The pointer to member lets one lambda serve all three fields, so the medians returned may come
  // from different rounds.
  auto median = [&](double Result::*field) {
    std::vector<double> values;
    for (const Result& r : results) values.push_back(r.*field);
    std::sort(values.begin(), values.end());
    // The upper middle for an even count: four rounds give index 2, the third smallest. An empty
    // vector would be indexed out of range; main() runs at least one round.
    return values[values.size() / 2];
  };
  return {median(&Result::items_per_second), median(&Result::p50_us), median(&Result::p99_us)};
}

Result RunRunner(BenchService& service, const std::string& address, int workers, double seconds) {
  NoopRunner runner(Options(address, workers));
  // start() occupies its thread until stop() is called, so this thread stays free to time the run.
  std::thread loop([&] { runner.start(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // warm-up
  // Drops the items served during the warm-up, so connection set-up does not count.
  service.Reset();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  // The sleep may overrun, so the rate is divided by the time that really passed.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  // Taken before stop(), so that winding down does not lower the rate.
  Result result = Summarise(service, elapsed);
  runner.stop();
  // The thread uses `runner` by reference and must end before the runner is destroyed.
  loop.join();
  return result;
}

// What the plain client puts on the wire.
enum class PlainWire {
  // What a runner must send: a fresh request id on every call, the start
  // and output requests with the runner's identity (RequestBuilder), over a
  // channel with the API client's settings. The headers and requests are
  // the runner's; what differs is the runner's own machinery and how it
  // drives gRPC.
  kAsRunner,
  // The least the calls allow: a fixed request id and bare requests. The
  // reference before the wire was matched, kept for comparison.
  kMinimal,
};

// The call sequence of the runner's unary items with the plain synchronous
// client: open, write the start, read the item, write the output, close.
Result RunPlainClient(BenchService& service, const std::string& address, int workers,
                      double seconds, PlainWire wire = PlainWire::kAsRunner) {
  const bool as_runner = wire == PlainWire::kAsRunner;
  std::shared_ptr<tessaro_protocol::ApiStub> stub;
  if (as_runner) {
    stub = tessaro_protocol::AuthHelper(address, std::string("bench-pat"), std::nullopt)
               .get_stub_and_channel()
               .stub;
  } else {
    stub = tessaro_grpc::TessaroApi::NewStub(
        grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
  }
  // The identity the runner of Options() has.
  tessaro_grpc::UserAppIDSet user_app_id;
  user_app_id.set_user_id("bench-user");
  const tessaro_protocol::internal::RequestBuilder requests({
      .user_app_id = user_app_id,
      .runner_id = "bench",
      .runner_replica_id = tessaro_protocol::NewUuidHex(),
      .nodepool_id = "pool",
      .compute_cluster_id = "cluster",
  });
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      while (!stop) {
        grpc::ClientContext context;
        context.AddMetadata("x-request-id",
                            as_runner ? "runner-" + tessaro_protocol::NewUuidHex() : "plain");
        context.AddMetadata("authorization", "Key bench-pat");
        context.set_deadline(std::chrono::system_clock::now() +
                             std::chrono::seconds(tessaro_protocol::kRequestStreamTotalTimeout));
        auto stream = stub->ProcessRunnerItems(&context);
        PostRunnerItemOutputsRequest start;
        if (as_runner) {
          start = requests.StreamStart({});
        } else {
          start.set_runner_id("bench");
          start.mutable_status()->set_code(tessaro_grpc::RUNNER_STREAM_START);
        }
        stream->Write(start);
        MultiRunnerItemResponse response;
        if (!stream->Read(&response)) break;
        tessaro_protocol::RunnerItemOutput result;
        if (as_runner) {
          result.mutable_multi_output_response()->mutable_status()->set_code(tessaro_grpc::SUCCESS);
        }
        result.mutable_multi_output_response()
            ->add_outputs()
            ->mutable_data()
            ->mutable_text()
            ->set_raw("ok");
        PostRunnerItemOutputsRequest output;
        if (as_runner) {
          output = requests.Output(response.runner_items(0).id(), std::move(result));
        } else {
          output.set_runner_item_id(response.runner_items(0).id());
          output.mutable_status()->set_code(tessaro_grpc::SUCCESS);
          *output.add_runner_item_outputs() = std::move(result);
        }
        stream->Write(output);
        stream->WritesDone();
        while (stream->Read(&response)) {
        }
        stream->Finish();
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  service.Reset();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  Result result = Summarise(service, elapsed);
  stop = true;
  for (auto& t : threads) t.join();
  return result;
}

// A loopback server of `service`, listening on the address it returns.
std::string StartServer(BenchService& service, std::unique_ptr<grpc::Server>* server) {
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  *server = builder.BuildAndStart();
  return "127.0.0.1:" + std::to_string(port);
}

// loop_bench --runner-only|--plain-only WORKERS [seconds]: one run of the
// runner (metrics on) or of the plain client, and its row.
int RunOne(bool plain, int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s --runner-only|--plain-only WORKERS [seconds]\n", argv[0]);
    return 2;
  }
  const int workers = std::max(1, std::atoi(argv[1]));
  const double seconds = argc > 2 ? std::atof(argv[2]) : 2.0;
  BenchService service;
  std::unique_ptr<grpc::Server> server;
  const std::string address = StartServer(service, &server);
  tessaro_protocol::metrics::SetEnabled(true);
  const Result r = plain ? RunPlainClient(service, address, workers, seconds)
                         : RunRunner(service, address, workers, seconds);
  std::printf("%-22s %8s %14s %10s %10s\n", "client", "workers", "items/s", "p50 us", "p99 us");
  std::printf("%-22s %8d %14.0f %10.0f %10.0f\n", plain ? "plain gRPC client" : "runner", workers,
              r.items_per_second, r.p50_us, r.p99_us);
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  tessaro_protocol::logging::GetLogger().SetLevel(tessaro_protocol::logging::Level::kError);
  tessaro_protocol::MutableRunnerSettingsForTesting().control_channel_enable = false;
  if (tessaro_protocol::bench::TakeFlag(argc, argv, "--runner-only")) {
    return RunOne(/*plain=*/false, argc, argv);
  }
  if (tessaro_protocol::bench::TakeFlag(argc, argv, "--plain-only")) {
    return RunOne(/*plain=*/true, argc, argv);
  }
  const bool paired = tessaro_protocol::bench::TakeFlag(argc, argv, "--paired");
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

  BenchService service;
  std::unique_ptr<grpc::Server> server;
  const std::string address = StartServer(service, &server);

  if (paired) {
    std::printf(
        "%d rounds of %.1f s each after a warm-up round, the plain client and the runner "
        "in turn first; medians over the rounds\n",
        rounds, seconds);
  } else {
    std::printf("%d rounds of %.1f s each; medians over the rounds\n", rounds, seconds);
  }
  std::printf("%-22s %8s %14s %10s %10s\n", "client", "workers", "items/s", "p50 us", "p99 us");
  for (int workers : {1, 4}) {
    std::vector<Result> plain, minimal, runner, unmetered;
    std::vector<double> metered_ratios, rate_ratios, p99_ratios, minimal_rate_ratios,
        minimal_p99_ratios;
    for (int round = 0; round < rounds + (paired ? 1 : 0); ++round) {
      // The plain client that speaks as the runner runs next to the runner;
      // the minimal one on the far side of it.
      const bool plain_first = !paired || round % 2 == 0;
      Result p{}, m{}, on{}, off{};
      if (plain_first) {
        m = RunPlainClient(service, address, workers, seconds, PlainWire::kMinimal);
        p = RunPlainClient(service, address, workers, seconds);
      }
      const bool metrics_first = round % 2 == 0;
      for (bool enabled : {metrics_first, !metrics_first}) {
        tessaro_protocol::metrics::SetEnabled(enabled);
        (enabled ? on : off) = RunRunner(service, address, workers, seconds);
      }
      tessaro_protocol::metrics::SetEnabled(true);
      if (!plain_first) {
        p = RunPlainClient(service, address, workers, seconds);
        m = RunPlainClient(service, address, workers, seconds, PlainWire::kMinimal);
      }
      if (paired && round == 0) continue;  // warm-up
      plain.push_back(p);
      minimal.push_back(m);
      runner.push_back(on);
      unmetered.push_back(off);
      metered_ratios.push_back(on.items_per_second / off.items_per_second);
      rate_ratios.push_back(on.items_per_second / p.items_per_second);
      p99_ratios.push_back(on.p99_us / p.p99_us);
      minimal_rate_ratios.push_back(on.items_per_second / m.items_per_second);
      minimal_p99_ratios.push_back(on.p99_us / m.p99_us);
    }
    const Result p = Median(plain);
    const Result m = Median(minimal);
    const Result r = Median(runner);
    const Result u = Median(unmetered);
    std::sort(metered_ratios.begin(), metered_ratios.end());
    std::printf("%-22s %8d %14.0f %10.0f %10.0f\n", "plain gRPC client", workers,
                p.items_per_second, p.p50_us, p.p99_us);
    std::printf("%-22s %8d %14.0f %10.0f %10.0f   (bare requests, fixed request id)\n",
                "plain, minimal wire", workers, m.items_per_second, m.p50_us, m.p99_us);
    std::printf("%-22s %8d %14.0f %10.0f %10.0f   (%.0f %% of plain, %.0f %% of minimal)\n",
                "runner", workers, r.items_per_second, r.p50_us, r.p99_us,
                100.0 * r.items_per_second / p.items_per_second,
                100.0 * r.items_per_second / m.items_per_second);
    std::printf("%-22s %8d %14.0f %10.0f %10.0f   (metrics cost %.1f %%, rounds %.1f..%.1f %%)\n",
                "runner, metrics off", workers, u.items_per_second, u.p50_us, u.p99_us,
                100.0 * (1 - metered_ratios[metered_ratios.size() / 2]),
                100.0 * (1 - metered_ratios.back()), 100.0 * (1 - metered_ratios.front()));
    if (paired) {
      const std::string suffix = "_w" + std::to_string(workers);
      tessaro_protocol::bench::PrintPaired("RATIO", "runner_vs_plain_items" + suffix, rate_ratios);
      tessaro_protocol::bench::PrintPaired("RATIO", "runner_vs_plain_p99" + suffix, p99_ratios);
      tessaro_protocol::bench::PrintPaired("RATIO", "runner_vs_minimal_plain_items" + suffix,
                                           minimal_rate_ratios);
      tessaro_protocol::bench::PrintPaired("RATIO", "runner_vs_minimal_plain_p99" + suffix,
                                           minimal_p99_ratios);
    }
  }

  service.set_idle(true);
  const long before = RssKiB();
  {
    NoopRunner runner(Options(address, 4));
    std::thread loop([&] { runner.start(); });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::printf("idle runner, 4 workers: RSS %.1f MiB (process before the runner: %.1f MiB)\n",
                RssKiB() / 1024.0, before / 1024.0);
    runner.stop();
    loop.join();
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  }
  return 0;
}
