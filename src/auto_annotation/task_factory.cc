#include "tessaro_protocol/auto_annotation/task_factory.h"

#include <memory>
#include <string>
#include <utility>

#include "auto_annotation/auto_annotation_task.h"
#include "auto_annotation/task_settings.h"
#include "runner/runner_state.h"

namespace tessaro_protocol {

TaskFactory AutoAnnotationTaskFactory() {
  // Read now, so that a bad setting stops the runner from being made rather
  // than failing every video it is later given.
  TaskModuleSettings settings = ReadTaskSettings();
  return [settings = std::move(settings)](const std::string& item_id,
                                          const tessaro_grpc::AutoAnnotationRequest& request,
                                          BaseRunner& runner) -> std::shared_ptr<TaskHandle> {
    const auto& auth = internal::RunnerState::Of(runner).auth_helper();
    AutoAnnotationTaskOptions options{
        .base_url = auth.base(),
        .root_certificates = auth.root_certificates(),
        .settings = settings,
    };
    return std::make_shared<AutoAnnotationTask>(item_id, request, runner, std::move(options));
  };
}

}  // namespace tessaro_protocol
