#include "runner/truncation.h"

#include <algorithm>
#include <cmath>

#include "runner/constants.h"
#include "runner/settings.h"

namespace tessaro_protocol::internal {
namespace {

constexpr int64_t kMinFieldSize = 1000;
constexpr double kSafetyFactor = 0.9;
constexpr size_t kMinKeptCharacters = 100;
// A UTF-8 character has at most three continuation bytes.
constexpr size_t kMaxContinuationBytes = 3;

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Cuts `field` in place to its share of the target and returns how many
// bytes that saved. A field cut before keeps its one marker.
int64_t CutField(std::string& field, int64_t current_size, int64_t target_size) {
  const int64_t field_size = static_cast<int64_t>(field.size());
  const double ratio = static_cast<double>(target_size) / static_cast<double>(current_size);
  const auto share = static_cast<size_t>(std::floor(field_size * ratio * kSafetyFactor));
  const size_t kept =
      std::max(Utf8PrefixBytes(field, kMinKeptCharacters), Utf8BoundaryAtOrBefore(field, share));
  if (kept >= field.size()) return 0;
  field.resize(kept);
  field.append(kTruncationMarker);
  // Only a cut that saves bytes may stand; a short field of wide characters
  // plus the marker could otherwise grow.
  return field_size - static_cast<int64_t>(field.size());
}

// Frees a binary payload (swapping releases its memory; clear() would keep
// it) and returns its size.
int64_t ClearPayload(std::string* payload) {
  const int64_t size = static_cast<int64_t>(payload->size());
  std::string().swap(*payload);
  return size;
}

// The Part's pass: cuts long texts and clears binary payloads, output by
// output, until the running size reaches the target. Returns the running
// size, an upper bound of the serialized size (length prefixes only shrink).
int64_t CutTextsAndClearPayloads(tessaro_grpc::MultiOutputResponse& response, int64_t current_size,
                                 int64_t target_size, tessaro_protocol::logging::Logger& logger) {
  for (auto& output : *response.mutable_outputs()) {
    if (current_size <= target_size) break;
    if (!output.has_data()) continue;
    auto* data = output.mutable_data();

    if (data->has_text() && static_cast<int64_t>(data->text().raw().size()) > kMinFieldSize) {
      current_size -= CutField(*data->mutable_text()->mutable_raw(), current_size, target_size);
    }

    for (auto& part : *data->mutable_parts()) {
      if (current_size <= target_size) break;
      if (!part.has_data()) continue;
      if (static_cast<int64_t>(part.data().string_value().size()) > kMinFieldSize) {
        current_size -=
            CutField(*part.mutable_data()->mutable_string_value(), current_size, target_size);
      }
    }

    bool binary_cleared = false;
    if (data->has_image() && !data->image().base64().empty()) {
      current_size -= ClearPayload(data->mutable_image()->mutable_base64());
      binary_cleared = true;
      logger.warning("Cleared image.base64 due to size limit");
    }
    if (data->has_audio() && !data->audio().base64().empty()) {
      current_size -= ClearPayload(data->mutable_audio()->mutable_base64());
      binary_cleared = true;
      logger.warning("Cleared audio.base64 due to size limit");
    }
    if (data->has_video() && !data->video().base64().empty()) {
      current_size -= ClearPayload(data->mutable_video()->mutable_base64());
      binary_cleared = true;
      logger.warning("Cleared video.base64 due to size limit");
    }
    if (binary_cleared) {
      auto* status = output.mutable_status();
      status->set_code(tessaro_grpc::FAILURE);
      status->set_description("Binary data cleared due to size limit");
      status->set_details(
          "Image/audio/video data was removed because response exceeded size limit");
    }
  }
  return current_size;
}

// The fallback when cutting texts was not enough: removes the content of
// outputs from the last one backwards, so that the first outputs reach the
// client whole. Keeps each output's id and marks it failed.
int64_t ClearOutputsFromTheEnd(tessaro_grpc::MultiOutputResponse& response, int64_t current_size,
                               int64_t target_size, tessaro_protocol::logging::Logger& logger) {
  int cleared = 0;
  auto& outputs = *response.mutable_outputs();
  for (int i = outputs.size() - 1; i >= 0 && current_size > target_size; --i) {
    tessaro_grpc::Output& output = outputs[i];
    const auto before = static_cast<int64_t>(output.ByteSizeLong());
    std::string id;
    id.swap(*output.mutable_id());
    output.Clear();
    output.mutable_id()->swap(id);
    auto* status = output.mutable_status();
    status->set_code(tessaro_grpc::FAILURE);
    status->set_description("Output removed due to size limit");
    current_size -= before - static_cast<int64_t>(output.ByteSizeLong());
    ++cleared;
  }
  logger.warning("Removed the content of " + std::to_string(cleared) + " of " +
                 std::to_string(outputs.size()) + " outputs due to size limit");
  return current_size;
}

}  // namespace

size_t Utf8PrefixBytes(const std::string& text, size_t n) {
  size_t pos = 0;
  const size_t size = text.size();
  for (size_t count = 0; count < n && pos < size; ++count) {
    ++pos;  // the lead byte (or a stray byte)
    while (pos < size && IsContinuation(static_cast<unsigned char>(text[pos]))) ++pos;
  }
  return pos;
}

size_t Utf8BoundaryAtOrBefore(const std::string& text, size_t max_bytes) {
  if (max_bytes >= text.size()) return text.size();
  size_t pos = max_bytes;
  // Text that is not UTF-8 may hold long runs of continuation bytes; past a
  // character's length any position is as good as another.
  for (size_t step = 0; step < kMaxContinuationBytes && pos > 0 &&
                        IsContinuation(static_cast<unsigned char>(text[pos]));
       ++step) {
    --pos;
  }
  return IsContinuation(static_cast<unsigned char>(text[pos])) ? max_bytes : pos;
}

Truncation TruncateRunnerItemOutput(tessaro_grpc::RunnerItemOutput& result,
                                    tessaro_protocol::logging::Logger& logger) {
  return TruncateRunnerItemOutput(result, logger, TruncationLimits{});
}

Truncation TruncateRunnerItemOutput(tessaro_grpc::RunnerItemOutput& result,
                                    tessaro_protocol::logging::Logger& logger,
                                    const TruncationLimits& limits) {
  const int64_t max_size = limits.max_size;
  const int64_t target_size = limits.target_size;
  if (!result.has_multi_output_response()) return Truncation::kUnchanged;
  const int64_t original_size = static_cast<int64_t>(result.ByteSizeLong());
  if (original_size <= max_size) return Truncation::kUnchanged;

  logger.warning("Runner response size (" + std::to_string(original_size) +
                 " bytes) exceeds maximum allowed size (" + std::to_string(max_size) +
                 " bytes). Truncating data to fit.");
  auto* response = result.mutable_multi_output_response();
  int64_t current_size = CutTextsAndClearPayloads(*response, original_size, target_size, logger);
  if (current_size > target_size) {
    ClearOutputsFromTheEnd(*response, current_size, target_size, logger);
  }

  int64_t final_size = static_cast<int64_t>(result.ByteSizeLong());
  auto* status = response->mutable_status();
  status->set_code(tessaro_grpc::SUCCESS);
  status->set_description("Success (output truncated to fit size limit)");
  status->set_details("Original size: " + std::to_string(original_size) +
                      " bytes, truncated to: " + std::to_string(final_size) + " bytes");
  // Below the target the status cannot carry the message over the limit;
  // above it (fields outside the outputs' content), measure once more.
  if (final_size > target_size && static_cast<int64_t>(result.ByteSizeLong()) > max_size) {
    const std::string why = "Runner response size (" + std::to_string(original_size) +
                            " bytes) could not be truncated below maximum allowed size (" +
                            std::to_string(max_size) + " bytes)";
    logger.error(why);
    result.Clear();
    status = result.mutable_multi_output_response()->mutable_status();
    status->set_code(tessaro_grpc::FAILURE);
    status->set_description("Output too large to send");
    status->set_details(why);
    return Truncation::kTooLarge;
  }
  logger.info("Successfully truncated response from " + std::to_string(original_size) + " to " +
              std::to_string(final_size) + " bytes");
  return Truncation::kTruncated;
}

}  // namespace tessaro_protocol::internal
