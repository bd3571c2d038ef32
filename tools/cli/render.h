// Drawing a task's annotations onto its video with ffmpeg: a copy of the
// video with each box and its concepts shown while they were found, and a
// contact sheet of the annotated frames.
//
// A box shows from its frame's time until the next annotated frame of the
// task, but for no longer than the shortest interval between two annotated
// frames (the task's sampling step as far as the annotations show it), so
// that a box does not linger over frames where nothing was found. A task
// with a single annotated frame holds its boxes for kLoneFrameHoldMs.
#ifndef TESSARO_TOOLS_CLI_RENDER_H_
#define TESSARO_TOOLS_CLI_RENDER_H_

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "local_api_client.h"

namespace tessaro_cli {

inline constexpr int64_t kLoneFrameHoldMs = 500;

// One box to draw, in the annotation's relative coordinates.
struct DrawnBox {
  double top = 0;
  double left = 0;
  double bottom = 0;
  double right = 0;
  // "red 0.93", concepts joined by ", "; empty: no label.
  std::string label;
};

// The boxes of one annotated frame and when they show, in milliseconds of
// the video's own timestamps: [start_ms, end_ms).
struct DrawnFrame {
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  std::vector<DrawnBox> boxes;
};

// The annotated frames of `annotations` in time order, one per distinct
// frame time; notices and regions without a bounding box are left out.
std::vector<DrawnFrame> PlanFrames(const std::vector<tessaro_grpc::Annotation>& annotations);

// Columns and rows of a contact sheet of `tiles` tiles: as square as it
// gets, columns first.
struct SheetGrid {
  int columns = 0;
  int rows = 0;
};
SheetGrid SheetGridFor(int tiles);

struct FilterScriptOptions {
  std::string color;      // of boxes, as ffmpeg names colours
  std::string font_file;  // of labels
  bool video = true;      // the graph's [out]: every frame, boxes drawn
  bool sheet = false;     // the graph's [sheet]: one frame of tiles
};

// The ffmpeg filter graph (for -filter_complex_script) that draws `frames`
// on input 0's video. The label text of a box is read from the file that
// `label_files` maps it to, so that no text from outside is
// ever parsed as part of the graph.
std::string FilterScript(const std::vector<DrawnFrame>& frames,
                         const std::map<std::string, std::string>& label_files,
                         const FilterScriptOptions& options);

// `value` written as one option value of a filter in a filter graph: safe
// whatever characters it holds.
std::string FilterOptionValue(std::string_view value);

struct RenderOptions {
  std::string task_id;
  // Set: only the annotations of this run of the task.
  std::string item_id;
  std::string video;   // a local path or a URL
  std::string output;  // the rendered video; may be empty when sheet is set
  std::string sheet;   // the contact sheet (PNG); may be empty
  std::string color = "0x00FF00";
  std::string font_file;  // empty: a DejaVu Sans found on the system
  // Redraw the progress line in place (a terminal).
  bool redraw = false;
};

// Reads the task's annotations (every page), runs ffmpeg to write the
// rendered video and/or the contact sheet, and says what it wrote. Throws
// CliError with one line for a task without boxes, a video ffmpeg cannot
// read or an output it cannot write; no partial output is left behind.
int Render(LocalApiClient& api, const RenderOptions& options, std::ostream& out);

}  // namespace tessaro_cli

#endif  // TESSARO_TOOLS_CLI_RENDER_H_
