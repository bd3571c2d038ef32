/*
 * Computes growing, randomly spread pauses between retries, starting over after Reset().
 */
#include "runner/retry_backoff.h"

#include <algorithm>

#include "runner/constants.h"

namespace tessaro_protocol::internal {

RetryBackoff::RetryBackoff(uint32_t seed) : base_seconds_(kTimeBeforeRetry), random_(seed) {}

Duration RetryBackoff::NextPause() {
  if (first_) {
    first_ = false;
    return Seconds(kTimeBeforeRetry);
  }
  // The spread is not stored, so it never compounds: a base of 8 grows to 12.8, is capped at 10,
  // and yields 8 to 12 seconds.
  base_seconds_ = std::min(base_seconds_ * kRetryBackoffMultiplier, kMaxRetryPauseSeconds);
  std::uniform_real_distribution<double> spread(1.0 - kRetryBackoffJitter,
                                                1.0 + kRetryBackoffJitter);
  return Seconds(base_seconds_ * spread(random_));
}

void RetryBackoff::Reset() {
  first_ = true;
  base_seconds_ = kTimeBeforeRetry;
}

}  // namespace tessaro_protocol::internal
