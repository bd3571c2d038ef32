/*
 * Checks how MakeAnnotations() turns a model output, an optional frame time and an optional notice
 * into annotations, and how its helpers build notice metadata and prediction requests. Regions are
 * split into one annotation each, while an output without regions yields a single one. A notice
 * travels in the annotation's metadata, where NoticeOf() finds it again. The fixture supplies the
 * logger that receives the clamping warnings.
 */
#include "auto_annotation/frame_annotations.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/log_capture.h"

namespace tessaro_protocol {
namespace {

using tessaro_grpc::Annotation;
using tessaro_grpc::Data;
using tessaro_protocol::logging::Level;
using tessaro_protocol::testing::LogCapture;

// The log prefix expected further down, "[task-a", holds the first six characters of this task id,
// so changing the id can break that test.
const AnnotationTarget kTarget{
    .input_id = "input-1", .task_id = "task-abcdef-1", .model_version_id = "version-1"};

class FrameAnnotationsTest : public ::testing::Test {
 protected:
  TaskLogger logger_{tessaro_protocol::logging::GetLogger(), kTarget.task_id};
};

tessaro_grpc::Region* AddRegion(Data& data, const std::string& concept_id, float top, float left,
                                float bottom, float right) {
  auto* region = data.add_regions();
  auto* box = region->mutable_region_info()->mutable_bounding_box();
  box->set_top_row(top);
  box->set_left_col(left);
  box->set_bottom_row(bottom);
  box->set_right_col(right);
  region->mutable_data()->add_concepts()->set_id(concept_id);
  return region;
}

TEST_F(FrameAnnotationsTest, OneAnnotationPerRegionWithTheFrameTimeFloored) {
  Data output;
  AddRegion(output, "cat", 0.1f, 0.1f, 0.2f, 0.2f);
  AddRegion(output, "dog", 0.3f, 0.3f, 0.4f, 0.4f);
  AddRegion(output, "owl", 0.5f, 0.5f, 0.6f, 0.6f);
  output.add_concepts()->set_id("not carried");

  // 1,234,500 µs is 1234.5 ms; the fraction is cut, giving 1234 in frame_info.
  const std::vector<Annotation> annotations =
      MakeAnnotations(kTarget, std::chrono::microseconds(1234500), &output, nullptr, logger_);
  ASSERT_EQ(annotations.size(), 3u);
  const char* ids[] = {"cat", "dog", "owl"};
  for (size_t i = 0; i < annotations.size(); ++i) {
    const Annotation& a = annotations[i];
    EXPECT_EQ(a.input_id(), "input-1");
    EXPECT_EQ(a.task_id(), "task-abcdef-1");
    EXPECT_EQ(a.status().code(), tessaro_grpc::ANNOTATION_SUCCESS);
    EXPECT_EQ(a.worker().model().model_version().id(), "version-1");
    EXPECT_FALSE(a.data().has_metadata());
    ASSERT_EQ(a.data().frames_size(), 1);
    EXPECT_EQ(a.data().frames(0).frame_info().time(), 1234u);
    const Data& frame_data = a.data().frames(0).data();
    ASSERT_EQ(frame_data.regions_size(), 1);
    EXPECT_EQ(frame_data.regions(0).data().concepts(0).id(), ids[i]);
    // The concept on the output itself is left behind once there are regions, though an output
    // without regions does carry its concepts.
    EXPECT_EQ(frame_data.concepts_size(), 0);
    EXPECT_EQ(NoticeOf(a), std::nullopt);
  }
}

TEST_F(FrameAnnotationsTest, OutputWithoutRegionsIsOneAnnotationAndNoticesHaveNoFrame) {
  Data concepts_only;
  concepts_only.add_concepts()->set_id("sky");
  auto annotations = MakeAnnotations(kTarget, Seconds(2), &concepts_only, nullptr, logger_);
  ASSERT_EQ(annotations.size(), 1u);
  EXPECT_EQ(annotations[0].data().frames(0).frame_info().time(), 2000u);
  EXPECT_EQ(annotations[0].data().frames(0).data().concepts(0).id(), "sky");

  const google::protobuf::Struct failed =
      NoticeMetadata(kTaskFailedNotice, {{"error", "ffmpeg died"}});
  // With neither a time nor an output there is no frame to attach, so the notice stands alone in
  // the metadata.
  annotations = MakeAnnotations(kTarget, std::nullopt, nullptr, &failed, logger_);
  ASSERT_EQ(annotations.size(), 1u);
  EXPECT_EQ(annotations[0].data().frames_size(), 0);
  EXPECT_EQ(NoticeOf(annotations[0]), "task-failed");
  EXPECT_EQ(annotations[0].data().metadata().fields().at("error").string_value(), "ffmpeg died");

  // A notice about a frame carries the frame's time but no frame data.
  const google::protobuf::Struct empty = NoticeMetadata(kEmptyFramesNotice);
  annotations = MakeAnnotations(kTarget, std::chrono::milliseconds(40), nullptr, &empty, logger_);
  ASSERT_EQ(annotations[0].data().frames_size(), 1);
  EXPECT_EQ(annotations[0].data().frames(0).frame_info().time(), 40u);
  // The null output shows as an unset data field, not as an empty message.
  EXPECT_FALSE(annotations[0].data().frames(0).has_data());
}

TEST_F(FrameAnnotationsTest, AdditionalMetadataWinsOnASharedKey) {
  // The notice itself is stored under runner_notice, so an additional entry with that key replaces
  // "task-failed" with "other".
  const auto metadata = NoticeMetadata("task-failed", {{"runner_notice", "other"}, {"a", "b"}});
  EXPECT_EQ(metadata.fields().at("runner_notice").string_value(), "other");
  EXPECT_EQ(metadata.fields().at("a").string_value(), "b");
}

TEST_F(FrameAnnotationsTest, BoxesAreClampedIntoTheUnitSquareWithOneWarning) {
  struct Case {
    float top, left, bottom, right;
    float want_top, want_left, want_bottom, want_right;
    const char* warning;  // nullptr: none
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The long decimals are the float inputs widened to double: -0.1f prints as
  // -0.10000000149011612. Values exactly on 0 or 1 are inside the square and give no warning. NaN
  // becomes 1.0, not 0.0, and two bad sides of one box share one message.
  const Case cases[] = {
      {-0.1f, 0.2f, 0.5f, 1.2f, 0.0f, 0.2f, 0.5f, 1.0f,
       "clamping bounding box top row value -0.10000000149011612 to 0.0, right column value "
       "1.2000000476837158 to 1.0"},
      {0.0f, 0.25f, 1.0f, 0.5f, 0.0f, 0.25f, 1.0f, 0.5f, nullptr},
      {nan, 0.5f, 2.0f, 0.5f, 1.0f, 0.5f, 1.0f, 0.5f,
       "clamping bounding box top row value nan to 1.0, bottom row value 2.0 to 1.0"},
  };
  for (const Case& c : cases) {
    // A new capture for each case keeps an earlier warning from being found when the next case
    // expects none.
    LogCapture logs;
    Data output;
    AddRegion(output, "x", c.top, c.left, c.bottom, c.right);
    auto annotations = MakeAnnotations(kTarget, Seconds(1), &output, nullptr, logger_);
    const auto& box =
        annotations[0].data().frames(0).data().regions(0).region_info().bounding_box();
    EXPECT_EQ(box.top_row(), c.want_top);
    EXPECT_EQ(box.left_col(), c.want_left);
    EXPECT_EQ(box.bottom_row(), c.want_bottom);
    EXPECT_EQ(box.right_col(), c.want_right);
    if (c.warning) {
      EXPECT_TRUE(logs.Contains(Level::kWarning, std::string("[task-a 0:00:01] ") + c.warning))
          << c.warning;
    } else {
      EXPECT_FALSE(logs.Contains("clamping"));
    }
  }
  // The model's own output is left as it was.
  Data output;
  // The clamp works on a copy in the annotation, so the caller can still use the raw coordinates
  // after the call.
  AddRegion(output, "x", -1.0f, 0.0f, 0.0f, 0.0f);
  MakeAnnotations(kTarget, Seconds(1), &output, nullptr, logger_);
  EXPECT_EQ(output.regions(0).region_info().bounding_box().top_row(), -1.0f);
}

TEST_F(FrameAnnotationsTest, PredictionRequestHoldsOnlyTheFrame) {
  // The j after \xD8 also ends the hex escape; text beginning with a digit or a to f would be read
  // as part of it. The bytes go into the base64 field as they are, without being encoded.
  const tessaro_grpc::RunnerItem item = FramePredictionItem("\xFF\xD8jpeg\xFF\xD9");
  tessaro_grpc::RunnerItem expected;
  expected.mutable_post_model_outputs_request()
      ->add_inputs()
      ->mutable_data()
      ->mutable_image()
      ->set_base64("\xFF\xD8jpeg\xFF\xD9");
  EXPECT_EQ(item.SerializeAsString(), expected.SerializeAsString());
}

}  // namespace
}  // namespace tessaro_protocol
