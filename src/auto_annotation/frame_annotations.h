// Turning a task's frames into prediction requests, and model outputs and
// notices into annotations of the API.
//
// A notice is an annotation that records an event of the task (skipped
// frames, a failed prediction, frames without results, the task's end) in
// the same stream as the predicted annotations; its data's metadata names
// it under kRunnerNoticeKey.
//
// Thread-safety: the functions hold no state; each call touches only what
// it is given. The task thread calls them.
#ifndef TESSARO_PROTOCOL_INTERNAL_AUTO_ANNOTATION_FRAME_ANNOTATIONS_H_
#define TESSARO_PROTOCOL_INTERNAL_AUTO_ANNOTATION_FRAME_ANNOTATIONS_H_

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "auto_annotation/task_logger.h"
#include "common/clock.h"
#include "tessaro_grpc/resources.pb.h"
#include "tessaro_grpc/service.pb.h"
#include "tessaro_protocol/auto_annotation/notices.h"

namespace tessaro_protocol {

// What every annotation of a task names.
struct AnnotationTarget {
  std::string input_id;
  std::string task_id;
  std::string model_version_id;
};

// The annotations of one frame. Without `frame_data`, or when it has no
// regions, one annotation whose frame carries `frame_data` (if any);
// otherwise one per region, in order, each with that region alone, after
// every bounding box was clamped into the unit square. The frame time is
// stored in whole milliseconds, rounded down; without a frame time the
// annotation has no frame. `metadata`, when given, becomes the data's
// metadata.
std::vector<tessaro_grpc::Annotation> MakeAnnotations(const AnnotationTarget& target,
                                                      std::optional<Duration> frame_time,
                                                      const tessaro_grpc::Data* frame_data,
                                                      const google::protobuf::Struct* metadata,
                                                      TaskLogger& logger);

// Clamps every coordinate of `bbox` into [0, 1] (a value that is not a
// number becomes 1) and logs one warning listing what changed, with the
// frame time.
void ClampBoundingBox(std::optional<Duration> frame_time, tessaro_grpc::BoundingBox& bbox,
                      TaskLogger& logger);

// The metadata of notice `notice`: kRunnerNoticeKey with its name, merged
// with `additional` (which wins on a shared key).
google::protobuf::Struct NoticeMetadata(const std::string& notice,
                                        const std::map<std::string, std::string>& additional = {});

// The notice name of `annotation`, or nullopt for a predicted annotation.
std::optional<std::string> NoticeOf(const tessaro_grpc::Annotation& annotation);

// The request that asks the model about one frame: one input whose image
// holds the frame's JPEG bytes, and nothing else.
tessaro_grpc::RunnerItem FramePredictionItem(std::string jpeg);

}  // namespace tessaro_protocol

#endif  // TESSARO_PROTOCOL_INTERNAL_AUTO_ANNOTATION_FRAME_ANNOTATIONS_H_
