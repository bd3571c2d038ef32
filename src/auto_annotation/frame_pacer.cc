#include "auto_annotation/frame_pacer.h"

#include <limits>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "tessaro_protocol/common/errors.h"

namespace tessaro_protocol {
namespace {

using Micros = std::chrono::microseconds;

// pts (< 2^63) × num (< 2^31) × 10^6 (< 2^20) needs up to 114 bits.
__extension__ typedef __int128 Int128;

constexpr int64_t kMicrosPerSecond = 1'000'000;

}  // namespace

FramePacer::RandomSource FramePacer::DefaultRandomSource() {
  std::random_device seed;
  return [engine = std::mt19937_64(seed())]() mutable {
    // The top 53 bits scaled by 2^-53: exactly uniform over the doubles
    // k / 2^53, and never 1.0 (which std::generate_canonical may return).
    return static_cast<double>(engine() >> 11) * 0x1.0p-53;
  };
}

FramePacer::FramePacer(bool is_livestream, Duration sync_interval, Duration skip_delay,
                       Duration stop_delay, RandomSource random)
    : is_livestream_(is_livestream),
      sync_interval_(std::chrono::floor<Micros>(sync_interval)),
      skip_delay_(std::chrono::floor<Micros>(skip_delay)),
      stop_delay_(std::chrono::floor<Micros>(stop_delay)),
      random_(std::move(random)) {}

FramePacer::Decision FramePacer::Decide(Duration packet_time, Duration frame_time,
                                        double frame_drop_chance) {
  if (!is_livestream_) return {Action::kProcess, Micros(0)};

  // Decided before the pacing state sees the packet: a dropped packet is
  // left out of the delay measure.
  if (frame_drop_chance > 0.0 && random_() < frame_drop_chance) return {Action::kDrop, Micros(0)};

  // In microseconds, differences and sums of a few Durations (each below
  // 2^63 ns) stay far below 2^63.
  const Micros packet_micros = std::chrono::round<Micros>(packet_time);
  const Micros frame_micros = std::chrono::round<Micros>(frame_time);
  bool move_reference = true;  // the first packet considered
  if (sync_packet_time_.has_value()) {
    const Micros process_duration = packet_micros - *sync_packet_time_;
    const Micros frame_duration = frame_micros - sync_frame_time_;
    delay_ = process_duration - frame_duration + sync_delay_;
    move_reference = process_duration > sync_interval_;
  }
  if (move_reference) {
    sync_packet_time_ = packet_micros;
    sync_frame_time_ = frame_micros;
    sync_delay_ = delay_;
  }

  if (delay_ > stop_delay_) return {Action::kStop, delay_};
  if (delay_ > skip_delay_) return {Action::kSkip, delay_};
  return {Action::kProcess, delay_};
}

Duration FrameTimeFromPts(int64_t pts, TimeBase time_base) {
  if (time_base.num <= 0 || time_base.den <= 0) {
    throw RuntimeError(
        fmt::format("invalid time base {}/{} of a video packet", time_base.num, time_base.den));
  }
  const Int128 scaled = Int128{pts} * time_base.num * kMicrosPerSecond;
  // Round the magnitude, so that halves go to the even neighbour on both
  // sides of zero.
  const Int128 magnitude = scaled < 0 ? -scaled : scaled;
  Int128 micros = magnitude / time_base.den;
  const Int128 twice_remainder = 2 * (magnitude % time_base.den);
  if (twice_remainder > time_base.den || (twice_remainder == time_base.den && micros % 2 != 0)) {
    ++micros;
  }
  if (scaled < 0) micros = -micros;

  constexpr int64_t kMaxMicros = std::numeric_limits<Duration::rep>::max() / 1000;
  if (micros > kMaxMicros || micros < -kMaxMicros) {
    throw RuntimeError(fmt::format("frame time of pts {} in time base {}/{} is out of range", pts,
                                   time_base.num, time_base.den));
  }
  return Micros(static_cast<int64_t>(micros));
}

}  // namespace tessaro_protocol
