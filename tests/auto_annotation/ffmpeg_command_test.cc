/*
 * Compares whole argument vectors, so the order of arguments counts as much as their presence:
 * ffmpeg applies options to the input or output that follows them.
 */
#include "auto_annotation/ffmpeg_command.h"

#include <gtest/gtest.h>

namespace tessaro_protocol {
namespace {

using Args = std::vector<std::string>;

TEST(FfmpegCommandTest, DefaultsWithAndWithoutSampling) {
  const TaskModuleSettings defaults;
  EXPECT_EQ(
      FfmpegCommand("rtsp://camera/1", 2, 200, defaults),
      (Args{"ffmpeg", "-loglevel", "warning", "-i", "rtsp://camera/1", "-write_index", "0", "-map",
            "0:2", "-copyts", "-codec", "mjpeg", "-f", "nut", "-r", "1000/200", "pipe:1"}));
  // An interval of 0 leaves out -r and so sets no output rate, whereas 200 above gives -r
  // 1000/200, five frames per second.
  EXPECT_EQ(FfmpegCommand("/videos/a b.mp4", 0, 0, defaults),
            (Args{"ffmpeg", "-loglevel", "warning", "-i", "/videos/a b.mp4", "-write_index", "0",
                  "-map", "0:0", "-copyts", "-codec", "mjpeg", "-f", "nut", "pipe:1"}));
}

TEST(FfmpegCommandTest, SettingsPlaceTheirArgumentsAroundTheInput) {
  TaskModuleSettings settings;
  settings.ffmpeg_global_args = {"-nostdin"};
  settings.ffmpeg_input_args = {"-re"};
  // Setting a list replaces its defaults: with this one empty, -write_index 0 disappears from the
  // command.
  settings.ffmpeg_output_args = {};
  EXPECT_EQ(FfmpegCommand("in.mp4", 1, 500, settings),
            (Args{"ffmpeg", "-nostdin", "-re", "-i", "in.mp4", "-map", "0:1", "-copyts", "-codec",
                  "mjpeg", "-f", "nut", "-r", "1000/500", "pipe:1"}));
}

// "-" alone would read the runner's standard input; any URL that begins with
// "-" can only be a local file.
TEST(FfmpegCommandTest, AUrlBeginningWithADashIsNamedAsAFile) {
  struct Case {
    std::string url, argument;
  };
  for (const Case& c :
       {Case{"-", "file:-"}, Case{"-clip.mp4", "file:-clip.mp4"}, Case{"clip-1.mp4", "clip-1.mp4"},
        Case{"http://h/-x", "http://h/-x"}, Case{"", ""}}) {
    EXPECT_EQ(MediaInputArgument(c.url), c.argument) << c.url;
  }
  // Index 4 is the argument after -i, behind ffmpeg, -loglevel and warning; it shows that the full
  // command uses the same rewriting.
  EXPECT_EQ(FfmpegCommand("-", 0, 0, TaskModuleSettings())[4], "file:-");
}

}  // namespace
}  // namespace tessaro_protocol
