// Frames per second through a whole auto-annotation task next to ffmpeg
// alone, and the memory of a task whose uploads stall.
//
// A 720p H.264 video is generated with ffmpeg into a temporary directory.
// Each round runs, in turn:
//  - ffmpeg alone, with the task's own command line (FfmpegCommand() with
//    the module settings) and its standard output on /dev/null;
//  - the same ffmpeg writing to a pipe read by NutDemuxer, as in the task
//    but without prediction and uploads;
//  - an AutoAnnotationTask over the same video with a no-op model that finds
//    one "cat" per frame, uploading to an in-process FakeApi: from start()
//    until is_done(), counting the frames the model saw.
// The machine's load varies, so they take turns (every other round in
// reverse order) and each figure is the median over the rounds; the best
// round is shown too. To show where time goes, the task's probe (ffprobe) is
// timed alone, the first frame and the rate from the first to the last frame
// are taken apart from the start-up, and the CPU time per frame of each run
// (children included) is reported. Then the peak resident memory of the
// process. The module settings are those of the environment (TaskSettings()).
//
// Last, a task with one annotation per upload batch runs against an API
// whose uploads hang: its queue fills up to its bound, after which the frame
// loop must wait; the resident memory is sampled along the way. The uploads
// are then released and the task finishes.
//
// With --paired, a warm-up round (not counted) comes first, ffmpeg alone and
// the task run back to back (the pipe and demuxer after them, or before in
// the reversed rounds), and the median and range of the rounds' task/ffmpeg
// ratios are printed as a RATIO line (paired_ratios.h).
//
//   build/bench/auto_annotation/task_bench [--paired] [rounds, default 5]
//                                          [video seconds, default 30]
//
// TASK_BENCH_ROUNDS and TASK_BENCH_SECONDS are read when an argument is
// missing. ffmpeg and ffprobe must be on PATH. A task pays one fixed cost
// that ffmpeg alone does not: the start of ffprobe (about 0.2 s here), which
// a 30-second clip spreads as a real video would; shorter clips show it
// more.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auto_annotation/auto_annotation_task.h"
#include "auto_annotation/child_process.h"
#include "auto_annotation/ffmpeg_command.h"
#include "auto_annotation/nut_demuxer.h"
#include "auto_annotation/subprocess.h"
#include "auto_annotation/task_settings.h"
#include "auto_annotation/video_metadata.h"
#include "paired_ratios.h"
#include "support/fake_api.h"
#include "support/task_runners.h"
#include "tessaro_protocol/common/logging.h"

namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;
using tessaro_protocol::AutoAnnotationTask;
using tessaro_protocol::AutoAnnotationTaskOptions;
using tessaro_protocol::TaskModuleSettings;
using tessaro_protocol::testing::FakeApi;

// Upper bounds of the waits: only a broken build waits this long.
constexpr seconds kRunLimit(600);
constexpr seconds kStallLimit(120);

