// The command lines of the ffmpeg programs that read a task's video.
//
// Thread-safety: pure functions.
#ifndef TESSARO_PROTOCOL_INTERNAL_AUTO_ANNOTATION_FFMPEG_COMMAND_H_
#define TESSARO_PROTOCOL_INTERNAL_AUTO_ANNOTATION_FFMPEG_COMMAND_H_

#include <cstdint>
#include <string>
#include <vector>

#include "auto_annotation/task_settings.h"

namespace tessaro_protocol {

// `url` as the argument of "-i" for ffmpeg and ffprobe. A URL that begins
// with "-" can only be a local file, but "-" alone would make them read this
// process's standard input; such a URL is named with the "file:" protocol.
// Every other URL passes unchanged.
std::string MediaInputArgument(const std::string& url);

// The ffmpeg command that writes stream `stream_index` of `video_url` as
// JPEG frames in a NUT container to its standard output, keeping the
// source's timestamps; with `sample_ms`, one frame per that many
// milliseconds. In order: "ffmpeg", the global arguments, the input
// arguments, "-i" and the URL, the output arguments, then "-map 0:INDEX
// -copyts -codec mjpeg -f nut", "-r 1000/SAMPLE_MS" unless `sample_ms` is 0,
// and "pipe:1".
std::vector<std::string> FfmpegCommand(const std::string& video_url, int64_t stream_index,
                                       uint32_t sample_ms, const TaskModuleSettings& settings);

}  // namespace tessaro_protocol

#endif  // TESSARO_PROTOCOL_INTERNAL_AUTO_ANNOTATION_FFMPEG_COMMAND_H_
