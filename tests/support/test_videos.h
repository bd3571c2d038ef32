// Videos made by ffmpeg for the tests that decode real media. Each is made
// once per process, however many tests use it, into a directory removed
// when the process exits.
#ifndef TESSARO_TESTS_SUPPORT_TEST_VIDEOS_H_
#define TESSARO_TESTS_SUPPORT_TEST_VIDEOS_H_

#include <filesystem>
#include <string>
#include <vector>

namespace tessaro_protocol::testing {

// The directory that holds this process's generated videos.
const std::filesystem::path& TestVideoDir();

// The path of `name` in TestVideoDir(), made on first use by ffmpeg from
// `args` (given after "-nostdin -loglevel error -y", before the output
// path). Fails the running test when ffmpeg fails, or when `name` was made
// before from other `args`. Any thread may call it; a lock orders the
// makers.
std::string GeneratedVideo(const std::string& name, const std::vector<std::string>& args);

// A 64x48 test pattern at 5 frames per second, `seconds` long, in MPEG-4:
// the input of the auto-annotation task tests.
std::string TestPatternVideo(int seconds);

// A one-second test pattern whose compressed frames are all zero bytes: its
// header is intact, so ffprobe reads it, but ffmpeg decodes no frame of it
// and fails.
std::string CorruptVideo();

// A path in TestVideoDir() where no file is.
std::string MissingVideo();

}  // namespace tessaro_protocol::testing

#endif  // TESSARO_TESTS_SUPPORT_TEST_VIDEOS_H_
