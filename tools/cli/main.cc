// tessaro: the command-line client of the local API.
//
//   tessaro local-api [--port 7811] [--data-dir DIR]   start the local API
//   tessaro predict TEXT... [--empty-input]              one predict item
//   tessaro generate TEXT                                streamed outputs
//   tessaro stream < lines                               one chunk per line
//   tessaro cancel ITEM | --task TASK
//   tessaro show ITEM                                    outputs of an item
//   tessaro annotations TASK                             a task's annotations
//   tessaro annotate VIDEO --concept red [--sample-ms 200] [--render OUT.mp4]
//   tessaro render TASK VIDEO -o OUT.mp4 [--sheet SHEET.png]  boxes drawn
//   tessaro status                                       runners, queues, items
//
// --runner ID routes a submitted item to the runner of that id; by default
// any runner takes it.
//
// --api (or TESSARO_LOCAL_API) names the local API, 127.0.0.1:7811 by
// default; TESSARO_LOCAL_API_TOKEN (or --token) is the token of one that
// serves beyond loopback. Errors are one line on standard error with a
// non-zero exit status: 1 the item or task failed, 3 no local API, 4
// unknown item, 5 no runner picked the item up in time, 6 the item was
// cancelled, 7 nothing to cancel (the item was over), 8 the local API
// refused the token, 9 the local API did not answer in time.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "tessaro_protocol/common/metrics.h"

