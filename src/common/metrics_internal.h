// What the library's fronts tell the metrics registry about themselves.
#ifndef TESSARO_PROTOCOL_INTERNAL_COMMON_METRICS_INTERNAL_H_
#define TESSARO_PROTOCOL_INTERNAL_COMMON_METRICS_INTERNAL_H_

#include <string>

namespace tessaro_protocol::metrics::internal {

// The front that build_info names: "cpp" unless the Python module, which
// serves the same registry, says "python" when it is imported. Safe from
// any thread.
void SetFront(const std::string& front);

}  // namespace tessaro_protocol::metrics::internal

#endif  // TESSARO_PROTOCOL_INTERNAL_COMMON_METRICS_INTERNAL_H_
