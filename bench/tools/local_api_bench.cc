// Items per second and per-item latency as a user of the local API sees
// them: from the client's submission of a predict item to its receipt of the
// output, through the local API (its own process, a temporary database) and
// the example text model (its own process, 4 workers). Several client
// threads submit one item after another; each figure is the median over the
// rounds. Clients either submit and then follow the item (two calls, as the
// command-line tool does) or submit with `wait` (one call that answers with
// the outputs once the item is over).
//
// Then the runner-only loop benchmark runs in the same session: the runner
// with 4 workers against a loopback server that hands out items as fast as
// they are taken. Its model does nothing; the text model reverses a short
// text, which costs microseconds, so the two compare like with like: what
// the local API path costs beyond the runner's own loop is the client's
// calls and the server's bookkeeping. The bench prints the share the local
// API path (one call per item) reaches of the runner alone, and its p99.
//
// Only figures of one run compare: the machine's load moves them by a
// third from run to run. TESSARO_BENCH_LOCAL_API names another build's
// local API program to measure instead of this build's.
//
// With --paired, the runner alone (`loop_bench --runner-only 4`) runs in
// every round too, back to back with the local API paths (first in every
// other round; the local API and the model stay up, idle, meanwhile), after
// a warm-up round that is not counted. The median and range of the rounds'
// own ratios (local API, 1 call / runner alone) and of the 1-call p99 are
// printed as RATIO and FIGURE lines (paired_ratios.h) instead of the
// separate loop_bench run.
//
//   build/bench/tools/local_api_bench [--paired] [seconds per round, default 3]
//                                     [rounds, default 3] [client threads, default 4]
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "auto_annotation/subprocess.h"
#include "local_api_client.h"
#include "paired_ratios.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A child whose standard output goes to a file; stopped with SIGTERM.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err) {
    // O_CLOEXEC keeps these descriptors from leaking, under their own numbers, into programs
    // started later. The parent closes its copies once the child is spawned.
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = tessaro_protocol::SpawnChild(argv, {.stdout_fd = out_fd, .stderr_fd = err_fd});
    ::close(out_fd);
    ::close(err_fd);
  }
  // Blocks until the child is gone and reaped: SIGTERM first, about 3 s of grace (300 polls of 10
  // ms), then SIGKILL.
  ~Child() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 300 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Zero means the child is still running. If the loop above already reaped it, this call
    // returns -1 instead, so SIGKILL can't hit a pid that no longer belongs to the child.
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  bool running() const { return ::kill(pid_, 0) == 0; }

 private:
  pid_t pid_;
};

// A file that can't be opened reads as empty, which the startup poll in main() treats as "no
// address yet".
std::string ReadFile(const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return "";
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) text.append(buffer, n);
  std::fclose(f);
  return text;
}

// Takes a copy because it sorts: callers reuse their vector for another percentile. The index is p
// * size rounded down, so 10 values give index 5 for 0.5 and 9 for 0.99; the min() keeps p = 1
// inside the vector. Empty input gives 0.
double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * values.size()))];
}

// With three rounds the index is 1, the middle value; an even count yields the upper of the two
// middle values, not their mean.
double Median(std::vector<double> values) { return Percentile(std::move(values), 0.5); }

struct Round {
  double items_per_second = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  int failures = 0;
};

enum class Calls { kSubmitThenFollow, kSubmitAndWait };

Round RunRound(const std::string& address, double seconds, int threads, Calls calls) {
  std::mutex mu;
  std::vector<double> latencies_ms;
  std::atomic<int> failures{0};
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  const auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int t = 0; t < threads; ++t) {
    clients.emplace_back([&, t] {
      tessaro_cli::LocalApiClient api(address);
      std::vector<double> mine;
      for (int i = 0; Clock::now() < end; ++i) {
        tessaro_local::SubmitItemRequest request;
        request.set_method_type(tessaro_grpc::UNARY_UNARY);
        request.add_inputs()->mutable_data()->mutable_text()->set_raw("item " + std::to_string(t) +
                                                                      "-" + std::to_string(i));
        const auto submitted = Clock::now();
        try {
          std::optional<Clock::time_point> output_at;
          // The output is what the user waits for.
          const auto on_event = [&](const tessaro_local::ItemEvent& event) {
            if (!event.has_output()) return true;
            output_at = Clock::now();
            return false;
          };
          if (calls == Calls::kSubmitAndWait) {
            const tessaro_local::SubmitItemResponse done = api.SubmitAndWait(request);
            if (done.outputs_size() > 0) output_at = Clock::now();
          } else {
            api.Follow(api.Submit(request).item_id(), on_event);
          }
          if (!output_at) {
            ++failures;
            continue;
          }
          mine.push_back(std::chrono::duration<double, std::milli>(*output_at - submitted).count());
        } catch (const std::exception& e) {
          if (failures++ == 0) std::fprintf(stderr, "item failed: %s\n", e.what());
        }
      }
      std::lock_guard lock(mu);
      latencies_ms.insert(latencies_ms.end(), mine.begin(), mine.end());
    });
  }
  for (std::thread& c : clients) c.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  return Round{.items_per_second = latencies_ms.size() / elapsed,
               .p50_ms = Percentile(latencies_ms, 0.5),
               .p99_ms = Percentile(latencies_ms, 0.99),
               .failures = failures.load()};
}

