// Cutting an output down to the response size limit.
#ifndef TESSARO_PROTOCOL_INTERNAL_RUNNER_TRUNCATION_H_
#define TESSARO_PROTOCOL_INTERNAL_RUNNER_TRUNCATION_H_

#include <cstdint>
#include <string>

#include "tessaro_grpc/service.pb.h"
#include "tessaro_protocol/common/logging.h"

namespace tessaro_protocol {

// Size aimed at when an output is over MAX_RUNNER_RESPONSE_SIZE (95 % of it).
inline constexpr int64_t kTruncationTargetSize = 127506841;
// Appended to every text that was cut.
inline constexpr const char* kTruncationMarker = "\n\n[TRUNCATED - output exceeded size limit]";

// Truncate a RunnerItemOutput if it exceeds MAX_RUNNER_RESPONSE_SIZE:
// texts longer than 1000 bytes are cut (by code points, never inside a
// multi-byte character, keeping at least 100) roughly in proportion to the
// excess and marked; image, audio and video payloads of the outputs visited
// are removed and those outputs marked FAILURE; the response status records
// the original and final size. Changes `result` in place without copying it
// or its large fields, computing its serialized size at most twice. Returns
// whether it changed `result`. Logs through `logger`.
bool TruncateRunnerItemOutput(tessaro_grpc::RunnerItemOutput& result,
                              tessaro_protocol::logging::Logger& logger);

// Byte offset of the start of the `n`-th code point of UTF-8 `text` (its
// size when `text` has fewer). Bytes that are not valid UTF-8 count as one
// code point each, together with any continuation bytes that follow them.
size_t Utf8PrefixBytes(const std::string& text, size_t n);

}  // namespace tessaro_protocol

#endif  // TESSARO_PROTOCOL_INTERNAL_RUNNER_TRUNCATION_H_
