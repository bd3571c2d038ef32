// The pause before a worker tries the API again after a connection error.
#ifndef TESSARO_PROTOCOL_INTERNAL_RUNNER_RETRY_BACKOFF_H_
#define TESSARO_PROTOCOL_INTERNAL_RUNNER_RETRY_BACKOFF_H_

#include <cstdint>
#include <random>

#include "common/clock.h"

namespace tessaro_protocol::internal {

// Growth, spread and cap of the pauses. The cap keeps the kMaxConnErrors
// failures of the fatal-exit rule within its default window of 1800 s even
// at the largest spread (115 pauses of at most 12 s), so that a runner whose
// API is gone exits in about that time rather than hours later.
inline constexpr double kRetryBackoffMultiplier = 1.6;
inline constexpr double kRetryBackoffJitter = 0.2;
inline constexpr double kMaxRetryPauseSeconds = 10.0;

// gRPC's connection backoff: the first pause is kTimeBeforeRetry exactly;
// while failures continue each pause is 1.6 times the one before, capped at
// kMaxRetryPauseSeconds, and spread by ±20 % so that the workers of a fleet
// of runners do not retry in step. Reset() after the API answered.
//
// Thread-safety: none; each worker owns its own.
class RetryBackoff {
 public:
  explicit RetryBackoff(uint32_t seed = std::random_device{}());

  Duration NextPause();
  void Reset();

 private:
  double base_seconds_;  // the next pause before the spread
  bool first_ = true;
  std::mt19937 random_;
};

}  // namespace tessaro_protocol::internal

#endif  // TESSARO_PROTOCOL_INTERNAL_RUNNER_RETRY_BACKOFF_H_
