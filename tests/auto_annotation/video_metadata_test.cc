/*
 * Checks how video size, duration and stream index are obtained by running ffprobe and parsing its
 * CSV output. The parsing, quoting, truncating and number tests work on plain strings and start no
 * process. The FfprobeTest cases go through GetVideoMetadata(), either with the real program on
 * generated videos or with a shell script put first on PATH to produce failures, huge output and
 * hangs. Several of them also check that no child process or file descriptor is left behind.
 * LogCapture collects what the code logs, which is how warnings and the command line are verified.
 */
#include "auto_annotation/video_metadata.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auto_annotation/subprocess.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_videos.h"
#include "tessaro_protocol/common/errors.h"

namespace tessaro_protocol {
namespace {

namespace fs = std::filesystem;
using tessaro_protocol::logging::Level;
using tessaro_protocol::testing::GeneratedVideo;
using tessaro_protocol::testing::LogCapture;
using tessaro_protocol::testing::ScopedEnv;
using tessaro_protocol::testing::ScopedTempDir;

// Counts the entries of /proc/self/fd, so it needs Linux. The descriptor used to list the
// directory is counted as well, which does not matter because callers compare two counts taken the
// same way.
int OpenFdCount() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) (void)e, ++n;
  return n;
}

// No child of this process is left unreaped.
bool NoChildren() {
  // With WNOHANG, waitpid returns 0 while a child still runs and a process id when it has just
  // reaped one. -1 with ECHILD is left for the case of no children at all. A failing check may
  // therefore itself reap the leftover child.
  int status;
  return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

TEST(ShellQuoteTest, QuotesOnlyWhatAShellWouldMisread) {
  // A single quote cannot be escaped inside single quotes, so it's becomes 'it' followed by "'"
  // and 's'. An empty argument needs '' or it would vanish from the command line.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"pipe:1", "pipe:1"},
      {"-r", "-r"},
      {"1000/200", "1000/200"},
      {"a_b@c%d+e=f,g.h", "a_b@c%d+e=f,g.h"},
      {"", "''"},
      {"two words", "'two words'"},
      {"it's", "'it'\"'\"'s'"},
      {"https://x/y?a=1&b=2", "'https://x/y?a=1&b=2'"},
      {"$HOME", "'$HOME'"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShellQuote(c.in), c.want) << c.in;
  EXPECT_EQ(FormatCommandLine({"ffmpeg", "-i", "my file.mp4", "pipe:1"}),
            "ffmpeg -i 'my file.mp4' pipe:1");
}

class VideoMetadataTest : public ::testing::Test {
 protected:
  LogCapture capture_;
  // The id given here appears in log lines cut to its first six characters, as the prefix
  // [a1b2c3].
  TaskLogger log_{tessaro_protocol::logging::GetLogger(), "a1b2c3d4e5"};
};

TEST_F(VideoMetadataTest, ParsesRowsAndPicksTheLargestPicture) {
  // A duration of N/A becomes -1.0, while an unreadable one becomes 0.0 with a warning. A bad
  // index falls back to 0 and keeps the row, but a zero or unreadable width or height discards it.
  // If no row is left, the result is all zeros, as for empty output.
  struct Case {
    const char* output;
    int64_t index, width, height;
    double duration;
  } cases[] = {
      {"stream,0,640,360,3.0\nstream,1,1920,1080,12.5\n", 1, 1920, 1080, 12.5},
      {"stream,3,640,360,1.0\r\nstream,4,640,360,2.0\r\n", 3, 640, 360, 1.0},  // tie: first
      {"stream,0,320,240,N/A\n", 0, 320, 240, -1.0},
      {"program,0\nstream,\"2\",100,50,\"4.5\"\n", 2, 100, 50, 4.5},
      {"", 0, 0, 0, 0.0},
      {"stream,0,0,360,1\nstream,1,640,abc,1\n", 0, 0, 0, 0.0},
      {"stream,-1,640,360,bad\n", 0, 640, 360, 0.0},
      {"stream,1,640,360,nan\n", 1, 640, 360, 0.0},
  };
  for (const auto& c : cases) {
    const VideoMetadata m = VideoMetadata::from_ffprobe_output(c.output, log_);
    EXPECT_EQ(m.highest_resolution_stream_index(), c.index) << c.output;
    EXPECT_EQ(m.width(), c.width) << c.output;
    EXPECT_EQ(m.height(), c.height) << c.output;
    // Exact comparison of doubles works because the durations in the table, such as 12.5 and 4.5,
    // have exact binary forms.
    EXPECT_EQ(m.duration_seconds(), c.duration) << c.output;
  }
  // capture_ lives as long as the test, so the warnings of the whole table can be checked after
  // the loop.
  EXPECT_TRUE(
      capture_.Contains(Level::kWarning, "[a1b2c3] Invalid width and/or height values: 0, 360"));
  EXPECT_TRUE(capture_.Contains(Level::kWarning, "Invalid width and/or height values: 640, abc"));
  EXPECT_TRUE(capture_.Contains(Level::kWarning, "Invalid stream index value: -1"));
  EXPECT_TRUE(capture_.Contains(Level::kWarning, "Invalid duration value: bad"));
  EXPECT_TRUE(capture_.Contains(Level::kWarning, "Invalid duration value: nan"));
}

TEST_F(VideoMetadataTest, RowWithTooFewFieldsFails) {
  // An invalid field is replaced or its row skipped, but an absent one throws. The second row
  // lacks nothing but the duration and still fails.
  EXPECT_THROW(VideoMetadata::from_ffprobe_output("stream,0,640\n", log_), IndexError);
  EXPECT_THROW(VideoMetadata::from_ffprobe_output("stream,0,640,360\n", log_), IndexError);
}

TEST(FfprobeOutputLogTest, DecodesAndTruncates) {
  EXPECT_EQ(FormatFfprobeOutputLog(""), "");
  EXPECT_EQ(FormatFfprobeOutputLog("h\xc3\xa9llo"), "h\xc3\xa9llo");
  // Text exactly at the limit stays whole; the suffix comes with longer text.
  const std::string exact(kLogBufferLimit, 'x');
  EXPECT_EQ(FormatFfprobeOutputLog(exact), exact);
  EXPECT_EQ(FormatFfprobeOutputLog(std::string(6000, 'y')),
            std::string(5120, 'y') + "... (truncated, total 6000 bytes)");
  // Characters, not bytes: 5121 two-byte characters cut after 5120 of them.
  std::string wide;
  for (int i = 0; i < 5121; ++i) wide += "\xc3\xa9";
  // Each of these characters takes two bytes, so the 5120 that are kept fill 10240 bytes. A cut
  // after 5120 bytes would keep half of them.
  EXPECT_EQ(FormatFfprobeOutputLog(wide),
            wide.substr(0, 10240) + "... (truncated, total 5121 bytes)");
  // Bytes that are not UTF-8 become U+FFFD, one for each.
  const std::string r = "\xef\xbf\xbd";
  EXPECT_EQ(FormatFfprobeOutputLog("\xff"), r);
  EXPECT_EQ(FormatFfprobeOutputLog("ok\xc3"), "ok" + r);
  // C0 AF is an overlong form of a slash and ED A0 80 encodes a surrogate. UTF-8 allows neither,
  // so the bytes are replaced one by one, giving two and three marks.
  EXPECT_EQ(FormatFfprobeOutputLog("\xc0\xaf"), r + r);
  EXPECT_EQ(FormatFfprobeOutputLog("\xed\xa0\x80"), r + r + r);
}

TEST(ConversionTest, ToIntAndToFloat) {
  EXPECT_EQ(ToInt(" 42 "), 42);
  EXPECT_EQ(ToInt("+7"), 7);
  EXPECT_EQ(ToInt("-3"), -3);
  EXPECT_EQ(ToInt("4.0"), std::nullopt);
  EXPECT_EQ(ToInt(""), std::nullopt);
  // Twenty digits exceed the 64-bit range, and the result is empty instead of a clamped number.
  EXPECT_EQ(ToInt("99999999999999999999"), std::nullopt);
  EXPECT_EQ(ToFloat(" 12.5 "), 12.5);
  EXPECT_EQ(ToFloat("1e3"), 1000.0);
  EXPECT_EQ(ToFloat("N/A"), std::nullopt);
  // strtod would read this as 16, so hexadecimal has to be refused separately.
  EXPECT_EQ(ToFloat("0x10"), std::nullopt);
}

// Runs the real ffmpeg and ffprobe on small generated videos.
class FfprobeTest : public ::testing::Test {
 protected:
  // Runs once before the tests of this suite, so the videos are made with the real ffmpeg before a
  // test puts a script on PATH.
  static void SetUpTestSuite() {
    KnownVideo();
    TwoStreamsVideo();
    LiveMjpeg();
  }
  static std::string KnownVideo() {
    return GeneratedVideo("known.mp4", {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=5", "-t",
                                        "2", "-c:v", "mpeg4"});
  }
  // The larger picture comes second, so the expected index is 1 and a parser that takes the first
  // stream fails. The space in the file name exercises the quoting of the logged command.
  static std::string TwoStreamsVideo() {
    return GeneratedVideo(
        "two streams.mp4",
        {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=5", "-f", "lavfi", "-i",
         "testsrc=size=320x240:rate=5", "-t", "2", "-map", "0", "-map", "1", "-c:v", "mpeg4"});
  }
  // A raw MJPEG stream has no container to state its length, so ffprobe prints N/A and the
  // duration becomes -1.0.
  static std::string LiveMjpeg() {
    return GeneratedVideo("live.mjpeg", {"-f", "lavfi", "-i", "testsrc=size=176x144:rate=5", "-t",
                                         "1", "-c:v", "mjpeg", "-f", "mjpeg"});
  }

  // A stand-in ffprobe first on PATH, running `body`.
  void InstallFakeFfprobe(const std::string& body) {
    const std::string bin = (dir_ / "bin").string();
    fs::create_directories(bin);
    // The temporary stream closes the file at the end of this statement. Linux refuses to execute
    // a file that is still open for writing.
    std::ofstream(bin + "/ffprobe") << "#!/bin/sh\n" << body << "\n";
    fs::permissions(bin + "/ffprobe", fs::perms::owner_all);
    // The old PATH stays behind the new directory because the scripts need head, tr and sleep. A
    // second call in one test overwrites the script and adds the same directory again.
    env_.Set("PATH", bin + ":" + std::getenv("PATH"));
  }

  ScopedTempDir dir_{"aa-video"};  // this test's own files
  ScopedEnv env_;
  LogCapture capture_;
  TaskLogger log_{tessaro_protocol::logging::GetLogger(), "a1b2c3d4e5"};
};

TEST_F(FfprobeTest, RealFilesGiveStreamSizeAndDuration) {
  struct Case {
    std::string file;
    int64_t index, width, height;
    double duration;
  } cases[] = {
      {KnownVideo(), 0, 320, 240, 2.0},
      {TwoStreamsVideo(), 1, 320, 240, 2.0},
      {LiveMjpeg(), 0, 176, 144, -1.0},
  };
  for (const auto& c : cases) {
    const VideoMetadata m = GetVideoMetadata(c.file, log_);
    EXPECT_EQ(m.highest_resolution_stream_index(), c.index) << c.file;
    EXPECT_EQ(m.width(), c.width) << c.file;
    EXPECT_EQ(m.height(), c.height) << c.file;
    EXPECT_DOUBLE_EQ(m.duration_seconds(), c.duration) << c.file;
  }
  EXPECT_TRUE(capture_.Contains(Level::kDebug,
                                "[a1b2c3] Starting subprocess: ffprobe -i '" + TwoStreamsVideo() +
                                    "' -hide_banner -v warning -select_streams v "
                                    "-show_entries stream=index,width,height,duration -of csv"));
  EXPECT_TRUE(capture_.Contains(Level::kDebug, "ffprobe finished with return code 0"));
  EXPECT_TRUE(capture_.Contains(Level::kDebug, "ffprobe stdout: stream,0,160,120,2.000000"));
  EXPECT_TRUE(NoChildren());
}

// A file named "-" is probed as that file, never as standard input.
TEST_F(FfprobeTest, AFileNamedDashIsReadNotStandardInput) {
  fs::copy_file(KnownVideo(), dir_ / "-");
  const fs::path before = fs::current_path();
  // The name has to be a bare "-" to be mistaken for standard input, so the test must work from
  // the file's own directory. The working directory belongs to the whole process, so an exception
  // is caught below to make sure it is changed back.
  fs::current_path(dir_.path());
  std::optional<VideoMetadata> m;
  try {
    m = GetVideoMetadata("-", log_);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  fs::current_path(before);
  fs::remove(dir_ / "-");
  // ASSERT_TRUE leaves the test when it fails, so it comes after the directory is restored.
  ASSERT_TRUE(m);
  EXPECT_EQ(m->width(), 320);
  EXPECT_TRUE(capture_.Contains(Level::kDebug, "Starting subprocess: ffprobe -i file:- "));
}

TEST_F(FfprobeTest, MissingFileFailsWithTheExitCode) {
  try {
    GetVideoMetadata((dir_ / "absent.mp4").string(), log_);
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.message(), "ffprobe failed with non-zero exit code: 1");
  }
  EXPECT_TRUE(capture_.Contains(Level::kWarning, "ffprobe stderr: "));
}

TEST_F(FfprobeTest, StandInFailureStderrAndOversizedOutput) {
  InstallFakeFfprobe("echo 'broken input' >&2; exit 3");
  // The inner handler checks the message and rethrows, so that EXPECT_THROW can check the type and
  // notice a call that does not throw.
  EXPECT_THROW(
      {
        try {
          GetVideoMetadata("x", log_);
        } catch (const RuntimeError& e) {
          EXPECT_EQ(e.message(), "ffprobe failed with non-zero exit code: 3");
          throw;
        }
      },
      RuntimeError);
  EXPECT_TRUE(capture_.Contains(Level::kWarning, "[a1b2c3] ffprobe stderr: broken input"));

  // Far more than a pipe buffer on both outputs at once: no deadlock, and
  // the parsed text is the truncated one (the second row is cut off).
  InstallFakeFfprobe(
      "printf 'stream,0,640,360,3.0\\n'; head -c 100000 /dev/zero | tr '\\0' 'e' >&2; "
      "head -c 100000 /dev/zero | tr '\\0' 'o'; printf '\\nstream,1,1920,1080,1.0\\n'");
  const VideoMetadata m = GetVideoMetadata("x", log_);
  // The truncated text still holds the complete first row. A width of 1920 would mean that the
  // untruncated output had been parsed.
  EXPECT_EQ(m.width(), 640);
  // The first row has 21 bytes with its line break, the filler 100000, and the last row 24 with
  // its two line breaks: 100045 together.
  EXPECT_TRUE(capture_.Contains(Level::kDebug, "... (truncated, total 100045 bytes)"));
  EXPECT_TRUE(capture_.Contains(Level::kWarning, "... (truncated, total 100000 bytes)"));
  EXPECT_TRUE(NoChildren());
}

TEST_F(FfprobeTest, HangIsKilledAtTheLimit) {
  const int fds_before = OpenFdCount();
  // The script's own child holds the pipes too; the group kill ends it.
  InstallFakeFfprobe("echo partial; sleep 300; echo never");
  try {
    GetVideoMetadata("x", log_, {.timeout = std::chrono::milliseconds(300)});
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    // A child ended by a signal is reported as the negative signal number, and SIGKILL is 9.
    EXPECT_EQ(e.message(), "ffprobe failed with non-zero exit code: -9");
  }
  EXPECT_TRUE(
      capture_.Contains(Level::kError, "[a1b2c3] Killing ffprobe process after 0.3 sec timeout"));
  // What the script wrote before it was killed is still collected and logged.
  EXPECT_TRUE(capture_.Contains(Level::kDebug, "ffprobe stdout: partial"));
  EXPECT_TRUE(NoChildren());
  EXPECT_EQ(OpenFdCount(), fds_before);
}

TEST(RunAndCaptureTest, TheChildInheritsOnlyItsStandardDescriptors) {
  // A descriptor opened without close-on-exec, as a library might.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  CapturedOutput out =
      RunAndCapture({"/bin/sh", "-c", "ls /proc/self/fd"}, std::chrono::seconds(30));
  ::close(leaky);
  ASSERT_EQ(out.returncode, 0) << out.stderr_bytes;
  std::set<std::string> fds;
  std::istringstream lines(out.stdout_bytes);
  for (std::string line; std::getline(lines, line);) fds.insert(line);
  // 0, 1, 2, and the directory `ls` itself has open.
  EXPECT_EQ(fds.count(std::to_string(leaky)), 0u) << out.stdout_bytes;
  EXPECT_LE(fds.size(), 4u) << out.stdout_bytes;
}

TEST_F(FfprobeTest, NonUtf8OutputAndMissingExecutable) {
  // Odd bytes where a field is needed make that row unusable, nothing more.
  InstallFakeFfprobe("printf 'stream,0,\\377,1,1\\n'");
  // The shell's printf turns \377 into the byte FF. That is no number, so the one row is skipped
  // and the width stays 0.
  EXPECT_EQ(GetVideoMetadata("x", log_).width(), 0);
  EXPECT_TRUE(capture_.Contains(Level::kWarning, "Invalid width and/or height values"));
  EXPECT_TRUE(NoChildren());
  // Elsewhere they are harmless, and a failed exit is reported as such.
  InstallFakeFfprobe("printf 'stream,0,640,480,2.5\\n'; printf 'odd \\377 tag\\n' >&2");
  VideoMetadata meta = GetVideoMetadata("x", log_);
  EXPECT_EQ(meta.width(), 640);
  EXPECT_DOUBLE_EQ(meta.duration_seconds(), 2.5);
  InstallFakeFfprobe("printf 'x\\377\\n'; exit 3");
  try {
    GetVideoMetadata("x", log_);
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.message(), "ffprobe failed with non-zero exit code: 3");
  }

  const int fds_before = OpenFdCount();
  // PATH is replaced here, not extended, and names a directory that the test does not create, so
  // no ffprobe can be found.
  env_.Set("PATH", (dir_ / "empty").string());
  try {
    GetVideoMetadata("x", log_);
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.message(), "[Errno 2] No such file or directory: 'ffprobe'");
  }
  // A failed start must also close the pipes that were opened for it.
  EXPECT_EQ(OpenFdCount(), fds_before);
}

}  // namespace
}  // namespace tessaro_protocol
