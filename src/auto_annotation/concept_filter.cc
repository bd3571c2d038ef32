/*
 * Checks a task's concepts once at construction, then uses them to trim model output in place. The
 * constructors pass each task concept through Add(), which rejects unsupported configurations and
 * indexes the rest by concept id. filter() walks the set fields of a Data message, testing
 * concepts directly and regions through a recursive call on their own data. Both paths end in the
 * same id, type and range checks, and the map is not changed after construction.
 */
#include "auto_annotation/concept_filter.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "tessaro_protocol/common/errors.h"

namespace tessaro_protocol {
namespace {

// Keeps, in order, the elements for which `keep` is true. Returns whether
// any was kept; the field is left untouched when all are.
template <typename T, typename Keep>
bool KeepIf(google::protobuf::RepeatedPtrField<T>& items, Keep keep) {
  int kept = 0;
  // Kept elements are swapped to the front. With b and d kept of [a, b, c, d], the swaps give [b,
  // a, c, d], then [b, d, c, a], and the last two are deleted.
  for (int i = 0; i < items.size(); ++i) {
    if (!keep(*items.Mutable(i))) continue;
    if (kept != i) items.SwapElements(kept, i);
    ++kept;
  }
  if (kept > 0 && kept < items.size()) items.DeleteSubrange(kept, items.size() - kept);
  return kept > 0;
}

}  // namespace

ConceptFilter::ConceptFilter(const std::vector<tessaro_grpc::TaskConcept>& task_concepts) {
  for (const auto& tc : task_concepts) Add(tc);
}

ConceptFilter::ConceptFilter(
    const google::protobuf::RepeatedPtrField<tessaro_grpc::TaskConcept>& task_concepts) {
  for (const auto& tc : task_concepts) Add(tc);
}

void ConceptFilter::Add(const tessaro_grpc::TaskConcept& task_concept) {
  const auto& config = task_concept.auto_annotation_config();
  // Holds the requested bits outside the supported mask. A mask of zero passes here, but then
  // matches no data type in FilterConcept().
  const uint32_t unsupported_types =
      config.annotation_data_types() & ~kSupportedAnnotationDataTypes;
  if (unsupported_types != 0) {
    throw NotImplementedError(
        fmt::format("Unsupported annotation data types: {}", unsupported_types));
  }
  if (config.status_code() != tessaro_grpc::ANNOTATION_SUCCESS) {
    throw NotImplementedError(
        fmt::format("Unsupported status code: {}", static_cast<int>(config.status_code())));
  }
  task_concepts_[task_concept.concept_field().id()] = task_concept;
}

bool ConceptFilter::filter(tessaro_grpc::Data& data,
                           tessaro_grpc::AnnotationDataType data_type) const {
  const google::protobuf::Reflection* reflection = data.GetReflection();
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  // The list is a snapshot, so clearing fields inside the loop does not disturb the iteration.
  reflection->ListFields(data, &fields);  // set fields, by field number
  bool has_concepts = false;
  for (const auto* field : fields) {
    if (field->number() == tessaro_grpc::Data::kConceptsFieldNumber) {
      if (KeepIf(*data.mutable_concepts(),
                 [&](tessaro_grpc::Concept& c) { return FilterConcept(c, data_type); })) {
        has_concepts = true;
        continue;
      }
    } else if (field->number() == tessaro_grpc::Data::kRegionsFieldNumber) {
      if (KeepIf(*data.mutable_regions(),
                 [&](tessaro_grpc::Region& r) { return FilterRegion(r); })) {
        has_concepts = true;
        continue;
      }
    }
    // Reached by fields of other kinds, and by concepts or regions of which nothing was kept,
    // since KeepIf() leaves those elements in place.
    reflection->ClearField(&data, field);
  }
  return has_concepts;
}

bool ConceptFilter::FilterConcept(tessaro_grpc::Concept& concept_,
                                  tessaro_grpc::AnnotationDataType data_type) const {
  const auto it = task_concepts_.find(concept_.id());
  if (it == task_concepts_.end()) return false;
  const auto& config = it->second.auto_annotation_config();
  if ((static_cast<uint32_t>(data_type) & config.annotation_data_types()) == 0) return false;
  // Must come before the overwrite below, because the range applies to the model's score.
  if (!InRange(concept_.value(), config.threshold_range())) return false;
  // The model's score is replaced by the value the task wants recorded.
  concept_.set_value(it->second.concept_field().value());
  return true;
}

bool ConceptFilter::FilterRegion(tessaro_grpc::Region& region) const {
  if (!region.has_region_info() || !region.region_info().has_bounding_box()) return false;
  // A region without data gets an empty one here, which yields false, so the region is dropped.
  return filter(*region.mutable_data(), tessaro_grpc::BOUNDING_BOX);
}

bool InRange(double value, const tessaro_grpc::ThresholdRange& threshold) {
  // With 0.5 exclusive and 1.0 inclusive, 0.5 fails and 1.0 passes. Equal ends admit their value
  // only if both are inclusive.
  return IsAbove(value, threshold) && IsBelow(value, threshold);
}

bool IsAbove(double value, const tessaro_grpc::ThresholdRange& threshold) {
  return threshold.is_lower_inclusive() ? value >= threshold.lower() : value > threshold.lower();
}

bool IsBelow(double value, const tessaro_grpc::ThresholdRange& threshold) {
  return threshold.is_upper_inclusive() ? value <= threshold.upper() : value < threshold.upper();
}

}  // namespace tessaro_protocol
