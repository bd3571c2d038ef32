// Truncating oversized outputs next to one plain serialization of the same
// message, with the peak resident memory during truncation: truncation works
// in place, so the peak must stay close to the message's own size.
//
//   build/bench/runner/truncation_bench
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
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

// Two long texts and binary payloads, 200 MiB in all.
tessaro_grpc::RunnerItemOutput LargeFields() {
  tessaro_grpc::RunnerItemOutput result;
  auto* data = result.mutable_multi_output_response()->add_outputs()->mutable_data();
  data->mutable_text()->set_raw(std::string(120 * kMiB, 't'));
  data->mutable_image()->set_base64(std::string(60 * kMiB, '\x11'));
  auto* second = result.mutable_multi_output_response()->add_outputs()->mutable_data();
  second->mutable_text()->set_raw(std::string(4 * kMiB, 'u'));
  second->mutable_video()->set_base64(std::string(16 * kMiB, '\x22'));
  return result;
}

// 150 MB of a 3-byte character in one text.
tessaro_grpc::RunnerItemOutput WideText() {
  tessaro_grpc::RunnerItemOutput result;
  std::string text;
  text.reserve(150 * 1000 * 1000);
  while (text.size() < 150 * 1000 * 1000) text += "\xE2\x82\xAC";
  result.mutable_multi_output_response()->add_outputs()->mutable_data()->mutable_text()->set_raw(
      std::move(text));
  return result;
}

// 200,000 outputs of 700 bytes: no text is long enough to be cut.
tessaro_grpc::RunnerItemOutput ManySmallOutputs() {
  tessaro_grpc::RunnerItemOutput result;
  for (int i = 0; i < 200000; ++i) {
    result.mutable_multi_output_response()->add_outputs()->mutable_data()->mutable_text()->set_raw(
        std::string(700, 's'));
  }
  return result;
}

double Milliseconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

void Run(const char* name, const std::function<tessaro_grpc::RunnerItemOutput()>& make) {
  tessaro_grpc::RunnerItemOutput result = make();
  const size_t message_size = result.ByteSizeLong();
  const long rss_before = StatusKiB("VmRSS:");
  ResetPeak();

  auto start = std::chrono::steady_clock::now();
  const tessaro_protocol::internal::Truncation outcome =
      tessaro_protocol::internal::TruncateRunnerItemOutput(result,
                                                           tessaro_protocol::logging::GetLogger());
  const double truncate_ms = Milliseconds(std::chrono::steady_clock::now() - start);
  const long peak = StatusKiB("VmHWM:");
  const size_t final_size = result.ByteSizeLong();
  result.Clear();

  tessaro_grpc::RunnerItemOutput fresh = make();
  std::string wire;
  start = std::chrono::steady_clock::now();
  fresh.SerializeToString(&wire);
  const double serialize_ms = Milliseconds(std::chrono::steady_clock::now() - start);

  std::printf("%s\n", name);
  std::printf("  message size          %8.1f MiB -> %.1f MiB (%s)\n", message_size / double(kMiB),
              final_size / double(kMiB),
              outcome == tessaro_protocol::internal::Truncation::kTruncated ? "truncated"
                                                                            : "NOT truncated");
  std::printf("  truncate              %8.2f ms\n", truncate_ms);
  std::printf("  serialize (reference) %8.2f ms\n", serialize_ms);
  std::printf("  peak RSS in truncate  %8.1f MiB (%.1f MiB before; %.1f %% of the message size)\n",
              peak / 1024.0, rss_before / 1024.0, 100.0 * peak * 1024.0 / double(message_size));
}

}  // namespace

int main() {
  tessaro_protocol::logging::GetLogger().SetLevel(tessaro_protocol::logging::Level::kError);
  Run("large fields (200 MiB)", LargeFields);
  Run("3-byte text (150 MB)", WideText);
  Run("200,000 outputs of 700 bytes", ManySmallOutputs);
  return 0;
}
