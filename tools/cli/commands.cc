/*
 * Carries out the CLI commands that submit, follow, show and cancel items through a
 * LocalApiClient, list annotations and print status. The run commands share one path: build a
 * SubmitItemRequest, submit it, wait in WaitForPickup until the item leaves the queue, then follow
 * it to its end. RunItem and RunStream follow with FollowOutputs, while Annotate polls the item
 * state and pages through what the task uploaded. Success is the return value, and failures leave
 * as exceptions, mostly CliError, some with their own exit code. Ids in the server's reply, not
 * those in the options, drive the later calls.
 */
#include "commands.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "output_text.h"

namespace tessaro_cli {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Also bounds how long LineReader takes to notice its stop flag: about 100 ms when no input
// arrives.
constexpr milliseconds kPollInterval(100);
// A task whose figures do not move for this long is reported as stuck.
constexpr std::chrono::seconds kTaskIdleTimeout(300);

// Wall-clock time since the epoch, because it is subtracted from timestamps the API reports, such
// as received_at_ms. Deadlines and idle checks use the steady Clock instead, which a change of the
// system time cannot move.
int64_t NowMs() {
  return std::chrono::duration_cast<milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Waits until a runner took the item; cancels it and fails when none did in
// time.
void WaitForPickup(LocalApiClient& api, const std::string& item_id, const CommandOptions& options) {
  const auto deadline = Clock::now() + options.pickup_timeout;
  // The state is read before the deadline is looked at, so even a zero timeout asks once. Any
  // state but QUEUED ends the wait, including a failed or cancelled one; telling those apart is
  // left to the code that follows the item.
  while (api.Get(item_id).state() == tessaro_local::QUEUED) {
    if (Clock::now() >= deadline) {
      // Cancelled before throwing, so that an item the user was told had failed is not left in the
      // queue for a runner that connects later.
      api.Cancel(item_id);
      const double seconds = std::chrono::duration<double>(options.pickup_timeout).count();
      if (!options.runner_id.empty()) {
        throw CliError(
            fmt::format("runner {} did not pick up item {} within {:g} s (is a model "
                        "with runner id {} running against {}?)",
                        options.runner_id, item_id, seconds, options.runner_id, api.address()),
            kExitNotPickedUp);
      }
      throw CliError(fmt::format("no runner picked up item {} within {:g} s (is a model "
                                 "running against {}?)",
                                 item_id, seconds, api.address()),
                     kExitNotPickedUp);
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

// Prints every output of the item as it arrives; throws CliError unless it
// succeeds.
void FollowOutputs(LocalApiClient& api, const std::string& item_id, int64_t submitted_ms,
                   const CommandOptions& options, std::ostream& out) {
  const tessaro_local::ItemInfo last =
      api.Follow(item_id, [&](const tessaro_local::ItemEvent& event) {
        // Events without an output print nothing. One output can give several lines, and with
        // timing on each of them carries the same prefix: submitted at 1000 and received at 1350
        // prints "[   350 ms] ".
        if (!event.has_output()) return true;
        for (const std::string& line : OutputLines(event.output())) {
          if (options.timing) {
            out << fmt::format("[{:>6} ms] ", event.received_at_ms() - submitted_ms);
          }
          out << line << "\n";
        }
        // Flushed per event so that a pipe or file shows each output when it arrives, not when the
        // stream's buffer fills.
        out.flush();
        return true;
      });
  switch (last.state()) {
    case tessaro_local::SUCCEEDED:
      return;
    case tessaro_local::CANCELLED:
      throw CliError("item " + item_id + " was cancelled", kExitCancelled);
    // Any other final state counts as a failure. The item's own error text is preferred, and the
    // state name stands in when that text is empty.
    default:
      throw CliError("item " + item_id +
                     " failed: " + (last.error().empty() ? StateName(last.state()) : last.error()));
  }
}

tessaro_grpc::Input TextInput(const std::string& text) {
  tessaro_grpc::Input input;
  input.mutable_data()->mutable_text()->set_raw(text);
  return input;
}

// Both bounds of the distribution are inclusive, so 0 to 15 covers exactly the 16 characters
// indexed below. Eight digits give 32 random bits.
std::string RandomHex(int digits) {
  std::random_device device;
  std::uniform_int_distribution<int> hex(0, 15);
  std::string s;
  for (int i = 0; i < digits; ++i) s += "0123456789abcdef"[hex(device)];
  return s;
}

// Reads lines from `fd` without blocking for more than `kPollInterval` at a
// time, so that the reader can give up once `stop` is set.
class LineReader {
 public:
  // Keeps a reference to `stop`, so the flag must outlive the reader. The descriptor is neither
  // owned nor closed here.
  LineReader(int fd, const std::atomic<bool>& stop) : fd_(fd), stop_(stop) {}
  // The next line without its newline; false at end of input or on stop.
  bool Next(std::string& line) {
    while (true) {
      // Buffered lines are served before any new read, since one read may bring several. With
      // "ab\ncd" in the buffer this returns "ab" and keeps "cd" for the next call. A complete line
      // is returned even when `stop` is already set.
      const size_t newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return true;
      }
      if (eof_ || stop_) {
        // At end of input a last line without a newline still counts: a leftover "cd" is returned
        // once, and the next call gives false. On stop the unfinished text is not returned.
        if (buffer_.empty() || stop_) return false;
        line.swap(buffer_);
        // After the swap the buffer holds whatever the caller's string contained, often the
        // previous line. Without this clear it would be handed out again as new input.
        buffer_.clear();
        return true;
      }
      pollfd p{fd_, POLLIN, 0};
      // A timeout or an interrupted poll goes round the loop again, which is where `stop` is
      // checked.
      if (::poll(&p, 1, static_cast<int>(kPollInterval.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof(chunk));
      // A read error is treated like end of input, so text already buffered is still delivered.
      if (n <= 0) {
        eof_ = true;
      } else {
        buffer_.append(chunk, static_cast<size_t>(n));
      }
    }
  }

 private:
  const int fd_;
  const std::atomic<bool>& stop_;
  std::string buffer_;
  bool eof_ = false;
};

// Prints each annotation of `annotations`: frame time, concepts and box,
// or its notice.
void PrintAnnotations(const tessaro_local::ListAnnotationsResponse& annotations,
                      std::ostream& out) {
  for (const tessaro_grpc::Annotation& a : annotations.annotations()) {
    // An annotation with a notice prints only that; its frames are skipped.
    if (std::optional<std::string> notice = NoticeText(a)) {
      out << "notice " << *notice << "\n";
      continue;
    }
    for (const tessaro_grpc::Frame& frame : a.data().frames()) {
      // One line per region: a frame with two regions gives two lines with the same time, and a
      // frame with none gives no line.
      for (const tessaro_grpc::Region& region : frame.data().regions()) {
        std::string line = fmt::format("{:>8} ms", frame.frame_info().time());
        for (const tessaro_grpc::Concept& concept_ : region.data().concepts()) {
          line += fmt::format(" {} {:.3f}", concept_.id(), concept_.value());
        }
        const tessaro_grpc::BoundingBox& box = region.region_info().bounding_box();
        line += fmt::format(" box [top {:.3f}, left {:.3f}, bottom {:.3f}, right {:.3f}]",
                            box.top_row(), box.left_col(), box.bottom_row(), box.right_col());
        out << line << "\n";
      }
    }
  }
}

}  // namespace

std::vector<tessaro_grpc::Input> TextInputs(const std::vector<std::string>& texts) {
  std::vector<tessaro_grpc::Input> inputs;
  for (const std::string& text : texts) inputs.push_back(TextInput(text));
  return inputs;
}

int RunItem(LocalApiClient& api, tessaro_grpc::RunnerMethodType method,
            const std::vector<tessaro_grpc::Input>& inputs, const CommandOptions& options,
            std::ostream& out) {
  tessaro_local::SubmitItemRequest request;
  request.set_method_type(method);
  request.set_item_id(options.item_id);
  request.set_for_runner_id(options.runner_id);
  for (const tessaro_grpc::Input& input : inputs) *request.add_inputs() = input;
  // Taken before Submit, so the times shown with the outputs include the submit call and the wait
  // in the queue.
  const int64_t submitted_ms = NowMs();
  const tessaro_local::ItemInfo item = api.Submit(request);
  WaitForPickup(api, item.item_id(), options);
  FollowOutputs(api, item.item_id(), submitted_ms, options, out);
  return 0;
}

int RunStream(LocalApiClient& api, std::istream& in, const CommandOptions& options,
              std::ostream& out) {
  std::atomic<bool> item_over{false};
  // Standard input is read through its descriptor, because std::getline would block until the next
  // line even after the item is over. LineReader does not see characters std::cin has already
  // buffered, so nothing may read from std::cin before this. Other streams, which have no
  // descriptor here, go through std::getline.
  const bool from_stdin = &in == &std::cin;
  std::string first;
  LineReader reader(STDIN_FILENO, item_over);
  const bool has_first =
      from_stdin ? reader.Next(first) : static_cast<bool>(std::getline(in, first));
  // The first line is read before anything is submitted, so empty input creates no item.
  if (!has_first) throw CliError("stream: nothing on standard input to send");

  tessaro_local::SubmitItemRequest request;
  request.set_method_type(tessaro_grpc::STREAMING_STREAMING);
  request.set_item_id(options.item_id);
  request.set_for_runner_id(options.runner_id);
  *request.add_inputs() = TextInput(first);
  // The first line travels with the submission and the others as chunks: for the lines a, b and c,
  // Submit carries a, two SendChunk calls carry b and c, and a last one carries only the end mark.
  const int64_t submitted_ms = NowMs();
  const tessaro_local::ItemInfo item = api.Submit(request);

  // Outputs are printed while further lines are still being read.
  std::exception_ptr follow_error;
  // Runs with its own client, so the two threads do not share one. Only this thread writes to
  // `out` while it runs. The pickup wait happens here too, so the loop below may send chunks while
  // the item is still queued.
  std::thread follower([&] {
    try {
      LocalApiClient own(api.address(), api.token());
      WaitForPickup(own, item.item_id(), options);
      FollowOutputs(own, item.item_id(), submitted_ms, options, out);
    } catch (...) {
      // An exception leaving a thread's function would terminate the program, so it is kept and
      // rethrown after the join.
      follow_error = std::current_exception();
    }
    // Set after success and failure alike; otherwise the sending loop would go on reading input
    // for an item nobody follows.
    item_over = true;
  });
  try {
    std::string line;
    while (!item_over &&
           (from_stdin ? reader.Next(line) : static_cast<bool>(std::getline(in, line)))) {
      tessaro_local::SendChunkRequest chunk;
      chunk.set_item_id(item.item_id());
      *chunk.add_inputs() = TextInput(line);
      api.SendChunk(chunk);
    }
    // An item that is already over needs no end mark.
    if (!item_over) {
      tessaro_local::SendChunkRequest end;
      end.set_item_id(item.item_id());
      end.set_end(true);
      api.SendChunk(end);
    }
  } catch (...) {
    // The follower ends with the item; cancel it so that it does.
    try {
      api.Cancel(item.item_id());
    } catch (...) {
    }
    // The thread must be joined before the exception leaves, since destroying a joinable
    // std::thread terminates the program and the follower uses locals of this function.
    follower.join();
    throw;
  }
  follower.join();
  // Read only after the join, which makes the follower's write to it visible here.
  if (follow_error) std::rethrow_exception(follow_error);
  return 0;
}

int Cancel(LocalApiClient& api, const std::string& item_id, const std::string& task_id,
           std::ostream& out) {
  tessaro_local::CancelItemRequest request;
  request.set_item_id(item_id);
  // The item id wins: the task id is sent only when no item id was given.
  if (item_id.empty()) request.set_task_id(task_id);
  const tessaro_local::CancelItemResponse response = api.Cancel(request);
  const tessaro_local::ItemInfo& item = response.item();
  const std::string what =
      item.task_id().empty() ? item.item_id() : item.item_id() + " (task " + item.task_id() + ")";
  // Only the two outcomes in which the item will not run on return 0; the others throw, so the
  // exit code tells them apart from a completed cancel.
  switch (response.outcome()) {
    case tessaro_local::CANCELLED_BEFORE_START:
      out << what << ": CANCELLED before a runner took it\n";
      return 0;
    case tessaro_local::RUNNER_TOLD:
      out << what << ": CANCELLED, runner " << item.runner_id() << " told to stop it\n";
      return 0;
    case tessaro_local::RUNNER_NOT_REACHED:
      throw CliError(what + " is marked CANCELLED, but runner " + item.runner_id() +
                     " has no control connection open to be told: it may go on with it");
    case tessaro_local::ALREADY_FINISHED:
      throw CliError(what + " is over already (" + StateName(item.state()) + "): nothing to cancel",
                     kExitNothingToCancel);
    default:
      throw CliError("cancelling " + what + ": the local API did not say what it did");
  }
}

int Show(LocalApiClient& api, const std::string& item_id, std::ostream& out) {
  const tessaro_local::ItemInfo item = api.Get(item_id);
  out << item.item_id() << ": " << MethodName(item.method_type()) << ", " << StateName(item.state())
      << ", " << item.output_count() << " outputs\n";
  // Replays through FollowOutputs, so Show throws for an item that failed or was cancelled, after
  // printing its outputs.
  FollowOutputs(api, item_id, item.submitted_at_ms(), CommandOptions{}, out);
  return 0;
}

int ListAnnotations(LocalApiClient& api, const std::string& task_id, std::ostream& out) {
  tessaro_local::ListAnnotationsRequest request;
  request.set_task_id(task_id);
  int64_t count = 0;
  while (true) {
    const tessaro_local::ListAnnotationsResponse page = api.ListAnnotations(request);
    // An empty page marks the end, so one extra call follows the last annotations: pages of 100,
    // 100 and 50 take a fourth call that returns none.
    if (page.annotations_size() == 0) break;
    count += page.annotations_size();
    PrintAnnotations(page, out);
    request.set_after(page.next_after());
  }
  out << count << " annotations\n";
  return 0;
}

int Annotate(LocalApiClient& api, const AnnotateOptions& annotate, const CommandOptions& options,
             std::ostream& out) {
  if (annotate.concepts.empty()) throw CliError("annotate: name at least one --concept");
  std::string video = annotate.video;
  // Anything with "://" is passed on as a URL unchecked. A plain path is made absolute, since the
  // process that opens it may have another working directory, and must name a regular file; a
  // directory is refused.
  if (video.find("://") == std::string::npos) {
    std::error_code error;
    const std::filesystem::path path = std::filesystem::absolute(video, error);
    if (error || !std::filesystem::is_regular_file(path, error)) {
      throw CliError("cannot read video " + video + ": no such file");
    }
    video = path.string();
  }
  const std::string task_id = annotate.task_id.empty() ? "cli" + RandomHex(8) : annotate.task_id;
  // With the id "a-b" the item id would be "task-a-b-<n>", and a runner would read back "a".
  // Generated ids, "cli" and eight hex digits, pass this check.
  if (task_id.find('-') != std::string::npos) {
    // Runners read the task id from the item id "task-<id>-<n>" up to the
    // first "-".
    throw CliError("annotate: the task id " + task_id +
                   " contains '-', which runners cannot read back; use letters, digits or '_'");
  }

  tessaro_local::SubmitItemRequest request;
  request.set_method_type(tessaro_grpc::UNARY_UNARY);
  request.set_for_runner_id(options.runner_id);
  tessaro_grpc::AutoAnnotationRequest* task_request = request.mutable_auto_annotation_request();
  tessaro_grpc::Task* task = task_request->mutable_task();
  task->set_id(task_id);
  task->set_user_id("local-user");
  task->set_app_id("local-app");
  task->set_sample_ms(annotate.sample_ms);
  for (const std::string& concept_id : annotate.concepts) {
    tessaro_grpc::TaskConcept* tc = task->add_concepts();
    tc->mutable_concept()->set_id(concept_id);
    tc->mutable_concept()->set_name(concept_id);
    tc->mutable_concept()->set_value(1.0f);
    auto* config = tc->mutable_auto_annotation_config();
    config->set_annotation_data_types(tessaro_grpc::BOUNDING_BOX);
    // The range is closed at both ends: with a threshold of 0.5, scores of exactly 0.5 and 1.0 lie
    // inside it.
    config->mutable_threshold_range()->set_lower(annotate.threshold);
    config->mutable_threshold_range()->set_upper(1.0f);
    config->mutable_threshold_range()->set_is_lower_inclusive(true);
    config->mutable_threshold_range()->set_is_upper_inclusive(true);
    config->set_status_code(tessaro_grpc::ANNOTATION_SUCCESS);
  }
  task->mutable_input_source()->set_type(tessaro_grpc::TaskInputSource::INPUT);
  task->mutable_input_source()->set_id("local-input");
  task->mutable_worker()->add_workers()->mutable_model()->mutable_model_version()->set_id(
      "local-model-version");
  task_request->mutable_post_model_outputs_request()
      ->add_inputs()
      ->mutable_data()
      ->mutable_video()
      ->set_url(video);
  const int64_t submitted_ms = NowMs();
  const tessaro_local::ItemInfo item = api.Submit(request);
  out << "task " << task_id << ": item " << item.item_id() << " submitted\n";
  WaitForPickup(api, item.item_id(), options);

  // What the run of this item uploaded, read page by page after the last
  // one seen: a long video has far more than one call may carry, and an
  // earlier run of the same task id has its own item.
  TaskProgress progress;
  tessaro_local::ListAnnotationsRequest annotations;
  annotations.set_item_id(item.item_id());
  tessaro_local::ListTaskMetricsRequest metrics;
  metrics.set_item_id(item.item_id());
  // Each call resumes where the last one stopped, because the `after` positions live in the two
  // captured requests. Nothing is added to `progress` twice, and both lists are read until an
  // empty page.
  auto read_new = [&] {
    while (true) {
      const tessaro_local::ListAnnotationsResponse page = api.ListAnnotations(annotations);
      AddAnnotations(page, progress);
      if (page.annotations_size() == 0) break;
      annotations.set_after(page.next_after());
    }
    while (true) {
      const tessaro_local::ListTaskMetricsResponse page = api.ListTaskMetrics(metrics);
      AddMetrics(page, progress);
      if (page.metrics_size() == 0) break;
      metrics.set_after(page.next_after());
    }
  };

  std::string last_figures;  // the line without its moving bar
  auto last_change = Clock::now();
  tessaro_local::ItemInfo state;
  for (int tick = 0;; ++tick) {
    // The item ends with the task: read its state first, so that what the
    // task uploaded before its end is read after.
    state = api.Get(item.item_id());
    read_new();
    const bool over =
        state.state() != tessaro_local::QUEUED && state.state() != tessaro_local::RUNNING;
    progress.finished = over;
    const std::string line = ProgressLine(progress, tick);
    // The part before ']' changes with `tick` even when nothing happens. Comparing it too would
    // make every tick look like progress, so the idle timeout would never be reached.
    const std::string figures = line.substr(line.find(']'));
    const bool changed = figures != last_figures;
    if (changed) last_change = Clock::now();
    if (annotate.redraw) {
      out << "\r" << line << std::flush;
    } else if (changed) {
      out << line << "\n" << std::flush;
    }
    last_figures = figures;
    if (over) break;
    // Checked after the exit above, so a finished task is never reported as stuck. Each change of
    // the figures restarts the 300 s, and time in the queue does not count, as the pickup wait is
    // already over.
    if (Clock::now() - last_change > kTaskIdleTimeout) {
      if (annotate.redraw) out << "\n";
      throw CliError(
          fmt::format("task {} made no progress for {} s", task_id, kTaskIdleTimeout.count()));
    }
    std::this_thread::sleep_for(kPollInterval * 2);
  }
  if (state.state() == tessaro_local::SUCCEEDED) {
    // The task sends its last figures just after its final notice.
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(kPollInterval);
      const int64_t frames = progress.frames_processed;
      const int64_t dropped = progress.frames_dropped;
      read_new();
      const bool same = frames == progress.frames_processed && dropped == progress.frames_dropped;
      if (same && progress.frames_processed > 0) break;
    }
  }
  if (annotate.redraw) out << "\r" << ProgressLine(progress, 0) << "\n";
  switch (state.state()) {
    case tessaro_local::SUCCEEDED:
      break;
    case tessaro_local::CANCELLED:
      throw CliError("task " + task_id + " (item " + item.item_id() + ") was cancelled",
                     kExitCancelled);
    default:
      throw CliError("task " + task_id + " failed: " +
                     (state.error().empty() ? StateName(state.state()) : state.error()));
  }
  std::string concepts;
  for (const auto& [concept_id, count] : progress.by_concept) {
    concepts += (concepts.empty() ? "" : ", ") + fmt::format("{} {}", concept_id, count);
  }
  // The time runs from submission, so it includes the wait for a runner: 12345 ms prints as 12.3
  // s.
  out << fmt::format(
      "task {} completed: {} frames, {} annotations ({}), {} dropped, {} skipped, in {:.1f} s\n",
      task_id, progress.frames_processed, progress.annotations,
      concepts.empty() ? "none" : concepts, progress.frames_dropped, progress.frames_skipped,
      (NowMs() - submitted_ms) / 1000.0);
  // Rendering happens only when an output or a sheet was asked for, and its result then becomes
  // the exit code. The copy keeps the caller's render options, but the task, item, video and
  // redraw fields are set from this run.
  if (annotate.render.output.empty() && annotate.render.sheet.empty()) return 0;
  RenderOptions render = annotate.render;
  render.task_id = task_id;
  render.item_id = item.item_id();
  render.video = video;
  render.redraw = annotate.redraw;
  return Render(api, render, out);
}

int Status(LocalApiClient& api, int limit, std::ostream& out) {
  const tessaro_local::ListRunnersResponse runners = api.ListRunners();
  // `limit` applies to the items only, and the count printed is that of the items returned.
  // Runners and items come from two calls, so they may show slightly different moments.
  const tessaro_local::ListItemsResponse items = api.ListItems(limit);
  out << "Local API " << api.address() << "\n\nRunners (" << runners.runners_size() << ")\n"
      << RunnersTable(runners, NowMs()) << "\nQueues\n"
      << QueuesTable(runners) << "\nItems (" << items.items_size() << ")\n"
      << ItemsTable(items);
  return 0;
}

}  // namespace tessaro_cli
