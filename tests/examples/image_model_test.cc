// The example image model on real JPEGs: painted images encoded with
// libturbojpeg, frames and videos made by ffmpeg, and a whole runner
// annotating a video through the in-process fake API.
#include <turbojpeg.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auto_annotation/frame_annotations.h"
#include "image_model/colour_regions.h"
#include "image_model/image_model.h"
#include "image_model/jpeg_decoder.h"
#include "runner/abort.h"
#include "runner/settings.h"
#include "support/echo_runner.h"
#include "support/runner_api.h"
#include "support/scoped_env.h"
#include "support/task_runners.h"
#include "support/test_videos.h"
#include "support/wait.h"

namespace image_model {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A filled rectangle in pixels, with (x, y) as its top left corner, and its RGB colour. It serves
// both to paint an image and to state where a box is expected.
struct Rect {
  int x, y, w, h;
  uint8_t r, g, b;
};

// A `width` x `height` image of `background` with `rects` painted on it.
RgbImage Paint(int width, int height, uint8_t background, const std::vector<Rect>& rects) {
  // Rows are packed without padding, three bytes per pixel. The background fills the three
  // channels alike, so it is a shade of grey: 255 gives white.
  RgbImage image{.width = width, .height = height};
  image.pixels.assign(static_cast<size_t>(width) * height * 3, background);
  for (const Rect& rect : rects) {
    for (int y = rect.y; y < rect.y + rect.h; ++y) {
      for (int x = rect.x; x < rect.x + rect.w; ++x) {
        // Rows come first: in an image 160 wide, pixel (40, 30) starts at byte (30 * 160 + 40) * 3
        // = 14520. The index is not checked, so a rectangle must lie wholly inside the image.
        uint8_t* p = &image.pixels[(static_cast<size_t>(y) * width + x) * 3];
        p[0] = rect.r;
        p[1] = rect.g;
        p[2] = rect.b;
      }
    }
  }
  return image;
}

// Compresses at quality 90, by default with 4:2:0 chroma subsampling, which halves the colour
// resolution in both directions. Colour edges therefore come back slightly blurred, and the tests
// allow for it with a tolerance.
std::string EncodeJpeg(const RgbImage& image, int subsampling = TJSAMP_420) {
  tjhandle handle = tjInitCompress();
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // A null buffer with size 0 lets the library allocate the output, which is why tjFree releases
  // it below. The pitch of 0 means tightly packed rows, as Paint makes them.
  const int rc = tjCompress2(handle, image.pixels.data(), image.width, 0, image.height, TJPF_RGB,
                             &buffer, &size, subsampling, 90, 0);
  EXPECT_EQ(rc, 0) << tjGetErrorStr2(handle);
  // Copies the bytes with their explicit length, since JPEG data contains zero bytes, and does so
  // before the library's buffer is freed.
  std::string jpeg(reinterpret_cast<const char*>(buffer), size);
  tjFree(buffer);
  tjDestroy(handle);
  return jpeg;
}

// Reads in binary mode, so the JPEG bytes arrive unchanged. A file that can't be opened gives an
// empty string, not an error.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// One 320x240 JPEG frame of ffmpeg's test pattern.
std::string TestPatternFrame() {
  return tessaro_protocol::testing::GeneratedVideo(
      "test_pattern_frame.jpg",
      {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=1", "-frames:v", "1", "-q:v", "2"});
}

// 2 s at 5 frames per second of a 20x20 red square on white, 160x120,
// moving 40 px per second from (10, 50) to the right.
std::string MovingRedSquareVideo() {
  // The overlay's x is 10 + 40 * t. The last of the ten frames is at t = 1.8, where the square
  // spans 82 to 102 px, so it stays inside the 160 px width throughout.
  return tessaro_protocol::testing::GeneratedVideo(
      "moving_red_square.mp4",
      {"-f", "lavfi", "-i", "color=white:size=160x120:rate=5:duration=2", "-f", "lavfi", "-i",
       "color=red:size=20x20:rate=5:duration=2", "-filter_complex",
       "[0][1]overlay=x='10+40*t':y=50:shortest=1", "-c:v", "mpeg4", "-q:v", "2"});
}

// Builds a unary item with one input per image, with ids "img-0", "img-1" and so on in the order
// given. The tests look for these ids in outputs and error texts. The field takes the raw JPEG
// bytes here, not encoded text.
RunnerItem ImageItem(const std::string& id, const std::vector<std::string>& images) {
  RunnerItem item = tessaro_protocol::testing::Item(id, tessaro_grpc::UNARY_UNARY, 0);
  for (size_t i = 0; i < images.size(); ++i) {
    tessaro_grpc::Input* input = item.mutable_post_model_outputs_request()->add_inputs();
    input->set_id("img-" + std::to_string(i));
    input->mutable_data()->mutable_image()->set_base64(images[i]);
  }
  return item;
}

TEST(ColourRegionsTest, BoxesLieWhereTheColoursWerePainted) {
  struct Case {
    std::string name;
    RgbImage image;
    // colour, then the painted box in pixels (x, y, w, h)
    std::vector<std::pair<std::string, Rect>> expected;
  };
  const Rect red{40, 30, 40, 30, 230, 20, 20};
  const Rect blue{100, 72, 48, 40, 30, 40, 220};
  const Rect yellow{8, 88, 24, 24, 240, 230, 20};
  // The expected regions stand in the order in which they must be returned, as the loop compares
  // them by index. That is neither the painting order nor by size: yellow (576 px) comes before
  // blue (1920 px). In the second case the 16x16 patch has 256 px against 1200 for the other red
  // one. The grey case includes a patch with a slight blue cast, which must not count as a colour.
  const std::vector<Case> cases = {
      {"three colours on white",
       Paint(160, 120, 255, {red, blue, yellow}),
       {{"red", red}, {"yellow", yellow}, {"blue", blue}}},
      // Only the larger area of a colour counts.
      {"two red patches", Paint(160, 120, 255, {{8, 8, 16, 16, 230, 20, 20}, red}), {{"red", red}}},
      {"grey shades only", Paint(160, 120, 128, {{10, 10, 50, 50, 90, 90, 110}}), {}},
      {"a speck below the minimum", Paint(160, 120, 255, {{5, 5, 3, 3, 230, 20, 20}}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Through a real JPEG, with its chroma subsampling blurring the edges.
    auto decoded = DecodeJpeg(EncodeJpeg(c.image));
    // The decoder returns either an image or an error text. Stopping here keeps the std::get below
    // from throwing, and the failure message shows the decoder's reason.
    ASSERT_TRUE(std::holds_alternative<RgbImage>(decoded)) << std::get<std::string>(decoded);
    const RgbImage& image = std::get<RgbImage>(decoded);
    const std::vector<ColourRegion> regions =
        FindColourRegions(image.pixels.data(), image.width, image.height);
    // An assertion that ends the test, because the loop below indexes the expected list by the
    // regions found.
    ASSERT_EQ(regions.size(), c.expected.size());
    for (size_t i = 0; i < regions.size(); ++i) {
      const auto& [colour, rect] = c.expected[i];
      EXPECT_EQ(regions[i].colour, colour);
      const double tolerance = 2.0;  // pixels
      // Box edges are fractions of the image size, so they are scaled back to pixels before the
      // comparison. For the red patch, left * 160 must be near 40 and right * 160 near 80.
      EXPECT_NEAR(regions[i].box.left * image.width, rect.x, tolerance) << colour;
      EXPECT_NEAR(regions[i].box.top * image.height, rect.y, tolerance) << colour;
      EXPECT_NEAR(regions[i].box.right * image.width, rect.x + rect.w, tolerance) << colour;
      EXPECT_NEAR(regions[i].box.bottom * image.height, rect.y + rect.h, tolerance) << colour;
      EXPECT_GT(regions[i].density, 0.8) << colour;
      // Coverage is the share of the whole image: the red patch gives 40 * 30 / 19200 = 0.0625.
      EXPECT_NEAR(regions[i].coverage, rect.w * rect.h / (160.0 * 120.0), 0.01) << colour;
    }
  }
}

class ImageModelTest : public ::testing::Test {
 protected:
  // Not started in these tests: they call runner_item_predict directly, so neither polling nor an
  // API is involved.
  ImageModel model_{tessaro_protocol::testing::TestRunnerOptions()};
};

TEST_F(ImageModelTest, AFrameOfTheTestPatternHasItsColourBars) {
  const RunnerItemOutput out =
      model_.runner_item_predict(ImageItem("t-1", {ReadFile(TestPatternFrame())}));
  const auto& response = out.multi_output_response();
  ASSERT_EQ(response.status().code(), tessaro_grpc::SUCCESS) << response.status().description();
  ASSERT_EQ(response.outputs_size(), 1);
  EXPECT_EQ(response.outputs(0).input().id(), "img-0");
  std::vector<std::string> colours;
  for (const tessaro_grpc::Region& region : response.outputs(0).data().regions()) {
    const tessaro_grpc::BoundingBox& box = region.region_info().bounding_box();
    EXPECT_LE(0, box.top_row());
    // Strictly less, so a box without height fails, while the outer limits 0 and 1 are allowed for
    // a bar that touches the image's edge.
    EXPECT_LT(box.top_row(), box.bottom_row());
    EXPECT_LE(box.bottom_row(), 1);
    EXPECT_LE(0, box.left_col());
    EXPECT_LT(box.left_col(), box.right_col());
    EXPECT_LE(box.right_col(), 1);
    ASSERT_EQ(region.data().concepts_size(), 1);
    const tessaro_grpc::Concept& concept_ = region.data().concepts(0);
    EXPECT_EQ(concept_.id(), concept_.name());
    EXPECT_GE(concept_.value(), 0.5) << concept_.id();
    EXPECT_LE(concept_.value(), 1);
    colours.push_back(concept_.id());
  }
  // testsrc paints solid areas of many hues, filling their boxes well
  // enough for a task's usual threshold of 0.5.
  EXPECT_GE(colours.size(), 4u) << ::testing::PrintToString(colours);
}

TEST_F(ImageModelTest, AnInputThatIsNotAJpegFailsNamingItself) {
  // Sent as the first input beside each bad one, to show that a failing input doesn't spoil the
  // output of its neighbour. The 20-byte prefix of this image begins like a JPEG but ends too
  // soon, so just the word "JPEG" is required of its message.
  const std::string good = EncodeJpeg(Paint(32, 32, 255, {}));
  for (const auto& [bad, reason] : std::vector<std::pair<std::string, std::string>>{
           {"hello, world", "not a JPEG image"},
           {"", "not a JPEG image"},
           {good.substr(0, 20), "JPEG"},
           {"\x89PNG\r\n\x1a\n", "not a JPEG image"}}) {
    const RunnerItemOutput out = model_.runner_item_predict(ImageItem("bad", {good, bad}));
    const auto& response = out.multi_output_response();
    // One failed input makes the whole response a failure, although the first output is a success.
    // The overall description is the same text as that of the failing output.
    EXPECT_EQ(response.status().code(), tessaro_grpc::FAILURE);
    EXPECT_THAT(response.status().description(), HasSubstr("input 'img-1': "));
    EXPECT_THAT(response.status().description(), HasSubstr(reason));
    ASSERT_EQ(response.outputs_size(), 2);
    EXPECT_EQ(response.outputs(0).status().code(), tessaro_grpc::SUCCESS);
    EXPECT_EQ(response.outputs(1).status().description(), response.status().description());
  }
}

// A whole runner serving an auto-annotation item: the boxes it uploads
// follow a red square across a real video.
TEST(ImageModelAnnotationTest, BoxesFollowAMovingRedSquare) {
  const std::string video = MovingRedSquareVideo();

  tessaro_protocol::testing::ScopedEnv env;
  env.Unset("TESSARO_MAX_BATCH_SIZE");
  tessaro_protocol::MutableRunnerSettingsForTesting().control_channel_enable = false;
  tessaro_protocol::testing::RunnerApi api;
  tessaro_protocol::RunnerOptions options = tessaro_protocol::testing::TestRunnerOptions();
  // Points the runner at the fake API in this process; it must be set before the options are moved
  // into the model.
  options.base_url = api.api().address();
  options.num_parallel_polls = 1;
  ImageModel model(std::move(options));
  // The runner's loop gets a thread of its own, as this one has to play the API's side until
  // stop() is called.
  std::thread loop([&] { model.start(); });

  RunnerItem item = tessaro_protocol::testing::Item("task-abc-1", tessaro_grpc::UNARY_UNARY, 0);
  *item.mutable_auto_annotation_request() = tessaro_protocol::testing::TaskRequest(video);
  // The id under which the model reports red areas, and the one that the uploaded regions are
  // checked for below.
  item.mutable_auto_annotation_request()
      ->mutable_task()
      ->mutable_concepts(0)
      ->mutable_concept()
      ->set_id("red");
  const auto posted = api.Serve(item);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].runner_item_outputs(0).multi_output_response().status().description(),
            "Auto-annotation task started.");
  // The post above says just that the task has started; annotations arrive later. The test waits
  // for a notice of any text, so a task that fails ends the wait as well, and the comparison after
  // the join then shows which notice came.
  EXPECT_TRUE(tessaro_protocol::testing::WaitUntil(
      [&] { return !tessaro_protocol::testing::Notices(api.api().annotations()).empty(); }));
  model.stop();
  loop.join();

  const std::vector<tessaro_grpc::Annotation> annotations = api.api().annotations();
  EXPECT_EQ(tessaro_protocol::testing::Notices(annotations),
            std::vector<std::string>{tessaro_protocol::kTaskCompletedNotice});
  int boxes = 0;
  for (const tessaro_grpc::Annotation& annotation : annotations) {
    // Notices travel in the same list as the boxes but are no frame results, so they are left out
    // of the count.
    if (tessaro_protocol::NoticeOf(annotation)) continue;
    const tessaro_grpc::Frame& frame = annotation.data().frames(0);
    ASSERT_EQ(frame.data().regions_size(), 1);
    const tessaro_grpc::Region& region = frame.data().regions(0);
    EXPECT_EQ(region.data().concepts(0).id(), "red");
    const tessaro_grpc::BoundingBox& box = region.region_info().bounding_box();
    // Frame times are in milliseconds. For a frame at 600 ms the left edge is expected at 10 + 40
    // * 0.6 = 34 px and the right one 20 px further, at 54.
    const double seconds = frame.frame_info().time() / 1000.0;
    const double tolerance = 3.0;  // pixels: the video's chroma is subsampled
    EXPECT_NEAR(box.left_col() * 160, 10 + 40 * seconds, tolerance) << seconds;
    EXPECT_NEAR(box.right_col() * 160, 30 + 40 * seconds, tolerance) << seconds;
    EXPECT_NEAR(box.top_row() * 120, 50, tolerance) << seconds;
    EXPECT_NEAR(box.bottom_row() * 120, 70, tolerance) << seconds;
    ++boxes;
  }
  // Two seconds at five frames per second, with one box per frame. Without this count the loop
  // would pass even if no boxes had been uploaded.
  EXPECT_EQ(boxes, 10);
  tessaro_protocol::testing::DrainAborts();
}

}  // namespace
}  // namespace image_model