struct Figures {
  double items_per_second = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  int failures = 0;
};

// The medians of `rounds`, and their failures.
Figures Summarise(const std::vector<Round>& rounds) {
  std::vector<double> rates, p50s, p99s;
  Figures figures;
  for (const Round& round : rounds) {
    rates.push_back(round.items_per_second);
    p50s.push_back(round.p50_ms);
    p99s.push_back(round.p99_ms);
    figures.failures += round.failures;
  }
  figures.items_per_second = Median(rates);
  figures.p50_ms = Median(p50s);
  figures.p99_ms = Median(p99s);
  return figures;
}

// The medians of `rounds` rounds.
Figures Measure(const std::string& address, int seconds, int rounds, int threads, Calls calls) {
  std::vector<Round> measured;
  for (int r = 0; r < rounds; ++r) measured.push_back(RunRound(address, seconds, threads, calls));
  return Summarise(measured);
}

// The runner's items/s with `workers` workers in loop_bench's table; 0 when
// not found.
double RunnerRate(const std::string& table, int workers) {
  const std::regex row("(^|\\n)runner +" + std::to_string(workers) + " +([0-9]+)");
  std::smatch m;
  return std::regex_search(table, m, row) ? std::stod(m[2]) : 0;
}

// The runner alone for `seconds`: loop_bench's runner with 4 workers
// against its own loopback server. Its items/s; 0 when it failed.
double RunnerAloneRate(int seconds) {
  const tessaro_protocol::CapturedOutput out = tessaro_protocol::RunAndCapture(
      {LOOP_BENCH_PROGRAM, "--runner-only", "4", std::to_string(seconds)}, std::chrono::minutes(5));
  if (out.returncode != 0) {
    std::fprintf(stderr, "loop_bench --runner-only failed (%d): %s\n", out.returncode,
                 out.stderr_bytes.c_str());
    return 0;
  }
  return RunnerRate(out.stdout_bytes, 4);
}

struct PairedFigures {
  Figures two_calls;
  Figures one_call;
  double runner_items_per_second = 0;  // median
  std::vector<double> ratios;          // one call / runner alone, each round's
  std::vector<double> p99s_ms;         // one call, each round's
  bool runner_failed = false;
};

// `rounds` rounds after a warm-up round, each of both local API paths and
// the runner alone back to back, the runner alone first in every other one.
PairedFigures MeasurePaired(const std::string& address, int seconds, int rounds, int threads) {
  std::vector<Round> two_calls, one_call;
  std::vector<double> runner;
  PairedFigures paired;
  for (int r = 0; r <= rounds; ++r) {
    Round two, one;
    double alone = 0;
    if (r % 2 == 0) {
      two = RunRound(address, seconds, threads, Calls::kSubmitThenFollow);
      one = RunRound(address, seconds, threads, Calls::kSubmitAndWait);
      alone = RunnerAloneRate(seconds);
    } else {
      alone = RunnerAloneRate(seconds);
      one = RunRound(address, seconds, threads, Calls::kSubmitAndWait);
      two = RunRound(address, seconds, threads, Calls::kSubmitThenFollow);
    }
    if (alone <= 0) paired.runner_failed = true;
    if (r == 0 || alone <= 0) continue;  // warm-up, or nothing to compare with
    two_calls.push_back(two);
    one_call.push_back(one);
    runner.push_back(alone);
    paired.ratios.push_back(one.items_per_second / alone);
    paired.p99s_ms.push_back(one.p99_ms);
  }
  paired.two_calls = Summarise(two_calls);
  paired.one_call = Summarise(one_call);
  paired.runner_items_per_second = Median(runner);
  return paired;
}

