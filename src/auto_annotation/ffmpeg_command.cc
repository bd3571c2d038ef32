/*
 * Builds the ffmpeg argument list as separate strings, so no quoting is applied to the URL.
 * Position carries meaning, because ffmpeg applies an option to the next input or output named
 * after it.
 */
#include "auto_annotation/ffmpeg_command.h"

namespace tessaro_protocol {

std::string MediaInputArgument(const std::string& url) {
  if (!url.empty() && url.front() == '-') return "file:" + url;
  return url;
}

std::vector<std::string> FfmpegCommand(const std::string& video_url, int64_t stream_index,
                                       uint32_t sample_ms, const TaskModuleSettings& settings) {
  std::vector<std::string> command = {"ffmpeg"};
  command.insert(command.end(), settings.ffmpeg_global_args.begin(),
                 settings.ffmpeg_global_args.end());
  command.insert(command.end(), settings.ffmpeg_input_args.begin(),
                 settings.ffmpeg_input_args.end());
  command.push_back("-i");
  command.push_back(MediaInputArgument(video_url));
  // Coming after the input URL, these count as options of the output, which "pipe:1" names last.
  command.insert(command.end(), settings.ffmpeg_output_args.begin(),
                 settings.ffmpeg_output_args.end());
  command.push_back("-map");
  command.push_back("0:" + std::to_string(stream_index));
  for (const char* arg : {"-copyts", "-codec", "mjpeg", "-f", "nut"}) command.push_back(arg);
  // The interval is passed as an exact fraction: 40 ms becomes "1000/40", 25 frames per second.
  if (sample_ms != 0) {
    command.push_back("-r");
    command.push_back("1000/" + std::to_string(sample_ms));
  }
  command.push_back("pipe:1");
  return command;
}

}  // namespace tessaro_protocol
