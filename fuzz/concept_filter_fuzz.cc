// A task's concept filter on an arbitrary prediction (a serialized Data, as
// a model may return anything): everything that stays is a concept of the
// task carrying the task's value, inside regions with a bounding box, and
// the filter says whether anything stayed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "auto_annotation/concept_filter.h"
#include "fuzz_support.h"

namespace {

using tessaro_protocol::fuzz::Check;

tessaro_grpc::TaskConcept MakeTaskConcept(const std::string& id, uint32_t types, float lower,
                                          float upper, bool lower_inclusive) {
  tessaro_grpc::TaskConcept task_concept;
  task_concept.mutable_concept()->set_id(id);
  task_concept.mutable_concept()->set_value(1.0f);
  auto* config = task_concept.mutable_auto_annotation_config();
  config->set_annotation_data_types(types);
  config->mutable_threshold_range()->set_lower(lower);
  config->mutable_threshold_range()->set_upper(upper);
  config->mutable_threshold_range()->set_is_lower_inclusive(lower_inclusive);
  config->mutable_threshold_range()->set_is_upper_inclusive(true);
  config->set_status_code(tessaro_grpc::ANNOTATION_SUCCESS);
  return task_concept;
}

const tessaro_protocol::ConceptFilter& Filter() {
  static const auto* filter = new tessaro_protocol::ConceptFilter(std::vector{
      MakeTaskConcept("cat", tessaro_grpc::TAG | tessaro_grpc::BOUNDING_BOX, 0.5f, 1.0f, true),
      MakeTaskConcept("dog", tessaro_grpc::TAG, 0.2f, 0.8f, false),
      MakeTaskConcept("box", tessaro_grpc::BOUNDING_BOX, 0.0f, 1.0f, true)});
  return *filter;
}

// Whether anything is left, checking each concept on the way.
bool CheckKept(const tessaro_grpc::Data& data, int depth) {
  Check(depth < 64, "regions nested deeper than the input could make them");
  bool kept = false;
  for (const auto& c : data.concepts()) {
    auto it = Filter().task_concepts().find(c.id());
    Check(it != Filter().task_concepts().end(), "a concept the task does not ask for was kept");
    Check(c.value() == it->second.concept_field().value(), "a kept concept lacks the task's value");
    kept = true;
  }
  for (const auto& region : data.regions()) {
    Check(region.region_info().has_bounding_box(), "a region without a bounding box was kept");
    kept = CheckKept(region.data(), depth + 1) || kept;
  }
  return kept;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  tessaro_protocol::fuzz::SilenceProtobuf();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  tessaro_grpc::Data prediction;
  if (!prediction.ParseFromArray(data + 1, static_cast<int>(size - 1))) return 0;
  const auto type = (data[0] & 1) ? tessaro_grpc::BOUNDING_BOX : tessaro_grpc::TAG;
  const bool passed = Filter().filter(prediction, type);
  const bool kept = CheckKept(prediction, 0);
  Check(passed == kept, "the filter's answer does not match what it kept");
  return 0;
}
