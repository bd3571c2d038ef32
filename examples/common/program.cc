#include "common/program.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "tessaro_protocol/common/metrics.h"
#include "tessaro_protocol/service/health.h"

namespace examples {
namespace {

struct Flags {
  std::string base_url = tessaro_protocol::RunnerOptions().base_url;
  std::string runner_id;
  std::string nodepool_id = "local-nodepool";
  std::string compute_cluster_id = "local-cluster";
  std::string user_id = "local-user";
  std::string pat;
  int workers = 4;
  int health_port = 0;
};

// The library answers SIGINT by stopping at once and exiting with 130; a
// model program should rather finish the work in hand, as on SIGTERM. SIGINT
// is blocked in every thread (threads inherit the mask of the thread that
// starts them), and a thread of our own takes it with sigwait() and raises
// SIGTERM, which the library turns into a graceful stop.
//
// Threads: constructed on the main thread before any other thread starts;
// owns the "sigint-watch" thread, which it wakes and joins on destruction.
class InterruptToStop {
 public:
  InterruptToStop() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    thread_ = std::thread([this] { Watch(); });
  }
  ~InterruptToStop() {
    done_ = true;
    pthread_kill(thread_.native_handle(), SIGINT);
    thread_.join();
  }
  InterruptToStop(const InterruptToStop&) = delete;
  InterruptToStop& operator=(const InterruptToStop&) = delete;

 private:
  void Watch() {
    pthread_setname_np(pthread_self(), "sigint-watch");
    int interrupts = 0;
    while (true) {
      int signal = 0;
      if (sigwait(&set_, &signal) != 0) continue;
      if (done_) return;
      if (++interrupts == 1) {
        // An ordinary thread, not a signal handler: stdio is safe here.
        std::fputs("Interrupted: finishing the work in hand (interrupt again to quit now)\n",
                   stderr);
        kill(getpid(), SIGTERM);
      } else {
        std::fflush(nullptr);
        _exit(130);
      }
    }
  }

  sigset_t set_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

std::string_view HostOf(std::string_view base_url) {
  for (std::string_view scheme : {"https://", "http://"}) {
    if (base_url.starts_with(scheme)) base_url.remove_prefix(scheme.size());
  }
  if (base_url.starts_with('[')) {
    const size_t close = base_url.find(']');
    return close == std::string_view::npos ? base_url : base_url.substr(1, close - 1);
  }
  return base_url.substr(0, base_url.find_first_of(":/"));
}

}  // namespace

bool IsLoopbackBaseUrl(std::string_view base_url) {
  const std::string_view host = HostOf(base_url);
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

int RunProgram(const ProgramInfo& info, int argc, char** argv, const RunnerMaker& make_runner) {
  // First, before any thread exists.
  InterruptToStop interrupts;

  Flags flags{.runner_id = info.default_runner_id};
  CLI::App app(info.description, info.name);
  app.set_version_flag("--version",
                       fmt::format("{} {}", info.name, tessaro_protocol::metrics::Version()));
  app.add_option("--base-url", flags.base_url,
                 "The Tessaro API: https://host[:port], http://host:port or host:port")
      ->envname("TESSARO_API_BASE")
      ->capture_default_str();
  app.add_option("--runner-id", flags.runner_id, "Id of the runner to serve")
      ->envname("TESSARO_RUNNER_ID")
      ->capture_default_str();
  app.add_option("--nodepool-id", flags.nodepool_id, "Nodepool of the runner")
      ->envname("TESSARO_NODEPOOL_ID")
      ->capture_default_str();
  app.add_option("--compute-cluster-id", flags.compute_cluster_id, "Compute cluster of the runner")
      ->envname("TESSARO_COMPUTE_CLUSTER_ID")
      ->capture_default_str();
  app.add_option("--user-id", flags.user_id, "Owner of the runner")
      ->envname("TESSARO_USER_ID")
      ->capture_default_str();
  // No default shown: the value is a secret.
  app.add_option("--pat", flags.pat,
                 "Personal access token (default for a loopback base URL: local-pat)")
      ->envname("TESSARO_PAT");
  app.add_option("--workers", flags.workers, "Worker threads that poll for work")
      ->envname("TESSARO_WORKERS")
      ->check(CLI::Range(1, 256))
      ->capture_default_str();
  app.add_option("--health-port", flags.health_port, "Port of the health probes; 0: none")
      ->envname("TESSARO_HEALTH_PORT")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help is a ParseError too; it exits with 0.
    return app.exit(e) == 0 ? 0 : 2;
  }

  tessaro_protocol::RunnerOptions options{
      .runner_id = flags.runner_id,
      .nodepool_id = flags.nodepool_id,
      .compute_cluster_id = flags.compute_cluster_id,
      .user_id = flags.user_id,
      .base_url = flags.base_url,
      .num_parallel_polls = flags.workers,
  };
  if (!flags.pat.empty()) {
    options.pat = flags.pat;
  } else if (IsLoopbackBaseUrl(flags.base_url)) {
    options.pat = "local-pat";
  }  // else: a session token from the environment, or the runner refuses

  try {
    std::unique_ptr<tessaro_protocol::BaseRunner> runner = make_runner(std::move(options));
    tessaro_protocol::HealthServerThread health;
    if (flags.health_port > 0) {
      health = tessaro_protocol::start_health_server_thread(flags.health_port);
    }

    // The model is loaded: the probes may report the process started and
    // ready. The runner itself keeps is_alive.
    tessaro_protocol::HealthFlags::is_startup = true;
    tessaro_protocol::HealthFlags::is_ready = true;

    std::string line = fmt::format("{}: serving {} as runner {} with {} workers", info.name,
                                   flags.base_url, flags.runner_id, flags.workers);
    if (flags.health_port > 0) line += fmt::format(", health probes on port {}", health.port());
    std::puts(line.c_str());
    std::fflush(stdout);

    runner->start();
    tessaro_protocol::HealthFlags::is_ready = false;
    health.Stop();
    runner.reset();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", info.name.c_str(), e.what());
    return 1;
  }
  return 0;
}

}  // namespace examples
