// The probe server's answer to arbitrary request bytes (followed by the
// client closing its side), with the flags switched by the first byte. The
// answer is one of the statuses the server documents, or no answer.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "fuzz_support.h"
#include "service/health_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  tessaro_protocol::HealthProbeRequestHandler::is_alive = (data[0] & 1) != 0;
  tessaro_protocol::HealthProbeRequestHandler::is_ready = (data[0] & 2) != 0;
  tessaro_protocol::HealthProbeRequestHandler::is_startup = (data[0] & 4) != 0;
  // Small limits, so that inputs of a fuzzer's usual size reach them.
  const size_t header_limit = 256 + data[0];
  const size_t body_limit = 128;
  tessaro_protocol::HealthProbeRequestHandler handler;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::optional<int> status =
      tessaro_protocol::internal::AnswerRequestBytes(bytes, handler, header_limit, body_limit);
  if (!status) return 0;
  switch (*status) {
    case 200:
    case 400:
    case 404:
    case 413:
    case 431:
    case 500:
    case 501:
      break;
    default:
      tessaro_protocol::fuzz::Check(false, "an undocumented status");
  }
  return 0;
}
