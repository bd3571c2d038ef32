// Truncating a ~200 MiB output next to one plain serialization of the same
// message, with the peak resident memory during truncation: truncation works
// in place, so the peak must stay close to the message's own size.
//
//   build/bench/runner/truncation_bench
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "runner/truncation.h"
#include "tessaro_protocol/common/logging.h"

namespace {

constexpr size_t kMiB = 1024 * 1024;

// Reads a "VmRSS:"/"VmHWM:" line of /proc/self/status, in KiB.
long StatusKiB(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

// Lets the kernel restart its peak-RSS bookkeeping from the current RSS.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

tessaro_grpc::RunnerItemOutput MakeOutput() {
  tessaro_grpc::RunnerItemOutput result;
  auto* data = result.mutable_multi_output_response()->add_outputs()->mutable_data();
  data->mutable_text()->set_raw(std::string(120 * kMiB, 't'));
  data->mutable_image()->set_base64(std::string(60 * kMiB, '\x11'));
  auto* second = result.mutable_multi_output_response()->add_outputs()->mutable_data();
  second->mutable_text()->set_raw(std::string(4 * kMiB, 'u'));
  second->mutable_video()->set_base64(std::string(16 * kMiB, '\x22'));
  return result;
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

int main() {
  tessaro_protocol::logging::logger().SetLevel(tessaro_protocol::logging::Level::kError);

  tessaro_grpc::RunnerItemOutput result = MakeOutput();
  const size_t message_size = result.ByteSizeLong();
  const long rss_before = StatusKiB("VmRSS:");
  ResetPeak();

  auto start = std::chrono::steady_clock::now();
  bool truncated =
      tessaro_protocol::TruncateRunnerItemOutput(result, tessaro_protocol::logging::logger());
  const double truncate_s = Seconds(std::chrono::steady_clock::now() - start);
  const long peak = StatusKiB("VmHWM:");
  const size_t final_size = result.ByteSizeLong();

  tessaro_grpc::RunnerItemOutput fresh = MakeOutput();
  std::string wire;
  start = std::chrono::steady_clock::now();
  fresh.SerializeToString(&wire);
  const double serialize_s = Seconds(std::chrono::steady_clock::now() - start);

  std::printf("message size          %8.1f MiB (truncated: %s, to %.1f MiB)\n",
              message_size / double(kMiB), truncated ? "yes" : "no", final_size / double(kMiB));
  std::printf("truncate              %8.2f ms\n", truncate_s * 1e3);
  std::printf("serialize (reference) %8.2f ms\n", serialize_s * 1e3);
  std::printf("RSS before truncate   %8.1f MiB\n", rss_before / 1024.0);
  std::printf("peak RSS in truncate  %8.1f MiB (%.1f %% of the message size)\n", peak / 1024.0,
              100.0 * peak * 1024.0 / double(message_size));
  return 0;
}
