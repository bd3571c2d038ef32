// A whole runner (one worker) against a server that plays an arbitrary
// exchange on the first work call: responses with any status code, any
// number of items of any method type and id, waits for the runner's posts,
// initial metadata, and an end with any gRPC status at any point. The
// runner must answer or reconnect, and stop when asked, for every exchange:
// a crash, a sanitizer report or a hang (libFuzzer's -timeout) is a finding.
//
// Input: a sequence of steps, each an opcode byte and its operands.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_support.h"
#include "runner/settings.h"
#include "support/echo_runner.h"
#include "support/fake_api.h"
#include "support/fake_clock.h"
#include "tessaro_protocol/common/logging.h"

namespace {

using tessaro_protocol::testing::FakeApi;
using tessaro_protocol::testing::FakeCall;

// Reads operands off the input; zeros once it is used up.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool done() const { return pos_ >= size_; }
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

int StatusCode(uint8_t selector) {
  static const int kCodes[] = {tessaro_grpc::SUCCESS,
                               tessaro_grpc::FAILURE,
                               tessaro_grpc::RUNNER_STREAM_START,
                               tessaro_grpc::RUNNER_STREAM_END,
                               tessaro_grpc::RUNNER_ITEM_CANCELLED,
                               tessaro_grpc::RUNNER_PROCESSING_FAILED,
                               0,
                               999999};
  return kCodes[selector % (sizeof(kCodes) / sizeof(kCodes[0]))];
}

std::string ItemId(uint8_t selector) {
  switch (selector % 4) {
    case 0:
      return "item-" + std::to_string(selector / 4 % 3);
    case 1:
      return "task-t" + std::to_string(selector / 4 % 2) + "-i";
    case 2:
      return "";
    default:
      return "task-";
  }
}

tessaro_grpc::MultiRunnerItemResponse Response(Reader& in) {
  tessaro_grpc::MultiRunnerItemResponse response;
  response.mutable_status()->set_code(static_cast<tessaro_grpc::StatusCode>(StatusCode(in.Byte())));
  const int items = in.Byte() % 4;
  for (int i = 0; i < items; ++i) {
    tessaro_grpc::RunnerItem* item = response.add_runner_items();
    item->set_id(ItemId(in.Byte()));
    const uint8_t shape = in.Byte();
    item->mutable_processing_info()->set_runner_method_type(
        static_cast<tessaro_grpc::RunnerMethodType>(shape % 5));
    if (shape & 0x08) {
      item->mutable_processing_info()->mutable_status()->set_code(
          static_cast<tessaro_grpc::StatusCode>(StatusCode(shape >> 5)));
    }
    if (shape & 0x10) {
      item->mutable_auto_annotation_request()->mutable_task()->set_id("t");
    } else {
      auto* request = item->mutable_post_model_outputs_request();
      for (int k = in.Byte() % 4; k > 0; --k) {
        request->add_inputs()->mutable_data()->mutable_text()->set_raw("x");
      }
    }
  }
  return response;
}

grpc::Status FinalStatus(uint8_t selector) {
  static const grpc::StatusCode kCodes[] = {grpc::StatusCode::OK,
                                            grpc::StatusCode::CANCELLED,
                                            grpc::StatusCode::UNAVAILABLE,
                                            grpc::StatusCode::INTERNAL,
                                            grpc::StatusCode::UNKNOWN,
                                            grpc::StatusCode::DEADLINE_EXCEEDED,
                                            grpc::StatusCode::UNAUTHENTICATED};
  return grpc::Status(kCodes[selector % (sizeof(kCodes) / sizeof(kCodes[0]))], "fuzz");
}

// Plays the exchange on `call`.
void Play(const std::vector<uint8_t>& script, FakeCall& call) {
  Reader in(script.data(), script.size());
  bool headers_sent = false;  // metadata may go out once, before the first response
  while (!in.done()) {
    switch (in.Byte() % 4) {
      case 0:
        headers_sent = true;
        if (!call.Send(Response(in))) return;
        break;
      case 1:
        // The runner's next post, if it sends one soon.
        call.NextRequest(std::chrono::milliseconds(in.Byte() % 50));
        break;
      case 2: {
        const uint8_t id = in.Byte();
        if (!headers_sent) {
          call.SendInitialMetadata({{"x-request-id", "fuzz-" + std::to_string(id)}});
        }
        headers_sent = true;
        break;
      }
      default:
        call.Finish(FinalStatus(in.Byte()));
        return;
    }
  }
  call.Finish(grpc::Status::OK);
}

struct Harness {
  Harness() {
    // The runner's log only slows fuzzing down; FUZZ_LOG=1 shows it when
    // looking into a finding.
    if (std::getenv("FUZZ_LOG") == nullptr) {
      tessaro_protocol::logging::GetLogger().SetLevel(tessaro_protocol::logging::Level::kFatal);
    }
    tessaro_protocol::MutableRunnerSettingsForTesting().control_channel_enable = false;
    api.set_call_handler([this](std::shared_ptr<FakeCall> call) {
      std::vector<uint8_t> mine;
      bool first = false;
      {
        std::lock_guard lock(mu);
        if (!played) {
          played = true;
          first = true;
          mine.swap(script);
        }
      }
      // Later calls get no work until the runner stops.
      if (first) Play(mine, *call);
      call->WaitForDone(std::chrono::seconds(60));
    });
  }

  FakeApi api;
  std::mutex mu;
  std::vector<uint8_t> script;  // guarded by mu
  bool played = false;          // guarded by mu
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* harness = new Harness;
  {
    std::lock_guard lock(harness->mu);
    harness->script.assign(data, data + size);
    harness->played = false;
  }
  const int calls_before = harness->api.call_count();
  auto clock = std::make_shared<tessaro_protocol::testing::FakeClock>(1.8e9, /*auto_advance=*/true);
  tessaro_protocol::RunnerOptions options = tessaro_protocol::testing::TestRunnerOptions();
  options.base_url = harness->api.address();
  options.num_parallel_polls = 1;
  {
    tessaro_protocol::testing::EchoRunner runner(options, {.clock = clock});
    std::thread loop([&] {
      try {
        runner.start();
      } catch (const std::exception&) {
        // A runner may end with an error (a fatal run of connection
        // errors); that is an answer, not a finding.
      }
    });
    // Until the scripted call has been played and the runner is back to
    // waiting, or has stopped.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline &&
           !tessaro_protocol::internal::RunnerState::Of(runner).is_stop()) {
      {
        std::lock_guard lock(harness->mu);
        if (harness->played && harness->api.call_count() >= calls_before + 2) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    runner.stop();
    loop.join();
  }
  tessaro_protocol::testing::DrainAborts();
  return 0;
}
