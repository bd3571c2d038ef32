// Collects items and releases them in batches: when a batch is full, when
// an interval has passed since the last release, or on demand.
//
// The batcher has no thread or timer of its own: its owner calls get()
// whenever it has added something, and the batcher decides. The interval is
// measured from the first get() (not from construction or the first add()),
// on the injected clock.
//
// Thread-safety: none; one thread at a time uses a batcher (the
// auto-annotation task keeps its batcher on its task thread).
#ifndef TESSARO_PROTOCOL_INTERNAL_UTILS_BATCHER_H_
#define TESSARO_PROTOCOL_INTERNAL_UTILS_BATCHER_H_

#include <algorithm>
#include <deque>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#include "common/clock.h"

namespace tessaro_protocol {

template <typename T>
class Batcher {
 public:
  // `batch_size` is the most items per released batch and is expected to
  // be at least 1; 0 (or less) makes every get() release an empty batch.
  Batcher(int batch_size, Duration max_interval, std::shared_ptr<Clock> clock = DefaultClock())
      : batch_size_(batch_size), max_interval_(max_interval), clock_(std::move(clock)) {}

  // Adds items to the current batch, in order.
  void add(std::vector<T> items) {
    current_batch_.insert(current_batch_.end(), std::make_move_iterator(items.begin()),
                          std::make_move_iterator(items.end()));
  }

  // Returns the current batch if it is ready to be flushed, otherwise
  // nothing. Ready means: at least `batch_size` items are waiting, or
  // `max_interval` has passed since the last release, or `force`. A ready
  // batch holds the oldest `batch_size` items (possibly none) and restarts
  // the interval.
  std::optional<std::vector<T>> get(bool force = false) {
    const Duration now = clock_->MonotonicNow();
    if (!last_flush_time_) last_flush_time_ = now;
    const size_t size = static_cast<size_t>(std::max(batch_size_, 0));
    const bool batch_full = current_batch_.size() >= size;
    const bool time_exceeded = now - *last_flush_time_ >= max_interval_;
    if (!batch_full && !time_exceeded && !force) return std::nullopt;

    const size_t n = std::min(size, current_batch_.size());
    std::vector<T> batch(std::make_move_iterator(current_batch_.begin()),
                         std::make_move_iterator(current_batch_.begin() + n));
    current_batch_.erase(current_batch_.begin(), current_batch_.begin() + n);
    last_flush_time_ = now;
    return batch;
  }

  // Returns the last item in the current batch without removing it, or
  // nullptr when it is empty. The pointer is valid until the next add() or
  // get().
  const T* peek_last() const { return current_batch_.empty() ? nullptr : &current_batch_.back(); }

  // Items added and not yet released.
  size_t size() const { return current_batch_.size(); }
  int batch_size() const { return batch_size_; }
  Duration max_interval() const { return max_interval_; }

 private:
  const int batch_size_;
  const Duration max_interval_;
  const std::shared_ptr<Clock> clock_;
  std::deque<T> current_batch_;              // oldest first
  std::optional<Duration> last_flush_time_;  // monotonic; unset until the first get()
};

}  // namespace tessaro_protocol

#endif  // TESSARO_PROTOCOL_INTERNAL_UTILS_BATCHER_H_
