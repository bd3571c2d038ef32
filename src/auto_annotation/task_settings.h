// Settings of the auto-annotation tasks, taken from TESSARO_TASK_* and
// TESSARO_FFMPEG_* environment variables, and the shell-like splitting of
// the ffmpeg argument lists.
//
// Thread-safety: TaskSettings() may be called from any thread; the other
// functions read the environment, which must not change meanwhile.
#ifndef TESSARO_PROTOCOL_INTERNAL_AUTO_ANNOTATION_TASK_SETTINGS_H_
#define TESSARO_PROTOCOL_INTERNAL_AUTO_ANNOTATION_TASK_SETTINGS_H_

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"

namespace tessaro_protocol {

// Each field is named after its setting, is read from the variable named in
// its comment and holds that setting's default here. Integers take a decimal
// integer; intervals take decimal seconds (rounded to whole microseconds);
// the skip and stop thresholds take whole seconds. Argument lists are split
// with SplitShellWords(): unset means the default list, any value (even an
// empty one) replaces it.
struct TaskModuleSettings {
  // TESSARO_TASK_ANNOTATIONS_UPLOAD_BATCH_SIZE: most annotations per upload.
  int annotations_upload_batch_size = 128;
  // TESSARO_TASK_ANNOTATIONS_UPLOAD_BATCH_INTERVAL_SECONDS: longest wait of
  // a partial batch before it is flushed.
  Duration annotations_upload_batch_interval = std::chrono::seconds(1);
  // TESSARO_TASK_ANNOTATIONS_UPLOAD_QUEUE_SIZE: pending uploads, in batches.
  int annotations_upload_queue_size = 500;
  // TESSARO_TASK_FRAME_DELAY_SYNC_INTERVAL_SECONDS: how often the livestream
  // delay measure takes a new reference point.
  Duration frame_delay_sync_interval = std::chrono::seconds(60);
  // TESSARO_TASK_FRAME_DELAY_SKIP_SECONDS: livestream delay above which
  // frames are skipped.
  Duration frame_delay_skip = std::chrono::seconds(30);
  // TESSARO_TASK_FRAME_DELAY_STOP_SECONDS: livestream delay above which the
  // task stops; also the upload watchdog's interval.
  Duration frame_delay_stop = std::chrono::seconds(300);
  // TESSARO_TASK_FRAME_DROP_CHANCE_UPDATE_INTERVAL_SECONDS.
  Duration frame_drop_chance_update_interval = std::chrono::seconds(5);
  // TESSARO_TASK_METRICS_UPLOAD_INTERVAL_SECONDS.
  Duration metrics_upload_interval = std::chrono::seconds(5);
  // TESSARO_FFMPEG_GLOBAL_ARGS: ffmpeg options before everything else.
  std::vector<std::string> ffmpeg_global_args = {"-loglevel", "warning"};
  // TESSARO_FFMPEG_INPUT_ARGS: ffmpeg options just before "-i".
  std::vector<std::string> ffmpeg_input_args;
  // TESSARO_FFMPEG_OUTPUT_ARGS: ffmpeg options just after the input URL.
  std::vector<std::string> ffmpeg_output_args = {"-write_index", "0"};
};

// Reads every setting from the environment now. A value that does not parse
// or does not fit its field is a ValueError whose message names the variable
// and quotes the value. Tests call this under a ScopedEnv; production code
// uses TaskSettings().
TaskModuleSettings ReadTaskSettings();

// The settings as read on first use and kept for the life of the process.
// If that read fails, the ValueError propagates and the next call reads
// again.
const TaskModuleSettings& TaskSettings();

// Splits `text` into words as a POSIX shell would, without one: words are
// separated by blanks (space, tab, newline); single quotes keep everything
// up to the next single quote; double quotes keep everything up to the next
// unescaped double quote, a backslash in them escaping only $ ` " \ and
// newline; an unquoted backslash keeps the next character; a backslash
// before a newline, quoted with double quotes or not, removes both. Quoted
// parts join the text around them into one word, and "" or '' alone is an
// empty word. Nothing else is special: no expansion ($VAR, $(...), `...`,
// ~, globs), no comments, no operators; nothing is ever run.
//
// Throws ValueError "No closing quotation" for an unterminated quote and
// "No escaped character" for a backslash at the end.
std::vector<std::string> SplitShellWords(std::string_view text);

}  // namespace tessaro_protocol

#endif  // TESSARO_PROTOCOL_INTERNAL_AUTO_ANNOTATION_TASK_SETTINGS_H_
