// The command line of an example model program: flags with environment
// fallbacks, health probes, the start line, and a graceful stop on SIGTERM
// or SIGINT.
//
//   --base-url URL          TESSARO_API_BASE            default https://api.tessaro.ai
//   --runner-id ID          TESSARO_RUNNER_ID           default per program
//   --nodepool-id ID        TESSARO_NODEPOOL_ID         default local-nodepool
//   --compute-cluster-id ID TESSARO_COMPUTE_CLUSTER_ID  default local-cluster
//   --user-id ID            TESSARO_USER_ID             default local-user
//   --pat PAT               TESSARO_PAT                 default local-pat, for a
//                                                       loopback base URL only
//   --workers N             TESSARO_WORKERS             default 4
//   --health-port PORT      TESSARO_HEALTH_PORT         default 0: no probes
//
// With a health port, the startup and readiness probes succeed from just
// before the runner starts until it has stopped; liveness is the runner's.
//
// Thread-safety: RunProgram() runs on the main thread, before any other
// thread of the process starts.
#ifndef TESSARO_EXAMPLES_COMMON_PROGRAM_H_
#define TESSARO_EXAMPLES_COMMON_PROGRAM_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tessaro_protocol/runner/base_runner.h"

namespace examples {

struct ProgramInfo {
  std::string name;         // "text-model", say
  std::string description;  // the first line of --help
  std::string default_runner_id;
};

using RunnerMaker =
    std::function<std::unique_ptr<tessaro_protocol::BaseRunner>(tessaro_protocol::RunnerOptions)>;

// Whether the host of `base_url` ("host:port", "http://host:port",
// "https://host", "[::1]:port") is a loopback address.
bool IsLoopbackBaseUrl(std::string_view base_url);

// Parses the flags, makes the runner, prints "<name>: serving <base-url> as
// runner <id> with <N> workers" (and ", health probes on port <P>") and runs
// it until SIGTERM or SIGINT. Returns the process's exit status: 0 after a
// graceful stop, 1 when the runner could not be made or failed, 2 for bad
// flags. A second SIGINT during the stop ends the process at once (130).
int RunProgram(const ProgramInfo& info, int argc, char** argv, const RunnerMaker& make_runner);

}  // namespace examples

#endif  // TESSARO_EXAMPLES_COMMON_PROGRAM_H_
