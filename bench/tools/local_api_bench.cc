// Items per second and per-item latency as a user of the local API sees
// them: from the client's submission of a predict item to its receipt of the
// output, through the local API (its own process, a temporary database) and
// the example text model (its own process, 4 workers). Several client
// threads submit one item after another; each figure is the median over the
// rounds. Then the runner-only loop benchmark runs in the same session, for
// the share of the cost that is the runner's own.
//
//   build/bench/tools/local_api_bench [seconds per round, default 3] [rounds, default 3]
//                                     [client threads, default 4]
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
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "auto_annotation/subprocess.h"
#include "local_api_client.h"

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

// Runs a closed loop: each thread submits its next item only after the previous one has finished
// or failed, so at most `threads` items are in flight.
Round RunRound(const std::string& address, double seconds, int threads) {
  std::mutex mu;
  std::vector<double> latencies_ms;
  std::atomic<int> failures{0};
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  const auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int t = 0; t < threads; ++t) {
    // `t` is copied because the loop goes on changing it; the rest is captured by reference, which
    // holds because every thread is joined before this function returns.
    clients.emplace_back([&, t] {
      tessaro_cli::LocalApiClient api(address);
      std::vector<double> mine;
      // The deadline is checked only between items, so an item begun just before it still runs to
      // completion and counts.
      for (int i = 0; Clock::now() < end; ++i) {
        tessaro_local::SubmitItemRequest request;
        request.set_method_type(tessaro_grpc::UNARY_UNARY);
        request.add_inputs()->mutable_data()->mutable_text()->set_raw("item " + std::to_string(t) +
                                                                      "-" + std::to_string(i));
        const auto submitted = Clock::now();
        try {
          const tessaro_local::ItemInfo item = api.Submit(request);
          bool got_output = false;
          api.Follow(item.item_id(), [&](const tessaro_local::ItemEvent& event) {
            if (!event.has_output()) return true;
            got_output = true;
            return false;  // the output is what the user waits for
          });
          // Following ended without an output: the item counts as a failure and adds no latency.
          if (!got_output) {
            ++failures;
            continue;
          }
          mine.push_back(
              std::chrono::duration<double, std::milli>(Clock::now() - submitted).count());
        } catch (const std::exception& e) {
          // Only the round's first failure is printed if it is an exception; later ones are just
          // counted, and the thread goes on with its next item.
          if (failures++ == 0) std::fprintf(stderr, "item failed: %s\n", e.what());
        }
      }
      // Latencies are merged once per thread, after its last item, so the lock adds nothing to the
      // measured times.
      std::lock_guard lock(mu);
      latencies_ms.insert(latencies_ms.end(), mine.begin(), mine.end());
    });
  }
  for (std::thread& c : clients) c.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  // Divides by the real elapsed time, which includes items finishing past the deadline: 620
  // outputs in 3.1 s are 200 items/s, even for a 3 s round.
  return Round{.items_per_second = latencies_ms.size() / elapsed,
               .p50_ms = Percentile(latencies_ms, 0.5),
               .p99_ms = Percentile(latencies_ms, 0.99),
               .failures = failures.load()};
}

// Missing, non-numeric, zero and negative arguments all give the fallback; atoi() reads "2.5" as
// 2.
int PositiveArg(int argc, char** argv, int index, int fallback) {
  const int value = argc > index ? std::atoi(argv[index]) : 0;
  return value > 0 ? value : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = PositiveArg(argc, argv, 1, 3);
  const int rounds = PositiveArg(argc, argv, 2, 3);
  const int threads = PositiveArg(argc, argv, 3, 4);

  const fs::path dir =
      fs::temp_directory_path() / ("local-api-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  int status = 0;
  {
    // Destructors run in reverse order at the end of this block, so the model stops before the API
    // it polls, and both are gone before the directory is removed and the loop benchmark starts.
    Child api({LOCAL_API_PROGRAM, "--port", "0", "--data-dir", (dir / "data").string()},
              dir / "api.out", dir / "api.err");
    std::string address;
    const std::regex listening("Local API listening on (\\S+)");
    // Polls the API's output for the address it reports, for about 30 s at most (300 waits of 100
    // ms).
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
    RunRound(address, 1.0, 1);
    std::vector<double> rates, p50s, p99s;
    int failures = 0;
    std::printf("%d rounds of %d s, %d client threads; medians over the rounds\n", rounds, seconds,
                threads);
    std::printf("%-40s %10s %10s %10s\n", "path", "items/s", "p50 ms", "p99 ms");
    for (int r = 0; r < rounds; ++r) {
      const Round round = RunRound(address, seconds, threads);
      rates.push_back(round.items_per_second);
      p50s.push_back(round.p50_ms);
      p99s.push_back(round.p99_ms);
      failures += round.failures;
    }
    // Each column takes its own median, so the three figures may come from different rounds.
    std::printf("%-40s %10.0f %10.2f %10.2f\n", "client -> local API -> text model", Median(rates),
                Median(p50s), Median(p99s));
    if (failures > 0) {
      std::printf("%d items failed\n", failures);
      status = 1;
    }
  }
  fs::remove_all(dir);

  std::printf("\nThe runner alone (loop_bench 2 3):\n");
  // Shows the heading now, since the benchmark's output is captured and printed only after it
  // ends.
  std::fflush(stdout);
  const tessaro_protocol::CapturedOutput loop =
      tessaro_protocol::RunAndCapture({LOOP_BENCH_PROGRAM, "2", "3"}, std::chrono::minutes(5));
  std::printf("%s", loop.stdout_bytes.c_str());
  // Failed items take precedence over the loop benchmark's own exit code.
  return status != 0 ? status : loop.returncode;
}
