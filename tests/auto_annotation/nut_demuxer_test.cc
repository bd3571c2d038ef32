#include "auto_annotation/nut_demuxer.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auto_annotation/child_process.h"
#include "tessaro_protocol/common/errors.h"

namespace tessaro_protocol {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

int OpenFdCount() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) (void)e, ++n;
  return n;
}

// ffmpeg writing `frames` JPEG frames of a 64x48 test picture at 5 frames
// per second as NUT to its standard output, with extra input and output
// options.
std::vector<std::string> FfmpegTestVideo(int frames, std::vector<std::string> input_options = {},
                                         std::vector<std::string> output_options = {}) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi"};
  argv.insert(argv.end(), input_options.begin(), input_options.end());
  argv.insert(argv.end(), {"-i", "testsrc=size=64x48:rate=5"});
  argv.insert(argv.end(), output_options.begin(), output_options.end());
  argv.insert(argv.end(),
              {"-frames:v", std::to_string(frames), "-f", "nut", "-c:v", "mjpeg", "pipe:1"});
  return argv;
}

// The read end of a pipe that holds `content` and whose writer has closed.
class FilledPipe {
 public:
  explicit FilledPipe(const std::string& content) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    EXPECT_LT(content.size(), 65536u);  // what the pipe holds unread
    EXPECT_EQ(::write(fds[1], content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~FilledPipe() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::string OpenError(int fd) {
  try {
    NutDemuxer demuxer(fd);
  } catch (const RuntimeError& e) {
    return e.message();
  }
  return "no error";
}

TEST(NutDemuxerTest, YieldsEveryFrameAsAJpegWithItsPtsAndTimeBase) {
  ChildProcess ffmpeg(FfmpegTestVideo(5));
  std::vector<NutPacket> packets;
  {
    NutDemuxer demuxer(ffmpeg.stdout_fd());
    while (auto packet = demuxer.Next()) packets.push_back(std::move(*packet));
    EXPECT_FALSE(demuxer.Next().has_value());  // the end stays the end
    EXPECT_EQ(demuxer.stream_index(), 0);
  }
  EXPECT_EQ(ffmpeg.Wait(std::chrono::seconds(30)), 0);

  ASSERT_EQ(packets.size(), 5u);
  const TimeBase time_base = packets[0].time_base;
  ASSERT_GT(time_base.num, 0);
  ASSERT_GT(time_base.den, 0);
  for (size_t i = 0; i < packets.size(); ++i) {
    const NutPacket& p = packets[i];
    EXPECT_EQ(p.time_base.num, time_base.num);
    EXPECT_EQ(p.time_base.den, time_base.den);
    // Frame i is shown at i/5 s: pts * num / den == i / 5.
    ASSERT_TRUE(p.pts.has_value()) << i;
    EXPECT_EQ(*p.pts * time_base.num * 5, static_cast<int64_t>(i) * time_base.den) << i;
    ASSERT_GE(p.payload.size(), 4u);
    EXPECT_EQ(p.payload.substr(0, 2), "\xFF\xD8") << i;
    EXPECT_EQ(p.payload.substr(p.payload.size() - 2), "\xFF\xD9") << i;
  }
  EXPECT_NE(packets[0].payload, packets[1].payload);  // a moving picture
}

TEST(NutDemuxerTest, SourceTimestampsPassThrough) {
  // As the task's "-copyts" keeps a source that starts at 10 s.
  ChildProcess ffmpeg(FfmpegTestVideo(2, {}, {"-output_ts_offset", "10"}));
  NutDemuxer demuxer(ffmpeg.stdout_fd());
  const auto first = demuxer.Next();
  ASSERT_TRUE(first && first->pts);
  EXPECT_EQ(*first->pts * first->time_base.num, 10 * int64_t{first->time_base.den});
}

TEST(NutDemuxerTest, GarbageFailsWithLibavsReason) {
  std::string garbage;
  for (int i = 0; i < 200; ++i) garbage += "this is not a NUT stream\n";
  FilledPipe pipe(garbage);
  const std::string error = OpenError(pipe.fd());
  EXPECT_THAT(error, StartsWith("failed to open NUT stream: "));
  EXPECT_THAT(error, HasSubstr("Invalid data found when processing input"));
}

TEST(NutDemuxerTest, EmptyStreamOrHeaderWithoutFramesFails) {
  // What a task sees when ffmpeg cannot read the video at all.
  FilledPipe empty("");
  EXPECT_EQ(OpenError(empty.fd()), "failed to open NUT stream: the stream is empty");

  // libav wants at least one frame after the header.
  ChildProcess ffmpeg(FfmpegTestVideo(0));
  std::string header;
  char buffer[4096];
  while (const size_t got = ffmpeg.Read(buffer, sizeof(buffer))) header.append(buffer, got);
  EXPECT_EQ(ffmpeg.Wait(std::chrono::seconds(30)), 0);
  ASSERT_FALSE(header.empty());
  FilledPipe header_only(header);
  EXPECT_THAT(OpenError(header_only.fd()), StartsWith("failed to open NUT stream: "));
}

TEST(NutDemuxerTest, KilledWriterEndsTheStreamAndTheDescriptorStaysTheCallers) {
  const int fds_before = OpenFdCount();
  {
    // Real-time pace: the writer is still at it when it is killed.
    ChildProcess ffmpeg(FfmpegTestVideo(1000, {"-re"}));
    std::optional<NutDemuxer> demuxer;
    demuxer.emplace(ffmpeg.stdout_fd());
    ASSERT_TRUE(demuxer->Next().has_value());
    ffmpeg.Kill();
    int more = 0;
    while (demuxer->Next()) ++more;
    EXPECT_LT(more, 20);
    demuxer.reset();
    EXPECT_NE(::fcntl(ffmpeg.stdout_fd(), F_GETFD), -1);
  }
  EXPECT_EQ(OpenFdCount(), fds_before);
}

TEST(NutDemuxerTest, ADescriptorThatFailsMidStreamIsNoCleanEnd) {
  ChildProcess ffmpeg(FfmpegTestVideo(2));
  std::string stream;
  char buffer[4096];
  while (const size_t got = ffmpeg.Read(buffer, sizeof(buffer))) stream.append(buffer, got);
  ASSERT_EQ(ffmpeg.Wait(std::chrono::seconds(30)), 0);

  // The whole stream, then a writer that stays silent: with a receive time
  // limit the next read fails with EAGAIN.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ASSERT_EQ(::write(fds[1], stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
  const timeval limit = {0, 10'000};
  ASSERT_EQ(::setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)), 0);
  {
    NutDemuxer demuxer(fds[0]);
    EXPECT_TRUE(demuxer.Next().has_value());
    EXPECT_TRUE(demuxer.Next().has_value());
    try {
      demuxer.Next();
      ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
      EXPECT_EQ(e.message(), "failed to read NUT packet: Resource temporarily unavailable");
    }
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(NutDemuxerTest, ReadErrorOfTheDescriptorIsReported) {
  // Reads fail with EISDIR: libav alone would call that invalid data.
  const int directory = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  EXPECT_EQ(OpenError(directory), "failed to open NUT stream: Is a directory");
  ::close(directory);
}

}  // namespace
}  // namespace tessaro_protocol
