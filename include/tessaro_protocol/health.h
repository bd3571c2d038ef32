// Process-wide health state answered by the HTTP health probes.
//
// Thread-safety: the flags are atomics; any thread may read or write them.
#ifndef TESSARO_PROTOCOL_HEALTH_H_
#define TESSARO_PROTOCOL_HEALTH_H_

#include <atomic>

namespace tessaro_protocol {

class HealthProbeRequestHandler {
 public:
  // The runner sets all three to false when it is constructed, sets is_alive
  // at the start of every loop iteration and clears it when it stops.
  static inline std::atomic<bool> is_alive{false};
  static inline std::atomic<bool> is_ready{false};
  static inline std::atomic<bool> is_startup{false};
};

}  // namespace tessaro_protocol

#endif  // TESSARO_PROTOCOL_HEALTH_H_
