// The API side of a whole runner under test: the in-process fake API, with
// each call the runner opens sorted, after its first request, into primary
// work calls, other work calls and control calls, for the test to take and
// serve.
//
// Thread-safety: the fake API's handler threads add calls; test threads
// take them; `mu_` guards the list.
#ifndef TESSARO_TESTS_SUPPORT_RUNNER_API_H_
#define TESSARO_TESTS_SUPPORT_RUNNER_API_H_

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_api.h"
#include "support/work_items.h"

namespace tessaro_protocol::testing {

class RunnerApi {
 public:
  // kWork takes either kind of work call.
  enum class Kind { kPrimary, kSecondary, kWork, kControl };

  RunnerApi() {
    api_.set_call_handler([this](std::shared_ptr<FakeCall> call) {
      std::optional<tessaro_grpc::PostRunnerItemOutputsRequest> start = call->NextRequest();
      if (!start) return;
      Kind kind = Kind::kSecondary;
      if (start->runner_id().starts_with("control-")) {
        kind = Kind::kControl;
      } else if (FindMetadata(call->metadata(), "x-request-id").value_or("").ends_with("-p")) {
        kind = Kind::kPrimary;
      }
      {
        std::lock_guard lock(mu_);
        calls_.push_back({kind, call});
        cv_.notify_all();
      }
      call->WaitForDone(std::chrono::minutes(10));
    });
  }
  // Ends every call and joins the handlers while what they use still lives.
  ~RunnerApi() { api_.Shutdown(); }

  // The oldest untaken open call of `kind`, waiting for one; null after 20 s.
  std::shared_ptr<FakeCall> Next(Kind kind) {
    std::unique_lock lock(mu_);
    std::shared_ptr<FakeCall> found;
    cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (auto it = calls_.begin(); it != calls_.end(); ++it) {
        const bool matches =
            it->kind == kind || (kind == Kind::kWork && it->kind != Kind::kControl);
        if (matches && !it->call->done()) {
          found = it->call;
          calls_.erase(it);
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Serves `item` on the next call of `kind` and returns what the runner
  // posts until it closes its side. `chunks` are sent after each post but
  // the last (the later chunks of a client stream).
  std::vector<tessaro_grpc::PostRunnerItemOutputsRequest> Serve(
      const tessaro_grpc::RunnerItem& item, Kind kind = Kind::kWork,
      const std::vector<tessaro_grpc::MultiRunnerItemResponse>& chunks = {}) {
    std::vector<tessaro_grpc::PostRunnerItemOutputsRequest> posted;
    std::shared_ptr<FakeCall> call = Next(kind);
    EXPECT_NE(call, nullptr);
    if (!call) return posted;
    call->Send(Work({item}));
    for (const auto& chunk : chunks) {
      std::optional<tessaro_grpc::PostRunnerItemOutputsRequest> request = call->NextRequest();
      if (!request) break;
      posted.push_back(*request);
      call->Send(chunk);
    }
    while (std::optional<tessaro_grpc::PostRunnerItemOutputsRequest> request =
               call->NextRequest()) {
      posted.push_back(*request);
    }
    call->Finish(grpc::Status::OK);
    return posted;
  }

  FakeApi& api() { return api_; }

 private:
  struct Call {
    Kind kind;
    std::shared_ptr<FakeCall> call;
  };
  FakeApi api_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;  // guarded by mu_
};

}  // namespace tessaro_protocol::testing

#endif  // TESSARO_TESTS_SUPPORT_RUNNER_API_H_
