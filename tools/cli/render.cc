#include "render.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "auto_annotation/subprocess.h"
#include "output_text.h"

namespace tessaro_cli {
namespace {

namespace fs = std::filesystem;

// Frame times are whole milliseconds, rounded down from the frame's
// timestamp; windows open half a millisecond early so that a timestamp a
// hair below the time in floating point still falls inside.
constexpr double kWindowSlackMs = 0.5;
// Outline thickness and label size grow with the picture.
constexpr char kThickness[] = "max(2,ih/120)";
constexpr char kFontSize[] = "max(10,h/24)";
// Sheet tiles are at most this wide, with black lines between them.
constexpr int kTileWidth = 320;
constexpr int kTilePadding = 4;

std::string Seconds(double ms) { return fmt::format("{:.6f}", ms / 1000.0); }

// enable='between(t,START,END)' for [start_ms, end_ms): the end is pulled
// in a microsecond so that a frame exactly at the next window's start is
// not drawn by both.
std::string EnableOption(const DrawnFrame& frame) {
  return fmt::format("enable='between(t,{},{})'", Seconds(frame.start_ms - kWindowSlackMs),
                     Seconds(frame.end_ms - kWindowSlackMs - 0.001));
}

std::string Number(double value) { return fmt::format("{:.6f}", value); }

std::string ConceptLabel(const tessaro_grpc::Region& region) {
  std::string label;
  for (const tessaro_grpc::Concept& c : region.data().concepts()) {
    const std::string& name = c.name().empty() ? c.id() : c.name();
    label += fmt::format("{}{} {:.2f}", label.empty() ? "" : ", ", name, c.value());
  }
  return label;
}

// Selects the first frame at or after each annotated time. The terms are
// summed as a balanced tree: ffmpeg evaluates expressions recursively, and
// a chain of thousands of terms would nest that deep.
std::string SelectSum(const std::vector<DrawnFrame>& frames, size_t begin, size_t end) {
  if (end - begin == 1) {
    const std::string at = Seconds(frames[begin].start_ms - kWindowSlackMs);
    return fmt::format("gte(t,{0})*(isnan(prev_pts)+lt(prev_pts*TB,{0}))", at);
  }
  const size_t middle = begin + (end - begin) / 2;
  return "(" + SelectSum(frames, begin, middle) + "+" + SelectSum(frames, middle, end) + ")";
}

// A directory of this run's files (filter script, labels, ffmpeg's
// messages), removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tessaro-render-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw CliError(fmt::format("cannot make a temporary directory in {}: {}",
                                 fs::temp_directory_path().string(), std::strerror(errno)));
    }
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void WriteFile(const fs::path& path, const std::string& contents) {
  std::ofstream file(path, std::ios::binary);
  file << contents;
  file.close();
  if (!file) throw CliError("cannot write " + path.string());
}

bool IsUrl(const std::string& video) { return video.find("://") != std::string::npos; }

// ffmpeg takes a name with ':' for a protocol and one starting with '-'
// for an option; "file:" makes a local path only a path.
std::string FileArgument(const std::string& path) { return "file:" + path; }

void CheckReadable(const std::string& video) {
  if (IsUrl(video)) return;
  const int fd = ::open(video.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw CliError(fmt::format("cannot read video {}: {}", video, std::strerror(errno)));
  ::close(fd);
  if (fs::is_directory(video)) throw CliError("cannot read video " + video + ": a directory");
}

void CheckWritable(const std::string& path) {
  std::error_code error;
  const fs::path parent = fs::absolute(path, error).parent_path();
  if (error || !fs::is_directory(parent, error)) {
    throw CliError("cannot write " + path + ": no directory " + parent.string());
  }
  if (fs::is_directory(path, error)) throw CliError("cannot write " + path + ": a directory");
  if (::access(parent.c_str(), W_OK) != 0) {
    throw CliError(fmt::format("cannot write {}: {}", path, std::strerror(errno)));
  }
}

std::string FindFont(const std::string& requested) {
  if (!requested.empty()) {
    if (::access(requested.c_str(), R_OK) != 0) {
      throw CliError(fmt::format("cannot read font {}: {}", requested, std::strerror(errno)));
    }
    return requested;
  }
  for (const char* candidate :
       {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "/usr/share/fonts/TTF/DejaVuSans.ttf",
        "/usr/share/fonts/dejavu/DejaVuSans.ttf"}) {
    if (::access(candidate, R_OK) == 0) return candidate;
  }
  throw CliError(
      "no font for the labels: install fonts-dejavu-core (DejaVuSans.ttf) or pass --font FILE");
}

// Only names, "0xRRGGBB", "#RRGGBB" and "@alpha": a colour is pasted into
// the graph as it is.
void CheckColor(const std::string& color) {
  const bool plain = !color.empty() && std::all_of(color.begin(), color.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '#' || c == '@' || c == '.';
  });
  if (!plain) throw CliError("render: --color " + color + " is not a colour ffmpeg knows");
}

