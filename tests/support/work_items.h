// Builders of the work a test API hands a runner.
#ifndef TESSARO_TESTS_SUPPORT_WORK_ITEMS_H_
#define TESSARO_TESTS_SUPPORT_WORK_ITEMS_H_

#include <string>
#include <utility>
#include <vector>

#include "tessaro_grpc/resources.pb.h"
#include "tessaro_grpc/service.pb.h"

namespace tessaro_protocol::testing {

// An item of `type` with `inputs` text inputs "input0", "input1", ...
inline tessaro_grpc::RunnerItem Item(const std::string& id, tessaro_grpc::RunnerMethodType type,
                                     int inputs = 1) {
  tessaro_grpc::RunnerItem item;
  item.set_id(id);
  item.mutable_processing_info()->set_runner_method_type(type);
  for (int i = 0; i < inputs; ++i) {
    item.mutable_post_model_outputs_request()
        ->add_inputs()
        ->mutable_data()
        ->mutable_text()
        ->set_raw("input" + std::to_string(i));
  }
  return item;
}

// A response carrying `items` with status `code`.
inline tessaro_grpc::MultiRunnerItemResponse Work(
    std::vector<tessaro_grpc::RunnerItem> items,
    tessaro_grpc::StatusCode code = tessaro_grpc::SUCCESS) {
  tessaro_grpc::MultiRunnerItemResponse response;
  response.mutable_status()->set_code(code);
  for (auto& item : items) *response.add_runner_items() = std::move(item);
  return response;
}

}  // namespace tessaro_protocol::testing

#endif  // TESSARO_TESTS_SUPPORT_WORK_ITEMS_H_
