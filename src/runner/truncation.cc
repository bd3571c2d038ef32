#include "runner/truncation.h"

#include <algorithm>
#include <cmath>

#include "runner/settings.h"
#include "tessaro_protocol/runner/constants.h"

namespace tessaro_protocol {
namespace {

constexpr int64_t kMinFieldSize = 1000;
constexpr double kSafetyFactor = 0.9;
constexpr int64_t kMinKeptLength = 100;

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Cuts `field` in place and returns how many bytes that saved.
int64_t CutField(std::string& field, int64_t current_size) {
  const int64_t field_size = static_cast<int64_t>(field.size());
  const double ratio =
      static_cast<double>(kTruncationTargetSize) / static_cast<double>(current_size);
  const int64_t new_length = std::max<int64_t>(
      kMinKeptLength, static_cast<int64_t>(std::floor(field_size * ratio * kSafetyFactor)));
  field.resize(Utf8PrefixBytes(field, static_cast<size_t>(new_length)));
  field.append(kTruncationMarker);
  return field_size - static_cast<int64_t>(field.size());
}

// Frees a binary payload (swapping releases its memory; clear() would keep
// it) and returns its size.
int64_t ClearPayload(std::string* payload) {
  const int64_t size = static_cast<int64_t>(payload->size());
  std::string().swap(*payload);
  return size;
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

bool TruncateRunnerItemOutput(tessaro_grpc::RunnerItemOutput& result,
                              tessaro_protocol::logging::Logger& logger) {
  if (!result.has_multi_output_response()) return false;
  const int64_t original_size = static_cast<int64_t>(result.ByteSizeLong());
  if (original_size <= MAX_RUNNER_RESPONSE_SIZE) return false;

  logger.warning("Runner response size (" + std::to_string(original_size) +
                 " bytes) exceeds maximum allowed size (" +
                 std::to_string(MAX_RUNNER_RESPONSE_SIZE) + " bytes). Truncating data to fit.");
  int64_t current_size = original_size;
  auto* response = result.mutable_multi_output_response();

  for (auto& output : *response->mutable_outputs()) {
    if (current_size <= kTruncationTargetSize) break;
    if (!output.has_data()) continue;
    auto* data = output.mutable_data();

    if (data->has_text() && !data->text().raw().empty() &&
        static_cast<int64_t>(data->text().raw().size()) > kMinFieldSize) {
      current_size -= CutField(*data->mutable_text()->mutable_raw(), current_size);
    }

    for (auto& part : *data->mutable_parts()) {
      if (current_size <= kTruncationTargetSize) break;
      if (!part.has_data()) continue;
      const std::string& value = part.data().string_value();
      if (!value.empty() && static_cast<int64_t>(value.size()) > kMinFieldSize) {
        current_size -= CutField(*part.mutable_data()->mutable_string_value(), current_size);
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

  const int64_t final_size = static_cast<int64_t>(result.ByteSizeLong());
  auto* status = response->mutable_status();
  status->set_code(tessaro_grpc::SUCCESS);
  status->set_description("Success (output truncated to fit size limit)");
  status->set_details("Original size: " + std::to_string(original_size) +
                      " bytes, truncated to: " + std::to_string(final_size) + " bytes");
  logger.info("Successfully truncated response from " + std::to_string(original_size) + " to " +
              std::to_string(final_size) + " bytes");
  return true;
}

}  // namespace tessaro_protocol