std::vector<tessaro_grpc::Annotation> ReadAnnotations(LocalApiClient& api,
                                                      const RenderOptions& options) {
  tessaro_local::ListAnnotationsRequest request;
  request.set_task_id(options.task_id);
  request.set_item_id(options.item_id);
  std::vector<tessaro_grpc::Annotation> annotations;
  while (true) {
    tessaro_local::ListAnnotationsResponse page = api.ListAnnotations(request);
    if (page.annotations_size() == 0) break;
    for (tessaro_grpc::Annotation& a : *page.mutable_annotations()) {
      annotations.push_back(std::move(a));
    }
    request.set_after(page.next_after());
  }
  return annotations;
}

// The first line ffmpeg wrote (its first complaint names the cause; later
// ones are consequences), without the "[filter @ 0x...] " of its origin.
std::string FirstLine(const fs::path& path) {
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    if (line.starts_with('[')) {
      const size_t close = line.find("] ");
      if (close != std::string::npos) line.erase(0, close + 2);
    }
    if (!line.empty()) return line;
  }
  return "no message";
}

// While ffmpeg runs, Ctrl-C (which reaches ffmpeg too, in this process's
// group) and SIGTERM (passed on to it) end ffmpeg, and this process then
// cleans up as after any failure instead of dying with files left behind.
volatile std::sig_atomic_t g_stop_signal = 0;
std::atomic<pid_t> g_ffmpeg_pid{-1};
static_assert(std::atomic<pid_t>::is_always_lock_free);

void OnStopSignal(int signal) {
  g_stop_signal = signal;
  const pid_t pid = g_ffmpeg_pid.load();
  if (pid > 0 && signal == SIGTERM) ::kill(pid, SIGTERM);
}

class StopSignals {
 public:
  StopSignals() {
    g_stop_signal = 0;
    struct sigaction action = {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &old_int_);
    ::sigaction(SIGTERM, &action, &old_term_);
  }
  ~StopSignals() {
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  struct sigaction old_int_ = {};
  struct sigaction old_term_ = {};
};

// Runs ffmpeg, showing its -progress reports on `out` once a second (a
// line every 10 s when not redrawn);
// returns its returncode.
int RunFfmpeg(const std::vector<std::string>& argv, const fs::path& errors_path, bool redraw,
              std::ostream& out) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    throw CliError(fmt::format("cannot start ffmpeg: {}", std::strerror(errno)));
  }
  const int errors_fd = ::open(errors_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_t pid = -1;
  try {
    if (errors_fd < 0) throw CliError(fmt::format("cannot start ffmpeg: {}", std::strerror(errno)));
    pid = tessaro_protocol::SpawnChild(
        argv, {.stdout_fd = pipe_fds[1], .stderr_fd = errors_fd, .new_process_group = false});
  } catch (const std::exception& e) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    if (errors_fd >= 0) ::close(errors_fd);
    throw CliError(std::string("cannot start ffmpeg: ") + e.what());
  }
  g_ffmpeg_pid = pid;
  // A SIGTERM that came before ffmpeg did.
  if (g_stop_signal == SIGTERM) ::kill(pid, SIGTERM);
  ::close(pipe_fds[1]);
  ::close(errors_fd);

  std::map<std::string, std::string> report;
  std::string pending;
  auto last_shown = std::chrono::steady_clock::now();
  bool shown = false;
  char chunk[4096];
  while (true) {
    const ssize_t n = ::read(pipe_fds[0], chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(chunk, static_cast<size_t>(n));
    size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      const size_t equals = line.find('=');
      if (equals == std::string::npos) continue;
      const std::string key = line.substr(0, equals);
      report[key] = line.substr(equals + 1);
      // "progress" ends each report.
      if (key != "progress") continue;
      const auto now = std::chrono::steady_clock::now();
      if (now - last_shown < (redraw ? std::chrono::seconds(1) : std::chrono::seconds(10))) {
        continue;
      }
      last_shown = now;
      // Negative until the first frame is out.
      const double at_s = std::max(0.0, std::atof(report["out_time_us"].c_str()) / 1e6);
      const std::string text =
          fmt::format("rendering: frame {}, {:.1f} s of video", report["frame"], at_s);
      out << (redraw ? "\r" : "") << text << (redraw ? "" : "\n") << std::flush;
      shown = true;
    }
  }
  ::close(pipe_fds[0]);
  if (redraw && shown) out << "\n";
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  g_ffmpeg_pid = -1;
  return tessaro_protocol::ReturnCodeFromWaitStatus(status);
}

}  // namespace

