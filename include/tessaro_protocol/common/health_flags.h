// The process-wide health flags that the probe server answers from.
//
// They live at the bottom of the library so that the runner can report its
// liveness and the probe server can read it without either depending on the
// other. Model code and operators reach them as
// HealthProbeRequestHandler::is_alive, ::is_ready and ::is_startup.
//
// Thread-safety: the flags are atomics; any thread may read or write them at
// any moment.
#ifndef TESSARO_PROTOCOL_COMMON_HEALTH_FLAGS_H_
#define TESSARO_PROTOCOL_COMMON_HEALTH_FLAGS_H_

#include <atomic>

namespace tessaro_protocol {

struct HealthFlags {
  // The runner clears all three when it is constructed, sets is_alive at the
  // start of every loop iteration, and clears is_alive and is_ready when it
  // stops. is_ready and is_startup are set by the hosting process.
  static inline std::atomic<bool> is_alive{false};
  static inline std::atomic<bool> is_ready{false};
  static inline std::atomic<bool> is_startup{false};
};

}  // namespace tessaro_protocol

#endif  // TESSARO_PROTOCOL_COMMON_HEALTH_FLAGS_H_
