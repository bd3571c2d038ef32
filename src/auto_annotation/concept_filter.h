// Decides which parts of a model's output become annotations of an
// auto-annotation task: the concepts the task asked for, as the annotation
// types it allows, within its value range, recorded with its value.
//
// Thread-safety: built on one thread and then used by one task thread; the
// filter is immutable after construction, so concurrent filter() calls on
// different Data are safe too. filter() changes the Data it is given, which
// the caller owns.
#ifndef TESSARO_PROTOCOL_INTERNAL_AUTO_ANNOTATION_CONCEPT_FILTER_H_
#define TESSARO_PROTOCOL_INTERNAL_AUTO_ANNOTATION_CONCEPT_FILTER_H_

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

#include "tessaro_grpc/resources.pb.h"

namespace tessaro_protocol {

// The annotation types a filter can produce: TAG | BOUNDING_BOX.
inline constexpr uint32_t kSupportedAnnotationDataTypes =
    tessaro_grpc::TAG | tessaro_grpc::BOUNDING_BOX;

class ConceptFilter {
 public:
  // A later task concept with the same concept id replaces an earlier one.
  // Throws NotImplementedError "Unsupported annotation data types: N" (N the
  // unsupported bits) or "Unsupported status code: N" (N the status code's
  // number, for anything but ANNOTATION_SUCCESS).
  explicit ConceptFilter(const std::vector<tessaro_grpc::TaskConcept>& task_concepts);
  explicit ConceptFilter(
      const google::protobuf::RepeatedPtrField<tessaro_grpc::TaskConcept>& task_concepts);

  // Trims `data` in place to what passes and returns whether anything did.
  // Concepts are matched as `data_type`; regions pass when they have a
  // bounding box and something in their own data passes as BOUNDING_BOX
  // (nested regions likewise). Passing concepts get the task concept's
  // value. Every other set field of `data` is cleared.
  bool filter(tessaro_grpc::Data& data,
              tessaro_grpc::AnnotationDataType data_type = tessaro_grpc::TAG) const;

  const std::unordered_map<std::string, tessaro_grpc::TaskConcept>& task_concepts() const {
    return task_concepts_;
  }

 private:
  void Add(const tessaro_grpc::TaskConcept& task_concept);
  bool FilterConcept(tessaro_grpc::Concept& concept_,
                     tessaro_grpc::AnnotationDataType data_type) const;
  bool FilterRegion(tessaro_grpc::Region& region) const;

  std::unordered_map<std::string, tessaro_grpc::TaskConcept> task_concepts_;
};

// Whether `value` lies within `threshold`, each end inclusive or not as it
// says. NaN lies within no range.
bool InRange(double value, const tessaro_grpc::ThresholdRange& threshold);
bool IsAbove(double value, const tessaro_grpc::ThresholdRange& threshold);
bool IsBelow(double value, const tessaro_grpc::ThresholdRange& threshold);

}  // namespace tessaro_protocol

#endif  // TESSARO_PROTOCOL_INTERNAL_AUTO_ANNOTATION_CONCEPT_FILTER_H_