std::vector<DrawnFrame> PlanFrames(const std::vector<tessaro_grpc::Annotation>& annotations) {
  std::map<int64_t, std::vector<DrawnBox>> by_time;
  for (const tessaro_grpc::Annotation& a : annotations) {
    if (NoticeText(a)) continue;
    for (const tessaro_grpc::Frame& frame : a.data().frames()) {
      for (const tessaro_grpc::Region& region : frame.data().regions()) {
        if (!region.region_info().has_bounding_box()) continue;
        const tessaro_grpc::BoundingBox& b = region.region_info().bounding_box();
        by_time[static_cast<int64_t>(frame.frame_info().time())].push_back(
            {.top = b.top_row(),
             .left = b.left_col(),
             .bottom = b.bottom_row(),
             .right = b.right_col(),
             .label = ConceptLabel(region)});
      }
    }
  }
  int64_t step = kLoneFrameHoldMs;
  if (by_time.size() > 1) {
    step = INT64_MAX;
    for (auto it = std::next(by_time.begin()); it != by_time.end(); ++it) {
      step = std::min(step, it->first - std::prev(it)->first);
    }
  }
  std::vector<DrawnFrame> frames;
  for (auto it = by_time.begin(); it != by_time.end(); ++it) {
    const auto next = std::next(it);
    const int64_t end =
        next == by_time.end() ? it->first + step : std::min(next->first, it->first + step);
    frames.push_back({.start_ms = it->first, .end_ms = end, .boxes = std::move(it->second)});
  }
  return frames;
}

SheetGrid SheetGridFor(int tiles) {
  if (tiles <= 0) return {};
  const int columns = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(tiles))));
  return {.columns = columns, .rows = (tiles + columns - 1) / columns};
}

std::string FilterOptionValue(std::string_view value) {
  // First as the filter reads an option value (':' separates options,
  // '\' and '\'' quote), then as the graph reads a filter's arguments.
  std::string option;
  for (const char c : value) {
    if (c == '\\' || c == '\'' || c == ':') option += '\\';
    option += c;
  }
  std::string graph;
  for (const char c : option) {
    if (c == '\\' || c == '\'' || c == '[' || c == ']' || c == ',' || c == ';') graph += '\\';
    graph += c;
  }
  return graph;
}

std::string FilterScript(const std::vector<DrawnFrame>& frames,
                         const std::map<std::string, std::string>& label_files,
                         const FilterScriptOptions& options) {
  std::vector<std::string> filters;
  for (const DrawnFrame& frame : frames) {
    const std::string enable = EnableOption(frame);
    for (const DrawnBox& box : frame.boxes) {
      // A width or height of 0 would be taken as the whole picture.
      filters.push_back(fmt::format(
          "drawbox=x=iw*{}:y=ih*{}:w='max(1,iw*{})':h='max(1,ih*{})':color={}:t='{}':{}",
          Number(box.left), Number(box.top), Number(box.right - box.left),
          Number(box.bottom - box.top), options.color, kThickness, enable));
    }
  }
  // Labels after every box, so that no outline crosses a label.
  const std::string font = FilterOptionValue(options.font_file);
  for (const DrawnFrame& frame : frames) {
    const std::string enable = EnableOption(frame);
    for (const DrawnBox& box : frame.boxes) {
      if (box.label.empty()) continue;
      const std::string top = "h*" + Number(box.top);
      // Above the box, or inside it when there is no room above.
      const std::string y =
          fmt::format("'if(gte({0}-th-6,0),{0}-th-6,{0}+{1}+4)'", top, "max(2,h/120)");
      filters.push_back(fmt::format(
          "drawtext=fontfile={}:textfile={}:expansion=none:fontsize='{}':fontcolor=white:"
          "box=1:boxcolor=black@0.6:boxborderw=2:x=w*{}:y={}:{}",
          font, FilterOptionValue(label_files.at(box.label)), kFontSize, Number(box.left), y,
          enable));
    }
  }
  std::string chain = "[0:v]";
  for (const std::string& f : filters) chain += f + ",\n";
  // A graph without filters still needs one to name its output.
  chain += "null";
  if (!options.sheet) return chain + "[out]\n";
  const SheetGrid grid = SheetGridFor(static_cast<int>(frames.size()));
  const std::string sheet = fmt::format(
      "select='{}',scale='min(iw,{})':-2,tile={}x{}:padding={}[sheet]\n",
      SelectSum(frames, 0, frames.size()), kTileWidth, grid.columns, grid.rows, kTilePadding);
  if (!options.video) return chain + ",\n" + sheet;
  return chain + ",split[out][s];\n[s]" + sheet;
}