namespace {

constexpr char kDefaultPort[] = "7811";
constexpr char kDefaultApi[] = "127.0.0.1:7811";

// Replaces this process with the local API program installed beside this
// one (or found on PATH).
[[noreturn]] void ExecLocalApi(const std::vector<std::string>& args) {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  std::vector<std::string> candidates;
  if (!error) {
    candidates.push_back((self.parent_path() / "tessaro-local-api").string());
    candidates.push_back((self.parent_path() / "../local_api/tessaro-local-api").string());
  }
  std::vector<char*> argv;
  std::string name = "tessaro-local-api";
  argv.push_back(name.data());
  // Where the client looks by default, unless told otherwise.
  std::vector<std::string> owned = args;
  bool has_port = false;
  for (const std::string& a : args)
    has_port = has_port || a == "--port" || a.starts_with("--port=");
  if (!has_port) owned.insert(owned.begin(), {"--port", kDefaultPort});
  for (std::string& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (const std::string& path : candidates) {
    if (::access(path.c_str(), X_OK) == 0) ::execv(path.c_str(), argv.data());
  }
  ::execvp("tessaro-local-api", argv.data());
  std::cerr << "error: cannot start tessaro-local-api: not found beside " << self.string()
            << " or on PATH\n";
  std::exit(127);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Command-line client of the local Tessaro API", "tessaro"};
  app.set_version_flag("--version", "tessaro " + std::string(tessaro_protocol::metrics::Version()));
  app.require_subcommand(1);
  const char* env_api = std::getenv("TESSARO_LOCAL_API");
  std::string api = env_api != nullptr && *env_api != '\0' ? env_api : kDefaultApi;
  app.add_option("--api", api, "host:port of the local API (env TESSARO_LOCAL_API)");
  const char* env_token = std::getenv("TESSARO_LOCAL_API_TOKEN");
  std::string token = env_token != nullptr ? env_token : "";
  app.add_option("--token", token,
                 "token of a local API served beyond loopback (better: env "
                 "TESSARO_LOCAL_API_TOKEN, which other users cannot see)");
  double pickup_seconds = 30;
  app.add_option("--pickup-timeout", pickup_seconds,
                 "seconds an item may wait for a runner before it is given up")
      ->check(CLI::PositiveNumber);
  bool timing = false;
  app.add_flag("--timing", timing, "show when each output arrived, from the submission");
  std::string item_id;
  app.add_option("--item-id", item_id, "id of the submitted item (default: the API's choice)");
  std::string runner_id;
  app.add_option("--runner", runner_id,
                 "id of the runner that should serve the submitted item (default: any runner)");

  CLI::App* local_api = app.add_subcommand("local-api", "start the local API (in the foreground)");
  local_api->prefix_command();  // everything else goes to tessaro-local-api

  std::vector<std::string> texts;
  CLI::App* predict = app.add_subcommand("predict", "run one predict item, one input per TEXT");
  predict->add_option("text", texts, "input texts");
  bool empty_input = false;
  predict->add_flag("--empty-input", empty_input,
                    "add an input without data, to see how the model answers one");
  predict->require_option(1, 0);
  std::string generate_text;
  CLI::App* generate = app.add_subcommand("generate", "run one generate item, print each output");
  generate->add_option("text", generate_text, "input text")->required();
  CLI::App* stream = app.add_subcommand(
      "stream", "run one bidirectional item: each line of standard input is one chunk");

  std::string cancel_id;
  std::string cancel_task;
  CLI::App* cancel = app.add_subcommand("cancel", "cancel an item, or the running item of a task");
  CLI::Option* cancel_item_option = cancel->add_option("item", cancel_id, "item id");
  CLI::Option* cancel_task_option =
      cancel->add_option("--task", cancel_task, "task id (its running item)");
  cancel_item_option->excludes(cancel_task_option);
  cancel->require_option(1);

  tessaro_cli::AnnotateOptions annotate_options;
  CLI::App* annotate = app.add_subcommand("annotate", "annotate a video with a model");
  annotate->add_option("video", annotate_options.video, "video file or URL")->required();
  annotate->add_option("--concept,-c", annotate_options.concepts, "concept to annotate (repeat)")
      ->required();
  annotate->add_option("--sample-ms", annotate_options.sample_ms,
                       "predict at most one frame per this many milliseconds");
  annotate
      ->add_option("--threshold", annotate_options.threshold,
                   "lowest concept value that makes an annotation")
      ->check(CLI::Range(0.0, 1.0));
  annotate->add_option("--task-id", annotate_options.task_id, "task id (default: made up)");
  annotate->add_option("--render", annotate_options.render.output,
                       "then draw the boxes found into this video (see render)");
  annotate->add_option("--sheet", annotate_options.render.sheet,
                       "then write a contact sheet of the annotated frames (PNG)");

  std::string show_id;
  CLI::App* show = app.add_subcommand("show", "print an item's outputs and state");
  show->add_option("item", show_id, "item id")->required();
  std::string annotations_task;
  CLI::App* annotations = app.add_subcommand("annotations", "list the annotations of a task");
  annotations->add_option("task", annotations_task, "task id")->required();

  tessaro_cli::RenderOptions render_options;
  CLI::App* render = app.add_subcommand(
      "render",
      "draw a task's boxes and concepts onto its video with ffmpeg. A box shows from its "
      "frame's time until the next annotated frame, for at most the shortest interval between "
      "annotated frames (0.5 s when there is only one); notices are not drawn.");
  render->add_option("task", render_options.task_id, "task id")->required();
  render->add_option("video", render_options.video, "the task's video (file or URL)")->required();
  render->add_option("-o,--output", render_options.output, "the video to write, boxes drawn");
  render->add_option("--sheet", render_options.sheet,
                     "a contact sheet to write (PNG): one tile per annotated frame, in a grid "
                     "as square as it gets");
  render->add_option("--color", render_options.color, "colour of the boxes")->capture_default_str();
  render->add_option("--font", render_options.font_file,
                     "font file of the labels (default: DejaVu Sans)");

  int status_limit = 20;
  CLI::App* status = app.add_subcommand("status", "show runners and recent items");
  status->add_option("--limit", status_limit, "items to show (0: all)");

  CLI11_PARSE(app, argc, argv);

  if (local_api->parsed()) ExecLocalApi(local_api->remaining());

  tessaro_cli::CommandOptions options;
  options.pickup_timeout = std::chrono::milliseconds(static_cast<int64_t>(pickup_seconds * 1000));
  options.timing = timing;
  options.item_id = item_id;
  options.runner_id = runner_id;
  try {
    tessaro_cli::LocalApiClient client(api, token);
    if (predict->parsed()) {
      std::vector<tessaro_grpc::Input> inputs = tessaro_cli::TextInputs(texts);
      if (empty_input) inputs.emplace_back();
      return tessaro_cli::RunItem(client, tessaro_grpc::UNARY_UNARY, inputs, options, std::cout);
    }
    if (generate->parsed()) {
      return tessaro_cli::RunItem(client, tessaro_grpc::UNARY_STREAMING,
                                  tessaro_cli::TextInputs({generate_text}), options, std::cout);
    }
    if (stream->parsed()) return tessaro_cli::RunStream(client, std::cin, options, std::cout);
    if (cancel->parsed()) return tessaro_cli::Cancel(client, cancel_id, cancel_task, std::cout);
    if (show->parsed()) return tessaro_cli::Show(client, show_id, std::cout);
    if (annotations->parsed()) {
      return tessaro_cli::ListAnnotations(client, annotations_task, std::cout);
    }
    if (annotate->parsed()) {
      annotate_options.redraw = ::isatty(STDOUT_FILENO) == 1;
      return tessaro_cli::Annotate(client, annotate_options, options, std::cout);
    }
    if (render->parsed()) {
      render_options.redraw = ::isatty(STDOUT_FILENO) == 1;
      return tessaro_cli::Render(client, render_options, std::cout);
    }
    if (status->parsed()) return tessaro_cli::Status(client, status_limit, std::cout);
  } catch (const tessaro_cli::CliError& e) {
    std::cout.flush();
    std::cerr << "error: " << e.what() << "\n";
    return e.exit_status();
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