// Missing, non-numeric, zero and negative arguments all give the fallback; atoi() reads "2.5" as
// 2.
int PositiveArg(int argc, char** argv, int index, int fallback) {
  const int value = argc > index ? std::atoi(argv[index]) : 0;
  return value > 0 ? value : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const bool paired = tessaro_protocol::bench::TakeFlag(argc, argv, "--paired");
  const int seconds = PositiveArg(argc, argv, 1, 3);
  const int rounds = PositiveArg(argc, argv, 2, 3);
  const int threads = PositiveArg(argc, argv, 3, 4);

  const char* other_api = std::getenv("TESSARO_BENCH_LOCAL_API");
  const std::string api_program =
      other_api != nullptr && *other_api != '\0' ? other_api : LOCAL_API_PROGRAM;

  const fs::path dir =
      fs::temp_directory_path() / ("local-api-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  int status = 0;
  Figures one_call;
  PairedFigures paired_figures;
  {
    Child api({api_program, "--port", "0", "--data-dir", (dir / "data").string()}, dir / "api.out",
              dir / "api.err");
    std::string address;
    const std::regex listening("Local API listening on (\\S+)");
    for (int i = 0; i < 300 && address.empty() && api.running(); ++i) {
      std::smatch m;
      const std::string out = ReadFile(dir / "api.out");
      if (std::regex_search(out, m, listening)) address = m[1];
      if (address.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (address.empty()) {
      std::fprintf(stderr, "the local API did not start:\n%s\n", ReadFile(dir / "api.err").c_str());
      fs::remove_all(dir);
      return 1;
    }
    Child model({TEXT_MODEL_PROGRAM, "--base-url", address, "--workers", "4"}, dir / "model.out",
                dir / "model.err");

    // Warm-up: the first item waits for the model to connect.
    RunRound(address, 1.0, 1, Calls::kSubmitThenFollow);
    std::printf("%d rounds of %d s, %d client threads%s; medians over the rounds\n", rounds,
                seconds, threads,
                paired ? ", after a warm-up round, each with the runner alone in turn first" : "");
    std::printf("%-48s %10s %10s %10s\n", "path", "items/s", "p50 ms", "p99 ms");
    const auto row = [](const char* path, const Figures& figures) {
      std::printf("%-48s %10.0f %10.2f %10.2f\n", path, figures.items_per_second, figures.p50_ms,
                  figures.p99_ms);
      std::fflush(stdout);
    };
    Figures two_calls;
    if (paired) {
      paired_figures = MeasurePaired(address, seconds, rounds, threads);
      two_calls = paired_figures.two_calls;
      one_call = paired_figures.one_call;
      row("client -> local API -> text model, 2 calls", two_calls);
      row("client -> local API -> text model, 1 call", one_call);
      std::printf("%-48s %10.0f\n", "runner alone (loop_bench --runner-only 4)",
                  paired_figures.runner_items_per_second);
    } else {
      two_calls = Measure(address, seconds, rounds, threads, Calls::kSubmitThenFollow);
      row("client -> local API -> text model, 2 calls", two_calls);
      one_call = Measure(address, seconds, rounds, threads, Calls::kSubmitAndWait);
      row("client -> local API -> text model, 1 call", one_call);
    }
    const int failures = two_calls.failures + one_call.failures;
    if (failures > 0) {
      std::printf("%d items failed\n", failures);
      status = 1;
    }
  }
  fs::remove_all(dir);

  if (paired) {
    std::printf(
        "\nlocal API (1 call, %d client threads) / runner alone (4 workers): "
        "%.0f / %.0f items/s (medians), the rounds' ratios' median %.0f %%, p99 %.2f ms\n",
        threads, one_call.items_per_second, paired_figures.runner_items_per_second,
        100.0 * tessaro_protocol::bench::MedianOf(paired_figures.ratios), one_call.p99_ms);
    tessaro_protocol::bench::PrintPaired("RATIO", "local_api_vs_runner", paired_figures.ratios);
    tessaro_protocol::bench::PrintPaired("FIGURE", "local_api_p99_ms", paired_figures.p99s_ms);
    return status != 0 || paired_figures.runner_failed ? 1 : 0;
  }

  std::printf("\nThe runner alone (loop_bench 2 3):\n");
  std::fflush(stdout);
  const tessaro_protocol::CapturedOutput loop =
      tessaro_protocol::RunAndCapture({LOOP_BENCH_PROGRAM, "2", "3"}, std::chrono::minutes(5));
  std::printf("%s", loop.stdout_bytes.c_str());
  const double runner = RunnerRate(loop.stdout_bytes, 4);
  if (runner > 0) {
    std::printf(
        "\nlocal API (1 call, %d client threads) / runner alone (4 workers): "
        "%.0f / %.0f items/s = %.0f %%, p99 %.2f ms\n",
        threads, one_call.items_per_second, runner, 100.0 * one_call.items_per_second / runner,
        one_call.p99_ms);
  }
  return status != 0 ? status : loop.returncode;
}