int Render(LocalApiClient& api, const RenderOptions& options, std::ostream& out) {
  if (options.output.empty() && options.sheet.empty()) {
    throw CliError("render: name an output video (-o) or a contact sheet (--sheet)");
  }
  CheckColor(options.color);
  CheckReadable(options.video);
  for (const std::string& path : {options.output, options.sheet}) {
    if (!path.empty()) CheckWritable(path);
  }
  const std::vector<tessaro_grpc::Annotation> annotations = ReadAnnotations(api, options);
  const std::vector<DrawnFrame> frames = PlanFrames(annotations);
  if (annotations.empty()) throw CliError("task " + options.task_id + " has no annotations");
  if (frames.empty()) {
    throw CliError(fmt::format("task {} has no boxes to draw: none of its {} annotations has one",
                               options.task_id, annotations.size()));
  }
  const std::string font = FindFont(options.font_file);

  TempDir temp;
  std::map<std::string, std::string> label_files;
  size_t boxes = 0;
  for (const DrawnFrame& frame : frames) {
    boxes += frame.boxes.size();
    for (const DrawnBox& box : frame.boxes) {
      if (box.label.empty() || label_files.contains(box.label)) continue;
      const fs::path path = temp.path() / fmt::format("label-{}.txt", label_files.size());
      WriteFile(path, box.label);
      label_files[box.label] = path.string();
    }
  }
  const fs::path script = temp.path() / "graph.txt";
  WriteFile(script, FilterScript(frames, label_files,
                                 {.color = options.color,
                                  .font_file = font,
                                  .video = !options.output.empty(),
                                  .sheet = !options.sheet.empty()}));

  // ffmpeg writes beside the outputs, which are replaced only once it
  // succeeded: a failed run leaves neither a partial file nor a lost one.
  std::vector<std::pair<fs::path, fs::path>> outputs;  // (written, final)
  auto partial = [&](const std::string& path) {
    const fs::path final_path(path);
    fs::path written = final_path.parent_path() / fmt::format(".tessaro-render-{}-{}", ::getpid(),
                                                              final_path.filename().string());
    outputs.emplace_back(written, final_path);
    return FileArgument(written.string());
  };
  std::vector<std::string> argv = {
      "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-nostats", "-progress", "pipe:1",
      "-y",
      // The task read the video's own timestamps; so do the windows.
      "-copyts", "-i", IsUrl(options.video) ? options.video : FileArgument(options.video),
      "-filter_complex_script", script.string()};
  if (!options.output.empty()) {
    argv.insert(argv.end(), {"-map", "[out]", "-map", "0:a?", "-fps_mode", "passthrough",
                             partial(options.output)});
  }
  if (!options.sheet.empty()) {
    argv.insert(argv.end(),
                {"-map", "[sheet]", "-frames:v", "1", "-update", "1", partial(options.sheet)});
  }

  out << fmt::format("rendering task {}: {} boxes on {} annotated frames of {}\n", options.task_id,
                     boxes, frames.size(), options.video)
      << std::flush;
  const auto started = std::chrono::steady_clock::now();
  int returncode;
  {
    StopSignals stop_signals;
    returncode = RunFfmpeg(argv, temp.path() / "ffmpeg.err", options.redraw, out);
  }
  std::error_code error;
  if (returncode != 0 || g_stop_signal != 0) {
    for (const auto& [written, final_path] : outputs) fs::remove(written, error);
    if (g_stop_signal != 0) throw CliError("render interrupted", 128 + g_stop_signal);
    throw CliError(fmt::format("ffmpeg could not render {}: {}", options.video,
                               FirstLine(temp.path() / "ffmpeg.err")));
  }
  for (const auto& [written, final_path] : outputs) {
    fs::rename(written, final_path, error);
    if (error) {
      const std::string reason = error.message();
      fs::remove(written, error);
      throw CliError(fmt::format("cannot write {}: {}", final_path.string(), reason));
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!options.output.empty()) out << "wrote " << options.output << "\n";
  if (!options.sheet.empty()) {
    const SheetGrid grid = SheetGridFor(static_cast<int>(frames.size()));
    out << fmt::format("wrote {}: {} tiles, {}x{}\n", options.sheet, frames.size(), grid.columns,
                       grid.rows);
  }
  out << fmt::format("rendered in {:.1f} s\n", seconds);
  return 0;
}

}  // namespace tessaro_cli
