// An example model that looks at images: it decodes each input's JPEG
// (data.image.base64 holds the raw JPEG bytes) and finds its strongly
// coloured areas (colour_regions.h).
//
// Outputs of predict (one Output per input, its input.id set to the
// input's id): data.regions holds one Region per colour found (its largest
// area), with
//   region_info.bounding_box  the box of the area, normalised
//   data.concepts[0]          id and name the colour ("red", ...), value
//                             the share of the box the area fills
//   value                     the same share
// An image without such colours gets an Output without regions. An input
// that is not a JPEG image gets an Output whose status is FAILURE, with a
// description saying which input and why; the response status is then
// FAILURE too, with the first such description. (The runner may split an
// item's inputs into batches and merge their outputs under the first
// batch's status: per-output statuses are what always arrive.)
//
// generate yields predict's output once; stream yields it for every chunk.
//
// The model serves auto-annotation items as well: each video frame arrives
// as one JPEG input, and the regions become the frame's annotations (the
// task picks the colours it wants by concept id).
//
// Threads: the model operations run on the runner's worker threads and on
// auto-annotation task threads, several at once; the model keeps no
// mutable state.
#ifndef TESSARO_EXAMPLES_IMAGE_MODEL_IMAGE_MODEL_H_
#define TESSARO_EXAMPLES_IMAGE_MODEL_IMAGE_MODEL_H_

#include "colour_regions.h"
#include "tessaro_protocol/runner/base_runner.h"

namespace image_model {

using tessaro_protocol::Generator;
using tessaro_protocol::RunnerItem;
using tessaro_protocol::RunnerItemOutput;

class ImageModel : public tessaro_protocol::BaseRunner {
 public:
  // Without an auto-annotation task factory in `options`, the model uses
  // tessaro_protocol::AutoAnnotationTaskFactory().
  explicit ImageModel(tessaro_protocol::RunnerOptions options, ColourOptions colours = {});
  ~ImageModel() override;

  RunnerItemOutput get_runner_item_output_for_status(const tessaro_grpc::Status& status) override;
  RunnerItemOutput runner_item_predict(const RunnerItem& request) override;
  Generator<RunnerItemOutput> runner_item_generate(const RunnerItem& request) override;
  Generator<RunnerItemOutput> runner_item_stream(Generator<RunnerItem> request_iterator) override;

 private:
  const ColourOptions colours_;
};

}  // namespace image_model

#endif  // TESSARO_EXAMPLES_IMAGE_MODEL_IMAGE_MODEL_H_
