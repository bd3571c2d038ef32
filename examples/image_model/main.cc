// image-model: serves the example image model. See README.md.
#include <memory>
#include <utility>

#include "common/program.h"
#include "image_model.h"

// Gives the shared program runner this model's name, default id and a factory that moves the
// parsed options into a new ImageModel; its result is the exit status.
int main(int argc, char** argv) {
  return examples::RunProgram(
      {.name = "image-model",
       .description = "Example Tessaro runner: finds strongly coloured areas in JPEG images",
       .default_runner_id = "local-image-runner"},
      argc, argv, [](tessaro_protocol::RunnerOptions options) {
        return std::make_unique<image_model::ImageModel>(std::move(options));
      });
}
