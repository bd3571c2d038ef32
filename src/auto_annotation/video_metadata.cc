/*
 * Runs ffprobe on a video input and turns its CSV output into a VideoMetadata. GetVideoMetadata()
 * builds the command, captures and decodes the output, logs it, and throws on a nonzero return
 * code before anything is parsed. from_ffprobe_output() then splits the text into rows, picks the
 * stream with the largest area and passes its column texts to the setters. A setter logs a warning
 * for a bad value and keeps the field as it was, whereas a row with too few columns throws.
 */
#include "auto_annotation/video_metadata.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "auto_annotation/ffmpeg_command.h"
#include "auto_annotation/subprocess.h"
#include "tessaro_protocol/common/errors.h"

namespace tessaro_protocol {
namespace {

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

// Length in bytes of the valid UTF-8 sequence at `s[i]`, or 0 if invalid
// (overlong forms, surrogates and values past U+10FFFF are invalid).
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

size_t Utf8SequenceLength(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    // The second byte's range carries the exclusions: E0 below A0 and F0 below 90 would be
    // overlong, ED above 9F a surrogate, F4 above 8F past U+10FFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, and the reads below stay in bounds.
  if (i + len > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return len;
}

// LF, CR and CRLF each end one line: "a\r\nb\n" gives "a" and "b", with no empty line after the
// last break. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.push_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// One CSV row: comma-separated, double quotes group a field ("" inside
// quotes is a literal quote).
std::vector<std::string> ParseCsvRow(std::string_view line) {
  // Starts with one field, so even an empty line gives a row holding one empty text. A quote opens
  // a group only at the start of a field; later in an unquoted field it is an ordinary character.
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      // The doubled quote must be tested before the closing one: the field "b,""c" keeps its comma
      // and becomes b,"c as a single text.
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        fields.back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        fields.back() += c;
      }
    } else if (c == '"' && fields.back().empty()) {
      quoted = true;
    } else if (c == ',') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

const std::string& Field(const std::vector<std::string>& row, size_t index) {
  if (index >= row.size()) throw IndexError("list index out of range");
  return row[index];
}

}  // namespace

// "+7" gives 7 and " 12 " gives 12. "12.5" stops at the dot and "++7" has a second plus, so both
// give nullopt, as does a number beyond 64 bits.
std::optional<int64_t> ToInt(std::string_view value) {
  std::string_view s = Trim(value);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t out = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return out;
}

std::optional<double> ToFloat(std::string_view value) {
  std::string_view s = Trim(value);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  double out = 0;
  const auto [end, ec] =
      std::from_chars(s.data(), s.data() + s.size(), out, std::chars_format::general);
  // The end test keeps a text like "1e999x" out of this branch; it is rejected below.
  if (ec == std::errc::result_out_of_range && end == s.data() + s.size()) {
    // Too large or too small for a double: infinity or zero, as strtod
    // rounds them (the text is known to be a plain decimal number here).
    return std::strtod(std::string(s).c_str(), nullptr);
  }
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return out;
}

std::string FormatFfprobeOutputLog(std::string_view output) {
  if (output.empty()) return {};
  size_t chars = 0;
  std::string decoded;
  decoded.reserve(output.size());
  size_t cut = 0;  // byte offset in `decoded` of the first character past the limit
  for (size_t i = 0; i < output.size();) {
    const size_t len = Utf8SequenceLength(output, i);
    // Reached only when a further character follows the limit, so a text of exactly that length is
    // returned whole. With a limit of 3, "héllo" would be cut at byte 4, after "hél"; the loop
    // then goes on to finish the count.
    if (chars == kLogBufferLimit) cut = decoded.size();
    ++chars;
    if (len == 0) {
      // Odd bytes (in a video's metadata, say) must not fail a probe whose
      // fields are fine: each becomes U+FFFD, and only a field that needs
      // them fails to parse.
      decoded += kReplacementCharacter;
      // Only one byte is skipped, so decoding resumes at the next: E2 82 followed by "a" gives two
      // U+FFFD and then the "a".
      ++i;
    } else {
      decoded.append(output.substr(i, len));
      i += len;
    }
  }
  if (chars <= kLogBufferLimit) return decoded;
  return fmt::format("{}... (truncated, total {} bytes)", decoded.substr(0, cut), chars);
}

VideoMetadata VideoMetadata::from_ffprobe_output(std::string_view output, TaskLogger& logger) {
  VideoMetadata meta(logger);
  std::optional<int64_t> max_resolution;
  for (std::string_view line : SplitLines(output)) {
    const std::vector<std::string> row = ParseCsvRow(line);
    if (row.empty() || row[0] != "stream") continue;
    // A text that is not an integer, such as "N/A", becomes 0 and is skipped below like a zero
    // size. Field() also checks the bounds that the plain row[2] and row[3] rely on.
    const int64_t width = ToInt(Field(row, 2)).value_or(0);
    const int64_t height = ToInt(Field(row, 3)).value_or(0);
    if (width <= 0 || height <= 0) {
      logger.warning("Invalid width and/or height values: %s, %s", row[2], row[3]);
      continue;
    }
    // Widths and heights beyond 2^31 would overflow; saturate instead.
    const int64_t resolution = width > INT64_MAX / height ? INT64_MAX : width * height;
    // Strictly greater, so of equally large streams the first is kept: 1280x720 (921600) gives way
    // to 1920x1080 (2073600), and a second 1920x1080 changes nothing.
    if (!max_resolution || *max_resolution == 0 || resolution > *max_resolution) {
      max_resolution = resolution;
      meta.set_highest_resolution_stream_index(Field(row, 1));
      meta.set_width(row[2]);
      meta.set_height(row[3]);
      meta.set_duration_seconds(Field(row, 4));
    }
  }
  return meta;
}

void VideoMetadata::set_highest_resolution_stream_index(std::string_view value) {
  const auto v = ToInt(value);
  if (v && *v >= 0) {
    highest_resolution_stream_index_ = *v;
  } else {
    logger_->warning("Invalid stream index value: %s", std::string(value));
  }
}

void VideoMetadata::set_highest_resolution_stream_index(int64_t value) {
  // Goes through the text setter so that both share one check and one warning.
  set_highest_resolution_stream_index(std::to_string(value));
}

// The warning must be a printf format with exactly one %s, which receives the rejected text.
void VideoMetadata::SetPositive(std::string_view value, int64_t& field, const char* warning) {
  const auto v = ToInt(value);
  if (v && *v > 0) {
    field = *v;
  } else {
    logger_->warning(warning, std::string(value));
  }
}

void VideoMetadata::set_width(std::string_view value) {
  SetPositive(value, width_, "Invalid width value: %s");
}

void VideoMetadata::set_width(int64_t value) { set_width(std::to_string(value)); }

void VideoMetadata::set_height(std::string_view value) {
  SetPositive(value, height_, "Invalid height value: %s");
}

void VideoMetadata::set_height(int64_t value) { set_height(std::to_string(value)); }

void VideoMetadata::set_duration_seconds(std::string_view value) {
  if (value == "N/A") {
    // -1.0 marks an unknown duration; neither setter stores a negative number it is given, so the
    // marker cannot come from a parsed value.
    duration_seconds_ = -1.0;
    return;
  }
  const auto v = ToFloat(value);
  if (v && *v >= 0) {  // false for NaN
    duration_seconds_ = *v;
  } else {
    logger_->warning("Invalid duration value: %s", std::string(value));
  }
}

void VideoMetadata::set_duration_seconds(double value) {
  if (value >= 0) {
    duration_seconds_ = value;
  } else {
    logger_->warning("Invalid duration value: %s", fmt::format("{}", value));
  }
}

VideoMetadata GetVideoMetadata(const std::string& video_input, TaskLogger& logger,
                               const VideoProbeOptions& options) {
  // from_ffprobe_output() reads columns 1 to 4 by position, so a change to the -show_entries list
  // or to the csv format must be matched there.
  const std::vector<std::string> command = {"ffprobe",
                                            "-i",
                                            MediaInputArgument(video_input),
                                            "-hide_banner",
                                            "-v",
                                            "warning",
                                            "-select_streams",
                                            "v",
                                            "-show_entries",
                                            "stream=index,width,height,duration",
                                            "-of",
                                            "csv"};
  logger.debug("Starting subprocess: %s", FormatCommandLine(command));
  // The callback runs before the kill. A killed ffprobe normally ends with a negative return code,
  // so a timeout surfaces as the RuntimeError below.
  const CapturedOutput result = RunAndCapture(command, options.timeout, [&] {
    logger.error("Killing ffprobe process after %s sec timeout",
                 fmt::format("{:g}", std::chrono::duration<double>(options.timeout).count()));
  });
  logger.debug("ffprobe finished with return code %d", result.returncode);
  const std::string stdout_text = FormatFfprobeOutputLog(result.stdout_bytes);
  logger.debug("ffprobe stdout: %s", stdout_text);
  const std::string stderr_text = FormatFfprobeOutputLog(result.stderr_bytes);
  if (!stderr_text.empty()) logger.warning("ffprobe stderr: %s", stderr_text);
  // Checked after both outputs are logged, so that a failed run leaves its messages in the log.
  if (result.returncode != 0) {
    throw RuntimeError(
        fmt::format("ffprobe failed with non-zero exit code: {}", result.returncode));
  }
  return VideoMetadata::from_ffprobe_output(stdout_text, logger);
}

}  // namespace tessaro_protocol
