/*
 * Turns each input's JPEG bytes into pixels, the pixels into colour regions, and the regions into
 * response messages. Predict does all of that work; generate and stream are coroutines that call
 * it, so a change to predict reaches all three operations. A bad input is recorded on its own
 * output and the loop goes on, which keeps outputs and inputs matched one for one. The colour
 * options are const, so worker threads can share them without a lock.
 */
#include "image_model.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "jpeg_decoder.h"
#include "tessaro_protocol/auto_annotation/task_factory.h"

namespace image_model {
namespace {

// Runs on the way into the base class constructor, so the factory is in place before BaseRunner
// receives the options. A factory the caller has set is kept.
tessaro_protocol::RunnerOptions WithAutoAnnotation(tessaro_protocol::RunnerOptions options) {
  if (!options.auto_annotation_task_factory) {
    options.auto_annotation_task_factory = tessaro_protocol::AutoAnnotationTaskFactory();
  }
  return options;
}

// The density doubles as region value and concept value: an area of 50 pixels in a 10 by 10 box
// reports 0.5 in both. The new region belongs to `data`.
void AddRegion(const ColourRegion& found, tessaro_grpc::Data& data) {
  tessaro_grpc::Region* region = data.add_regions();
  tessaro_grpc::BoundingBox* box = region->mutable_region_info()->mutable_bounding_box();
  box->set_top_row(static_cast<float>(found.box.top));
  box->set_left_col(static_cast<float>(found.box.left));
  box->set_bottom_row(static_cast<float>(found.box.bottom));
  box->set_right_col(static_cast<float>(found.box.right));
  region->set_value(static_cast<float>(found.density));
  tessaro_grpc::Concept* concept_ = region->mutable_data()->add_concepts();
  concept_->set_id(found.colour);
  concept_->set_name(found.colour);
  concept_->set_value(static_cast<float>(found.density));
}

std::string InputName(const tessaro_grpc::Input& input) {
  return input.id().empty() ? std::string("an input without id") : "input '" + input.id() + "'";
}

}  // namespace

ImageModel::ImageModel(tessaro_protocol::RunnerOptions options, ColourOptions colours)
    : BaseRunner(WithAutoAnnotation(std::move(options))), colours_(colours) {}

// A worker or task may still run the model until start() has returned.
ImageModel::~ImageModel() { stop(); }

RunnerItemOutput ImageModel::get_runner_item_output_for_status(const tessaro_grpc::Status& status) {
  RunnerItemOutput out;
  *out.mutable_multi_output_response()->mutable_status() = status;
  return out;
}

RunnerItemOutput ImageModel::runner_item_predict(const RunnerItem& request) {
  RunnerItemOutput out;
  auto* response = out.mutable_multi_output_response();
  response->mutable_status()->set_code(tessaro_grpc::SUCCESS);
  for (const tessaro_grpc::Input& input : request.post_model_outputs_request().inputs()) {
    tessaro_grpc::Output* output = response->add_outputs();
    output->mutable_status()->set_code(tessaro_grpc::SUCCESS);
    output->mutable_input()->set_id(input.id());
    std::variant<RgbImage, std::string> decoded = DecodeJpeg(input.data().image().base64());
    // get_if gives null when the variant holds an image, so past this branch the std::get below
    // cannot throw.
    if (auto* error = std::get_if<std::string>(&decoded)) {
      const std::string description = InputName(input) + ": " + *error +
                                      "; the image model reads JPEG bytes from " +
                                      "data.image.base64";
      output->mutable_status()->set_code(tessaro_grpc::FAILURE);
      output->mutable_status()->set_description(description);
      // The first failure names itself in the response status.
      if (response->status().code() != tessaro_grpc::FAILURE) {
        response->mutable_status()->set_code(tessaro_grpc::FAILURE);
        response->mutable_status()->set_description(description);
      }
      continue;
    }
    const RgbImage& image = std::get<RgbImage>(decoded);
    for (const ColourRegion& found :
         FindColourRegions(image.pixels.data(), image.width, image.height, colours_)) {
      // Data is created on the first region found, so an image without colours leaves the output's
      // data unset.
      AddRegion(found, *output->mutable_data());
    }
  }
  return out;
}

Generator<RunnerItemOutput> ImageModel::runner_item_generate(const RunnerItem& request) {
  // `request` is a reference that is read when the coroutine body runs, so the caller must keep
  // the item alive until the output has been pulled.
  co_yield runner_item_predict(request);
}

Generator<RunnerItemOutput> ImageModel::runner_item_stream(Generator<RunnerItem> request_iterator) {
  while (std::optional<RunnerItem> chunk = request_iterator.next()) {
    co_yield runner_item_predict(*chunk);
  }
}

}  // namespace image_model
