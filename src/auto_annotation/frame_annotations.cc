/*
 * Builds the protobuf messages for frames and notices. MakeAnnotations converts the frame time,
 * clamps the boxes in a copy of the frame's data and splits that copy by region, while
 * MakeAnnotation fills each message. NoticeMetadata writes a notice's name into a Struct that can
 * be passed along as `metadata`, and NoticeOf reads the name back from the finished annotation.
 */
#include "auto_annotation/frame_annotations.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

namespace tessaro_protocol {
namespace {

// The shortest decimal text that reads back as `value`, with at least one
// digit after the point ("1.0", "1.0499999523162842", "1e-05", "nan").
std::string ShortestText(double value) {
  std::string text = fmt::format("{}", value);
  // fmt prints 1.0 as "1", which gets the suffix; "1e-05" is left alone because of its "e".
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";  // "n": nan and inf
  return text;
}

// Appends to `warnings` only when the value changes, so an empty list tells the caller that there
// is nothing to log.
double Clamp(const char* name, double value, std::vector<std::string>& warnings) {
  // In this order, so that a value that is not a number becomes 1.
  const double clamped = std::max(0.0, std::min(1.0, value));
  // NaN is unequal to every number, so it is reported too, as "nan to 1.0".
  if (clamped != value) {
    warnings.push_back(
        fmt::format("{} value {} to {}", name, ShortestText(value), ShortestText(clamped)));
  }
  return clamped;
}

tessaro_grpc::Annotation MakeAnnotation(const AnnotationTarget& target,
                                        std::optional<uint64_t> frame_time_ms,
                                        const tessaro_grpc::Data* frame_data,
                                        const google::protobuf::Struct* metadata) {
  tessaro_grpc::Annotation annotation;
  annotation.set_input_id(target.input_id);
  annotation.set_task_id(target.task_id);
  annotation.mutable_status()->set_code(tessaro_grpc::ANNOTATION_SUCCESS);
  auto* data = annotation.mutable_data();
  // Metadata goes on the annotation's own data, not on the frame's, and NoticeOf looks for it
  // there.
  if (metadata) *data->mutable_metadata() = *metadata;
  annotation.mutable_worker()->mutable_model()->mutable_model_version()->set_id(
      target.model_version_id);
  // Tests for presence, not for zero, so a frame at 0 ms is kept. Without a time no frame is added
  // and `frame_data` goes unused.
  if (frame_time_ms) {
    auto* frame = data->add_frames();
    frame->mutable_frame_info()->set_time(*frame_time_ms);
    if (frame_data) *frame->mutable_data() = *frame_data;
  }
  return annotation;
}

}  // namespace

std::vector<tessaro_grpc::Annotation> MakeAnnotations(const AnnotationTarget& target,
                                                      std::optional<Duration> frame_time,
                                                      const tessaro_grpc::Data* frame_data,
                                                      const google::protobuf::Struct* metadata,
                                                      TaskLogger& logger) {
  std::optional<uint64_t> frame_time_ms;
  if (frame_time) {
    // A time before the stream's start has no place in an unsigned field.
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(*frame_time).count();
    // For example, 1999 microseconds give 1, while -1 microsecond floors to -1 and is stored as 0.
    // Without the max, the cast would wrap a negative count to a huge number.
    frame_time_ms = static_cast<uint64_t>(std::max<int64_t>(ms, 0));
  }
  if (frame_data == nullptr || frame_data->regions().empty()) {
    return {MakeAnnotation(target, frame_time_ms, frame_data, metadata)};
  }
  // The caller's data is const, and both loops below modify the regions, so they work on a copy.
  tessaro_grpc::Data clamped = *frame_data;
  for (auto& region : *clamped.mutable_regions()) {
    // The check comes first because the mutable accessors would create an empty bounding box in a
    // region that has none.
    if (region.has_region_info() && region.region_info().has_bounding_box()) {
      ClampBoundingBox(frame_time, *region.mutable_region_info()->mutable_bounding_box(), logger);
    }
  }
  std::vector<tessaro_grpc::Annotation> annotations;
  annotations.reserve(clamped.regions_size());
  for (auto& region : *clamped.mutable_regions()) {
    // Starts empty for each region, so whatever `frame_data` holds besides regions does not reach
    // these annotations.
    tessaro_grpc::Data one;
    // The swap leaves an empty region behind in `clamped`, so its regions must not be read after
    // this loop.
    one.add_regions()->Swap(&region);
    annotations.push_back(MakeAnnotation(target, frame_time_ms, &one, metadata));
  }
  return annotations;
}

// Each coordinate is limited on its own: a box with columns 1.2 to 1.5 ends up with both at 1.0, a
// width of zero.
void ClampBoundingBox(std::optional<Duration> frame_time, tessaro_grpc::BoundingBox& bbox,
                      TaskLogger& logger) {
  std::vector<std::string> warnings;
  bbox.set_top_row(static_cast<float>(Clamp("top row", bbox.top_row(), warnings)));
  bbox.set_left_col(static_cast<float>(Clamp("left column", bbox.left_col(), warnings)));
  bbox.set_bottom_row(static_cast<float>(Clamp("bottom row", bbox.bottom_row(), warnings)));
  bbox.set_right_col(static_cast<float>(Clamp("right column", bbox.right_col(), warnings)));
  if (!warnings.empty()) {
    logger.warning(FrameTimeOf(frame_time),
                   "clamping bounding box " + fmt::format("{}", fmt::join(warnings, ", ")));
  }
}

google::protobuf::Struct NoticeMetadata(const std::string& notice,
                                        const std::map<std::string, std::string>& additional) {
  google::protobuf::Struct metadata;
  (*metadata.mutable_fields())[kRunnerNoticeKey].set_string_value(notice);
  for (const auto& [key, value] : additional) {
    (*metadata.mutable_fields())[key].set_string_value(value);
  }
  return metadata;
}

std::optional<std::string> NoticeOf(const tessaro_grpc::Annotation& annotation) {
  // An annotation without metadata yields protobuf's default empty message here, so no presence
  // check is needed.
  const auto& fields = annotation.data().metadata().fields();
  auto it = fields.find(kRunnerNoticeKey);
  if (it == fields.end()) return std::nullopt;
  // A key whose value is not a string gives an empty string rather than nullopt.
  return it->second.string_value();
}

// The bytes are stored as given, with no base64 encoding done here, and moved in to avoid a copy.
tessaro_grpc::RunnerItem FramePredictionItem(std::string jpeg) {
  tessaro_grpc::RunnerItem item;
  item.mutable_post_model_outputs_request()
      ->add_inputs()
      ->mutable_data()
      ->mutable_image()
      ->set_base64(std::move(jpeg));
  return item;
}

}  // namespace tessaro_protocol
