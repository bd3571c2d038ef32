// Cutting an output down to the response size limit.
#ifndef TESSARO_PROTOCOL_INTERNAL_RUNNER_TRUNCATION_H_
#define TESSARO_PROTOCOL_INTERNAL_RUNNER_TRUNCATION_H_

#include <cstdint>
#include <string>

#include "runner/constants.h"
#include "tessaro_grpc/service.pb.h"
#include "tessaro_protocol/common/logging.h"

namespace tessaro_protocol::internal {

// Size aimed at when an output is over kMaxRunnerResponseSize (95 % of it).
inline constexpr int64_t kTruncationTargetSize = 127506841;
// Appended to every text that was cut.
inline constexpr const char* kTruncationMarker = "\n\n[TRUNCATED - output exceeded size limit]";

enum class Truncation {
  kUnchanged,  // within the limit (or no response): post as it is
  kTruncated,  // cut down and marked; now within the limit
  kTooLarge,   // could not be brought under the limit: `result` is now an
               // error output whose response status says why
};

// Truncate a RunnerItemOutput if it exceeds kMaxRunnerResponseSize.
//
// First, texts longer than 1000 bytes are cut in proportion to the excess
// (by bytes, never inside a multi-byte character, keeping at least 100
// characters) and marked, and the image, audio and video payloads of the
// outputs visited are removed with those outputs marked FAILURE. Should that
// not be enough (many small outputs, large fields that are not text), the
// content of outputs is removed from the last one backwards, each marked
// FAILURE. The response status records the original and final size. After a
// kTruncated return the serialized `result` is at most the limit.
//
// Changes `result` in place without copying it or its large fields; its
// serialized size is computed twice unless the fallback is needed. Logs
// through `logger`.
Truncation TruncateRunnerItemOutput(tessaro_grpc::RunnerItemOutput& result,
                                    tessaro_protocol::logging::Logger& logger);

// The limits TruncateRunnerItemOutput() keeps to; smaller ones let tests
// and fuzzing reach every path with small outputs.
struct TruncationLimits {
  int64_t max_size = kMaxRunnerResponseSize;
  // Below max_size by more than the status a truncation adds (a few hundred
  // bytes): an output cut to the target is then within the limit without
  // being measured again.
  int64_t target_size = kTruncationTargetSize;
};
Truncation TruncateRunnerItemOutput(tessaro_grpc::RunnerItemOutput& result,
                                    tessaro_protocol::logging::Logger& logger,
                                    const TruncationLimits& limits);

// Byte offset of the start of the `n`-th code point of UTF-8 `text` (its
// size when `text` has fewer). Bytes that are not valid UTF-8 count as one
// code point each, together with any continuation bytes that follow them.
size_t Utf8PrefixBytes(const std::string& text, size_t n);

// The largest prefix length of `text` that is at most `max_bytes` and does
// not end inside a multi-byte character.
size_t Utf8BoundaryAtOrBefore(const std::string& text, size_t max_bytes);

}  // namespace tessaro_protocol::internal

#endif  // TESSARO_PROTOCOL_INTERNAL_RUNNER_TRUNCATION_H_
