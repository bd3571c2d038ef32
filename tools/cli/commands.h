// The commands of the `tessaro` tool. Each returns the process's exit
// status and writes what the user sees to `out`; failures the user must
// act on are thrown as CliError (one line, and an exit status).
#ifndef TESSARO_TOOLS_CLI_COMMANDS_H_
#define TESSARO_TOOLS_CLI_COMMANDS_H_

#include <chrono>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "local_api_client.h"
#include "render.h"

namespace tessaro_cli {

struct CommandOptions {
  // How long an item may wait for a runner before the tool gives up on it
  // (and cancels it).
  std::chrono::milliseconds pickup_timeout = std::chrono::seconds(30);
  // Print each output's arrival time relative to the submission.
  bool timing = false;
  // The id of a submitted predict, generate or stream item; empty: the
  // local API chooses.
  std::string item_id;
  // The runner id a submitted item is routed to; empty: any runner.
  std::string runner_id;
};

// One input per text, its data.text.raw set to it.
std::vector<tessaro_grpc::Input> TextInputs(const std::vector<std::string>& texts);

// Submits one item of `method` with `inputs`, prints its outputs as they
// arrive.
int RunItem(LocalApiClient& api, tessaro_grpc::RunnerMethodType method,
            const std::vector<tessaro_grpc::Input>& inputs, const CommandOptions& options,
            std::ostream& out);

// A bidirectional item: each line of `in` is one chunk (one text input),
// the end of `in` ends the request stream; outputs are printed as they
// arrive.
int RunStream(LocalApiClient& api, std::istream& in, const CommandOptions& options,
              std::ostream& out);

// Cancels an item, or the running item of task `task_id` when `item_id` is
// empty, and says what became of it; an item that was over already, or
// whose runner could not be told, is an error.
int Cancel(LocalApiClient& api, const std::string& item_id, const std::string& task_id,
           std::ostream& out);

// Prints the outputs an item received so far (and those still to come,
// until it ends), then its final state.
int Show(LocalApiClient& api, const std::string& item_id, std::ostream& out);

// Lists the annotations stored for a task: frame time, concepts and box of
// each, and its notices.
int ListAnnotations(LocalApiClient& api, const std::string& task_id, std::ostream& out);

struct AnnotateOptions {
  std::string video;  // a local path (made absolute) or a URL
  std::vector<std::string> concepts;
  uint32_t sample_ms = 0;
  float threshold = 0.5f;
  std::string task_id;  // empty: one is made up
  // Redraw the progress line in place (a terminal) instead of printing a
  // line whenever it changes.
  bool redraw = false;
  // After a successful task, draw what this run found (Render()): its
  // output and sheet set, task_id, item_id and video are filled in.
  RenderOptions render;
};
// Submits an auto-annotation item and shows the task's progress until its
// completion or failure notice, then renders it if asked to.
int Annotate(LocalApiClient& api, const AnnotateOptions& annotate, const CommandOptions& options,
             std::ostream& out);

int Status(LocalApiClient& api, int limit, std::ostream& out);

}  // namespace tessaro_cli

#endif  // TESSARO_TOOLS_CLI_COMMANDS_H_
