// ffprobe's answer, as arbitrary text: the CSV parser keeps a valid stream
// or throws IndexError, and the log form of the output is valid UTF-8 of
// bounded length.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "auto_annotation/task_logger.h"
#include "auto_annotation/video_metadata.h"
#include "fuzz_support.h"
#include "tessaro_protocol/common/errors.h"

namespace {

// Walks the text one character at a time: the lead byte gives the length, then each following byte
// must have the form 10xxxxxx. Empty text passes.
bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // 0xE2 >> 4 is 0xE, so it leads three bytes; a stray 0x80 matches no pattern and gets 0.
    size_t length = c < 0x80           ? 1
                    : (c >> 5) == 0x6  ? 2
                    : (c >> 4) == 0xE  ? 3
                    : (c >> 3) == 0x1E ? 4
                                       : 0;
    // Rejecting a character cut off by the end here keeps text[i + k] below in bounds.
    if (length == 0 || i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  tessaro_protocol::fuzz::SilentLogger silent;
  tessaro_protocol::TaskLogger logger(silent, "fuzz-task");
  // Only IndexError counts as a refusal; another exception type escapes and ends the run as a
  // finding.
  try {
    auto metadata = tessaro_protocol::VideoMetadata::from_ffprobe_output(output, logger);
    tessaro_protocol::fuzz::Check(metadata.width() >= 0 && metadata.height() >= 0 &&
                                      metadata.highest_resolution_stream_index() >= 0,
                                  "a negative size or stream index was kept");
    // NaN fails both comparisons, so it is reported too.
    tessaro_protocol::fuzz::Check(
        metadata.duration_seconds() >= 0 || metadata.duration_seconds() == -1.0,
        "a negative duration other than 'none' was kept");
  } catch (const tessaro_protocol::IndexError&) {
  }
  // Runs whether or not parsing threw.
  const std::string log = tessaro_protocol::FormatFfprobeOutputLog(output);
  tessaro_protocol::fuzz::Check(IsValidUtf8(log), "the log form is not UTF-8");
  // Allows four bytes, the longest UTF-8 character, per unit of the limit, plus 64.
  tessaro_protocol::fuzz::Check(log.size() <= 4 * tessaro_protocol::kLogBufferLimit + 64,
                                "the log form is not bounded");
  (void)tessaro_protocol::ToInt(output);
  (void)tessaro_protocol::ToFloat(output);
  return 0;
}
