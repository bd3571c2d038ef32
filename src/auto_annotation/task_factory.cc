#include "tessaro_protocol/auto_annotation/task_factory.h"

#include <memory>
#include <string>

#include "auto_annotation/auto_annotation_task.h"
#include "runner/runner_state.h"

namespace tessaro_protocol {

TaskFactory AutoAnnotationTaskFactory() {
  return [](const std::string& item_id, const tessaro_grpc::AutoAnnotationRequest& request,
            BaseRunner& runner) -> std::shared_ptr<TaskHandle> {
    AutoAnnotationTaskOptions options;
    options.base_url = internal::RunnerState::Of(runner).auth_helper().base();
    options.root_certificates = internal::RunnerState::Of(runner).auth_helper().root_certificates();
    return std::make_shared<AutoAnnotationTask>(item_id, request, runner, std::move(options));
  };
}

}  // namespace tessaro_protocol
