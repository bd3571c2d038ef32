// A runner whose model upper-cases the text of every input.
//
//   upper_echo BASE_URL RUNNER_ID NODEPOOL_ID COMPUTE_CLUSTER_ID USER_ID
//
// The personal access token comes from TESSARO_PAT. Runs until SIGTERM.
#include <cctype>
#include <cstdio>
#include <exception>
#include <string>

#include "tessaro_protocol/runner/base_runner.h"

namespace {

using tessaro_protocol::BaseRunner;
using tessaro_protocol::Generator;
using tessaro_protocol::RunnerItem;
using tessaro_protocol::RunnerItemOutput;

// The three item methods share one conversion: generate and stream both go through
// runner_item_predict(), so a change to the text handling there reaches all method types.
class UpperEcho : public BaseRunner {
 public:
  using BaseRunner::BaseRunner;

  RunnerItemOutput get_runner_item_output_for_status(const tessaro_grpc::Status& status) override {
    RunnerItemOutput out;
    *out.mutable_multi_output_response()->mutable_status() = status;
    return out;
  }
  // Adds one output per input in input order, so outputs match inputs by index; an item without
  // inputs yields SUCCESS with no outputs.
  RunnerItemOutput runner_item_predict(const RunnerItem& item) override {
    RunnerItemOutput out;
    auto* response = out.mutable_multi_output_response();
    response->mutable_status()->set_code(tessaro_grpc::SUCCESS);
    for (const auto& input : item.post_model_outputs_request().inputs()) {
      std::string text = input.data().text().raw();
      // Converts byte by byte, "hello tessaro" to "HELLO TESSARO". The inner cast is needed
      // because a plain char may be negative, which std::toupper() does not accept.
      for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      response->add_outputs()->mutable_data()->mutable_text()->set_raw(text);
    }
    return out;
  }
  Generator<RunnerItemOutput> runner_item_generate(const RunnerItem& item) override {
    co_yield runner_item_predict(item);
  }
  // Pulls the next chunk only after the previous output was consumed, and ends when next() comes
  // back empty.
  Generator<RunnerItemOutput> runner_item_stream(Generator<RunnerItem> items) override {
    while (auto item = items.next()) co_yield runner_item_predict(*item);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Five arguments plus the program name make 6.
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s BASE_URL RUNNER_ID NODEPOOL_ID COMPUTE_CLUSTER_ID USER_ID\n",
                 argv[0]);
    return 2;
  }
  try {
    UpperEcho runner({.runner_id = argv[2],
                      .nodepool_id = argv[3],
                      .compute_cluster_id = argv[4],
                      .user_id = argv[5],
                      .base_url = argv[1],
                      .num_parallel_polls = 1});
    // Blocks while the runner serves. Returning from it leads to exit status 0, which the install
    // test expects after SIGTERM.
    runner.start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "upper_echo: %s\n", e.what());
    return 1;
  }
  return 0;
}
