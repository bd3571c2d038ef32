// What an auto-annotation task needs to know about a video before decoding
// it, found by running ffprobe: the video stream with the largest picture,
// its size, and its duration (none for a livestream).
//
// Thread-safety: GetVideoMetadata() runs on the calling thread and shares
// nothing; a VideoMetadata is a value used by one thread at a time.
#ifndef TESSARO_PROTOCOL_INTERNAL_AUTO_ANNOTATION_VIDEO_METADATA_H_
#define TESSARO_PROTOCOL_INTERNAL_AUTO_ANNOTATION_VIDEO_METADATA_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auto_annotation/task_logger.h"

namespace tessaro_protocol {

// Longest wait for ffprobe.
inline constexpr std::chrono::seconds kFfprobeMetadataTimeoutSeconds{60};
// Longest output, in characters, logged (and parsed) without truncation.
inline constexpr size_t kLogBufferLimit = 5120;

class VideoMetadata {
 public:
  // `logger` receives the setters' warnings; not owned.
  explicit VideoMetadata(TaskLogger& logger) : logger_(&logger) {}

  // Parses ffprobe's CSV rows ("stream,INDEX,WIDTH,HEIGHT,DURATION") and
  // keeps the stream with the largest picture; on a tie the earlier one.
  // Rows with an invalid size are skipped with a warning. Throws IndexError
  // "list index out of range" for a "stream" row lacking a field it needs.
  static VideoMetadata from_ffprobe_output(std::string_view output, TaskLogger& logger);

  // Each setter stores a valid value, or logs a warning naming the raw
  // value and keeps the old one.
  void set_highest_resolution_stream_index(std::string_view value);  // >= 0
  void set_highest_resolution_stream_index(int64_t value);
  void set_width(std::string_view value);  // > 0
  void set_width(int64_t value);
  void set_height(std::string_view value);  // > 0
  void set_height(int64_t value);
  // "N/A" stores -1.0 (no known duration); otherwise a number >= 0.
  void set_duration_seconds(std::string_view value);
  void set_duration_seconds(double value);

  int64_t highest_resolution_stream_index() const { return highest_resolution_stream_index_; }
  int64_t width() const { return width_; }
  int64_t height() const { return height_; }
  double duration_seconds() const { return duration_seconds_; }

 private:
  // Stores `value` in `field` if it is a positive integer, else warns with
  // `warning` (a printf format taking the raw value) and keeps the old one.
  void SetPositive(std::string_view value, int64_t& field, const char* warning);

  int64_t highest_resolution_stream_index_ = 0;
  int64_t width_ = 0;
  int64_t height_ = 0;
  double duration_seconds_ = 0.0;
  TaskLogger* logger_;
};

struct VideoProbeOptions {
  std::chrono::milliseconds timeout = kFfprobeMetadataTimeoutSeconds;
};

// Runs "ffprobe -i <video_input> ..." (found on PATH, no shell) and parses
// its answer. Logs the command line, exit code and output. Throws
// RuntimeError "ffprobe failed with non-zero exit code: N" (also after a
// kill at the time limit, N being the negated signal number), RuntimeError
// when ffprobe cannot be started, and IndexError for a row with too few
// fields. Output that is not UTF-8 is no error: each invalid byte becomes
// U+FFFD (see FormatFfprobeOutputLog()), and a field holding such bytes is
// treated as any unreadable field is (see from_ffprobe_output()).
VideoMetadata GetVideoMetadata(const std::string& video_input, TaskLogger& logger,
                               const VideoProbeOptions& options = {});

// Decodes `output` as UTF-8, each byte that is not part of a valid sequence
// replaced by U+FFFD, and cuts it to
// kLogBufferLimit characters, adding "... (truncated, total N bytes)" with
// N the full length in characters.
std::string FormatFfprobeOutputLog(std::string_view output);

// Base-10 integer with optional surrounding white space and sign; none if
// the text does not convert or does not fit.
std::optional<int64_t> ToInt(std::string_view value);
// Decimal floating-point number (also "inf", "nan") with optional
// surrounding white space and sign; none if the text does not convert.
std::optional<double> ToFloat(std::string_view value);

}  // namespace tessaro_protocol

#endif  // TESSARO_PROTOCOL_INTERNAL_AUTO_ANNOTATION_VIDEO_METADATA_H_