double SecondsSince(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 if missing.
long StatusKiB(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

double MiB(long kib) { return kib / 1024.0; }

double CpuSeconds(const rusage& usage) {
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// CPU time of this process and of its reaped children so far.
double ProcessTreeCpuSeconds() {
  rusage self{}, children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  return CpuSeconds(self) + CpuSeconds(children);
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Polls `done` every 2 ms (a finer poll costs this process measurable CPU)
// until it holds or `limit` passes.
bool WaitUntil(const std::function<bool()>& done, SteadyClock::duration limit) {
  const auto deadline = SteadyClock::now() + limit;
  while (!done()) {
    if (SteadyClock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

int PositiveArg(int argc, char** argv, int index, const char* env, int fallback) {
  const char* text = argc > index ? argv[index] : std::getenv(env);
  const int value = text != nullptr ? std::atoi(text) : 0;
  return value > 0 ? value : fallback;
}

// A model that finds one "cat" per frame and does nothing else. It records
// how many frames it saw and when it saw the first and the last one.
class CountingRunner : public tessaro_protocol::BaseRunner {
 public:
  CountingRunner() : BaseRunner(tessaro_protocol::testing::TestRunnerOptions()) {}

  tessaro_protocol::RunnerItemOutput get_runner_item_output_for_status(
      const tessaro_grpc::Status& status) override {
    tessaro_protocol::RunnerItemOutput out;
    *out.mutable_multi_output_response()->mutable_status() = status;
    return out;
  }
  tessaro_protocol::RunnerItemOutput runner_item_predict(
      const tessaro_protocol::RunnerItem&) override {
    const SteadyClock::time_point now = SteadyClock::now();
    if (calls_.fetch_add(1) == 0) first_call_ = now;
    last_call_ = now;
    tessaro_protocol::RunnerItemOutput out;
    auto* response = out.mutable_multi_output_response();
    response->mutable_status()->set_code(tessaro_grpc::SUCCESS);
    tessaro_grpc::Region* region = response->add_outputs()->mutable_data()->add_regions();
    tessaro_grpc::BoundingBox* box = region->mutable_region_info()->mutable_bounding_box();
    box->set_top_row(0.25);
    box->set_left_col(0.25);
    box->set_bottom_row(0.75);
    box->set_right_col(0.75);
    tessaro_grpc::Concept* concept_ = region->mutable_data()->add_concepts();
    concept_->set_id("cat");
    concept_->set_value(0.9f);
    return out;
  }
  tessaro_protocol::Generator<tessaro_protocol::RunnerItemOutput> runner_item_generate(
      const tessaro_protocol::RunnerItem& item) override {
    co_yield runner_item_predict(item);
  }
  tessaro_protocol::Generator<tessaro_protocol::RunnerItemOutput> runner_item_stream(
      tessaro_protocol::Generator<tessaro_protocol::RunnerItem>) override {
    co_return;
  }

  // Called between tasks only, while no frame is being predicted.
  void Reset() { calls_ = 0; }
  int calls() const { return calls_.load(); }
  SteadyClock::time_point first_call() const { return first_call_; }
  SteadyClock::time_point last_call() const { return last_call_; }

 private:
  std::atomic<int> calls_{0};
  // Written on the task thread only, read after the task is done.
  SteadyClock::time_point first_call_;
  SteadyClock::time_point last_call_;
};

// Runs `argv` to completion; false (after printing why) when it fails.
bool Run(const std::vector<std::string>& argv) {
  const tessaro_protocol::CapturedOutput out =
      tessaro_protocol::RunAndCapture(argv, std::chrono::duration_cast<milliseconds>(kRunLimit));
  if (out.returncode != 0) {
    std::fprintf(stderr, "%s failed (%d): %s\n", argv[0].c_str(), out.returncode,
                 out.stderr_bytes.c_str());
    return false;
  }
  return true;
}

bool MakeVideo(const fs::path& path, const std::string& size, int seconds) {
  return Run({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
              "testsrc2=size=" + size + ":rate=30", "-t", std::to_string(seconds), "-c:v",
              "libx264", "-pix_fmt", "yuv420p", path.string()});
}

// The number of packets (frames) of the first video stream, or -1.
long CountFrames(const fs::path& video) {
  const tessaro_protocol::CapturedOutput out = tessaro_protocol::RunAndCapture(
      {"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
       "stream=nb_read_packets", "-of", "csv=p=0", video.string()},
      std::chrono::duration_cast<milliseconds>(kRunLimit));
  return out.returncode == 0 ? std::atol(out.stdout_bytes.c_str()) : -1;
}

// Wall and CPU time of one run.
struct Timing {
  double seconds = 0.0;
  double cpu_seconds = 0.0;
  // Where frames are seen: until the first one, and the rate from the
  // first to the last (without the start-up).
  double first_frame_seconds = 0.0;
  double steady_fps = 0.0;
};

// Frames per second between the first and the last of `frames` frames.
double SteadyFps(long frames, SteadyClock::time_point first, SteadyClock::time_point last) {
  const double seconds = std::chrono::duration<double>(last - first).count();
  return frames > 1 && seconds > 0 ? (frames - 1) / seconds : 0.0;
}

// `argv` with its standard output on /dev/null, from the spawn until it was
// reaped; none when it fails or overruns (it is killed then).
std::optional<Timing> TimeFfmpegAlone(const std::vector<std::string>& argv) {
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull < 0) return std::nullopt;
  const auto start = SteadyClock::now();
  const pid_t pid = tessaro_protocol::SpawnChild(argv, {.stdout_fd = devnull});
  ::close(devnull);
  int status = 0;
  rusage usage{};
  const bool exited =
      WaitUntil([&] { return ::wait4(pid, &status, WNOHANG, &usage) == pid; }, kRunLimit);
  const double elapsed = SecondsSince(start);
  if (!exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
  }
  if (tessaro_protocol::ReturnCodeFromWaitStatus(status) != 0) return std::nullopt;
  return Timing{.seconds = elapsed, .cpu_seconds = CpuSeconds(usage)};
}

// The task's frame source without the task: ffmpeg writing to a pipe that
// NutDemuxer reads, every packet taken and dropped. Counts the frames.
std::optional<Timing> TimePipeAndDemux(const std::vector<std::string>& argv, long* frames) {
  const double cpu_before = ProcessTreeCpuSeconds();
  const auto start = SteadyClock::now();
  tessaro_protocol::ChildProcess ffmpeg(argv);
  *frames = 0;
  SteadyClock::time_point first, last;
  try {
    tessaro_protocol::NutDemuxer demuxer(ffmpeg.stdout_fd());
    while (std::optional<tessaro_protocol::NutPacket> packet = demuxer.Next()) {
      if (packet->payload.empty()) continue;
      last = SteadyClock::now();
      if (++*frames == 1) first = last;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "demuxing failed: %s\n", e.what());
    return std::nullopt;
  }
  const std::optional<int> returncode =
      ffmpeg.Wait(std::chrono::duration_cast<milliseconds>(kRunLimit));
  if (returncode != 0) return std::nullopt;
  const double seconds = SecondsSince(start);
  return Timing{.seconds = seconds,
                .cpu_seconds = ProcessTreeCpuSeconds() - cpu_before,
                .first_frame_seconds = std::chrono::duration<double>(first - start).count(),
                .steady_fps = SteadyFps(*frames, first, last)};
}

// How long the task's own probe (ffprobe) of `video` takes.
double TimeProbe(tessaro_protocol::BaseRunner& runner, const std::string& video) {
  tessaro_protocol::TaskLogger logger(runner.logger(), "bench");
  const auto start = SteadyClock::now();
  tessaro_protocol::GetVideoMetadata(video, logger);
  return SecondsSince(start);
}

// One round's figures; frame rates are frames per wall-clock second.
struct RoundFigures {
  double ffmpeg_fps = 0.0;
  double demux_fps = 0.0;
  double task_fps = 0.0;
  double task_fps_without_probe = 0.0;
  double task_ratio = 0.0;  // task_fps / ffmpeg_fps
  double demux_steady_fps = 0.0;
  double task_steady_fps = 0.0;
  double probe_seconds = 0.0;
  double demux_first_frame_seconds = 0.0;
  double first_frame_seconds = 0.0;
  double tail_seconds = 0.0;
  // CPU milliseconds per frame, children included.
  double ffmpeg_cpu_ms = 0.0;
  double demux_cpu_ms = 0.0;
  double task_cpu_ms = 0.0;
};

// Removes a directory and its contents on every way out of a scope.
struct RemovedAtExit {
  ~RemovedAtExit() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  fs::path dir;
};

struct TaskRound {
  double seconds = 0.0;              // start() until is_done()
  double cpu_seconds = 0.0;          // this process and its children meanwhile
  int frames = 0;                    // frames predicted
  double first_frame_seconds = 0.0;  // start() until the first prediction
  double tail_seconds = 0.0;         // last prediction until is_done()
  double steady_fps = 0.0;           // first to last prediction
  bool completed = false;            // every annotation and the completion notice arrived
};

std::optional<TaskRound> TimeTask(FakeApi& fake, CountingRunner& runner, const std::string& video,
                                  const AutoAnnotationTaskOptions& options) {
  runner.Reset();
  const size_t annotations_before = fake.annotations().size();
  auto task = std::make_unique<AutoAnnotationTask>(
      "task-abc", tessaro_protocol::testing::TaskRequest(video), runner, options);
  const double cpu_before = ProcessTreeCpuSeconds();
  const auto start = SteadyClock::now();
  task->start();
  const bool done = WaitUntil([&] { return task->is_done(); }, kRunLimit);
  const auto end = SteadyClock::now();
  if (!done) {
    task->stop(/*wait=*/false);
    return std::nullopt;
  }
  // The task reaps ffmpeg only when destroyed; until then its CPU time is
  // not counted among the children's.
  task.reset();
  const double cpu_seconds = ProcessTreeCpuSeconds() - cpu_before;
  TaskRound round;
  round.seconds = std::chrono::duration<double>(end - start).count();
  round.cpu_seconds = cpu_seconds;
  round.frames = runner.calls();
  if (round.frames > 0) {
    round.first_frame_seconds = std::chrono::duration<double>(runner.first_call() - start).count();
    round.tail_seconds = std::chrono::duration<double>(end - runner.last_call()).count();
    round.steady_fps = SteadyFps(round.frames, runner.first_call(), runner.last_call());
  }
  // One annotation per frame and the completion notice.
  round.completed =
      fake.annotations().size() - annotations_before == static_cast<size_t>(round.frames) + 1;
  return round;
}

// Replies to an upload as the API does when every annotation went through.
void EchoSuccess(const tessaro_grpc::PostAnnotationsRequest& request,
                 tessaro_grpc::MultiAnnotationResponse* response) {
  response->mutable_status()->set_code(tessaro_grpc::SUCCESS);
  for (const tessaro_grpc::Annotation& annotation : request.annotations()) {
    tessaro_grpc::Annotation* echoed = response->add_annotations();
    *echoed = annotation;
    echoed->mutable_status()->set_code(tessaro_grpc::ANNOTATION_SUCCESS);
  }
}

// The task's upload queue length as last reported in its metrics; -1 if none.
long LastReportedQueueSize(const FakeApi& fake) {
  const auto requests = fake.metrics_requests();
  if (requests.empty()) return -1;
  return static_cast<long>(
      requests.back().request.runner_replica_task_metrics().upload_queue_size());
}

// Uploads that hang until released, batches of one annotation: the frame
// loop has to stop once the queue is full, and memory must stop growing.
// Returns false when something did not go as expected.
bool RunStalledUploads(const std::string& video, const TaskModuleSettings& module_settings) {
  FakeApi fake;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  fake.set_annotations_hook([released](const tessaro_grpc::PostAnnotationsRequest& request,
                                       tessaro_grpc::MultiAnnotationResponse* response) {
    released.wait_for(kStallLimit);
    EchoSuccess(request, response);
    return grpc::Status::OK;
  });
  CountingRunner runner;
  AutoAnnotationTaskOptions options;
  options.base_url = fake.address();
  options.settings = module_settings;
  options.settings.annotations_upload_batch_size = 1;
  // Frequent reports carry the queue length out of the task.
  options.settings.metrics_upload_interval = milliseconds(100);
  const int queue_bound = options.settings.annotations_upload_queue_size;

  const long rss_before = StatusKiB("VmRSS");
  AutoAnnotationTask task("task-abc", tessaro_protocol::testing::TaskRequest(video), runner,
                          options);
  task.start();
  bool ok = fake.WaitForAnnotations(1, kStallLimit);
  const long rss_first_upload = StatusKiB("VmRSS");

  // Blocked: no new frame for a whole second.
  int frames_full = -1;
  const auto fill_start = SteadyClock::now();
  ok = ok && WaitUntil(
                 [&] {
                   const int before = runner.calls();
                   std::this_thread::sleep_for(seconds(1));
                   frames_full = runner.calls();
                   return frames_full == before;
                 },
                 kStallLimit);
  const double fill_seconds = SecondsSince(fill_start) - 1.0;
  const int metrics_seen = static_cast<int>(fake.metrics_requests().size());
  ok = ok && fake.WaitForMetrics(metrics_seen + 1, kStallLimit);
  const long queue_full = LastReportedQueueSize(fake);
  const long rss_full = StatusKiB("VmRSS");

  std::this_thread::sleep_for(seconds(2));
  const int frames_held = runner.calls();
  const long rss_held = StatusKiB("VmRSS");
  const int uploads_started = static_cast<int>(fake.annotation_requests().size());

  // Later uploads are answered at once; the hanging one is let go.
  fake.set_annotations_hook(nullptr);
  release.set_value();
  const auto drain_start = SteadyClock::now();
  const bool finished = WaitUntil([&] { return task.is_done(); }, kStallLimit);
  const double drain_seconds = SecondsSince(drain_start);
  if (!finished) task.stop(/*wait=*/false);
  const int frames_total = runner.calls();
  const size_t annotations = fake.annotations().size();

  std::printf("\nStalled uploads (batch size 1, queue bound %d batches, %s):\n", queue_bound,
              video.substr(video.rfind('/') + 1).c_str());
  std::printf("  %-44s %8.1f MiB\n", "RSS before the task", MiB(rss_before));
  std::printf("  %-44s %8.1f MiB\n", "RSS at the first (hanging) upload", MiB(rss_first_upload));
  std::printf("  %-44s %8.1f MiB  (after %.1f s)\n", "RSS once the frame loop stopped",
              MiB(rss_full), fill_seconds);
  std::printf("  %-44s %8.1f MiB\n", "RSS 2 s later", MiB(rss_held));
  std::printf("  %-44s %+8.1f MiB\n", "growth while stalled", MiB(rss_held - rss_first_upload));
  std::printf("  %-44s %8d -> %d\n", "frames predicted when stopped / 2 s later", frames_full,
              frames_held);
  std::printf("  %-44s %8ld\n", "upload queue length reported (metrics)", queue_full);
  std::printf("  %-44s %8d\n", "uploads started (the first one hangs)", uploads_started);
  std::printf("  %-44s %8s  (%.2f s after release; %d frames, %zu annotations)\n",
              "finished after release", finished ? "yes" : "NO", drain_seconds, frames_total,
              annotations);

  // One batch is being uploaded and one waits in submit() besides the queue.
  const bool bounded =
      frames_held == frames_full && queue_full <= queue_bound && frames_full <= queue_bound + 2;
  std::printf("  %-44s %8s\n", "bounded (loop held, queue <= bound)", bounded ? "yes" : "NO");
  return ok && finished && bounded;
}

int Main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const bool paired = tessaro_protocol::bench::TakeFlag(argc, argv, "--paired");
  const int rounds = PositiveArg(argc, argv, 1, "TASK_BENCH_ROUNDS", 5);
  const int video_seconds = PositiveArg(argc, argv, 2, "TASK_BENCH_SECONDS", 30);
  tessaro_protocol::logging::GetLogger().SetLevel(tessaro_protocol::logging::Level::kError);

  const fs::path dir = fs::temp_directory_path() / ("task-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const RemovedAtExit cleanup{dir};
  const fs::path video = dir / "720p.mp4";
  // Longer than the queue bound in frames, small to make.
  const fs::path stall_video = dir / "240p.mp4";
  std::printf("Generating a %d s 1280x720 H.264 video...\n", video_seconds);
  if (!MakeVideo(video, "1280x720", video_seconds) || !MakeVideo(stall_video, "320x240", 40)) {
    return 1;
  }
  const long frames = CountFrames(video);
  if (frames <= 0) return 1;

  const TaskModuleSettings& settings = tessaro_protocol::TaskSettings();
  // The task's own command line; the video has a single stream.
  const std::vector<std::string> ffmpeg_argv =
      tessaro_protocol::FfmpegCommand(video.string(), 0, /*sample_ms=*/0, settings);
  std::printf("ffmpeg alone: %s > /dev/null\n",
              tessaro_protocol::FormatCommandLine(ffmpeg_argv).c_str());

  FakeApi fake;
  CountingRunner runner;
  AutoAnnotationTaskOptions options;
  options.base_url = fake.address();
  options.settings = settings;

  std::vector<RoundFigures> figures;
  bool all_ok = true;
  if (paired) {
    std::printf("%d rounds after a warm-up round (0), %ld frames each; medians over the rounds\n",
                rounds, frames);
  } else {
    std::printf("%d rounds, %ld frames each; medians over the rounds\n", rounds, frames);
  }
  std::printf("%5s %12s %14s %10s %12s %12s\n", "round", "ffmpeg fps", "pipe+demux fps", "task fps",
              "task/ffmpeg", "ffprobe s");
  for (int round = paired ? -1 : 0; round < rounds; ++round) {
    long demuxed = 0;
    std::optional<Timing> alone, demux;
    std::optional<TaskRound> task;
    const std::function<void()> time_alone = [&] { alone = TimeFfmpegAlone(ffmpeg_argv); };
    const std::function<void()> time_demux = [&] {
      demux = TimePipeAndDemux(ffmpeg_argv, &demuxed);
    };
    const std::function<void()> time_task = [&] {
      task = TimeTask(fake, runner, video.string(), options);
    };
    // Every other round in reverse, so that neither side always runs first;
    // paired, ffmpeg alone and the task back to back.
    std::vector<std::function<void()>> runs = {time_alone, time_demux, time_task};
    if (paired) runs = {time_alone, time_task, time_demux};
    if (round % 2 != 0) std::reverse(runs.begin(), runs.end());
    for (const std::function<void()>& run : runs) run();
    const double probe = TimeProbe(runner, video.string());
    if (!alone || !demux || !task) {
      std::printf("round %d failed (ffmpeg %s, pipe+demux %s, task %s)\n", round + 1,
                  alone ? "ok" : "failed", demux ? "ok" : "failed", task ? "ok" : "did not finish");
      all_ok = false;
      continue;
    }
    const bool complete = task->frames == frames && demuxed == frames && task->completed;
    all_ok = all_ok && complete;
    RoundFigures f;
    f.ffmpeg_fps = frames / alone->seconds;
    f.demux_fps = frames / demux->seconds;
    f.task_fps = task->frames / task->seconds;
    f.task_fps_without_probe = task->frames / (task->seconds - probe);
    f.task_ratio = f.task_fps / f.ffmpeg_fps;
    f.demux_steady_fps = demux->steady_fps;
    f.task_steady_fps = task->steady_fps;
    f.probe_seconds = probe;
    f.demux_first_frame_seconds = demux->first_frame_seconds;
    f.first_frame_seconds = task->first_frame_seconds;
    f.tail_seconds = task->tail_seconds;
    f.ffmpeg_cpu_ms = 1000.0 * alone->cpu_seconds / frames;
    f.demux_cpu_ms = 1000.0 * demux->cpu_seconds / frames;
    f.task_cpu_ms = 1000.0 * task->cpu_seconds / frames;
    std::printf("%5d %12.1f %14.1f %10.1f %11.1f %% %12.3f%s%s\n", round + 1, f.ffmpeg_fps,
                f.demux_fps, f.task_fps, 100.0 * f.task_fps / f.ffmpeg_fps, probe,
                complete ? "" : "  (frames or uploads missing)", round < 0 ? "  (warm-up)" : "");
    if (round >= 0) figures.push_back(f);
  }
  if (figures.empty()) return 1;
  auto values = [&](double RoundFigures::*field) {
    std::vector<double> v;
    for (const RoundFigures& f : figures) v.push_back(f.*field);
    return v;
  };
  auto median = [&](double RoundFigures::*field) { return Median(values(field)); };
  auto best = [&](double RoundFigures::*field) {
    const std::vector<double> v = values(field);
    return *std::max_element(v.begin(), v.end());
  };
  // The best round is the one least disturbed by the machine's other work.
  const double ffmpeg_median = median(&RoundFigures::ffmpeg_fps);
  const double ffmpeg_best = best(&RoundFigures::ffmpeg_fps);
  auto line = [&](const char* label, double RoundFigures::*field) {
    std::printf("%-46s %8.1f %8.1f %9.1f %% %7.1f %%\n", label, median(field), best(field),
                100.0 * median(field) / ffmpeg_median, 100.0 * best(field) / ffmpeg_best);
  };
  std::printf("\n%-46s %8s %8s %11s %9s\n", "frames per second", "median", "best", "% of ffmpeg",
              "(best)");
  line("ffmpeg alone", &RoundFigures::ffmpeg_fps);
  line("ffmpeg -> pipe -> NutDemuxer (no model)", &RoundFigures::demux_fps);
  line("whole task (start() to is_done())", &RoundFigures::task_fps);
  line("whole task less its ffprobe time (estimate)", &RoundFigures::task_fps_without_probe);
  std::printf("%-46s %8.1f %%  (target >= 95 %%)\n", "task / ffmpeg: median of the rounds' ratios",
              100.0 * median(&RoundFigures::task_ratio));
  if (paired)
    tessaro_protocol::bench::PrintPaired("RATIO", "task_vs_ffmpeg",
                                         values(&RoundFigures::task_ratio));
  std::printf("\nMedians:\n");
  std::printf("%-46s %8.1f / %.1f fps\n", "first to last frame: pipe+demux / task",
              median(&RoundFigures::demux_steady_fps), median(&RoundFigures::task_steady_fps));
  std::printf("%-46s %8.3f s\n", "the task's probe (ffprobe) alone",
              median(&RoundFigures::probe_seconds));
  std::printf("%-46s %8.3f s\n", "first frame: pipe+demux, from the spawn",
              median(&RoundFigures::demux_first_frame_seconds));
  std::printf("%-46s %8.3f s\n", "first frame: task, from start()",
              median(&RoundFigures::first_frame_seconds));
  std::printf("%-46s %8.3f s\n", "task: last prediction to is_done()",
              median(&RoundFigures::tail_seconds));
  std::printf("%-46s %8.2f / %.2f / %.2f ms\n", "CPU per frame: ffmpeg / pipe+demux / task",
              median(&RoundFigures::ffmpeg_cpu_ms), median(&RoundFigures::demux_cpu_ms),
              median(&RoundFigures::task_cpu_ms));
  std::printf("%-46s %8.1f MiB\n", "peak RSS (VmHWM) after the runs", MiB(StatusKiB("VmHWM")));

  all_ok = RunStalledUploads(stall_video.string(), settings) && all_ok;
  std::printf("\n%-46s %8.1f MiB\n", "peak RSS (VmHWM) at the end", MiB(StatusKiB("VmHWM")));
  if (!all_ok) std::printf("Some checks failed (see above).\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "task_bench: %s\n", e.what());
    return 1;
  }
}
