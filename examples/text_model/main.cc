// text-model: serves the example text model. See README.md.
#include <memory>
#include <utility>

#include "common/program.h"
#include "text_model.h"

// Gives the shared program runner this model's name, default id and a factory that moves the
// parsed options into a new TextModel; its result is the exit status.
int main(int argc, char** argv) {
  return examples::RunProgram(
      {.name = "text-model",
       .description = "Example Tessaro runner: reverses, splits and echoes text",
       .default_runner_id = "local-text-runner"},
      argc, argv, [](tessaro_protocol::RunnerOptions options) {
        return std::make_unique<text_model::TextModel>(std::move(options));
      });
}
